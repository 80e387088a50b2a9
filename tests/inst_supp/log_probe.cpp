// Writes one installer-support log with the log switch on and exits, so
// that the test can read the whole file, closing banner included.
#include <windows.h>

#include "inst_supp/inst_drv/inst_drv.h"

int main() {
    InstSupp::GetVersionedDriverService("frzman", 5, true);
    InstSupp::SetModeWord(3);
    InstSupp::UninstallDriver(nullptr, 7, L"C:\\probe.inf", true);
    return 0;
}
