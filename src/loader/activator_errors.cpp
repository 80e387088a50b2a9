/*
 * Builds the errors of loader activation from a code, an English text and an optional cause, and
 * throws them. Each Raise function picks its own code and text, fills in a number through Format
 * where the text has one, and leaves the assembly to ActivatorError. The two site values pass
 * through untouched, so the caller's numbers mark where the failure arose.
 */
#include "loader/activator_errors.h"

#include <cinttypes>
#include <cstdio>

namespace LoaderActivator {

Common::Error ActivatorError(uint32_t site1, uint32_t site2, uint32_t code, const std::string& text,
                             const Common::Error& cause) {
    Common::Error error(site1, site2, code, text.c_str());
    // A cause with code 0 counts as none and is not attached, which is why the parameter can
    // default to an empty error.
    if (cause.Code() != 0) error.AddCause(cause);
    return error;
}

namespace {

// The format must hold exactly one PRId64 conversion, since the value is passed as 64 bits; 32-bit
// arguments widen on the call. snprintf cuts the text at 127 characters, and the longest one here,
// the write-sector message with a 20-character number, needs 52.
std::string Format(const char* format, int64_t value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

// The number is printed in decimal: 0x80 gives "Disk with BIOS number 128 not found".
void RaiseDiskNotFound(uint32_t site1, uint32_t site2, int32_t bios_number) {
    throw ActivatorError(site1, site2, kErrDiskNotFound,
                         Format("Disk with BIOS number %" PRId64 " not found", bios_number));
}

void RaiseMbrRead(uint32_t site1, uint32_t site2, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrMbrRead, "MBR read error", cause);
}

void RaiseMbrWrite(uint32_t site1, uint32_t site2, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrMbrWrite, "MBR write error", cause);
}

void RaiseSectorSize(uint32_t site1, uint32_t site2, int32_t sector_size) {
    throw ActivatorError(site1, site2, kErrSectorSize,
                         Format("Sector size %" PRId64 " is not supported", sector_size));
}

void RaiseInvalidBootSector(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrInvalidBootSector, "Invalid bootsector code");
}

void RaiseActivateSector(uint32_t site1, uint32_t site2, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrActivateSector, "Activate sector error", cause);
}

void RaiseFileError(uint32_t site1, uint32_t site2, file_object& file) {
    // Taken before the choice: code 0 means there is no cause to attach, and the separate
    // unknown-file code keeps the two cases apart.
    Common::Error cause = file.take_error();
    if (cause.Code() == 0) throw ActivatorError(site1, site2, kErrUnknownFile, "Unknown file error");
    throw ActivatorError(site1, site2, kErrFile, "File error", cause);
}

void RaisePartitionWithoutDisk(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrPartitionWithoutDisk, "Partition have not owner");
}

void RaiseDiskWithoutBiosNumber(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrDiskWithoutBiosNumber, "Disk have not bios number");
}

void RaiseNotLoaderMbr(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrNotLoaderMbr, "MBR is not Lodekit");
}

void RaiseBootPartitionNotFound(uint32_t site1, uint32_t site2) {
    throw ActivatorError(site1, site2, kErrBootPartitionNotFound, "Lodekit boot partition not found");
}

void RaiseReadSector(uint32_t site1, uint32_t site2, uint64_t relative_sector, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrReadSector,
                         Format("Read %" PRId64 " sector error on partition", int64_t(relative_sector)), cause);
}

void RaiseWriteSector(uint32_t site1, uint32_t site2, uint64_t relative_sector, const Common::Error& cause) {
    throw ActivatorError(site1, site2, kErrWriteSector,
                         Format("Write %" PRId64 " sector error on partition", int64_t(relative_sector)), cause);
}

}  // namespace LoaderActivator
