/*
 * Lists the targets of a folder's shortcut files through the shell's link object, inside a
 * ComScope. ScanShortcuts makes one link object, loads one file after another into it through its
 * IPersistFile interface and asks it for the path. The result tells whether a shortcut file was
 * found, not whether its target could be read.
 */
#include "winsys/com_shortcuts.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "common/error.h"

#define WZT_SOURCE_ID 0x00C02127

namespace Tool {

ComScope::ComScope() {
    HRESULT result = CoInitialize(nullptr);
    if (result != S_OK && result != S_FALSE) {
        Common::Error error(WZT_SITE(1), Common::kErrorNotSupported, "Unable to initialize COM+");
        error.AddHResultCause(uint32_t(result));
        throw error;
    }
    uninitialize_ = result == S_OK;
}

ComScope::~ComScope() {
    if (uninitialize_) CoUninitialize();
}

bool ScanShortcuts(const std::wstring& folder, ShortcutList& list) {
    // Declared first, so that it is destroyed after both interfaces have been released.
    ComScope com;
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link))))
        return false;
    IPersistFile* file = nullptr;
    if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        link->Release();
        return false;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*.lnk").c_str(), &found);
    bool result = search != INVALID_HANDLE_VALUE;
    if (result) {
        wchar_t target[MAX_PATH] = {};
        do {
            std::wstring path = folder + L"\\" + found.cFileName;
            // In a do loop, continue jumps to the FindNextFileW test, so an unreadable shortcut is
            // skipped and the search goes on.
            if (FAILED(file->Load(path.c_str(), 0))) continue;
            if (FAILED(link->GetPath(target, MAX_PATH, nullptr, SLGP_UNCPRIORITY))) continue;
            list.emplace_back(found.cFileName, target);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    file->Release();
    link->Release();
    return result;
}

}  // namespace Tool
