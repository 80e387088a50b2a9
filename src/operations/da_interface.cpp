/*
 * Forwards the pending-command calls to the command interface, unless a test has installed its own
 * object, which CurrentDaPendingCommands then returns instead.
 */
#include "operations/da_interface.h"

#include "da_api/operation/da_boot_restore.h"
#include "da_api/state/da_pending.h"

namespace Operations {

namespace {

class CommandInterfacePending final : public DaPendingCommands {
public:
    uint64_t NewestPendingArgument() override { return DaApi::DaApiLastRecordedArgument(); }
    bool UndoOne() override { return DaApi::DaApiRollback(DaApi::DaRollbackMove::kOneCommandBack); }
    Common::Error CommitWithBootRestore() override { return DaApi::run_da_api_boot_restore(); }
};

// Not owned: the installer keeps the object alive until it installs null or another one.
DaPendingCommands* g_testing = nullptr;

}  // namespace

DaPendingCommands& CurrentDaPendingCommands() {
    static CommandInterfacePending real;
    return g_testing ? *g_testing : real;
}

void SetDaPendingCommandsForTesting(DaPendingCommands* pending) { g_testing = pending; }

}  // namespace Operations
