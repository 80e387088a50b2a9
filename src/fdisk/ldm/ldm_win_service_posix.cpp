// Natively there is no Windows service manager to ask.
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_service.h"

namespace Fdisk {

namespace {

class NoService : public LdmWinServiceWithoutTable {
public:
    bool LoadDmService() override {
        LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open service manager");
        return false;
    }
    bool LoadApiInterface() override { return false; }
};

}  // namespace

LdmWinService& LiveLdmWinService() {
    static NoService service;
    return service;
}

}  // namespace Fdisk
