// The deletion routines of the file steps and the shortcut scan, under Wine
// against real folders of the test prefix.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "support/catalog_fixture.h"
#include "support/function_patch.h"
#include "tool/steps.h"
#include "winsys/com_shortcuts.h"

namespace {

// The folder is shared by the tests and stays after them. An already existing folder makes
// CreateDirectoryW fail, which is harmless here and therefore not checked.
std::wstring TempRoot() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring root = std::wstring(temp) + L"wzt_file_steps";
    CreateDirectoryW(root.c_str(), nullptr);
    return root;
}

// Creates a one-byte file and applies the attributes after the handle is closed. The global
// qualifier on the inner call selects the Windows function instead of this helper. A failed
// assertion leaves only the helper, not the calling test.
void WriteFile(const std::wstring& path, DWORD attributes = 0) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written;
    ::WriteFile(file, "x", 1, &written, nullptr);
    CloseHandle(file);
    if (attributes) SetFileAttributesW(path.c_str(), attributes);
}

// Any failure to read the attributes counts as absence, not only a missing file.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns the list of operations Windows carries out at the next start, with each null character
// turned into a bar. A search for a path plus a bar then matches a whole entry and not the
// beginning of a longer path. A missing value, or one larger than the buffer, gives an empty
// string.
std::wstring PendingOperations() {
    std::vector<wchar_t> data(1 << 16);
    // The registry counts bytes and the vector counts two-byte characters, hence the doubling here
    // and the halving when the string is built.
    DWORD size = DWORD(data.size() * 2);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager",
                     L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ, nullptr, data.data(), &size) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring all(data.data(), size / 2);
    for (auto& c : all)
        if (!c) c = L'|';
    return all;
}

class FileSteps : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        root_ = TempRoot();
    }
    std::wstring root_;
};

