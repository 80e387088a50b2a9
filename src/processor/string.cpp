// Processor::String.
#include "processor/string.h"

namespace Processor {

std::u16string WidenBytes(const char* bytes, size_t count) {
    std::u16string out;
    out.reserve(count);
    // The cast to unsigned char stops sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    for (size_t i = 0; i < count; ++i) out.push_back(char16_t(static_cast<unsigned char>(bytes[i])));
    return out;
}

std::string NarrowUnits(const char16_t* units, size_t count) {
    std::string out;
    // Only units below 0x100 survive a round trip through WidenBytes; 0x0141, for example, becomes
    // 0x41.
    for (size_t i = 0; i < count && units[i]; ++i) out.push_back(char(units[i] & 0xFF));
    return out;
}

String::String(const char16_t* text) : icu::UnicodeString() {
    if (text) setTo(text, -1);
}

String::String(const char16_t* units, int32_t count) : icu::UnicodeString() {
    if (units) setTo(units, count);
}

String::String(const char* text) : icu::UnicodeString() {
    if (!text) return;
    size_t n = 0;
    while (text[n]) ++n;
    std::u16string wide = WidenBytes(text, n);
    setTo(wide.c_str(), -1);
}

String::String(const char* bytes, int32_t count) : icu::UnicodeString() {
    if (!bytes || count <= 0) return;
    std::u16string wide = WidenBytes(bytes, size_t(count));
    setTo(wide.c_str(), -1);   // a NUL byte ends the text
}

String::String(char16_t unit) : icu::UnicodeString() { setTo(unit); }

// Adding the NUL may move the string's storage, so the method is not const and a pointer from an
// earlier call may no longer hold.
const char16_t* String::c_str() {
    if (isBogus()) return nullptr;
    return getTerminatedBuffer();
}

void String::Clear() {
    remove();   // also turns a bogus string into a valid empty one
}

// Null compares as the empty text, so it equals an empty string but not a bogus one.
bool String::IsEqual(const char16_t* text) const {
    icu::UnicodeString other;
    if (text) other.setTo(text, -1);
    return *this == other;
}

void String::Replace(int32_t start, int32_t length, String& target) const {
    icu::UnicodeString part(*this, start, length);   // a copy: the target may be this string
    // A part taken from a bogus string is empty but valid, so the bogus state has to be carried
    // over separately. For other strings the library pins start and length to the text's range.
    if (isBogus()) part.setToBogus();
    target = part;
}

bool String::IsEqualText(const char* text) const {
    // A null code page names the default converter.
    icu::UnicodeString other(text ? text : "", static_cast<const char*>(nullptr));
    return *this == other;
}

}  // namespace Processor
