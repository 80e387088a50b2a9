// Restarting or shutting down the machine, and file operations carried out at
// once or, failing that, at the next restart.
#pragma once

#include <windows.h>

namespace Tool {

// A Windows error code; 0 when the system accepted the request.  When the
// environment holds WZT_TEST_NO_RESTART=1 (set only by the tests) the request
// is written to the standard error stream instead of reaching the system.
DWORD ShutdownSystem(bool force, bool reboot);
DWORD RebootSystem(bool force);

enum : DWORD {
    kScheduleSourceMustExist = 1,
    kScheduleOnlyAtRestart = 2,
    kScheduleDirectory = 4,
};

// Moves, renames or deletes (empty destination) a file or directory at once
// or schedules it for the next restart.
bool ScheduleMoveOrDelete(const wchar_t* source, const wchar_t* destination, DWORD flags);

}  // namespace Tool
