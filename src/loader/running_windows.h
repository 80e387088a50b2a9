// What the loader asks of the Windows this program runs on: its version as
// an OS kind, its Windows folder and its live SYSTEM key.  Outside Windows
// (the native tests and tools work on disk images) there is no running
// Windows: every installation found on the images is an offline one.
#pragma once

#include <memory>
#include <string>

#include "config/registry/engine_reg_key.h"

namespace LoaderActivator {

struct RunningWindowsFacts {
    int kind = 0;                        // OS kind of the version
    std::u16string windows_directory;    // "C:\WINDOWS"
};

// False when no Windows runs this program (or its facts cannot be read).
bool ReadRunningWindowsFacts(RunningWindowsFacts& facts);
// HKEY_LOCAL_MACHINE\System of the running Windows; null outside Windows.
std::unique_ptr<Fdisk::RegKey> OpenRunningSystemKey(bool read_only);

}  // namespace LoaderActivator
