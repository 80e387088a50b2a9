// Snapshot volumes of Windows volumes over the raw-disk library stand-in:
// its snapshots are copy-on-write, and a write into a used block of a
// running snapshot waits until the old data has been taken (volumes_wine.sh
// makes the images; the stand-in's log is the oracle of calls).
#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/callbacks.h"
#include "engine/disk.h"
#include "engine/volume_errors.h"
#include "engine/windows/snapshot_store.h"
#include "engine/windows/win_snapshot_volume.h"
#include "fdisk/snapshot_volume.h"
#include "support/catalog_fixture.h"
#include "volume_fixture.h"

namespace {

using namespace Engine;
using namespace VolumeTesting;

constexpr uint64_t kFatVolumeStart = 2048;   // 40960 sectors
constexpr uint64_t kTinyVolumeStart = 63488; // 64 sectors
constexpr uint32_t kSectorsPerBlock = 8;

class SnapshotTest : public VolumeTest {
protected:
    // A snapshot of the FAT volume, and a second handle that writes into it.
    void OpenFatVolume() {
        number_ = VolumeAt(1, kFatVolumeStart);
        handler_ = Open(number_);
        writer_ = Open(number_);
        ASSERT_NE(handler_, nullptr);
        ASSERT_NE(writer_, nullptr);
        ASSERT_TRUE(writer_->VolLockFast().IsEmpty());
    }

    WinSnapshotVolume* MakeSnapshot(WinVolHandler* handler) {
        snapshot_.reset(handler->VolCreateSnapshot());
        return dynamic_cast<WinSnapshotVolume*>(snapshot_.get());
    }

    // Every block of the volume counts as used.
    Common::Error SetWholeBitmap() {
        return snapshot_->SetBitmap(0, kSectorsPerBlock, 40960 / kSectorsPerBlock, nullptr);
    }

    void TearDown() override {
        snapshot_.reset();
        VolumeTest::TearDown();
    }

    uint32_t number_ = 0;
    WinVolHandler* handler_ = nullptr;
    WinVolHandler* writer_ = nullptr;
    std::unique_ptr<Fdisk::SnapshotVolume> snapshot_;
};

TEST_F(SnapshotTest, WriteDuringTheSnapshotReadsBackOld) {
    StartDefault();
    OpenFatVolume();
    WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->Kind(), uint32_t(kSnapshotThrough));
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    ASSERT_TRUE(SetWholeBitmap().IsEmpty());
    // The old data: what mkfs.fat left in the image (its boot sector, FAT).
    const std::vector<uint8_t> old = ReadImageSectors(mbrImage_, kFatVolumeStart, 64);
    ASSERT_EQ(old.size(), 64u * 512);
    // Two whole blocks and part of a third are overwritten while it runs.
    std::vector<uint8_t> fresh(20 * 512, 0xC3);
    ASSERT_TRUE(writer_->OpInt(Fdisk::kIoWrite, 16, fresh.data(), 20).IsEmpty());
    // The volume and the image hold the new data ...
    std::vector<uint8_t> now(20 * 512);
    ASSERT_TRUE(writer_->OpInt(Fdisk::kIoRead, 16, now.data(), 20).IsEmpty());
    EXPECT_EQ(now, fresh);
    EXPECT_EQ(ReadImageSectors(mbrImage_, kFatVolumeStart + 16, 20), fresh);
    // ... the snapshot the old, across the edges of the written range.
    std::vector<uint8_t> seen(64 * 512);
    ASSERT_TRUE(snapshot->Io(Fdisk::kIoRead, 0, seen.data(), 64).IsEmpty());
    EXPECT_EQ(seen, old);
    std::vector<uint8_t> part(5 * 512);
    ASSERT_TRUE(snapshot->Io(Fdisk::kIoRead, 13, part.data(), 5).IsEmpty());
    EXPECT_EQ(0, std::memcmp(part.data(), old.data() + 13 * 512, part.size()));
    // The old blocks were kept by the reader thread in the store, whole.
    ASSERT_EQ(snapshot->Runs().size(), 3u);
    uint64_t expectedFirst = 16;
    for (const auto& run : snapshot->Runs()) {
        EXPECT_EQ(run.second.firstSector, expectedFirst);
        EXPECT_EQ(run.second.count, kSectorsPerBlock);
        expectedFirst += kSectorsPerBlock;
    }
    EXPECT_EQ(CountLines("sbSetBitmap("), 1u);
    EXPECT_EQ(CountLines("sbStart("), 1u);
    EXPECT_EQ(CountLines("sbUnlock("), 1u);
    EXPECT_EQ(CountLines("write went ahead"), 0u);
    EXPECT_EQ(snapshot->Io(Fdisk::kIoWrite, 0, seen.data(), 1).GetCode(), uint32_t(Fdisk::kErrSnapshotReadOnly));
    // The last sector reads; the one behind it fails, also with zero-fill
    // only for the sectors asked.
    EXPECT_TRUE(snapshot->Io(Fdisk::kIoRead, 40959, seen.data(), 1).IsEmpty());
    EXPECT_EQ(snapshot->Io(Fdisk::kIoRead, 40959, seen.data(), 2).GetCode(), uint32_t(kErrSnapRead));
}

