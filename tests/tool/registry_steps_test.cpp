// The registry helpers, record reading and registry steps, run under Wine
// against its registry; every check reads the result back through the
// registry API in an explicit view.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "support/catalog_fixture.h"
#include "tool/registry_records.h"
#include "tool/steps.h"
#include "winsys/reboot.h"
#include "winsys/registry_helpers.h"
#include "winsys/security.h"
#include "winsys/wow64.h"

namespace {

using Tool::WText;

// These flags name a registry view explicitly. A view of 0 in the helpers below means the default
// view of the process, which for a 32-bit program on 64-bit Windows is the 32-bit one.
constexpr REGSAM k64 = KEY_WOW64_64KEY;
constexpr REGSAM k32 = KEY_WOW64_32KEY;

// Creates missing parent keys on the way and simply opens a key that already exists, so tests may
// call it for overlapping paths.
void CreateKey(HKEY root, const std::wstring& path, REGSAM view = 0) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << "creating " << std::string(path.begin(), path.end());
    RegCloseKey(key);
}

// Any failed open counts as absence, including a refused one. For protected keys the result code
// of the deletion therefore has to be checked as well.
bool KeyExists(HKEY root, const std::wstring& path, REGSAM view = 0) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates the key when needed, then writes the text with its terminating null: "x" is stored as
// two characters, or 4 bytes. An empty text still creates the value.
void SetString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text,
               DWORD type = REG_SZ, REGSAM view = 0) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                   DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

// Queries without a buffer, so only the presence of the name matters and neither type nor data can
// make the check fail.
bool ValueExists(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = 0) {
    HKEY key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

// Accepts plain and expandable strings and returns the stored text without expanding variables, so
// a test can compare it with what was written. A text that does not fit the buffer is reported
// like a missing one.
std::wstring ReadString(HKEY root, const std::wstring& path, const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueW(root, path.c_str(), name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}

// Parent of the keys the tests make under the current user; TearDown removes it as a whole. Keys
// made under other roots have to be deleted by the test that creates them.
const std::wstring kTest = L"Software\\WztToolTest";

// RegistryView is a global that some tests switch, so it is reset before and after each test to
// keep one test's view from leaking into the next.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Tool::InitWow64View();
        Tool::RegistryView = false;
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kTest.c_str());
        Tool::RegistryView = false;
    }
};

TEST_F(Registry, TreeDeletionRemovesNestedKeys) {
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\tree\\a\\b\\c");
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\tree\\d");
    SetString(HKEY_CURRENT_USER, kTest + L"\\tree\\a", L"v", L"x");
    // A neighbour of the deleted tree, there to show that the deletion does not reach its parent's
    // other keys.
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\sibling");
    EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_CURRENT_USER, (kTest + L"\\tree").c_str(), 0), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\tree"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\sibling"));
}

// A key whose DACL denies everyone everything but whose owner we are: the
// plain deletion is refused, the tree deletion rewrites the DACL and goes on.
TEST_F(Registry, ProtectedKeyIsDeletedAfterItsDaclIsRewritten) {
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\protected\\child");
    PSECURITY_DESCRIPTOR sd = nullptr;
    // In this descriptor text, P keeps inherited entries out and the single entry denies all
    // access to Everyone. An owner can still open a key to change its DACL, which is the way left
    // for the deletion.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(D;OICI;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    // Both levels are protected, so the refusal is met for the sub-key as well as for the key the
    // deletion was called with.
    for (const wchar_t* path : {L"\\protected\\child", L"\\protected"}) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (kTest + path).c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    LocalFree(sd);
    HKEY probe;
    // If the key can still be read, the DACL has no effect, and a successful deletion would prove
    // nothing about rewriting it.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (kTest + L"\\protected").c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry does not enforce key DACLs";
    }
    EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_CURRENT_USER, (kTest + L"\\protected").c_str(), 0), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\protected"));
}

// Carries the arguments into the thread and the result back. The test reads the result only after
// the wait has shown that the thread ended.
struct TreeCall {
    HKEY parent;
    std::wstring name;
    LONG result;
};

// Runs the deletion on a thread of its own, so that an endless walk becomes a failed wait instead
// of hanging the whole test program.
DWORD WINAPI RunTreeDeletion(void* param) {
    auto* call = static_cast<TreeCall*>(param);
    call->result = Tool::DeleteRegistryTree(call->parent, call->name.c_str(), 0);
    return 0;
}

