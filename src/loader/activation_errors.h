// The errors of the activation's own steps (target folder, container, store
// writer, activator), each with its fixed English text and the cause where
// one is named.  Every Raise function throws; none returns.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "file/file_object.h"

namespace LoaderActivator {

enum ActivationErrorCode : uint32_t {
    kErrTargetLocation = 0x5F0001,
    kErrTargetFile = 0x5F0002,
    kErrDecompress = 0x5F0003,
    kErrDecrypt = 0x5F0004,
    kErrOpenSource = 0x5F0005,
    kErrInvalidSource = 0x5F0006,
    kErrExeDir = 0x5F000A,
    kErrPartitionLimits = 0x5F000C,
    kErrFileTooLarge = 0x5F000D,
    kErrRamdiskNotDefined = 0x5F0018,
    kErrRamdiskAppend = 0x5F0019,
    kErrPendingOperations = 0x5F0022,
    kErrModifyDirectory = 0x5F0024,
    kErrCopy = 0x5F0025,
};

// A folder's path as the activation's texts show it (UTF-8).
std::string FolderText(i_dir& folder);

[[noreturn]] void RaiseTargetLocation(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseTargetFile(uint32_t site1, uint32_t site2);
// The folder's pending error, when it has one, becomes the cause.
[[noreturn]] void RaiseDecompress(uint32_t site1, uint32_t site2, i_dir& folder);
[[noreturn]] void RaiseDecrypt(uint32_t site1, uint32_t site2, const std::u16string& name, i_dir& folder);
[[noreturn]] void RaiseOpenSource(uint32_t site1, uint32_t site2, const std::u16string& name, i_dir* folder);
[[noreturn]] void RaiseInvalidSource(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseExeDir(uint32_t site1, uint32_t site2);
[[noreturn]] void RaisePartitionLimits(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseFileTooLarge(uint32_t site1, uint32_t site2, uint64_t size);
[[noreturn]] void RaiseRamdiskNotDefined(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseRamdiskAppend(uint32_t site1, uint32_t site2, const Common::Error& cause);
[[noreturn]] void RaisePendingOperations(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseModifyDirectory(uint32_t site1, uint32_t site2, i_dir& folder);
// The cause only when it is not empty.
[[noreturn]] void RaiseCopy(uint32_t site1, uint32_t site2, const std::u16string& container, i_dir& folder,
                            const Common::Error& cause);
[[noreturn]] void RaiseFileSystemOverflow(uint32_t site1, uint32_t site2);
[[noreturn]] void RaiseGetFileSector(uint32_t site1, uint32_t site2, file_object& container);

}  // namespace LoaderActivator
