// Code-page conversions and case mapping through the system.
#include "common/convert.h"

#include <windows.h>

#include <vector>

namespace Common {

namespace {

// GetVersion reports a clear top bit on the NT family and a set one on 9x; MapStringCase chooses
// between the wide and ANSI system calls by it.
bool IsNtFamily() { return (GetVersion() & 0x80000000u) == 0; }

}  // namespace

bool MultiByteToWString(unsigned codePage, std::u16string& out, const char* bytes, size_t count) {
    if (count == 0) {
        out.clear();
        return true;
    }
    if (!bytes || count > 0x7FFFFFFF) return false;
    // One unit per input byte is room enough for the system's code pages. Five bytes holding two
    // double-byte characters and one single-byte character give n = 3, and only those three units
    // are assigned to the result.
    std::vector<wchar_t> buffer(count);
    const int n = MultiByteToWideChar(codePage, 0, bytes, int(count), buffer.data(), int(count));
    if (n < 1) return false;
    out.assign(reinterpret_cast<const char16_t*>(buffer.data()), size_t(n));
    return true;
}

bool WideToOem(std::string& out, const char16_t* text, size_t maxCount) {
    size_t n = 0;
    if (text)
        while (n < maxCount && text[n] != 0) ++n;
    if (n == 0) {
        out.clear();
        return true;
    }
    // The buffer below takes 2 * n bytes and its size is passed as an int, so n stops at
    // 0x3FFFFFFF, which gives 0x7FFFFFFE.
    if (n > 0x3FFFFFFF) {
        out.clear();
        return false;
    }
    // Two bytes per unit cover a double-byte OEM code page. A result that does not fit makes the
    // call fail and ends in the branch for converted <= 0. The length passed excludes the NUL, so
    // none is counted in the output.
    out.assign(2 * n, '\0');
    const int converted = WideCharToMultiByte(CP_OEMCP, 0, reinterpret_cast<const wchar_t*>(text), int(n),
                                              &out[0], int(out.size()), nullptr, nullptr);
    if (converted <= 0) {
        out.clear();
        return false;
    }
    out.resize(size_t(converted));
    return true;
}

bool OemToWString(std::u16string& out, const char* bytes, size_t length) {
    size_t n = 0;
    if (bytes)
        while (n < length && bytes[n] != 0) ++n;
    // With n = 0, which includes null bytes, this succeeds with an empty string. On failure the
    // callee leaves the string as it was, so it is cleared here.
    if (!MultiByteToWString(CP_OEMCP, out, bytes, n)) {
        out.clear();
        return false;
    }
    return true;
}

bool MapStringCase(uint32_t mapFlags, std::u16string& text) {
    // The system calls reject a length of zero, so an empty text is answered before them.
    if (text.empty()) return true;
    if (text.size() > 0x7FFFFFFF) return false;
    if (IsNtFamily()) {
        std::vector<wchar_t> mapped(text.size());
        const int n = LCMapStringW(0, mapFlags, reinterpret_cast<const wchar_t*>(text.data()), int(text.size()),
                                   mapped.data(), int(mapped.size()));
        if (n <= 0) return false;
        text.assign(reinterpret_cast<const char16_t*>(mapped.data()), size_t(n));
        return true;
    }
    // 9x family: through the ANSI code page.
    const int bytes = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text.data()),
                                          int(text.size()), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    // The first call only measured the text; the second fills a buffer of exactly that size. The
    // mapping then works on the narrow bytes, and the text is replaced only after the last step
    // has succeeded.
    std::vector<char> narrow(static_cast<size_t>(bytes));
    if (WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(text.data()), int(text.size()),
                            narrow.data(), bytes, nullptr, nullptr) <= 0)
        return false;
    std::vector<char> mapped(narrow.size());
    const int n = LCMapStringA(0, mapFlags, narrow.data(), bytes, mapped.data(), bytes);
    if (n <= 0) return false;
    std::u16string result;
    if (!MultiByteToWString(CP_ACP, result, mapped.data(), size_t(n))) return false;
    text.swap(result);
    return true;
}

bool ToUpperCase(std::u16string& text) { return MapStringCase(LCMAP_UPPERCASE, text); }
bool ToLowerCase(std::u16string& text) { return MapStringCase(LCMAP_LOWERCASE, text); }

}  // namespace Common
