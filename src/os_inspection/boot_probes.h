// What a partition starts and which system it holds, decided from bytes:
// the boot code of a boot sector, a DOS loader file, one value of a DOS
// configuration file.  Pure functions of the bytes, apart from the reads
// named at each.
#pragma once

#include <cstdint>
#include <string>

#include "common/layout.h"

class i_dir;

namespace qzv {

class partition_info;

// Where a file system's boot code lies in its 512-byte boot sector.
struct boot_code_window {
    uint32_t first;
    uint32_t length;
};
boot_code_window boot_code_window_of(int fileSystemKind);

// What the boot sector starts.
enum loader_code : int {
    kLoaderDos = 0,           // "IO      SYSMSDOS   SYS": MS-DOS or Windows 9x
    kLoaderPtsBio = 1,
    kLoaderPtsDos = 2,
    kLoaderKernelSys = 3,
    kLoaderLdr = 4,           // "$LDR$"
    kLoaderNtldr = 5,
    kLoaderBootmgr = 6,
    kLoaderIbmBio = 7,
    kLoaderOs2Boot = 8,
    kLoaderF11 = 9,
    kLoaderOtherFat = 10,     // a FAT boot sector naming none of the above
    kLoaderOtherFs = 11,      // a boot sector of another file system
    kLoaderOwnOrUnknown = 12, // the system's own loader, an NTFS sector naming none, or unreadable
};

// The loader code of a boot sector by the partition's file-system kind.
int classify_boot_sector(int fileSystemKind, Common::Layout::ByteView sector);
// Reads the partition's sector 0 and classifies it; 12 with the trace line
// "Bootsector read error!" when it cannot be read, 12 without a disk.
int classify_partition_loader(const partition_info& partition);

// The value of `key` in `section` of a DOS configuration file (both matched
// without regard to case); empty when absent or unreadable.
std::string read_ini_value(i_dir& folder, const std::u16string& file, const std::string& section,
                           const std::string& key);
// The Windows 9x kind told by the loader file's bytes: 11, 9, 8 or 5.
int win9x_kind_from_loader(i_dir& folder, const std::u16string& loader);

}  // namespace qzv
