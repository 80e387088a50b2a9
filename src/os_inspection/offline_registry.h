// A small vocabulary over the engine's registry keys for editing the
// registry of a Windows installation that is not running (its SYSTEM hive,
// opened as a key tree; the same calls work on the live registry): the
// current control set, typed reads and writes of values under a sub-key,
// and a multi-string list that finds entries without regard to case.
//
// Nothing here raises: every failure comes back as a Common::Error with one
// of the codes below and is written to the inspection trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/registry/engine_reg_key.h"

namespace qzv {

constexpr uint32_t kErrorRegistryKeyOpen = 0x390000;     // "Unable to open %s registry key"
constexpr uint32_t kErrorRegistryValueOpen = 0x390001;   // "Unable to open %s registry value"
constexpr uint32_t kErrorRegistryValueType = 0x390002;   // "%s registry value type is not desired"
constexpr uint32_t kErrorRegistryValueWrite = 0x390003;  // "Unable to write %s registry value"

// The registry model's value kinds, by index.
enum registry_value_type : int {
    kValueString = 0,         // "SZ"
    kValueMultiString = 1,    // "MSZ"
    kValueExpandString = 2,   // "ESZ"
    kValueDword = 3,          // "DW"
    kValueQword = 4,          // "QW"
    kValueBinary = 5,         // "BNR"
};
// The kind text of `type`; empty for an index outside the table.
const char* value_type_text(int type);

// The sub-key "ControlSet%03d" named by the "DW" value "Current" of "Select".
Common::Error open_current_control_set(Fdisk::RegKey& system_root, std::unique_ptr<Fdisk::RegKey>& control_set);

// A value and the key it was taken from (the key given, or the sub-key
// opened for it, which the value must not outlive).
struct opened_value {
    Fdisk::RegKey* key = nullptr;
    std::unique_ptr<Fdisk::RegKey> owned_key;
    std::unique_ptr<Fdisk::RegValue> value;
};

// The value `name` of `key`, or of its sub-key `subkey` when that is not empty.
Common::Error open_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                         opened_value& out);

// A "DW" value.
Common::Error read_dword_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                               uint32_t& out);
// An "SZ" value; "MSZ" (one text with its NUL separators) and "ESZ" are
// taken too.
Common::Error read_string_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                                std::u16string& out);
// Sets the value to `text` with the kind `type`: a text kind ("SZ", "MSZ" or
// "ESZ"); a number or binary kind cannot hold a text and is refused as a
// failed write.
Common::Error write_string_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                                 const std::u16string& text, int type);

// The entries of a multi-string with a folded copy of each (ASCII letters
// lower-cased, every other unit unchanged), for look-ups without regard to
// case.  Both lists always have the same length and order.
class multi_string_list {
public:
    // Split as the registry model splits: up to the first empty entry or the end.
    explicit multi_string_list(const std::u16string& text = std::u16string());

    size_t Count() const { return entries_.size(); }
    const std::u16string& Entry(size_t index) const { return entries_[index]; }
    // Every entry followed by one NUL, then one more NUL.
    std::u16string Join() const;
    // The first index at or after `start` whose entry equals `text` without
    // regard to case; -1 when none or `start` is not below the count.
    int FindEqual(const std::u16string& text, size_t start) const;
    // The first index at or after `start` whose entry contains `text` (without
    // regard to case) at or after `offset`; `offset` then holds where.  The
    // same offset is tried for every entry.  -1 when none.
    int FindContaining(const std::u16string& text, size_t& offset, size_t start) const;
    // At `index`, or at the end for an index above the count.
    void Insert(const std::u16string& text, size_t index);
    // Up to `count` entries from `index`.
    void Erase(size_t index, size_t count);

private:
    std::vector<std::u16string> entries_;
    std::vector<std::u16string> folded_;
};

// ASCII letters lower-cased, every other unit unchanged.
std::u16string fold_ascii(const std::u16string& text);

}  // namespace qzv
