// B-tree node bytes.
#define WZT_SOURCE_ID 0x00F51405

#include "fsdriver/hfsplus/hfs_node.h"

#include <cstring>

#include "fsdriver/driver.h"

namespace FsDriver::hfsplus {

std::vector<uint8_t> BuildRecord(const uint8_t* key, uint32_t keySize, const uint8_t* data, uint32_t dataSize) {
    std::vector<uint8_t> record(RecordSize(keySize, dataSize), 0);
    if (keySize) std::memcpy(record.data(), key, keySize);
    if (dataSize) std::memcpy(record.data() + (keySize + 1) / 2 * 2, data, dataSize);
    return record;
}

uint16_t NodeBlock::Entry(uint32_t i) const {
    const uint32_t at = nodeSize_ - 2 - 2 * i;
    return uint16_t(data_[at] << 8 | data_[at + 1]);
}

void NodeBlock::SetEntry(uint32_t i, uint16_t value) {
    const uint32_t at = nodeSize_ - 2 - 2 * i;
    data_[at] = uint8_t(value >> 8);
    data_[at + 1] = uint8_t(value);
}

void NodeBlock::Validate() const {
    const int8_t kind = Kind();
    if (kind < kLeafNode || kind > kMapNode) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    const uint32_t count = GetRecordCount();
    if (kNodeDescriptorSize + 2 * (uint64_t(count) + 1) > nodeSize_) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    if (Entry(0) != kNodeDescriptorSize) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    for (uint32_t i = 0; i < count; ++i)
        if (Entry(i + 1) <= Entry(i)) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    if (Entry(count) > nodeSize_ - 2 * (count + 1)) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
}

void NodeBlock::InitNode(int8_t kind, uint32_t backward, uint32_t forward, uint8_t height) {
    if (kind < kLeafNode || kind > kMapNode) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    NodeDescriptor& d = Descriptor();
    d.fLink = forward;
    d.bLink = backward;
    d.kind = kind;
    d.height = height;
    d.numRecords = 0;
    SetEntry(0, kNodeDescriptorSize);
}

uint8_t* NodeBlock::GetRecord(uint32_t i) const {
    if (i >= GetRecordCount()) RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    return data_ + Entry(i);
}

uint16_t NodeBlock::GetRecordLength(uint32_t i) const {
    if (i >= GetRecordCount()) RaiseFileError(WZT_SITE(8), Common::kErrorCorrupted);
    return uint16_t(Entry(i + 1) - Entry(i));
}

uint16_t NodeBlock::GetFreeSpace() const {
    const uint64_t used = uint64_t(GetFreeSpaceOffset()) + 2 * uint64_t(GetRecordCount()) + 2;
    if (used > nodeSize_) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    return uint16_t(nodeSize_ - used);
}

uint32_t NodeBlock::FirstRecordToMoveOut(uint32_t needed) const {
    const uint32_t count = GetRecordCount();
    if (count == 0) return 0xFFFF;
    // The records from the last one back, until they and the free space make
    // `needed` bytes.  Their offset-table entries are not counted: the room
    // left once they are gone takes `needed` strictly, as CanTake asks.
    const uint32_t free = GetFreeSpace();
    uint32_t sum = 0;
    for (uint32_t i = count; i-- > 0;) {
        sum += GetRecordLength(i);
        if (sum + free >= needed) return i;
    }
    // Not even the node emptied of every record takes it.
    RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
}

bool NodeBlock::CanInsertAt(uint32_t index, uint32_t length) const {
    if (index >= GetRecordCount()) return CanTake(length);
    return FirstRecordToMoveOut(length) >= index;
}

void NodeBlock::AppendRecords(RecordList& records) {
    const size_t start = records.size();
    for (size_t k = 0; k < start; ++k) {
        const std::vector<uint8_t>& record = records.front();
        if (!CanTake(uint32_t(record.size()))) return;
        const uint16_t count = GetRecordCount();
        const uint16_t free = GetFreeSpaceOffset();
        std::memcpy(data_ + free, record.data(), record.size());
        Descriptor().numRecords = uint16_t(count + 1);
        SetEntry(count + 1u, uint16_t(free + record.size()));
        records.pop_front();
    }
}

void NodeBlock::InsertRecords(uint32_t index, RecordList& records) {
    if (index >= GetRecordCount()) RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
    const size_t start = records.size();
    for (size_t k = 0; k < start && index < GetRecordCount(); ++k) {
        const std::vector<uint8_t> record = records.front();
        const uint32_t r = uint32_t(record.size());
        const uint32_t n = GetRecordCount();
        uint32_t keepCount;   // records of the node that stay (before the insertion)
        if (CanTake(r)) {
            keepCount = n;
        } else {
            if (!CanInsertAt(index, r)) return;
            // Move out the fewest records from the end that make room.
            const uint32_t o = FirstRecordToMoveOut(r);
            if (o < index || o >= n) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
            for (uint32_t i = o; i < n; ++i) {
                const uint8_t* bytes = GetRecord(i);
                records.emplace_back(bytes, bytes + GetRecordLength(i));
            }
            keepCount = o;
        }
        const uint16_t at = Entry(index);
        const uint16_t tailEnd = Entry(keepCount);
        // Clear what leaves, then shift the tail that stays.
        std::memmove(data_ + at + r, data_ + at, size_t(tailEnd - at));
        std::memcpy(data_ + at, record.data(), r);
        const uint16_t oldFree = Entry(n);
        if (keepCount < n) std::memset(data_ + tailEnd + r, 0, size_t(oldFree > tailEnd + r ? oldFree - tailEnd - r : 0));
        std::vector<uint16_t> entries(keepCount + 1);
        for (uint32_t i = 0; i <= keepCount; ++i) entries[i] = Entry(i);
        for (uint32_t i = keepCount + 2; i <= n; ++i) SetEntry(i, 0);
        for (uint32_t i = index + 1; i <= keepCount + 1; ++i) SetEntry(i, uint16_t(entries[i - 1] + r));
        Descriptor().numRecords = uint16_t(keepCount + 1);
        records.pop_front();
        ++index;
    }
}

void NodeBlock::RemoveRecord(uint32_t i) {
    const uint32_t n = GetRecordCount();
    if (i >= n) RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    const uint16_t at = Entry(i);
    const uint16_t length = uint16_t(Entry(i + 1) - at);
    const uint16_t oldFree = Entry(n);
    const uint16_t tail = uint16_t(oldFree - Entry(i + 1));
    if (tail) std::memmove(data_ + at, data_ + at + length, tail);
    std::memset(data_ + at + tail, 0, length);
    for (uint32_t k = i + 1; k < n; ++k) SetEntry(k, uint16_t(Entry(k + 1) - length));
    SetEntry(n, 0);
    Descriptor().numRecords = uint16_t(n - 1);
    if (n - 1 == i) SetEntry(i, at);   // the free-space offset of a node that lost its last record
}

}  // namespace FsDriver::hfsplus
