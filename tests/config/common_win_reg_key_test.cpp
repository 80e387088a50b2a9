// The configuration layer's registry keys over the live registry (Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include "config/registry/common_win_reg_key.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

using namespace Common;

namespace {

// Checks registry keys and values obtained through OpenRegKey against one scratch key under
// HKEY_LOCAL_MACHINE. The fixture opens the root and creates the scratch key below it, and Read
// and Write go through that key. The Raw helpers bypass the layer with plain Win32 calls, so a
// test can plant malformed data or see the type and size really stored. One test covers value
// types and their errors, the other creating, copying, listing and deleting keys.
const wchar_t kKeysBase[] = L"Software\\WztConfigKeys";
#ifdef _WIN64
// A 64-bit build has to ask for the 32-bit view so that the Raw helpers reach the same keys as the
// layer; a 32-bit build needs no flag.
constexpr REGSAM kKeysOwnView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kKeysOwnView = 0;
#endif

// Stores exactly size bytes under the given type and creates the key if needed. Type and length
// need not agree, which is how the tests plant truncated values.
void RawSetKey(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | kKeysOwnView, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}

// Passing no data buffer makes the query report the stored type and the size in bytes. A key that
// cannot be opened gives 0 and leaves type as it was.
DWORD RawSize(const std::wstring& key, const wchar_t* name, DWORD* type) {
    HKEY h;
    DWORD size = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | kKeysOwnView, &h) != ERROR_SUCCESS) return 0;
    RegQueryValueExW(h, name, nullptr, type, nullptr, &size);
    RegCloseKey(h);
    return size;
}

class ConfigKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // The comma expression inside a static initializer starts the layer once per process,
        // however many tests run.
        static const bool started = (Windows::StartLayer(), true);
        (void)started;
        Testing::EnsureProductCatalog();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKeysBase);
        const std::u16string path(kKeysBase, kKeysBase + wcslen(kKeysBase));
        ASSERT_EQ(OpenRegKey(root, HKEY_LOCAL_MACHINE, nullptr, false).Code(), 0u);
        ASSERT_EQ(root->CreateKey(path, base, 0).Code(), 0u);
    }
    // A missing value still yields a RegValue, so its error appears at Get and not at GetValue.
    // The 12345 placed in data beforehand shows whether a failing Get touched it.
    RegValueData Read(const std::u16string& name, bool expand = false, uint32_t* code = nullptr) {
        std::unique_ptr<RegValue> value;
        EXPECT_EQ(base->GetValue(name, value).Code(), 0u);
        RegValueData data = uint32_t(12345);
        const Error e = value->Get(data, expand);
        if (code) *code = e.Code();
        return data;
    }
    // With a string, expand selects REG_EXPAND_SZ instead of REG_SZ. A failed assertion here
    // leaves this helper, not the calling test.
    void Write(const std::u16string& name, const RegValueData& data, bool expand = false) {
        std::unique_ptr<RegValue> value;
        ASSERT_EQ(base->GetValue(name, value).Code(), 0u);
        ASSERT_EQ(value->Set(data, expand).Code(), 0u);
    }
    std::unique_ptr<RegKey> root;
    std::unique_ptr<RegKey> base;
};

