// The driver framework over a counting memory disk and the in-memory test
// driver: the block cache and its budget, direct transfers, the directory
// and path caches, path operations and the file adapter's sharing rules.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/log_text.h"
#include "fsdriver/adapters.h"
#include "memory_driver.h"
#include "test_support.h"

using namespace FsDriver;
using FsDriverTest::CountingDisk;
using FsDriverTest::MemoryDriver;

namespace {

// Turns a thrown Common::Error into its code so that a test can compare it; 0 means the body
// finished without throwing. Exceptions of other types pass through and fail the test.
uint32_t Code(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// Bytes one cached run counts against the budget: its sectors plus one more sector's worth and 39
// bytes. Charge(14) is 15 * 512 + 39 = 7719 and Charge(487) is 249895, so 511 * 7719 + 249895 =
// 4194304 = 0x400000. The budget tests rest on this sum; if the cache's accounting changes, their
// run lengths must be worked out again.
uint64_t Charge(uint64_t sectors) { return (sectors + 1) * 512 + 39; }

// Owns a MemoryDriver for the length of a scope. Drivers built with the same key share one cache,
// so the tests that fill the budget pass keys of their own to keep other runs out of their totals.
struct Driver {
    explicit Driver(Fdisk::SimpleDisk& disk, uint32_t key = 7) : driver(new MemoryDriver(&disk, key)), held(driver) {}
    // Must stay declared before held: members are initialised in declaration order, and held is
    // built from this pointer.
    MemoryDriver* driver;
    // The counted reference that keeps the driver alive; leaving the scope drops it, which closes
    // the driver unless something else still refers to it.
    ReferencePtr<FileSystemDriver> held;
};

}  // namespace

// ---- block cache ------------------------------------------------------------------------------

TEST(BlockCache, EvictsOnlyWhenAnAdditionPassesTheBudget) {
    CountingDisk disk(16384);
    Driver d(disk, 501);
    MemoryDriver& driver = *d.driver;
    // 511 runs of 14 sectors and one of 487 charge exactly 0x400000.
    uint64_t sector = 0;
    // Each returned reference is a temporary that dies at once, so the runs stay cached but idle,
    // and the one at sector 0 is the oldest.
    for (int k = 0; k < 511; ++k, sector += 14) driver.GetBlocks(sector, 14);
    driver.GetBlocks(sector, 487);
    sector += 487;
    ASSERT_EQ(driver.Cache()->ByteTotal(), 0x400000u);
    EXPECT_EQ(driver.CachedRunCount(), 512u);
    // One more run: the least recently used idle run goes, the new one stays.
    CacheBlockRef added = driver.GetBlocks(sector, 1);
    EXPECT_EQ(driver.CachedRunCount(), 512u);
    // One run in and one run out: 4194304 + 1063 - 7719 = 4187648, which is back under the budget,
    // so a single eviction is enough and the count stays at 512.
    EXPECT_EQ(driver.Cache()->ByteTotal(), 0x400000u + Charge(1) - Charge(14));
    EXPECT_FALSE(driver.BlockSet().count(0));
    EXPECT_TRUE(driver.BlockSet().count(sector));
}

// Runs are looked up by first sector alone, so the length asked for counts only when the run is
// first read. Here 8 sectors are requested and the cached 4 come back; callers must go by
// SectorCount() and not by their own request.
TEST(BlockCache, SameFirstSectorReturnsTheCachedRun) {
    CountingDisk disk(1024);
    Driver d(disk);
    CacheBlockRef a = d.driver->GetBlocks(10, 4);
    CacheBlockRef b = d.driver->GetBlocks(10, 8);
    EXPECT_EQ(a.Data(), b.Data());
    EXPECT_EQ(b.SectorCount(), 4u);
}

TEST(BlockCache, UnalignedReadEqualsAlignedRead) {
    CountingDisk disk(1024);
    // The k / 512 term makes neighbouring sectors differ. Without it k * 13 repeats every 256
    // bytes, all sectors would look alike, and a read from the wrong sector would pass unnoticed.
    for (size_t k = 0; k < disk.Bytes().size(); ++k) disk.Bytes()[k] = uint8_t(k * 13 + k / 512);
    Driver d(disk);
    std::vector<uint8_t> aligned(64 * 512 + 4096);
    // Rounds up to a 4096-byte boundary; the outer remainder keeps an already aligned pointer
    // where it is. The extra 4096 bytes in the vector leave room for the shift.
    uint8_t* a = aligned.data() + (4096 - reinterpret_cast<uintptr_t>(aligned.data()) % 4096) % 4096;
    d.driver->ReadSectors(a, 37, 20, 8, 5);
    std::vector<uint8_t> raw(21 * 512 + 1);
    // One byte past a 512-byte boundary, so the address is certainly unaligned. The offset into
    // raw is at most 512, and 512 + 20 * 512 = 10752 still fits in the 10753 bytes.
    uint8_t* u = raw.data() + (512 - reinterpret_cast<uintptr_t>(raw.data()) % 512) % 512 + 1;
    if (u + 20 * 512 > raw.data() + raw.size()) u -= 512;
    d.driver->ReadSectors(u, 37, 20, 8, 5);
    EXPECT_EQ(0, std::memcmp(a, u, 20 * 512));
    // Comparing with the disk as well catches the case where both reads return the same wrong
    // data.
    EXPECT_EQ(0, std::memcmp(a, disk.Bytes().data() + 37 * 512, 20 * 512));
}

// A direct transfer must not return stale disk contents while a newer copy waits in the cache.
// Nothing in the test flushes the run before the read.
TEST(BlockCache, DirectReadSeesDirtyRuns) {
    CountingDisk disk(1024);
    Driver d(disk);
    {
        CacheBlockRef run = d.driver->GetBlocks(40, 2);
        run.PrepareWrite();
        std::memset(run.Data(), 0xAB, 1024);
        run.MarkDirty();
    }
    std::vector<uint8_t> buffer(8 * 512);
    d.driver->ReadSectors(buffer.data(), 38, 6, 1, 0);
    // The read starts at sector 38, so sector 40 lands at buffer offset 2 * 512 and the last byte
    // of sector 41 at 4 * 512 - 1. Together the two checks cover both ends of the dirty run.
    EXPECT_EQ(buffer[2 * 512], 0xAB);
    EXPECT_EQ(buffer[4 * 512 - 1], 0xAB);
}

// On a disk that refuses writes, both ways of changing the volume, through a cached run and by
// direct write, must report read-only and leave the disk, the cached data and the modified flag as
// they were.
TEST(BlockCache, RefusedTestWriteLeavesEverythingUnchanged) {
    CountingDisk disk(1024);
    Driver d(disk);
    disk.failAllWrites = true;
    const auto before = disk.Bytes();
    CacheBlockRef run = d.driver->GetBlocks(3, 1);
    EXPECT_EQ(Code([&] { run.PrepareWrite(); }), Common::kErrorReadOnly);
    EXPECT_FALSE(d.driver->IsModified());
    std::vector<uint8_t> data(512, 0x55);
    EXPECT_EQ(Code([&] { d.driver->WriteSectors(data.data(), 3, 1); }), Common::kErrorReadOnly);
    // A direct write also concerns the cached copy of sector 3; that copy must not take the new
    // bytes when the write is refused.
    EXPECT_NE(run.Data()[0], 0x55);
    EXPECT_EQ(disk.Bytes(), before);
}

// Discarding a run that is still referenced does nothing, since dropping it would leave the holder
// with a dangling Data() pointer. The same call takes effect once the last reference is gone.
TEST(BlockCache, DiscardKeepsRunsInUse) {
    CountingDisk disk(1024);
    Driver d(disk);
    CacheBlockRef run = d.driver->GetBlocks(5, 1);
    d.driver->DiscardBlock(5);
    EXPECT_TRUE(d.driver->BlockSet().count(5));
    run.Reset();
    d.driver->DiscardBlock(5);
    EXPECT_FALSE(d.driver->BlockSet().count(5));
}

TEST(BlockCache, FailedFlushKeepsRunDirtyAndOtherSectorsUnchanged) {
    CountingDisk disk(1024);
    Driver d(disk);
    {
        CacheBlockRef first = d.driver->GetBlocks(10, 1);
        first.PrepareWrite();
        first.Data()[0] = 1;
        first.MarkDirty();
        CacheBlockRef second = d.driver->GetBlocks(20, 1);
        second.Data()[0] = 2;
        second.MarkDirty();
    }
    // Set only after PrepareWrite has succeeded, so that the failure strikes the flush and not the
    // preparation.
    disk.failWrites.insert(10);
    // The first failure ends the flush: nothing after it is written.
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorWriteFailed);
    // A run may be marked clean only after its write succeeds; otherwise the retry below would
    // skip it and the change would be lost.
    EXPECT_TRUE(d.driver->BlockSet().at(10)->dirty);
    EXPECT_TRUE(d.driver->BlockSet().at(20)->dirty);
    EXPECT_EQ(disk.Bytes()[10 * 512], 0);
    EXPECT_EQ(disk.Bytes()[20 * 512], 0);
    disk.failWrites.clear();
    // The retry succeeds without raising anything: the earlier failure already reached the caller,
    // so it is not kept for a second report.
    d.driver->Dismount();
    EXPECT_EQ(disk.Bytes()[10 * 512], 1);
    EXPECT_EQ(disk.Bytes()[20 * 512], 2);
    // A second dismount writes nothing.
    const uint64_t writes = disk.writes;
    d.driver->Dismount();
    EXPECT_EQ(disk.writes, writes);
}

