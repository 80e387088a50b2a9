// Sub-keys of a hive key: lookup, index, creation with sorted insertion,
// and removal, over subkey lists of every kind ("lf", "lh", "li", "ri").
#pragma once

#include <cstdint>
#include <string>

#include "config/registry/hive_cells.h"

namespace Common::Hive {

// The node of the sub-key `name` of `key`, 0 when there is none.
uint64_t FindSubkey(hive_provider& hive, const KeyRecord& key, const std::u16string& name);
// The node at position `index` of `key`'s subkey list, 0 when there is none.
uint64_t SubkeyAt(hive_provider& hive, const KeyRecord& key, uint32_t index);
// Creates the sub-key `name` under the key at `key_offset`; its node, or 0.
// Nothing reachable changes when it fails.  Raises 0xBE004E when an "li"
// list or "ri" sub-list holds a node it cannot read.
uint64_t CreateSubkey(hive_provider& hive, uint64_t key_offset, const std::u16string& name);
// Removes the sub-key `name`, which must have no sub-keys of its own.
bool DeleteSubkey(hive_provider& hive, uint64_t key_offset, const std::u16string& name);

// The most elements an "lf" list may hold.
constexpr size_t kMaxFastLeafCount = 505;

}  // namespace Common::Hive
