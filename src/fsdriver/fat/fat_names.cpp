// Short-name parsing and generation, the long-name checksum and the display
// form of a short name.
#define WZT_SOURCE_ID 0x00F50201

#include "fsdriver/fat/fat_names.h"

#include <cstring>

#include "common/convert.h"
#include "fsdriver/driver.h"

namespace FsDriver::Fat {

namespace {

// One character to the OEM code page.  A character the code page cannot
// hold counts as not converted (the conversion's stand-in "?" must not pass
// for a real question mark).
bool CharToOem(std::string& out, char16_t c) {
    if (!Common::WideToOem(out, &c, 1) || out.empty()) return false;
    std::u16string back;
    if (!Common::OemToWString(back, out.data(), out.size())) return false;
    // The round trip must return the very same character, so a merely similar code page substitute
    // is refused as well.
    return back.size() == 1 && back[0] == c;
}

// Converts character by character so that each one passes the round-trip check; on failure `out`
// keeps the part converted so far.
bool TextToOem(std::string& out, const std::u16string& text) {
    out.clear();
    for (char16_t c : text) {
        std::string one;
        if (!CharToOem(one, c)) return false;
        out += one;
    }
    return true;
}

// What MakeShortName() does with a byte: raise an error, leave it out, write '_' in its place, or
// copy it.
enum class ByteClass { kForbidden, kDropped, kReplaced, kKept };

ByteClass Classify(uint8_t byte) {
    if (byte < 0x20) return ByteClass::kForbidden;
    switch (byte) {
    case 0x22: case 0x2A: case 0x2F: case 0x3A: case 0x3C: case 0x3E: case 0x3F: case 0x5C: case 0x7C:
        return ByteClass::kForbidden;
    case 0x20: case 0x2E:
        return ByteClass::kDropped;
    // The characters + , ; = [ and ], which long names may contain but short names may not.
    case 0x2B: case 0x2C: case 0x3B: case 0x3D: case 0x5B: case 0x5D:
        return ByteClass::kReplaced;
    default:
        return ByteClass::kKept;
    }
}

// Cuts the field at the first NUL, then trims the space padding. Bytes that fail to convert give
// an empty text, not an error.
std::u16string DisplayPart(const uint8_t* bytes, size_t length, bool lower) {
    std::string raw(reinterpret_cast<const char*>(bytes), length);
    const size_t nul = raw.find('\0');
    if (nul != std::string::npos) raw.resize(nul);
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    std::u16string text;
    if (!raw.empty() && !Common::OemToWString(text, raw.data(), raw.size())) text.clear();
    if (lower) Common::ToLowerCase(text);
    return text;
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte, modulo 256. After 'A' the sum is 0x41;
// a following space makes it 0x80 + 0x20 + 0x20 = 0xC0.
uint8_t ShortNameChecksum(const uint8_t name[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// Writes `out` only once all checks have passed: "readme.txt" becomes "README", two spaces, "TXT".
// A trailing dot with no extension is accepted, while ".txt" fails for its empty name part.
bool ParseShortName(ShortName& out, const std::u16string& name) {
    std::u16string upper = name;
    Common::ToUpperCase(upper);
    std::string oem;
    if (!TextToOem(oem, upper)) return false;
    const size_t dot = oem.find('.');
    const size_t nameLength = dot == std::string::npos ? oem.size() : dot;
    // A trailing space would be indistinguishable from the padding, so it is refused here and in
    // the extension.
    if (nameLength < 1 || nameLength > 8 || oem[nameLength - 1] == ' ') return false;
    size_t extensionLength = 0;
    if (dot != std::string::npos) {
        extensionLength = oem.size() - dot - 1;
        if (oem.find('.', dot + 1) != std::string::npos) return false;
        if (extensionLength > 3) return false;
        if (extensionLength > 0 && oem.back() == ' ') return false;
    }
    out.fill(' ');
    std::memcpy(out.data(), oem.data(), nameLength);
    if (extensionLength) std::memcpy(out.data() + 8, oem.data() + dot + 1, extensionLength);
    // A stored first byte of 0xE5 would mark the entry deleted; ShortNameToDisplay() reverses this
    // swap.
    if (out[0] == kEntryDeleted) out[0] = kEntryKanjiE5;
    return true;
}

// Fills the 11 bytes in one pass, with `i` as the write position and `limit` as the end of the
// current part. "longfilename.text" gives "LONGFILETEX" with exact false, tailNear 2 and tailFar
// 6.
ShortNameCandidate MakeShortName(const std::u16string& longName) {
    std::u16string upper = longName;
    Common::ToUpperCase(upper);
    size_t extensionDot = upper.rfind(u'.');
    if (extensionDot != std::u16string::npos) {
        bool onlyDotsAndSpaces = true;
        for (size_t k = 0; k < extensionDot; ++k)
            if (upper[k] != u'.' && upper[k] != u' ') onlyDotsAndSpaces = false;
        // In ".profile" the dot starts the name and no extension follows, so the result is
        // "PROFILE" in the name part.
        if (onlyDotsAndSpaces) extensionDot = std::u16string::npos;
    }
    ShortNameCandidate candidate;
    candidate.name.fill(' ');
    size_t i = 0;
    size_t limit = 8;
    auto noteTail = [&] {
        // Recorded after whole characters only: a two-byte character that moves `i` from 1 to 3
        // leaves tailNear at 1, so cutting there never splits it.
        if (i <= 2) candidate.tailNear = i;
        if (i <= 6) candidate.tailFar = i;
    };
    for (size_t k = 0; k < upper.size(); ++k) {
        const char16_t c = upper[k];
        if (k == extensionDot) {
            if (i == 0) {
                candidate.name[0] = '_';
                candidate.exact = false;
                candidate.tailNear = candidate.tailFar = 1;
                i = 1;
            }
            // Skips to the extension field; unwritten name bytes keep their space padding.
            i = 8;
            limit = 11;
            continue;
        }
        if (i >= limit) {
            candidate.exact = false;
            continue;
        }
        std::string bytes;
        if (c < 128) {
            bytes.assign(1, char(c));
        } else {
            // Set even when the code page can hold the character.
            candidate.needsLongName = true;
            if (!CharToOem(bytes, c)) {
                bytes = "_";
                candidate.exact = false;
            }
        }
        switch (Classify(uint8_t(bytes[0]))) {
        case ByteClass::kForbidden:
            RaiseFileError(WZT_SITE(1), Common::kErrorCreateFailed);
        case ByteClass::kDropped:
            candidate.exact = false;
            continue;
        case ByteClass::kReplaced:
            bytes = "_";
            candidate.exact = false;
            break;
        case ByteClass::kKept:
            break;
        }
        // A two-byte character with one byte of room left is not split; a space takes that last
        // place.
        if (bytes.size() > limit - i) bytes = " ";
        for (char b : bytes) candidate.name[i++] = uint8_t(b);
        noteTail();
    }
    // Reached when every character was dropped, as with a name made only of dots.
    if (i == 0) {
        candidate.name[0] = '_';
        candidate.exact = false;
        candidate.tailNear = candidate.tailFar = 1;
    }
    // Case alone is enough: "Readme.txt" maps exactly but still needs a long name to keep its
    // lower-case letters.
    if (!candidate.exact || upper != longName) candidate.needsLongName = true;
    return candidate;
}

// Restores the first byte in a copy, leaving the entry untouched. With both case flags set,
// "README" and "TXT" show as "readme.txt"; without an extension no dot is added.
std::u16string ShortNameToDisplay(const DirEntry& entry) {
    uint8_t name[8];
    std::memcpy(name, entry.name, 8);
    if (name[0] == kEntryKanjiE5) name[0] = kEntryDeleted;
    std::u16string text = DisplayPart(name, 8, entry.caseFlags & kCaseLowerName);
    const std::u16string extension = DisplayPart(entry.name + 8, 3, entry.caseFlags & kCaseLowerExtension);
    if (!extension.empty()) text += u"." + extension;
    return text;
}

}  // namespace FsDriver::Fat
