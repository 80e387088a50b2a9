// Registry settings sections under Wine, on threads with and without an
// impersonation token.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/error.h"
#include "config/registry_section.h"
#include "windows/layer.h"

namespace {

// Both tests use this path, under HKEY_LOCAL_MACHINE and, for the user scope, under
// HKEY_CURRENT_USER.
const char16_t kPath[] = u"Software\\WztSectionTest";

// A failed open counts as "no token", which is what a thread that is not impersonating gives. TRUE
// makes the access check use the process's identity, not the impersonated one.
bool ThreadHasToken() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

class Sections : public ::testing::Test {
protected:
    void SetUp() override {
        // The static initialiser runs once per process, so the second test does not start the
        // layer again.
        static const bool started = (Windows::StartLayer(), true);
        (void)started;
        // The results are ignored because neither key need exist yet.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\WztSectionTest");
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\WztSectionTest");
    }
};

TEST_F(Sections, ValuesAndSubSections) {
    auto section = Utils::OpenRegistrySection(kPath, Utils::kLocalMachineScope);   // made when missing
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->GetValueNames().empty());
    // A missing value reads as 0, so only HasValue can tell it from a stored 0.
    EXPECT_EQ(section->GetDword(u"missing"), 0u);
    EXPECT_FALSE(section->HasValue(u"n"));
    EXPECT_TRUE(section->SetDword(u"n", 77));
    EXPECT_EQ(section->GetDword(u"n"), 77u);
    EXPECT_TRUE(section->SetString(u"s", u"text"));
    EXPECT_EQ(section->GetString(u"s"), u"text");
    // Stored as "s" and asked for as "S": value names ignore case.
    EXPECT_TRUE(section->HasValue(u"S"));
    HKEY key;
    // The list is written with the registry functions, in the 32-bit view where the section has to
    // find it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\WztSectionTest", 0, KEY_WRITE | KEY_WOW64_32KEY, &key),
              ERROR_SUCCESS);
    // The literal's own NUL closes the list: a, NUL, b, NUL, NUL. GetString is expected to return
    // the first entry only.
    const wchar_t multi[] = L"a\0b\0";
    RegSetValueExW(key, L"m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
    RegCloseKey(key);
    EXPECT_EQ(section->GetString(u"m"), u"a");
    // Sorted first, so the test does not depend on the order of enumeration.
    std::list<std::u16string> names = section->GetValueNames();
    names.sort();
    EXPECT_EQ(names, (std::list<std::u16string>{u"m", u"n", u"s"}));

    auto child = section->CreateSection(u"Child");
    EXPECT_TRUE(child->SetDword(u"x", 1));
    auto again = Utils::OpenRegistrySection(u"Software\\WztSectionTest\\Child", Utils::kLocalMachineScope);
    EXPECT_EQ(again->GetDword(u"x"), 1u);   // opened, not made anew
    section->DeleteSection(u"Child");
    // Deleting a section that is already gone must throw. Code 2 is ERROR_FILE_NOT_FOUND; a
    // Common::Error with another code leaves the flag false.
    bool raised = false;
    try {
        section->DeleteSection(u"Child");
    } catch (const Common::Error& e) {
        raised = e.GetCode() == 2;
    }
    EXPECT_TRUE(raised);

    auto user = Utils::OpenRegistrySection(kPath, Utils::kCurrentUserScope);
    EXPECT_TRUE(user->SetString(u"u", u"mine"));
    HKEY user_key;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\WztSectionTest", 0, KEY_READ | KEY_WOW64_32KEY, &user_key),
              ERROR_SUCCESS);
    RegCloseKey(user_key);
}

TEST_F(Sections, ImpersonationIsSuspendedAndResumed) {
    auto section = Utils::OpenRegistrySection(kPath, Utils::kLocalMachineScope);
    EXPECT_FALSE(ThreadHasToken());
    EXPECT_TRUE(section->SetDword(u"plain", 1));
    EXPECT_FALSE(ThreadHasToken());   // nothing to resume

    // Gives the thread a token of its own, a copy of the process's, so the section now has
    // something to suspend and put back.
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    ASSERT_TRUE(ThreadHasToken());
    EXPECT_TRUE(section->SetDword(u"impersonated", 2));
    EXPECT_EQ(section->GetDword(u"impersonated"), 2u);
    EXPECT_TRUE(ThreadHasToken());    // impersonating again afterwards
    // Drops the token so that it does not stay on the thread for later tests.
    RevertToSelf();
}

}  // namespace