// A sub-key that resists every attempt (another owner, a DACL that denies
// all) ends the walk over the sub-keys instead of being retried for ever;
// the error of the last deletion is returned and the tree stays.
TEST_F(Registry, SurvivingSubKeyEndsTheWalk) {
    const std::wstring parent = kTest + L"\\stubborn";
    CreateKey(HKEY_CURRENT_USER, parent + L"\\gone");
    CreateKey(HKEY_CURRENT_USER, parent + L"\\resists");
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Unlike in the previous test, the descriptor also names the system account as owner. The
    // test's user thereby loses the owner's implicit right to rewrite the DACL.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:SYD:P(D;OICI;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    // Giving a key to another owner needs this privilege. It is switched off again below, so the
    // deletion itself runs without it.
    Tool::SetPrivilege("SeRestorePrivilege", nullptr, true);
    HKEY key;
    // Both rights are requested before the change, because the handle keeps what it was granted
    // while a later open would meet the new DACL.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (parent + L"\\resists").c_str(), 0, WRITE_DAC | WRITE_OWNER, &key),
              ERROR_SUCCESS);
    LONG set = RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
    RegCloseKey(key);
    LocalFree(sd);
    Tool::SetPrivilege("SeRestorePrivilege", nullptr, false);
    // The result is looked at only now, so that the key is closed, the descriptor freed and the
    // privilege switched off on the skip path too.
    if (set != ERROR_SUCCESS) GTEST_SKIP() << "cannot give the key another owner here (" << set << ")";
    HKEY probe;
    // If this open succeeds, the deletion could rewrite the DACL as well and the sub-key would not
    // resist.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, (parent + L"\\resists").c_str(), 0, WRITE_DAC, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
        GTEST_SKIP() << "this registry lets us rewrite a foreign key's DACL";
    }

    TreeCall call{HKEY_CURRENT_USER, parent, -1};
    HANDLE thread = CreateThread(nullptr, 0, RunTreeDeletion, &call, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0) << "the tree deletion does not end";
    CloseHandle(thread);
    EXPECT_NE(call.result, ERROR_SUCCESS);
    // The sub-key that can be deleted is gone although the call as a whole failed. The parent has
    // to stay because it still holds the other one.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, parent + L"\\gone"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, parent));
}

TEST_F(Registry, TreeDeletionOfMissingKeyReportsNotFound) {
    EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_CURRENT_USER, (kTest + L"\\absent").c_str(), 0), ERROR_FILE_NOT_FOUND);
}

// Opening an empty sub-key name yields the parent key itself, so a blank name passed on unchecked
// could wipe the parent. Each deletion helper gets such a name here, and the child key shows
// whether anything was removed.
TEST_F(Registry, BlankNamesNeverAddressTheParent) {
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\parent\\child");
    HKEY parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, (kTest + L"\\parent").c_str(), 0, KEY_ALL_ACCESS, &parent), 0);
    EXPECT_EQ(Tool::DeleteRegistryTree(parent, L"", 0), ERROR_INVALID_PARAMETER);
    // Two null characters make a text of length 2 that is still blank when read as a C string, so
    // a test of the length alone would let it through.
    Tool::DeleteKeyTreeEach{parent}(WText(2, u'\0'));
    Tool::DeleteKeyEach{parent}(u"");
    Tool::DeleteKeyTrees(Tool::OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\WztToolTest\\parent"), {u""});
    RegCloseKey(parent);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\parent\\child"));
}

// The same path is created once in each view as two separate keys. Deleting it in the 64-bit view
// must leave the 32-bit one in place.
TEST_F(Registry, ExplicitViewsDeleteOnlyTheirOwnKey) {
    const std::wstring key = L"Software\\WztToolViewTest";
    CreateKey(HKEY_LOCAL_MACHINE, key + L"\\sub", k64);
    CreateKey(HKEY_LOCAL_MACHINE, key + L"\\sub", k32);
    EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_LOCAL_MACHINE, key.c_str(), k64), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key, k64));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, key, k32));
    // The default view is the one the 32-bit program gets.
    EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_LOCAL_MACHINE, key.c_str(), 0), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, key, k32));
}

