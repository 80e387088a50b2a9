// What the file digests and the directory walk of an ext file system share:
// the log of digests with the unchanged-block bookkeeping, the walk items,
// the file information a file callback sees, and the walk itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resizer/ext/ext.h"

namespace resizer {

// Sets every run's blocks; a block set already is owned twice ("Invalid
// block list").
void MarkRuns(const Ext2fsProcessor::RunList& list, Bitmap& bitmap);
void MarkRuns(const Ext2fsProcessor::RunList& list, ChunkedBitmap& bitmap);

// The digests of one pass and the blocks of the files whose digest the
// previous save recorded unchanged.
class DigestLog {
public:
    // `previousSet` and `previousDigests` (16 bytes per set bit, in inode
    // order) describe the previous save; `unchanged` receives the blocks.
    DigestLog(const Ext2fsProcessor& processor, std::vector<uint64_t> snapshotIds, const Bitmap* previousSet,
              const SectorBuffer* previousDigests, Bitmap* unchanged);
    // Reserved inodes, the journal and files the snapshot names are never
    // recorded.
    void Record(uint32_t index, const uint8_t digest[16], const Ext2fsProcessor::RunList& runs);
    // The new set (inode-count bits) and digests in the caller's form.
    void Store(Bitmap* map, SectorBuffer* digests) const;

private:
    struct Entry {
        uint32_t index;
        std::array<uint8_t, 16> digest;
    };
    const Ext2fsProcessor& processor_;
    std::vector<uint64_t> ids_;
    Bitmap empty_;
    const Bitmap* previousSet_;
    CountedBitmap previous_;
    const uint8_t* previousDigests_;
    size_t previousBytes_;
    Bitmap* unchanged_;
    std::vector<Entry> entries_;
};

// One directory entry on its way through the walk.
struct Ext2fsProcessor::WalkItem {
    // The inode-table block while the inode is not loaded, then the inode's
    // location hint; 0 when nothing has to be read.
    uint32_t key = 0;
    uint32_t index = 0;
    uint32_t parent = 0;
    uint32_t state = 0;
    uint8_t fileType = 0;
    bool loaded = false;
    // The whole inode record once loaded.
    std::vector<uint8_t> inode;
    bool hasPath = false;
    std::u16string path;
};

// The states of a walk item, as the callback's answers name them.
enum WalkState : uint32_t {
    kWalkInclude = kTakeFile,
    kWalkIncludeAndAsk = kTakeAndAsk,
    kWalkIncludeAll = kTakeAll,
    kWalkAsk = kLeaveOut,
    kWalkLookInside = kLookInside,
};

// Results of processing an item.
enum WalkResult : uint32_t {
    kWalkIncluded = 0,
    kWalkLeftOut = 3,
    kWalkDeferred = 4,
};

// A walk item as a file callback sees it: a directory-entry iterator over
// one file, answering from the entry and, when needed, from the inode it
// loads on first use.  No operation raises: an inode that cannot be read
// gives each answer's fallback.
class Ext2fsProcessor::FileInfo : public BackupFileInfo {
public:
    FileInfo(Ext2fsProcessor* processor, std::unique_ptr<WalkItem> item);
    // Gives the (possibly reloaded) item back.
    std::unique_ptr<WalkItem> Release() { return std::move(item_); }
    bool LoadInode();

    void next() override { not_supported(); }
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override;
    uint64_t size() override;
    // Bytes, as every directory iterator answers.
    uint64_t allocated_size() override;
    uint32_t kind() override;
    int64_t write_time() override;
    int64_t change_time() override;
    int64_t creation_time() override { return 0; }
    int64_t access_time() override;
    uint32_t attributes() override { return 0xFFFFFFFFu; }
    uint32_t mode() override;
    bool is_hidden() override;
    uint32_t user_id() override;
    uint32_t group_id() override;
    const char16_t* owner() override { return nullptr; }
    uint32_t link_count() override;
    uint32_t device_major() override;
    uint32_t device_minor() override;
    uint64_t file_index() override { return uint64_t(item_->index) + 1; }
    const char16_t* link_target() override { return nullptr; }
    uint32_t GetCallbackValue() override { return processor_->fileCallbackValue; }
    const char16_t* GetPath() override { return item_->path.c_str(); }

private:
    int64_t Milliseconds(uint32_t offset);
    bool IsDevice();

    Ext2fsProcessor* processor_;
    std::unique_ptr<WalkItem> item_;
};

// Digest and runs of one walk item's inode; a directory's entries become
// the next items.
class Ext2fsProcessor::TraverseInodeProcessor : public IncrementalHashInodeProcessorBase {
public:
    TraverseInodeProcessor(Walk* walk, WalkItem* item);
    void OnBlock(uint32_t block, const uint8_t* content) override;

    WalkItem* item;
    bool includedBelow = false;
    uint32_t pendingChildren = 0;
    // Entries whose inodes wait for no block, processed once the walk of
    // this inode's blocks is over: their own walks use the processor's
    // mapping-block buffers, which still hold this inode's.
    std::vector<std::unique_ptr<WalkItem>> immediate;

private:
    void WalkEntries(uint32_t block);
    Walk* walk_;
    bool entriesStarted_ = false;
};

// The directory walk of a file callback: items wait in a queue ordered by
// the block each one reads next, inode-table blocks are read once into a
// cache, and directories that include their contents only when something
// below is chosen wait as pending records.
class Ext2fsProcessor::Walk {
public:
    Walk(Ext2fsProcessor& processor, DigestLog& log);
    ~Walk();
    void Run();

    std::unique_ptr<WalkItem> MakeItem(uint32_t index, uint32_t parent, uint8_t fileType, uint32_t state,
                                       const std::u16string* parentPath, const std::u16string* name,
                                       const uint8_t* inode = nullptr);
    void Queue(std::unique_ptr<WalkItem> item);
    std::unique_ptr<WalkItem> Load(const WalkItem& item);
    // kWalkIncluded, kWalkLeftOut or kWalkDeferred; the item is consumed
    // (kept in the queue or in a pending record when deferred).
    uint32_t Process(std::unique_ptr<WalkItem> item);

    Ext2fsProcessor& processor;
    // The block after the last one read.
    uint32_t position = 0;

private:
    struct Pending {
        std::array<uint8_t, 16> digest;
        uint32_t parent;
        uint32_t undecided;
        uint32_t attributeBlock;
        RunList runs;
    };
    void Include(uint32_t index, uint32_t attributeBlock, const RunList& runs, const uint8_t* digest);
    void CommitAncestors(uint32_t parent);
    void DropUndecided(uint32_t parent);

    DigestLog& log_;
    std::multimap<std::pair<uint32_t, uint32_t>, std::unique_ptr<WalkItem>> queue_;
    std::map<uint32_t, Pending> pending_;
    SectorBuffer cache_;
    uint32_t cachedBlock_ = 0xFFFFFFFFu;
    // Directories whose entries were walked: a second walk of one means a
    // directory named below itself.
    Bitmap walked_;
    friend class TraverseInodeProcessor;
};

}  // namespace resizer