// Windows refuses to delete read-only files and folders, so the tree holds both at different
// depths. The file beside the tree shows that the deletion stays inside the named folder.
TEST_F(FileSteps, TreeWithReadOnlyFilesGoesAsAWhole) {
    const std::wstring top = root_ + L"\\Corvane";
    CreateDirectoryW(top.c_str(), nullptr);
    CreateDirectoryW((top + L"\\sub").c_str(), nullptr);
    CreateDirectoryW((top + L"\\sub\\deeper").c_str(), nullptr);
    WriteFile(top + L"\\ro.exe", FILE_ATTRIBUTE_READONLY);
    WriteFile(top + L"\\sub\\deeper\\ro.dat", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    SetFileAttributesW((top + L"\\sub").c_str(), FILE_ATTRIBUTE_READONLY);
    WriteFile(root_ + L"\\beside.txt");
    Tool::DeleteFolderTree(top + L"\\");   // a trailing backslash addresses the same folder
    EXPECT_FALSE(Exists(top));
    EXPECT_TRUE(Exists(root_ + L"\\beside.txt"));
}

TEST_F(FileSteps, RelativeAndRootPathsAreNeverRemoved) {
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    // With the current directory moved here, the relative name addresses a folder that really
    // exists. Its survival then shows a refusal and not merely a failed lookup.
    SetCurrentDirectoryW(root_.c_str());
    CreateDirectoryW((root_ + L"\\relative").c_str(), nullptr);
    WriteFile(root_ + L"\\relative\\keep.txt");
    Tool::DeleteFolderTree(L"relative");
    Tool::DeleteFolderTree(L"");
    // The current directory belongs to the whole process, so it is put back before the check,
    // which uses a full path.
    SetCurrentDirectoryW(current);
    EXPECT_TRUE(Exists(root_ + L"\\relative\\keep.txt"));
}

TEST_F(FileSteps, MissingFolderOrFileIsPassedOverSilently) {
    Tool::DeleteFolderTree(root_ + L"\\absent");
    Tool::DeleteFileInFolder(root_ + L"\\absent", L"x.sys");
    EXPECT_FALSE(Tool::FolderExists(root_ + L"\\absent"));
}

// A deletion that raises: the file library records Windows failures as its
// objects' errors, so the test makes the system call itself raise one.
BOOL WINAPI RaisingDeleteFile(LPCWSTR) { throw Common::Error(1, 2, 0x40011, u"refused by the test"); }

// The failure line names the folder as given (the installer cache folder
// ends in a backslash), a backslash and the file name.
TEST_F(FileSteps, UnableToDeleteLineKeepsTheFolderAsGiven) {
    // The trailing backslash is intended: the printed line adds its own, so two stand before the
    // file name.
    const std::wstring folder = root_ + L"\\Installer\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteFile(folder + L"1a2b3c.msi");
    std::string printed;
    {
        // The patch lasts only for this block. The DeleteFileW at the end of the test needs the
        // real function again to remove the file.
        Testing::FunctionPatch patch(L"kernel32", "DeleteFileW", reinterpret_cast<const void*>(&RaisingDeleteFile));
        ASSERT_TRUE(patch.Active());
        testing::internal::CaptureStdout();
        Tool::DeleteFileInFolder(folder, L"1a2b3c.msi");
        printed = testing::internal::GetCapturedStdout();
    }
    EXPECT_TRUE(Exists(folder + L"1a2b3c.msi"));
    // The error code is printed in decimal, so 0x40011 appears as 262161 in the parentheses.
    const std::string expected = "Unable to delete " + std::string(folder.begin(), folder.end()) + "\\1a2b3c.msi(" +
                                 std::to_string(0x40011) + ")";
    // Only the first printed line is compared; the whole output is shown if the check fails.
    EXPECT_EQ(printed.substr(0, printed.find_first_of("\r\n")), expected) << printed;
    DeleteFileW((folder + L"1a2b3c.msi").c_str());
}

TEST_F(FileSteps, FolderInUseIsScheduledForRestart) {
    const std::wstring top = root_ + L"\\DVQ User";
    CreateDirectoryW(top.c_str(), nullptr);
    WriteFile(top + L"\\free.txt");
    WriteFile(top + L"\\busy.dat");
    // A share mode of 0 keeps others from deleting the file while this handle is open. It must
    // stay open across the call, otherwise nothing would be left to schedule.
    HANDLE busy = CreateFileW((top + L"\\busy.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);
    Tool::DeleteFolderOrSchedule(top);
    CloseHandle(busy);
    EXPECT_FALSE(Exists(top + L"\\free.txt"));
    EXPECT_TRUE(Exists(top + L"\\busy.dat"));
    const std::wstring pending = PendingOperations();
    EXPECT_NE(pending.find(L"\\??\\" + top + L"\\busy.dat|"), std::wstring::npos) << std::string(pending.begin(), pending.end());
    EXPECT_NE(pending.find(L"\\??\\" + top + L"|"), std::wstring::npos);
}

TEST_F(FileSteps, ShortcutScanListsTargetsAndSkipsBrokenLinks) {
    const std::wstring folder = root_ + L"\\desk";
    CreateDirectoryW(folder.c_str(), nullptr);
    Tool::ShortcutList none;
    // An empty folder gives false and leaves the list empty.
    EXPECT_FALSE(Tool::ScanShortcuts(folder, none));
    EXPECT_TRUE(none.empty());

    // S_OK, not S_FALSE, is required: it shows that COM was not yet initialised on this thread,
    // which gives the S_FALSE check at the end its meaning.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IShellLinkW* link = nullptr;
    ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                              reinterpret_cast<void**>(&link)));
    link->SetPath(L"C:\\Program Files\\Corvane\\Console\\Orvandel.exe");
    IPersistFile* file = nullptr;
    link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file));
    ASSERT_HRESULT_SUCCEEDED(file->Save((folder + L"\\Console.lnk").c_str(), TRUE));
    file->Release();
    link->Release();
    // The single byte in this file is no valid shortcut, so the scan has to pass over it and still
    // return the good one.
    WriteFile(folder + L"\\broken.lnk");

    Tool::ShortcutList found;
    EXPECT_TRUE(Tool::ScanShortcuts(folder, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().first, L"Console.lnk");
    EXPECT_EQ(found.front().second, L"C:\\Program Files\\Corvane\\Console\\Orvandel.exe");
    // COM initialised by the caller stays initialised.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    // An initialisation that returned S_FALSE counts too, so two calls are needed to balance both.
    CoUninitialize();
    CoUninitialize();
}

}  // namespace
