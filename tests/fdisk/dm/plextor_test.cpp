// Software-RAID volumes over memory disks: sector mapping of the layouts,
// parity reads and writes, mirrors, the plex copy and the range lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fdisk/dm/plextor.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/var_keys.h"

using namespace Fdisk;
using namespace Fdisk::DM;

namespace {

// A memory disk that records its requests and can refuse reads or writes.
class RecordingDisk : public SimpleDisk {
public:
    explicit RecordingDisk(uint64_t sectors) : memory_(sectors) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return memory_.GetLastSector(); }
    ChsAddress GetGeometry() const override { return memory_.GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        {
            std::lock_guard<std::mutex> hold(mutex);
            requests.emplace_back(operation, sector, count);
            numbers.push_back(g_requestNumber++);
        }
        if ((operation == kIoRead && failReads) || (operation == kIoWrite && failWrites))
            return Fdisk::Error(1, 1, kErrInvalidIo);
        return memory_.Io(operation, sector, buffer, count);
    }
    uint8_t* Sector(uint64_t s) { return memory_.Bytes().data() + s * 512; }
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> Writes() const {
        std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> out;
        for (const auto& r : requests)
            if (std::get<0>(r) == kIoWrite) out.push_back(r);
        return out;
    }
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t>> requests;
    std::vector<uint64_t> numbers;   // each request's place among all disks' requests
    std::mutex mutex;
    static inline std::atomic<uint64_t> g_requestNumber{0};
    bool failReads = false, failWrites = false;

private:
    MemoryDisk memory_;
};

using Request = std::tuple<uint32_t, uint64_t, uint64_t>;

VarContainer PlexVars(PlexType type, unsigned int chunk = 128, LayoutType layout = kLeftSymmetric) {
    VarContainer vars;
    vars.Put(Keys::kPlexTypeName, type);
    vars.Put(Keys::kChunkSize, chunk);
    vars.Put(Keys::kLayoutName, layout);
    return vars;
}

// One volume over `count` disks of `sectors` sectors each.
class Volume {
public:
    Volume(size_t count, uint64_t sectors) : plextor(VarContainer()) {
        for (size_t i = 0; i < count; ++i) {
            disks.push_back(std::make_unique<RecordingDisk>(sectors));
            map[uint32_t(i + 1)] = disks.back().get();
        }
    }
    // A plex with one whole disk per column (disk i + first in column i).
    uint32_t AddPlex(const VarContainer& vars, uint32_t first, uint32_t columns, uint64_t size,
                     std::vector<bool> usable = {}) {
        uint32_t id = 0;
        SimplePlex& plex = NewPlex(vars, id);
        for (uint32_t c = 0; c < columns; ++c)
            plex.AddSubDisk(c, 0, size, first + c, nullptr, usable.empty() || usable[c]);
        return id;
    }
    // A plex without sub-disks.
    SimplePlex& NewPlex(const VarContainer& vars, uint32_t& id) {
        id = plextor.BuildPlexIO(vars, &map);
        return static_cast<SimplePlex&>(plextor.FindPlex(id));
    }
    PlexIO* Layout(uint32_t id) { return static_cast<SimplePlex&>(plextor.FindPlex(id)).GetLayout(); }
    void Clear() {
        for (auto& d : disks) {
            d->requests.clear();
            d->numbers.clear();
        }
    }
    std::vector<std::unique_ptr<RecordingDisk>> disks;
    SimpleDiskMap map;
    Plextor plextor;
};

void Fill(std::vector<uint8_t>& buffer, uint32_t seed) {
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
}

