// Decides inode by inode what a selective copy keeps. Run seeds the queue with the reserved inodes
// and drains it through Process, which settles each item as included, left out or deferred.
// TraverseInodeProcessor turns directory entries into further items, queued or handled as soon as
// the directory has been read. A directory wanted only for what lies below it waits in pending_
// until CommitAncestors or DropUndecided settles it. These steps share the queue, a one-block
// inode table cache and the read position; inode indexes are zero-based, one less than the number
// on disk.
#define WZT_SOURCE_ID 0x00F70140
// The directory walk of an ext file system under a file callback: from the
// root every entry is offered to the callback, which takes it, takes it and
// everything below, asks about what is below, or leaves it out.  The chosen
// inodes and their blocks become the used-inode and used-block bitmaps of a
// selective copy, with each chosen file's digest.  Items wait in a queue
// ordered by the block each one reads next, so the inode tables and the
// directories are read in disk order.
#include <cstring>

#include "common/convert.h"
#include "resizer/ext/ext_walk.h"

namespace resizer {

namespace {

constexpr uint32_t kTypeDirectory = 0x4000;

[[noreturn]] void WalkDirectoryCorrupted() { RESIZER_THROW(1, kErrDirectoryCorrupted, "Directory corrupted"); }

// The type is the top four bits of the mode, the inode's first field: 0x41ED masks to 0x4000, a
// directory, and 0x81A4 to 0x8000, which is not.
bool IsDirectory(const uint8_t* inode) { return (GetLe16(inode) & 0xF000u) == kTypeDirectory; }

}  // namespace

// ---- the processor's part ----

void Ext2fsProcessor::SetFileCallback(FileCallback* callback, uint32_t value) {
    // Has to be set before a walk meets its first undecided entry, since Process calls through it
    // for items in state kWalkAsk.
    fileCallback = callback;
    fileCallbackValue = value;
}

// Gives the block a loaded item reads next, which becomes its queue key; 0 means it need not wait.
// Asking the callback takes no data block, hence 0 for kWalkAsk. Directories whose entries will be
// walked sort by their first block, the rest by their first indirect block.
uint32_t Ext2fsProcessor::GetInodeLocationHint(const uint8_t* inode, uint32_t state) const {
    if (state == kWalkAsk || !HasDataBlocks(inode)) return 0;
    if (IsDirectory(inode) && (state == kWalkIncludeAndAsk || state == kWalkIncludeAll || state == kWalkLookInside))
        return GetFirstBlock(inode);
    return GetFirstIndirectBlock(inode);
}

// Usable only during the lifetime of a Walk, whose constructor sets activeWalk and whose
// destructor clears it. The given item stays unchanged; the loaded one is a new object.
std::unique_ptr<Ext2fsProcessor::WalkItem> Ext2fsProcessor::LoadWalkItemInode(const WalkItem& item) {
    if (!activeWalk) RESIZER_INTERNAL(2, "no directory walk");
    return activeWalk->Load(item);
}

// ---- the walk ----

Ext2fsProcessor::Walk::Walk(Ext2fsProcessor& owner, DigestLog& log)
    : processor(owner), log_(log), cache_(owner.BlockBytes(), owner.sectorSize) {
    processor.activeWalk = this;
}

Ext2fsProcessor::Walk::~Walk() { processor.activeWalk = nullptr; }

std::unique_ptr<Ext2fsProcessor::WalkItem> Ext2fsProcessor::Walk::MakeItem(uint32_t index, uint32_t parent,
                                                                           uint8_t fileType, uint32_t state,
                                                                           const std::u16string* parentPath,
                                                                           const std::u16string* name,
                                                                           const uint8_t* inode) {
    Ext2fsProcessor& p = processor;
    if (index >= p.inodeCount) RESIZER_INTERNAL(3, "invalid number of inode to be processed");
    auto item = std::make_unique<WalkItem>();
    item->index = index;
    item->parent = parent;
    item->state = state;
    item->fileType = fileType;
    const uint32_t table = p.GetInodeTableBlockOf(index);
    // An inode whose table block is already in the cache is taken from there, so the item starts
    // out loaded and skips a trip through the queue.
    if (!inode && table == cachedBlock_) inode = cache_.Data() + size_t(index % p.inodesPerBlock) * p.inodeSize;
    if (inode) {
        item->inode.assign(inode, inode + p.inodeSize);
        item->loaded = true;
        item->key = p.GetInodeLocationHint(inode, state);
    } else {
        // Not loaded yet, so the next read is the inode table block itself.
        item->key = table;
    }
    if (parentPath && name) item->path = *parentPath + u'/' + *name;
    else if (parentPath) item->path = *parentPath;
    else if (name) item->path = *name;
    item->hasPath = parentPath || name;
    return item;
}

// Items wait under (key, index), the index telling apart those that share a block. Key 0 stands
// for "no block to wait for" and is refused here.
void Ext2fsProcessor::Walk::Queue(std::unique_ptr<WalkItem> item) {
    if (item->key == 0) RESIZER_INTERNAL(4, "inode must be processed immediantly");
    const std::pair<uint32_t, uint32_t> key(item->key, item->index);
    queue_.emplace(key, std::move(item));
}

std::unique_ptr<Ext2fsProcessor::WalkItem> Ext2fsProcessor::Walk::Load(const WalkItem& item) {
    if (item.loaded) RESIZER_INTERNAL(5, "data already loaded");
    if (item.key != cachedBlock_) {
        // Marked empty before the read, so that a read that throws cannot leave half-filled data
        // passing for the old block.
        cachedBlock_ = 0xFFFFFFFFu;
        processor.ReadBlocksThroughJournal(item.key, 1, cache_.Data());
        cachedBlock_ = item.key;
        position = item.key;
    }
    if (processor.GetInodeTableBlockOf(item.index) != cachedBlock_) RESIZER_INTERNAL(6, "inode not in its table block");
    const uint8_t* inode = cache_.Data() + size_t(item.index % processor.inodesPerBlock) * processor.inodeSize;
    // MakeItem works out a new key from the loaded inode. The path is copied over whole
    // afterwards, as it already ends in the item's own name.
    auto fresh = MakeItem(item.index, item.parent, item.fileType, item.state, nullptr, nullptr, inode);
    fresh->path = item.path;
    fresh->hasPath = item.hasPath;
    return fresh;
}

void Ext2fsProcessor::Walk::Include(uint32_t index, uint32_t attributeBlock, const RunList& runs,
                                    const uint8_t* digest) {
    Ext2fsProcessor& p = processor;
    p.usedInodes.Set(index, true);
    if (attributeBlock) p.usedBlocks.Set(attributeBlock, true);
    MarkRuns(runs, p.usedBlocks);
    if (digest) log_.Record(index, digest, runs);
}

// A choice below a directory that waited for its contents takes it, and the
// waiting directories above it, nearest first.
void Ext2fsProcessor::Walk::CommitAncestors(uint32_t parent) {
    // The climb ends at the first ancestor not waiting, because it was included already. If c is
    // chosen in /a/b and both a and b wait, b is included, then a, and the root, taken from the
    // start, ends the loop.
    for (auto found = pending_.find(parent); found != pending_.end(); found = pending_.find(parent)) {
        Pending record = std::move(found->second);
        pending_.erase(found);
        Include(parent, record.attributeBlock, record.runs, record.digest.data());
        parent = record.parent;
    }
}

// An entry left out: a waiting directory with nothing undecided left below
// is left out too, and counts as decided for its own parent.
void Ext2fsProcessor::Walk::DropUndecided(uint32_t parent) {
    // With two children undecided the first drop leaves 1 and returns; the second reaches 0,
    // removes the record and repeats the count one level up. Parents already included have no
    // record, so nothing happens for them.
    for (auto found = pending_.find(parent); found != pending_.end(); found = pending_.find(parent)) {
        if (--found->second.undecided != 0) return;
        parent = found->second.parent;
        pending_.erase(found);
    }
}

// Returns kWalkIncluded or kWalkLeftOut once the item is settled. kWalkDeferred means it is back
// in the queue or waiting in pending_, and its parent must go on counting it as undecided.
uint32_t Ext2fsProcessor::Walk::Process(std::unique_ptr<WalkItem> item) {
    Ext2fsProcessor& p = processor;
    if (item->state == kWalkAsk) {
        FileInfo info(&p, std::move(item));
        const uint32_t answer = p.fileCallback->ChooseFile(&info);
        item = info.Release();
        if (answer == kLeaveOut) return kWalkLeftOut;
        if (answer > kLookInside) RESIZER_THROW(7, kErrCancelled, "Operation canceled by user");
        // The answer is stored as the state unchanged, so the callback's values and the walk's
        // states must agree in number.
        item->state = answer;
    }
    const bool directoryOnly = item->state == kWalkLookInside;
    // A second name of a chosen file.
    if (p.usedInodes.Test(item->index)) return directoryOnly ? kWalkLeftOut : kWalkIncluded;
    if (!item->loaded) {
        item = Load(*item);
        // The loaded inode names a block to read, so the item queues again under that key; being
        // loaded, it passes this branch next time.
        if (item->key != 0) {
            Queue(std::move(item));
            return kWalkDeferred;
        }
    }
    if (directoryOnly && !IsDirectory(item->inode.data())) return kWalkLeftOut;
    TraverseInodeProcessor traverse(this, item.get());
    traverse.Process();
    // Runs after the whole directory has been read. A deferred child joins those WalkEntries
    // queued, so pendingChildren covers both kinds.
    for (std::unique_ptr<WalkItem>& child : traverse.immediate) {
        const uint32_t result = Process(std::move(child));
        if (result == kWalkIncluded) traverse.includedBelow = true;
        else if (result == kWalkDeferred) ++traverse.pendingChildren;
    }
    traverse.immediate.clear();
    uint8_t digest[16];
    const bool hasDigest = traverse.Digest(digest);
    const uint32_t attributeBlock = p.HasAttributeBlock(item->inode.data()) ? p.GetAttributeBlock(item->inode.data()) : 0;
    if (!directoryOnly || traverse.includedBelow) {
        Include(item->index, attributeBlock, traverse.runs, hasDigest ? digest : nullptr);
        return kWalkIncluded;
    }
    // Only a directory to be looked into gets here, with nothing chosen below so far; without
    // undecided children it is settled now.
    if (traverse.pendingChildren == 0) return kWalkLeftOut;
    if (!hasDigest) RESIZER_INTERNAL(8, "failed to get hash for directory");
    Pending record;
    std::memcpy(record.digest.data(), digest, 16);
    record.parent = item->parent;
    record.undecided = traverse.pendingChildren;
    record.attributeBlock = attributeBlock;
    record.runs = std::move(traverse.runs);
    // The record is in place before Run takes another item, so no queued child can be settled
    // before its parent is found here.
    if (!pending_.emplace(item->index, std::move(record)).second) RESIZER_INTERNAL(9, "item already in tree");
    return kWalkDeferred;
}

void Ext2fsProcessor::Walk::Run() {
    Ext2fsProcessor& p = processor;
    p.usedInodes.Resize(p.inodeCount);
    walked_.Resize(p.inodeCount);
    const std::u16string root;
    for (uint32_t i = 0; i < p.reservedInodes; ++i) {
        // Index 1 is the root, inode 2. It is its own parent, which is what the check of its ".."
        // entry expects, and its empty path makes children "/name".
        if (i == 1) Queue(MakeItem(1, 1, 2, kWalkIncludeAndAsk, &root, nullptr));
        else Queue(MakeItem(i, 0, 0, kWalkIncludeAll, nullptr, nullptr));
    }
    while (!queue_.empty()) {
        // The item just behind the last block read, else the first one.
        auto next = queue_.upper_bound(std::make_pair(position, 0u));
        // With keys 40, 90 and 200 waiting and position 91, upper_bound finds 200 and the step
        // back takes 90. At position 30 it finds 40, which has nothing before it and is taken
        // itself.
        if (next == queue_.begin()) next = queue_.begin();
        else --next;
        std::unique_ptr<WalkItem> item = std::move(next->second);
        queue_.erase(next);
        // Read now, because Process takes the item over.
        const uint32_t parent = item->parent;
        const uint32_t result = Process(std::move(item));
        // A deferred item changes no count: its parent still has it as undecided.
        if (result == kWalkIncluded) CommitAncestors(parent);
        else if (result == kWalkLeftOut) DropUndecided(parent);
    }
    cachedBlock_ = 0xFFFFFFFFu;
    // Each undecided child ends in a commit or a drop, so a record left over means the counting
    // went wrong.
    if (!pending_.empty()) RESIZER_INTERNAL(10, "directories stack not empty");
    if (p.journalInode < p.inodeCount && !p.usedInodes.Test(p.journalInode))
        RESIZER_INTERNAL(11, "unsupported case - journal filtered out");
    for (uint32_t g = 0; g < p.groupCount; ++g) {
        p.usedBlocks.Set(p.GetBlockBitmapBlock(g), true);
        p.usedBlocks.Set(p.GetInodeBitmapBlock(g), true);
        const uint32_t table = p.GetInodeTableBlock(g);
        for (uint32_t b = 0; b < p.inodeTableBlocks; ++b) {
            // Table blocks are kept only where they hold a chosen inode. With 8192 inodes per
            // group and 16 per block, block 2 of group 1 covers indexes 8224 to 8239.
            const uint32_t first = g * p.inodesPerGroup + b * p.inodesPerBlock;
            bool chosen = false;
            for (uint32_t k = 0; k < p.inodesPerBlock && !chosen; ++k) chosen = p.usedInodes.Test(first + k);
            if (chosen) p.usedBlocks.Set(table + b, true);
        }
    }
}

// ---- the traversal of one item ----

Ext2fsProcessor::TraverseInodeProcessor::TraverseInodeProcessor(Walk* walk, WalkItem* walkItem)
    : IncrementalHashInodeProcessorBase(&walk->processor, walkItem->index, true, walkItem->inode.data()),
      item(walkItem),
      walk_(walk) {}

void Ext2fsProcessor::TraverseInodeProcessor::OnBlock(uint32_t block, const uint8_t* content) {
    IncrementalHashInodeProcessorBase::OnBlock(block, content);
    walk_->position = block + 1;
    if (content || !IsDirectory(inode)) return;
    // A directory in state kWalkInclude is taken without its entries being walked, so nothing
    // below it is offered.
    if (item->state != kWalkIncludeAndAsk && item->state != kWalkIncludeAll && item->state != kWalkLookInside) return;
    WalkEntries(block);
}

void Ext2fsProcessor::TraverseInodeProcessor::WalkEntries(uint32_t block) {
    Ext2fsProcessor& p = *processor;
    const bool first = logical == 0;
    if (!entriesStarted_) {
        // Directories have one name: one whose entries are walked again is
        // named below itself (whatever block its entries start in).
        if (walk_->walked_.Test(index)) WalkDirectoryCorrupted();
        walk_->walked_.Set(index, true);
        entriesStarted_ = true;
    }
    const uint32_t blockSize = p.BlockBytes();
    SectorBuffer buffer(blockSize, p.sectorSize);
    const uint8_t* bytes = buffer.Data();
    p.ReadBlocksThroughJournal(block, 1, buffer.Data());
    std::u16string name;
    for (uint32_t at = 0, position = 0; at < blockSize; ++position) {
        if (blockSize - at < 8) WalkDirectoryCorrupted();
        const uint8_t* entry = bytes + at;
        const uint32_t number = GetLe32(entry), length = GetLe16(entry + 4), nameLength = entry[6];
        // A length of at least 8 guarantees that the loop advances. Numbers on disk start at 1, so
        // inodeCount itself is valid; a 10-byte name needs 18 bytes, thus 20 with the multiple of
        // 4.
        if (length < nameLength + 8 || length > blockSize - at || length % 4 || number > p.inodeCount ||
            (number != 0 && nameLength == 0))
            WalkDirectoryCorrupted();
        at += length;
        const char* text = reinterpret_cast<const char*>(entry + 8);
        if (first && position == 0) {
            if (nameLength != 1 || text[0] != '.' || number != index + 1) WalkDirectoryCorrupted();
            continue;
        }
        if (first && position == 1) {
            if (nameLength != 2 || text[0] != '.' || text[1] != '.' || number != item->parent + 1)
                WalkDirectoryCorrupted();
            continue;
        }
        if (number == 0) continue;
        const uint32_t child = number - 1;
        uint32_t state = kWalkAsk;
        // Below a directory taken whole nothing is asked. Otherwise the journal and the root's
        // lost+found are taken without a question; Run relies on this for the journal.
        if (item->state == kWalkIncludeAll) state = kWalkIncludeAll;
        else if (child == p.journalInode) state = kWalkInclude;
        else if (index == 1 && nameLength == 10 && std::memcmp(text, "lost+found", 10) == 0) state = kWalkInclude;
        name.clear();
        (void)Common::Utf8ToUtf16(name, text, nameLength);   // malformed sequences read as '?'
        // Without the feature this byte is the upper half of a 16-bit name length, not a type.
        const uint8_t fileType = (p.features & kExtFileType) ? entry[7] : 0;
        std::unique_ptr<WalkItem> next =
            walk_->MakeItem(child, index, fileType, state, item->hasPath ? &item->path : nullptr, &name);
        // A key means a block must be read first, so the child counts as pending until Run settles
        // it.
        if (next->key != 0) {
            walk_->Queue(std::move(next));
            ++pendingChildren;
            continue;
        }
        immediate.push_back(std::move(next));
    }
}

}  // namespace resizer
