// The loader's target: the partition and hidden folder that receive the
// container file, the container itself, and the geometry that turns a byte
// of the container into a disk sector.
#pragma once

#include <cstdint>
#include <string>

#include "common/layout.h"
#include "loader/activation_context.h"

namespace LoaderActivator {

// "x%07d.bin" in any case of the letters.
bool IsContainerName(const std::u16string& name);

// The first step of an activation: target folder and container, MBR
// capture, old containers, geometry.  Throws the activation errors.
void LoadMbrSaveAndPatch(ActivationContext& context, ActivationMachine& machine, uint32_t options);

void DeleteOldContainers(ActivationContext& context);
void CloseContainer(ActivationContext& context);
// Renames the container in the target folder (a failure is the folder's
// error, raised as "Target file not defined").
void RenameContainer(ActivationContext& context, const std::u16string& name);

// Sectors per cluster and first data sector (relative to the partition) of
// a FAT or NTFS boot sector; false when the sector is not one.
struct BootSectorGeometry {
    uint32_t sectors_per_cluster = 0;
    uint32_t first_data_sector = 0;
};
bool ReadBootSectorGeometry(Common::Layout::ByteView sector, uint32_t file_system, BootSectorGeometry& out);

}  // namespace LoaderActivator