TEST(ChunkIndexTest, ParityAndDataColumnsOfTheFourLayouts) {
    // Stripes 0 to 4 of 4 columns: parity column, then data columns for d = 0, 1, 2.
    const uint32_t want[4][5][4] = {
        {{3, 0, 1, 2}, {2, 0, 1, 3}, {1, 0, 2, 3}, {0, 1, 2, 3}, {3, 0, 1, 2}},
        {{3, 0, 1, 2}, {2, 3, 0, 1}, {1, 2, 3, 0}, {0, 1, 2, 3}, {3, 0, 1, 2}},
        {{0, 1, 2, 3}, {1, 0, 2, 3}, {2, 0, 1, 3}, {3, 0, 1, 2}, {0, 1, 2, 3}},
        {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 3, 0, 1}, {3, 0, 1, 2}, {0, 1, 2, 3}},
    };
    ChunkIndex5 index5;
    for (uint32_t layout = 0; layout < 4; ++layout)
        for (uint64_t stripe = 0; stripe < 5; ++stripe)
            for (uint32_t d = 0; d < 3; ++d) {
                ChunkResult r = index5.Compute(layout, stripe * 3 + d, 3, 4);
                EXPECT_EQ(r.stripe, stripe);
                EXPECT_EQ(r.parity, want[layout][stripe][0]) << layout << " " << stripe;
                EXPECT_EQ(r.data, want[layout][stripe][1 + d]) << layout << " " << stripe << " " << d;
            }
    ChunkIndex4 index4;
    for (uint64_t c = 0; c < 12; ++c) EXPECT_EQ(index4.Compute(0, c, 3, 4).parity, 3u);
}

TEST(Raid0Test, SectorsMapChunkByChunk) {
    Volume v(3, 1024);
    const uint32_t id = v.AddPlex(PlexVars(kPlexRaid0), 1, 3, 1024);
    std::vector<uint8_t> buffer(16 * 512);
    const struct {
        uint64_t start, count;
        std::vector<std::pair<uint32_t, Request>> want;   // disk number, request
    } cases[] = {
        {300, 1, {{3, Request(kIoRead, 44, 1)}}},
        {383, 1, {{3, Request(kIoRead, 127, 1)}}},
        {384, 1, {{1, Request(kIoRead, 128, 1)}}},
        {380, 10, {{3, Request(kIoRead, 124, 4)}, {1, Request(kIoRead, 128, 6)}}},
    };
    for (const auto& c : cases) {
        v.Clear();
        ASSERT_TRUE(v.Layout(id)->Io(kIoRead, c.start, buffer.data(), c.count).IsEmpty());
        std::vector<std::pair<uint32_t, Request>> got;
        for (const auto& w : c.want) got.push_back({w.first, v.disks[w.first - 1]->requests.at(0)});
        EXPECT_EQ(got, c.want) << c.start;
        size_t total = 0;
        for (auto& d : v.disks) total += d->requests.size();
        EXPECT_EQ(total, c.want.size()) << c.start;
    }
}

TEST(SubDiskTest, ColumnsConcatenateTheirSubDisks) {
    Volume v(2, 1024);
    uint32_t id = 0;
    SimplePlex& plex = v.NewPlex(PlexVars(kPlexSimple), id);
    plex.AddSubDisk(0, 500, 100, 1, nullptr, true);
    plex.AddSubDisk(0, 700, 50, 2, nullptr, true);
    std::vector<uint8_t> data(30 * 512);
    Fill(data, 1);
    ASSERT_TRUE(v.Layout(id)->Io(kIoWrite, 90, data.data(), 30).IsEmpty());
    EXPECT_EQ(v.disks[0]->requests, std::vector<Request>({Request(kIoWrite, 590, 10)}));
    EXPECT_EQ(v.disks[1]->requests, std::vector<Request>({Request(kIoWrite, 700, 20)}));
    EXPECT_EQ(std::memcmp(v.disks[1]->Sector(700), data.data() + 10 * 512, 20 * 512), 0);

    // One sector past the column's end: nothing moves.
    v.Clear();
    Common::Error e = v.Layout(id)->Io(kIoRead, 140, data.data(), 11);
    EXPECT_EQ(e.GetCode(), uint32_t(kErrDmPlexFailed));
    EXPECT_TRUE(v.disks[0]->requests.empty() && v.disks[1]->requests.empty());
}

