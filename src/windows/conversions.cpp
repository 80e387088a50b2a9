/*
 * Converts between wide and ANSI text, into caller buffers or new copies. The two converters that
 * allocate hand AnsiToWide and WideToAnsi a length that counts the NUL; NarrowFromWide bypasses
 * the code page.
 */
#include "windows/layer.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace Windows {

int AnsiToWide(wchar_t* destination, int destination_size, const char* source, int source_size) {
    if (!source || source_size <= 0) return 0;
    const void* nul = std::memchr(source, 0, size_t(source_size));
    // For "ab" plus NUL in an 8-byte buffer count is 3, so the NUL is converted too; without a NUL
    // nothing terminates the output.
    int count = nul ? int(static_cast<const char*>(nul) - source) + 1 : source_size;
    return ::MultiByteToWideChar(CP_ACP, 0, source, count, destination, destination_size);
}

int WideToAnsi(char* destination, int destination_size, const wchar_t* source, int source_size) {
    if (!source || source_size <= 0) return 0;
    int count = 0;
    while (count < source_size && source[count] != 0) ++count;
    if (count < source_size) ++count;   // the NUL with it
    return ::WideCharToMultiByte(CP_ACP, 0, source, count, destination, destination_size, nullptr,
                                 nullptr);
}

void NewAnsiFromWide(char** out, const wchar_t* text) {
    *out = nullptr;
    if (!text) return;
    size_t length = std::wcslen(text);
    // Sized for up to three bytes per character: "abc" gets 10 bytes.
    size_t bytes = length * 3 + 1;
    char* copy = new (std::nothrow) char[bytes];
    if (!copy) return;
    copy[0] = 0;
    // A failed conversion yields an empty string; null means null input or no memory.
    if (WideToAnsi(copy, int(bytes), text, int(length + 1)) == 0) copy[0] = 0;
    copy[bytes - 1] = 0;
    *out = copy;
}

void NewWideFromAnsi(wchar_t** out, const char* text) {
    *out = nullptr;
    if (!text) return;
    size_t length = std::strlen(text);
    wchar_t* copy = new (std::nothrow) wchar_t[length + 1];
    if (!copy) return;
    copy[0] = 0;
    if (AnsiToWide(copy, int(length + 1), text, int(length + 1)) == 0) copy[0] = 0;
    copy[length] = 0;
    *out = copy;
}

std::unique_ptr<char[]> NarrowFromWide(const wchar_t* text, size_t length) {
    if (!text) return nullptr;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[length + 1]);
    if (!copy) return nullptr;
    // U+0141 becomes 0x41, the letter A.
    for (size_t i = 0; i < length; ++i) copy[i] = char(uint8_t(text[i] & 0xFF));
    copy[length] = 0;
    return copy;
}

}  // namespace Windows
