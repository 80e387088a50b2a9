/*
 * Converts names between UTF-16 and their stored bytes, and compares them without regard to case.
 * UpperUnit is the shared base: NameMatches, CompareNames and LeafHash fold unit by unit through
 * it, so a change to its mapping alters which names match, how lists are ordered and which hashes
 * are written. LeafHint and the stored forms keep the case as given.
 */
#include "config/registry/hive_names.h"

namespace Common::Hive {

char16_t UpperUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
    if (c < 0x100) {
        if (c == 0xB5) return 0x39C;                       // micro sign
        if (c == 0xFF) return 0x178;                       // y with diaeresis
        // 0xF7 is the division sign; without the exception it would fold to 0xD7, the
        // multiplication sign.
        if (c >= 0xE0 && c != 0xF7) return char16_t(c - 0x20);
        return c;
    }
    if (c < 0x180) {
        // Latin Extended-A: pairs of upper and lower case, with two runs in
        // which the upper-case letter has the odd code.
        if (c == 0x131) return u'I';
        if (c == 0x17F) return u'S';
        if (c == 0x130 || c == 0x138 || c == 0x149) return c;
        // In these two runs 0x13A maps to 0x139; elsewhere in the block the even code is the
        // capital, so 0x101 maps to 0x100.
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper) return (c % 2 == 0) ? char16_t(c - 1) : c;
        return (c % 2 == 1) ? char16_t(c - 1) : c;
    }
    // Final sigma is left out because subtracting 0x20 would give 0x3A2, which is no letter; it
    // shares the capital 0x3A3 with the ordinary sigma.
    if (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) return char16_t(c - 0x20);   // Greek
    if (c == 0x3C2) return 0x3A3;                                          // final sigma
    if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);               // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
    return c;
}

std::u16string StoredName(Layout::ByteView bytes, bool one_byte) {
    if (one_byte) {
        std::u16string name(bytes.Size(), u'\0');
        for (size_t i = 0; i < bytes.Size(); ++i) name[i] = char16_t(bytes.Data()[i]);
        return name;
    }
    return bytes.Utf16Le(0, bytes.Size() / 2).value_or(std::u16string());
}

bool NameMatches(const std::u16string& given, Layout::ByteView stored, bool one_byte) {
    const size_t units = one_byte ? stored.Size() : stored.Size() / 2;
    // An empty name matches nothing, not even an empty stored name.
    if (units != given.size() || units == 0) return false;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = one_byte ? char16_t(stored.Data()[i])
                                       : char16_t(stored.Data()[2 * i] | stored.Data()[2 * i + 1] << 8);
        if (UpperUnit(unit) != UpperUnit(given[i])) return false;
    }
    return true;
}

int CompareNames(const std::u16string& a, const std::u16string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = UpperUnit(a[i]);
        const char16_t y = UpperUnit(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

NameForm NewNameForm(const std::u16string& name) {
    NameForm form{std::string(), true};
    for (char16_t c : name)
        if (c > 0xFF) form.one_byte = false;
    if (form.one_byte) {
        for (char16_t c : name) form.bytes.push_back(char(uint8_t(c)));
    } else {
        for (char16_t c : name) {
            form.bytes.push_back(char(uint8_t(c & 0xFF)));
            form.bytes.push_back(char(uint8_t(c >> 8)));
        }
    }
    return form;
}

uint32_t LeafHint(const std::u16string& name) {
    uint8_t hint[4] = {0, 0, 0, 0};
    const size_t n = name.size() < 4 ? name.size() : 4;
    // Runs from the last character to the first so that a wide one stops the filling: for 'a',
    // U+0100, 'b', 'c' the bytes are 0, 0, 'b', 'c'.
    for (size_t k = n; k-- > 0;) {
        if (name[k] > 0xFF) break;
        hint[k] = uint8_t(name[k]);
    }
    return uint32_t(hint[0]) | uint32_t(hint[1]) << 8 | uint32_t(hint[2]) << 16 |
           uint32_t(hint[3]) << 24;
}

uint32_t LeafHash(const std::u16string& name) {
    uint32_t hash = 0;
    // "ab" gives 65 * 37 + 66 = 2471, the same as "AB". Longer names wrap modulo 2^32.
    for (char16_t c : name) hash = hash * 37 + UpperUnit(c);
    return hash;
}

std::vector<uint8_t> StringValueBytes(const std::u16string& text, bool terminate) {
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) * 2);
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    if (terminate) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

}  // namespace Common::Hive
