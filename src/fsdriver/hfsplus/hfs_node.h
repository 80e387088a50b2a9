// One B-tree node's bytes: descriptor, records and the offset table at its
// end, with the checks that keep every access inside the node.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "fsdriver/hfsplus/hfs_layout.h"

namespace FsDriver::hfsplus {

// Records waiting to be placed: nodes take them from the front and push the
// records they must give up at the back.
using RecordList = std::deque<std::vector<uint8_t>>;

// Key size + data size, each rounded up to even.
inline uint32_t RecordSize(uint32_t keySize, uint32_t dataSize) { return (keySize + 1) / 2 * 2 + (dataSize + 1) / 2 * 2; }
// The key, a zero pad byte after an odd key, the data, a pad after odd data.
std::vector<uint8_t> BuildRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize);

class NodeBlock {
public:
    NodeBlock(uint8_t* data, uint32_t nodeSize) : data_(data), nodeSize_(nodeSize) {}

    uint8_t* GetData() const { return data_; }
    uint32_t NodeSize() const { return nodeSize_; }
    NodeDescriptor& Descriptor() const { return *reinterpret_cast<NodeDescriptor*>(data_); }
    int8_t Kind() const { return Descriptor().kind; }
    uint8_t Height() const { return Descriptor().height; }
    uint16_t GetRecordCount() const { return Descriptor().numRecords; }
    uint32_t GetForwardLink() const { return Descriptor().fLink; }
    uint32_t GetBackwardLink() const { return Descriptor().bLink; }

    // The structure of the node as read from the disk: a known kind, record
    // offsets rising from 14 with the free-space offset behind the last
    // record and before the offset table.  0x4000D otherwise.
    void Validate() const;

    void InitNode(int8_t kind, uint32_t backward, uint32_t forward, uint8_t height);
    uint8_t* GetRecord(uint32_t i) const;               // 0x4000D at or beyond the count
    uint16_t GetRecordLength(uint32_t i) const;
    uint16_t GetFreeSpaceOffset() const { return Entry(GetRecordCount()); }
    uint16_t GetFreeSpace() const;
    bool CanTake(uint32_t length) const { return length < GetFreeSpace(); }
    uint32_t FirstRecordToMoveOut(uint32_t needed) const;
    bool CanInsertAt(uint32_t index, uint32_t length) const;
    void AppendRecords(RecordList& records);
    void InsertRecords(uint32_t index, RecordList& records);
    void RemoveRecord(uint32_t i);

private:
    uint16_t Entry(uint32_t i) const;
    void SetEntry(uint32_t i, uint16_t value);

    uint8_t* data_;
    uint32_t nodeSize_;
};

}  // namespace FsDriver::hfsplus