// A volume given VSS components is snapshotted through the library's VSS
// call with every component in the order given, and reads as before.
TEST_F(SnapshotTest, VssComponentsGoToTheVssSnapshot) {
    StartDefault();
    OpenFatVolume();
    WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
    ASSERT_NE(snapshot, nullptr);
    Fdisk::SnapshotVssEntry entries[3] = {};
    const char16_t* names[3] = {u"System Writer", u"Registry Writer", u"Keepvault"};
    for (int i = 0; i < 3; ++i) {
        entries[i].writerId[0] = uint8_t(0x10 + i);
        entries[i].componentId[0] = uint8_t(0x20 + i);
        std::char_traits<char16_t>::copy(entries[i].name, names[i], std::char_traits<char16_t>::length(names[i]));
    }
    // Two calls: the second appends.
    ASSERT_TRUE(snapshot->SetVssEntries(entries, 2).IsEmpty());
    ASSERT_TRUE(snapshot->SetVssEntries(entries + 2, 1).IsEmpty());
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    EXPECT_EQ(CountCalls("sbCreateSnapshotEx"), 0u);
    EXPECT_EQ(CountCalls("sbCreateVssSnapshot"), 1u);
    EXPECT_EQ(CountLines("sbCreateVssSnapshot: 3 component entries"), 1u);
    EXPECT_EQ(CountLines("vss entry 16 32 System Writer"), 1u);
    EXPECT_EQ(CountLines("vss entry 17 33 Registry Writer"), 1u);
    EXPECT_EQ(CountLines("vss entry 18 34 Keepvault"), 1u);
    const std::vector<std::string> lines = Log();
    std::vector<std::string> order;
    for (const std::string& line : lines)
        if (line.compare(0, 10, "vss entry ") == 0) order.push_back(line.substr(10, 2));
    EXPECT_EQ(order, (std::vector<std::string>{"16", "17", "18"}));
    ASSERT_TRUE(SetWholeBitmap().IsEmpty());
    const std::vector<uint8_t> old = ReadImageSectors(mbrImage_, kFatVolumeStart, 8);
    std::vector<uint8_t> seen(8 * 512);
    ASSERT_TRUE(snapshot->Io(Fdisk::kIoRead, 0, seen.data(), 8).IsEmpty());
    EXPECT_EQ(seen, old);
}

TEST_F(SnapshotTest, RefusedFlavourFallsBackToThePlainSnapshot) {
    const struct {
        DWORD refused;
        uint32_t prepare;
        const char* first;    // the flavour asked for first
        bool retried;
    } cases[] = {
        {0x50, Fdisk::kPrepareFlavourStarted, "0x40", true},
        {0x50, Fdisk::kPrepareFlavourLocked, "0x10", true},
        {0x00, Fdisk::kPrepareFlavourLocked, "0x10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        LibrarySetting setting = DefaultSetting();
        setting.values[L"RefusedFlavours"] = c.refused;
        Start(setting);
        OpenFatVolume();
        WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
        ASSERT_NE(snapshot, nullptr);
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | c.prepare | Fdisk::kPrepareCreate).IsEmpty());
        const std::string volume = HandleText(handler_->GetVolumeHandle());
        const std::string refused = "sbCreateSnapshotEx(" + volume + ", " + c.first + ") = 0xE000000D";
        const std::string accepted = "sbCreateSnapshotEx(" + volume + ", " + (c.retried ? "0x0" : c.first) + " -> ";
        EXPECT_EQ(CountLines(refused), c.retried ? 1u : 0u);
        EXPECT_EQ(CountLines(accepted), 1u);
        EXPECT_EQ(CountCalls("sbCreateSnapshotEx"), c.retried ? 2u : 1u);
        // The flavour is gone from the kind once refused.
        EXPECT_EQ(snapshot->Kind() & (kSnapshotFlavourLocked | kSnapshotFlavourStarted),
                  c.retried ? 0u : uint32_t(kSnapshotFlavourLocked));
        EXPECT_EQ(CountCalls("sbLock"), 1u);
        snapshot_.reset();
        for (VolHandler* h : handlers_) h->Release();
        handlers_.clear();
        sbDoneLib();
        started_ = false;
    }
}

