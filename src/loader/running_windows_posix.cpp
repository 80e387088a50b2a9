/*
 * Stands in where no Windows is running: the reads return false with their outputs untouched, the
 * openers return null.
 */
#include "loader/running_windows.h"

namespace LoaderActivator {

bool ReadRunningWindowsFacts(RunningWindowsFacts&) { return false; }

bool ReadNativeProcessorArchitecture(uint32_t&) { return false; }

std::unique_ptr<Fdisk::RegKey> OpenRunningSystemKey(bool) { return nullptr; }

rio_dir* RunningWindowsCurrentDirectory() { return nullptr; }

}  // namespace LoaderActivator
