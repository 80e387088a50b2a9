// Storing a group's database: where the records land, what a store that
// cannot finish leaves on the disk.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/simple_disk.h"
#include "fdisk/stage.h"

using namespace Fdisk;

namespace {

// A memory disk that fails chosen requests: write number `failAt` to
// sector `failSector` (counted from 1, 0: none); write number `failWrite`
// of all writes; every write from number `crashAt` on (a store cut short:
// nothing after it lands); every read of sector `failRead`.  With `torn`,
// a write that fails lands garbage in its sectors first.
class StoreTestDisk : public Disk {
public:
    class FailingMemory : public MemoryDisk {
    public:
        using MemoryDisk::MemoryDisk;
        Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
            if (operation == kIoRead && sector <= failRead && failRead < sector + count)
                return Fdisk::Error(1, 1, kErrSimulated);
            if (operation == kIoWrite) {
                ++allWrites;
                if ((failWrite && allWrites == failWrite) || (crashAt && allWrites >= crashAt)) {
                    if (torn) {
                        std::vector<uint8_t> garbage(count * 512, 0xA5);
                        Common::DropError(MemoryDisk::Io(kIoWrite, sector, garbage.data(), count));  // the torn part
                    }
                    return Fdisk::Error(1, 1, kErrSimulated);
                }
                if (failAt && sector <= failSector && failSector < sector + count && ++writes == failAt)
                    return Fdisk::Error(1, 1, kErrSimulated);
            }
            return MemoryDisk::Io(operation, sector, buffer, count);
        }
        void Reset() {
            failAt = writes = failWrite = crashAt = allWrites = 0;
            failRead = UINT64_MAX;
            torn = false;
        }
        uint64_t failSector = 0;
        uint32_t failAt = 0, writes = 0;
        uint32_t failWrite = 0, crashAt = 0, allWrites = 0;
        uint64_t failRead = UINT64_MAX;
        bool torn = false;
    };
    StoreTestDisk() : io(2048) {}   // the whole private region, from sector 0
    Common::Error Refresh() override { return Common::Error(); }
    SimpleDisk* GetSimpleDisk() override { return &io; }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }
    FailingMemory io;
};

constexpr uint64_t kConfig = 17;   // four sectors: the VMDB and slots 4 to 15
constexpr uint32_t kLastSlot = 15;

class LdmStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<LdmDisk>(&engine, nullptr);
        disk->type = kLdmDiskDynamic;
        disk->configStart = kConfig;
        disk->configSize = 4;
        disk->logStart = 30;
        disk->privHeadCopy2 = 40;
        disk->privHeadCopy3 = 41;
        group.AddDisk(disk.get());
        group.primary = disk.get();
        std::memcpy(group.vmdb.data(), "VMDB", 4);
        group.vmdb[0x07] = kLastSlot;
        group.vmdb[0x11] = 1;
        group.vmdb[0x13] = 4;
        group.vmdb[0x15] = 10;
        ASSERT_TRUE(disk->WriteSectors(kConfig, group.vmdb.data(), 1).IsEmpty());
    }
    // Disk records of RIDs first, first + 1, ... and commit ids 99 + RID.
    void AddDiskRecords(int count, int first = 1) {
        for (int i = first; i < first + count; ++i) {
            auto r = std::make_unique<LdmRecord>(1);
            r->kind = kLdmRecordDisk;
            r->version = 3;
            r->rid = uint64_t(i);
            r->name = "Disk" + std::to_string(i);
            r->disk.diskGuid = "guid";
            r->disk.logId = uint64_t(99 + i);
            group.AddRecord(std::move(r));
        }
    }
    // The signatures of the headers a store updates: PRIVHEAD copies at
    // sector 6 and the copy sectors, TOCBLOCKs at 1, 2, 2045 and 2046 (the
    // private region starts at 0), KLOG sectors at the log start.
    static void PlaceHeaders(StoreTestDisk::FailingMemory& io, const LdmDisk& d) {
        auto put = [&io](uint64_t sector, const char* magic) {
            std::memcpy(&io.Bytes()[sector * 512], magic, std::strlen(magic));
        };
        for (uint64_t sector : {uint64_t(6), d.privHeadCopy2, d.privHeadCopy3}) put(sector, "PRIVHEAD");
        for (uint64_t sector : {1, 2, 2045, 2046}) put(sector, "TOCBLOCK");
        put(d.logStart, "KLOG");
        put(d.logStart + 1, "KLOG");
    }
    // The writes a store that succeeds does on each of the disks given; the
    // disks and what the group and its disks remember of them are put back
    // afterwards, so that the next store does the same writes.
    std::vector<uint32_t> CountWrites(std::vector<StoreTestDisk*> engines) {
        std::vector<std::vector<uint8_t>> saved;
        for (StoreTestDisk* e : engines) {
            saved.push_back(e->io.Bytes());
            e->io.Reset();
        }
        const auto vmdb = group.vmdb;
        const uint32_t mark = group.dirtyRegionMark;
        const uint64_t timestamp = group.timestamp, nextCommitId = group.nextCommitId;
        std::vector<std::pair<std::array<uint8_t, 512>, uint64_t>> disksRemembered;
        for (LdmDisk* d : group.disks) disksRemembered.push_back({d->privHead, d->vmdbTimestamp});
        EXPECT_TRUE(group.StoreDatabase().IsEmpty());
        std::vector<uint32_t> counts;
        for (size_t i = 0; i < engines.size(); ++i) {
            counts.push_back(engines[i]->io.allWrites);
            engines[i]->io.Bytes() = saved[i];
            engines[i]->io.Reset();
        }
        group.vmdb = vmdb;
        group.dirtyRegionMark = mark;
        group.timestamp = timestamp;
        group.nextCommitId = nextCommitId;
        for (size_t i = 0; i < group.disks.size(); ++i) {
            group.disks[i]->privHead = disksRemembered[i].first;
            group.disks[i]->vmdbTimestamp = disksRemembered[i].second;
        }
        return counts;
    }
    // `other` (over `otherEngine`) joins the group as its second disk, with
    // the primary's layout and the header signatures placed on both.
    void AddSecondDisk(StoreTestDisk& otherEngine, LdmDisk& other) {
        other.type = kLdmDiskDynamic;
        other.configStart = kConfig;
        other.configSize = 4;
        other.logStart = 30;
        other.privHeadCopy2 = 40;
        other.privHeadCopy3 = 41;
        group.AddDisk(&other);
        PlaceHeaders(engine.io, *disk);
        PlaceHeaders(otherEngine.io, other);
    }
    // The records of the config area as a reader assembles them.
    static std::vector<std::unique_ptr<LdmRecord>> ReadBack(StoreTestDisk& e) {
        std::vector<uint8_t> area(e.io.Bytes().begin() + kConfig * 512, e.io.Bytes().begin() + (kConfig + 4) * 512);
        uint32_t mark = 0;
        return LdmAssembleRecords(area, std::vector<bool>(4, true), kLastSlot, mark);
    }
    const uint8_t* Slot(uint32_t n) { return &engine.io.Bytes()[(kConfig * 4 + n) * 128]; }
    uint16_t VmdbState() { return uint16_t(engine.io.Bytes()[kConfig * 512 + 0x10] << 8 | engine.io.Bytes()[kConfig * 512 + 0x11]); }

    StoreTestDisk engine;
    std::unique_ptr<LdmDisk> disk;
    LdmDgAccess group{nullptr};
};

