// The engine's registry model over the live registry, checked with the
// registry functions directly and with reg.exe in both views.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>

#include "config/registry/win_reg_key.h"
#include "windows/layer.h"

using Fdisk::NamedVars::Var;

namespace {

const wchar_t kBase[] = L"Software\\WztEngineKeys";

#ifdef _WIN64
// The view this build's keys live in and the other one, each with the reg.exe switch that selects
// it. In a 32-bit build both are 0, and the comparison kOwnView != kOtherView turns the checks
// between views off.
constexpr REGSAM kOwnView = KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
const wchar_t kOwnSwitch[] = L"/reg:32";
const wchar_t kOtherSwitch[] = L"/reg:64";
#else
constexpr REGSAM kOwnView = 0;
constexpr REGSAM kOtherView = 0;
const wchar_t kOwnSwitch[] = L"";
const wchar_t kOtherSwitch[] = L"";
#endif

// Reads a value without the engine: a first call with no buffer gives the size, a second fetches
// the bytes. A missing key or value gives false; a value with no data gives true and an empty
// vector.
bool RawValue(const std::wstring& key, const wchar_t* name, DWORD* type, std::vector<BYTE>* data, REGSAM view) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    LONG rc = RegQueryValueExW(h, name, nullptr, type, nullptr, &size);
    data->assign(size, 0);
    if (rc == ERROR_SUCCESS && size) rc = RegQueryValueExW(h, name, nullptr, type, data->data(), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

// Stores the bytes as given, with size counted in bytes, so a test can write data too short for
// its type.
void RawSet(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | kOwnView, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}

// Asks reg.exe as an outside witness. 2>&1 puts its error text into the result too, so a missing
// key gives a message instead of a listing.
std::string RegQuery(const std::wstring& key, const wchar_t* view_switch) {
    const std::wstring command = L"reg query \"HKLM\\" + key + L"\" " + view_switch + L" 2>&1";
    FILE* pipe = _wpopen(command.c_str(), L"r");
    std::string out;
    char buffer[1024];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) _pclose(pipe);
    return out;
}

class WinKeys : public ::testing::Test {
protected:
    // The static initialiser starts the layer once for the whole test program, however many tests
    // run.
    void SetUp() override {
        // As at the program's start: the layer with its resolved entry points.
        static const bool started = (Windows::StartLayer(), true);
        (void)started;
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBase);
    }
};

