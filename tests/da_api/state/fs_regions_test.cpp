// The records of file-system ranges: which range meets which, what find,
// get-or-create and the drops see, the mount levels and the writable rule,
// the open's flags, reports and progress, and the pending identities.  The
// file system is read through a query hook that answers from the test.
#include <gtest/gtest.h>

#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/fs_regions.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

struct HookLog {
    std::vector<uint32_t> forms;      // the query forms asked, in order
    uint32_t errorCode = 0;           // the error the next queries answer
    uint64_t identity = 0;            // what the volume tells; 0 nothing
    std::vector<uint32_t> reported;   // error codes reported with command 31
    std::vector<uint64_t> notified;   // count, total pairs of the open progress
};
HookLog* g_log = nullptr;

Common::Error CountingQuery(FsRegionRecord& record, uint32_t form) {
    g_log->forms.push_back(form);
    record.parameters.error = g_log->errorCode ? Common::Error(1, 2, g_log->errorCode) : Common::Error();
    return record.parameters.error;
}

bool TellIdentity(const FsRegionRecord&, uint64_t& identity) {
    identity = g_log->identity;
    return g_log->identity != 0;
}

void RecordReport(uint32_t, uint32_t, uint32_t operationCode, const Common::Error& error, uint8_t) {
    if (operationCode == 31) g_log->reported.push_back(error.Code());
}

void RecordNotify(uint64_t, uint8_t, uint64_t first, uint64_t second) {
    g_log->notified.push_back(first);
    g_log->notified.push_back(second);
}

class FsRegionRecords : public MemoryModelTest {
protected:
    void SetUp() override {
        MemoryModelTest::SetUp();
        ForgetFsRegions();
        RegionSettings() = FsRegionSettings();
        g_log = &log_;
        FsRegionHooks hooks;
        hooks.query = CountingQuery;
        hooks.identity = TellIdentity;
        SetFsRegionHooks(hooks);
        DaApiCallbacks callbacks;
        callbacks.error = RecordReport;
        callbacks.notify = RecordNotify;
        DaApiSetCallbacks(callbacks);
        disk_ = AddDisk(1);
        other_ = AddDisk(2);
    }
    void TearDown() override {
        ForgetFsRegions();
        SetFsRegionHooks(FsRegionHooks());
        RegionSettings() = FsRegionSettings();
        ResetCallbackSlots();
        g_log = nullptr;
        MemoryModelTest::TearDown();
    }
    FsRegionRecord* Range(PlainDisk* disk, uint64_t start, uint64_t length) {
        return GetOrCreateFsRegion(nullptr, nullptr, false, disk, start, length);
    }

    HookLog log_;
    PlainDisk* disk_ = nullptr;
    PlainDisk* other_ = nullptr;
};

