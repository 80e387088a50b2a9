// The dynamic-disk commands of the image driver.
#pragma once

#include <string>
#include <vector>

#include "fdisk/stage.h"

// Runs an ldm-* command over the refreshed computer; returns the exit code,
// or -1 when `command` is none of them.
int RunLdmCommand(Fdisk::Computer& computer, const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& images);
