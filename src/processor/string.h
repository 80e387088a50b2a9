// The framework's text type: UTF-16 on the Unicode library's string class.
#pragma once

#include <cstdint>
#include <string>

#include <unicode/unistr.h>

namespace Processor {

class String : public icu::UnicodeString {
public:
    String() = default;
    // Up to the first NUL; null gives the empty string.
    String(const char16_t* text);
    // Exactly `count` units (NULs included); a negative count means up to the
    // first NUL.
    String(const char16_t* units, int32_t count);
    String(const icu::UnicodeString& other) : icu::UnicodeString(other) {}
    String(const String& other) = default;
    String(String&& other) noexcept = default;
    // Narrow text widened byte by byte (no code page), up to the first NUL.
    String(const char* text);
    // `count` bytes widened one by one; a NUL byte inside ends the string.
    String(const char* bytes, int32_t count);
    // One unit (also NUL).
    explicit String(char16_t unit);
    String(const std::u16string& text) : String(text.data(), int32_t(text.size())) {}
#ifdef _WIN32
    String(const wchar_t* text) : String(reinterpret_cast<const char16_t*>(text)) {}
    String(const wchar_t* units, int32_t count) : String(reinterpret_cast<const char16_t*>(units), count) {}
#endif

    String& operator=(const String& other) = default;
    String& operator=(String&& other) noexcept = default;
    String& operator=(const icu::UnicodeString& other) {
        icu::UnicodeString::operator=(other);
        return *this;
    }

    // The units followed by a NUL; null for a bogus string or one whose
    // buffer is open for writing.  Valid until the string next changes.
    const char16_t* c_str();
    void Clear();
    bool IsEmpty() const { return length() == 0; }
    bool IsEqual(const char16_t* text) const;
    // Sets `target` to the units [start, start + length) of this string.
    void Replace(int32_t start, int32_t length, String& target) const;

    std::u16string ToU16() const { return std::u16string(getBuffer() ? getBuffer() : u"", size_t(length())); }

    static bool IsDifferent(const String& a, const String& b) { return a != b; }
    // Equal to the narrow text converted with the library's default converter.
    bool IsEqualText(const char* text) const;
};

// Each byte becomes one UTF-16 unit of the same value.
std::u16string WidenBytes(const char* bytes, size_t count);
// Each unit before the first NUL becomes its low byte.
std::string NarrowUnits(const char16_t* units, size_t count);

}  // namespace Processor