// Counts the messages a volume's columns send.
class CountingListener : public MessageListener {
public:
    void OnMessage(const Message& message) override {
        ++count;
        if (auto* m = dynamic_cast<const SubDiskErrorMessage*>(&message)) last = *m;
    }
    int count = 0;
    SubDiskErrorMessage last;
};

// A simple plex over one sub-disk (disk 1, sectors 10 to 73), asked twice
// for sector 5.  Fields: the sub-disk added usable or not, the disk failing
// its reads, the result of both requests, the disk requests and messages
// they make, the plex status afterwards.  A failed sub-disk stays failed:
// the second request does not reach the disk and sends no second message.
TEST(SubDiskTest, AFailedSubDiskTakesNoMoreIoAndIsReportedOnce) {
    struct Case {
        const char* what;
        bool usable, diskFails;
        uint32_t code;
        size_t diskRequests;
        int messages;
        uint32_t status;
    } cases[] = {
        {"healthy", true, false, 0, 2, 0, kPlexHealthy},
        {"added unusable", false, false, kErrDmPlexFailed, 0, 0, kPlexFailed},
        {"the disk fails once", true, true, kErrDmPlexFailed, 1, 1, kPlexFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(1, 128);
        auto listener = std::make_shared<CountingListener>();
        auto sink = std::make_shared<MessageSink>(MessageSink{listener});
        uint32_t id = 0;
        SimplePlex& plex = v.NewPlex(PlexVars(kPlexSimple), id);
        plex.AddSubDisk(0, 10, 64, 1, sink, c.usable);
        v.disks[0]->failReads = c.diskFails;
        std::vector<uint8_t> buffer(512);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(v.Layout(id)->Io(kIoRead, 5, buffer.data(), 1).GetCode(), c.code) << i;
        EXPECT_EQ(v.disks[0]->requests.size(), c.diskRequests);
        EXPECT_EQ(listener->count, c.messages);
        EXPECT_EQ(v.Layout(id)->GetStatus(), c.status);
        EXPECT_EQ(plex.Entries()[0].failed, c.code ? 1u : 0u);
        if (c.messages) {
            EXPECT_EQ(listener->last.diskId, 1u);
            EXPECT_EQ(listener->last.start, 10u);
            EXPECT_EQ(listener->last.error.GetCode(), uint32_t(kErrInvalidIo));   // the disk's own error
        }
    }
}

TEST(SubDiskTest, EntriesStayInColumnOrderAndTypesWithoutLayoutBuildNone) {
    Volume v(3, 128);
    uint32_t id = 0;
    SimplePlex& plex = v.NewPlex(PlexVars(kPlexSimple), id);
    plex.AddSubDisk(2, 10, 5, 1, nullptr, true);
    plex.AddSubDisk(1, 20, 5, 2, nullptr, true);
    plex.AddSubDisk(2, 30, 5, 3, nullptr, true);
    plex.AddSubDisk(1, 40, 5, 1, nullptr, true);
    std::vector<std::pair<uint32_t, uint64_t>> order;
    for (const SubDiskEntry& e : plex.Entries()) order.push_back({e.column, e.start});
    EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 20}, {1, 40}, {2, 10}, {2, 30}}));
    for (PlexType type : {PlexType(2), PlexType(3), PlexType(6)}) {
        uint32_t none = 0;
        EXPECT_EQ(v.NewPlex(PlexVars(type), none).GetLayout(), nullptr) << type;
    }
}

