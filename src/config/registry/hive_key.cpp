/*
 * Looks up, creates, changes and deletes keys and values in a registry hive, through key objects
 * that hold a shared hive and the offset of one key node. A path is resolved one component at a
 * time from that node; a value is reached from the key record through the value list to the value
 * node and then its data. Adding a value runs the other way: node, data and longer list are built
 * in fresh cells, the key record is then rewritten to point at them, and the replaced list is
 * freed last. open_hive_root supplies the first object, and keys reached from it share its hive
 * and keep it open.
 */
#include "config/registry/hive_key.h"

#include <cstring>
#include <new>

#include "config/registry/hive_cells.h"
#include "config/registry/hive_lists.h"
#include "config/registry/hive_names.h"

#define WZT_SOURCE_ID 0x4B1E0A03

namespace Common {

using namespace Hive;

namespace {

// Finds the value `name` of `key`: its node and its position in the list.
bool FindValue(hive_provider& hive, const KeyRecord& key, const std::u16string& name,
               ValueRecord& value, uint32_t* index = nullptr) {
    // A linear search in list order. On success `value` holds the matching node; after a failed
    // search it may hold whatever was read last, so callers must not use it.
    std::vector<uint32_t> list;
    if (!ReadValueList(hive, key, list)) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        // An unreadable node is skipped rather than ending the search. Its position still counts,
        // so `index` is a position in the stored list and delete_value can erase by it.
        if (!ReadValueNode(hive, list[i], value)) continue;
        const bool one_byte = value.OneByte();
        // An empty name asks for the key's unnamed value, which is matched by its empty stored
        // name without going through NameMatches.
        const bool match = name.empty() ? value.name.empty()
                                        : NameMatches(name, Layout::ByteView(value.name), one_byte);
        if (match) {
            if (index) *index = uint32_t(i);
            return true;
        }
    }
    return false;
}

}  // namespace

