// Registry and file helpers of the Windows tests: seeding keys in a chosen
// WOW64 view and reading back what the code under test left.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace TestReg {

// Seeds and reads back registry values under HKEY_LOCAL_MACHINE, and gives the tests their folders
// and plain file access. The view argument is added to the access rights when a key is opened, and
// 0 means the view of the running process. The same view has to be used for writing and reading,
// or a redirected key will seem to be missing. Setters create the key if needed and replace the
// value, while readers turn a missing key, value or file into an empty result or false.
constexpr REGSAM k64 = KEY_WOW64_64KEY;
constexpr REGSAM k32 = KEY_WOW64_32KEY;

// REG_SZ data is stored with its terminator, so the size is (length + 1) * 2 bytes: 8 for a
// three-letter string.
inline void SetString(const std::wstring& key, const wchar_t* name, const std::wstring& value, REGSAM view = 0) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
}

inline void SetDword(const std::wstring& key, const wchar_t* name, DWORD value, REGSAM view = 0) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(h);
}

// Takes the type and the bytes as they are, so a test can store data that does not suit the type
// the library expects, or lists with empty strings inside.
inline void SetBinary(const std::wstring& key, const wchar_t* name, DWORD type, const void* data, DWORD size,
                      REGSAM view = 0) {
    HKEY h;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &h, nullptr);
    RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
}

// Ends each item with a zero and the list with one more: {a, b} becomes five units, 10 bytes. An
// empty vector is stored as a single terminator.
inline void SetMulti(const std::wstring& key, const wchar_t* name, const std::vector<std::wstring>& items,
                     REGSAM view = 0) {
    std::wstring data;
    for (const std::wstring& item : items) {
        data += item;
        data += L'\0';
    }
    data += L'\0';
    SetBinary(key, name, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size() * sizeof(wchar_t)), view);
}

// Splits the list into strings. A missing key, another value type or data larger than the buffer
// gives an empty vector, so an empty result alone does not prove an empty list.
inline std::vector<std::wstring> GetMulti(const std::wstring& key, const wchar_t* name, REGSAM view = 0) {
    std::vector<std::wstring> items;
    wchar_t buffer[4096] = {};
    // Two units at the end are held back and stay zero, so at most 4094 units of data are
    // accepted.
    DWORD size = sizeof(buffer) - 2 * sizeof(wchar_t), type = 0;
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS)
        return items;
    const LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return items;
    // Every string up to the end of the data, empty ones included (pending
    // renames hold empty targets); the list's final terminator is dropped.
    const size_t units = size / sizeof(wchar_t);
    size_t at = 0;
    while (at < units) {
        // The search for the terminator stops at the end of the data, so a last string stored
        // without one is still returned.
        const size_t length = wcsnlen(buffer + at, units - at);
        // An empty string in the last unit is the list's terminator, not an entry.
        if (length == 0 && at + 1 >= units)
            break;
        items.emplace_back(buffer + at, length);
        at += length + 1;
    }
    // An empty target at the very end is dropped too: a single deletion entry reads back as its
    // source alone. Tests that need that target compare the raw value.
    if (!items.empty() && items.back().empty())
        items.pop_back();
    return items;
}

// The value is meaningful only when this returns true; with another type the variable may already
// have been written to.
inline bool GetDword(const std::wstring& key, const wchar_t* name, DWORD& value, REGSAM view = 0) {
    DWORD size = sizeof value, type = 0;
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS && type == REG_DWORD;
}

// Any failure to open counts as absent, a refused access included.
inline bool KeyExists(const std::wstring& key, REGSAM view = 0) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS)
        return false;
    RegCloseKey(h);
    return true;
}

// Opens the parent and deletes the last part of the path beneath it, so the key needs at least one
// backslash. RegDeleteTreeW takes no view, so the view comes from the parent's handle.
inline void DeleteTree(const std::wstring& key, REGSAM view = 0) {
    HKEY h;
    const size_t slash = key.rfind(L'\\');
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.substr(0, slash).c_str(), 0, KEY_ALL_ACCESS | view, &h) != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(h, key.substr(slash + 1).c_str());
    RegCloseKey(h);
}

// A unix path of the test environment ($WZT_BUILD) as Wine sees it.
inline std::wstring BuildPath(const wchar_t* relative) {
    // Wine maps drive Z: to the unix root, so /b/out with standins\setup becomes
    // Z:\b\out\standins\setup.
    const char* build = getenv("WZT_BUILD");
    std::wstring path = L"Z:";
    for (const char* p = build ? build : ""; *p; ++p)
        path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return path + L"\\" + relative;
}

// The folder of this test program, with a final "\".
inline std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder = path;
    // Adding 1 to the position keeps the final backslash.
    return folder.substr(0, folder.rfind(L'\\') + 1);
}

// A folder of the running test alone, empty, with a final "\\": under the
// temporary folder of this test's own prefix, named after the test, so
// tests running side by side never share a log file.
inline std::wstring TestLogFolder() {
    // Empties the folder on each call, so a test should call it once and keep the result.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = temp;
    if (folder.empty() || folder.back() != L'\\')
        folder += L'\\';
    folder += L"wzt-logs";
    // CreateDirectoryW makes one level at a time, so the shared parent has to come first. If it is
    // already there the call fails without effect.
    CreateDirectoryW(folder.c_str(), nullptr);
    // Null while no test is running, for example in global setup, hence the fixed name below.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "." + test->name() : "outside-tests";
    folder += L'\\';
    // Names of parameterized tests contain slashes, which would otherwise turn into further folder
    // levels.
    for (char c : name)
        folder += (c == '/' || c == '\\' || c == ':') ? L'_' : static_cast<wchar_t>(c);
    folder += L'\\';
    // A test run again in the same prefix starts from an empty folder.
    WIN32_FIND_DATAW data;
    // The pattern also finds . and .., on which DeleteFileW simply fails. If the folder does not
    // exist yet the search fails, and the folder is created below.
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do
            DeleteFileW((folder + data.cFileName).c_str());
        while (FindNextFileW(search, &data));
        FindClose(search);
    }
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

inline std::string ReadFileBytes(const std::wstring& path) {
    // Sharing for write and delete lets a log be read while another handle still has it open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::string();
    std::string text;
    char block[4096];
    DWORD got = 0;
    // A successful read of 0 bytes marks the end of the file.
    while (ReadFile(file, block, sizeof block, &got, nullptr) && got)
        text.append(block, got);
    CloseHandle(file);
    return text;
}

// Replaces an existing file completely and writes the bytes without any line-end conversion.
inline void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// The lines of a log file (CR LF or LF ends).
inline std::vector<std::string> ReadLines(const std::wstring& path) {
    std::vector<std::string> lines;
    std::string text = ReadFileBytes(path), line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    // A last line without a line end is still returned; a final line end adds no empty line.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// Keeps the low byte of each character, so it suits ASCII paths only: U+0175 would come out as the
// letter u.
inline std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);
    return out;
}

// Calls DllRegisterServer of a stand-in COM server.
inline HRESULT RegisterServer(const std::wstring& path) {
    // A failed load is reported as an HRESULT made from the Win32 error, and a library without the
    // entry point gives E_NOINTERFACE, so callers need only one check.
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module)
        return HRESULT_FROM_WIN32(GetLastError());
    using Register = HRESULT(WINAPI*)();
    auto entry = reinterpret_cast<Register>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    return entry ? entry() : E_NOINTERFACE;
}

}  // namespace TestReg
