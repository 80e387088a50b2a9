// MountedDevices records and volume instance names.
#include "os_inspection/volume_records.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/convert.h"
#include "common/guid.h"
#include "os_inspection/byte_search.h"
#include "os_inspection/names.h"

namespace qzv {
namespace {

constexpr char kDmioRecordPrefix[] = "DMIO:ID:";
constexpr char kDynamicPrefix[] = "1&3735c57b&0&LDM#";   // 17 characters
constexpr size_t kDynamicPrefixLength = sizeof(kDynamicPrefix) - 1;

// Each position is the index of the first letter of the marker word, and -1 means not found. Index
// 0 is a valid hit, so the tests compare with >= 0.
struct MarkerPositions {
    long signature = -1, offset = -1, length = -1;
    bool Complete() const { return signature >= 0 && offset >= 0 && length >= 0; }
};

// Each marker is searched from the end of the one before it.
MarkerPositions FindMarkers(const std::string& name) {
    // The 9 and 6 below are the lengths of the marker words. A miss returns before -1 could be
    // cast to size_t, and the later positions stay -1, so words in another order give an
    // incomplete result.
    MarkerPositions at;
    at.signature = find_nocase_from(name, 0, "Signature");
    if (at.signature < 0) return at;
    at.offset = find_nocase_from(name, size_t(at.signature) + 9, "Offset");
    if (at.offset < 0) return at;
    at.length = find_nocase_from(name, size_t(at.offset) + 6, "Length");
    return at;
}

// Reads the characters from `from` up to but not including `to` as hexadecimal. Text that does not
// parse gives 0, which callers cannot tell from a real zero.
uint64_t HexField(const std::string& name, size_t from, size_t to) {
    uint64_t value = 0;
    if (to < from) return 0;
    const std::string field = name.substr(from, to - from);
    if (!Common::ParseNumber(value, field.c_str(), 16)) return 0;
    return value;
}

}  // namespace

// The size of the data alone chooses the form. Any other size returns the record as
// default-constructed.
mounted_device_record parse_mounted_device(Common::Layout::ByteView data) {
    mounted_device_record record;
    if (data.Size() == sizeof(reg_mounted_device_struct)) {
        reg_mounted_device_struct basic;
        if (data.Read(0, basic)) {
            record.form = mounted_device_form::kBasic;
            record.signature = basic.signature;
            record.byteOffset = basic.byteOffset;
        }
    } else if (data.Size() == sizeof(reg_mounted_dynamic_device_struct)) {
        reg_mounted_dynamic_device_struct dynamic;
        if (data.Read(0, dynamic)) {
            record.form = mounted_device_form::kDynamic;
            std::memcpy(record.volume.data(), dynamic.volume, record.volume.size());
        }
    }
    return record;
}

// The result is raw bytes that may include zeros, so take its length from size(), not from a C
// string.
std::string make_mounted_device(const mounted_device_record& record) {
    if (record.form == mounted_device_form::kBasic) {
        reg_mounted_device_struct basic{};
        basic.signature = record.signature;
        basic.byteOffset = record.byteOffset;
        return std::string(reinterpret_cast<const char*>(&basic), sizeof(basic));
    }
    if (record.form == mounted_device_form::kDynamic) {
        reg_mounted_dynamic_device_struct dynamic{};
        // The struct field sets the copy length, so the field and the prefix text must change
        // together.
        std::memcpy(dynamic.prefix, kDmioRecordPrefix, sizeof(dynamic.prefix));
        std::memcpy(dynamic.volume, record.volume.data(), sizeof(dynamic.volume));
        return std::string(reinterpret_cast<const char*>(&dynamic), sizeof(dynamic));
    }
    return std::string();
}

bool parse_basic_volume_instance(const std::string& name, basic_volume_instance& out) {
    const MarkerPositions at = FindMarkers(name);
    if (!at.Complete()) return false;
    // With 512-byte sectors, "Signature1A2BOffset7E00Length100000" gives signature 0x1A2B, start
    // 0x7E00 / 512 = 63 and count 0x100000 / 512 = 2048. The division drops a partial sector.
    // `out` is written only once all three markers are found.
    out.signature = uint32_t(HexField(name, size_t(at.signature) + 9, size_t(at.offset)));
    out.startSector = HexField(name, size_t(at.offset) + 6, size_t(at.length)) / kInspectionSectorSize;
    out.sectorCount = HexField(name, size_t(at.length) + 6, name.size()) / kInspectionSectorSize;
    return true;
}

// Keeps the text before the signature value and the marker words in their own letter case, and
// writes the numbers without leading zeros. Everything after "Length" is replaced. A name lacking
// a marker comes back unchanged.
std::string replace_basic_volume_instance(const std::string& name, const basic_volume_instance& fields) {
    const MarkerPositions at = FindMarkers(name);
    if (!at.Complete()) return name;
    char signature[16], offset[24], length[24];
    std::snprintf(signature, sizeof(signature), "%" PRIX32, fields.signature);
    std::snprintf(offset, sizeof(offset), "%" PRIX64, fields.startSector * kInspectionSectorSize);
    std::snprintf(length, sizeof(length), "%" PRIX64, fields.sectorCount * kInspectionSectorSize);
    std::string out = name.substr(0, size_t(at.signature) + 9);
    out += signature;
    out += name.substr(size_t(at.offset), 6);
    out += offset;
    out += name.substr(size_t(at.length), 6);
    out += length;
    return out;
}

bool parse_dynamic_volume_instance(const std::string& name, Guid16& guid) {
    if (name.size() < kDynamicPrefixLength || name.compare(0, kDynamicPrefixLength, kDynamicPrefix) != 0) return false;
    // The brace after the prefix is not compared.
    const size_t textStart = kDynamicPrefixLength + 1;
    // The shortest accepted name has 17 + 1 + 36 = 54 characters; whatever follows the GUID text
    // is ignored. `guid` is written only on success.
    if (name.size() < textStart + 36) return false;
    Common::Guid parsed{};
    const std::string text = name.substr(textStart, 36);
    if (!Common::ParseGuid(parsed, text.c_str())) return false;
    Common::GuidToBytes(parsed, guid.data());
    return true;
}

std::string make_dynamic_volume_instance(const Guid16& guid) {
    std::string text = Common::GuidToString(Common::GuidFromBytes(guid.data()));
    // The prefix is compared case-sensitively when parsing, so only the GUID text is lowered here.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return std::string(kDynamicPrefix) + "{" + text + "}";
}

}  // namespace qzv
