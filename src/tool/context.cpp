/*
 * Turns the command line into the switches of a cleanup run, then collects the folders for it. The
 * constructor parses first and throws unless clean is set, so neither the Windows version nor a
 * folder is queried for a run that was not asked for. A path that cannot be extended also throws,
 * which leaves no half-filled context behind.
 */
#include "tool/context.h"

#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <userenv.h>

#include "common/error.h"
#include "common/message_catalog.h"
#include "tool/console.h"
#include "winsys/wow64.h"

#define WZT_SOURCE_ID 0x00C02101

namespace Tool {

namespace {

// Counted in wide characters, not bytes; SHGetFolderPathW needs room for at least MAX_PATH (260).
constexpr DWORD kFolderBufferUnits = 261;

// A failed query leaves the folder empty.
std::wstring ShellFolder(int csidl) {
    wchar_t buffer[kFolderBufferUnits] = {};
    if (FAILED(SHGetFolderPathW(nullptr, Wow64FolderId(csidl), nullptr, SHGFP_TYPE_CURRENT, buffer)))
        return std::wstring();
    return buffer;
}

}  // namespace

CleanupContext::CleanupContext(int argc, wchar_t** argv) {
    ParseOptions(argc, argv);
    if (!clean) throw Common::Error(WZT_SITE(1), Common::kErrorCancelled, "Nothing to do");

    OSVERSIONINFOW version = {};
    // GetVersionExW fails unless the structure's size is set beforehand.
    version.dwOSVersionInfoSize = sizeof version;   // 276
    if (!GetVersionExW(&version) || version.dwMajorVersion <= 4)
        throw Common::Error(WZT_SITE(2), Common::kErrorNotSupported, "Unsupported OS version.");

    FillFolders();
}

void CleanupContext::ParseOptions(int argc, wchar_t** argv) {
    bool seenFrzcore = false, seenKvt = false, seenQuiet = false, seenClean = false;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* arg = argv[i];
        // Points at the flag of the matched option, so one test catches both unknown and repeated
        // arguments, and the address later tells which option it was. With "--clean --quiet
        // --quiet" the third argument finds its flag set, clears clean and ends the loop.
        bool* seen = nullptr;
        if (wcscmp(arg, L"--keep-frzcore") == 0) seen = &seenFrzcore;
        else if (wcscmp(arg, L"--keep-kvt") == 0) seen = &seenKvt;
        else if (wcscmp(arg, L"--quiet") == 0) seen = &seenQuiet;
        else if (wcscmp(arg, L"--clean") == 0) seen = &seenClean;
        if (!seen || *seen) {
            // An unknown argument or a repeated option cancels the run.
            clean = false;
            break;
        }
        *seen = true;
        if (seen == &seenFrzcore) removeSnapshotLibrary = false;
        else if (seen == &seenKvt) removeHiddenPartition = false;
        else if (seen == &seenQuiet) interactive = false;
        else clean = true;
    }
    // The usage text is printed here, before the constructor throws.
    if (clean) return;

    wout << "Command line options: " << endl;
    wout << "\t" << "--clean" << "\n\t\tPerform cleaning" << endl;
    static const char* const kOptions[][2] = {
        {"--keep-frzcore", "\n\t\tDo not remove FrzCore from system"},
        {"--keep-kvt", "\n\t\tDo not remove Corvane Keepvault from system"},
        {"--quiet", "\n\t\tProceed silently(without user input)"},
    };
    for (const auto& option : kOptions)
        wout << "\t" << "--clean" << " " << option[0] << option[1] << endl;
}

// Changes folder in place, and only on success. PathAppendW takes no buffer size and assumes
// MAX_PATH units, hence the length check: 259 characters still leave the zero that ends the
// string, 260 do not.
std::wstring& CleanupContext::AppendPath(std::wstring& folder, const wchar_t* component) {
    wchar_t buffer[MAX_PATH] = {};
    if (folder.size() < MAX_PATH) folder.copy(buffer, folder.size());
    if (folder.size() >= MAX_PATH || !PathAppendW(buffer, component))
        throw Common::Error(WZT_SITE(3), Common::kErrorCancelled, "Unable to handle system pathes");
    folder = buffer;
    return folder;
}

void CleanupContext::FillFolders() {
    const wchar_t* brand = reinterpret_cast<const wchar_t*>(Common::MessageText(Common::kMsgBrandName));

    brandProgramFolder = ShellFolder(CSIDL_PROGRAM_FILES);
    AppendPath(brandProgramFolder, brand);
    brandCommonFilesFolder = ShellFolder(CSIDL_PROGRAM_FILES_COMMON);
    AppendPath(brandCommonFilesFolder, brand);
    brandAppDataFolder = ShellFolder(CSIDL_COMMON_APPDATA);
    AppendPath(brandAppDataFolder, brand);
    systemFolder = ShellFolder(CSIDL_SYSTEM);
    // Queried again because AppendPath alters its argument, and systemFolder must stay without
    // "drivers".
    driversFolder = ShellFolder(CSIDL_SYSTEM);
    AppendPath(driversFolder, L"drivers");
    commonDesktopFolder = ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY);
    brandCommonStartMenuFolder = ShellFolder(CSIDL_COMMON_PROGRAMS);
    AppendPath(brandCommonStartMenuFolder, brand);
    desktopFolder = ShellFolder(CSIDL_DESKTOPDIRECTORY);
    brandStartMenuFolder = ShellFolder(CSIDL_PROGRAMS);
    AppendPath(brandStartMenuFolder, brand);
    installerCacheFolder = ShellFolder(CSIDL_WINDOWS);
    AppendPath(installerCacheFolder, L"Installer\\");

    wchar_t buffer[kFolderBufferUnits] = {};
    // In and out: the buffer's capacity in characters. On failure profilesFolder keeps its earlier
    // value.
    DWORD size = kFolderBufferUnits;
    if (GetProfilesDirectoryW(buffer, &size)) profilesFolder = buffer;
}

}  // namespace Tool
