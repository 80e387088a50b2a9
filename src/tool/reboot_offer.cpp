// The last stage of a run: the restart.
#include "tool/console.h"
#include "tool/steps.h"
#include "winsys/reboot.h"

namespace Tool {

void RebootOffer(bool interactive) {
    wout << "You should reboot your system for changes to take effect." << endl;
    wout << "Would you like to reboot system now(Y/N)?";
    wout.Flush();
    if (interactive && !AskYesNo()) return;
    RebootSystem(true);
}

}  // namespace Tool