TEST_F(SnapshotTest, BitmapIsSetOnceAfterCreation) {
    StartDefault();
    OpenFatVolume();
    WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(SetWholeBitmap().GetCode(), uint32_t(Fdisk::kErrSnapshotBitmapSequence));   // no snapshot yet
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    EXPECT_EQ(snapshot->Prepare(Fdisk::kPrepareCreate).GetCode(), uint32_t(Fdisk::kErrSnapshotLockSequence));
    ASSERT_TRUE(SetWholeBitmap().IsEmpty());
    EXPECT_EQ(snapshot->GetBlockSectors(), kSectorsPerBlock);
    EXPECT_EQ(SetWholeBitmap().GetCode(), uint32_t(Fdisk::kErrSnapshotBitmapSequence));
    EXPECT_EQ(CountLines("sbSetBitmap("), 1u);
    // A block count the library cannot carry is refused with the count.
    snapshot_.reset();
    WinSnapshotVolume* second = MakeSnapshot(handler_);
    ASSERT_TRUE(second->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    const Common::Error limit = second->SetBitmap(0, 1, uint64_t(1) << 32, nullptr);
    EXPECT_EQ(limit.GetCode(), uint32_t(kErrSnapBlockLimit));
    EXPECT_EQ(limit.GetNumber("blocks"), uint64_t(1) << 32);
}

// The reader thread cannot keep a run (its store cannot be made): the set
// keeps that failure, and reads of the snapshot fail from then on rather than
// return whatever the library or the volume holds now.
TEST_F(SnapshotTest, LostRunFailsLaterReads) {
    wchar_t savedTmp[MAX_PATH] = {}, savedTemp[MAX_PATH] = {};
    GetEnvironmentVariableW(L"TMP", savedTmp, MAX_PATH);
    GetEnvironmentVariableW(L"TEMP", savedTemp, MAX_PATH);
    SetEnvironmentVariableW(L"TMP", L"C:\\no-such-folder\\");
    SetEnvironmentVariableW(L"TEMP", L"C:\\no-such-folder\\");
    StartDefault();
    OpenFatVolume();
    WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
    ASSERT_NE(snapshot, nullptr);
    const Common::Error prepared = snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate);
    const Common::Error bitmap = SetWholeBitmap();
    SetEnvironmentVariableW(L"TMP", savedTmp[0] ? savedTmp : nullptr);
    SetEnvironmentVariableW(L"TEMP", savedTemp[0] ? savedTemp : nullptr);
    ASSERT_TRUE(prepared.IsEmpty());
    ASSERT_TRUE(bitmap.IsEmpty());
    // One block: the library holds the write until the thread took it.
    std::vector<uint8_t> fresh(kSectorsPerBlock * 512, 0x5A);
    ASSERT_TRUE(writer_->OpInt(Fdisk::kIoWrite, 16, fresh.data(), kSectorsPerBlock).IsEmpty());
    std::vector<uint8_t> seen(kSectorsPerBlock * 512);
    const Common::Error lost = snapshot->Io(Fdisk::kIoRead, 16, seen.data(), kSectorsPerBlock);
    EXPECT_EQ(CodeChain(lost), (std::vector<uint32_t>{kErrSnapRead, kErrSnapTempName, 0xFFF0u}));
    // Other sectors too: the snapshot as a whole can no longer be trusted.
    EXPECT_EQ(snapshot->Io(Fdisk::kIoRead, 1000, seen.data(), 1).GetCode(), uint32_t(kErrSnapRead));
    EXPECT_TRUE(snapshot->Runs().empty());
}

