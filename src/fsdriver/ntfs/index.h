// NTFS index B-trees: the resident root, the INDX blocks of the
// allocation, lookup by key and in-order walks.  Every node is checked
// when loaded: its header, each entry inside it with its key, and the
// child flags.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/bitmap.h"

namespace FsDriver::Ntfs {

class NTFSDriver;
class BaseFileRecord;
class Attribute;
class UpcaseTable;

enum class IndexKind { kFileName, kReparse, kObjectId, kSecurityId, kSecurityHash };

// Compares two keys of an index kind: -1, 0, 1.
int CollateKeys(IndexKind kind, const UpcaseTable* upcase, const uint8_t* a, uint32_t aLength, const uint8_t* b,
                uint32_t bLength);

class Index;

// The FILE_NAME key of a name alone; names that a FILE_NAME cannot hold
// (empty or over 255 units) have none.
bool MakeNameKey(const std::u16string& name, std::vector<uint8_t>& key);

// A place in the tree: the node (all ones for the root) and the entry's
// offset from the node's index header.
struct IndexPosition {
    static constexpr uint64_t kRoot = ~uint64_t(0);
    uint64_t vcn = kRoot;
    uint32_t entry = 0;
};

class IndexCursor {
public:
    explicit IndexCursor(Index& index) : index_(&index) {}
    // The next keyed entry in order; from a fresh cursor the first one.
    bool Next();
    bool HasEntry() const { return valid_; }
    // Nodes above the current entry's node.
    size_t Depth() const { return path_.size(); }
    // The current entry (16-byte header, key, ...); valid until the index
    // changes.
    const uint8_t* Entry() const;
    const uint8_t* Key() const;
    uint32_t KeyLength() const;
    void Clear() {
        valid_ = false;
        started_ = false;
        path_.clear();
    }

private:
    friend class Index;
    // From a leaf position, climbs to the first keyed entry at or after
    // it; false when the walk ends.
    bool Settle();
    Index* index_;
    IndexPosition position_;
    std::vector<IndexPosition> path_;
    bool valid_ = false;
    bool started_ = false;
};

class Index {
public:
    // Opens the named index of a record; raises 0x4000D for a missing or
    // malformed root or a collation rule that is not the kind's.
    Index(NTFSDriver& driver, BaseFileRecord& record, const std::u16string& name, IndexKind kind,
          const UpcaseTable* upcase);
    ~Index();

