// What the operation layer needs of the command interface beyond commands
// and queries (those go through the command port): the pending-command
// list's newest argument and undo, and the commit with the boot-record
// restore watching.  A test installs a fake here and a port there.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "operations/da_port.h"

namespace Operations {

class DaPendingCommands {
public:
    virtual ~DaPendingCommands() = default;

    // The newest pending command's argument; 0 with an empty list.
    virtual uint64_t NewestPendingArgument() = 0;
    // Undoes the newest pending command; false when nothing was left.
    virtual bool UndoOne() = 0;
    // Applies the pending commands with the boot-record restore watching.
    virtual Common::Error CommitWithBootRestore() = 0;
};

// The command interface's own list, or the one a test installed.
DaPendingCommands& CurrentDaPendingCommands();
// Test hook: null restores the command interface's own list.
void SetDaPendingCommandsForTesting(DaPendingCommands* pending);

// Commands and queries: the command port in use.
inline DaProcessor::DaCommandPort& CurrentPort() { return DaProcessor::CurrentDaPort(); }

}  // namespace Operations
