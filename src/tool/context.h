// The tool context: the folders and flags of one cleanup run.
#pragma once

#include <string>

namespace Tool {

class CleanupContext {
public:
    // Parses the options, checks the Windows version and fills the folders;
    // raises Common::Error when the run cannot go on.
    CleanupContext(int argc, wchar_t** argv);

    std::wstring brandProgramFolder;       // Program Files\<brand>
    std::wstring brandCommonFilesFolder;   // Common Files\<brand>
    std::wstring brandAppDataFolder;       // common application data\<brand>
    std::wstring systemFolder;
    std::wstring driversFolder;            // System\drivers
    std::wstring commonDesktopFolder;
    std::wstring brandCommonStartMenuFolder;
    std::wstring desktopFolder;
    std::wstring brandStartMenuFolder;
    std::wstring profilesFolder;
    std::wstring installerCacheFolder;     // Windows\Installer\ (trailing backslash)

    bool removeSnapshotLibrary = true;     // "--keep-frzcore" clears
    bool removeHiddenPartition = true;     // "--keep-kvt" clears
    bool interactive = true;               // "--quiet" clears
    bool clean = false;                    // "--clean" sets

    void ParseOptions(int argc, wchar_t** argv);
    // Appends `component` to `folder` with one backslash between them.
    static std::wstring& AppendPath(std::wstring& folder, const wchar_t* component);

private:
    void FillFolders();
};

}  // namespace Tool
