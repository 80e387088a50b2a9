// What the loader asks of the Windows this program runs on: its version as
// an OS kind, its Windows folder and its live SYSTEM key.  Outside Windows
// (the native tests and tools work on disk images) there is no running
// Windows: every installation found on the images is an offline one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "config/registry/engine_reg_key.h"
#include "file/file_object.h"

namespace LoaderActivator {

struct RunningWindowsFacts {
    int kind = 0;                        // OS kind of the version
    std::u16string windows_directory;    // "C:\WINDOWS"
};

// False when no Windows runs this program (or its facts cannot be read).
bool ReadRunningWindowsFacts(RunningWindowsFacts& facts);
// The processor architecture code the running Windows reports natively
// (0 x86, 6 IA-64, 9 x64; a 32-bit program on 64-bit Windows sees the real
// one); false outside Windows.
bool ReadNativeProcessorArchitecture(uint32_t& architecture);
// HKEY_LOCAL_MACHINE\System of the running Windows; null outside Windows.
std::unique_ptr<Fdisk::RegKey> OpenRunningSystemKey(bool read_only);
// The process's current directory, through which the running Windows's
// files are opened by their full paths; null outside Windows.
rio_dir* RunningWindowsCurrentDirectory();

}  // namespace LoaderActivator
