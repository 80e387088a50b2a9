// Settings branches copied from the live registry into configuration files
// (Wine).
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "config/registry/common_win_reg_key.h"
#include "config/settings/settings_branches.h"
#include "config/tree/config_dirs.h"
#include "file/nt_dir.h"
#include "file/win32_dir.h"
#include "support/catalog_fixture.h"
#include "windows/layer.h"

using namespace Common;

namespace {

#ifdef _WIN64
// Seeds go to the 32-bit view of the registry, the one CopyBranches is expected to read in a
// 64-bit build as well. A 32-bit build needs no flag, since that view is already its default.
constexpr REGSAM kBranchesOwnView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kBranchesOwnView = 0;
#endif

// RegCreateKeyExW opens an existing key and creates missing parents, so one call seeds a path
// several levels deep.
void Seed(const wchar_t* key, const wchar_t* name, DWORD value) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_WRITE | kBranchesOwnView, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(h);
}

class Branches : public ::testing::Test {
protected:
    void SetUp() override {
        // As at the program's start: the layer and the system's directories.
        static const bool started = (Windows::StartLayer(), install_nt_root_dir_factory(), true);
        (void)started;
        Testing::EnsureProductCatalog();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\WztBranches");
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The test's name becomes part of the folder's, as in
        // wzt-branches-AFailedWriteBackIsTheResult, so one test does not read a file written by
        // another. GetTempPathW leaves a trailing backslash, so the parts are simply joined.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = std::u16string(temp, temp + wcslen(temp)) + u"wzt-branches-" + std::u16string(test.begin(), test.end());
        CreateDirectoryW(reinterpret_cast<const wchar_t*>(folder.c_str()), nullptr);
    }
    // Reads the copy back from the files in folder, not from the registry, through a configuration
    // root opened anew on each call. Null stands for a folder, root or key that could not be
    // opened. The tests use the returned key after dir and root are gone.
    std::unique_ptr<RegKey> Copied(const std::u16string& path) {
        i_dir* here = current_dir();
        std::unique_ptr<i_dir> dir(here->open_dir(folder.c_str()));
        if (!dir) return nullptr;
        std::unique_ptr<RegKey> root;
        // 0x80000002 is the value of HKEY_LOCAL_MACHINE, the root under which Seed writes.
        if (ConfigTree::OpenConfigRegKeyDefault(root, 0x80000002, dir.get()).Code()) return nullptr;
        std::unique_ptr<RegKey> key;
        if (root->OpenKey(path, key).Code()) return nullptr;
        return key;
    }
    std::u16string folder;
};

TEST_F(Branches, CopiedIntoFilesAndReadBack) {
    Seed(L"Software\\Corvane\\WztBranches\\Console", L"Width", 80);
    Seed(L"Software\\Corvane\\WztBranches\\Console\\NotCopied", L"x", 1);
    Seed(L"Software\\Corvane\\WztBranches\\General\\Deep", L"Depth", 2);
    // In this table false, false takes just the key's own values and needs the key to exist; true,
    // true takes the subkeys too and passes over a missing key.
    const std::vector<SettingsBranch> table = {
        {u"Software\\Corvane\\WztBranches\\Console", false, false},
        {u"Software\\Corvane\\WztBranches\\Missing", true, true},
        {u"Software\\Corvane\\WztBranches\\General", true, true},
    };
    const Error copied = CopyBranches(folder, table);
    ASSERT_EQ(copied.Code(), 0u) << std::hex << copied.Position() << " "
                                 << std::string(copied.GetText().begin(), copied.GetText().end());
    auto console = Copied(u"Software\\Corvane\\WztBranches\\Console");
    ASSERT_TRUE(console);
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(console->FindValue(u"Width", value).Code(), 0u);
    RegValueData data;
    ASSERT_EQ(value->Get(data, false).Code(), 0u);
    EXPECT_EQ(std::get<2>(data), 80u);
    std::unique_ptr<RegKey> none;
    EXPECT_NE(console->OpenKey(u"NotCopied", none).Code(), 0u);   // not recursive
    // General has no value of its own; finding Deep below it shows that subkeys were followed.
    EXPECT_TRUE(Copied(u"Software\\Corvane\\WztBranches\\General\\Deep"));

    // A required branch that is missing ends the copy with the open error.
    const std::vector<SettingsBranch> required = {{u"Software\\Corvane\\WztBranches\\Absent", false, false}};
    EXPECT_EQ(CopyBranches(folder, required).Code(), 0xBE0010u);
}

TEST_F(Branches, AFailedWriteBackIsTheResult) {
    Seed(L"Software\\Corvane\\WztBranches\\Console", L"Width", 80);
    // The configuration file's place is taken by a folder.
    const std::u16string blocked = folder + u"\\etc\\Corvane\\WztBranches.config";
    // CreateDirectoryW makes one level at a time, so the parents come first.
    CreateDirectoryW(reinterpret_cast<const wchar_t*>((folder + u"\\etc").c_str()), nullptr);
    CreateDirectoryW(reinterpret_cast<const wchar_t*>((folder + u"\\etc\\Corvane").c_str()), nullptr);
    CreateDirectoryW(reinterpret_cast<const wchar_t*>(blocked.c_str()), nullptr);
    // The first test copies this same entry without error, so the failure here comes from the
    // folder in the file's place.
    const std::vector<SettingsBranch> table = {{u"Software\\Corvane\\WztBranches\\Console", false, false}};
    EXPECT_NE(CopyBranches(folder, table).Code(), 0u);
}

TEST_F(Branches, BrandingNamesTheBranches) {
    // This test program carries no branding resource.
    bool raised = false;
    // Caught by hand because the code matters as well as the type: no exception, or an Error with
    // another code, leaves raised false.
    try {
        SettingsBranches();
    } catch (const Common::Error& e) {
        raised = e.GetCode() == 0xCA0008;
    }
    EXPECT_TRUE(raised);
}

}  // namespace
