// The three B-tree files of a volume (extents overflow, catalog,
// attributes): node input and output through a cache of 8 node buffers,
// the free-node map, key search and record walks, and the insertion and
// removal of records (records move to the right only: into the right
// neighbour, into a new node behind, or into a new level above).
//
// Node bytes reach the driver's block cache when a buffer must be reused
// and when the driver commits; they reach the disk only through the
// commit, in an order that never lets a node on the disk point at a node
// that is not there yet: new nodes first, then the changed nodes from the
// leaves up and, within a level, from the left (records only ever move
// right, into new nodes, so the node that gave them up is written before
// the parent names the new node), then the header node (map and counts),
// then the freed nodes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_allocation.h"
#include "fsdriver/hfsplus/hfs_node.h"
#include "fsdriver/hfsplus/hfs_objects.h"

namespace FsDriver::hfsplus {

// A record of a tree: node and record index.  The record index equal to
// the node's record count is the place behind its last record.
struct RecordPosition {
    static constexpr uint32_t kNoNode = 0xFFFFFFFF;
    uint32_t node = kNoNode;
    uint16_t record = 0xFFFF;
    bool IsInvalid() const { return node == kNoNode && record == 0xFFFF; }
};

enum class TreeKind { kExtents, kCatalog, kAttributes };

// The records an insertion still has to place, one list per level (list 0
// keeps the first keys saved while a node's first record changes); no record
// is longer than the tree's largest record.
class RecordBufferTree {
public:
    RecordBufferTree(uint32_t levels, uint32_t slotSize);

    // 0x4000D for a level the tree does not have.
    RecordList& GetLevel(uint32_t level);
    void AddLevel() { levels_.emplace_back(); }
    uint32_t LevelCount() const { return uint32_t(levels_.size()); }
    // Appends a record to a level's list (0x40006 when it is longer than a slot).
    void Add(uint32_t level, std::vector<uint8_t> record);
    void Clear();

private:
    uint32_t slotSize_;
    std::deque<RecordList> levels_;   // a list stays where it is while levels are added
};

class SpecialFileWithBTree : public SpecialFile {
public:
    static constexpr uint32_t kNodeBuffers = 8;

    SpecialFileWithBTree(TreeKind kind, HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                         HFSPlusReplayItemsMap& replay, AllocationFile& allocation, uint8_t* cleanFlags);
    ~SpecialFileWithBTree() override;

    // Reads the header node (of the size the tree's first sector gave) and
    // the free-node map; a tree without blocks stays closed (only the
    // attributes file may be so).
    void Open(uint32_t nodeSize);
    bool IsOpen() const { return open_; }

    TreeKind Kind() const { return kind_; }
    uint32_t NodeSize() const { return nodeSize_; }
    uint32_t NodeCount() const { return nodeCount_; }
    // A bound for walks that remove records one by one.
    uint64_t RecordBound() { return open_ ? uint64_t(Header().leafRecords) + 1 : 0; }
    HeaderRecord& Header();
    uint8_t KeyCompareType() { return Header().keyCompareType; }
    // The node's bytes, read and checked when not cached; valid until the
    // next node access.  A node that is not cached while every buffer is
    // taken first sends the changed nodes to the block cache, so that the
    // buffer reused belongs to an unchanged node.
    NodeBlock GetNode(uint32_t node);
    void SetNodeDirty(uint32_t node);

    // -1, 0, 1 for two stored keys of this tree.
    int CompareKeys(const uint8_t* a, const uint8_t* b) const;
    uint32_t KeySize(const uint8_t* key) const;
    // The record's data behind its key, and its length.
    const uint8_t* RecordData(const NodeBlock& node, uint32_t i, uint32_t& length) const;
    // The first record whose key is not below `key` at `level` (1: leaves),
    // walking the level's chain; (last node, count) above every key; invalid
    // in a tree without that level.
    RecordPosition Search(const uint8_t* key, int level = 1);
    RecordPosition NextRecordPosition(RecordPosition position);
    // True behind the last record of a level, for the invalid position and
    // in a tree without that level.
    bool IsPastEnd(const RecordPosition& position, int level);

    // Every leaf record in key order (bounded by the node count); the data
    // pointer is valid during the call only.
    void ForEachLeafRecord(const std::function<void(const uint8_t* key, const uint8_t* data, uint32_t length)>& visit);
    // Grows the tree until `insertions` leaf insertions cannot run out of
    // nodes half way; 0x40004 when the volume has no room.
    void ReserveNodes(uint32_t insertions);
    // The same for leaf records of these keys and record lengths, known to
    // need no node when the nodes on their way take them as they are.
    void ReserveNodesFor(const std::vector<std::vector<uint8_t>>& keys, const std::vector<uint32_t>& lengths);

