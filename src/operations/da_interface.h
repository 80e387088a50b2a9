// The numbered command interface as the operation layer uses it: commands,
// queries and the few direct entries (open, option word, pending list,
// commit with boot-record restore).  Operations, commits and the report
// reach the engine only through this seam, so tests can pin the exact
// sequence with a recording fake or run it on the real interface.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Operations {

class DaInterface {
public:
    virtual ~DaInterface() = default;

    virtual uint64_t Command(int32_t code, uint64_t argument) = 0;
    virtual uint64_t Query(int32_t code) = 0;
    virtual bool IsOpen() = 0;
    virtual void Open(uint32_t openFlags, uint32_t alignment) = 0;
    // The open flags the interface was opened with (its option word).
    virtual uint32_t OptionWord() = 0;
    // The newest pending command's argument; 0 with an empty list.
    virtual uint64_t NewestPendingArgument() = 0;
    // Undoes the newest pending command; false when nothing was left.
    virtual bool UndoOne() = 0;
    // Applies the pending commands with the boot-record restore watching.
    virtual Common::Error CommitWithBootRestore() = 0;
};

// The process's interface: the command interface itself, or the one a test
// installed.
DaInterface& CurrentDaInterface();
// Test hook: null restores the command interface itself.
void SetDaInterfaceForTesting(DaInterface* da);

}  // namespace Operations
