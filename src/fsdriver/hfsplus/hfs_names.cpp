// HFS+ names and their order.
#define WZT_SOURCE_ID 0x00F51402

#include "fsdriver/hfsplus/hfs_names.h"

#include "fsdriver/driver.h"

namespace FsDriver::hfsplus {

namespace {

const char16_t kPrivateDataText[] = u"HFS+ Private Data";
// Counts the visible units without the terminating zero. The stored name is four units longer.
constexpr size_t kPrivateDataTextLength = 17;

// The index counts units, so unit i begins at byte 2 * i. The caller must have checked the length.
uint16_t StoredUnit(const uint8_t* bytes, size_t i) { return uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]); }

// Single-unit folds of the Latin Extended pages that do not decompose.
struct FoldPair {
    uint16_t from;
    uint16_t to;
};
// Title-case forms fold along with the capitals: 0x01C4 and 0x01C5 both become 0x01C6.
constexpr FoldPair kLatinExtendedFolds[] = {
    {0x0110, 0x0111}, {0x0126, 0x0127}, {0x0132, 0x0133}, {0x013F, 0x0140}, {0x0141, 0x0142}, {0x014A, 0x014B},
    {0x0152, 0x0153}, {0x0166, 0x0167}, {0x0181, 0x0253}, {0x0182, 0x0183}, {0x0184, 0x0185}, {0x0186, 0x0254},
    {0x0187, 0x0188}, {0x0189, 0x0256}, {0x018A, 0x0257}, {0x018B, 0x018C}, {0x018E, 0x01DD}, {0x018F, 0x0259},
    {0x0190, 0x025B}, {0x0191, 0x0192}, {0x0193, 0x0260}, {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268},
    {0x0198, 0x0199}, {0x019C, 0x026F}, {0x019D, 0x0272}, {0x019F, 0x0275}, {0x01A2, 0x01A3}, {0x01A4, 0x01A5},
    {0x01A7, 0x01A8}, {0x01A9, 0x0283}, {0x01AC, 0x01AD}, {0x01AE, 0x0288}, {0x01B1, 0x028A}, {0x01B2, 0x028B},
    {0x01B3, 0x01B4}, {0x01B5, 0x01B6}, {0x01B7, 0x0292}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01C4, 0x01C6},
    {0x01C5, 0x01C6}, {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01E4, 0x01E5},
    {0x01F1, 0x01F3}, {0x01F2, 0x01F3},
};
// Cyrillic capitals without a decomposition, outside the basic block.
constexpr FoldPair kCyrillicFolds[] = {
    {0x0402, 0x0452}, {0x0404, 0x0454}, {0x0405, 0x0455}, {0x0406, 0x0456}, {0x0408, 0x0458},
    {0x0409, 0x0459}, {0x040A, 0x045A}, {0x040B, 0x045B}, {0x040F, 0x045F}, {0x04C3, 0x04C4},
    {0x04C7, 0x04C8}, {0x04CB, 0x04CC},
};

// A unit that is not in the table comes back unchanged.
template <size_t N>
uint16_t FoldFromTable(const FoldPair (&table)[N], uint16_t unit) {
    for (const FoldPair& pair : table)
        if (pair.from == unit) return pair.to;
    return unit;
}

}  // namespace

// The table of TN1150 ("HFS Plus Volume Format", case-insensitive string
// comparison): lower case only for letters that have no canonical
// decomposition (names are stored decomposed, so accented letters never
// meet their precomposed forms), and a few formatting characters ignored.
uint16_t FoldCatalogUnit(uint16_t u) {
    // The high byte picks the page, so most scripts without case leave through the default branch
    // at once.
    switch (u >> 8) {
    case 0x00:
        // Zero as a result means "ignore this unit". A real U+0000 therefore becomes 0xFFFF, which
        // places names that begin with it, such as the private data folder's, at the end.
        if (u == 0) return 0xFFFF;
        if (u >= 0x41 && u <= 0x5A) return uint16_t(u + 0x20);
        // These four letters have no decomposition, so they fold here: 0xC6 becomes 0xE6.
        if (u == 0xC6 || u == 0xD0 || u == 0xD8 || u == 0xDE) return uint16_t(u + 0x20);
        return u;
    case 0x01:
        return FoldFromTable(kLatinExtendedFolds, u);
    case 0x03:   // Greek capitals without tonos or dialytika; Coptic pairs
        // 0x03A2 is an unassigned gap in the row of capitals.
        if (u >= 0x0391 && u <= 0x03A9 && u != 0x03A2) return uint16_t(u + 0x20);
        if (u >= 0x03E2 && u <= 0x03EE && u % 2 == 0) return uint16_t(u + 1);
        return u;
    case 0x04:
        // 0x0419 is left out because it decomposes into 0x0418 and a combining breve; 0x0476 below
        // is left out for the same kind of reason.
        if (u >= 0x0410 && u <= 0x042F && u != 0x0419) return uint16_t(u + 0x20);
        if (u >= 0x0460 && u <= 0x0480 && u % 2 == 0 && u != 0x0476) return uint16_t(u + 1);
        if (u >= 0x0490 && u <= 0x04BE && u % 2 == 0) return uint16_t(u + 1);
        return FoldFromTable(kCyrillicFolds, u);
    case 0x05:   // Armenian
        if (u >= 0x0531 && u <= 0x0556) return uint16_t(u + 0x30);
        return u;
    case 0x10:   // Georgian
        if (u >= 0x10A0 && u <= 0x10C5) return uint16_t(u + 0x30);
        return u;
    case 0x20:   // joiners and directional formatting
        if ((u >= 0x200C && u <= 0x200F) || (u >= 0x202A && u <= 0x202E) || (u >= 0x206A && u <= 0x206F)) return 0;
        return u;
    case 0x21:   // Roman numerals
        if (u >= 0x2160 && u <= 0x216F) return uint16_t(u + 0x10);
        return u;
    case 0xFE:
        return u == 0xFEFF ? 0 : u;
    case 0xFF:   // fullwidth Latin capitals
        if (u >= 0xFF21 && u <= 0xFF3A) return uint16_t(u + 0x20);
        return u;
    default:
        return u;
    }
}

