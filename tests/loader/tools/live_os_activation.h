// An activation that asks for the live-OS description, over the machine the
// program's package host builds (the engine's computer, the program's own
// live-OS lookup), and the description alone.  Shared by the native loader
// tool (disk images as an emulated computer) and the Windows probe (the
// machine's drives through the raw-disk library).
//   --print                 the description document to standard output
//   --activate LOADER_IMAGE the activation: --ramdisk FILE, --kernel FILE,
//                           --flags N (default 0x40003), --name FINAL
// Prints "stored DIR NAME" per produced file, "no description" when the
// lookup gives none, or "error 0x..." (exit 1).
#pragma once

#include <string>
#include <vector>

#include "loader/engine_package_host.h"

namespace LoaderTest {

// With LOADER_TRACE set in the environment, the log's lines go to standard
// error from here on.
void TraceLogWhenAsked();

int RunLiveOsActivation(LoaderActivator::EnginePackageHost& host, const std::vector<std::string>& options);

}  // namespace LoaderTest