TEST_F(Registry, ClassesKeysWithLeadingBackslashInEachView) {
    for (REGSAM view : {k64, k32}) {
        CreateKey(HKEY_CLASSES_ROOT, L"CLSID\\{0F0E0D0C-1111-2222-3333-444455556666}", view);
        // Confirms that the key exists in this view first; otherwise its absence after the
        // deletion would mean nothing.
        ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{0F0E0D0C-1111-2222-3333-444455556666}", view));
        // The deletion gets the path with a leading backslash and has to reach the key that was
        // created without one.
        EXPECT_EQ(Tool::DeleteRegistryTree(HKEY_CLASSES_ROOT, L"\\CLSID\\{0F0E0D0C-1111-2222-3333-444455556666}", view),
                  ERROR_SUCCESS) << view;
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{0F0E0D0C-1111-2222-3333-444455556666}", view)) << view;
    }
}

TEST_F(Registry, TwoPassesRunSixtyFourBitViewFirst) {
    // The expected pair of passes holds only for a 32-bit process on a 64-bit system, so the test
    // stops here anywhere else.
    ASSERT_TRUE(Tool::RunsUnderWow64());
    std::vector<std::pair<bool, uint32_t>> passes;
    // The callback stores RegistryView as it stands during each pass, which shows that the global
    // is switched together with the word handed over.
    Tool::ForBothViews([&](uint32_t word) { passes.emplace_back(Tool::RegistryView, word); });
    // The words equal the registry's view flags: 0x100 selects the 64-bit view and 0x200 the
    // 32-bit one.
    EXPECT_EQ(passes, (std::vector<std::pair<bool, uint32_t>>{{true, 0x100}, {false, 0x200}}));
    EXPECT_FALSE(Tool::RegistryView);
}

const std::wstring kProducts =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products";

// Writes one installer record into the 64-bit view. The uninstall command is stored as an
// expandable string, unlike the other three, so the reader has to cope with both types.
void SeedProduct(const std::wstring& packed, const wchar_t* publisher, const std::wstring& location,
                 const std::wstring& package, const std::wstring& uninstall) {
    const std::wstring props = kProducts + L"\\" + packed + L"\\InstallProperties";
    SetString(HKEY_LOCAL_MACHINE, props, L"Publisher", publisher, REG_SZ, k64);
    SetString(HKEY_LOCAL_MACHINE, props, L"InstallLocation", location, REG_SZ, k64);
    SetString(HKEY_LOCAL_MACHINE, props, L"LocalPackage", package, REG_SZ, k64);
    SetString(HKEY_LOCAL_MACHINE, props, L"UninstallString", uninstall, REG_EXPAND_SZ, k64);
}

TEST_F(Registry, ProductRecordsOfThePublisherOnly) {
    // The packed key name is the product code with the characters of its parts reversed: A1B2C3D4
    // stands for 4D3C2B1A, and E5F6 for 6F5E. From the fourth part on, the characters are swapped
    // in pairs, so 293A stands for 92A3.
    SeedProduct(L"A1B2C3D4E5F60718293A4B5C6D7E8F90", L"Corvane", L"C:\\Program Files\\Corvane\\Stowline\\",
                L"C:\\Windows\\Installer\\1a2b.msi", L"MsiExec.exe /X{4D3C2B1A-6F5E-8170-92A3-B4C5D6E7F809}");
    // The publisher differs only in its first letter's case. None of the results below may contain
    // this product, so the comparison has to be exact.
    SeedProduct(L"00000000000000000000000000000001", L"corvane", L"C:\\Other\\", L"C:\\Windows\\Installer\\x.msi",
                L"MsiExec.exe /X{00000000-0000-0000-0000-000000000001}");
    // The publisher matches but the other values are awkward: an empty location, a package without
    // a folder and an uninstall text without a code. Each is expected to affect only its own
    // result set.
    SeedProduct(L"00000000000000000000000000000002", L"Corvane", L"", L"nobackslash.msi", L"plain");
    // A value of odd byte size is not text and is not used.
    HKEY odd;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (kProducts + L"\\00000000000000000000000000000003\\InstallProperties").c_str(),
                              0, nullptr, 0, KEY_ALL_ACCESS | k64, nullptr, &odd, nullptr), 0);
    // Seven bytes cut the text in the middle of its fourth character.
    RegSetValueExW(odd, L"Publisher", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"Corvane"), 7);
    RegCloseKey(odd);

    // The records were written to the 64-bit view, so the reader has to be switched to it for
    // these calls.
    Tool::RegistryView = true;
    Tool::NameSet packed, locations, packages, codes;
    Tool::ReadProductRecords(Tool::kRecordPackedCode, packed);
    Tool::ReadProductRecords(Tool::kRecordInstallLocation, locations);
    Tool::ReadProductRecords(Tool::kRecordLocalPackageName, packages);
    Tool::ReadProductRecords(Tool::kRecordProductCode, codes);
    Tool::RegistryView = false;
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData");

    EXPECT_EQ(packed, (Tool::NameSet{u"00000000000000000000000000000002", u"A1B2C3D4E5F60718293A4B5C6D7E8F90"}));
    // The empty location of the third product adds no entry.
    EXPECT_EQ(locations, (Tool::NameSet{u"C:\\Program Files\\Corvane\\Stowline\\"}));
    // Only the part after the last backslash is kept, so the first product gives 1a2b.msi. The
    // name without a backslash gives nothing.
    EXPECT_EQ(packages, (Tool::NameSet{u"1a2b.msi"}));
    // The code is taken out of "MsiExec.exe /X{...}" with its braces, while the text without one
    // is returned whole.
    EXPECT_EQ(codes, (Tool::NameSet{u"plain", u"{4D3C2B1A-6F5E-8170-92A3-B4C5D6E7F809}"}));
}

