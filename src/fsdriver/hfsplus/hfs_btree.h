// The three B-tree files of a volume (extents overflow, catalog,
// attributes): node input and output through a cache of 8 node buffers,
// the free-node map, key search and record walks, and the insertion and
// removal of records with node splits, new levels and freed nodes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <memory>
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

class SpecialFileWithBTree : public SpecialFile {
public:
    static constexpr uint32_t kNodeBuffers = 8;

    SpecialFileWithBTree(TreeKind kind, HFSPlusDriver& driver, HFSPlusJournal* journal, HFSPlusVolumeHeader& header,
                         HFSPlusReplayItemsMap& replay, AllocationFile& allocation, uint8_t* cleanFlags);
    ~SpecialFileWithBTree() override;

    // Reads the header node and the free-node map; a tree without blocks
    // stays closed (only the attributes file may be so).
    void Open();
    bool IsOpen() const { return open_; }

    TreeKind Kind() const { return kind_; }
    uint32_t NodeSize() const { return nodeSize_; }
    uint32_t NodeCount() const { return nodeCount_; }
    // A bound for walks that remove records one by one.
    uint64_t RecordBound() { return open_ ? uint64_t(Header().leafRecords) + 1 : 0; }
    HeaderRecord& Header();
    uint8_t KeyCompareType() { return Header().keyCompareType; }
    // The node's bytes, read and checked when not cached; valid until the
    // next node access.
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

    // Every leaf record in key order (bounded by the node count); the data
    // pointer is valid during the call only.
    void ForEachLeafRecord(const std::function<void(const uint8_t* key, const uint8_t* data, uint32_t length)>& visit);
    // Grows the tree until `insertions` leaf insertions cannot run out of
    // nodes half way; 0x40004 when the volume has no room.
    void ReserveNodes(uint32_t insertions);

    // ---- changes ---------------------------------------------------------------
    void InsertRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize);
    // Removes the leaf record at `position`.
    void DeleteRecord(RecordPosition position);

    void Flush() override;
    void MarkDirty() override;
    uint32_t GetBlocksPerNode() const;
    // Stores the extents behind the fork data's eight as records of the
    // extents overflow file; that file itself has no room for more than
    // eight (0x4000D).
    virtual void WriteOverflowExtents();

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
    struct PathStep {
        uint32_t node;
        uint32_t index;   // the record in `node` that leads down
    };

    Slot& SlotOf(uint32_t node);
    void Describe(uint32_t node, const std::vector<uint8_t>& bytes);
    // The node's description when its bytes are not in a buffer (a node in
    // a buffer is read from there); null when there is none.
    const NodeDescription* DescriptionOf(uint32_t node) const;
    void LoadNode(uint32_t node, std::vector<uint8_t>& bytes);
    void WriteNode(uint32_t node, const std::vector<uint8_t>& bytes);
    void OpenMap();
    void LoadMap();
    void StoreMap();
    uint32_t AllocateNode(int8_t kind, uint8_t height);
    void FreeNode(uint32_t node);
    void ExtendTree();
    void MoveToNewRuns();
    void GrowMap();
    std::vector<PathStep> PathTo(const uint8_t* key, uint32_t level);
    void InsertAt(std::vector<PathStep>& path, uint32_t level, uint32_t index, std::vector<uint8_t> record);
    void ReplaceSeparator(std::vector<PathStep>& path, uint32_t level);
    void RemoveAt(std::vector<PathStep>& path, uint32_t level, uint32_t index);
    std::vector<uint8_t> IndexRecordFor(uint32_t child);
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
    uint64_t loads_ = 0;
};

}  // namespace FsDriver::hfsplus