    // A cursor on the entry with an equal key; false when there is none.
    bool Find(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor);
    // A cursor on the first entry whose key is not below `key`, wherever
    // in the tree it sits (a leaf's end leads on to the entry above it);
    // false when every key is smaller.
    bool LowerBound(const uint8_t* key, uint32_t keyLength, IndexCursor& cursor);
    // Overwrites the cursor's entry with one of the same length and writes
    // its node (or the root) back.
    void ReplaceEntry(const IndexCursor& cursor, const uint8_t* entry);
    // Inserts an entry (16-byte header without a child, key, data; its
    // length a multiple of 8): the root grows in its record, a full block
    // splits at half, a full root moves into a new block.  A present key
    // raises 0x40013.  `cursor`, when given, is left on the new entry.
    void Insert(const uint8_t* entry, IndexCursor* cursor = nullptr);
    // Whether `Insert` of the entry would find room for it and for every
    // split it causes (a present key answers true: Insert refuses it).
    bool HasRoomFor(const uint8_t* entry);
    // Removes the cursor's entry and writes every changed node back.  A
    // leaf entry is cut out; an entry with a child is replaced by its
    // predecessor.  A block left without a key is freed and the entry that
    // led to it goes back into the tree from the root; nodes are never
    // merged.
    void RemoveEntry(const IndexCursor& cursor);
    // True when the index holds no keyed entry.
    bool IsEmpty();
    // Whether the last insertion or removal got as far as writing itself
    // out: one that fails from then on stays in the cache for a later flush
    // and may be on the disk in part, so what the caller made for it (the
    // record an entry names) must stay and not be undone around it.
    bool ChangeWritten() const { return changeWritten_; }
    // Loads every node reachable from the root, each checked as it is
    // loaded: a torn or damaged block anywhere in the tree raises 0x4000D
    // before a walk hands out its first entry.
    void CheckTree();
    IndexKind Kind() const { return kind_; }

private:
    friend class IndexCursor;
    class Change;
    // The node's index header and the byte count after it.
    struct Node {
        const uint8_t* header;
        uint32_t size;   // bytes from the header to the end of the node buffer
        uint32_t childFlag;
    };
    Node GetNode(uint64_t vcn);
    const std::vector<uint8_t>& LoadNode(uint64_t vcn);
    // Within a change a block already on the disk is only marked; a new one
    // goes into the cache at once.
    void WriteNode(uint64_t vcn);
    // Puts the block's bytes into the cached clusters.
    void StoreNode(uint64_t vcn);
    // The cached clusters of a block, or of the whole non-resident $BITMAP,
    // written to the device now.
    void WriteNodeNow(uint64_t vcn);
    void WriteBitmapNow();
    void NoteDepth(uint64_t vcn, size_t depth);
    // The end of a change's outermost step: the new blocks, then the
    // records (the root, the allocation's runs), then the changed blocks
    // from the top of the tree down, each on the device before the next.
    void CommitChange();
    // A change that failed before its writes: the marked blocks are read
    // again as the cache holds them.
    void AbandonChange();
    void WriteRoot();
    // Cuts the entry at `position` out of its node and writes the node.
    void RemoveAt(const IndexPosition& position);
    // After a removal from a block: a block left without entries is freed
    // (and its parents that held nothing else); answers the entry whose
    // key must go back into the tree, if any.
    bool Rebalance(IndexPosition position, std::vector<IndexPosition>& path, IndexPosition& reinsert);
    // Inserts an entry that a removal took out of a node above (a parent
    // entry whose block was given up, a predecessor whose leaf went): the
    // leaf that takes it is written before the node that gave it up.
    void InsertTakenEntry(const uint8_t* entry);
    // Puts `entry` before `position`, splitting and pushing down as needed.
    void InsertAt(std::vector<uint8_t> entry, IndexPosition position, std::vector<IndexPosition> path);
    // Moves the root's entries into a new block; answers its VCN.  An
    // index without blocks first gets its allocation attributes.
    uint64_t PushDown();
    uint64_t PushDownIntoBlock();
    // Adds an empty $INDEX_ALLOCATION and an 8-byte $BITMAP to the record;
    // `created` collects their headers.
    void CreateAllocation(std::vector<const uint8_t*>& created);
    std::vector<Run> ClustersOf(const uint8_t* header) const;
    // Splits the full block at `position.vcn` so that `entry` fits; answers
    // the entry to insert into the parent, with `position` and `path` on
    // the parent's place for it.
    std::vector<uint8_t> Split(const std::vector<uint8_t>& entry, IndexPosition& position,
                               std::vector<IndexPosition>& path);
    // The offset of the entry a split of the full block moves up: the
    // first whose end reaches half the block, never the end entry.
    uint32_t SplitPoint(const uint8_t* header) const;
    // Whether an entry of `length` bytes placed at `position` can go in
    // with every split it causes: the entries the splits move up must fit
    // into the nodes above, and the root must grow in its record or be
    // large enough to move into a block.  Checked before anything changes,
    // since a key moved up that finds no room would take the lower half
    // of its block out of the tree.
    bool CanInsert(uint32_t length, IndexPosition position, const std::vector<IndexPosition>& path);
    uint64_t AllocateNode();
    void FreeNode(uint64_t vcn);
    // Finds the allocation attributes; false when the index has none.
    bool OpenAllocation();
    // An empty 48-byte root, the blocks left in place.
    void ResetRoot();
    // Search from the root: true when found; else `position` is where the
    // key belongs.
    bool Search(const uint8_t* key, uint32_t keyLength, IndexPosition& position, std::vector<IndexPosition>& path);
    // Replaces `oldLength` bytes at an entry's offset with `length` bytes
    // of `entry` (none to cut) and writes the node back.
    void Splice(uint64_t vcn, uint32_t offset, uint32_t oldLength, const uint8_t* entry, uint32_t length);
    uint8_t* MutableHeader(uint64_t vcn);
    // Checks one node's header and entries; raises 0x4000D.
    void CheckNode(const uint8_t* header, uint32_t size) const;
    uint32_t FirstEntry(const Node& node) const;
    uint32_t FollowingEntry(const Node& node, uint32_t entry) const;
    uint64_t ChildOf(const uint8_t* entry) const;
    int Compare(const uint8_t* entry, const uint8_t* key, uint32_t keyLength) const;
    // Descends from `position` to the first keyed-or-end entry of the
    // leftmost leaf, pushing positions on `path`.
    void Descend(IndexPosition& position, std::vector<IndexPosition>& path);

    NTFSDriver& driver_;
    BaseFileRecord& record_;
    std::u16string name_;
    IndexKind kind_;
    const UpcaseTable* upcase_;
    std::vector<uint8_t> root_;
    uint32_t blockSize_ = 0;
    uint32_t blockStep_ = 0;
    Attribute* allocation_ = nullptr;
    uint64_t blockCount_ = 0;
    std::unique_ptr<IndexBufferAllocator> blocks_;
    std::map<uint64_t, std::vector<uint8_t>> nodes_;
    // The change under way: its nesting, the blocks it added, the blocks on
    // the disk it changed (written only when it ends) and each block's
    // depth below the root as the change's walks met it.
    uint32_t changeNesting_ = 0;
    bool changeWritten_ = false;
    std::set<uint64_t> addedNodes_;
    std::set<uint64_t> changedNodes_;
    // Changed blocks that take an entry a node above gives up: written
    // before the records and the other changed blocks.
    std::set<uint64_t> takersFirst_;
    std::map<uint64_t, size_t> depths_;
};

}  // namespace FsDriver::Ntfs