// The value name is stored in small letters and searched in capitals. One matching name is enough
// to delete the sub-key even though it holds another value; sub-keys with other names or no values
// stay.
TEST_F(Registry, SubKeysHoldingAMarkedValueAreDeletedWhateverTheCase) {
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\up\\match");
    SetString(HKEY_CURRENT_USER, kTest + L"\\up\\match", L"a1b2c3d4e5f60718293a4b5c6d7e8f90", L"");
    SetString(HKEY_CURRENT_USER, kTest + L"\\up\\match", L"OTHER", L"");
    SetString(HKEY_CURRENT_USER, kTest + L"\\up\\keep", L"00000000000000000000000000000001", L"");
    CreateKey(HKEY_CURRENT_USER, kTest + L"\\up\\empty");
    Tool::DeleteSubKeysWithValueName(Tool::OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\WztToolTest\\up"),
                                     {u"A1B2C3D4E5F60718293A4B5C6D7E8F90"});
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\up\\match"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\up\\keep"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kTest + L"\\up\\empty"));
}

// The marker is looked for in the value's name, as the data is empty here, and case does not
// count. The backslashes around it make it match a whole folder name.
TEST_F(Registry, ValuesContainingAMarkerAreDeleted) {
    const std::wstring key = kTest + L"\\shared";
    SetString(HKEY_CURRENT_USER, key, L"C:\\PROGRAM FILES\\CORVANE\\a.dll", L"");
    SetString(HKEY_CURRENT_USER, key, L"C:\\Program Files\\Other\\b.dll", L"");
    Tool::DeleteValuesContaining(Tool::OpenRegistryKey(HKEY_CURRENT_USER, u"Software\\WztToolTest\\shared"),
                                 {u"\\Corvane\\"});
    EXPECT_FALSE(ValueExists(HKEY_CURRENT_USER, key, L"C:\\PROGRAM FILES\\CORVANE\\a.dll"));
    EXPECT_TRUE(ValueExists(HKEY_CURRENT_USER, key, L"C:\\Program Files\\Other\\b.dll"));
}

// These tests change the Path of the real user environment, so the fixture saves it first and puts
// it back afterwards. It also seeds one product whose install folder the cleaning can recognise.
class UserPath : public Registry {
protected:
    void SetUp() override {
        Registry::SetUp();
        HKEY env;
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_ALL_ACCESS, &env);
        wchar_t buffer[2048];
        DWORD size = sizeof buffer;
        // The type is kept along with the text, because one test replaces the value with an
        // expandable string. The flag separates a missing value, which TearDown deletes again,
        // from an empty one.
        hadPath_ = RegQueryValueExW(env, L"Path", nullptr, &type_, reinterpret_cast<BYTE*>(buffer), &size) == 0;
        // The size counts bytes and includes any stored terminator, so writing the string back
        // with its own length restores the same data.
        if (hadPath_) saved_.assign(buffer, size / 2);
        RegCloseKey(env);
        SeedProduct(L"A1B2C3D4E5F60718293A4B5C6D7E8F90", L"Corvane", L"C:\\Program Files\\Corvane\\Stowline", L"",
                    L"");
    }
    void TearDown() override {
        HKEY env;
        RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_ALL_ACCESS, &env);
        if (hadPath_)
            RegSetValueExW(env, L"Path", 0, type_, reinterpret_cast<const BYTE*>(saved_.data()), DWORD(saved_.size() * 2));
        else
            RegDeleteValueW(env, L"Path");
        RegCloseKey(env);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData");
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData");
        // The base class comes last here and first in SetUp, so its state surrounds that of this
        // fixture.
        Registry::TearDown();
    }
    bool hadPath_ = false;
    DWORD type_ = 0;
    std::wstring saved_;
};