// Releasing a reference while the cache is over budget can trigger a flush, but a release has no
// caller to report to. The failure is therefore recorded on the driver, and the release must give
// up instead of trying again for as long as the cache stays over budget.
TEST(BlockCache, OverBudgetReleaseEndsWhenTheFlushFails) {
    CountingDisk disk(20000);
    Driver d(disk, 502);
    CacheBlockRef dirty = d.driver->GetBlocks(0, 1);
    dirty.PrepareWrite();
    dirty.MarkDirty();
    disk.failAllWrites = true;
    // Hold enough runs to stay over the budget, then release the dirty one.
    std::vector<CacheBlockRef> held;
    // Each 64-sector run charges 65 * 512 + 39 = 33319 bytes. With the dirty run's 1063, 125 runs
    // come to 4165938 and 126 to 4199257, so the loop ends after 126 runs, at sector 8163, well
    // inside the disk. All of them are held, so none can be evicted to make room.
    for (uint64_t s = 100; d.driver->Cache()->ByteTotal() <= FileSystemCache::kBudget; s += 64)
        held.push_back(d.driver->GetBlocks(s, 64));
    dirty.Reset();   // must return although the flush keeps failing
    EXPECT_TRUE(d.driver->BlockSet().count(0));
    EXPECT_TRUE(d.driver->BlockSet().at(0)->dirty);
    EXPECT_EQ(d.driver->RecordedWriteError().GetCode(), Common::kErrorWriteFailed);
    held.clear();
    disk.failAllWrites = false;
    // The next dismount writes the run and reports the kept failure, once.
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorWriteFailed);
    EXPECT_FALSE(d.driver->BlockSet().at(0)->dirty);
    EXPECT_TRUE(d.driver->RecordedWriteError().IsEmpty());
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), 0u);
}