// Lengths are in units. Ignored units are skipped on both sides, so 'A', 0x200D, 'b' equals 'a',
// 'B'. An exhausted name yields 0, below any folded unit, so a prefix sorts before the longer
// name. Both at 0 means that both have ended.
int CompareCatalogNames(const uint8_t* name1, size_t length1, const uint8_t* name2, size_t length2) {
    size_t i = 0, j = 0;
    for (;;) {
        uint16_t c1 = 0, c2 = 0;
        while (i < length1 && (c1 = FoldCatalogUnit(StoredUnit(name1, i++))) == 0) {}
        while (j < length2 && (c2 = FoldCatalogUnit(StoredUnit(name2, j++))) == 0) {}
        if (c1 != c2) return c1 < c2 ? -1 : 1;
        if (c1 == 0) return 0;
    }
}

// Compares raw units with nothing folded or ignored, so U+0000 sorts first here, not last. When
// one name is a prefix of the other, the shorter one comes first.
int CompareBinaryNames(const uint8_t* name1, size_t length1, const uint8_t* name2, size_t length2) {
    const size_t n = length1 < length2 ? length1 : length2;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t a = StoredUnit(name1, i), b = StoredUnit(name2, i);
        if (a != b) return a < b ? -1 : 1;
    }
    if (length1 == length2) return 0;
    return length1 < length2 ? -1 : 1;
}

HFSPlusString HFSPlusString::FromStored(const uint8_t* bytes, size_t available) {
    if (available < 2) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    const size_t length = size_t(bytes[0] << 8 | bytes[1]);
    // The stored count is in units while available is in bytes: 5 units need 2 + 10 = 12 bytes.
    // Extra bytes behind the name are allowed.
    if (length > kMaxLength || 2 + 2 * length > available) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    HFSPlusString name;
    for (size_t i = 0; i < length; ++i) name.units_ += char16_t(StoredUnit(bytes + 2, i));
    return name;
}

// The stored name is four U+0000 units and then the text, 21 units in all.
void HFSPlusString::SetPrivateDataName() {
    units_.assign(4, u'\0');
    units_ += kPrivateDataText;
}

bool HFSPlusString::IsPrivateDataName() const {
    // The zeros are compared through a string with an explicit length, since a plain literal would
    // end at its first zero.
    return units_.size() == 4 + kPrivateDataTextLength && units_.compare(0, 4, std::u16string(4, u'\0')) == 0 &&
           units_.compare(4, std::u16string::npos, kPrivateDataText) == 0;
}

// Builds the decimal digits from the last to the first, without leading zeros: 42 gives "iNode42".
// The loop runs at least once, so 0 gives "iNode0".
void HFSPlusString::SetHardLinkName(uint32_t n) {
    units_ = u"iNode";
    std::u16string digits;
    do {
        digits.insert(digits.begin(), char16_t(u'0' + n % 10));
        n /= 10;
    } while (n);
    if (units_.size() + digits.size() >= kMaxLength) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    units_ += digits;
}

// An empty name leaves out untouched. The private data folder appears without its four leading
// zeros, and SetFromWide puts them back.
void HFSPlusString::ToWide(std::u16string& out) const {
    if (units_.empty()) return;
    out = IsPrivateDataName() ? std::u16string(kPrivateDataText) : units_;
}

// Only appends: position must equal the current length. The limit is tested against the length as
// stored, so the 17 visible units of the private data name count as 21. The checks come first, so
// a refused call changes nothing.
void HFSPlusString::SetFromWide(const std::u16string& wide, size_t position) {
    const bool privateData = wide == kPrivateDataText;
    const size_t added = privateData ? 4 + kPrivateDataTextLength : wide.size();
    if (position >= kMaxLength || position != units_.size() || units_.size() + added > kMaxLength)
        RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
    if (privateData) units_.append(4, u'\0');
    units_ += wide;
}

// The reverse of FromStored. The caller must provide 2 + 2 * length bytes; nothing is checked
// here.
void HFSPlusString::Store(uint8_t* out) const {
    out[0] = uint8_t(units_.size() >> 8);
    out[1] = uint8_t(units_.size());
    for (size_t i = 0; i < units_.size(); ++i) {
        out[2 + 2 * i] = uint8_t(units_[i] >> 8);
        out[3 + 2 * i] = uint8_t(units_[i]);
    }
}

bool IsDotOrDotDot(const std::u16string& name) { return name == u"." || name == u".."; }
bool IsPrivateDataFolderName(const std::u16string& name) { return name == kPrivateDataText; }
// The journal files are recognized only directly in the root folder and with exactly this
// spelling; the same names elsewhere are ordinary.
bool IsJournalFileName(const std::u16string& name, uint32_t parentId) {
    return parentId == kRootFolderId && (name == u".journal" || name == u".journal_info_block");
}
// Expects the visible form that ToWide gives. The private data name is reserved under any parent,
// unlike the journal names.
bool IsReservedName(const std::u16string& name, uint32_t parentId) {
    return IsPrivateDataFolderName(name) || IsJournalFileName(name, parentId);
}

}  // namespace FsDriver::hfsplus
