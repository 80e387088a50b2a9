// The partition parameter block: opening through its file-system object,
// the pending label over a re-read, clones and the lock hooks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "da_api/state/virt_fs.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "../memory_model.h"

namespace DaApi {
namespace {

// A file-system object whose answers the test sets.
class FakeFsObject : public VolumeFsObject {
public:
    Common::Error Open(uint32_t flags, bool& changed) override {
        lastFlags = flags;
        ++opens;
        changed = nextChanged;
        return nextError;
    }
    void ForgetVolumeState() override { ++forgets; }
    void RereadVolumeState() override { ++rereads; }
    PartitionParameters& Writable() { return parameters_; }

    uint32_t lastFlags = 0xFFFFFFFF;
    int opens = 0, forgets = 0, rereads = 0;
    bool nextChanged = false;
    Common::Error nextError;
};

void SetLabel(char16_t* label, const char16_t* text) {
    std::memset(label, 0, kLabelChars * sizeof(char16_t));
    for (size_t i = 0; text[i] && i + 1 < kLabelChars; ++i) label[i] = text[i];
}

TEST(VirtFs, OpeningWithoutFileSystemObjectSucceedsAndChangesNothing) {
    VirtFs block;
    block.fsKind = 12;
    bool changed = true;
    EXPECT_TRUE(block.OpenFileSystem(kFsOpenWritable, &changed).IsEmpty());
    EXPECT_TRUE(changed);  // not written
    EXPECT_EQ(block.fsKind, 12u);
}

TEST(VirtFs, APendingLabelSurvivesTheReRead) {
    auto fs = std::make_shared<FakeFsObject>();
    fs->Writable().fsKind = 13;
    SetLabel(fs->Writable().label, u"ON DISK");
    VirtFs block(fs);
    SetLabel(block.pending.volumeLabel, u"PENDING");
    block.pending.setVolumeLabel = 1;

    fs->nextChanged = true;
    bool changed = false;
    EXPECT_TRUE(block.OpenFileSystem(kFsOpenWritable, &changed).IsEmpty());
    EXPECT_TRUE(changed);
    EXPECT_EQ(fs->lastFlags, uint32_t(kFsOpenWritable));
    EXPECT_EQ(block.fsKind, 13u);
    EXPECT_EQ(std::u16string(block.label), u"PENDING");

    // Without a pending label the volume's own label shows.
    block.pending.setVolumeLabel = 0;
    EXPECT_TRUE(block.OpenFileSystem(kFsOpenReadOnly, nullptr).IsEmpty());
    EXPECT_EQ(std::u16string(block.label), u"ON DISK");

    // Unchanged parameters are not copied again.
    SetLabel(block.label, u"KEPT");
    fs->nextChanged = false;
    EXPECT_TRUE(block.OpenFileSystem(kFsOpenReadOnly, &changed).IsEmpty());
    EXPECT_FALSE(changed);
    EXPECT_EQ(std::u16string(block.label), u"KEPT");
}

TEST(VirtFs, ACloneSharesTheFileSystemObjectButNotTheMergeFolder) {
    auto fs = std::make_shared<FakeFsObject>();
    auto block = std::make_unique<VirtFs>(fs);
    block->fsKind = 10;
    block->driveLetter = 'E';
    block->limits[1] = 77;
    std::unique_ptr<char16_t[]> folder(new char16_t[4]{u'd', u'i', u'r', 0});
    block->SetMergeFolder(std::move(folder));
    block->pending.mergeDirName = block->mergeFolder.get();

    std::unique_ptr<Engine::UserHolderData> clone(block->Clone());
    auto* copy = dynamic_cast<VirtFs*>(clone.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->fsState, fs);
    EXPECT_EQ(copy->fsKind, 10u);
    EXPECT_EQ(copy->driveLetter, 'E');
    EXPECT_EQ(copy->limits[1], 77u);
    EXPECT_EQ(copy->mergeFolder, nullptr);
    EXPECT_EQ(copy->pending.mergeDirName, nullptr);
    clone.reset();
    ASSERT_NE(block->mergeFolder, nullptr);
    EXPECT_EQ(std::u16string(block->mergeFolder.get()), u"dir");
    EXPECT_EQ(fs.use_count(), 2);
}

TEST(VirtFs, LockHooksRefreshAndForgetTheVolumeState) {
    auto fs = std::make_shared<FakeFsObject>();
    VirtFs block(fs);
    block.FirstLock();
    EXPECT_EQ(fs->rereads, 1);
    block.LastRelease();
    EXPECT_EQ(fs->forgets, 1);
    VirtFs empty;
    empty.FirstLock();
    empty.LastRelease();
}

TEST(VirtFs, OnlyAnOpenForWritingThatSucceedsLeavesTheFileSystemToFlush) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool fails;
        bool needsFlush;
    } cases[] = {
        {"read-only", kFsOpenReadOnly, false, false},
        {"for the disk check", 0x1, false, false},
        {"reopened by the script", kFsReopenRequest, false, false},
        {"writable", kFsOpenWritable, false, true},
        {"writable, failing", kFsOpenWritable, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fs = std::make_shared<FakeFsObject>();
        if (c.fails) fs->nextError = Common::Error(1, 2, 0x70003, u"read error");
        VirtFs block(fs);
        EXPECT_FALSE(block.NeedsFlush());
        Common::DropError(block.OpenFileSystem(c.flags, nullptr));  // the fake's own answer
        EXPECT_EQ(block.NeedsFlush(), c.needsFlush);
        EXPECT_EQ(fs->lastFlags, c.flags);
        // A clone for a prepared change shares the file system, and so
        // whether it needs a flush.
        std::unique_ptr<Engine::UserHolderData> clone(block.Clone());
        EXPECT_EQ(dynamic_cast<VirtFs&>(*clone).NeedsFlush(), c.needsFlush);
    }
    EXPECT_FALSE(VirtFs().NeedsFlush());
}

TEST(VirtFs, AFlushWritesBackByOpeningForWritingAgainAndOnlyWhenWritesArePending) {
    auto fs = std::make_shared<FakeFsObject>();
    fs->Writable().fsKind = 12;
    SetLabel(fs->Writable().label, u"ON DISK");
    VirtFs block(fs);
    SetLabel(block.pending.volumeLabel, u"PENDING");
    block.pending.setVolumeLabel = 1;

    // Nothing pending: the file system is not touched.
    bool changed = true;
    EXPECT_TRUE(block.OpenFileSystem(kFsFlushRequest, &changed).IsEmpty());
    EXPECT_FALSE(changed);
    EXPECT_EQ(fs->opens, 0);
    EXPECT_EQ(fs->forgets, 0);

    ASSERT_TRUE(block.OpenFileSystem(kFsOpenWritable, nullptr).IsEmpty());
    ASSERT_TRUE(block.NeedsFlush());
    // A flush that fails keeps the writes pending.
    fs->nextError = Common::Error(1, 2, 0x70004, u"write error");
    Common::Error failed = block.OpenFileSystem(kFsFlushRequest, nullptr);
    EXPECT_EQ(failed.GetCode(), 0x70004u);
    EXPECT_TRUE(block.NeedsFlush());
    EXPECT_EQ(fs->forgets, 1);
    EXPECT_EQ(fs->opens, 2);

    // One that succeeds reads the volume again, for writing, and the new
    // parameters come in under the pending label.
    fs->nextError = Common::Error();
    fs->nextChanged = true;
    fs->Writable().fsKind = 13;
    changed = false;
    EXPECT_TRUE(block.OpenFileSystem(kFsFlushRequest, &changed).IsEmpty());
    EXPECT_TRUE(changed);
    EXPECT_FALSE(block.NeedsFlush());
    EXPECT_EQ(fs->forgets, 2);
    EXPECT_EQ(fs->opens, 3);
    EXPECT_EQ(fs->lastFlags, uint32_t(kFsOpenWritable));
    EXPECT_EQ(block.fsKind, 13u);
    EXPECT_EQ(std::u16string(block.label), u"PENDING");

    // Flushed: a second flush does nothing.
    EXPECT_TRUE(block.OpenFileSystem(kFsFlushRequest, nullptr).IsEmpty());
    EXPECT_EQ(fs->opens, 3);
}

TEST(VirtFs, OnlyPartitionUserDataThatIsABlockIsFound) {
    EXPECT_EQ(get_virt_fs(nullptr), nullptr);
}

using VirtFsLockTest = MemoryModelTest;

// The engine's rebuilds make new blocks with new objects for the same
// partitions: what a writable open left pending is kept for the range.
TEST_F(VirtFsLockTest, PendingWritesOutliveTheObjectOfTheirRange) {
    PlainDisk* disk = AddDisk(1);
    PlainDisk* other = AddDisk(2);
    ForgetFsRegions();
    {
        RangeFsObject written(disk, 2048, 4096);
        written.SetWritesPending(true);
    }
    EXPECT_TRUE(RangeFsObject(disk, 2048, 4096).WritesPending());
    EXPECT_FALSE(RangeFsObject(disk, 2048, 2048).WritesPending());
    EXPECT_FALSE(RangeFsObject(disk, 4096, 4096).WritesPending());
    EXPECT_FALSE(RangeFsObject(other, 2048, 4096).WritesPending());

    // A flush through a new block clears it for the range.
    VirtFs block(std::make_shared<RangeFsObject>(disk, 2048, 4096));
    ASSERT_TRUE(block.NeedsFlush());
    EXPECT_TRUE(block.OpenFileSystem(kFsFlushRequest, nullptr).IsEmpty());
    EXPECT_FALSE(RangeFsObject(disk, 2048, 4096).WritesPending());

    RangeFsObject(other, 0, 63).SetWritesPending(true);
    ForgetFsRegions();
    EXPECT_FALSE(RangeFsObject(other, 0, 63).WritesPending());
}

TEST_F(VirtFsLockTest, TheEnginesLocksReachTheBlock) {
    PlainDisk* disk = AddDisk(1);
    PartitionHolder* holder = AddPartition(disk, 0, 63, 0x06, 0, {});
    auto fs = std::make_shared<FakeFsObject>();
    holder->userData = new VirtFs(fs);
    holder->AttachVolume(new Engine::VolHandler(0));

    // Locked from the unlocked state: read again once; a second request
    // while locked changes nothing.
    EXPECT_TRUE(Engine::HolderRequestAccess(*holder, Engine::kAccessWrite, true));
    EXPECT_EQ(fs->rereads, 1);
    EXPECT_TRUE(Engine::HolderRequestAccess(*holder, Engine::kAccessWrite, true));
    EXPECT_EQ(fs->rereads, 1);
    // Back to unlocked: forgotten.
    Engine::HolderReleaseAccess(*holder, Engine::kAccessWrite);
    EXPECT_EQ(fs->forgets, 1);
    EXPECT_EQ(holder->GetVolume()->mode, 0u);
}

}  // namespace
}  // namespace DaApi
