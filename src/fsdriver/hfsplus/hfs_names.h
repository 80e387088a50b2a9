// HFS+ names: up to 255 UTF-16 units, the reserved names, and the two
// orders of catalog names (case-folding for HFS+, binary for HFSX).
#pragma once

#include <cstdint>
#include <string>

#include "fsdriver/hfsplus/hfs_layout.h"

namespace FsDriver::hfsplus {

class HFSPlusString {
public:
    static constexpr size_t kMaxLength = 255;

    HFSPlusString() = default;
    explicit HFSPlusString(const std::u16string& wide) { SetFromWide(wide, 0); }
    // From a length and big-endian units; 0x4000D when the length is above 255
    // or the units are cut off.
    static HFSPlusString FromStored(const uint8_t* bytes, size_t available);

    void Clear() { units_.clear(); }
    size_t GetLength() const { return units_.size(); }
    static size_t GetMaxLength() { return kMaxLength; }
    const std::u16string& Units() const { return units_; }
    bool Equals(const HFSPlusString& other) const { return units_ == other.units_; }

    void SetPrivateDataName();
    bool IsPrivateDataName() const;
    // "iNode" and n in decimal.
    void SetHardLinkName(uint32_t n);
    // The units as a wide string; the private data folder's name loses its
    // four leading zero units; an empty name leaves `out` as it was.
    void ToWide(std::u16string& out) const;
    // Appends `wide` at `position` (which must be the current length);
    // 0x4000E beyond 255 units.  "HFS+ Private Data" gets its four zero units.
    void SetFromWide(const std::u16string& wide, size_t position);
    // Length and units in on-disk form: 2 + 2 x length bytes.
    void Store(uint8_t* out) const;

private:
    std::u16string units_;
};

bool IsDotOrDotDot(const std::u16string& name);
bool IsPrivateDataFolderName(const std::u16string& name);
bool IsJournalFileName(const std::u16string& name, uint32_t parentId);
bool IsReservedName(const std::u16string& name, uint32_t parentId);

// The case-folding value of one unit in the catalog order of TN1150: 0 for
// units that do not count, 0xFFFF for U+0000.
uint16_t FoldCatalogUnit(uint16_t unit);
// -1, 0 or 1.  Names given as big-endian units (as stored in keys).
int CompareCatalogNames(const uint8_t* name1, size_t length1, const uint8_t* name2, size_t length2);
// By code unit, a prefix first (HFSX catalogs and attribute names).
int CompareBinaryNames(const uint8_t* name1, size_t length1, const uint8_t* name2, size_t length2);

}  // namespace FsDriver::hfsplus
