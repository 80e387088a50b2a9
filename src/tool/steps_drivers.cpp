// Steps 3 and 4: the archive-mounter and snapshot filter drivers.
#include <windows.h>

#include <cwchar>

#include "config/resource_stream.h"
#include "inst_supp/inst_drv/inst_drv.h"
#include "tool/console.h"
#include "tool/steps.h"
#include "tool/steps_external.h"
#include "winsys/registry_helpers.h"

namespace Tool {

namespace {

// Uninstalls two filter drivers with setup components unpacked from the program's resources. Each
// step makes an ExtractedFiles object, fills its folder through ExtractDriverFiles, chooses how
// InstSupp runs and hands it the INF path. Registry leftovers, and for the snapshot driver its
// files, are dealt with only after InstSupp reports success. The ExtractedFiles object must live
// until the uninstall call has returned, since its destructor deletes the components and clears
// the library path.
const char16_t kMounterInf[] = u"pvmounter_nt2kdel.inf";
const char16_t kSnapshotInf[] = u"frzman_nt2kdel.inf";
const char16_t kSetupLibrary[] = u"halvex.dll";
const char16_t kSetupProgram[] = u"halvexapp.exe";
const wchar_t kMounterClassKey[] = L"System\\CurrentControlSet\\Control\\Class\\{1860459D-4692-4825-B761-44A725991050}";
const char16_t kMounterDescription[] = u"Corvane Backup Archive Explorer";
const char16_t kReinstallKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Reinstall";

std::wstring Wide(const WText& text) { return std::wstring(text.begin(), text.end()); }

// A folder of its own under the temporary folder, so that nothing else can
// have put a file of the same name where the components are loaded from.
std::wstring MakePrivateFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    // A path too long for the buffer makes GetTempPathW return the size it needs, so a length of
    // MAX_PATH or more means temp holds no usable path.
    if (length == 0 || length >= MAX_PATH)
        return std::wstring();
    std::wstring base = temp;
    if (base.back() != L'\\')
        base += L'\\';
    // CreateDirectoryW fails on a folder that already exists, so success proves that this call
    // made it. Only a name collision is worth another number; a different error, such as denied
    // access, ends the loop.
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t name[64];
        // The two numbers take at most 10 digits each and the attempt 2, so the name has at most
        // 34 characters and fits the 64.
        swprintf(name, 64, L"wzt-setup-%lu-%lu-%u", GetCurrentProcessId(), GetTickCount(), attempt);
        const std::wstring folder = base + name;
        if (CreateDirectoryW(folder.c_str(), nullptr))
            return folder + L'\\';
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return std::wstring();
}

}  // namespace

ExtractedFiles::ExtractedFiles() : folder_(MakePrivateFolder()) {}

ExtractedFiles::~ExtractedFiles() {
    if (folder_.empty())
        return;
    // DeleteFileInFolder puts its own backslash before the name, so the one at the end is cut off:
    // "C:\Temp\x\" becomes "C:\Temp\x".
    const std::wstring folder = folder_.substr(0, folder_.size() - 1);
    for (const std::wstring& name : names_)
        DeleteFileInFolder(folder, name);
    // RemoveDirectoryW takes only an empty folder, so the files have to go first.
    RemoveDirectoryW(folder.c_str());
    InstSupp::SetSetupDllPath(std::wstring());
}

bool ExtractDriverFiles(ExtractedFiles& files, const WText& infMember, WText& infPath,
                        const std::vector<WText>& requiredFiles) {
    if (!extract_resource_to_temp(infMember, infPath)) {
        wout << L"Failed to extract inf file(" << infMember << L")" << endl;
        return false;
    }
    for (const WText& name : requiredFiles) {
        const std::wstring target = files.Folder() + Wide(name);
        // Without a private folder the target would be a bare file name, which resolves against
        // the current directory, so this counts as a failed extraction.
        if (files.Folder().empty() ||
            !extract_resource_file(name, std::u16string(target.begin(), target.end()))) {
            wout << L"Failed to extract required library(" << name << L")" << endl;
            return false;
        }
        files.Add(Wide(name));
    }
    // The library loads and starts the components from here, by full path.
    InstSupp::SetSetupDllPath(files.Folder());
    return true;
}

bool UninstallMounterDriverStep() {
    ExtractedFiles files;
    WText infPath;
    if (!ExtractDriverFiles(files, kMounterInf, infPath, {kSetupLibrary, kSetupProgram}))
        return false;
    InstSupp::SetHalvexAppMode();
    const DWORD result = InstSupp::UninstallMounterFilter(Wide(infPath), false);
    if (!InstSupp::IsUninstallSuccess(result))
        return false;
    ForBothViews([](uint32_t view) {
        DeleteRegistryTree(HKEY_LOCAL_MACHINE, kMounterClassKey, view);
        // Takes no view argument and works in the view that is current, so it has to be called
        // inside this callback.
        DeleteReinstallEntries(kMounterDescription);
    });
    return true;
}

bool UninstallSnapshotDriverStep(const CleanupContext& context) {
    if (!context.removeSnapshotLibrary)
        return false;
    // The provider's registration is removed only when the uninstall succeeded and all the paths
    // were scheduled.
    if (!RemoveSnapshotDriver(context))
        return false;
    RemoveVssProviderRegistration();
    return true;
}

bool RemoveSnapshotDriver(const CleanupContext& context) {
    ExtractedFiles files;
    WText infPath;
    if (!ExtractDriverFiles(files, kSnapshotInf, infPath, {kSetupLibrary}))
        return false;
    InstSupp::SetSetupDllMode();
    const DWORD result = InstSupp::UninstallSnapshotFilter(Wide(infPath), false);
    if (!InstSupp::IsUninstallSuccess(result))
        return false;
    const std::wstring frzcore = context.brandCommonFilesFolder + L"\\FrzCore";
    // Windows carries out delayed deletions in the order they were queued and removes a folder
    // only if it is empty by then, so the list runs from the file to its folder to the parent.
    const std::wstring paths[] = {frzcore + L"\\frzcore.dll", frzcore, context.brandCommonFilesFolder};
    bool all = true;
    for (const std::wstring& path : paths) {
        // A refused path does not keep the later ones from being scheduled, but it turns the
        // result to false.
        if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
            all = false;
    }
    return all;
}

void DeleteReinstallEntries(const WText& description) {
    RegistryKeyHolder list = OpenRegistryKey(HKEY_LOCAL_MACHINE, kReinstallKey);
    if (!list)
        return;
    DWORD count = 0;
    if (!CountSubKeys(list, count))
        return;
    // Deleting a subkey shifts the indexes of those after it, so matches are collected here and
    // deleted after the enumeration.
    NameSet matching;
    for (DWORD index = 0; index < count; ++index) {
        WText name;
        if (!EnumSubKeyName(list, index, name))
            continue;
        RegistryKeyHolder entry = OpenRegistryKey(list, name);
        DWORD type = 0;
        std::vector<uint8_t> data;
        if (!entry || !QueryValue(entry, u"DeviceDesc", &type, &data) || type != REG_SZ)
            continue;
        // The value arrives as bytes, two to a character, and may include its terminator: 10 bytes
        // holding "Abcd" and a NUL give 5 characters, cut to 4 below so that the comparison can
        // succeed.
        WText text(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
        while (!text.empty() && text.back() == u'\0')
            text.pop_back();
        if (text == description)
            matching.insert(name);
    }
    for (const WText& name : matching)
        DeleteKeyTreeEach{list.get()}(name);
}

}  // namespace Tool
