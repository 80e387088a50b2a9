// The registry location, checked against Wine's own registry functions.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "windows/registry_location.h"

namespace {

const wchar_t kTestKey[] = L"Software\\WztPlatformTest";

// Gives each test the same scratch key below HKEY_CURRENT_USER. Tests count on finding it absent,
// as KeysEnumerationAndTreeDeletion does with its first check, so whatever a test writes has to
// stay below this key to be removed again.
class RegistryTest : public ::testing::Test {
protected:
    // The result is ignored because a test may have deleted the key already.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
    Common::RegistryLocation loc_{HKEY_CURRENT_USER, kTestKey};

    // Wine's own reading of a value, as the oracle.
    bool RawValue(const wchar_t* key, const wchar_t* name, DWORD& type, std::vector<BYTE>& data) {
        // The separator is added for a non-empty key alone: "sub" gives
        // Software\WztPlatformTest\sub, while "" gives the base key without a trailing backslash.
        std::wstring path = std::wstring(kTestKey) + (key[0] ? L"\\" : L"") + key;
        DWORD size = 0;
        // The first call passes no buffer and learns the size, the second fetches the data.
        // RRF_NOEXPAND leaves %NAME% parts as they are stored, so the oracle sees the raw text.
        if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            return false;
        data.resize(size);
        return RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                            &size) == ERROR_SUCCESS;
    }
};

TEST_F(RegistryTest, StringsRoundTripWithoutTerminator) {
    EXPECT_EQ(loc_.FullPath(L"a\\b"), std::wstring(kTestKey) + L"\\a\\b");
    EXPECT_EQ(loc_.FullPath(L""), kTestKey);
    EXPECT_TRUE(loc_.WriteString(L"sub", L"name", L"Hello"));
    DWORD type;
    std::vector<BYTE> raw;
    ASSERT_TRUE(RawValue(L"sub", L"name", type, raw));
    EXPECT_EQ(type, DWORD(REG_SZ));
    // Five characters and no NUL are handed over; Wine's RegSetValueExW adds
    // the NUL that follows the data in memory, which Windows does not.
    EXPECT_TRUE(raw.size() == 10u || raw.size() == 12u) << raw.size();
    const std::wstring back = loc_.ReadString(L"sub", L"name", L"def");
    // ReadString keeps whatever was stored, a NUL included: 10 bytes give 5 characters, 12 bytes
    // give 6.
    EXPECT_EQ(back.size(), raw.size() / 2);
    // Comparing as C strings stops at the first NUL, so this holds for both lengths.
    EXPECT_STREQ(back.c_str(), L"Hello");
    // A missing value and a missing key both end in the default, so a caller cannot tell them
    // apart by the result.
    EXPECT_EQ(loc_.ReadString(L"sub", L"missing", L"def"), L"def");
    EXPECT_EQ(loc_.ReadString(L"nokey", L"name", L"def"), L"def");

    // Four characters stored with their NUL come back as five characters.
    const wchar_t withNul[] = L"abcd";
    // The array's size counts its NUL: five characters of two bytes, 10 bytes in all.
    EXPECT_TRUE(loc_.WriteValue(L"sub", L"nul", withNul, sizeof withNul, REG_SZ));
    const std::wstring s = loc_.ReadString(L"sub", L"nul", L"");
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s.back(), L'\0');
    EXPECT_EQ(s.compare(0, 4, L"abcd"), 0);

    // An empty value gives the default.
    EXPECT_TRUE(loc_.WriteValue(L"sub", L"empty", L"", 0, REG_SZ));
    EXPECT_EQ(loc_.ReadString(L"sub", L"empty", L"def"), L"def");
}

TEST_F(RegistryTest, ExpandedStrings) {
    // The variable is set in this process's own environment, which is where the expansion looks it
    // up.
    SetEnvironmentVariableW(L"WZT_PLAT_VAR", L"expanded");
    EXPECT_TRUE(loc_.WriteString(L"", L"exp", L"x-%WZT_PLAT_VAR%-y", REG_EXPAND_SZ));
    const std::wstring e = loc_.ReadExpandedString(L"", L"exp", L"def");
    EXPECT_STREQ(e.c_str(), L"x-expanded-y");
    // The same kind of text under REG_SZ comes back unexpanded: the stored type decides, not the
    // percent signs.
    EXPECT_TRUE(loc_.WriteString(L"", L"plain", L"%WZT_PLAT_VAR%", REG_SZ));
    EXPECT_STREQ(loc_.ReadExpandedString(L"", L"plain", L"def").c_str(), L"%WZT_PLAT_VAR%");
    EXPECT_EQ(loc_.ReadExpandedString(L"", L"none", L"def"), L"def");
}