// Follows `path` down from this key and returns an object for the last component. With `create`
// set, a missing component is made on the way, and those already made stay if a later one fails.
// An empty path, or one that is just a backslash, names no key and gives an empty pointer.
std::shared_ptr<file_reg> file_reg::walk(const std::u16string& path, bool create) {
    if (node_ == 0 || !provider_) return {};
    std::u16string rest = path;
    // One trailing backslash is tolerated. Any other empty component fails below, so "A\B\"
    // resolves like "A\B", while "\A" and "A\\B" give nothing.
    if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
    if (rest.empty()) return {};
    uint64_t at = node_;
    size_t start = 0;
    while (true) {
        const size_t end = rest.find(u'\\', start);
        // For "Soft\App" the first pass finds end = 4 and takes "Soft", then start becomes 5; the
        // second finds no backslash, takes "App" and leaves the loop.
        const std::u16string component = rest.substr(start, end == std::u16string::npos ? end : end - start);
        if (component.empty()) return {};
        KeyRecord key;
        // The record is read from the node reached so far, so each component is searched for in
        // the key found or created by the pass before.
        if (!ReadKey(*provider_, at, key)) return {};
        uint64_t next = FindSubkey(*provider_, key, component);
        if (next == 0 && create) next = CreateSubkey(*provider_, at, component);
        if (next == 0) return {};
        at = next;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    try {
        return std::make_shared<file_reg>(provider_, at);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::shared_ptr<rio_reg> file_reg::open_key(const std::u16string& path) { return walk(path, false); }
std::shared_ptr<rio_reg> file_reg::open_or_create_key(const std::u16string& path) {
    return walk(path, true);
}
// An existing key is returned as it is, with its contents kept; this differs from
// open_or_create_key in the interface it returns.
std::shared_ptr<ro_reg> file_reg::create_key(const std::u16string& path) { return walk(path, true); }

bool file_reg::query_value(const std::u16string& name, void* buffer, uint32_t& size,
                           uint32_t& type) {
    // `size` is both input and output, so the capacity is saved before it is cleared. A value that
    // is not found therefore leaves size and type at 0, which tells it apart from a buffer that is
    // too small.
    const uint32_t capacity = size;
    size = 0;
    type = 0;
    KeyRecord key;
    ValueRecord value;
    if (node_ == 0 || !ReadKey(*provider_, node_, key) || !FindValue(*provider_, key, name, value))
        return false;
    type = value.node.type;
    size = value.DataSize();
    // With 4 bytes of data and a capacity of 2, the call ends here with size 4 and the type set,
    // and the caller can retry with a larger buffer.
    if (capacity < size) return false;
    std::vector<uint8_t> data;
    if (!ReadValueData(*provider_, value, data)) return false;
    if (!data.empty()) {
        // Reached with data to copy, so a value without data succeeds even when `buffer` is null.
        if (!buffer) return false;
        std::memcpy(buffer, data.data(), data.size());
    }
    return true;
}

bool file_reg::read_value(const std::u16string& name, void* buffer, uint32_t& size) {
    uint32_t type = 0;
    return query_value(name, buffer, size, type);
}

std::u16string file_reg::read_string(const std::u16string& name, const std::u16string& fallback) {
    // The data is read through its cell, whose bounds are checked, never
    // sized by the length the value record claims.
    KeyRecord key;
    ValueRecord value;
    if (node_ == 0 || !ReadKey(*provider_, node_, key) || !FindValue(*provider_, key, name, value))
        return fallback;
    // Text stored as kRegExpandSz also gives the fallback, as does any other type.
    if (value.node.type != kRegSz) return fallback;
    std::vector<uint8_t> bytes;
    if (!ReadValueData(*provider_, value, bytes)) return fallback;
    // Two zero bytes end text stored without a terminator and complete an odd last byte. The bytes
    // 41 00 42 grow to five, the pairs at 0 and 2 give "AB", and the loop stops at its bound.
    bytes.resize(bytes.size() + 2, 0);
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Units are put together low byte first, whatever the byte order of the machine: 41 04
        // becomes 0x0441.
        const char16_t unit = char16_t(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

uint32_t file_reg::read_dword(const std::u16string& name, uint32_t fallback) {
    // The zeros matter for data shorter than four bytes: 34 12 alone reads as 0x1234. Data longer
    // than four bytes fails the capacity test in query_value and gives the fallback.
    uint8_t bytes[4] = {0, 0, 0, 0};
    uint32_t size = 4;
    uint32_t type = 0;
    if (!query_value(name, bytes, size, type) || type != kRegDword) return fallback;
    return Layout::ByteView(bytes, 4).Le32At(0).value_or(fallback);
}

std::u16string file_reg::key_name() {
    KeyRecord key;
    if (node_ == 0 || !ReadKey(*provider_, node_, key)) return {};
    return key.Name();
}

uint32_t file_reg::subkey_count() {
    KeyRecord key;
    if (node_ == 0 || !ReadKey(*provider_, node_, key)) return 0;
    return key.node.subkeyCount;
}

uint32_t file_reg::value_count() {
    KeyRecord key;
    if (node_ == 0 || !ReadKey(*provider_, node_, key)) return 0;
    return key.node.valueCount;
}

std::shared_ptr<file_reg> file_reg::subkey_at(uint32_t index) {
    KeyRecord key;
    if (node_ == 0 || !ReadKey(*provider_, node_, key)) return {};
    const uint64_t node = SubkeyAt(*provider_, key, index);
    KeyRecord child;
    // The child is read just to prove that the offset leads to a readable key node; the record is
    // then dropped, since the new object reads it again when used.
    if (node == 0 || !ReadKey(*provider_, node, child)) return {};
    try {
        return std::make_shared<file_reg>(provider_, node);
    } catch (const std::bad_alloc&) {
        return {};
    }
}

std::u16string file_reg::subkey_name(uint32_t index) {
    std::shared_ptr<file_reg> child = subkey_at(index);
    return child ? child->key_name() : std::u16string();
}

std::u16string file_reg::value_name(uint32_t index) {
    KeyRecord key;
    std::vector<uint32_t> list;
    ValueRecord value;
    // The tests run left to right, so list[index] is reached after the index has been checked
    // against the value count and the list has been read.
    if (node_ == 0 || !ReadKey(*provider_, node_, key) || index >= key.node.valueCount ||
        !ReadValueList(*provider_, key, list) || !ReadValueNode(*provider_, list[index], value))
        return {};
    return value.Name();
}

uint64_t file_reg::value_index(const std::u16string& name) {
    KeyRecord key;
    if (node_ == 0 || !ReadKey(*provider_, node_, key)) return 0;
    ValueRecord value;
    uint32_t index = 0;
    if (!FindValue(*provider_, key, name, value, &index)) return ~uint64_t(0);
    return index;
}

std::unique_ptr<std::vector<uint8_t>> file_reg::value_data(uint32_t index, uint32_t& size,
                                                            uint32_t& type) {
    KeyRecord key;
    std::vector<uint32_t> list;
    ValueRecord value;
    if (node_ == 0 || !ReadKey(*provider_, node_, key) || index >= key.node.valueCount ||
        !ReadValueList(*provider_, key, list) || !ReadValueNode(*provider_, list[index], value))
        return nullptr;
    type = value.node.type;
    size = value.DataSize();
    auto data = std::make_unique<std::vector<uint8_t>>();
    if (!ReadValueData(*provider_, value, *data)) return nullptr;
    if (value.Inline()) {
        // An inline value hands over all four bytes of its data field.
        Le32 field = value.node.data;
        data->assign(field.bytes, field.bytes + 4);
    }
    // The vector is longer than the data, so callers must take the length from `size`: 10 bytes of
    // data come back in a vector of 14.
    data->resize(size_t(size) + 4, 0);
    return data;
}

// `name` is passed on whole and not split at backslashes as walk does, so the deletion is asked of
// this key itself.
bool file_reg::delete_key(const std::u16string& name) {
    if (node_ == 0 || provider_->read_only()) return false;
    return DeleteSubkey(*provider_, node_, name);
}

bool file_reg::write_value(const std::u16string& name, const void* data, uint32_t size,
                           uint32_t type) {
    hive_provider& hive = *provider_;
    // The inline flag shares the dataSize field with the length, so a length that reaches the flag
    // could not be told from inline data. Null `data` is accepted when size is 0.
    if (node_ == 0 || hive.read_only() || size >= kInlineDataFlag || (size && !data)) return false;
    // Hives of minor version 4 and later keep longer data in segments, which
    // this code does not write: refuse instead of writing a cell other
    // readers take for a segment list.
    if (hive.minor_version() >= 4 && size > kMaxCellData) return false;
    KeyRecord key;
    if (!ReadKey(hive, node_, key)) return false;
    // Up to four bytes are kept in the data field of the value node itself and need no data cell.
    const bool inline_data = size <= 4;
    ValueRecord value;
    if (FindValue(hive, key, name, value)) {
        // In place: a new data cell when the old one cannot hold the data,
        // made and filled before anything in the hive changes.
        const bool old_in_cell = !value.Inline();
        // The old cell is overwritten when both the new data and the length recorded for the old
        // data fit it. With a capacity of 12 and 10 bytes recorded, 12 new bytes reuse the cell
        // and 13 get a new one. A reference to no allocated cell has capacity 0 and is never
        // reused here.
        const bool reuse = old_in_cell && !inline_data &&
                           hive.cell_capacity(value.node.data) >= size &&
                           value.DataSize() <= hive.cell_capacity(value.node.data);
        uint64_t data_cell = reuse ? uint32_t(value.node.data) : 0;
        if (!inline_data && !reuse) {
            Layout::MutableByteView cell = hive.allocate_cell(size, data_cell);
            if (data_cell == 0) return false;
            cell.WriteBytes(0, data, size);
        } else if (reuse && !hive.write_cell(data_cell, data, size, false)) {
            return false;
        }
        // Taken before the node's data field is replaced. For an inline value these are data bytes
        // and not a reference, which is why the release below also tests old_in_cell.
        const uint32_t old_cell = value.node.data;
        value.node.type = type;
        if (inline_data) {
            Le32 field = Le32::From(0);
            if (size) std::memcpy(field.bytes, data, size);
            value.node.data = field;
            value.node.dataSize = size | kInlineDataFlag;
        } else {
            value.node.data = uint32_t(data_cell);
            value.node.dataSize = size;
        }
        if (!WriteValueNode(hive, value)) return false;
        if (old_in_cell && data_cell != old_cell) (void)hive.free_cell(old_cell);   // unreachable now
        return true;
    }
    // A new value: node, data cell and the longer value list are made first.
    const NameForm form = NewNameForm(name);
    // The name length is stored in 16 bits, and the count limit keeps the list's byte size within
    // 32 bits: 0x3FFFFFFE values plus one need 0xFFFFFFFC bytes, while one more would wrap to 0.
    if (form.bytes.size() > 0xFFFF || key.node.valueCount >= 0x3FFFFFFF) return false;
    std::vector<uint32_t> list;
    // A key without values need not have a list cell, so its list reference is not followed.
    if (key.node.valueCount && !ReadValueList(hive, key, list)) return false;
    uint64_t node_offset = 0;
    Layout::MutableByteView node_cell = hive.allocate_cell(uint32_t(form.bytes.size()) + 26, node_offset);
    if (node_offset == 0) return false;
    ValueNode node{};
    node.signature = kValueNodeSignature;
    node.nameLength = uint16_t(form.bytes.size());
    node.type = type;
    node.flags = form.one_byte ? kValueNameOneByte : 0;
    if (inline_data) {
        Le32 field = Le32::From(0);
        if (size) std::memcpy(field.bytes, data, size);
        node.data = field;
        node.dataSize = size | kInlineDataFlag;
    } else {
        uint64_t data_cell = 0;
        Layout::MutableByteView cell = hive.allocate_cell(size, data_cell);
        if (data_cell == 0) return false;
        cell.WriteBytes(0, data, size);
        node.data = uint32_t(data_cell);
        node.dataSize = size;
    }
    node_cell.Write(0, node);
    node_cell.WriteBytes(sizeof(ValueNode), form.bytes.data(), form.bytes.size());
    uint64_t list_offset = 0;
    Layout::MutableByteView list_cell = hive.allocate_cell(uint32_t(list.size() + 1) * 4, list_offset);
    if (list_offset == 0) return false;
    // The old entries keep their order and the new one goes last, so the indexes of existing
    // values do not change.
    for (size_t i = 0; i < list.size(); ++i) list_cell.PutLe32(i * 4, list[i]);
    list_cell.PutLe32(list.size() * 4, uint32_t(node_offset));
    const uint32_t old_list = key.node.valueList;
    const bool had_list = old_list != kNoCell && !list.empty();
    key.node.valueList = uint32_t(list_offset);
    key.node.valueCount = uint32_t(list.size() + 1);
    // Counted as UTF-16 bytes even when the name is stored one byte per character: "Path" counts
    // as 8.
    const uint32_t name_bytes = uint32_t(name.size() * 2);
    if (name_bytes > key.node.largestValueName) key.node.largestValueName = name_bytes;
    if (size > key.node.largestValueData) key.node.largestValueData = size;
    // This write makes the new value reachable. The returns above it leave the key record, and the
    // list it points to, as they were.
    if (!WriteKey(hive, key)) return false;
    if (had_list) (void)hive.free_cell(old_list);   // unreachable now
    return true;
}

bool file_reg::write_binary(const std::u16string& name, const void* data, uint32_t size) {
    return write_value(name, data, size, kRegBinary);
}

bool file_reg::write_string(const std::u16string& name, const std::u16string& text, bool expand) {
    const std::vector<uint8_t> bytes = StringValueBytes(text, true);
    return write_value(name, bytes.data(), uint32_t(bytes.size()), expand ? kRegExpandSz : kRegSz);
}

bool file_reg::write_dword(const std::u16string& name, uint32_t number) {
    const Le32 field = Le32::From(number);
    // Four bytes fit inline, so the number is stored in the value node without a data cell.
    return write_value(name, field.bytes, 4, kRegDword);
}

bool file_reg::delete_value(const std::u16string& name) {
    hive_provider& hive = *provider_;
    if (node_ == 0 || hive.read_only()) return false;
    KeyRecord key;
    ValueRecord value;
    uint32_t index = 0;
    std::vector<uint32_t> list;
    if (!ReadKey(hive, node_, key) || !FindValue(hive, key, name, value, &index) ||
        !ReadValueList(hive, key, list))
        return false;
    // Later values move down by one, so an index obtained before the deletion may now name another
    // value.
    list.erase(list.begin() + ptrdiff_t(index));
    if (!list.empty()) {
        std::vector<uint8_t> bytes(list.size() * 4);
        Layout::MutableByteView view(bytes);
        for (size_t i = 0; i < list.size(); ++i) view.PutLe32(i * 4, list[i]);
        // The shorter list is written over the start of the same cell. Removing index 1 from {A,
        // B, C} writes {A, C} and the count drops to 2, so the third slot is no longer part of the
        // list.
        if (!hive.write_cell(key.node.valueList, bytes.data(), bytes.size(), false)) return false;
    }
    key.node.valueCount = uint32_t(list.size());
    if (!WriteKey(hive, key)) return false;
    (void)hive.free_cell(value.offset);   // unreachable now
    return true;
}

std::shared_ptr<rio_reg> open_hive_root(i_dir* directory, const std::u16string& name,
                                        bool read_only, Error& error) {
    uint64_t root = 0;
    std::shared_ptr<hive_provider> provider = open_hive(directory, name, root, read_only, error);
    if (!provider) return {};
    try {
        return std::make_shared<file_reg>(provider, root);
    } catch (const std::bad_alloc&) {
        // The hive has opened by this point, so the reason for the empty result has to be set
        // here.
        error = Error(OutOfMemoryErrorRecord());
        return {};
    }
}

}  // namespace Common
