#include "tool/sequence.h"

#include <windows.h>

#include "tool/steps.h"
#include "delay_load/delay_load_controller.h"
#include "tool/steps_disks.h"
#include "tool/steps_external.h"
#include "winsys/wow64.h"

namespace Tool {

void ForBothViews(const std::function<void(uint32_t viewWord)>& pass) {
    if (RunsUnderWow64()) {
        RegistryView = true;
        pass(KEY_WOW64_64KEY);
    }
    RegistryView = false;
    pass(KEY_WOW64_32KEY);
    RegistryView = false;
}

void RunCleanupSequence(const CleanupContext& context) {
    DeactivateBtwkStep();                       // 1
    RemoveKvtStep(context);                     // 2 (remove-hidden-partition flag, checked inside)
    // The disk steps may have loaded the product's own libraries (the
    // operational context through the launcher's progress report): let go
    // of them, or the files steps could not delete them.
    Windows::GetDelayLoadController().UnloadAll();
    UninstallMounterDriverStep();               // 3
    UninstallSnapshotDriverStep(context);       // 4 (remove-snapshot-library flag, checked inside)
    UninstallServicesStep();                    // 5
    CleanConnectionStringsStep();               // 6
    UnregisterVssProviderStep(context);         // 7
    StopProcessesStep();                        // 8
    StopShellStep();                            // 9
    DeleteAccountsStep();                       // 10
    CleanRunKeysStep(context);                  // 11 (interactive flag: resisting keys)
    DeleteFilesStep(context);                   // 12
    DeleteStartMenuStep(context);               // 13
    CleanInstallerRecordsStep();                // 14
}

}  // namespace Tool