// A volume read directly: the library reads with 32-bit counts, so a count
// beyond that is refused before the call (and read in pieces by the error
// path), never cut to its low half.
TEST_F(SnapshotTest, DirectReadRefusesCountsBeyond32Bits) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, kTinyVolumeStart));
    ASSERT_NE(handler, nullptr);
    handler->mode = 2;
    WinSnapshotVolume* snapshot = MakeSnapshot(handler);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->IsDirectKind());
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    // Every member is read directly: no library snapshot.
    EXPECT_EQ(CountCalls("sbCreateSnapshotEx"), 0u);
    std::vector<uint8_t> buffer(65 * 512);
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    const uint64_t huge = (uint64_t(1) << 32) + 3;
    const Common::Error error = snapshot->Io(Fdisk::kIoRead, 0, buffer.data(), huge);
    EXPECT_FALSE(error.IsEmpty());   // it runs into the volume's end
    const std::string volume = HandleText(handler->GetVolumeHandle());
    EXPECT_EQ(CountLines("sbReadVolume(" + volume + ", 0, 3, "), 0u);
    EXPECT_EQ(CountLines("sbReadVolume(" + volume + ", 0, 1, "), 1u);
    EXPECT_EQ(CountLines("sbReadVolume(" + volume + ", 64, 1, "), 1u);   // the first sector past the end
    // What was read is the volume's data.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 64 * 512),
              ReadImageSectors(mbrImage_, kTinyVolumeStart, 64));
}

// Two volumes joined into one set: one library snapshot, the second volume
// added to it, started once both set their bitmaps.
TEST_F(SnapshotTest, JoinedVolumesShareOneSnapshot) {
    StartDefault();
    OpenFatVolume();
    const uint32_t secondNumber = VolumeAt(1, 43008);
    WinVolHandler* second = Open(secondNumber);
    WinVolHandler* secondWriter = Open(secondNumber);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(secondWriter, nullptr);
    ASSERT_TRUE(secondWriter->VolLockFast().IsEmpty());
    WinSnapshotVolume* first = MakeSnapshot(handler_);
    std::unique_ptr<Fdisk::SnapshotVolume> other(second->VolCreateSnapshot());
    auto* joined = dynamic_cast<WinSnapshotVolume*>(other.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(joined, nullptr);
    EXPECT_FALSE(first->JoinSet(first));
    ASSERT_TRUE(first->JoinSet(joined));
    EXPECT_FALSE(joined->JoinSet(first));   // already in a set
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    ASSERT_TRUE(joined->Prepare(Fdisk::kPrepareReadable).IsEmpty());
    ASSERT_TRUE(first->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    EXPECT_EQ(CountCalls("sbCreateSnapshotEx"), 1u);
    EXPECT_EQ(CountCalls("sbAddSnapshotVolume"), 1u);
    EXPECT_EQ(CountCalls("sbLock"), 1u);
    ASSERT_TRUE(SetWholeBitmap().IsEmpty());
    EXPECT_EQ(CountCalls("sbStart"), 0u);   // the other member has no bitmap yet
    ASSERT_TRUE(joined->SetBitmap(0, kSectorsPerBlock, 20480 / kSectorsPerBlock, nullptr).IsEmpty());
    EXPECT_EQ(CountCalls("sbStart"), 1u);
    EXPECT_EQ(CountCalls("sbSetBitmap"), 2u);
    // A write into the second volume: its snapshot keeps the old data.
    const std::vector<uint8_t> old = ReadImageSectors(mbrImage_, 43008 + 40, 8);
    std::vector<uint8_t> fresh(8 * 512, 0x77);
    ASSERT_TRUE(secondWriter->OpInt(Fdisk::kIoWrite, 40, fresh.data(), 8).IsEmpty());
    std::vector<uint8_t> seen(8 * 512);
    ASSERT_TRUE(joined->Io(Fdisk::kIoRead, 40, seen.data(), 8).IsEmpty());
    EXPECT_EQ(seen, old);
    EXPECT_EQ(joined->Runs().size(), 1u);
    EXPECT_TRUE(first->Runs().empty());
    other.reset();
}

uint32_t g_questions = 0;
int IgnoreAllUnreadable(uint32_t, uint32_t, uint64_t, uint32_t, const Common::Error&) {
    ++g_questions;
    return kIoErrorIgnoreAll;
}

// Answer 3 to the I/O-error question: the unreadable rest reads as zeros,
// and so does every later unreadable block, without asking again.
TEST_F(SnapshotTest, IgnoreAllReadsLaterUnreadableBlocksAsZeros) {
    StartDefault();
    WinVolHandler* handler = Open(VolumeAt(1, kTinyVolumeStart));
    ASSERT_NE(handler, nullptr);
    handler->mode = 2;   // read directly
    WinSnapshotVolume* snapshot = MakeSnapshot(handler);
    ASSERT_NE(snapshot, nullptr);
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    g_questions = 0;
    SetIoErrorCallback(IgnoreAllUnreadable);
    // Sectors 60..63 exist, 64..67 lie past the volume's end.
    std::vector<uint8_t> buffer(8 * 512, 0xEE);
    const Common::Error across = snapshot->Io(Fdisk::kIoRead, 60, buffer.data(), 8);
    std::vector<uint8_t> later(2 * 512, 0xEE);
    const Common::Error beyond = snapshot->Io(Fdisk::kIoRead, 64, later.data(), 2);
    SetIoErrorCallback(nullptr);
    EXPECT_TRUE(across.IsEmpty());
    EXPECT_TRUE(beyond.IsEmpty());
    EXPECT_EQ(g_questions, 1u);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4 * 512),
              ReadImageSectors(mbrImage_, kTinyVolumeStart + 60, 4));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 4 * 512, buffer.end()), std::vector<uint8_t>(4 * 512, 0));
    EXPECT_EQ(later, std::vector<uint8_t>(2 * 512, 0));
    EXPECT_NE(snapshot->Kind() & kSnapshotZeroFill, 0u);
}

