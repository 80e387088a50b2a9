// Step 14: the product's Windows Installer registrations.
#include <windows.h>

#include "tool/registry_records.h"
#include "tool/steps.h"
#include "winsys/registry_helpers.h"
#include "winsys/wow64.h"

namespace Tool {

namespace {

// Removes the product's traces from the Windows Installer registry data. CleanInstallerRecordsStep
// gathers the packed product codes, then in both registry views runs CleanInstallerFolders and
// goes through kTargets, where the match kind decides how a code is looked for. The codes are
// collected before the first deletion, so both views are cleaned against the same set.
const WText kFoldersKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\Folders";
const WText kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Named is for keys whose subkeys are named by a packed code, HoldsValue for keys whose subkeys
// carry a value named by one.
enum class Match { Named, HoldsValue };

struct Target {
    HKEY root;
    const char16_t* key;
    Match match;
};

const Target kTargets[] = {
    {HKEY_CLASSES_ROOT, u"Installer\\Features", Match::Named},
    {HKEY_CLASSES_ROOT, u"Installer\\Products", Match::Named},
    {HKEY_CLASSES_ROOT, u"Installer\\UpgradeCodes", Match::HoldsValue},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Installer\\Features", Match::Named},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Installer\\Products", Match::Named},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\Installer\\UpgradeCodes", Match::HoldsValue},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products",
     Match::Named},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Components",
     Match::HoldsValue},
    {HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes", Match::HoldsValue},
};

}  // namespace

void CleanInstallerFolders() {
    // Both cleanups below, Uninstall included, run only when this key opens.
    RegistryKeyHolder folders = OpenRegistryKey(HKEY_LOCAL_MACHINE, kFoldersKey);
    if (!folders) return;
    NameSet markers;
    ReadProductRecords(kRecordProductCode, markers);
    DeleteKeyTrees(OpenRegistryKey(HKEY_LOCAL_MACHINE, kUninstallKey), markers);
    ReadProductRecords(kRecordInstallLocation, markers);
    WText brand = BrandName(), marker;
    // The backslashes on both sides hold the match to a whole folder name: brand "Abc" gives
    // "\Abc\", which is in "C:\Abc\x" but not in "C:\Abcd\x".
    markers.insert(FormatTemplate(marker, u"\\{0}\\", &brand));
    DeleteValuesContaining(folders, markers);
}

void CleanInstallerRecordsStep() {
    NameSet packedCodes;
    // The switch is raised for this one read and cleared again before ForBothViews starts.
    RegistryView = RunsUnderWow64();
    ReadProductRecords(kRecordPackedCode, packedCodes);
    RegistryView = false;
    ForBothViews([&](uint32_t) {
        CleanInstallerFolders();
        if (packedCodes.empty()) return;   // nothing of the product to match
        for (const auto& target : kTargets) {
            RegistryKeyHolder key = OpenRegistryKey(target.root, target.key);
            if (!key) continue;
            if (target.match == Match::Named)
                DeleteKeyTrees(key, packedCodes);
            else
                DeleteSubKeysWithValueName(key, packedCodes);
        }
    });
}

}  // namespace Tool
