// The live start-up checks: the "dmio" service is made to run and the
// configuration library "dmconfig.dll" is loaded.  The library's interface
// table holds 32-bit addresses and its calls pass 32-bit values; a 64-bit
// process cannot use it, so the table is not taken here and the start-up
// ends at the library (the caller takes another way).
#include <windows.h>

#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_service.h"

namespace Fdisk {

namespace {

class LiveService : public LdmWinServiceWithoutTable {
public:
    bool LoadDmService() override {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open service manager");
            return false;
        }
        SC_HANDLE service = OpenServiceA(manager, "dmio", SERVICE_ALL_ACCESS);
        if (!service) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open DMIO service");
            CloseServiceHandle(manager);
            return false;
        }
        SERVICE_STATUS status{};
        bool running = false;
        if (!QueryServiceStatus(service, &status)) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open query DMIO service status");
        } else if (status.dwCurrentState == SERVICE_RUNNING) {
            running = true;
        } else if (StartServiceA(service, 0, nullptr)) {
            running = WaitWhileStarting(service, status);
            if (!running) LdmLog("WIN_LDM_INIT: LoadDmService(): failed to run DMIO service");
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return running;
    }

    bool LoadApiInterface() override {
        HMODULE library = LoadLibraryA("dmconfig.dll");
        if (!library) {
            LdmLog("WIN_LDM_INIT: LoadApiInterface(): Can't load DMCONFIG.DLL");
            return false;
        }
        if (!GetProcAddress(library, "cs_get_api_calls")) {
            LdmLog("WIN_LDM_INIT: LoadApiInterface(): Can't find export 'cs_get_api_calls' in DMCONFIG.DLL");
            return false;
        }
        LdmLog("WIN_LDM_INIT: LoadApiInterface(): the library's 32-bit interface table cannot be called from this "
               "process");
        return false;
    }

private:
    // Waits while the service starts: a tenth of its wait hint between
    // queries (1 to 10 seconds); given up when its check point stands still
    // for longer than the wait hint.
    static bool WaitWhileStarting(SC_HANDLE service, SERVICE_STATUS& status) {
        if (!QueryServiceStatus(service, &status)) return false;
        DWORD since = GetTickCount();
        DWORD checkPoint = status.dwCheckPoint;
        while (status.dwCurrentState == SERVICE_START_PENDING) {
            DWORD wait = status.dwWaitHint / 10;
            if (wait < 1000) wait = 1000;
            if (wait > 10000) wait = 10000;
            Sleep(wait);
            if (!QueryServiceStatus(service, &status)) break;
            if (status.dwCheckPoint > checkPoint) {
                checkPoint = status.dwCheckPoint;
                since = GetTickCount();
            } else if (GetTickCount() - since > status.dwWaitHint) {
                break;
            }
        }
        return status.dwCurrentState == SERVICE_RUNNING;
    }
};

}  // namespace

LdmWinService& LiveLdmWinService() {
    static LiveService service;
    return service;
}

}  // namespace Fdisk