// Eviction must never drop the only copy of changed data. The oldest run is dirty and cannot be
// written, so it is passed over and the next oldest clean run goes.
TEST(BlockCache, EvictionKeepsARunWhoseFlushFailed) {
    CountingDisk disk(16384);
    Driver d(disk, 503);
    {
        CacheBlockRef dirty = d.driver->GetBlocks(0, 14);
        dirty.PrepareWrite();
        dirty.Data()[0] = 0x5A;
        dirty.MarkDirty();
    }
    disk.failAllWrites = true;
    uint64_t sector = 14;
    // 510 runs and not 511, because the dirty run at sector 0 already counts as the first; the
    // total again comes to exactly 0x400000.
    for (int k = 0; k < 510; ++k, sector += 14) d.driver->GetBlocks(sector, 14);
    d.driver->GetBlocks(sector, 487);
    sector += 487;
    ASSERT_EQ(d.driver->Cache()->ByteTotal(), 0x400000u);
    CacheBlockRef added = d.driver->GetBlocks(sector, 1);   // over the budget: eviction runs
    ASSERT_TRUE(d.driver->BlockSet().count(0));
    EXPECT_TRUE(d.driver->BlockSet().at(0)->dirty);
    EXPECT_EQ(d.driver->RecordedWriteError().GetCode(), Common::kErrorWriteFailed);
    EXPECT_FALSE(d.driver->BlockSet().count(14));   // a clean run went instead
    disk.failAllWrites = false;
    added.Reset();
    // The eviction could not report its failure: the next dismount does,
    // after writing the run.
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorWriteFailed);
    EXPECT_EQ(disk.Bytes()[0], 0x5A);
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), 0u);
}

