// The parts of `DaApiQuery` beyond the selection's plain properties: the
// firmware and description values of the current disk, the volume values of
// the current partition, the prepared operation's codes (its settings, else
// the current partition's) and its results, the free space the system
// reports for a mounted volume, and the archive answers of the computer.
#pragma once

#include <cstdint>

namespace Engine {
class Computer;
class Disk;
class Holder;
}  // namespace Engine

namespace DaApi {

struct PartitionParameters;

// Each answers true when it knows the code; the error word is set as the
// code asks.
bool ArchiveComputerQuery(int32_t code, Engine::Computer& computer, uint64_t& value);
bool DiskDescriptionQuery(int32_t code, Engine::Disk& disk, uint64_t& value);
bool VolumeQuery(int32_t code, Engine::Holder& holder, uint64_t& value);
// Table E: from the operation prepared on the current partition, else from
// `holder` (null: neither, error 7).
bool OperationQuery(int32_t code, Engine::Holder* holder, uint64_t& value);
// Table F: the prepared operation's results.
bool PreparedResultQuery(int32_t code, uint64_t& value);
// Queries 205 and 269: the free blocks or sectors the system reports for
// the volume's path, else the file system's own count from `parameters`.
bool FreeSpaceQuery(int32_t code, Engine::Holder& holder, const PartitionParameters& parameters,
                    uint64_t& value);
// Query 274: the holder images alive (file-system objects of the parameter
// blocks and the images of the operation records).
uint64_t HolderImageCount();

}  // namespace DaApi