TEST_F(UserPath, ProductFolderLeavesTheOthersJoined) {
    // The records are in the 64-bit view only (SetUp), where the installer keeps them.
    SetString(HKEY_CURRENT_USER, L"Environment", L"Path",
              L"C:\\Tools;C:\\PROGRAM FILES\\Corvane\\Stowline\\bin;D:\\More");
    // RegistryView is still false at this point, so the cleaning has to find the 64-bit records
    // without the caller's help. The middle entry lies below the product folder, though written in
    // another case. It goes together with one semicolon, which leaves "C:\Tools;D:\More".
    Tool::CleanUserPath();
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Environment", L"Path"), L"C:\\Tools;D:\\More");
}

// The product folder is in this Path too, so the unchanged text shows that the value's type alone
// decides. ReadString does not expand it, which keeps the comparison exact.
TEST_F(UserPath, ExpandablePathIsLeftAlone) {
    const std::wstring path = L"C:\\Tools;C:\\Program Files\\Corvane\\Stowline";
    SetString(HKEY_CURRENT_USER, L"Environment", L"Path", path, REG_EXPAND_SZ);
    Tool::CleanUserPath();
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, L"Environment", L"Path"), path);
}

TEST(Security, SidTextsBothWays) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // Two sub-authorities, 32 and 544, under authority 5: the built-in administrators group.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, 32, 544, 0, 0, 0, 0, 0, 0, &admins));
    wchar_t text[184];
    ASSERT_TRUE(Tool::SidToText(text, admins));
    EXPECT_STREQ(text, L"S-1-5-32-544");
    // The system's own conversion agrees.
    LPWSTR oracle = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(admins, &oracle));
    EXPECT_STREQ(text, oracle);
    LocalFree(oracle);

    // The returned SID belongs to the caller, who releases it with FreeSid.
    PSID back = Tool::SidFromText(L"S-1-5-32-544");
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(EqualSid(back, admins));
    FreeSid(back);
    FreeSid(admins);

    // This authority does not fit in 32 bits, so it is written as 0x and twelve hexadecimal
    // digits, where the one above is a plain 5.
    SID_IDENTIFIER_AUTHORITY wide = {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
    PSID big = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&wide, 1, 7, 0, 0, 0, 0, 0, 0, 0, &big));
    ASSERT_TRUE(Tool::SidToText(text, big));
    EXPECT_STREQ(text, L"S-1-0x010203040506-7");
    FreeSid(big);

    // Cleared first, so that the code read afterwards must come from the refused conversion. The
    // text differs from the valid one only in its revision, 2 instead of 1.
    SetLastError(0);
    EXPECT_EQ(Tool::SidFromText(L"S-2-5-32-544"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Tool::SidFromText(L"garbage"), nullptr);
    // A null SID is reported as a failure instead of being read.
    EXPECT_FALSE(Tool::SidToText(text, nullptr));
}

TEST(DelayedDeletion, FileInUseIsDeletedAtRestart) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring path = std::wstring(temp) + L"wzt_busy_\u00e9.tmp";
    // Opened without sharing, so the file cannot be deleted at once while the request is made.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The path is passed in quotes, and the search below expects it without them. The empty
    // destination asks for a deletion instead of a move.
    EXPECT_TRUE(Tool::ScheduleMoveOrDelete((L"\"" + path + L"\"").c_str(), L"", Tool::kScheduleSourceMustExist));
    CloseHandle(file);
    // The pending operation names the file exactly, non-ASCII letter included.
    std::vector<wchar_t> data(65536);
    DWORD size = DWORD(data.size() * 2);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager",
                           L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, data.data(), &size),
              ERROR_SUCCESS);
    std::wstring all(data.data(), size / 2);
    // The null characters between the entries are still in the string, which does not disturb the
    // search because it goes by length.
    EXPECT_NE(all.find(L"\\??\\" + path), std::wstring::npos);
    DeleteFileW(path.c_str());
    // With the file gone, the flag makes the same request fail instead of scheduling a path that
    // does not exist.
    EXPECT_FALSE(Tool::ScheduleMoveOrDelete(path.c_str(), L"", Tool::kScheduleSourceMustExist));
}

}  // namespace
