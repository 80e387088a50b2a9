// The cleanup tool's entry point.
#include <windows.h>

#include "common/error.h"
#include "tool/console.h"
#include "tool/context.h"
#include "tool/sequence.h"
#include "tool/steps.h"

// Builds the context from the command line, asks for consent in an interactive run, then hands
// that context to the cleanup and goes on to the restart stage. An answer of no frees the context
// and ends before the cleanup starts. A Common::Error from parsing or from a step skips whatever
// remains and is printed.
int wmain(int argc, wchar_t** argv) {
    using Tool::endl;
    using Tool::wout;

    // Declared outside the try so that the final delete can reach it; it stays null when the
    // constructor raises, and deleting null does nothing.
    Tool::CleanupContext* context = nullptr;
    try {
        context = new Tool::CleanupContext(argc, argv);
        if (context->interactive) {
            wout << "This tool will remove all traces of Corvane Stowline" << endl;
            wout << "components from your operating system. Please close all programs" << endl;
            wout << "before proceeding." << endl;
            if (context->removeHiddenPartition) {
                wout << "\n\nYou have not chosen to keep Corvane Keepvault on this computer." << endl;
                wout << "Be aware that if it is present the partition will be removed and left as "
                        "unallocated space." << endl;
            }
            wout << endl;
            wout << "Are you sure to remove Corvane Stowline(Y/N)?";
            wout.Flush();
            if (!Tool::AskYesNo()) {
                delete context;
                return 0;
            }
        }
        Tool::RunCleanupSequence(*context);
        Tool::RebootOffer(context->interactive);
    } catch (const Common::Error& error) {
        wout << error.GetText() << endl;
    }
    delete context;
    return 0;
}
