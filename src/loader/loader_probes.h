// Small questions about the boot state of a machine: has the boot code of
// an MBR changed, is the loader installed, does its folder hold given files,
// does the first BIOS disk boot GRUB.  None of them throws.
#pragma once

#include <cstdint>

#include "common/layout.h"
#include "fdisk/mbr/mbr_code_checksum.h"
#include "fdisk/simple_disk.h"
#include "loader/loader_machine.h"

namespace LoaderActivator {

// The MBR code checksum lives with the partition engine core, where the
// state script of the operations reaches it too.
using Fdisk::Mbr::MbrCodeChecksum;
using Fdisk::Mbr::MaskedMbrChecksum;

bool IsLoaderInstalled(LoaderMachine& machine);

enum class LoaderFilesQuery : uint32_t {
    kBackupMarker = 0,       // "kvt.dat"
    kLauncherFiles = 1,      // "kernel.dat", "bootmenu.exe", "mouse.com", no "not_serv.dat"
    kLauncherFilesToo = 2,   // the same
};
bool HasLoaderFiles(LoaderMachine& machine, uint32_t mode);

// "GRUB " starting at an offset from 0 to 441 (a search that never reaches
// the partition table at 446).
bool SectorHasGrubSignature(Common::Layout::ByteView sector);
// Sector 0 of the first BIOS disk or the first sector of its first active
// partition carries GRUB's signature.  A disk with sectors below 512 bytes
// is never GRUB's.  With `use_cache` the first answer of the process is
// given again.
bool DetectGrubBootLoader(LoaderMachine& machine, bool use_cache);
// The process's first answer (the cached detection).
bool IsGrubBootLoader(LoaderMachine& machine);

}  // namespace LoaderActivator
