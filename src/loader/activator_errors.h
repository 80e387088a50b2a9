// The errors of loader activation and deactivation (codes 0x5F0000 and on),
// each with its fixed English text, formatted, and the cause where one is
// named.  Every function throws; none returns.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "file/file_object.h"

namespace LoaderActivator {

enum ActivatorErrorCode : uint32_t {
    kErrDiskNotFound = 0x5F0000,
    kErrGetFileSector = 0x5F000B,
    kErrFileSystemOverflow = 0x5F000E,
    kErrMbrRead = 0x5F000F,
    kErrMbrWrite = 0x5F0010,
    kErrSectorSize = 0x5F0011,
    kErrInvalidBootSector = 0x5F0012,
    kErrActivateSector = 0x5F0013,
    kErrFile = 0x5F0014,
    kErrUnknownFile = 0x5F0015,
    kErrPartitionWithoutDisk = 0x5F0016,
    kErrDiskWithoutBiosNumber = 0x5F0017,
    kErrNotLoaderMbr = 0x5F001A,
    kErrBootPartitionNotFound = 0x5F001B,
    kErrReadSector = 0x5F001C,
    kErrWriteSector = 0x5F001D,
};

// The error value itself (also for callers that return it).
Common::Error ActivatorError(uint32_t site1, uint32_t site2, uint32_t code, const std::string& text,
                             const Common::Error& cause = Common::Error());

[[noreturn]] void RaiseDiskNotFound(uint32_t site1, uint32_t site2, int32_t bios_number);
[[noreturn]] void RaiseMbrRead(uint32_t site1, uint32_t site2, const Common::Error& cause);
[[noreturn]] void RaiseMbrWrite(uint32_t site1, uint32_t site2, const Common::Error& cause);
// "Sector size %d is not supported": the loader area is laid out in 512-byte
// sectors.
[[noreturn]] void RaiseSectorSize(uint32_t site1, uint32_t site2, int32_t sector_size);
[[noreturn]] void RaiseInvalidBootSector(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseActivateSector(uint32_t site1, uint32_t site2, const Common::Error& cause);
// "File error" with the file's error taken from it, or "Unknown file error"
// when the file holds none.
[[noreturn]] void RaiseFileError(uint32_t site1, uint32_t site2, file_object& file);
[[noreturn]] void RaisePartitionWithoutDisk(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseDiskWithoutBiosNumber(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseNotLoaderMbr(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseBootPartitionNotFound(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseReadSector(uint32_t site1, uint32_t site2, uint64_t relative_sector,
                                  const Common::Error& cause);
[[noreturn]] void RaiseWriteSector(uint32_t site1, uint32_t site2, uint64_t relative_sector,
                                   const Common::Error& cause);

}  // namespace LoaderActivator
