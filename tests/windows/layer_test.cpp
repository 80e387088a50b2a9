/*
 * Checks the table of Windows functions that is resolved at run time, and the two layer classes
 * that offer Windows calls to the program. The first tests hide chosen functions from the table
 * and look at the fallback or failure that results. The next group calls Layer9x beside the wide
 * Windows function and compares texts, counts and error codes. The table and the current layer are
 * shared by the whole process, so a test that changes them has to put them back. The last tests
 * take the text conversions on their own.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cwchar>
#include <string>
#include <vector>

#include "windows/layer.h"

namespace {

// Resolves like a running system except for the names in `g_missing`.
std::vector<std::string> g_missing;

// Hides a function by its exact export name, whatever the module. Hiding "Process32FirstW"
// therefore leaves "Process32First" available, and a test that wants both gone has to list both.
FARPROC ResolveWithout(const char* module, const char* name) {
    for (const auto& m : g_missing)
        if (m == name) return nullptr;
    return Windows::ResolveFromLoadedModule(module, name);
}

// Lets a test rebuild the table with gaps and puts the full table back afterwards, even when the
// test has failed half way.
class LayerFixture : public ::testing::Test {
protected:
    void TearDown() override {
        g_missing.clear();
        // Called without an argument, this uses the default resolver and fills in again the
        // entries that were hidden.
        Windows::ResolveEntryPoints();
    }
    static void ResolveMissing(std::vector<std::string> names) {
        // The list must be set first, because ResolveWithout reads it while the table is being
        // filled.
        g_missing = std::move(names);
        Windows::ResolveEntryPoints(ResolveWithout);
    }
};

const wchar_t kTestKey[] = L"Software\\WztLayerTest";

// Looks in the default view under HKEY_CURRENT_USER through the real API, so the layer's own
// result is checked independently.
bool KeyExists(const wchar_t* path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A failed ASSERT leaves only this helper and not the test that called it. A test that depends on
// the key can check for it again, as the first deletion test does.
void CreateKey(const wchar_t* path) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// ---- resolved entry points and their fallbacks ------------------------------

TEST_F(LayerFixture, StartUpResolvesTheOptionalEntryPoints) {
    Windows::ResolveEntryPoints();
    const auto& e = Windows::ResolvedEntryPoints();
    EXPECT_NE(e.Process32FirstW, nullptr);
    EXPECT_NE(e.Process32FirstA, nullptr);
    EXPECT_NE(e.GetNativeSystemInfo, nullptr);
    EXPECT_NE(e.RegDeleteKeyExW, nullptr);
    EXPECT_NE(e.SHGetFileInfoW, nullptr);
    EXPECT_NE(e.CredReadW, nullptr);
}

// With the view-aware function hidden, the layer must still delete the key, ignoring the requested
// 64-bit view.
TEST_F(LayerFixture, MissingViewAwareDeletionDeletesInTheDefaultView) {
    ResolveMissing({"RegDeleteKeyExW"});
    // Makes sure the entry is really gone from the table. If it were still there, the deletion
    // would succeed without ever using the fallback.
    ASSERT_EQ(Windows::ResolvedEntryPoints().RegDeleteKeyExW, nullptr);
    CreateKey(kTestKey);
    ASSERT_TRUE(KeyExists(kTestKey));
    Windows::LayerNT layer;
    EXPECT_EQ(layer.RegDeleteKeyEx(HKEY_CURRENT_USER, kTestKey, KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(kTestKey));
}

// The counterpart with the function present. No view flag is passed, so the key goes from the same
// default view in which it was created.
TEST_F(LayerFixture, ViewAwareDeletionWhenPresent) {
    Windows::ResolveEntryPoints();
    CreateKey(kTestKey);
    Windows::LayerNT layer;
    EXPECT_EQ(layer.RegDeleteKeyEx(HKEY_CURRENT_USER, kTestKey, 0, 0), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(kTestKey));
}

TEST_F(LayerFixture, MissingRedirectionSwitchesFailAndLeaveTheArgument) {
    ResolveMissing({"Wow64DisableWow64FsRedirection", "Wow64RevertWow64FsRedirection"});
    Windows::LayerNT layer;
    // A recognisable marker, never a real state. A failing call that wrote to the argument would
    // change it, and a caller could later hand that value to the revert call.
    PVOID saved = reinterpret_cast<PVOID>(0x1234);
    EXPECT_FALSE(layer.Wow64DisableWow64FsRedirection(&saved));
    EXPECT_EQ(saved, reinterpret_cast<PVOID>(0x1234));
    EXPECT_FALSE(layer.Wow64RevertWow64FsRedirection(saved));
}

// The fallback must give what GetSystemInfo gives. The processor architecture is the telling
// field: in a 32-bit process on 64-bit Windows the native call would report a different one.
TEST_F(LayerFixture, MissingNativeSystemInfoFallsBackToTheEmulatedOne) {
    ResolveMissing({"GetNativeSystemInfo"});
    Windows::LayerNT layer;
    SYSTEM_INFO mine{}, system{};
    layer.GetNativeSystemInfo(&mine);
    GetSystemInfo(&system);
    EXPECT_EQ(mine.dwPageSize, system.dwPageSize);
    EXPECT_EQ(mine.dwNumberOfProcessors, system.dwNumberOfProcessors);
    EXPECT_EQ(mine.wProcessorArchitecture, system.wProcessorArchitecture);
}

TEST_F(LayerFixture, MissingResolvedEntriesFailWithTheirOwnKindOfResult) {
    // Both spellings of the process call are hidden, because the wide layer needs one and the
    // narrow layer the other.
    ResolveMissing({"SHGetFileInfoW", "Process32FirstW", "Process32First", "CredReadW",
                    "GetFileVersionInfoSizeW", "CredFree"});
    Windows::LayerNT nt;
    SHFILEINFOW info{};
    // Cleared first, so that the code read below can only come from the layer's call.
    SetLastError(0);
    // Each call fails in the way its return type allows: a zero result here and for the version
    // size, FALSE for the process and credential calls.
    EXPECT_EQ(nt.SHGetFileInfo(L"C:\\", 0, &info, sizeof info, SHGFI_DISPLAYNAME), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    EXPECT_FALSE(nt.Process32First(nullptr, &entry));
    PCREDENTIALW credential = nullptr;
    EXPECT_FALSE(nt.CredRead(L"x", CRED_TYPE_GENERIC, 0, &credential));
    EXPECT_EQ(nt.GetFileVersionInfoSize(L"kernel32.dll", nullptr), 0u);
    nt.CredFree(nullptr);   // nothing to call, nothing happens
    Windows::Layer9x x9;
    EXPECT_FALSE(x9.Process32First(nullptr, &entry));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
}

// CreateLayer hands over an object that the caller deletes. InitLayer replaces the current layer,
// and the test does not delete the Layer9x it passes in.
TEST_F(LayerFixture, ChoosesTheWideLayerOnTheNtFamily) {
    std::unique_ptr<Windows::LayerNT> layer(Windows::CreateLayer());
    EXPECT_EQ(dynamic_cast<Windows::Layer9x*>(layer.get()), nullptr);
    Windows::InitLayer(new Windows::Layer9x);
    EXPECT_NE(dynamic_cast<Windows::Layer9x*>(&Windows::Layer()), nullptr);
    // Null brings back the default choice. Without this call the narrow layer would stay in place
    // for the tests that follow.
    Windows::InitLayer(nullptr);
    EXPECT_EQ(dynamic_cast<Windows::Layer9x*>(&Windows::Layer()), nullptr);
}

// ---- the narrow layer answers as the wide calls do ------------------------------

class NarrowLayer : public LayerFixture {
protected:
    // Fills the table with the real functions, so the narrow layer has its process calls at hand.
    void SetUp() override { Windows::ResolveEntryPoints(); }
    Windows::Layer9x x9;
};

TEST_F(NarrowLayer, Folders) {
    wchar_t mine[MAX_PATH] = {}, wide[MAX_PATH] = {};
    // 7 is too small for most folders, and still the whole path is expected. The buffer must
    // therefore always have room for a full path.
    DWORD n = x9.GetCurrentDirectory(7, mine);   // the caller's length is not consulted
    EXPECT_EQ(n, GetCurrentDirectoryW(MAX_PATH, wide));
    EXPECT_STREQ(mine, wide);

    EXPECT_EQ(x9.GetWindowsDirectory(mine, MAX_PATH), GetWindowsDirectoryW(wide, MAX_PATH));
    EXPECT_STREQ(mine, wide);
    EXPECT_EQ(x9.GetSystemDirectory(mine, MAX_PATH), GetSystemDirectoryW(wide, MAX_PATH));
    EXPECT_STREQ(mine, wide);
    EXPECT_EQ(x9.GetTempPath(MAX_PATH, mine), GetTempPathW(MAX_PATH, wide));
    EXPECT_STREQ(mine, wide);

    wchar_t drives[256] = {}, wide_drives[256] = {};
    DWORD d = x9.GetLogicalDriveStrings(256, drives);
    ASSERT_EQ(d, GetLogicalDriveStringsW(256, wide_drives));
    EXPECT_EQ(std::memcmp(drives, wide_drives, (d + 1) * sizeof(wchar_t)), 0);
    EXPECT_EQ(x9.GetDriveType(L"C:\\"), GetDriveTypeW(L"C:\\"));

    wchar_t* part = nullptr;
    wchar_t* wide_part = nullptr;
    DWORD f = x9.GetFullPathName(L"C:\\windows\\..\\dir\\name.txt", MAX_PATH, mine, &part);
    EXPECT_EQ(f, GetFullPathNameW(L"C:\\windows\\..\\dir\\name.txt", MAX_PATH, wide, &wide_part));
    EXPECT_STREQ(mine, wide);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part - mine, wide_part - wide);
    EXPECT_STREQ(part, L"name.txt");
}

// Takes one file through its whole life with the narrow calls and checks their effect with the
// wide ones. The folder name contains spaces on purpose of the path handling being exercised with
// them.
TEST_F(NarrowLayer, FilesThroughTheNarrowCalls) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring dir = std::wstring(temp) + L"wzt layer test";
    std::wstring file = dir + L"\\f.txt";
    ASSERT_TRUE(x9.CreateDirectory(dir.c_str(), nullptr));
    HANDLE h = x9.CreateFile(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "hello", 5, &written, nullptr);
    CloseHandle(h);
    EXPECT_EQ(x9.GetFileAttributes(file.c_str()), GetFileAttributesW(file.c_str()));
    EXPECT_TRUE(x9.SetFileAttributes(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    // Windows refuses to delete a read-only file, so the attribute has to go before the deletion
    // further down.
    EXPECT_TRUE(x9.SetFileAttributes(file.c_str(), FILE_ATTRIBUTE_NORMAL));

    WIN32_FIND_DATAW found{};
    HANDLE find = x9.FindFirstFile((dir + L"\\*").c_str(), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> names;
    // The first entry is already in place when the loop starts. The listing also contains the "."
    // and ".." entries, which is why f.txt is looked for by name.
    do {
        names.push_back(found.cFileName);
        if (std::wstring(found.cFileName) == L"f.txt") {
            EXPECT_EQ(found.nFileSizeLow, 5u);
        }
    } while (x9.FindNextFile(find, &found));
    FindClose(find);
    EXPECT_NE(std::find(names.begin(), names.end(), L"f.txt"), names.end());

    // Renames at restart are the 9x family's own business: nothing happens.
    EXPECT_TRUE(x9.MoveFileEx(file.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    // The call above reported success, yet the file must still be there, since the rest of the
    // test copies and deletes it.
    EXPECT_NE(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);

    std::wstring copy = dir + L"\\g.txt";
    EXPECT_TRUE(x9.CopyFile(file.c_str(), copy.c_str(), TRUE));
    EXPECT_TRUE(x9.DeleteFile(copy.c_str()));
    EXPECT_TRUE(x9.DeleteFile(file.c_str()));
    // The second deletion has to fail, and the error code must survive whatever the layer does
    // after the narrow call.
    EXPECT_FALSE(x9.DeleteFile(file.c_str()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Works only on an empty folder, so it also confirms that both files are gone.
    EXPECT_TRUE(x9.RemoveDirectory(dir.c_str()));
}

// Writes through the narrow layer and reads with the wide API, then the other way round. Texts
// must change width in both directions, while numbers must pass through untouched.
TEST_F(NarrowLayer, RegistryTextsAreWidened) {
    HKEY key;
    ASSERT_EQ(x9.RegCreateKeyEx(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const wchar_t text[] = L"value text";
    // The size counts bytes of wide text with its NUL: 11 units, 22 bytes. The layer has to turn
    // that into 11 narrow bytes.
    ASSERT_EQ(x9.RegSetValueEx(key, L"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               sizeof text),
              ERROR_SUCCESS);
    DWORD dword = 42;
    ASSERT_EQ(x9.RegSetValueEx(key, L"Number", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dword), 4),
              ERROR_SUCCESS);

    // What the system stored, read back through the wide call.
    wchar_t stored[64] = {};
    DWORD type = 0, bytes = sizeof stored;
    // Reading back through the layer alone would hide an error made the same way in both
    // directions, so the stored text is checked with the wide call first.
    ASSERT_EQ(RegQueryValueExW(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(stored), &bytes),
              ERROR_SUCCESS);
    EXPECT_STREQ(stored, text);

    wchar_t back[64] = {};
    type = REG_SZ;
    bytes = sizeof back;
    ASSERT_EQ(x9.RegQueryValueEx(key, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(back), &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_STREQ(back, text);
    EXPECT_EQ(bytes, sizeof text);   // the narrow count doubled

    DWORD number = 0;
    type = 0;
    bytes = sizeof number;
    ASSERT_EQ(x9.RegQueryValueEx(key, L"Number", nullptr, &type, reinterpret_cast<BYTE*>(&number),
                                 &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(number, 42u);
    EXPECT_EQ(bytes, 4u);

    // A list of texts is widened whole.
    const wchar_t list[] = L"one\0two\0";
    // The literal adds one NUL of its own, which gives the list its closing empty text: 9 units,
    // 18 bytes.
    ASSERT_EQ(RegSetValueExW(key, L"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                             sizeof list),
              ERROR_SUCCESS);
    wchar_t list_back[16];
    // The filler makes sure that the zeros found later were written by the call and were not there
    // from the start.
    std::wmemset(list_back, L'#', 16);
    type = REG_MULTI_SZ;
    bytes = sizeof list_back;
    ASSERT_EQ(x9.RegQueryValueEx(key, L"List", nullptr, &type, reinterpret_cast<BYTE*>(list_back),
                                 &bytes),
              ERROR_SUCCESS);
    EXPECT_EQ(bytes, sizeof list);
    EXPECT_EQ(std::wmemcmp(list_back, list, sizeof list / sizeof list[0]), 0);
    // Asking for the size alone gives the widened size.
    type = REG_SZ;
    bytes = 0;
    EXPECT_EQ(x9.RegQueryValueEx(key, L"Name", nullptr, &type, nullptr, &bytes), ERROR_SUCCESS);
    // The caller sizes its buffer from this answer, so it must be the 22 bytes of the wide text
    // and not the 11 that the narrow call counts.
    EXPECT_EQ(bytes, sizeof text);
    // Leaves only Name and Number for the enumeration below.
    EXPECT_EQ(x9.RegDeleteValue(key, L"List"), ERROR_SUCCESS);

    // Enumeration: names out, REG_SZ data widened; a small buffer gives 1.
    bool saw_name = false;
    for (DWORD i = 0;; ++i) {
        wchar_t name[32];
        // Both sizes are overwritten by each call and therefore have to start from the full
        // buffers in every round.
        DWORD name_size = 32;
        BYTE data[64];
        DWORD data_size = sizeof data;
        LONG r = x9.RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &data_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        if (std::wstring(name) == L"Name") {
            saw_name = true;
            // The length of the name comes back without its NUL, whereas the data size below
            // includes it.
            EXPECT_EQ(name_size, 4u);
            EXPECT_EQ(type, DWORD(REG_SZ));
            EXPECT_EQ(data_size, sizeof text);
            EXPECT_STREQ(reinterpret_cast<wchar_t*>(data), text);
            // The narrow text fits, the widened one does not.
            DWORD small = 12;
            // The call before left 4 here, too little for the name and its NUL. Set back, the data
            // buffer is the only thing that is too small.
            name_size = 32;
            // 12 bytes hold the 11 narrow ones but not the 22 after widening. The layer answers
            // with a plain 1 in this case, not with ERROR_MORE_DATA.
            EXPECT_EQ(x9.RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &small), 1);
        }
    }
    EXPECT_TRUE(saw_name);

    HKEY sub;
    ASSERT_EQ(x9.RegCreateKeyEx(key, L"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    wchar_t child[32];
    DWORD child_size = 32;
    ASSERT_EQ(x9.RegEnumKeyEx(key, 0, child, &child_size, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(child, L"Child");
    EXPECT_EQ(child_size, 5u);
    // The child has to go first, because RegDeleteKey refuses a key that still has sub-keys.
    // Values are no obstacle: Number is still there when the parent is deleted.
    EXPECT_EQ(x9.RegDeleteKey(key, L"Child"), ERROR_SUCCESS);
    EXPECT_EQ(x9.RegDeleteValue(key, L"Name"), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(x9.RegOpenKeyEx(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(x9.RegDeleteKey(HKEY_CURRENT_USER, kTestKey), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(kTestKey));
}

TEST_F(NarrowLayer, EnvironmentAndModule) {
    ASSERT_TRUE(x9.SetEnvironmentVariable(L"WZT_LAYER", L"abc"));
    wchar_t value[16] = {};
    // The count leaves out the NUL, so "abc" gives 3. The expansion below counts it, so "[abc]"
    // gives 6.
    EXPECT_EQ(x9.GetEnvironmentVariable(L"WZT_LAYER", value, 16), 3u);
    EXPECT_STREQ(value, L"abc");
    wchar_t expanded[64] = {}, wide[64] = {};
    DWORD n = x9.ExpandEnvironmentStrings(L"[%WZT_LAYER%]", expanded, 64);
    EXPECT_EQ(n, ExpandEnvironmentStringsW(L"[%WZT_LAYER%]", wide, 64));
    EXPECT_STREQ(expanded, L"[abc]");

    wchar_t module[MAX_PATH], wide_module[MAX_PATH];
    EXPECT_EQ(x9.GetModuleFileName(nullptr, module, MAX_PATH),
              GetModuleFileNameW(nullptr, wide_module, MAX_PATH));
    EXPECT_STREQ(module, wide_module);

    HMODULE library = x9.LoadLibrary(L"version.dll");
    EXPECT_NE(library, nullptr);
    // Gives back the reference that LoadLibrary added.
    if (library) FreeLibrary(library);
}

TEST_F(NarrowLayer, NamesOfTheMachineAndTheUser) {
    wchar_t mine[64] = {}, wide[64] = {};
    DWORD mine_size = 64, wide_size = 64;
    ASSERT_TRUE(x9.GetComputerName(mine, &mine_size));
    ASSERT_TRUE(GetComputerNameW(wide, &wide_size));
    EXPECT_STREQ(mine, wide);
    EXPECT_EQ(mine_size, wide_size);
    // The calls above have replaced both sizes with the length of the computer name, so the full
    // buffer size is set again.
    mine_size = wide_size = 64;
    ASSERT_TRUE(x9.GetUserName(mine, &mine_size));
    ASSERT_TRUE(GetUserNameW(wide, &wide_size));
    EXPECT_STREQ(mine, wide);
    // Windows counts the NUL for the user name but not for the computer name. Comparing with the
    // wide call covers both rules.
    EXPECT_EQ(mine_size, wide_size);

    wchar_t temp[MAX_PATH], name[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // With 0 as the number Windows picks a free name and also creates the file. The short path
    // below needs an existing file, and the test has to delete it at the end.
    UINT unique = x9.GetTempFileName(temp, L"wzt", 0, name);
    ASSERT_NE(unique, 0u);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // name begins with the folder.
    EXPECT_EQ(std::wstring(name).rfind(temp, 0), 0u);
    EXPECT_NE(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);
    wchar_t short_mine[MAX_PATH] = {}, short_wide[MAX_PATH] = {};
    EXPECT_EQ(x9.GetShortPathName(name, short_mine, MAX_PATH),
              GetShortPathNameW(name, short_wide, MAX_PATH));
    EXPECT_STREQ(short_mine, short_wide);
    DeleteFileW(name);
}

// With the allocate flag the buffer argument is really the address of a pointer. The layer must
// store a wide text there that the caller can release with LocalFree, as with the wide call.
TEST_F(NarrowLayer, FormatMessageAllocatesAWideBuffer) {
    wchar_t* text = nullptr;
    DWORD n = x9.FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, ERROR_FILE_NOT_FOUND, 0,
                               reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    ASSERT_NE(n, 0u);
    ASSERT_NE(text, nullptr);
    wchar_t* wide = nullptr;
    DWORD w = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<LPWSTR>(&wide), 0,
                             nullptr);
    EXPECT_EQ(n, w);
    EXPECT_STREQ(text, wide);
    LocalFree(text);
    LocalFree(wide);

    wchar_t into[8];
    // The ignore-inserts flag is not set and no arguments are given. The six characters must still
    // come out unchanged, "%1" included.
    n = x9.FormatMessage(FORMAT_MESSAGE_FROM_STRING, L"abc %1", 0, 0, into, 8, nullptr);
    EXPECT_EQ(n, 6u);
    EXPECT_STREQ(into, L"abc %1");   // inserts are left as they stand
}

TEST_F(NarrowLayer, LocaleTexts) {
    wchar_t mine[64] = {}, wide[64] = {};
    int n = x9.GetLocaleInfo(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, mine, 64);
    EXPECT_EQ(n, GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SENGLANGUAGE, wide, 64));
    EXPECT_STREQ(mine, wide);
    SYSTEMTIME when{};
    when.wYear = 2001;
    when.wMonth = 9;
    when.wDay = 9;
    when.wHour = 1;
    when.wMinute = 46;
    // The count includes the NUL: ten characters for the date make 11.
    n = x9.GetDateFormat(LOCALE_SYSTEM_DEFAULT, 0, &when, L"yyyy-MM-dd", mine, 64);
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(mine, L"2001-09-09");
    // The quotes keep the colon as it is, so the locale's own time separator does not come into
    // play.
    n = x9.GetTimeFormat(LOCALE_SYSTEM_DEFAULT, 0, &when, L"HH':'mm", mine, 64);
    EXPECT_STREQ(mine, L"01:46");
    // Two decimals, a leading zero and groups of three, with both separators given, so the result
    // does not depend on the machine's settings. 1234567.891 becomes 1,234,567.89, which is 12
    // characters and 13 with the NUL.
    NUMBERFMTW format{2, 1, 3, const_cast<LPWSTR>(L"."), const_cast<LPWSTR>(L","), 1};
    n = x9.GetNumberFormat(LOCALE_SYSTEM_DEFAULT, 0, L"1234567.891", &format, mine, 64);
    EXPECT_STREQ(mine, L"1,234,567.89");
    EXPECT_EQ(n, 13);
}

// The wide entry must be filled from the narrow list. The test looks for its own process, the one
// entry sure to be in the snapshot.
TEST_F(NarrowLayer, ProcessListThroughTheNarrowToolhelp) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL ok = x9.Process32First(snapshot, &entry); ok; ok = x9.Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            found = true;
            EXPECT_EQ(std::wstring(entry.szExeFile).find(L".exe") != std::wstring::npos, true);
        }
    CloseHandle(snapshot);
    EXPECT_TRUE(found);
}

// ---- conversions ---------------------------------------------------------------

TEST(Conversions, AnsiToWideStopsAtTheFirstNul) {
    // The NUL in the middle is the point: the result is 3, for "ab" and its NUL, and the filler
    // behind it shows that nothing more was written.
    const char list[] = {'a', 'b', 0, 'c', 'd', 0};
    wchar_t out[8];
    std::wmemset(out, L'#', 8);
    EXPECT_EQ(Windows::AnsiToWide(out, 8, list, sizeof list), 3);
    EXPECT_STREQ(out, L"ab");
    EXPECT_EQ(out[3], L'#');
    // Without a NUL in the given size the whole size is converted.
    EXPECT_EQ(Windows::AnsiToWide(out, 8, "xyz", 2), 2);
    EXPECT_EQ(out[0], L'x');
    EXPECT_EQ(out[1], L'y');
}

TEST(Conversions, NarrowCopies) {
    char* narrow = nullptr;
    Windows::NewAnsiFromWide(&narrow, L"text");
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "text");
    // The copy belongs to the caller and is released with delete[]. The pointer keeps its old
    // value, so the null found after the next call must have been written by that call.
    delete[] narrow;
    Windows::NewAnsiFromWide(&narrow, nullptr);
    EXPECT_EQ(narrow, nullptr);
    wchar_t* wide = nullptr;
    Windows::NewWideFromAnsi(&wide, "text");
    ASSERT_NE(wide, nullptr);
    EXPECT_STREQ(wide, L"text");
    delete[] wide;
    char bytes[8];
    // Five units are offered, but the copy ends with the first NUL, which is counted: "ab" gives
    // 3.
    EXPECT_EQ(Windows::WideToAnsi(bytes, 8, L"ab\0cd", 5), 3);
    EXPECT_STREQ(bytes, "ab");
}

// No code page is involved. 0x0142 becomes 0x42, the letter B, where a real conversion would look
// for a matching character.
TEST(Conversions, NarrowFromWideCutsEveryUnitToItsLowByte) {
    const wchar_t text[] = {0x00C4, 0x0142, L'a', 0};
    auto copy = Windows::NarrowFromWide(text, 3);
    ASSERT_TRUE(copy);
    // Plain char may be signed, and 0xC4 would then compare as a negative number, hence the cast.
    EXPECT_EQ(uint8_t(copy[0]), 0xC4);
    EXPECT_EQ(uint8_t(copy[1]), 0x42);
    EXPECT_EQ(copy[2], 'a');
    // Three units were asked for, and the copy carries a terminator behind them.
    EXPECT_EQ(copy[3], 0);
    EXPECT_FALSE(Windows::NarrowFromWide(nullptr, 3));
}

}  // namespace
