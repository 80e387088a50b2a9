// Steps 12 and 13: folders, files, desktop shortcuts, install locations,
// installer cache files and Start-menu folders.
//
// Every path is opened as a directory of the file library through the
// current directory, so absolute paths are used throughout.  The library
// records most failures as the last error of its objects; only raised
// errors are reported here, one "Unable to delete" line per item.
#include <windows.h>

#include <cwctype>
#include <memory>
#include <set>
#include <string>

#include "common/error.h"
#include "common/message_catalog.h"
#include "file/dir_tree.h"
#include "file/file_object.h"
#include "file/nt_dir.h"
#include "file/win32_dir.h"
#include "tool/console.h"
#include "tool/registry_records.h"
#include "tool/steps.h"
#include "winsys/com_shortcuts.h"
#include "winsys/registry_helpers.h"
#include "winsys/wow64.h"

namespace Tool {

namespace {

constexpr uint32_t kFolderAttributes = FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY;   // 0x90
constexpr uint32_t kFileAttributes = FILE_ATTRIBUTE_NORMAL;                                 // 0x80

std::u16string Text16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

// Without trailing backslashes, except for a drive root.
std::wstring Trimmed(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return path;
}

std::wstring Join(const std::wstring& folder, const std::wstring& name) {
    std::wstring base = Trimmed(folder);
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    return base + name;
}

// The folder as a directory object, or null when it does not open without
// error.
std::unique_ptr<rio_dir> OpenFolder(const std::wstring& path) {
    if (path.empty()) return nullptr;
    // The NT directories are this program's file system (the cleanup runs
    // on the NT family only).
    static const bool ntRoot = (install_nt_root_dir_factory(), true);
    (void)ntRoot;
    i_dir* current = current_dir();
    if (!current) return nullptr;
    std::unique_ptr<i_dir> dir(current->open_dir(Text16(Trimmed(path)).c_str()));
    if (!dir || dir->failed()) return nullptr;
    rio_dir* writable = dynamic_cast<rio_dir*>(dir.get());
    if (!writable) return nullptr;
    dir.release();
    return std::unique_ptr<rio_dir>(writable);
}

template <class Fn>
void ForEachEntry(rio_dir& dir, Fn fn) {
    std::unique_ptr<i_dir::iterator> it(dir.iterate_all());
    if (!it) return;
    for (; it->ok(); it->next()) {
        const char16_t* name = it->name();
        if (!name) continue;
        std::wstring text(name, name + std::char_traits<char16_t>::length(name));
        if (text == L"." || text == L"..") continue;
        fn(text, it->kind());
    }
}

// A tree is removed only at an absolute path below a drive or share root:
// a relative path (from a blank or odd installer record) would address the
// current folder, a root the whole volume.
bool IsDeletableTree(const std::wstring& folder) {
    std::wstring path = Trimmed(folder);
    if (path.compare(0, 4, L"\\\\?\\") == 0) path = path.substr(4);
    if (path.size() > 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\') return true;
    if (path.compare(0, 2, L"\\\\") == 0) {
        size_t server = path.find(L'\\', 2);
        size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        return share != std::wstring::npos && share + 1 < path.size();
    }
    return false;
}

void PrintUnableToDelete(const std::wstring& path, const Common::Error& error) {
    wout << L"Unable to delete " << path << L"(" << std::to_string(error.GetCode()).c_str() << L")" << endl;
}

const wchar_t* const kConsolePrograms[] = {L"Orvandel.exe", L"ParvellRemoteConsole.exe", L"Quistrel.exe"};

}  // namespace

void DeleteFileInFolder(const std::wstring& folder, const std::wstring& name) {
    std::unique_ptr<rio_dir> dir = OpenFolder(folder);
    if (!dir) return;
    try {
        dir->delete_file(Text16(name).c_str());
    } catch (const Common::Error& error) {
        // The folder as it was given, then "\" and the name: the installer
        // cache folder ends in a backslash and keeps it in this line.
        PrintUnableToDelete(folder + L"\\" + name, error);
    }
}

void ClearAttributesTree(const std::wstring& folder) {
    const std::wstring path = Trimmed(folder);
    size_t slash = path.rfind(L'\\');
    if (slash != std::wstring::npos) {
        if (std::unique_ptr<rio_dir> parent = OpenFolder(path.substr(0, slash == 2 ? 3 : slash)))
            parent->set_attributes(Text16(path).c_str(), kFolderAttributes);
    }
    std::unique_ptr<rio_dir> dir = OpenFolder(path);
    if (!dir) return;
    ForEachEntry(*dir, [&](const std::wstring& name, uint32_t kind) {
        if (kind == kKindDirectory)
            ClearAttributesTree(Join(path, name));
        else
            dir->set_attributes(Text16(Join(path, name)).c_str(), kFileAttributes);
    });
}

void DeleteFolderTree(const std::wstring& folder) {
    if (!IsDeletableTree(folder)) return;
    ClearAttributesTree(folder);
    std::unique_ptr<rio_dir> dir = OpenFolder(folder);
    if (!dir) return;
    try {
        remove_tree(dir.get(), false);
    } catch (const Common::Error& error) {
        PrintUnableToDelete(folder, error);
    }
}

bool FolderExists(const std::wstring& folder) {
    std::unique_ptr<rio_dir> dir = OpenFolder(folder);
    if (!dir) return false;
    std::unique_ptr<i_dir::iterator> self(dir->iterate_self());
    return self != nullptr;
}

void DeleteFolderOrSchedule(const std::wstring& folder) {
    DeleteFolderTree(folder);
    if (!FolderExists(folder)) return;
    FileSystemRedirectionOff redirection;
    if (std::unique_ptr<rio_dir> dir = OpenFolder(folder)) {
        ForEachEntry(*dir, [&](const std::wstring& name, uint32_t) {
            MoveFileExW(Join(folder, name).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        });
    }
    MoveFileExW(Trimmed(folder).c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

void DeleteConsoleShortcutsOnDesktops(const CleanupContext& context) {
    ShortcutList shortcuts;
    for (const std::wstring* folder : {&context.commonDesktopFolder, &context.desktopFolder}) {
        shortcuts.clear();
        ScanShortcuts(*folder, shortcuts);
        for (const auto& shortcut : shortcuts) {
            for (const wchar_t* program : kConsolePrograms) {
                if (shortcut.second.find(program) != std::wstring::npos) {
                    DeleteFileInFolder(*folder, shortcut.first);
                    break;
                }
            }
        }
    }
}

void DeleteFilesStep(const CleanupContext& context) {
    const char16_t* agent = Common::MessageText(Common::kMsgAgentProfileFolder);
    const std::wstring profileFolders[] = {
        context.profilesFolder + (agent ? reinterpret_cast<const wchar_t*>(agent) : L""),
        context.profilesFolder + L"\\DVQ User",
        context.profilesFolder + L"\\GZL User",
        context.profilesFolder + L"\\All Users\\Application Data\\Corvane",
    };
    // A profiles folder that could not be read leaves relative names,
    // which must not be deleted relative to the current folder.
    if (!context.profilesFolder.empty())
        for (const auto& folder : profileFolders) DeleteFolderOrSchedule(folder);

    for (const std::wstring* folder :
         {&context.brandProgramFolder, &context.brandCommonFilesFolder, &context.brandAppDataFolder})
        DeleteFolderTree(*folder);

    DeleteFileInFolder(context.systemFolder, L"dexlorin.exe");
    DeleteFileInFolder(context.driversFolder, L"pvmntr.sys");

    DeleteConsoleShortcutsOnDesktops(context);

    NameSet locations, packages, codes;
    RegistryView = RunsUnderWow64();
    ReadProductRecords(kRecordInstallLocation, locations);
    ReadProductRecords(kRecordLocalPackageName, packages);
    ReadProductRecords(kRecordProductCode, codes);
    RegistryView = false;

    InsertPrefixedEach prefixed{FromWin(context.installerCacheFolder), &locations};
    for (const auto& code : codes) prefixed(code);

    for (const auto& location : locations) DeleteFolderTree(reinterpret_cast<const wchar_t*>(location.c_str()));
    for (const auto& package : packages)
        DeleteFileInFolder(context.installerCacheFolder, reinterpret_cast<const wchar_t*>(package.c_str()));
}

void DeleteStartMenuStep(const CleanupContext& context) {
    if (!context.brandCommonStartMenuFolder.empty()) DeleteFolderTree(context.brandCommonStartMenuFolder);
    if (!context.brandStartMenuFolder.empty()) DeleteFolderTree(context.brandStartMenuFolder);
}

}  // namespace Tool