TEST_F(FsRegionRecords, MeetingRangesAndDrops) {
    struct Case {
        const char* name;
        uint64_t start, length;
        bool meets;
    };
    // One record over sectors 100..149 of the first disk.
    const Case cases[] = {
        {"ends just before it", 0, 100, false},
        {"reaches its first sector", 0, 101, true},
        {"inside it", 120, 5, true},
        {"starts one past its end", 150, 10, true},
        {"starts two past its end", 151, 10, true},
        {"starts three past its end", 152, 10, false},
        {"0 at 0 wraps to the whole disk", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetFsRegions();
        Range(disk_, 100, 50);
        Range(other_, 100, 50);
        EXPECT_EQ(FindOverlappingFsRegion(disk_, c.start, c.length) != nullptr, c.meets);
        DropOverlappingFsRegions(disk_, c.start, c.length);
        EXPECT_EQ(FsRegionCount(), c.meets ? 1u : 2u);
        // The other disk's record is never dropped.
        EXPECT_NE(FindFsRegion(other_, 100, 50), nullptr);
    }
    // Dropping one partition's range takes every record meeting it.
    ForgetFsRegions();
    Range(disk_, 0, 100);
    Range(disk_, 100, 100);
    Range(disk_, 300, 100);
    DropOverlappingFsRegions(disk_, 50, 100);
    EXPECT_EQ(FsRegionCount(), 1u);
    EXPECT_NE(FindFsRegion(disk_, 300, 100), nullptr);
}

TEST_F(FsRegionRecords, OnlyDetachedRecordsAreFoundByTheirRange) {
    PartitionHolder* first = AddPartition(disk_, 0, 63, 0x06, 0, {});
    PartitionHolder* second = AddPartition(disk_, 1, 63, 0x06, 0, {});
    FsRegionRecord* a = GetOrCreateFsRegion(first, nullptr, false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->holder, first);
    EXPECT_EQ(a->geometry.diskNumber, uint32_t(disk_->GetNumber()));
    // The first is attached: the second holder gets a record of its own.
    FsRegionRecord* b = GetOrCreateFsRegion(second, nullptr, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(FindFsRegionForHolder(*first), nullptr);
    FsRegionRecord* found = nullptr;
    EXPECT_TRUE(LookupFsRegion(*first, false, found));
    EXPECT_EQ(found, nullptr);
    // Once the holders are rebuilt, a holder takes the detached record
    // (the newest first) and it is not mounted again.
    DetachAllFsRegions();
    const size_t reads = log_.forms.size();
    FsRegionRecord* again = GetOrCreateFsRegion(first, nullptr, false);
    EXPECT_TRUE(again == a || again == b);
    EXPECT_EQ(FsRegionCount(), 2u);
    EXPECT_EQ(log_.forms.size(), reads);
    // A detached record is found for a range at least as long as its own.
    EXPECT_NE(FindFsRegion(disk_, 63, 1000), nullptr);
    EXPECT_NE(FindFsRegion(disk_, 63, 5000), nullptr);
    EXPECT_EQ(FindFsRegion(disk_, 63, 999), nullptr);
    EXPECT_EQ(GetOrCreateFsRegion(nullptr, nullptr, false), nullptr);
    DropDetachedFsRegions();
    EXPECT_EQ(FsRegionCount(), 1u);
    EXPECT_TRUE(IsFsRegion(again));
}

TEST_F(FsRegionRecords, MountLevelsAndTheWritableRule) {
    struct Case {
        const char* name;
        uint32_t kind;
        uint32_t errorCode;
        bool fileSystemsWritable;
        std::vector<uint32_t> forms;
        uint32_t level;
    };
    // A new record is mounted read-only (detection); asked writable, it is
    // mounted again with the writable read unless its kind reads itself.
    const Case cases[] = {
        {"FAT32 is mounted writable", 11, 0, true, {8, 9}, 2},
        {"no kind derived", 0, 0, true, {8}, 1},
        {"ReiserFS reads itself", 2, 0, true, {8}, 1},
        {"ext4 reads itself", 4, 0, true, {8}, 1},
        {"ext3 reads itself", 5, 0, true, {8}, 1},
        {"ext2 reads itself", 6, 0, true, {8}, 1},
        {"a stored error", 11, 0x4000D, true, {8}, 1},
        {"file systems kept read-only", 11, 0, false, {8, 8}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetFsRegions();
        log_.forms.clear();
        log_.errorCode = c.errorCode;
        RegionSettings().fileSystemsWritable = c.fileSystemsWritable;
        PartitionHolder* holder = AddPartition(disk_, 0, 63, 0x0C, 0, {});
        FsRegionRecord* record = GetOrCreateFsRegion(holder, nullptr, false);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->mountLevel, uint32_t(kRegionMountedReadOnly));
        record->derivedKind = c.kind;
        DetachAllFsRegions();
        FsRegionRecord* writable = GetOrCreateFsRegion(holder, nullptr, true);
        EXPECT_EQ(writable, record);
        EXPECT_EQ(log_.forms, c.forms);
        EXPECT_EQ(record->mountLevel, c.level);
        disk_->holders.Unlink(holder);
        delete holder;
    }
}

TEST_F(FsRegionRecords, OpenFlagsDecideWriting) {
    struct Case {
        const char* name;
        uint32_t interfaceFlags;
        bool openedForWritingBefore;
        uint32_t flags;
        uint32_t form;       // the query the open runs
        uint32_t level;
        uint32_t recordFlags;
    };
    const Case cases[] = {
        {"read-only interface, plain open", kInterfaceOpensReadOnly, false, 0, 8, 1, kRegionOpened},
        {"read-only interface, writing asked", kInterfaceOpensReadOnly, false, kRegionOpenForWriting, 0x18, 3,
         kRegionOpened | kRegionOpenedForWriting},
        {"writing again after a writing open", kInterfaceOpensReadOnly, true, kRegionWriteAgain, 0x18, 3,
         kRegionOpened | kRegionOpenedForWriting},
        {"writing again without one", kInterfaceOpensReadOnly, false, kRegionWriteAgain, 8, 1, kRegionOpened},
        {"writable interface", 0, false, 0, 0x18, 3, kRegionOpened | kRegionOpenedForWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetFsRegions();
        log_.forms.clear();
        RegionSettings().openFlags = c.interfaceFlags;
        FsRegionRecord* record = Range(disk_, 63, 1000);
        if (c.openedForWritingBefore) record->flags = kRegionOpenedForWriting;
        EXPECT_TRUE(OpenFsRegion(*record, c.flags).IsEmpty());
        EXPECT_EQ(log_.forms, std::vector<uint32_t>{c.form});
        EXPECT_EQ(record->mountLevel, c.level);
        EXPECT_EQ(record->flags, c.recordFlags);
    }
    // Opened for writing, the record is not read again by any open until a
    // new identity shows.
    ForgetFsRegions();
    FsRegionRecord* record = Range(disk_, 63, 1000);
    log_.forms.clear();
    EXPECT_TRUE(OpenFsRegion(*record, kRegionOpenForWriting).IsEmpty());
    EXPECT_TRUE(OpenFsRegion(*record, 0).IsEmpty());
    EXPECT_EQ(log_.forms.size(), 1u);
    // Flags clear for every record.
    ClearFsRegionOpenFlags();
    EXPECT_EQ(record->flags, 0u);
}

TEST_F(FsRegionRecords, OpenReportsItsErrorAndCountsProgress) {
    PartitionHolder* holder = AddPartition(disk_, 0, 63, 0x0C, 0, {});
    struct Case {
        const char* name;
        uint32_t code;
        uint32_t flags;
        bool reported;
    };
    const Case cases[] = {
        {"a read error is reported", 0x4000D, 0, true},
        {"a volume held elsewhere is not", kRegionErrorNotReported, 0, false},
        {"a quiet open reports nothing", 0x4000D, kRegionReportQuietly, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForgetFsRegions();
        log_.reported.clear();
        log_.notified.clear();
        log_.errorCode = 0;
        RegionSettings().openFlags = kInterfaceOpensReadOnly;
        FsRegionRecord* record = GetOrCreateFsRegion(holder, nullptr, false);
        log_.errorCode = c.code;
        // Needing writing, the open reads whatever the mount left.
        EXPECT_EQ(OpenFsRegion(*record, c.flags | kRegionOpenForWriting).Code(), c.code);
        EXPECT_EQ(log_.reported, c.reported ? std::vector<uint32_t>{c.code} : std::vector<uint32_t>{});
        // No total set: one open counts as all; the callback hears 0 of 1
        // before and 1 of 1 after, and the count starts again.
        EXPECT_EQ(log_.notified, (std::vector<uint64_t>{0, 1, 1, 1}));
        EXPECT_EQ(RegionSettings().openTotal, 0u);
    }
}

TEST_F(FsRegionRecords, PendingIdentities) {
    PartitionHolder* holder = AddPartition(disk_, 0, 63, 0x0C, 0, {});
    log_.identity = 0x1111;
    FsRegionRecord* record = GetOrCreateFsRegion(holder, nullptr, false);
    EXPECT_EQ(record->identity, 0x1111u);
    // Opened for writing and the same identity: nothing to reopen.
    EXPECT_TRUE(OpenFsRegion(*record, kRegionOpenForWriting).IsEmpty());
    EXPECT_FALSE(FsRegionNeedsReopen(*record, kRegionOpenForWriting));
    // The volume tells a new identity: it waits as pending.
    log_.identity = 0x2222;
    RefreshPendingIdentity(*record);
    EXPECT_EQ(record->pendingIdentity, 0x2222u);
    // While the lock is set, pending identities stay as they are.
    RegionSettings().identityLocked = true;
    ForgetPendingIdentity(*record);
    log_.identity = 0x3333;
    RefreshPendingIdentity(*record);
    EXPECT_EQ(record->pendingIdentity, 0x2222u);
    RegionSettings().identityLocked = false;
    // Without storing, the check keeps it pending; storing takes the new one.
    log_.identity = 0;
    EXPECT_TRUE(FsRegionNeedsReopen(*record, kRegionOpenForWriting));
    EXPECT_EQ(record->pendingIdentity, 0x2222u);
    EXPECT_TRUE(FsRegionNeedsReopen(*record, kRegionOpenForWriting | kRegionStoreIdentity));
    EXPECT_EQ(record->identity, 0x2222u);
    EXPECT_EQ(record->pendingIdentity, 0u);
    EXPECT_FALSE(FsRegionNeedsReopen(*record, kRegionOpenForWriting));
    ForgetPendingIdentity(*record);
    EXPECT_EQ(record->pendingIdentity, 0u);
}

}  // namespace
}  // namespace DaApi