// A driver that keeps its dirty runs back, as a journaled driver keeps its
// metadata for the commit: its flush writes none of them.
class HoldingDriver : public MemoryDriver {
public:
    using MemoryDriver::MemoryDriver;
    // Counts the calls and leaves the dirty runs as they are, so eviction must cope with a flush
    // that returns normally yet cleans nothing.
    void Flush() override { ++flushes; }
    int flushes = 0;
};

// When a flush leaves runs dirty, eviction must not flush again for each of them but move on to
// the clean ones. With a hundred held runs at the old end, a flush per run would show up as a
// count far above 1.
TEST(BlockCache, EvictionFlushesAnOwnerOnceAndSkipsTheRunsItHolds) {
    CountingDisk disk(16384);
    auto* driver = new HoldingDriver(&disk, 504);
    ReferencePtr<FileSystemDriver> keep(driver);
    // The hundred oldest runs are dirty and held; clean runs fill the rest
    // of the budget.
    uint64_t sector = 0;
    for (int k = 0; k < 100; ++k, sector += 14) {
        CacheBlockRef run = driver->GetBlocks(sector, 14);
        run.PrepareWrite();
        run.MarkDirty();
    }
    for (int k = 100; k < 511; ++k, sector += 14) driver->GetBlocks(sector, 14);
    driver->GetBlocks(sector, 487);
    sector += 487;
    ASSERT_EQ(driver->Cache()->ByteTotal(), 0x400000u);
    CacheBlockRef added = driver->GetBlocks(sector, 1);   // over the budget: eviction runs
    EXPECT_EQ(driver->flushes, 1) << "one flush for the owner, not one per held run";
    EXPECT_TRUE(driver->BlockSet().at(0)->dirty);
    EXPECT_TRUE(driver->BlockSet().at(99 * 14)->dirty);
    // Runs 0 to 99 start at sectors 0 to 1386 and are held, so the first one that can go is run
    // 100, at sector 1400.
    EXPECT_FALSE(driver->BlockSet().count(100 * 14)) << "the oldest clean run went";
}

// ---- dismount and write-back failures ------------------------------------------------------------

std::vector<std::string>& LoggedTexts() {
    static std::vector<std::string> texts;
    return texts;
}
// Narrows each UTF-16 unit to one char, which is exact for ASCII text only. A null text is
// collected as an empty string.
void CollectText(uint32_t, uint32_t, uint32_t, const char16_t* text) {
    std::string narrow;
    for (; text && *text; ++text) narrow += char(*text);
    LoggedTexts().push_back(narrow);
}
void CollectError(uint32_t, const Common::Error& error) {
    LoggedTexts().push_back("error " + std::to_string(error.GetCode()));
}

