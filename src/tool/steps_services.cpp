// Steps 5, 8 and 9: the product's services, processes and the shell.
#include <windows.h>
#include <psapi.h>

#include <vector>

#include "common/message_catalog.h"
#include "inst_supp/inst_drv/service_setup.h"
#include "tool/console.h"
#include "tool/steps.h"

namespace Tool {

namespace {

// Both members point to literals, so a row owns nothing; label is also the text shown on the
// console.
struct ServiceRow {
    const wchar_t* name;
    const wchar_t* label;
};

const ServiceRow kServices[] = {
    {L"Corvane VSS Provider", L"Corvane VSS Provider"},
    {L"KQW", L"Managed Machine Service"},
    {L"DVQ", L"Management Server Service"},
    {L"CorvaneAgent", L"Remote Agent"},
    {L"CorvanePXE", L"PXE Server Service"},
    {L"CvnTvx2Svc", L"Scheduler"},
    {L"CorvaneFS", L"File Server Service"},
    {L"Ostrane", L"Storage Node Service"},
    {L"CorvaneBackupServerService", L"Backup Server Service (Brisal)"},
    {L"Drennet", L"Group Server (Brisal)"},
};

// Slots 3 and 4 are placeholders that the ProcessNameTable constructor fills by index, so a name
// inserted before them breaks that pairing.
std::vector<std::wstring>& NameRows() {
    static std::vector<std::wstring> rows = {L"PvmounterMonitor.exe", L"tarvxhlp.exe", L"Wispell.exe", L"", L""};
    return rows;
}

}  // namespace

// Writes the shared list, not a member; until one object has been constructed, the two slots stay
// empty and StopProcessesStep skips them.
ProcessNameTable::ProcessNameTable() {
    const char16_t* monitor = Common::MessageText(Common::kMsgMonitorProcess);
    // The cast relies on wchar_t having 16 bits, as on Windows.
    NameRows()[3] = monitor ? reinterpret_cast<const wchar_t*>(monitor) : L"";
    NameRows()[4] = L"ParvellMonitor.exe";
}

const std::vector<std::wstring>& ProcessNameTable::Names() { return NameRows(); }

// result is only ever cleared, so one failure survives later successes. A service that does not
// exist leaves it unchanged.
void UninstallServiceItem(const wchar_t* serviceName, const wchar_t* label, bool& result) {
    wout << L"Uninstalling the " << label << L"...";
    wout.Flush();
    inst_drv::win_auto_service_setup setup(serviceName, label, L"", L"", SERVICE_WIN32_OWN_PROCESS,
                                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, nullptr, L"RpcSs/", nullptr,
                                           nullptr);
    DWORD stop = 0;
    // Tries again at once, without a pause, and keeps the last error for the tests below.
    for (int attempt = 0; attempt < 10; ++attempt)
        if ((stop = setup.Stop(0)) == 0) break;
    if (stop == 0 && setup.Remove() == 0) {
        wout << L"Successfully" << endl;
    } else if (stop == ERROR_SERVICE_DOES_NOT_EXIST) {
        wout << L"Not found" << endl;
    } else {
        wout << L"Failed" << endl;
        result = false;
    }
}

bool UninstallServicesStep() {
    bool result = true;
    // A failed service does not end the walk.
    for (const auto& row : kServices) UninstallServiceItem(row.name, row.label, result);
    return result;
}

bool StopProcessesStep() {
    std::vector<DWORD> ids(100);
    DWORD bytes = 0;
    for (;;) {
        if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes)) return false;
        // EnumProcesses does not report a short buffer, so a full one counts as cut off: 400 bytes
        // back for 100 ids leads to a retry with 200.
        if (bytes != ids.size() * sizeof(DWORD)) break;
        ids.resize(ids.size() * 2);
    }
    ids.resize(bytes / sizeof(DWORD));
    for (DWORD id : ids) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, id);
        if (!process) continue;
        HMODULE module = nullptr;
        DWORD needed = 0;
        wchar_t name[261] = {};
        // Room for one handle suffices, since the first module is the executable.
        if (EnumProcessModules(process, &module, sizeof module, &needed) &&
            GetModuleBaseNameW(process, module, name, 261)) {
            for (const auto& row : ProcessNameTable::Names()) {
                if (row.empty() || _wcsicmp(row.c_str(), name) != 0) continue;
                wout << L"Stopping " << name << L"...";
                wout.Flush();
                wout << (TerminateProcess(process, 0) ? L"Ok" : L"Failed") << endl;
                break;
            }
        }
        CloseHandle(process);
    }
    // Failed terminations are shown on the console but do not change the result.
    return true;
}

bool StopShellStep() {
    HWND window = FindWindowW(L"Progman", L"Program Manager");
    if (!window) return false;
    DWORD id = 0;
    GetWindowThreadProcessId(window, &id);
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
    if (!process) return false;
    // Success means the request was accepted; the process may still be ending on return.
    bool ok = TerminateProcess(process, 0xFFFFFFFF) != 0;
    CloseHandle(process);
    return ok;
}

}  // namespace Tool
