// The stand-in's model read from image files by the engine: each LDM group
// of the images is a pack, each image a disk ("\\?\PhysicalDrive<n>" for the
// n-th image, counted from 0, so that the engine's disk number is n + 1),
// each volume, plex and sub-disk a volume, plex and extent.  New volumes are
// made on the images by the engine's raw way.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "vds_standin.h"

namespace VdsStandin {

// Reads the images into `settings` (disks and packs); false with the reason
// when they cannot be opened or hold no dynamic disk.
bool LoadImages(const std::vector<std::string>& paths, Settings& settings, std::string& why);
// Makes a volume of the service's `type` (simple, span or stripe) in pack
// `pack` over the disks (indexes) and byte sizes given, stores the group
// and reads the images again into `settings`; the new volume's index in
// the pack, or a failure status.
HRESULT CreateOnImages(uint32_t pack, uint32_t type, const std::vector<std::pair<uint32_t, uint64_t>>& disks,
                       Settings& settings, uint32_t& volume);
// Closes the images.
void CloseImages();

}  // namespace VdsStandin