// A writer whose flush fails keeps neither the writers after it nor the
// dirty runs from the disk; the dismount raises that first failure at the
// end.  A closing writer's failure is kept and raised by the next dismount.
TEST(Dismount, GoesOnPastAFailingWriterAndRaisesItsFailureLast) {
    CountingDisk disk(64);
    Driver d(disk);
    FsDriverTest::MemoryFile *failing, *other;
    std::unique_ptr<FileReference> first, second;
    {
        // The lock covers resolving, creating and opening; it is released at the end of the block,
        // before the dismounts.
        DriverLock lock(*d.driver);
        ReferencePtr<DirectoryObject> root(d.driver->ResolveDirectory(u"/"));
        failing = static_cast<FsDriverTest::MemoryFile*>(root->CreateFile(u"a"));
        other = static_cast<FsDriverTest::MemoryFile*>(root->CreateFile(u"b"));
        first.reset(MakeFileReference(*d.driver, failing, true, true));
        second.reset(MakeFileReference(*d.driver, other, true, true));
        CacheBlockRef run = d.driver->GetBlocks(9, 1);
        run.PrepareWrite();
        run.Data()[0] = 0x77;
        run.MarkDirty();
    }
    failing->failFlush = true;
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorReadOnly);
    EXPECT_EQ(other->flushes, 1) << "the writer after the failing one is flushed";
    EXPECT_EQ(disk.Bytes()[9 * 512], 0x77) << "the dirty run is written";
    EXPECT_FALSE(d.driver->BlockSet().at(9)->dirty);
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorReadOnly) << "the writer still fails";
    // Closing the writer also removes it from later dismounts. The next one raises only the
    // recorded failure, and the one after that has nothing left to report.
    first.reset();   // its last flush fails where nothing can report it
    EXPECT_EQ(d.driver->RecordedWriteError().GetCode(), Common::kErrorReadOnly);
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorReadOnly);
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), 0u);
    second.reset();
}

// The dismount asks the device to flush after the last dirty run is
// written, and only once the volume was written; a failed device flush is
// a failed dismount.
TEST(Dismount, FlushesTheDeviceAfterTheDirtyRuns) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->Dismount();
    EXPECT_EQ(disk.flushes, 0u) << "a volume never written";
    {
        CacheBlockRef run = d.driver->GetBlocks(9, 1);
        run.PrepareWrite();
        run.Data()[0] = 0x77;
        run.MarkDirty();
        CacheBlockRef other = d.driver->GetBlocks(30, 2);
        other.Data()[0] = 0x78;
        other.MarkDirty();
    }
    d.driver->Dismount();
    EXPECT_EQ(disk.flushes, 1u);
    // Equal counts mean that no write came after the device flush. A flush issued earlier would
    // leave the later runs out of its guarantee.
    EXPECT_EQ(disk.writesBeforeFlush, disk.writes) << "every run written before the flush";
    EXPECT_EQ(disk.Bytes()[30 * 512], 0x78);
    {
        // A fresh change is needed to give the dismount something to write before the device flush
        // is made to fail.
        CacheBlockRef run = d.driver->GetBlocks(9, 1);
        run.Data()[0] = 0x79;
        run.MarkDirty();
    }
    disk.failFlush = true;
    EXPECT_EQ(Code([&] { d.driver->Dismount(); }), Common::kErrorWriteFailed);
}

// A driver that goes with runs it could not write says so in the log.
TEST(Dismount, ADriverClosedWithUnwrittenRunsLogsThem) {
    CountingDisk disk(64);
    const Common::LogHooks previous = Common::SetLogHooks({&CollectError, &CollectText, nullptr});
    LoggedTexts().clear();
    {
        Driver d(disk);
        CacheBlockRef run = d.driver->GetBlocks(5, 2);
        run.PrepareWrite();
        run.MarkDirty();
        run.Reset();
        // Comes after PrepareWrite, which would otherwise fail itself and leave no dirty run
        // behind.
        disk.failAllWrites = true;
    }
    Common::SetLogHooks(previous);
    // The text counts sectors, not runs: one run of 2 sectors gives 2. The comparison also fixes
    // the order, message first and error second.
    const std::vector<std::string> want = {"File system driver closed with 2 changed sectors not written",
                                           "error " + std::to_string(Common::kErrorWriteFailed)};
    EXPECT_EQ(LoggedTexts(), want);
}