uint32_t g_notified[2];
void RecordNotify(uint32_t, uint8_t event) { ++g_notified[event == kNotifySnapshotStarting ? 1 : 0]; }

TEST_F(SnapshotTest, ClientIsToldWhileTheSnapshotIsMade) {
    StartDefault();
    OpenFatVolume();
    g_notified[0] = g_notified[1] = 0;
    SetNotifyCallback(RecordNotify);
    WinSnapshotVolume* snapshot = MakeSnapshot(handler_);
    ASSERT_NE(snapshot, nullptr);
    ASSERT_TRUE(snapshot->Prepare(Fdisk::kPrepareNotify | Fdisk::kPrepareReadable | Fdisk::kPrepareCreate).IsEmpty());
    EXPECT_EQ(g_notified[1], 1u);
    EXPECT_EQ(g_notified[0], 0u);
    ASSERT_TRUE(SetWholeBitmap().IsEmpty());
    EXPECT_EQ(g_notified[0], 1u);
    SetNotifyCallback(nullptr);
}

}  // namespace

namespace {

// The store file is written without system buffering: whole sectors at
// aligned offsets, partial sectors waiting in memory.  What goes in, in
// pieces of any size and alignment, must come back byte for byte, and the
// file must be gone once the store is released.
TEST(SnapshotStoreTest, PiecesOfAnySizeComeBack) {
    Testing::EnsureProductCatalog();
    SnapshotStore* store = SnapshotStore::Acquire();
    ASSERT_NE(store, nullptr);
    std::vector<uint8_t> model;
    std::vector<uint64_t> offsets;
    // Sizes across the sector and the 64 KiB buffer; a misaligned start.
    const size_t sizes[] = {700, 300, 4096, 1, 70000, 512, 131072, 13};
    std::vector<uint8_t> source(140000 + 1);
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + i / 251);
    for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
        const uint8_t* data = source.data() + (k % 2);   // every other piece misaligned
        uint64_t offset = ~uint64_t(0);
        ASSERT_TRUE(store->Append(data, sizes[k], offset).IsEmpty()) << k;
        EXPECT_EQ(offset, model.size());
        offsets.push_back(offset);
        model.insert(model.end(), data, data + sizes[k]);
    }
    const std::u16string path = store->Path();
    const std::wstring widePath(path.begin(), path.end());
    EXPECT_NE(GetFileAttributesW(widePath.c_str()), INVALID_FILE_ATTRIBUTES);
    // Back: each piece, and ranges that cross pieces and the written end.
    for (size_t k = 0; k < offsets.size(); ++k) {
        std::vector<uint8_t> back(sizes[k]);
        ASSERT_TRUE(store->Read(offsets[k], back.data(), back.size()).IsEmpty()) << k;
        EXPECT_TRUE(std::equal(back.begin(), back.end(), model.begin() + offsets[k])) << k;
    }
    std::vector<uint8_t> all(model.size());
    ASSERT_TRUE(store->Read(0, all.data(), all.size()).IsEmpty());
    EXPECT_EQ(all, model);
    std::vector<uint8_t> tail(100);
    ASSERT_TRUE(store->Read(model.size() - 100, tail.data(), tail.size()).IsEmpty());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), model.end() - 100));
    EXPECT_FALSE(store->Read(model.size() - 10, tail.data(), tail.size()).IsEmpty());   // past the end
    store->Release();
    EXPECT_EQ(GetFileAttributesW(widePath.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