TEST_F(WinKeys, ValuesInEveryKind) {
    auto root = Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, std::u16string(kBase, kBase + wcslen(kBase)), false);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->GetName(), u"WztEngineKeys");
    auto key = root->CreateKey(u"Values", 0);
    const std::wstring path = std::wstring(kBase) + L"\\Values";
    EXPECT_TRUE(key->GetValue(u"sz")->Set(Var("SZ", std::u16string(u"abc"))));
    // The length is given because the text has NULs inside: a, NUL, b, NUL, NUL are 5 units, the
    // 10 bytes checked below.
    EXPECT_TRUE(key->GetValue(u"msz")->Set(Var("MSZ", std::u16string(u"a\0b\0\0", 5))));
    EXPECT_TRUE(key->GetValue(u"dw")->Set(Var("DW", 0x01020304ul)));
    EXPECT_TRUE(key->GetValue(u"qw")->Set(Var("QW", int64_t(-3))));
    EXPECT_TRUE(key->GetValue(u"bnr")->Set(Var("BNR", std::vector<char>{1, 2})));
    EXPECT_TRUE(key->GetValue(u"esz")->Set(Var("ESZ", std::u16string(u"%WZT_HIVE_TEST%\\x"))));
    // XX is not a known kind, so Set returns false and stores nothing; the count of 10 below
    // relies on that.
    EXPECT_FALSE(key->GetValue(u"odd")->Set(Var("XX", 1ul)));
    EXPECT_FALSE(key->GetValue(u"empty")->Set(Var()));   // unlike the offline hive

    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(RawValue(path, L"sz", &type, &data, kOwnView));
    EXPECT_EQ(type, DWORD(REG_SZ));
    // No NUL is written; the system itself adds one when the character after
    // the data is NUL.
    EXPECT_TRUE(data.size() == 6u || data.size() == 8u) << data.size();
    ASSERT_TRUE(RawValue(path, L"msz", &type, &data, kOwnView));
    EXPECT_EQ(data.size(), 10u);
    // The value must not show up in the other view. Where both views are the same, the second
    // operand makes the check pass.
    EXPECT_FALSE(RawValue(path, L"sz", &type, &data, kOtherView) && kOwnView != kOtherView);

    EXPECT_EQ(key->GetValue(u"sz")->Get(false).GetWString(), u"abc");
    EXPECT_EQ(key->GetValue(u"msz")->Get(false).GetWString(), std::u16string(u"a\0b\0\0", 5));
    EXPECT_EQ(key->GetValue(u"dw")->Get(false).Get<unsigned long>(), 0x01020304ul);
    EXPECT_EQ(key->GetValue(u"qw")->Get(false).GetInt64(), -3);
    EXPECT_EQ(key->GetValue(u"bnr")->Get(false).GetVectorChar(), (std::vector<char>{1, 2}));
    // Set after the value was stored: %WZT_HIVE_TEST% is replaced at reading, and just when Get is
    // given true.
    SetEnvironmentVariableW(L"WZT_HIVE_TEST", L"expanded");
    EXPECT_EQ(key->GetValue(u"esz")->Get(true).GetWString(), u"expanded\\x");
    EXPECT_EQ(key->GetValue(u"esz")->Get(false).GetWString(), u"%WZT_HIVE_TEST%\\x");
    EXPECT_EQ(key->GetValue(u"missing")->Get(false).Name(), "");

    // Three units, x, y and the NUL, make 6 bytes; reading drops the final NUL.
    RawSet(path, L"nul", REG_SZ, L"xy", 6);               // stored with its NUL
    EXPECT_EQ(key->GetValue(u"nul")->Get(false).GetWString(), u"xy");
    const WORD two = 5;
    // Two bytes are too few for a DWORD, yet the result keeps the kind DW with the number 0, not
    // 5. A QWORD of the wrong size, badq below, gives an empty Var instead.
    RawSet(path, L"short", REG_DWORD, &two, 2);
    Var short_dword = key->GetValue(u"short")->Get(false);
    EXPECT_EQ(short_dword.Name(), "DW");
    EXPECT_EQ(short_dword.Get<unsigned long>(), 0ul);
    const DWORD big_endian = 1;
    // Big-endian numbers have no kind of their own and come back as raw bytes.
    RawSet(path, L"be", REG_DWORD_BIG_ENDIAN, &big_endian, 4);
    EXPECT_EQ(key->GetValue(u"be")->Get(false).Name(), "BNR");
    RawSet(path, L"badq", REG_QWORD, &big_endian, 4);
    EXPECT_EQ(key->GetValue(u"badq")->Get(false).Name(), "");

    int count = 0;
    for (auto it = key->GetValues(); it->IsValid(); it->Next()) count += it->GetValue() != nullptr;
    // Six values were set through the engine and four by RawSet. badq counts although reading it
    // gives an empty Var; odd and empty were refused and left nothing behind.
    EXPECT_EQ(count, 10);
    key->DeleteValue(u"bnr");
    EXPECT_EQ(key->GetValue(u"bnr")->Get(false).Name(), "");

    const std::string listed = RegQuery(path, kOwnSwitch);
    EXPECT_NE(listed.find("REG_QWORD"), std::string::npos) << listed;
    EXPECT_NE(listed.find("abc"), std::string::npos) << listed;
    if (kOwnView != kOtherView) {
        EXPECT_EQ(RegQuery(path, kOtherSwitch).find("REG_QWORD"), std::string::npos);
    }
}

TEST_F(WinKeys, KeysIterationAndRemoval) {
    const std::u16string base(kBase, kBase + wcslen(kBase));
    auto root = Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, base, false);
    EXPECT_FALSE(root->OpenKey(u"Tree"));
    // A single call creates Tree, A and B.
    auto tree = root->CreateKey(u"Tree\\A\\B", 0);
    ASSERT_TRUE(root->OpenKey(u"Tree\\A"));
    root->CreateKey(u"Tree\\C", 0);
    auto top = root->OpenKey(u"Tree");
    auto keys = top->GetKeys();
    std::vector<std::u16string> names;
    // The iterator lists direct children, so B, which is below A, does not appear.
    for (; keys->IsValid(); keys->Next()) names.push_back(keys->GetKey()->GetName());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"C"}));
    auto empty = root->CreateKey(u"Empty", 0)->GetKeys();
    EXPECT_FALSE(empty->IsValid());
    // Stepping back in an empty list must leave it invalid, not move it to a position before the
    // start.
    empty->Prev();
    EXPECT_FALSE(empty->IsValid());

    // tree and top still refer to keys inside this tree while it is deleted.
    root->DeleteKey(u"Tree");   // the whole tree
    EXPECT_FALSE(root->OpenKey(u"Tree"));
    EXPECT_TRUE(Fdisk::OpenRegKey(HKEY_LOCAL_MACHINE, base + u"\\Gone", true) != nullptr);   // always a key

#ifdef _WIN64
    // ForceDeleteKey works in the view it is given.
    HKEY h;
    // Made with the registry function itself, because root works in the 32-bit view and this key
    // has to exist in the 64-bit one.
    const std::wstring other = std::wstring(kBase) + L"\\Other\\Deep";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, other.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, &h, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(h);
    // The 64-bit key of the same name must survive this call, which reg.exe confirms by still
    // listing Deep.
    root->ForceDeleteKey(u"Other", KEY_WOW64_32KEY);   // not there in this view
    EXPECT_NE(RegQuery(std::wstring(kBase) + L"\\Other", L"/reg:64").find("Deep"), std::string::npos);
    root->ForceDeleteKey(u"Other", KEY_WOW64_64KEY);
    EXPECT_EQ(RegQuery(std::wstring(kBase) + L"\\Other", L"/reg:64").find("Deep"), std::string::npos);
#endif
}

}  // namespace
