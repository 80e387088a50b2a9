// Step 11: Run values, registrations, product keys, policies, service keys,
// shell-extension approvals, shared-DLL counts, profiles and the user's Path.
#include <windows.h>

#include <list>
#include <vector>

#include "common/message_catalog.h"
#include "tool/registry_records.h"
#include "tool/steps.h"
#include "winsys/registry_helpers.h"
#include "winsys/wow64.h"

namespace Tool {

namespace {

// Clears the product's registry entries outside the installer's own data. CleanRunKeysStep drives
// it: Run values first, then class registrations, machine keys and finally the current user's key
// and Path. Most of the work runs inside ForBothViews, whose callbacks either pass the view on or
// call helpers that use the current one. The product key, brand and agent folder come from the
// message catalog, while the other names are fixed lists.
const WText kRunKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const WText kApprovedKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const WText kSharedDllsKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
const WText kProfileListKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

const char16_t* const kRegistrationKeys[] = {
    u"\\TypeLib\\{6299F4BE-3693-4FE1-8428-0B0A511D7BAB}",
    u"\\AppID\\{C4E69DB9-E094-483e-B922-E7ADE65FB497}",
    u".pvb",
    u".pvs",
    u"pvbfile",
    u"pvsfile",
    u"\\CLSID\\{C539A15A-3AF9-4c92-B771-50CB78F5C751}",
    u"\\CLSID\\{C539A15B-3AF9-4c92-B771-50CB78F5C751}",
    u"\\CLSID\\{C539A15C-3AF9-4c92-B771-50CB78F5C751}",
    u"\\CLSID\\{FF44E122-BC16-49FC-A246-B62B8132978D}",
};

// Six services appear twice, under Services and as a LEGACY_ device under Enum\Root, so a service
// added to one group usually needs its partner in the other.
const char16_t* const kMachineKeys[] = {
    u"SOFTWARE\\Policies\\Corvane",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_CORVANEAGENT",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_CORVANEFS",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_CORVANEPXE",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_DVQ",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_KQW",
    u"System\\CurrentControlSet\\Enum\\Root\\LEGACY_OSTRANE",
    u"System\\CurrentControlSet\\Control\\NTMS\\OMID\\Tape\\ZWF",
    u"System\\CurrentControlSet\\Services\\CorvaneAgent",
    u"System\\CurrentControlSet\\Services\\CorvaneFS",
    u"System\\CurrentControlSet\\Services\\CorvanePXE",
    u"System\\CurrentControlSet\\Services\\DVQ",
    u"System\\CurrentControlSet\\Services\\KQW",
    u"System\\CurrentControlSet\\Services\\Ostrane",
    u"System\\CurrentControlSet\\Services\\VSS\\Providers\\{f782463b-33bb-4043-ad8d-60b728d26a6c}",
};

// Built once, the first time the Run key opened.
const std::list<WText>& RunValues() {
    // The lambda runs on the first call only, so the brand and product names are fixed from then
    // on. For a brand "Abc" the first entry is "Abc Tarvex2 Service".
    static const std::list<WText> values = [] {
        WText brand = BrandName(), product = ProductName(), a, b, c;
        return std::list<WText>{FormatTemplate(a, u"{0} Tarvex2 Service", &brand),
                                FormatTemplate(b, u"{0}PvmounterMonitor", &brand),
                                FormatTemplate(c, u"{0}Monitor.exe", &product), u"Wispell.exe"};
    }();
    return values;
}

// These are two of the class ids whose CLSID keys kRegistrationKeys removes; an id changed there
// has to be changed here as well.
const std::list<WText>& ApprovalValues() {
    static const std::list<WText> values = {u"{C539A15A-3AF9-4c92-B771-50CB78F5C751}",
                                            u"{C539A15B-3AF9-4c92-B771-50CB78F5C751}"};
    return values;
}

// The same three profile folders that DeleteFilesStep removes from disk; the two lists have to
// stay in step, or a profile loses its folder but keeps its registry entry.
const std::list<WText>& ProfileMarkers() {
    static const std::list<WText> markers = [] {
        const char16_t* agent = Common::MessageText(Common::kMsgAgentProfileFolder);
        return std::list<WText>{agent ? WText(agent) : WText(), u"\\DVQ User", u"\\GZL User"};
    }();
    return markers;
}

// A text absent from the catalog comes back as an empty key name, which has to be tested with
// IsBlank before a tree is deleted by it.
WText ProductKey() {
    const char16_t* key = Common::MessageText(Common::kMsgBrandRegistryKey);
    return key ? WText(key) : WText();
}

WText BrandFolderMarker() {
    WText brand = BrandName(), marker;
    return FormatTemplate(marker, u"\\{0}\\", &brand);
}

}  // namespace

// An absent catalog text gives an empty string, so callers can format the result without a null
// test.
WText BrandName() {
    const char16_t* text = Common::MessageText(Common::kMsgBrandName);
    return text ? WText(text) : WText();
}

WText ProductName() {
    const char16_t* text = Common::MessageText(Common::kMsgProductName);
    return text ? WText(text) : WText();
}

void CleanRunKeysStep(const CleanupContext& context) {
    ForBothViews([](uint32_t) {
        RegistryKeyHolder run = OpenRegistryKey(HKEY_LOCAL_MACHINE, kRunKey);
        if (!run) return;
        // The action holds only the raw handle, so the run holder has to outlive it.
        DeleteValueEach action{run.get()};
        for (const auto& value : RunValues()) action(value);
    });
    DeleteRegistrationKeys();
    CleanMachineKeys(context);
    CleanUserKeys();
}

void DeleteRegistrationKeys() {
    ForBothViews([](uint32_t view) {
        for (const char16_t* key : kRegistrationKeys)
            DeleteRegistryTree(HKEY_CLASSES_ROOT, WinText(key), view);
    });
}

// Ownership of the product's tree is taken before the tree is deleted, since keys with restrictive
// permissions could otherwise refuse the deletion. The product key is handled once, ahead of the
// loop over both views; the fixed keys and lists are handled inside it.
void CleanMachineKeys(const CleanupContext& context) {
    const WText productKey = ProductKey();
    // A resisting key waits for a key press only when someone is there to
    // press it.
    const ResistingKey onResisting =
        context.interactive ? ResistingKey::kRetryAfterKeyPress : ResistingKey::kReportAndGoOn;
    // The switch is clear here: the product key is read in the 32-bit view.
    TakeTreeOwnership(OpenRegistryKey(HKEY_LOCAL_MACHINE, productKey), u"MACHINE\\" + productKey, onResisting);
    // A blank name would aim the deletion at HKEY_LOCAL_MACHINE itself instead of a key below it.
    if (!IsBlank(productKey)) DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(productKey), 0);