TEST_F(LdmStoreTest, RecordsFillSlotsFromFourAndOldSlotsAreEmptied) {
    AddDiskRecords(3);
    group.dirtyRegionMark = 9;   // an earlier database used slots up to 9
    std::memset(&engine.io.Bytes()[(kConfig + 1) * 512], 0xEE, 3 * 512);
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    for (uint32_t n = 4; n <= 6; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(std::memcmp(Slot(n), "VBLK", 4), 0);
        EXPECT_EQ(Slot(n)[7], n);                  // its own number
        EXPECT_EQ(Slot(n)[11], n - 3);             // record group 1, 2, 3
        EXPECT_EQ(Slot(n)[0x0F], 1);               // one block
    }
    for (uint32_t n = 7; n <= 9; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> empty(128, 0);
        std::memcpy(empty.data(), "VBLK", 4);
        empty[7] = uint8_t(n);
        EXPECT_EQ(std::memcmp(Slot(n), empty.data(), 128), 0);
    }
    EXPECT_EQ(Slot(10)[0], 0xEE);                  // beyond the old database: untouched
    EXPECT_EQ(VmdbState(), 1);
    const uint8_t* vmdb = &engine.io.Bytes()[kConfig * 512];
    EXPECT_EQ(vmdb[0x7C], 102);                    // the highest commit id, twice
    EXPECT_EQ(vmdb[0x84], 102);
    EXPECT_EQ(vmdb[0x94], 3);                      // disk records
    // Read back, the records are the model's.
    std::vector<uint8_t> area(engine.io.Bytes().begin() + kConfig * 512, engine.io.Bytes().begin() + (kConfig + 4) * 512);
    uint32_t mark = 0;
    auto back = LdmAssembleRecords(area, std::vector<bool>(4, true), kLastSlot, mark);
    ASSERT_EQ(back.size(), 3u);
    for (const auto& r : back) EXPECT_EQ(group.FindRecordByRid(r->rid)->name, r->name);
    EXPECT_EQ(mark, 6u);
}

TEST_F(LdmStoreTest, MoreBlocksThanSlotsAreRefusedBeforeAnyWrite) {
    AddDiskRecords(int(kLastSlot) - 2);            // one more than slots 4 to 15
    const std::vector<uint8_t> before = engine.io.Bytes();
    Common::Error e = group.StoreDatabase();
    EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIndex));
    EXPECT_TRUE(engine.io.Bytes() == before);
}

// A change of the database stored on a group of one disk: whichever write
// fails, the store answers the failure and the disk is byte for byte as it
// was; a store without the failure then succeeds.
TEST_F(LdmStoreTest, AFailedWriteAnywhereLeavesTheOldDatabase) {
    PlaceHeaders(engine.io, *disk);
    AddDiskRecords(3);
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    // The change: a fourth record, and the first renamed (its slot changes).
    AddDiskRecords(1, 4);
    group.FindRecordByRid(1)->name = "Renamed";
    const std::vector<uint8_t> before = engine.io.Bytes();
    const uint32_t counted = CountWrites({&engine})[0];
    ASSERT_GE(counted, 10u);   // VMDB twice, slot sectors, PRIVHEADs, TOCs, KLOGs
    // A write that fails cleanly, and one that lands in part (torn).
    for (bool torn : {false, true}) {
        for (uint32_t n = 1; n <= counted; ++n) {
            SCOPED_TRACE(testing::Message() << "write " << n << (torn ? " torn" : ""));
            engine.io.Reset();
            engine.io.failWrite = n;
            engine.io.torn = torn;
            Common::Error e = group.StoreDatabase();
            EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIo));
            EXPECT_TRUE(engine.io.Bytes() == before);
        }
    }
    engine.io.Reset();
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    EXPECT_EQ(VmdbState(), 1);
    EXPECT_EQ(ReadBack(engine).size(), 4u);
}

// A store cut short after its first write (nothing later lands, not even
// the putting back) leaves the VMDB marked inconsistent, so that a load
// takes the database of another disk of the group.
TEST_F(LdmStoreTest, AStoreCutShortLeavesTheVmdbInconsistent) {
    PlaceHeaders(engine.io, *disk);
    AddDiskRecords(3);
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    AddDiskRecords(1, 4);
    const uint32_t counted = CountWrites({&engine})[0];
    const std::vector<uint8_t> before = engine.io.Bytes();
    for (uint32_t n = 1; n <= counted; ++n) {
        SCOPED_TRACE(n);
        engine.io.Bytes() = before;
        engine.io.Reset();
        engine.io.crashAt = n;
        EXPECT_EQ(group.StoreDatabase().GetCode(), uint32_t(kErrLdmIo));
        EXPECT_EQ(VmdbState(), n == 1 ? 1 : 2);
    }
}

