#include "loader/mbr_restore.h"

#include <algorithm>
#include <cstring>

#include "loader/file_errors.h"
#include "loader/loader_mbr.h"

#define WZT_SOURCE_ID 0x00B13101

namespace LoaderActivator {

Common::Error WriteMbrCode(Fdisk::SimpleDisk& disk, const std::vector<uint8_t>& saved) {
    // The saved copies are stored one sector long; a shorter or longer file
    // is damaged, and its bytes must not reach the boot code of the disk.
    if (saved.size() != kMbrSize) return LinuxEx::FileError(WZT_SITE(1), Common::kErrorCorrupted);
    std::vector<uint8_t> sector(std::max<size_t>(disk.GetSectorSize(), kMbrSize), 0);
    Common::Error error = disk.Read(0, sector.data(), 1);
    if (error.Code() != 0) return error;
    std::memcpy(sector.data(), saved.data(), kMbrCodeBytes);
    error = disk.Write(0, sector.data(), 1);
    // The data is written; a device that cannot flush has nothing to add.
    Common::DropError(disk.Io(Fdisk::kIoFlush, 0, nullptr, 0));
    return error;
}

}  // namespace LoaderActivator