TEST(BlockCache, DriversWithOneKeyShareOneCache) {
    CountingDisk disk(1024);
    // Taken as a baseline because the registry is global; the checks compare against it and do not
    // assume it is empty.
    const size_t before = FileSystemCache::RegisteredCount();
    auto* first = new MemoryDriver(&disk, 4242);
    first->AddRef();
    auto* second = new MemoryDriver(&disk, 4242);
    second->AddRef();
    EXPECT_EQ(first->Cache(), second->Cache());
    EXPECT_EQ(FileSystemCache::RegisteredCount(), before + 1);
    // The cache belongs to the key and not to the driver that came first, so it must outlive that
    // driver and leave the registry only with the last one.
    first->Release();
    EXPECT_EQ(FileSystemCache::RegisteredCount(), before + 1);
    second->Release();
    EXPECT_EQ(FileSystemCache::RegisteredCount(), before);
}

TEST(Driver, NameAndMountKeyRequests) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->Register(77);
    mount_key_request key{kControlPathText, 0};
    d.driver->Control(&key);
    EXPECT_EQ(key.key, 77u);
    file_system_name_request name{kControlFileSystemName, {}};
    d.driver->Control(&name);
    EXPECT_EQ(std::u16string(name.name), u"MEMFS");
    control_request other{0x12345678};
    EXPECT_EQ(Code([&] { d.driver->Control(&other); }), Common::kErrorNotSupported);
}

// ---- directory cache and paths ---------------------------------------------------------------------

TEST(DirectoryCache, ResolvingTwiceAsksTheDirectoryOnce) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->MakeTree(u"/a/b");
    DriverLock lock(*d.driver);
    DirectoryObject* root = d.driver->ResolveDirectory(u"/");
    EXPECT_EQ(root->Id(), 0u);
    EXPECT_EQ(d.driver->PathCacheSize(), 0u);
    DirectoryObject* first = d.driver->ResolveDirectory(u"/a/b");
    EXPECT_EQ(d.driver->subdirCalls, 2);
    DirectoryObject* second = d.driver->ResolveDirectory(u"/a/b");
    EXPECT_EQ(second, first);
    EXPECT_EQ(d.driver->subdirCalls, 2);
}

TEST(DirectoryCache, PathCacheEmptiedAboveLimitAndObjectsTrimmed) {
    CountingDisk disk(64);
    Driver d(disk);
    // Two letters encode k in base 26: k = 0 gives /dAa and k = 256 gives /dJw, so all 257 names
    // differ.
    for (int k = 0; k < 257; ++k) d.driver->MakeTree(u"/d" + std::u16string(1, char16_t(u'A' + k / 26)) +
                                                   std::u16string(1, char16_t(u'a' + k % 26)));
    DriverLock lock(*d.driver);
    size_t k = 0;
    for (const auto& entry : std::vector<int>(256)) {
        (void)entry;
        d.driver->ResolveDirectory(u"/d" + std::u16string(1, char16_t(u'A' + k / 26)) +
                                   std::u16string(1, char16_t(u'a' + k % 26)));
        ++k;
    }
    EXPECT_EQ(d.driver->PathCacheSize(), 256u);
    EXPECT_LE(d.driver->DirectoryCount(), 8u);
    // k is now 256, so this is the 257th path. Passing the limit empties the whole path cache, the
    // new path included, while the directory objects are trimmed separately, down to 8.
    d.driver->ResolveDirectory(u"/d" + std::u16string(1, char16_t(u'A' + k / 26)) + std::u16string(1, char16_t(u'a' + k % 26)));
    EXPECT_EQ(d.driver->PathCacheSize(), 0u);
    EXPECT_EQ(d.driver->DirectoryCount(), 8u);
}