    // ---- changes ---------------------------------------------------------------
    // A leaf record.  The free nodes it may need are there before anything
    // changes; a failure after the first change leaves the tree refusing
    // every further change and commit (0x4000D), so that nothing half made
    // reaches the disk.
    void InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize);
    // Removes the leaf record at `position`.
    void DeleteRecord(RecordPosition position);
    // Replaces the leaf record at `position` with one whose key compares
    // equal, in the same node (what no longer fits there goes into new
    // nodes behind it).
    void ReplaceRecord(RecordPosition position, const uint8_t* key, uint32_t keySize, const uint8_t* data,
                       uint32_t dataSize);

    // Queries of the tree file's interface.
    bool RootHasSibling();
    bool NonEmptyRootHasSibling();
    // The rightmost node of a level (0 in an empty tree at the leaves).
    uint32_t LastNodeAtLevel(int level);
    // Header and map nodes always count as full; leaf and index nodes when
    // their free space is below the tree's largest key (with a child for an
    // index node).
    bool IsNodeFull(uint32_t node);
    // The node's first key (valid until the next node access) and its size.
    const uint8_t* FirstKeyOf(uint32_t node);
    uint32_t FirstKeySizeOf(uint32_t node);
    // One index record per node of the chain from `firstChild` on, appended
    // to `parent` (0x4000D when the parent cannot take them all).
    void BuildIndexRecords(uint32_t parent, uint32_t firstChild, RecordList& records);
    // Rewrites the separators of `node` in the levels above after its first
    // key changed from `oldKey`.
    void ReplaceParentKeys(uint32_t node, int level, const uint8_t* oldKey, uint32_t oldKeySize);
    // The node's description is brought up to date with its bytes.
    void UpdateKeyLimits(uint32_t node);

    // Node allocation: the lowest free node (one the disk has free as well,
    // when there is one), initialised and linked behind `previous`, the tree
    // grown first when fewer than two nodes are free; a node of the same kind
    // and height directly behind another (never behind the root); an empty
    // node unlinked and given back.
    uint32_t AllocateNode(int8_t kind, uint8_t height, uint32_t previous);
    uint32_t CreateSiblingAfter(uint32_t node, int8_t kind);
    void FreeNode(uint32_t node);
    // The node cache's own lookup: the node's bytes in a buffer, without
    // sending changed nodes to the block cache first; 0x4000D when the buffer
    // it would reuse holds a changed node.
    NodeBlock Lookup(uint32_t node);

    // Writes the tree back in one go: the nodes nothing points at, then the
    // header node and the changed nodes, then the freed ones.
    void Flush() override;
    void MarkDirty() override;
    uint32_t GetBlocksPerNode() const;
    // Stores the extents behind the fork data's eight as records of the
    // extents overflow file; that file itself has no room for more than
    // eight (0x4000D).
    virtual void WriteOverflowExtents();

    // ---- the driver's commit, in its order ------------------------------------
    // Sends every changed node, the header node and the map to the block
    // cache; nothing is written to the disk.
    void StageNodes();
    // Writes the nodes that no node on the disk points at yet (new nodes,
    // the zeroed nodes of new space, a whole tree moved to new runs).
    void WriteUnreferencedNodes();
    // Writes the changed nodes from the leaves up and from the left, then
    // the map nodes and the header node, then the freed nodes; the tree is
    // then on the disk as it is in memory.
    void WriteReferencedNodes();
    // The fork data in memory no longer matches the fork data last written.
    bool ForkChanged(const ForkData& written);
    // True when refused after a failure in the middle of a change.
    bool IsBroken() const { return broken_; }

    // The nodes in the 8 buffers, position 0 first (the next to be reused
    // once all are taken), for checks.
    std::vector<uint32_t> CachedNodeOrder() const;
    // How many nodes were read from the file, for checks.
    uint64_t NodeLoads() const { return loads_; }

    // Counts and structure for checks (tests, the fuzz target): walks every
    // level and answers false on the first fault.
    bool CheckStructure(std::string* why = nullptr);

protected:
    uint32_t MaxKeySize() const;
    uint32_t MaxDataSize() const;
    void CheckRecordKey(const NodeBlock& node, uint32_t i) const;
    uint32_t ChildOf(const NodeBlock& node, uint32_t i) const;
    void RequireIntact();

    struct Slot {
        uint32_t node = RecordPosition::kNoNode;
        bool dirty = false;
        std::vector<uint8_t> bytes;
    };
    // What navigation needs of a node, kept when its buffer goes to another
    // node: kind, height, links and the first and last keys (with their
    // children in an index node).
    struct NodeDescription {
        bool known = false;
        int8_t kind = 0;
        uint8_t height = 0;
        uint16_t count = 0;
        uint32_t forward = 0;
        std::vector<uint8_t> firstKey, lastKey;
        uint32_t firstChild = 0, lastChild = 0;
    };

