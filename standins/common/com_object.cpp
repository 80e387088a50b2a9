/*
 * Writes and deletes the registry keys through which COM finds an in-process server, and appends
 * log lines to a file named in the registry. Registration goes through SetString one value at a
 * time and stops at the first failure. Logging converts each line to UTF-8 and gives up silently
 * when the file is not configured or cannot be opened.
 */
#include "com_object.h"

namespace {

// The braced form takes 38 characters and a terminator, so 64 is ample.
std::wstring GuidString(REFCLSID clsid) {
    wchar_t text[64] = {};
    StringFromGUID2(clsid, text, 64);
    return text;
}

// Creates the key if it is absent. A null name sets the key's default value.
LONG SetString(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle;
    LONG rc = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    // REG_SZ data counts its terminator: "Both" is stored as (4 + 1) * 2 = 10 bytes.
    rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return rc;
}

}  // namespace

HRESULT RegisterInprocServer(HMODULE module, REFCLSID clsid, const wchar_t* progId) {
    wchar_t path[MAX_PATH] = {};
    if (!GetModuleFileNameW(module, path, MAX_PATH))
        return HRESULT_FROM_WIN32(GetLastError());
    const std::wstring classKey = L"CLSID\\" + GuidString(clsid);
    LONG rc = SetString(HKEY_CLASSES_ROOT, classKey, nullptr, progId);
    if (rc == ERROR_SUCCESS)
        rc = SetString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", nullptr, path);
    if (rc == ERROR_SUCCESS)
        rc = SetString(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", L"ThreadingModel", L"Both");
    if (rc == ERROR_SUCCESS)
        rc = SetString(HKEY_CLASSES_ROOT, classKey + L"\\ProgID", nullptr, progId);
    if (rc == ERROR_SUCCESS)
        rc = SetString(HKEY_CLASSES_ROOT, std::wstring(progId) + L"\\CLSID", nullptr, GuidString(clsid));
    // ERROR_SUCCESS maps to S_OK. After a failure the values already written stay in place.
    return HRESULT_FROM_WIN32(rc);
}

HRESULT UnregisterInprocServer(REFCLSID clsid, const wchar_t* progId) {
    // Results are ignored, so unregistering twice still succeeds.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + GuidString(clsid)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, progId);
    return S_OK;
}

std::string ToUtf8(const std::wstring& text) {
    // WideCharToMultiByte treats a length of 0 as an error, so empty text must not reach it.
    if (text.empty())
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

void AppendStandinLog(const wchar_t* key, const wchar_t* valueName, const std::wstring& line) {
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof(path) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, valueName, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
        return;
    // Append access alone makes each write land at the end of the file, and the sharing flags let
    // a test read the log meanwhile.
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    const std::string bytes = ToUtf8(line) + "\r\n";
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}