TEST_F(ConfigKeys, ValuesAndTheirErrors) {
    std::u16string name;
    EXPECT_EQ(base->GetName(name).Code(), 0u);
    EXPECT_EQ(name, u"WztConfigKeys");   // no leading "\" from the root's empty path
    // Eight characters with the literal's own terminator. The empty string after b ends the list,
    // so c is never reported.
    const wchar_t multi[] = L"a\0b\0\0c\0";
    RawSetKey(kKeysBase, L"m", REG_MULTI_SZ, multi, sizeof multi);
    EXPECT_EQ(std::get<1>(Read(u"m")), (std::vector<std::u16string>{u"a", u"b"}));
    Write(u"list", std::vector<std::u16string>{u"a", u"b"});
    DWORD type = 0;
    // Two entries of one character and one NUL, at two bytes each, make 8 bytes; no further NUL is
    // stored after the last entry.
    EXPECT_EQ(RawSize(kKeysBase, L"list", &type), 8u);
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(std::get<1>(Read(u"list")), (std::vector<std::u16string>{u"a", u"b"}));

    RawSetKey(kKeysBase, L"e", REG_EXPAND_SZ, L"x", 4);
    EXPECT_EQ(std::get<0>(Read(u"e")), std::u16string(u"x\0", 2));   // keeps its NUL
    RawSetKey(kKeysBase, L"s", REG_SZ, L"x", 4);
    EXPECT_EQ(std::get<0>(Read(u"s")), u"x");
    Write(u"t1", std::u16string(u"%A%"), true);
    RawSize(kKeysBase, L"t1", &type);
    EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
    Write(u"t2", std::u16string(u"%A%"), false);
    RawSize(kKeysBase, L"t2", &type);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // This number does not fit in 32 bits, so a truncated write or read would show.
    Write(u"q", uint64_t(1) << 40);
    EXPECT_EQ(std::get<3>(Read(u"q")), uint64_t(1) << 40);
    Write(u"b", std::vector<uint8_t>{9, 8});
    EXPECT_EQ(std::get<4>(Read(u"b")), (std::vector<uint8_t>{9, 8}));

    uint32_t code = 0;
    RegValueData missing = Read(u"missing", false, &code);
    EXPECT_EQ(code, 0xBE0002u);
    EXPECT_EQ(std::get<2>(missing), 12345u);   // untouched
    // Two bytes stored as a REG_DWORD read as 0 with no error, not as 3. A REG_QWORD of the wrong
    // size, below, is an error instead.
    const WORD two = 3;
    RawSetKey(kKeysBase, L"short", REG_DWORD, &two, 2);
    EXPECT_EQ(std::get<2>(Read(u"short", false, &code)), 0u);
    EXPECT_EQ(code, 0u);
    const DWORD four = 4;
    RawSetKey(kKeysBase, L"badq", REG_QWORD, &four, 4);
    Read(u"badq", false, &code);
    EXPECT_EQ(code, 0xBE0006u);

    EXPECT_EQ(base->DeleteValue(u"b").Code(), 0u);
    const Error again = base->DeleteValue(u"b");
    EXPECT_EQ(again.Code(), 0xBE000Fu);
    EXPECT_EQ(again.GetText(), u"Error occurred while deleting registry entry.");
}

TEST_F(ConfigKeys, KeysAndTheUtilities) {
    std::unique_ptr<RegKey> key = std::make_unique<WinRegKey>(HKEY_LOCAL_MACHINE, nullptr, nullptr, true);
    std::unique_ptr<RegKey> out;
    EXPECT_EQ(base->OpenKey(u"Missing", out).Code(), 0xBE0010u);
    EXPECT_FALSE(out);
    ASSERT_EQ(base->CreateKey(u"Missing", out, 0).Code(), 0u);
    ASSERT_EQ(base->OpenKey(u"Missing", out).Code(), 0u);
    std::unique_ptr<RegKey> deep;
    // Creates both levels, Source\A and its child B, in one call.
    ASSERT_EQ(base->CreateKey(u"Source\\A\\B", deep, 0).Code(), 0u);
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(deep->GetValue(u"v", value).Code(), 0u);
    ASSERT_EQ(value->Set(uint32_t(5), false).Code(), 0u);
    std::unique_ptr<RegKey> source;
    ASSERT_EQ(base->OpenKey(u"Source", source).Code(), 0u);
    std::unique_ptr<RegKey> target;
    ASSERT_EQ(RegKey::CreateKeyPath(target, *base, u"Copy\\Here").Code(), 0u);
    // The contents of Source land directly in Here: the value is found at Copy\Here\A\B, with no
    // Source level in between.
    ASSERT_EQ(RegKey::CopyKeyTree(*source, *target, true).Code(), 0u);
    std::unique_ptr<RegKey> copied;
    ASSERT_EQ(base->OpenKey(u"Copy\\Here\\A\\B", copied).Code(), 0u);
    ASSERT_EQ(copied->GetValue(u"v", value).Code(), 0u);
    RegValueData data;
    ASSERT_EQ(value->Get(data, false).Code(), 0u);
    EXPECT_EQ(std::get<2>(data), 5u);

    int keys = 0;
    for (auto it = base->GetKeys(); it->IsValid(); it->Next()) keys += it->GetKey() != nullptr;
    // Missing, Source and Copy; deeper keys are not listed.
    EXPECT_EQ(keys, 3);
    // Copy still has subkeys, and the plain deletion takes the whole tree. A second deletion
    // reports its own code, different from the one for opening a missing key.
    EXPECT_EQ(base->DeleteKey(u"Copy").Code(), 0u);
    EXPECT_EQ(base->OpenKey(u"Copy", out).Code(), 0xBE0010u);
    EXPECT_EQ(base->DeleteKey(u"Copy").Code(), 0xBE0011u);
    EXPECT_EQ(base->ForceDeleteKey(u"Source", kKeysOwnView).Code(), 0u);
    EXPECT_EQ(base->OpenKey(u"Source", out).Code(), 0xBE0010u);
}

}  // namespace