    ForBothViews([](uint32_t view) {
        for (const char16_t* key : kMachineKeys) DeleteRegistryTree(HKEY_LOCAL_MACHINE, WinText(key), view);
        RegistryKeyHolder approved = OpenRegistryKey(HKEY_LOCAL_MACHINE, kApprovedKey);
        if (approved) {
            DeleteValueEach action{approved.get()};
            for (const auto& value : ApprovalValues()) action(value);
        }
        // This call and the next take no view and open their keys in the current one, so they
        // belong inside the callback.
        CleanSharedDlls();
        CleanProfileList();
    });
}

// SharedDlls names its values by full file path, so a product file is recognized by an install
// location or by the brand as a folder inside that path.
void CleanSharedDlls() {
    RegistryKeyHolder key = OpenRegistryKey(HKEY_LOCAL_MACHINE, kSharedDllsKey);
    if (!key) return;
    NameSet markers;
    ReadProductRecords(kRecordInstallLocation, markers);
    markers.insert(BrandFolderMarker());
    DeleteValuesContaining(key, markers);
}

void CleanProfileList() {
    RegistryKeyHolder list = OpenRegistryKey(HKEY_LOCAL_MACHINE, kProfileListKey);
    if (!list) return;
    DWORD count = 0;
    CountSubKeys(list, count);
    // Names are gathered first and deleted after the loop: removing subkey 1 while enumerating
    // would move subkey 2 into its place, and the next index would pass over it.
    NameSet collected;
    for (DWORD i = 0; i < count; ++i) {
        WText name;
        if (!EnumSubKeyName(list, i, name)) continue;
        RegistryKeyHolder profile = OpenRegistryKey(list, name);
        DWORD type = 0;
        std::vector<uint8_t> data;
        WText path;
        // A profile is considered only if its path is stored as REG_EXPAND_SZ and can be read as
        // text; otherwise its entry stays.
        if (!QueryValue(profile, u"ProfileImagePath", &type, &data) || type != REG_EXPAND_SZ ||
            !ValueText(data, path))
            continue;
        // The marker may stand anywhere in the path and in any letter case, so "\DVQ User" also
        // finds a folder named "DVQ User.PC1". One hit is enough.
        for (const auto& marker : ProfileMarkers())
            if (ContainsIgnoringCase(path, marker)) { collected.insert(name); break; }
    }
    DeleteKeyTreeEach action{list.get()};
    for (const auto& name : collected) action(name);
}

void CleanUserKeys() {
    const WText productKey = ProductKey();
    // As with the machine key, a blank name would address the root, here the whole of
    // HKEY_CURRENT_USER.
    if (!IsBlank(productKey)) DeleteRegistryTree(HKEY_CURRENT_USER, WinText(productKey), 0);
    CleanUserPath();
}

// Splits the user's Path at the semicolons, drops the pieces that contain an install location and
// writes the rest back in their old order.
void CleanUserPath() {
    RegistryKeyHolder environment = OpenRegistryKey(HKEY_CURRENT_USER, u"Environment");
    if (!environment) return;
    DWORD type = 0;
    std::vector<uint8_t> data;
    WText path;
    // Only a REG_SZ Path is edited, because the result is written back as REG_SZ; a REG_EXPAND_SZ
    // value would lose the expansion of its variables.
    if (!QueryValue(environment, u"Path", &type, &data) || type != REG_SZ || !ValueText(data, path)) return;
    std::list<WText> pieces;
    SplitString(UpToNul(path), u';', pieces);
    // The records are read where the installer keeps them: in the 64-bit
    // view on WOW64, as the file and installer steps read them.
    NameSet locations;
    RegistryView = RunsUnderWow64();
    ReadProductRecords(kRecordInstallLocation, locations);
    RegistryView = false;
    // With location "C:\Prod\", the Path "C:\a;C:\Prod\bin;D:\b" keeps "C:\a" and "D:\b", which
    // the loop below joins to "C:\a;D:\b;".
    RemoveContaining(pieces, std::list<WText>(locations.begin(), locations.end()));
    WText joined;
    for (const auto& piece : pieces) joined += piece + u";";
    // Takes off the semicolon after the last piece. The test matters when no piece is left, since
    // pop_back on an empty string is undefined.
    if (!joined.empty()) joined.pop_back();
    // The size is in bytes and counts the terminator: the 9 characters of "C:\a;D:\b" give (9 + 1)
    // * 2 = 20. An empty result is still written, as 2 bytes.
    RegSetValueExW(environment.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(WinText(joined)),
                   DWORD((joined.size() + 1) * 2));
}

}  // namespace Tool
