// The partition command interface: a flat facade over the partition object
// model.  Every client selects, asks, records and commits only through these
// numbered entries; none of them raises, every failure is an error word
// (query 163) with its cause in the last error (queries 326, 327).
#pragma once

#include <cstdint>

#include "common/error.h"

namespace DaApi {

class DaApiBootRestore;

// Open flags the interface reads (all are also passed to the computers).
enum DaOpenFlag : uint32_t {
    kDaOpenRecording = 0x100,       // start with recording on
    kDaOpenNoLocalComputer = 0x200,
    kDaOpenKeepImages = 0x400,      // clear: the rescan refreshes every file-system image
    kDaOpenMeasureSelected = 0x800,
    kDaOpenEasyVolShow = 0x1000,
    kDaOpenPermissionTest = 0x2000,
};

// Opens, or reopens with other flags, the interface; `alignment` is the
// default alignment mode (6 cylinder, 8 alignment unit, 0 none).
void DaApiInit(uint32_t openFlags, uint32_t alignment);
void DaApiRegisterResizers();
// The resizers only the boot-loader work registers: XFS, JFS and Reiser4
// (kinds 9, 3 and 1), whichever of them the program holds.
void DaApiRegisterExtraResizers();
// Rebuilds the engine's view of every disk and drops the pending commands.
void DaApiRefreshState();
void DaApiClose();

// A command: code, argument as (low, high) words; the error word tells
// success.  Pointer arguments use the whole 64-bit argument.
uint64_t DaApiCommand(int32_t code, uint32_t low, uint32_t high);
inline uint64_t DaApiCommand64(int32_t code, uint64_t argument) {
    return DaApiCommand(code, uint32_t(argument), uint32_t(argument >> 32));
}
uint64_t DaApiQuery(int32_t code);

// Applies the pending commands to the disks under an optional watcher; the
// error word tells how the replay went, the result is the watcher's failure.
Common::Error DaApiCommit(DaApiBootRestore* watcher);

// Test hook: every process-wide state of the interface and of the object
// model below it back to process start (the interface closed, counters,
// lists, stacks, callbacks, registrations).
void DaApiResetProcessState();

}  // namespace DaApi
