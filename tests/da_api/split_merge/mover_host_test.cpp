// The trial open of a mover list over a folder of the running system (not
// one of the program's drivers): a file another handle holds without
// sharing counts as in use; the others do not.  Windows only (under Wine in
// the tests).
#include <gtest/gtest.h>

#if defined(_WIN32)

#include <windows.h>

#include <string>

#include "da_api/split_merge/mover_list.h"
#include "file/nt_dir.h"

namespace {

using namespace parter_operation;

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }

std::u16string g_folder;

rio_dir* OpenHostFolder(uint64_t) { return new winnt_dir(g_folder); }

bool WriteHostFile(const std::u16string& path, const char* text) {
    HANDLE file = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, text, DWORD(std::strlen(text)), &written, nullptr) != 0;
    return CloseHandle(file) != 0 && ok;
}

TEST(MoverHostFolder, TrialOpenFindsAFileInUse) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    g_folder = U(temp) + u"wzt-mover-" + U(std::to_wstring(GetCurrentProcessId()).c_str()) + u"\\";
    ASSERT_TRUE(CreateDirectoryW(W(g_folder), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(WriteHostFile(g_folder + u"FREE.TXT", "free"));
    ASSERT_TRUE(WriteHostFile(g_folder + u"HELD.TXT", "held"));
    // Another handle holds the file and shares nothing.
    HANDLE held = CreateFileW(W(g_folder + u"HELD.TXT"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Mounter::SetRootOpener(&OpenHostFolder);
    {
        Mounter source(1), destination(2);
        EXPECT_FALSE(source.IsOurDriver());
        MoverListImpl list(source, destination);
        list.AddPath(u"FREE.TXT");
        list.AddPath(u"HELD.TXT");
        ASSERT_TRUE(list.Prepare());
        const SimpleMoverList& simple = *list.List();
        EXPECT_EQ(simple.GetInUseCount(), 1u);
        const MoverEntryStore& store = simple.Store();
        ASSERT_EQ(store.EntryCount(), 2u);
        for (uint32_t i = 0; i < store.EntryCount(); ++i) {
            const MoverEntry* entry = store.EntryAt(i);
            EXPECT_EQ((entry->info.flags & kObjectInUse) != 0, entry->name == u"HELD.TXT") << i;
        }
        list.UmountAll();
    }
    Mounter::SetRootOpener(nullptr);
    CloseHandle(held);
    DeleteFileW(W(g_folder + u"FREE.TXT"));
    DeleteFileW(W(g_folder + u"HELD.TXT"));
    RemoveDirectoryW(W(g_folder));
}

}  // namespace

#endif
