// The cleanup steps this program runs on Windows, in sequence order, and the
// shared pieces they use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tool/context.h"
#include "winsys/text_lists.h"

namespace Tool {

// Runs `pass` in the 64-bit view (WOW64 only), then in the 32-bit view; the
// view word (0x100, then 0x200) is handed to it.  The switch is left clear.
void ForBothViews(const std::function<void(uint32_t viewWord)>& pass);

// Step 5.
bool UninstallServicesStep();
void UninstallServiceItem(const wchar_t* serviceName, const wchar_t* label, bool& result);
// Step 8.
bool StopProcessesStep();
// Step 9.
bool StopShellStep();

// The image names step 8 stops; two rows are filled after the catalog has
// been loaded, by the start-up object below.
class ProcessNameTable {
public:
    ProcessNameTable();
    static const std::vector<std::wstring>& Names();
};

// Step 10.
void DeleteAccountsStep();
void DeleteAccount(const wchar_t* name, bool user);
// The server name that stands for the local machine (empty).
extern const std::wstring g_LocalServerName;

// Step 11 and its parts.
void CleanRunKeysStep(const CleanupContext& context);
void DeleteRegistrationKeys();
void CleanMachineKeys(const CleanupContext& context);
void CleanSharedDlls();
void CleanProfileList();
void CleanUserKeys();
void CleanUserPath();

// Steps 12 and 13, and the deletion routines they share.
void DeleteFileInFolder(const std::wstring& folder, const std::wstring& name);
void ClearAttributesTree(const std::wstring& folder);
void DeleteFolderTree(const std::wstring& folder);
bool FolderExists(const std::wstring& folder);
void DeleteFolderOrSchedule(const std::wstring& folder);
void DeleteConsoleShortcutsOnDesktops(const CleanupContext& context);
void DeleteFilesStep(const CleanupContext& context);
void DeleteStartMenuStep(const CleanupContext& context);

// Step 14.
void CleanInstallerRecordsStep();
void CleanInstallerFolders();

// After the sequence: tells that a restart is needed and restarts (asking
// first when `interactive`).
void RebootOffer(bool interactive);

// The brand ("Corvane") and product ("Stowline") names of the catalog.
WText BrandName();
WText ProductName();

}  // namespace Tool