// A RAID-5 plex of four columns with chunk 4 (left-symmetric: stripe 0 has
// parity on column 3), holding a pattern.  Fields: what fails (disks by
// number, or the plex status raised to 2 first), the request, its result,
// the status afterwards, and whether any disk was asked at all.
TEST(ParityTest, ColumnFailuresDecideTheResultAndTheStatus) {
    struct Case {
        const char* what;
        std::vector<int> failing;
        bool failedBefore;
        uint32_t operation;
        uint32_t code, status;
        bool io;
    } cases[] = {
        {"read from a failing data column: rebuilt from the others", {2}, false, kIoRead, 0, kPlexRedundancyLost,
         true},
        {"read with two failing columns", {1, 2}, false, kIoRead, kErrDmPlexFailed, kPlexFailed, true},
        {"write with the parity column failing", {4}, false, kIoWrite, 0, kPlexRedundancyLost, true},
        // Column 0's rows 1 and 2 are rebuilt from the parity on disk and
        // enter the new parity.
        {"write beside a failing data column", {1}, false, kIoWrite, 0, kPlexRedundancyLost, true},
        // The stripe cannot be rebuilt; the status stays where the reads
        // for parity put it.
        {"write with two columns of the stripe failing", {1, 3}, false, kIoWrite, kErrDmPlexFailed,
         kPlexRedundancyLost, true},
        {"write after the plex failed", {}, true, kIoWrite, kErrDmPlexFailed, kPlexFailed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(4, 64);
        const uint32_t id = v.AddPlex(PlexVars(kPlexRaid5, 4), 1, 4, 64);
        std::vector<uint8_t> data(12 * 512), back(2 * 512);
        Fill(data, 11);
        ASSERT_TRUE(v.Layout(id)->Io(kIoWrite, 0, data.data(), 12).IsEmpty());
        v.Clear();
        for (int d : c.failing) v.disks[size_t(d - 1)]->failReads = v.disks[size_t(d - 1)]->failWrites = true;
        if (c.failedBefore) v.Layout(id)->RaiseStatus(kPlexFailed);
        // Sectors 5 and 6: chunk 1 of stripe 0, on column 1 (disk 2).
        Common::Error e = c.operation == kIoRead ? v.Layout(id)->Io(kIoRead, 5, back.data(), 2)
                                                 : v.Layout(id)->Io(kIoWrite, 5, data.data() + 5 * 512, 2);
        EXPECT_EQ(e.GetCode(), c.code);
        EXPECT_EQ(v.Layout(id)->GetStatus(), c.status);
        size_t requests = 0;
        for (auto& d : v.disks) requests += d->requests.size();
        EXPECT_EQ(requests != 0, c.io);
        if (c.operation == kIoRead && !c.code) {
            EXPECT_EQ(std::memcmp(back.data(), data.data() + 5 * 512, 2 * 512), 0);
        }
        // A write that succeeded left data and parity that agree: every
        // sector reads back, through the parity where a column fails.
        if (c.operation == kIoWrite && !c.code) {
            std::vector<uint8_t> all(12 * 512);
            ASSERT_TRUE(v.Layout(id)->Io(kIoRead, 0, all.data(), 12).IsEmpty());
            EXPECT_EQ(all, data);
        }
    }
}

TEST(ParityTest, SizesFromDiskAreNeverDivisors) {
    Volume v(3, 64);
    std::vector<uint8_t> buffer(512);
    const uint32_t raid0 = v.AddPlex(PlexVars(kPlexRaid0, 0), 1, 3, 64);
    const uint32_t raid5 = v.AddPlex(PlexVars(kPlexRaid5, 0), 1, 3, 64);
    const uint32_t single = v.AddPlex(PlexVars(kPlexRaid5, 8), 1, 1, 64);
    const uint32_t badLayout = v.AddPlex(PlexVars(kPlexRaid5, 8, LayoutType(9)), 1, 3, 64);
    // Three chunks of 32 MiB: a stripe the cache may not hold.
    const uint32_t hugeStripe = v.AddPlex(PlexVars(kPlexRaid5, 65536), 1, 3, 64);
    for (uint32_t id : {raid0, raid5, single, badLayout, hugeStripe})
        for (uint32_t op : {uint32_t(kIoRead), uint32_t(kIoWrite)})
            EXPECT_EQ(v.Layout(id)->Io(op, 0, buffer.data(), 1).GetCode(), uint32_t(kErrDmPlexFailed)) << id;
    for (auto& d : v.disks) EXPECT_TRUE(d->requests.empty());
}

TEST(ParityTest, OneSectorWriteTouchesItsRowOnly) {
    Volume v(4, 1024);
    const uint32_t id = v.AddPlex(PlexVars(kPlexRaid5, 128), 1, 4, 1024);
    std::vector<uint8_t> data(512);
    Fill(data, 3);
    // Plex sector 130 is chunk 1, sector 2: stripe 0, data column 1 (parity 3).
    ASSERT_TRUE(v.Layout(id)->Io(kIoWrite, 130, data.data(), 1).IsEmpty());
    EXPECT_EQ(v.disks[0]->requests, std::vector<Request>({Request(kIoRead, 2, 1)}));
    EXPECT_EQ(v.disks[1]->requests, std::vector<Request>({Request(kIoWrite, 2, 1)}));
    EXPECT_EQ(v.disks[2]->requests, std::vector<Request>({Request(kIoRead, 2, 1)}));
    EXPECT_EQ(v.disks[3]->requests, std::vector<Request>({Request(kIoWrite, 2, 1)}));
    std::vector<uint8_t> back(512);
    ASSERT_TRUE(v.Layout(id)->Io(kIoRead, 130, back.data(), 1).IsEmpty());
    EXPECT_EQ(back, data);
}

TEST(ParityTest, DegradedReadsAndWritesKeepWhatWasWritten) {
    // Three columns of chunk 4; column 0's sub-disk is unusable.  A write
    // across chunks 0 and 1 of stripe 0 puts row 3 into the failed column 0
    // and row 0 into column 1: the flush must read row 0 of column 0, which
    // fails, and rebuild it while keeping the caller's row 3.
    Volume v(3, 64);
    const uint32_t id = v.AddPlex(PlexVars(kPlexRaid5, 4, kLeftAsymmetric), 1, 3, 64, {false, true, true});
    std::vector<uint8_t> data(2 * 512), back(2 * 512);
    Fill(data, 5);
    ASSERT_TRUE(v.Layout(id)->Io(kIoWrite, 3, data.data(), 2).IsEmpty());
    EXPECT_EQ(v.Layout(id)->GetStatus(), uint32_t(kPlexRedundancyLost));
    ASSERT_TRUE(v.Layout(id)->Io(kIoRead, 3, back.data(), 2).IsEmpty());
    EXPECT_EQ(back, data);
    EXPECT_TRUE(v.disks[0]->requests.empty());   // the failed column is never touched
}

TEST(ParityTest, AWriteIntoTheNextStripeFlushesTheFirstBeforeFillingTheSecond) {
    // Three columns of chunk 4, eight data sectors a stripe: plex sectors 6
    // and 7 lie in stripe 0 (disk sectors 2 and 3), 8 and 9 in stripe 1
    // (disk sectors 4 and 5).
    Volume v(3, 64);
    const uint32_t id = v.AddPlex(PlexVars(kPlexRaid5, 4), 1, 3, 64);
    std::vector<uint8_t> data(4 * 512), back(4 * 512);
    Fill(data, 13);
    ASSERT_TRUE(v.Layout(id)->Io(kIoWrite, 6, data.data(), 4).IsEmpty());
    uint64_t lastOfFirst = 0, firstOfSecond = UINT64_MAX;
    size_t writesOfFirst = 0;
    for (auto& d : v.disks)
        for (size_t i = 0; i < d->requests.size(); ++i) {
            if (std::get<1>(d->requests[i]) < 4) {
                lastOfFirst = std::max(lastOfFirst, d->numbers[i]);
                writesOfFirst += std::get<0>(d->requests[i]) == kIoWrite;
            } else {
                firstOfSecond = std::min(firstOfSecond, d->numbers[i]);
            }
        }
    EXPECT_EQ(writesOfFirst, 2u);   // data and parity of stripe 0
    EXPECT_LT(lastOfFirst, firstOfSecond);
    ASSERT_TRUE(v.Layout(id)->Io(kIoRead, 6, back.data(), 4).IsEmpty());
    EXPECT_EQ(back, data);
}

TEST(ParityTest, RecalculationRewritesWholeStripesOnly) {
    Volume v(4, 1024);
    const uint32_t id = v.AddPlex(PlexVars(kPlexRaid5, 128), 1, 4, 1024);
    ASSERT_TRUE(v.plextor.GetIo().RecalculateParity(id, 1000).IsEmpty());
    // 384 data sectors a stripe: stripes 0 and 1, parity on columns 3 and
    // 2; the remaining 232 sectors are left alone.  (Moving the stripe cache
    // on may write a stripe's parity again: the same sectors.)
    std::set<std::pair<size_t, Request>> writes;
    for (size_t i = 0; i < 4; ++i)
        for (const Request& r : v.disks[i]->Writes()) writes.insert({i, r});
    EXPECT_EQ(writes, (std::set<std::pair<size_t, Request>>{{2, Request(kIoWrite, 128, 128)},
                                                             {3, Request(kIoWrite, 0, 128)}}));
}

TEST(MirrorTest, ReadsFallBackAndStatusRises) {
    Volume v(2, 64);
    const uint32_t first = v.AddPlex(PlexVars(kPlexSimple), 1, 1, 64);
    v.AddPlex(PlexVars(kPlexSimple), 2, 1, 64);
    std::vector<uint8_t> data(512), back(512);
    Fill(data, 9);
    std::memcpy(v.disks[1]->Sector(5), data.data(), 512);
    v.disks[0]->failReads = true;
    FastPlextorIO& io = v.plextor.GetIo();
    ASSERT_TRUE(io.Io(kIoRead, 5, back.data(), 1).IsEmpty());
    EXPECT_EQ(back, data);
    EXPECT_EQ(io.GetStatus(), uint32_t(kVolumeRedundancyLost));
    EXPECT_EQ(v.Layout(first)->GetStatus(), uint32_t(kPlexFailed));
    v.disks[1]->failWrites = true;
    EXPECT_EQ(io.Io(kIoWrite, 6, data.data(), 1).GetCode(), uint32_t(kErrDmNoHealthyPlex));
    EXPECT_EQ(io.GetStatus(), uint32_t(kVolumeFailed));
    EXPECT_TRUE(io.Io(7, 0, nullptr, 1).IsEmpty());   // other operations: nothing to do
}

// A write goes to both plexes of a mirror whatever the first answers.
// Fields: which plexes' disks fail their writes, the result, the volume
// status, whether the second plex holds the data.
TEST(MirrorTest, WritesGoToEveryPlex) {
    const struct {
        const char* what;
        bool firstFails, secondFails;
        uint32_t code, status;
    } cases[] = {
        {"both take it", false, false, 0, kVolumeHealthy},
        {"the first fails", true, false, 0, kVolumeRedundancyLost},
        {"the second fails", false, true, 0, kVolumeRedundancyLost},
        {"both fail", true, true, kErrDmNoHealthyPlex, kVolumeFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Volume v(2, 64);
        v.AddPlex(PlexVars(kPlexSimple), 1, 1, 64);
        v.AddPlex(PlexVars(kPlexSimple), 2, 1, 64);
        v.disks[0]->failWrites = c.firstFails;
        v.disks[1]->failWrites = c.secondFails;
        std::vector<uint8_t> data(512);
        Fill(data, 17);
        FastPlextorIO& io = v.plextor.GetIo();
        EXPECT_EQ(io.Io(kIoWrite, 9, data.data(), 1).GetCode(), c.code);
        EXPECT_EQ(io.GetStatus(), c.status);
        EXPECT_EQ(v.disks[1]->requests.size(), 1u);
        EXPECT_EQ(std::memcmp(v.disks[1]->Sector(9), data.data(), 512) == 0, !c.secondFails);
    }
}

TEST(VolumeTest, EmptyRequestsAndEmptyVolumes) {
    Volume v(1, 64);
    FastPlextorIO& io = v.plextor.GetIo();
    std::vector<uint8_t> buffer(512);
    // No sector asked for: nothing to do, no range held, whatever the plexes.
    EXPECT_TRUE(io.Io(kIoRead, 5, buffer.data(), 0).IsEmpty());
    EXPECT_EQ(io.Io(kIoRead, 5, buffer.data(), 1).GetCode(), uint32_t(kErrDmNoHealthyPlex));
    EXPECT_EQ(io.Io(kIoWrite, 5, buffer.data(), 1).GetCode(), uint32_t(kErrDmNoHealthyPlex));
}

TEST(VolumeTest, CopyPlexPassesAndChecks) {
    Volume v(2, 70100);
    const uint32_t source = v.AddPlex(PlexVars(kPlexSimple), 1, 1, 70100);
    const uint32_t target = v.AddPlex(PlexVars(kPlexSimple), 2, 1, 70100);
    FastPlextorIO& io = v.plextor.GetIo();
    EXPECT_EQ(io.CopyPlex(source, {source, target}, 10).GetCode(), uint32_t(kErrDmInvalidPlexId));
    EXPECT_EQ(io.CopyPlex(source, {target + 100}, 10).GetCode(), uint32_t(kErrDmInvalidPlexId));
    EXPECT_TRUE(v.disks[0]->requests.empty() && v.disks[1]->requests.empty());
    std::memset(v.disks[0]->Sector(69999), 0x5A, 512);
    ASSERT_TRUE(io.CopyPlex(source, {target}, 70000).IsEmpty());
    EXPECT_EQ(v.disks[1]->Writes(),
              (std::vector<Request>{Request(kIoWrite, 0, 65536), Request(kIoWrite, 65536, 4464)}));
    EXPECT_EQ(v.disks[1]->Sector(69999)[511], 0x5A);
}

// Decided on the events themselves: the overlapping request is seen to
// wait (the lock's own report), or seen to get through while 0-99 is held.
TEST(RangeLockTest, OverlappingRangesWaitOthersDoNot) {
    RangeLock lock;
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::string> order;
    bool waiting = false;
    auto note = [&](const char* what) {
        {
            std::lock_guard<std::mutex> hold(m);
            order.push_back(what);
        }
        changed.notify_all();
    };
    lock.SetWaitObserver([&] {
        {
            std::lock_guard<std::mutex> hold(m);
            waiting = true;
        }
        changed.notify_all();
    });
    lock.Acquire(0, 100);
    // 100-199 does not touch 0-99: taken while 0-99 is held, without a wait.
    std::thread apart([&] {
        lock.Acquire(100, 100);
        note("apart");
        lock.Release(100, 100);
    });
    apart.join();
    {
        std::lock_guard<std::mutex> hold(m);
        EXPECT_FALSE(waiting);
    }
    // 50-149 overlaps: it waits, and is taken only after 0-99 is released.
    std::thread overlapping([&] {
        lock.Acquire(50, 100);
        note("overlapping");
        lock.Release(50, 100);
    });
    {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return waiting || order.size() == 2; });
        EXPECT_TRUE(waiting);
    }
    note("release");
    lock.Release(0, 100);
    overlapping.join();
    EXPECT_EQ(order, (std::vector<std::string>{"apart", "release", "overlapping"}));
}

}  // namespace
