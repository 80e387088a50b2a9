// The mount fuzzers' check of their seeds.
#pragma once

#include <cstdlib>

// Called when the driver does not mount an input: with
// WZT_FUZZ_MOUNT_EXPECTED set (the seeds' check that each one mounts), it
// stops the run.
inline void MountRefused() {
    static const bool expected = std::getenv("WZT_FUZZ_MOUNT_EXPECTED") != nullptr;
    if (expected) std::abort();
}