// A group of two disks whose store fails on the second: both disks are put
// back as they were, the failure is the result; the next store brings both.
TEST_F(LdmStoreTest, AFailedReplicaPutsEveryDiskBack) {
    StoreTestDisk otherEngine;
    LdmDisk other(&otherEngine, nullptr);
    AddSecondDisk(otherEngine, other);
    std::array<uint8_t, 528> old = group.vmdb;
    old[0xC4] = 7;   // an older timestamp
    ASSERT_TRUE(other.WriteSectors(kConfig, old.data(), 1).IsEmpty());
    AddDiskRecords(3);
    const std::vector<uint8_t> primaryBefore = engine.io.Bytes(), otherBefore = otherEngine.io.Bytes();
    const uint32_t counted = CountWrites({&engine, &otherEngine})[1];
    ASSERT_GE(counted, 8u);   // VMDB twice, config sectors, PRIVHEADs, TOCs, KLOGs
    for (uint32_t n = 1; n <= counted; ++n) {
        SCOPED_TRACE(n);
        otherEngine.io.Reset();
        otherEngine.io.failWrite = n;
        Common::Error e = group.StoreDatabase();
        EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIo));
        EXPECT_TRUE(engine.io.Bytes() == primaryBefore);
        EXPECT_TRUE(otherEngine.io.Bytes() == otherBefore);
    }
    otherEngine.io.Reset();
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    EXPECT_EQ(std::memcmp(&otherEngine.io.Bytes()[kConfig * 512], &engine.io.Bytes()[kConfig * 512], 4 * 512), 0);
    EXPECT_EQ(otherEngine.io.Bytes()[kConfig * 512 + 0x11], 1);
}

// The header writers: a sector that cannot be read fails the store (and
// the disk stays as it was), never a write from another sector's bytes; a
// TOCBLOCK or KLOG place without its signature holds none and is not
// written.
TEST_F(LdmStoreTest, HeaderSectorsAreReadBeforeTheyAreWritten) {
    struct Case {
        const char* what;
        uint64_t sector;
        bool unreadable;   // else: its signature is wiped
        bool stores;
    } cases[] = {
        {"PRIVHEAD copy at sector 6", 6, true, false},
        {"PRIVHEAD copy 2", 40, true, false},
        {"TOCBLOCK 1", 1, true, false},
        {"TOCBLOCK 2045", 2045, true, false},
        {"KLOG 1", 31, true, false},
        {"TOCBLOCK 2 without signature", 2, false, true},
        {"TOCBLOCK 2046 without signature", 2046, false, true},
        {"KLOG 1 without signature", 31, false, true},
    };
    AddDiskRecords(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.io.Bytes().assign(engine.io.Bytes().size(), 0);
        ASSERT_TRUE(disk->WriteSectors(kConfig, group.vmdb.data(), 1).IsEmpty());
        PlaceHeaders(engine.io, *disk);
        engine.io.Reset();
        if (c.unreadable) engine.io.failRead = c.sector;
        else std::memset(&engine.io.Bytes()[c.sector * 512], 0, 8);
        const std::vector<uint8_t> before = engine.io.Bytes();
        Common::Error e = group.StoreDatabase();
        if (!c.stores) {
            EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIo));
            EXPECT_TRUE(engine.io.Bytes() == before);
            continue;
        }
        EXPECT_TRUE(e.IsEmpty());
        EXPECT_EQ(std::memcmp(&engine.io.Bytes()[c.sector * 512], &before[c.sector * 512], 512), 0);
        EXPECT_EQ(VmdbState(), 1);
    }
}

