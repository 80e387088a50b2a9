// The cleanup steps that reach past the registry: the two filter drivers
// (through the maker's setup components), the COM+ application and VSS
// provider registrations, and the product's SQL Server databases.
#pragma once

#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include "tool/context.h"
#include "tool/registry_records.h"
#include "winsys/text_lists.h"

namespace Tool {

// ---- steps 3 and 4: filter drivers --------------------------------------------

// Files copied out of the resource archive into a private folder made for
// this step under the temporary folder; the destructor deletes them and the
// folder on every way out.
class ExtractedFiles {
public:
    ExtractedFiles();
    ~ExtractedFiles();
    ExtractedFiles(const ExtractedFiles&) = delete;
    ExtractedFiles& operator=(const ExtractedFiles&) = delete;

    // The private folder, ending with "\"; empty when it could not be made.
    const std::wstring& Folder() const { return folder_; }
    void Add(const std::wstring& name) { names_.push_back(name); }
    const std::vector<std::wstring>& Names() const { return names_; }

private:
    std::wstring folder_;
    std::vector<std::wstring> names_;
};

// Copies the INF member into the temporary folder (its path goes to
// `infPath`) and each required member into the private folder of `files`.
// Prints why and returns false when something cannot be extracted.
bool ExtractDriverFiles(ExtractedFiles& files, const WText& infMember, WText& infPath,
                        const std::vector<WText>& requiredFiles);

// Step 3: the archive-mounter filter.
bool UninstallMounterDriverStep();
// Step 4: the snapshot filter, only with the remove-snapshot-library flag.
bool UninstallSnapshotDriverStep(const CleanupContext& context);
bool RemoveSnapshotDriver(const CleanupContext& context);
// Deletes the driver-reinstall entries whose "DeviceDesc" is `description`
// (exact case), in the current registry view.
void DeleteReinstallEntries(const WText& description);

// ---- step 7: COM+ application and VSS libraries -------------------------------

void UnregisterVssProviderStep(const CleanupContext& context);
// Removes the first "Corvane VSS Provider" application; raises Common::Error.
void RemoveVssProviderApplication();
// Runs "<system folder>\regsvr32.exe /u /s <quoted path>"; a Windows error.
DWORD UnregisterComServer(const std::wstring& systemFolder, const std::wstring& quotedPath);
DWORD RunHiddenAndWait(const std::wstring& commandLine);
// Removes the provider's SelfReg records in both registry views.
void RemoveVssProviderRegistration();

// ---- step 6: the product's databases ------------------------------------------

void CleanConnectionStringsStep();
void CollectConnectionStrings(const RegistryKeyHolder& key, std::set<WText>& strings);
// Whether `host` names this machine: "(local)", "." or the computer's short
// name, in any letter case.
bool IsLocalServer(const WText& host);

// Drops the database of one stored connection string when it uses Windows
// authentication on this machine.  True when nothing is left to do for the
// string: dropped, confirmed absent, or not this machine's.  A failure is
// printed on its own line and gives false; the run goes on.
struct DropDatabaseEach {
    bool operator()(const WText& connectionString) const;
};

}  // namespace Tool
