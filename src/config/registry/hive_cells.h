// Reading and writing the cells of keys, values and subkey lists (used by
// the hive key objects only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/registry/hive_file.h"
#include "config/registry/hive_layout.h"

namespace Common::Hive {

struct KeyRecord {
    uint64_t offset = 0;
    KeyNode node{};
    std::string name;   // stored bytes
    bool OneByte() const { return (node.flags & kKeyNameOneByte) != 0; }
    std::u16string Name() const;
};

struct ValueRecord {
    uint64_t offset = 0;
    ValueNode node{};
    std::string name;
    bool OneByte() const { return (node.flags & kValueNameOneByte) != 0; }
    std::u16string Name() const;
    bool Inline() const { return node.dataSize >= kInlineDataFlag; }
    uint32_t DataSize() const { return node.dataSize & ~kInlineDataFlag; }
};

// A subkey list: its kind and elements (a node, or for "ri" a sub-list, and
// for "lf"/"lh" the hint or hash).
struct SubkeyList {
    uint64_t offset = 0;
    uint16_t signature = 0;
    std::vector<uint32_t> cells;
    std::vector<uint32_t> hints;
    bool Hashed() const { return signature == kFastLeafSignature || signature == kHashLeafSignature; }
    uint32_t ElementSize() const { return Hashed() ? 8 : 4; }
    uint32_t ContentSize() const { return uint32_t(cells.size()) * ElementSize() + 4; }
};

// A node that cannot be read or lacks its signature counts as absent.
bool ReadKey(hive_provider& hive, uint64_t offset, KeyRecord& out);
bool WriteKey(hive_provider& hive, const KeyRecord& key);
bool ReadValueNode(hive_provider& hive, uint64_t offset, ValueRecord& out);
bool WriteValueNode(hive_provider& hive, const ValueRecord& value);

// A list of one of the four kinds, read whole.
bool ReadList(hive_provider& hive, uint64_t offset, SubkeyList& out);
// Writes `list` over its own cell (its offset).
bool WriteList(hive_provider& hive, const SubkeyList& list);
// Allocates a cell for `list` and fills it; the new offset, 0 on failure.
uint64_t NewList(hive_provider& hive, SubkeyList& list);

// The value list of `key` (as many words as its value count), checked
// against the list cell; false when it does not fit.
bool ReadValueList(hive_provider& hive, const KeyRecord& key, std::vector<uint32_t>& out);

// The data of a value; false when it cannot be read or does not fit its cell.
bool ReadValueData(hive_provider& hive, const ValueRecord& value, std::vector<uint8_t>& out);

}  // namespace Common::Hive