    bool IsCached(uint32_t node) const;
    // The node's slot: a hit keeps its bytes; a miss takes the slot at
    // position 0 once all are taken (0x4000D when that node is changed).
    Slot& SlotOf(uint32_t node);
    void Describe(uint32_t node, const uint8_t* bytes);
    // The node's description when its bytes are not in a buffer (a node in
    // a buffer is read from there); null when there is none.
    const NodeDescription* DescriptionOf(uint32_t node) const;
    void LoadNode(uint32_t node, std::vector<uint8_t>& bytes);
    void WriteNode(uint32_t node, const std::vector<uint8_t>& bytes);
    // The sectors that hold a node, as the node's writes cut them.
    std::vector<SectorArea> NodeAreas(uint32_t node);
    void WriteNodeToDisk(uint32_t node);
    // A tree that grew: its header node as the disk has it but counting the
    // new nodes (those this change takes in use), so that the changed nodes
    // written next may name them.
    void WriteGrownHeader();
    // The header node as the disk has it but with the new nodes of this
    // change (written already) marked in use, before any node names them.
    void WriteTakenNodes();
    void LoadMap();
    void StoreMap();
    bool MapBit(uint32_t node) const;
    // Marks the map changed.
    void SetMapBit(uint32_t node, bool used);
    uint32_t FindFreeNode() const;
    bool CommittedBit(uint32_t node) const;
    // Free nodes the disk has free as well (those a change may take).
    uint32_t UsableFreeNodes() const;
    void ExtendTree();
    void MoveToNewRuns();
    void GrowMap();

    // ---- the insertion and removal of records ----------------------------------
    void InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize, int level);
    void InsertPastEnd(int level, int8_t kind, const std::vector<uint8_t>& key);
    void InsertIntoNode(RecordPosition position, int level);
    void SplitAndInsert(RecordPosition position, int level, int8_t kind, const std::vector<uint8_t>& key);
    void PlaceOverflow(int level, uint32_t node);
    void AddRootToParent(int level);
    void InsertIndexRecordFor(uint32_t node, const std::vector<uint8_t>& key, int level, int8_t kind);
    void DeleteRecord(const std::vector<uint8_t>& key, RecordPosition position);
    void ReplaceInNode(RecordPosition position, const std::vector<uint8_t>& oldKey, const std::vector<uint8_t>& key,
                       const uint8_t* data, uint32_t dataSize);
    bool IsLeafChainEmpty();
    bool IsDepthBelowTwo();
    bool IsRootLeaf();
    bool FitsEmptyNode(uint32_t length) const { return nodeSize_ - 16 >= length; }
    std::vector<uint8_t> CopyFirstKey(uint32_t node);
    // The index records that lead from the root down to `node` for `key`
    // exist before a removal changes anything (0x4000D otherwise).
    void CheckPathTo(uint32_t node, const std::vector<uint8_t>& key, uint32_t levels);
    // Runs a change; a failure after it began breaks the tree.
    void Guarded(const std::function<void()>& change);

    // Walks the chain of one level from `first`: it must hold exactly the
    // nodes `named` by the level above, in order; `children` gets the nodes
    // this level names.
    void CheckLevel(uint32_t first, uint32_t level, const std::vector<uint32_t>& named,
                    std::vector<uint32_t>& children, uint64_t& records, std::string* why, bool& ok);

    AllocationFile& allocation_;

private:
    TreeKind kind_;
    uint8_t* clean_;
    uint8_t cleanBit_;
    bool open_ = false;
    bool broken_ = false;
    uint32_t nodeSize_ = 0;
    uint32_t nodeCount_ = 0;
    std::vector<uint8_t> headerNode_;
    bool headerDirty_ = false;
    std::vector<Slot> slots_;
    std::vector<uint32_t> order_;   // slot indexes; position 0 is evicted next once full
    bool full_ = false;
    std::vector<uint8_t> map_;      // the map's bytes: header record 2, then each map node's record
    std::vector<uint32_t> mapNodes_;
    bool mapChanged_ = false;
    std::vector<NodeDescription> descriptions_;
    RecordBufferTree records_;
    uint64_t loads_ = 0;
    uint64_t changes_ = 0;   // counts every change, to tell a failure before any from one after
    // Since the last commit: the nodes sent to the block cache, the map and
    // node count as the disk has them, and whether the tree moved to new runs.
    std::set<uint32_t> staged_;
    bool headerStaged_ = false;
    std::vector<uint8_t> committedMap_;
    uint32_t committedNodeCount_ = 0;
    std::vector<uint8_t> committedHeaderNode_;
    bool moved_ = false;
};

}  // namespace FsDriver::hfsplus
