// Case mapping (ICU) and code pages (glibc's tables) on POSIX hosts.
#include "common/convert.h"

#include "common/layout.h"

#include <unicode/umachine.h>
#include <unicode/uvernum.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/text.h"

namespace Common {

namespace {

// ICU's simple case mapping, from its common library loaded at the first
// mapping: a program that maps no case (most tools) does not pay for
// loading and relocating the library at every start.  The entry points
// carry ICU's version in their names: the headers' renaming macros spell
// them.
#define WZT_ICU_TEXT2(x) #x
#define WZT_ICU_TEXT(x) WZT_ICU_TEXT2(x)
using CaseMapping = UChar32 (*)(UChar32);
struct CaseMappings {
    CaseMapping upper;
    CaseMapping lower;
};

const CaseMappings& IcuCaseMappings() {
    static const CaseMappings mappings = [] {
        const char* name = "libicuuc.so." WZT_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);
        void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        CaseMappings m{};
        if (library) {
            m.upper = reinterpret_cast<CaseMapping>(dlsym(library, WZT_ICU_TEXT(u_toupper)));
            m.lower = reinterpret_cast<CaseMapping>(dlsym(library, WZT_ICU_TEXT(u_tolower)));
        }
        // Without it the program could not have started when it was linked
        // to the library: as fatal now.
        if (!m.upper || !m.lower) {
            std::fprintf(stderr, "cannot load %s: %s\n", name, dlerror());
            std::abort();
        }
        return m;
    }();
    return mappings;
}

bool MapUnits(std::u16string& text, CaseMapping map) {
    // The simple mapping of each unit keeps the length, as the system
    // mapping on Windows does; surrogate halves stay as they are.
    for (char16_t& unit : text) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        const UChar32 mapped = map(unit);
        if (mapped <= 0xFFFF) unit = char16_t(mapped);
    }
    return true;
}

// A single-byte code page as a table of 256 units, built once from glibc's
// converter.  Bytes that it leaves undefined keep their value, as Windows'
// own tables do for the holes of code page 1252.
struct CodePageTable {
    char16_t units[256];
};

const CodePageTable* SingleByteTable(unsigned codePage) {
    if (codePage == kCodePageAnsi) codePage = 1252;
    if (codePage == kCodePageOem) codePage = 437;
    static std::mutex lock;
    static std::map<unsigned, std::unique_ptr<CodePageTable>> tables;
    std::lock_guard<std::mutex> guard(lock);
    auto it = tables.find(codePage);
    if (it != tables.end()) return it->second.get();

    const std::string name = "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    if (cd == iconv_t(-1)) return nullptr;
    auto table = std::make_unique<CodePageTable>();
    bool singleByte = true;
    for (int b = 0; b < 256 && singleByte; ++b) {
        char in[1] = {char(b)};
        char out[8];
        char* inp = in;
        char* outp = out;
        size_t inLeft = 1, outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        if (rc == size_t(-1) && errno == EINVAL) singleByte = false;   // a lead byte: not single-byte
        else if (rc == size_t(-1) || sizeof out - outLeft != 2) table->units[b] = char16_t(b);
        else table->units[b] = char16_t(Layout::ByteView(out, 2).Le16At(0).value_or(uint16_t(b)));
    }
    iconv_close(cd);
    if (!singleByte) return nullptr;
    return (tables[codePage] = std::move(table)).get();
}

}  // namespace

bool ToUpperCase(std::u16string& text) { return MapUnits(text, IcuCaseMappings().upper); }
bool ToLowerCase(std::u16string& text) { return MapUnits(text, IcuCaseMappings().lower); }

bool MultiByteToWString(unsigned codePage, std::u16string& out, const char* bytes, size_t count) {
    if (count == 0) {
        out.clear();
        return true;
    }
    if (!bytes || count > 0x7FFFFFFF) return false;
    if (codePage == 65001) {   // UTF-8
        out = Utf8ToUtf16(std::string(bytes, count));
        return true;
    }
    const CodePageTable* table = SingleByteTable(codePage);
    if (!table) return false;
    std::u16string result(count, u'\0');
    for (size_t i = 0; i < count; ++i) result[i] = table->units[uint8_t(bytes[i])];
    out.swap(result);
    return true;
}

bool WideToOem(std::string& out, const char16_t* text, size_t maxCount) {
    size_t n = 0;
    if (text)
        while (n < maxCount && text[n] != 0) ++n;
    out.clear();
    if (n == 0) return true;
    const CodePageTable* table = SingleByteTable(kCodePageOem);
    if (!table) return false;
    // Unmappable characters become "?", the system's default character.
    std::string result(n, '?');
    for (size_t i = 0; i < n; ++i)
        for (int b = 0; b < 256; ++b)
            if (table->units[b] == text[i]) {
                result[i] = char(b);
                break;
            }
    out.swap(result);
    return true;
}

bool OemToWString(std::u16string& out, const char* bytes, size_t length) {
    size_t n = 0;
    if (bytes)
        while (n < length && bytes[n] != 0) ++n;
    if (!MultiByteToWString(kCodePageOem, out, bytes, n)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace Common
