// The front door of the resizers: the table of processor factories indexed
// by kind, opening and detection, and the entry functions through which the
// command interface, the engine's format operation and the file-system
// drivers run one request.  Entry functions return their outcome and never
// raise.
#pragma once

#include <cstdint>
#include <memory>

#include "resizer/processor.h"
#include "resizer/records.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace resizer {

constexpr uint32_t kProcessorKinds = 17;

using ProcessorFactory = FSProcessor* (*)();
// Kinds 0..16; empty slots are null.  Filled at start-up, read afterwards.
extern ProcessorFactory ProcessorFactories[kProcessorKinds];

// Stores a factory in its slot (again: the same pointer again).
void RegisterProcessorFactory(uint32_t kind, ProcessorFactory factory);
// Test hook: empties every slot.
void ResetProcessorFactoriesForTesting();

// A new processor of the kind; "Invalid format" for an empty slot or a
// kind of 17 or more.
std::unique_ptr<FSProcessor> CreateProcessor(uint32_t kind);
std::unique_ptr<FSProcessor> OpenProcessor(uint32_t flags, const PartitionInfo& info, uint32_t kind);
std::unique_ptr<FSProcessor> DetectProcessor(uint32_t flags, const PartitionInfo& info);
std::unique_ptr<FSProcessor> OpenProcessorForPartition(uint32_t flags, PartitionInfo* info, Bitmap* filterOrBlocks,
                                                       PartitionInfo* outInfo, const OperationParameters* params,
                                                       uint8_t excludePagefiles, uint64_t excludedFile);

// Runs one request under the resizers' out-of-memory guard.
Common::Error RunRequest(uint32_t flags, OperationParameters* params, PartitionInfo* source, PartitionInfo* second,
                         PartitionInfo* destination, uint8_t* partlyWritten);
Common::Error RunRequest(ResizeRequest& request);
// A query that writes a fresh record back into `info` (unless cancelled).
Common::Error RunOnPartition(uint32_t flags, PartitionInfo& info);
Common::Error RunOnSnapshot(Fdisk::SnapshotVolume* snapshotDisk, PartitionInfo& source, PartitionInfo& destination,
                            uint64_t* counterOut);

// ---- entry functions ----
Common::Error QueryFileSystemInfo(PartitionInfo& info);              // 0x8
Common::Error QueryFileSystemInfoFull(PartitionInfo& info);          // 0x9
Common::Error QueryFileSystemInfoLocked(PartitionInfo& info);        // 0x18
Common::Error QuerySnapshotInfo(PartitionInfo& info, Fdisk::SnapshotVolume* snapshotDisk);
Common::Error CalculateLayout(PartitionInfo& destination, OperationParameters& params);
Common::Error CalculateNewLayout(PartitionInfo& destination, PartitionInfo& source, OperationParameters& params);
Common::Error FormatFileSystem(PartitionInfo& destination, OperationParameters& params);
Common::Error ResizeFileSystem(PartitionInfo& destination, PartitionInfo& source, OperationParameters& params,
                               uint8_t* partlyWritten);
Common::Error SetLabelWithResize(PartitionInfo& info, OperationParameters& params, uint8_t* partlyWritten);
Common::Error MergeFileSystems(PartitionInfo& destination, PartitionInfo& source, PartitionInfo& second,
                               OperationParameters& params);
Common::Error MergeIntoFolder(PartitionInfo& destination, PartitionInfo& source, PartitionInfo& second,
                              OperationParameters& params, uint8_t* partlyWritten);
Common::Error OpenReplayDisk(PartitionInfo& info, Fdisk::SimpleDisk** out);

}  // namespace resizer
