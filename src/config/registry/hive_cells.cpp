/*
 * Translates between the cells of a hive and records in memory: key and value nodes, subkey lists,
 * value lists and value data. Access goes through the hive_provider with cell offsets, so this
 * code need not know whether a cell lies in the file or in a bin not yet written. Readers check
 * signatures or sizes taken from the file and answer false when they do not hold. A record
 * remembers the offset it was read from, and the writers put it back there; only a new list gets a
 * cell of its own.
 */
#include "config/registry/hive_cells.h"

#include <cstring>

#include "config/registry/hive_names.h"

namespace Common::Hive {

std::u16string KeyRecord::Name() const { return StoredName(Layout::ByteView(name), OneByte()); }
std::u16string ValueRecord::Name() const { return StoredName(Layout::ByteView(name), OneByte()); }

namespace {

// Writes the fixed record and the name behind it in one go. Nothing here enlarges the cell or
// updates the node, so the cell must already have room and `nameLength` must match `name`.
template <typename Record>
bool WriteNamed(hive_provider& hive, uint64_t offset, const Record& record, const std::string& name) {
    std::vector<uint8_t> bytes(sizeof(Record) + name.size());
    Layout::MutableByteView view(bytes);
    view.Write(0, record);
    view.WriteBytes(sizeof(Record), name.data(), name.size());
    return hive.write_cell(offset, bytes.data(), bytes.size(), false);
}

}  // namespace

bool ReadKey(hive_provider& hive, uint64_t offset, KeyRecord& out) {
    out.offset = offset;
    uint8_t head[kKeyNodeReadSize];
    // Offset 0 means there is no cell. `out.offset` is set even when the read fails, so the return
    // value decides whether the record may be used.
    if (offset == 0 || !hive.read_cell(offset, head, sizeof(head), false)) return false;
    Layout::ByteView view(head, sizeof(head));
    if (!view.Read(0, out.node) || out.node.signature != kKeyNodeSignature) return false;
    // The first read already brought the name's first four bytes. A name of 10 bytes takes 4 from
    // `head` and 6 from a second read right behind it; a name of up to 4 bytes needs no second
    // read.
    const uint16_t length = out.node.nameLength;
    out.name.assign(reinterpret_cast<const char*>(head + sizeof(KeyNode)), length < 4 ? length : 4);
    if (length > 4) {
        out.name.resize(length);
        if (!hive.read_cell(offset + sizeof(head), &out.name[4], length - 4u, false)) return false;
    }
    return true;
}

bool WriteKey(hive_provider& hive, const KeyRecord& key) {
    return WriteNamed(hive, key.offset, key.node, key.name);
}

// Works as ReadKey does, with the value node's size and signature. A name length of 0 leaves
// `name` empty, which is how a key's default value is stored.
bool ReadValueNode(hive_provider& hive, uint64_t offset, ValueRecord& out) {
    out.offset = offset;
    uint8_t head[kValueNodeReadSize];
    if (offset == 0 || !hive.read_cell(offset, head, sizeof(head), false)) return false;
    Layout::ByteView view(head, sizeof(head));
    if (!view.Read(0, out.node) || out.node.signature != kValueNodeSignature) return false;
    const uint16_t length = out.node.nameLength;
    out.name.assign(reinterpret_cast<const char*>(head + sizeof(ValueNode)), length < 4 ? length : 4);
    if (length > 4) {
        out.name.resize(length);
        if (!hive.read_cell(offset + sizeof(head), &out.name[4], length - 4u, false)) return false;
    }
    return true;
}

bool WriteValueNode(hive_provider& hive, const ValueRecord& value) {
    return WriteNamed(hive, value.offset, value.node, value.name);
}

bool ReadList(hive_provider& hive, uint64_t offset, SubkeyList& out) {
    ListHeader header;
    if (!hive.read_cell(offset, &header, sizeof(header), false)) return false;
    out.offset = offset;
    out.signature = header.signature;
    out.cells.clear();
    out.hints.clear();
    // The kind is settled before the count is used, because it decides whether an element takes 8
    // bytes or 4.
    if (out.signature != kFastLeafSignature && out.signature != kHashLeafSignature &&
        out.signature != kIndexLeafSignature && out.signature != kIndexRootSignature)
        return false;
    const uint32_t count = header.count;
    std::vector<uint8_t> bytes(size_t(count) * out.ElementSize());
    if (!hive.read_cell(offset + sizeof(header), bytes.data(), bytes.size(), false)) return false;
    Layout::ByteView view(bytes);
    out.cells.resize(count);
    if (out.Hashed()) out.hints.resize(count);
    // `bytes` holds exactly `count` elements, so the unchecked reads in this loop stay inside it.
    // An empty list skips the loop and is a valid result.
    for (uint32_t i = 0; i < count; ++i) {
        if (out.Hashed()) {
            HashElement element = *view.Get<HashElement>(i * 8ull);
            out.cells[i] = element.node;
            out.hints[i] = element.hintOrHash;
        } else {
            out.cells[i] = view.Get<IndexElement>(i * 4ull)->cell;
        }
    }
    return true;
}

namespace {

// `view` must span ContentSize() bytes: three hashed elements need 4 + 3 * 8 = 28. A hashed list
// must have as many hints as cells, since both are indexed together.
void FillList(const SubkeyList& list, Layout::MutableByteView view) {
    ListHeader header;
    header.signature = list.signature;
    header.count = uint16_t(list.cells.size());
    view.Write(0, header);
    for (size_t i = 0; i < list.cells.size(); ++i) {
        if (list.Hashed()) {
            HashElement element;
            element.node = list.cells[i];
            element.hintOrHash = list.hints[i];
            view.Write(4 + i * 8, element);
        } else {
            view.Write(4 + i * 4, IndexElement{Le32::From(list.cells[i])});
        }
    }
}

}  // namespace

// Meant for a list that still fits its cell, as the cell's capacity is not compared here. A list
// that has outgrown its cell has to go through NewList.
bool WriteList(hive_provider& hive, const SubkeyList& list) {
    std::vector<uint8_t> bytes(list.ContentSize());
    FillList(list, Layout::MutableByteView(bytes));
    return hive.write_cell(list.offset, bytes.data(), bytes.size(), false);
}

uint64_t NewList(hive_provider& hive, SubkeyList& list) {
    // The count field has 16 bits; a longer list would be stored with a truncated count.
    if (list.cells.size() > 0xFFFF) return 0;
    uint64_t offset = 0;
    Layout::MutableByteView content = hive.allocate_cell(list.ContentSize(), offset);
    // Offset 0 can signal failure because a bin header, not a cell, stands at the start of the
    // first bin.
    if (offset == 0) return 0;
    FillList(list, content);
    // The list now refers to its new cell. The caller still has to store the returned offset in
    // the node or list that points to it.
    list.offset = offset;
    return offset;
}

bool ReadValueList(hive_provider& hive, const KeyRecord& key, std::vector<uint32_t>& out) {
    out.clear();
    // Widened to 64 bits so that the multiplication cannot wrap: 0x40000000 entries make
    // 0x100000000 bytes, which would be 0 in 32 bits.
    const uint64_t count = key.node.valueCount;
    if (count == 0) return true;
    const uint64_t bytes = count * 4;
    // The count comes from the file: the list must fit the cell it names.
    if (bytes > hive.cell_capacity(key.node.valueList)) return false;
    std::vector<uint8_t> raw(static_cast<size_t>(bytes));
    if (!hive.read_cell(key.node.valueList, raw.data(), bytes, false)) return false;
    Layout::ByteView view(raw);
    out.resize(size_t(count));
    for (size_t i = 0; i < out.size(); ++i) out[i] = *view.Le32At(i * 4);
    return true;
}

namespace {

// Data held by a "db" record: segments of at most one cell's data each.
bool ReadBigData(hive_provider& hive, const ValueRecord& value, std::vector<uint8_t>& out) {
    BigDataRecord record;
    if (!hive.read_cell(value.node.data, &record, sizeof(record), false) ||
        record.signature != kBigDataSignature)
        return false;
    const uint32_t size = value.DataSize();
    const uint32_t segments = record.segmentCount;
    // There must be enough segments to hold `size`, and the segment list must fit its own cell.
    // Data of two and a half times kMaxCellData needs at least three segments.
    if (segments == 0 || uint64_t(segments) * kMaxCellData < size ||
        uint64_t(segments) * 4 > hive.cell_capacity(record.segmentList))
        return false;
    std::vector<uint8_t> raw(size_t(segments) * 4);
    if (!hive.read_cell(record.segmentList, raw.data(), raw.size(), false)) return false;
    Layout::ByteView list(raw);
    // Every segment is checked against its cell before the data is gathered.
    uint32_t remaining = size;
    for (uint32_t i = 0; i < segments && remaining; ++i) {
        const uint32_t part = remaining < kMaxCellData ? remaining : kMaxCellData;
        if (hive.cell_capacity(*list.Le32At(i * 4ull)) < part) return false;
        remaining -= part;
    }
    // Memory for the data is taken only now, when the segments are known to cover a size that came
    // from the file.
    out.resize(size);
    uint32_t at = 0;
    for (uint32_t i = 0; i < segments && at < size; ++i) {
        // All parts are full except perhaps the last: two and a half times kMaxCellData is read as
        // full, full, half.
        const uint32_t part = size - at < kMaxCellData ? size - at : kMaxCellData;
        if (!hive.read_cell(*list.Le32At(i * 4ull), out.data() + at, part, false)) return false;
        at += part;
    }
    return true;
}

}  // namespace

// Looks for the data in three places: in the node itself, in a cell of its own, or spread over the
// segments of a big-data record.
bool ReadValueData(hive_provider& hive, const ValueRecord& value, std::vector<uint8_t>& out) {
    out.clear();
    const uint32_t size = value.DataSize();
    if (value.Inline()) {
        // Inline data occupies the node's four-byte data field in place of a cell reference, so
        // more than 4 bytes cannot be genuine.
        if (size > 4) return false;
        Le32 field = value.node.data;
        out.assign(field.bytes, field.bytes + size);
        return true;
    }
    // Empty data is answered before the cell reference is looked at.
    if (size == 0) return true;
    const uint32_t capacity = hive.cell_capacity(value.node.data);
    if (size > capacity) {
        // Longer than its cell: only a big-data record may hold it.
        return hive.minor_version() >= 4 && size > kMaxCellData && ReadBigData(hive, value, out);
    }
    out.resize(size);
    return hive.read_cell(value.node.data, out.data(), size, false);
}

}  // namespace Common::Hive
