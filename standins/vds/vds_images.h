// The stand-in's model read from image files by the engine: each LDM group
// of the images is a pack, each image a disk ("\\?\PhysicalDrive<n>" for the
// n-th image, counted from 0, so that the engine's disk number is n + 1),
// each volume, plex and sub-disk a volume, plex and extent.  What the
// service is asked to do is done on the images by the engine's raw way, as
// Windows would do it: volumes made, basic disks made dynamic members of a
// pack.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "vds_standin.h"

namespace VdsStandin {

// Reads the images into `settings` (disks and packs); false with the reason
// when they cannot be opened.  Images without a dynamic disk give no pack.
bool LoadImages(const std::vector<std::string>& paths, Settings& settings, std::string& why);
// Makes a volume of the service's `type` in pack `pack` over the disks
// (indexes) and byte sizes given, stores the group and reads the images
// again into `settings`; the new volume's index in the pack, or a failure
// status.  Simple (10), span (11) and stripe (12) take each disk's size;
// a mirror (13) one plex per disk, as large as the smallest; a parity
// volume (14) one column per disk, as large as the smallest, and holds one
// column less.  `stripeBytes` is the stripe of 12 and 14 (0: 64 KiB); it
// must be a multiple of 512.
HRESULT CreateOnImages(uint32_t pack, uint32_t type, const std::vector<std::pair<uint32_t, uint64_t>>& disks,
                       uint64_t stripeBytes, Settings& settings, uint32_t& volume);
// A pack made by the service: it has no group until a disk migrates into it.
void AddPendingPack(const std::wstring& name, Settings& settings);
// Makes basic disk `disk` (an index) a dynamic disk of pack `pack` by the
// engine's raw conversion: a member of the pack's group, or the first disk
// of a new group named as a pending pack; then reads the images again.
HRESULT MigrateOnImages(uint32_t disk, uint32_t pack, Settings& settings);
// True while the model comes from images.
bool ImagesLoaded();
// Closes the images.
void CloseImages();

}  // namespace VdsStandin