TEST_F(RegistryTest, DwordsAndBinaries) {
    // All four bytes differ, so a lost or swapped byte would change the value read back.
    EXPECT_TRUE(loc_.WriteDword(L"", L"d", 0xA1B2C3D4));
    DWORD type;
    std::vector<BYTE> raw;
    ASSERT_TRUE(RawValue(L"", L"d", type, raw));
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(loc_.ReadDword(L"", L"d", 7), 0xA1B2C3D4u);
    const uint64_t eight = 1;
    EXPECT_TRUE(loc_.WriteValue(L"", L"q", &eight, 8, REG_QWORD));
    // The value exists but is a REG_QWORD of 8 bytes. The default 7 comes back, not the low half,
    // which would be 1.
    EXPECT_EQ(loc_.ReadDword(L"", L"q", 7), 7u);
    EXPECT_EQ(loc_.ReadDword(L"", L"missing", 7), 7u);

    const BYTE blob[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(loc_.WriteValue(L"", L"b", blob, 6, REG_BINARY));
    BYTE small[4] = {9, 9, 9, 9};
    // The return value is the stored size even when the buffer is too small. A caller must compare
    // it with its capacity before using the buffer: here 6 is more than 4, so the buffer holds no
    // data.
    EXPECT_EQ(loc_.ReadBinary(L"", L"b", small, 4), 6u);
    EXPECT_EQ(small[0], 9);   // too small: nothing read
    BYTE big[8] = {};
    EXPECT_EQ(loc_.ReadBinary(L"", L"b", big, 8), 6u);
    EXPECT_EQ(std::memcmp(big, blob, 6), 0);
    // Nothing stored gives 0, which differs from the 6 of a buffer that is too small.
    EXPECT_EQ(loc_.ReadBinary(L"", L"none", big, 8), 0u);
    DWORD size = 0;
    EXPECT_TRUE(loc_.QueryValue(L"", L"b", &size, &type));
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_TRUE(loc_.DeleteValue(L"", L"b"));
    EXPECT_FALSE(loc_.ValueInfo(L"", L"b", &type));
    // Deleting a value that is already gone reports failure, so true means that this call removed
    // it.
    EXPECT_FALSE(loc_.DeleteValue(L"", L"b"));
}

TEST_F(RegistryTest, KeysEnumerationAndTreeDeletion) {
    EXPECT_FALSE(loc_.KeyExists(L"tree", 0, true));
    // One call creates the whole chain; none of the parent keys exists beforehand.
    EXPECT_TRUE(loc_.CreateKey(L"tree\\a\\deep\\deeper", 0, nullptr));
    EXPECT_TRUE(loc_.CreateKey(L"tree\\b", 0, nullptr));
    EXPECT_TRUE(loc_.WriteDword(L"tree\\a\\deep", L"v", 1));
    EXPECT_TRUE(loc_.KeyExists(L"tree\\a", 0, true));
    EXPECT_TRUE(loc_.KeyExists(L"tree\\a", 0, false));

    std::vector<std::wstring> names;
    std::wstring name;
    // The index runs from 0 until the first one without a subkey, here 2. Adding or deleting
    // subkeys inside such a loop would shift the indexes.
    for (DWORD i = 0; loc_.EnumKey(L"tree", i, name); ++i) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));
    DWORD size = 0, type = 0;
    ASSERT_TRUE(loc_.EnumValue(L"tree\\a\\deep", 0, name, &size, &type));
    EXPECT_EQ(name, L"v");
    // The size is in bytes, 4 for a DWORD.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    // The key holds a single value, so index 1 is already past the end.
    EXPECT_FALSE(loc_.EnumValue(L"tree\\a\\deep", 1, name, &size, &type));

    // The tree still has nested keys and a value at this point, so the deletion has to work
    // through the levels below as well.
    EXPECT_TRUE(loc_.DeleteKeyTree(L"tree"));
    HKEY h;
    // Asking the registry directly keeps the check independent of the class under test.
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\WztPlatformTest\\tree", 0, KEY_READ, &h), ERROR_SUCCESS);
    EXPECT_FALSE(loc_.DeleteKeyTree(L"tree"));

    // The base key itself, with an empty relative path.
    EXPECT_TRUE(loc_.CreateKey(L"x\\y", 0, nullptr));
    // An empty path means the base key, so this removes everything the location stands on and not
    // just its contents.
    EXPECT_TRUE(loc_.DeleteKeyTree(L""));
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &h), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EmptyBasePathTakesAbsolutePaths) {
    // Without a base path the key argument is the full path below the root. Writing through this
    // object and reading through loc_ shows that both reach the same key.
    Common::RegistryLocation root(HKEY_CURRENT_USER);
    EXPECT_TRUE(root.WriteDword(L"Software\\WztPlatformTest\\abs", L"v", 5));
    EXPECT_EQ(loc_.ReadDword(L"abs", L"v", 0), 5u);
    // Only the root handle is checked after the switch; the test writes nothing under
    // HKEY_LOCAL_MACHINE.
    root.UseLocalMachine();
    EXPECT_EQ(root.Root(), HKEY_LOCAL_MACHINE);
}

// Leaves a small tree for the registry script test to inspect with Wine's
// own "reg" tool; does nothing unless that test asks for it.
TEST(RegistryForScript, WriteTree) {
    // With no buffer the call returns the size it would need, and 0 for a variable that is not
    // set. The presence of the variable counts, not its value.
    if (!GetEnvironmentVariableW(L"WZT_REG_SCRIPT", nullptr, 0)) GTEST_SKIP() << "leaves a tree for registry_reg_query.sh to read: run by that test";
    Common::RegistryLocation loc(HKEY_CURRENT_USER, L"Software\\WztPlatformScript");
    ASSERT_TRUE(loc.WriteString(L"outer", L"Text", L"Plain text 1"));
    ASSERT_TRUE(loc.WriteDword(L"outer\\inner", L"Number", 0x2A));
    ASSERT_TRUE(loc.CreateKey(L"outer\\inner\\leaf", 0, nullptr));
}

// Needs the tree left by WriteTree, since deleting a missing tree reports failure.
TEST(RegistryForScript, DeleteTree) {
    if (!GetEnvironmentVariableW(L"WZT_REG_SCRIPT", nullptr, 0)) GTEST_SKIP() << "removes the tree registry_reg_query.sh has read: run by that test";
    Common::RegistryLocation loc(HKEY_CURRENT_USER, L"Software\\WztPlatformScript");
    ASSERT_TRUE(loc.DeleteKeyTree(L"outer"));
}

}  // namespace