// Sequence numbers only rise: two stores in one run write 1 and 2 into the
// PRIVHEAD and TOCBLOCK copies, and a store after the records with the
// highest commit id went keeps the VMDB's commit id and the KLOG's.
TEST_F(LdmStoreTest, SequenceNumbersOnlyRise) {
    PlaceHeaders(engine.io, *disk);
    AddDiskRecords(3);   // commit ids 100, 101, 102
    auto be64 = [&](uint64_t sector, uint32_t offset) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | engine.io.Bytes()[sector * 512 + offset + i];
        return v;
    };
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    EXPECT_EQ(be64(6, 0x18), 1u);
    EXPECT_EQ(be64(1, 0x0C), 1u);
    EXPECT_EQ(be64(kConfig, 0x75), 102u);
    const uint64_t firstTime = be64(kConfig, 0xBD);
    group.EraseRecord(*group.FindRecordByRid(3));   // the record of commit id 102 goes
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    for (uint64_t sector : {uint64_t(6), uint64_t(40), uint64_t(41)}) EXPECT_EQ(be64(sector, 0x18), 2u) << sector;
    for (uint64_t sector : {uint64_t(1), uint64_t(2), uint64_t(2045), uint64_t(2046)})
        EXPECT_EQ(be64(sector, 0x0C), 2u) << sector;
    EXPECT_EQ(be64(kConfig, 0x75), 102u);
    EXPECT_EQ(be64(kConfig, 0x7D), 102u);
    EXPECT_EQ(be64(30, 0x21), 102u);
    EXPECT_GT(be64(kConfig, 0xBD), firstTime);
}

// A deletion takes a commit id of its own, though no record is left to
// carry it: cut short by a power cut after the primary took it (the second
// disk takes nothing from its n-th write on, the primary nothing after its
// own store, its putting back included), the primary holds a committed
// sequence above the second disk's, so that no reader takes the two
// databases for one.
TEST_F(LdmStoreTest, ADeletionCutShortLeavesTheDisksApartInCommittedSequence) {
    StoreTestDisk otherEngine;
    LdmDisk other(&otherEngine, nullptr);
    AddSecondDisk(otherEngine, other);
    ASSERT_TRUE(other.WriteSectors(kConfig, group.vmdb.data(), 1).IsEmpty());
    AddDiskRecords(2);   // commit ids 100, 101
    // A simple volume on disk record 1 holds the highest commit ids.
    auto add = [this](uint8_t kind, uint64_t rid, const char* name, uint64_t commit) -> LdmRecord& {
        auto r = std::make_unique<LdmRecord>(1);
        r->kind = kind;
        r->version = kind == kLdmRecordVolume ? 5 : 3;
        r->rid = rid;
        r->name = name;
        LdmRecord& made = *r;
        group.AddRecord(std::move(r));
        if (kind == kLdmRecordVolume) made.volume.logComId = commit;
        if (kind == kLdmRecordPlex) made.plex.logComId = commit;
        if (kind == kLdmRecordSubdisk) made.subdisk.logComId = commit;
        return made;
    };
    LdmRecord& volume = add(kLdmRecordVolume, 10, "Volume1", 110);
    volume.volume.volSize = 64;
    add(kLdmRecordPlex, 11, "Volume1-01", 111).plex.parent = 10;
    LdmRecord& sd = add(kLdmRecordSubdisk, 12, "Disk1-01", 112);
    sd.subdisk.plexRid = 11;
    sd.subdisk.diskRid = 1;
    sd.subdisk.size = 64;
    group.LinkRecords();
    group.nextCommitId = 112;
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    auto committed = [](StoreTestDisk& e) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | e.io.Bytes()[kConfig * 512 + 0x75 + i];
        return v;
    };
    ASSERT_EQ(committed(engine), 112u);
    ASSERT_EQ(committed(otherEngine), 112u);
    group.DeleteVolume(*group.FindRecordByRid(10));
    const std::vector<uint32_t> counted = CountWrites({&engine, &otherEngine});
    const std::vector<uint8_t> primaryBefore = engine.io.Bytes(), otherBefore = otherEngine.io.Bytes();
    for (uint32_t n = 1; n <= counted[1]; ++n) {
        SCOPED_TRACE(n);
        engine.io.Bytes() = primaryBefore;
        otherEngine.io.Bytes() = otherBefore;
        engine.io.Reset();
        otherEngine.io.Reset();
        engine.io.crashAt = counted[0] + 1;
        otherEngine.io.crashAt = n;
        EXPECT_EQ(group.StoreDatabase().GetCode(), uint32_t(kErrLdmIo));
        EXPECT_GT(committed(engine), committed(otherEngine));
    }
}

}  // namespace
