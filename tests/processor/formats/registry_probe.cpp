// Writes or reads typed values through the registry interface, for the
// script that checks them with the system's own reg tool.
//   registry_probe write <key below HKCU>
//   registry_probe read <key below HKCU>     (prints name=kind:tag:text)
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "processor/registry_interface.h"

using namespace Processor;

namespace {

// Writes a fixed set of values, one for each kind of data it covers, or prints the values found
// under a key. main picks the direction from the first argument and opens the key, then Write or
// Read does the work and its result becomes the exit code. The printed lines are plain ASCII, so a
// script can compare them whatever the console's code page.
String Path(const char* narrow) { return String(narrow); }

std::string Utf8(const icu::UnicodeString& s) {
    std::string out;
    for (int32_t i = 0; i < s.length(); ++i) {
        char16_t u = s.charAt(i);
        if (u == 0) {
            out += "\\0";
        } else if (u < 0x80) {
            out += char(u);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", unsigned(u));
            out += b;
        }
    }
    return out;
}

// The &= does not short-circuit, so the remaining values are still written after one has failed.
int Write(AutoRef<RegKey> key) {
    bool ok = true;
    ok &= key->GetValue(String(u"dword"))->Set(Variant(uint32_t(0x12345678)));
    ok &= key->GetValue(String(u"bool"))->Set(Variant(true));
    ok &= key->GetValue(String(u"qword"))->Set(Variant(uint64_t(0x0102030405060708ull)));
    ok &= key->GetValue(String(u"text"))->Set(Variant(u"hello world"));
    AutoRef<TypedRegValue> expand = QueryInterfaceAs<TypedRegValue>(key->GetValue(String(u"expand")).Get());
    ok &= expand && expand->SetTyped(kRegExpandText, Variant(u"%SystemRoot%\\x"));
    // The length 5 is given because the text contains NULs; a bare pointer would end it after "a".
    ok &= key->GetValue(String(u"list"))->Set(Variant(String(u"a\0b\0\0", 5)));
    AutoRef<Binary> block = Binary::Create(3);
    block->Data()[0] = 0x01;
    block->Data()[1] = 0x02;
    block->Data()[2] = 0xFF;
    ok &= key->GetValue(String(u"binary"))->Set(Variant(std::move(block)));
    std::printf("%s\n", ok ? "written" : "failed");
    return ok ? 0 : 1;
}

int Read(AutoRef<RegKey> key) {
    std::unique_ptr<RegKey::Iterator> values(key->Values());
    for (; values->IsValid(); values->Next()) {
        AutoRef<TypedRegValue> value = QueryInterfaceAs<TypedRegValue>(values->CurrentValue().Get());
        Variant v;
        uint32_t kind = 0;
        // The last argument asks for environment references to be expanded, so "expand" does not
        // print as it was written.
        value->GetTyped(v, kind, true);
        std::string text;
        switch (v.GetType()) {
        case Variant::TString: text = Utf8(v.GetString()); break;
        case Variant::TULong: { char b[16]; std::snprintf(b, sizeof b, "0x%X", v.GetULong()); text = b; break; }
        case Variant::TLong64: {
            char b[32];
            std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v.GetLong64());
            text = b;
            break;
        }
        case Variant::TBinary: {
            AutoRef<Binary> bin = v.GetBinary();
            for (uint32_t i = 0; i < bin->Size(); ++i) {
                char b[4];
                std::snprintf(b, sizeof b, "%02X", bin->Data()[i]);
                text += b;
            }
            break;
        }
        // Other types print an empty text, but their kind and tag still appear.
        default: break;
        }
        std::printf("%s=%u:%d:%s\n", Utf8(value->Name()).c_str(), kind, int(v.GetType()), text.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    bool write = std::strcmp(argv[1], "write") == 0;
    // Whatever the first argument is, if it is not "write" the key is opened for reading and is
    // not created.
    AutoRef<RegKey> key = OpenRegKey(HKEY_CURRENT_USER, Path(argv[2]), !write);
    if (!key) {
        std::printf("no key\n");
        return 1;
    }
    return write ? Write(key) : Read(key);
}