// Resolving eleven directories exceeds the limit of eight objects, and /a is the oldest. Its
// reference must protect it, or the kept pointer would dangle.
TEST(DirectoryCache, TrimSparesReferencedObjects) {
    CountingDisk disk(64);
    Driver d(disk);
    for (char16_t c = u'a'; c <= u'k'; ++c) d.driver->MakeTree(std::u16string(u"/") + c);
    DriverLock lock(*d.driver);
    ReferencePtr<DirectoryObject> kept(d.driver->ResolveDirectory(u"/a"));
    for (char16_t c = u'b'; c <= u'k'; ++c) d.driver->ResolveDirectory(std::u16string(u"/") + c);
    EXPECT_EQ(d.driver->DirectoryCount(), 8u);
    // The same pointer must come back: a second object for one directory would split its state in
    // two.
    EXPECT_EQ(d.driver->GetDirectory(kept->Id()), kept.Get());
}

// A directory moved below itself would be cut off from the root in a cycle, so each destination
// under the source is refused, at either depth. The root cannot be moved at all.
TEST(PathOperations, MoveIntoOwnSubtreeRefused) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->MakeTree(u"/a/b/c");
    d.driver->MakeTree(u"/x");
    EXPECT_EQ(Code([&] { d.driver->MovePath(u"/a", u"/a/b/c/a"); }), Common::kErrorRenameFailed);
    EXPECT_EQ(Code([&] { d.driver->MovePath(u"/a", u"/a/b/a"); }), Common::kErrorRenameFailed);
    EXPECT_EQ(Code([&] { d.driver->MovePath(u"/", u"/q"); }), Common::kErrorRenameFailed);
    d.driver->MovePath(u"/x", u"/a/b/x");   // a directory elsewhere may move there
    DriverLock lock(*d.driver);
    EXPECT_NO_THROW(d.driver->ResolveDirectory(u"/a/b/x"));
}

// Only directories are held in the path cache, so moving a file makes no entry stale and must not
// cost the cached paths.
TEST(PathOperations, MovingAFileKeepsThePathCache) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->MakeTree(u"/a/b");
    {
        DriverLock lock(*d.driver);
        ReferencePtr<DirectoryObject> a(d.driver->ResolveDirectory(u"/a"));
        // The test owns the returned object and deletes it; the directory entry stays, and
        // MovePath finds it below.
        delete a->CreateFile(u"f");
        d.driver->ResolveDirectory(u"/a/b");
    }
    const size_t cached = d.driver->PathCacheSize();
    d.driver->MovePath(u"/a/f", u"/a/b/f");
    EXPECT_EQ(d.driver->PathCacheSize(), cached + 0u);
}

TEST(PathOperations, RemoveDirectoryRules) {
    CountingDisk disk(64);
    Driver d(disk);
    d.driver->MakeTree(u"/a/b");
    d.driver->MakeTree(u"/e");
    EXPECT_EQ(Code([&] { d.driver->RemoveDirectoryPath(u"/"); }), Common::kErrorDeleteFailed);
    EXPECT_EQ(Code([&] { d.driver->RemoveDirectoryPath(u"/a"); }), Common::kErrorDeleteFailed);   // not empty
    {
        DriverLock lock(*d.driver);
        // This reference alone makes /e count as in use. Once the block ends, the same removal
        // succeeds.
        ReferencePtr<DirectoryObject> open(d.driver->ResolveDirectory(u"/e"));
        EXPECT_EQ(Code([&] { d.driver->RemoveDirectoryPath(u"/e"); }), Common::kErrorDeleteFailed);   // in use
    }
    d.driver->RemoveDirectoryPath(u"/e");
    DriverLock lock(*d.driver);
    // /e was resolved earlier, so this also shows that the removal leaves no stale cache entry
    // that would still find it.
    EXPECT_EQ(Code([&] { d.driver->ResolveDirectory(u"/e"); }), Common::kErrorNotFound);
}

// ---- file adapter --------------------------------------------------------------------------------------

struct ShareCase {
    bool firstWrite, firstShare, secondWrite, secondShare, allowed;
};

class SharingTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(SharingTest, Table) {
    const ShareCase c = GetParam();
    CountingDisk disk(64);
    Driver d(disk);
    DriverLock lock(*d.driver);
    ReferencePtr<DirectoryObject> root(d.driver->ResolveDirectory(u"/"));
    FileObject* file = root->CreateFile(u"f");
    std::unique_ptr<FileReference> first(MakeFileReference(*d.driver, file, c.firstWrite, c.firstShare));
    // The second reference is destroyed inside the lambda, so an open that succeeds is closed
    // again before the code is compared.
    const uint32_t code = Code([&] { std::unique_ptr<FileReference> second(MakeFileReference(*d.driver, file, c.secondWrite, c.secondShare)); });
    EXPECT_EQ(code, c.allowed ? 0u : Common::kErrorOpenFailed);
}

// The rows follow one rule: two readers always coexist, but as soon as either side writes, both
// must share. For example, {true, true, false, false} fails because the reader does not share with
// the writer, whereas {false, true, false, false} passes because nobody writes.
INSTANTIATE_TEST_SUITE_P(
    Rules, SharingTest,
    ::testing::Values(ShareCase{false, false, true, false, false}, ShareCase{false, true, true, true, true},
                      ShareCase{false, false, true, true, false}, ShareCase{true, true, true, true, true},
                      ShareCase{true, true, false, false, false}, ShareCase{true, true, false, true, true},
                      ShareCase{true, false, false, true, false}, ShareCase{false, false, false, false, true},
                      ShareCase{false, true, false, false, true}));

TEST(FileAdapter, LastWriterFlushesOnceAndReadOnlyRequestsRefused) {
    CountingDisk disk(64);
    Driver d(disk);
    FsDriverTest::MemoryFile* file;
    std::unique_ptr<FileReference> reader, writer;
    {
        DriverLock lock(*d.driver);
        ReferencePtr<DirectoryObject> root(d.driver->ResolveDirectory(u"/"));
        file = static_cast<FsDriverTest::MemoryFile*>(root->CreateFile(u"f"));
        writer.reset(MakeFileReference(*d.driver, file, true, true));
        reader.reset(MakeFileReference(*d.driver, file, false, true));
    }
    uint32_t done = 0;
    writer->write("hello", 5, &done);
    EXPECT_EQ(done, 5u);
    // Two bytes before the end of the five-byte file is position 3. The read then asks for 8 bytes
    // and gets the remaining 2, reported through done.
    EXPECT_EQ(reader->seek_end(-2), 3u);
    char buffer[8] = {};
    reader->read(buffer, 8, &done);
    EXPECT_EQ(std::string(buffer, done), "lo");
    defragment_request defragment{kControlDefragment, 0, 10};
    reader->control(&defragment);
    // The adapter keeps the failure in last_error() and does not throw, so callers must check it
    // after the call.
    EXPECT_EQ(reader->last_error().GetCode(), Common::kErrorReadOnly);
    writer.reset();
    // Must be read before the reader closes: the reader's reference still keeps the file object in
    // use here.
    EXPECT_EQ(file->flushes, 1);
    reader.reset();
}

// A new iterator already stands on its first entry, so an empty directory reports end of file
// before any advance. Name and attributes then return null and 0xFFFFFFFF, which callers must not
// take for a real entry.
TEST(IteratorAdapter, EmptyDirectoryEndsAtOnce) {
    CountingDisk disk(64);
    Driver d(disk);
    std::unique_ptr<IteratorReference> iterator;
    {
        DriverLock lock(*d.driver);
        ReferencePtr<DirectoryObject> root(d.driver->ResolveDirectory(u"/"));
        iterator.reset(MakeIteratorReference(*d.driver, root->OpenIterator()));
    }
    EXPECT_EQ(iterator->last_error().GetCode(), Common::kErrorEndOfFile);
    EXPECT_EQ(iterator->name(), nullptr);
    EXPECT_EQ(iterator->attributes(), 0xFFFFFFFFu);
}
