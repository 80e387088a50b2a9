// The loader MBR and the loader boot sector.
//
// Sector 0 of the first BIOS disk boots the loader through our loader MBR
// code (bytes 0-425) and the 14-byte loader record at 0x1AA (the engine's
// boot-record block, engine/mbr_records.h `BootInfo14`): the absolute sector
// of the loader boot sector, the BIOS number of its disk, the length 14, the
// 14 bytes summing to 0.  The loader boot sector is a 512-byte program kept
// in the loader area; its patch record tells it where the loader's index
// sector and the sector list of the loader image lie.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/layout.h"
#include "fdisk/simple_disk.h"

namespace LoaderActivator {

using Common::Layout::Le16;
using Common::Layout::Le32;

constexpr size_t kMbrSize = 512;
constexpr size_t kLoaderRecordOffset = 0x1AA;
constexpr size_t kLoaderRecordLength = 14;
constexpr size_t kLoaderMbrCodeSize = kLoaderRecordOffset;   // bytes 0-425
constexpr size_t kMbrCodeBytes = 0x1B8;                     // what a restore copies back: 0-439
constexpr uint32_t kFirstBiosDisk = 0x80;
// The boot signature that ends a boot sector, and where it stands.
constexpr uint16_t kBootSignature = 0xAA55;
constexpr size_t kBootSignatureOffset = 510;

// The patch record inside the loader boot sector (at offset 113).
struct BootPatchRecord {
    Le32 mirror_slots[18];   // further copies of the index and list sectors (mirrored areas only)
    Le32 index_sector;       // absolute sector of the index sector
    Le32 list_sector;        // absolute sector of the loader image's sector list
    Le16 heads;              // geometry of the disk, for reads by CHS
    Le16 sectors_per_track;
};
static_assert(sizeof(BootPatchRecord) == 84);
static_assert(offsetof(BootPatchRecord, index_sector) == 72);
static_assert(offsetof(BootPatchRecord, list_sector) == 76);
static_assert(offsetof(BootPatchRecord, heads) == 80);
static_assert(offsetof(BootPatchRecord, sectors_per_track) == 82);

constexpr size_t kPatchTagLength = 12;                       // "PATCH FIELDS"
constexpr size_t kPatchTagInRecord = 72;                     // the tag ends the record in the image

// The loader MBR's boot code (426 bytes) and the loader boot sector image
// (512 bytes), both assembled from the sources in boot/.
const uint8_t* LoaderMbrCode();
const uint8_t* LoaderBootSectorImage();
// A complete MBR (512 bytes, empty table) that boots the active partition,
// following extended partitions: the original MBR of a machine whose
// loader is active when no saved original exists.
const uint8_t* GenericMbrImage();

// Finds the "PATCH FIELDS" tag in the boot sector image and returns its
// offset (the patch record lies 72 bytes before it); copies the image into
// `buffer` (512 bytes) when one is given.  Throws "Invalid bootsector code"
// (0x5F0012) when the image has no tag.
size_t GetBootSectorImage(uint8_t* buffer);
// The same search over any 512-byte image (tests give broken ones).
size_t FindPatchTag(Common::Layout::ByteView image);

// The sum modulo 256 of the 14 record bytes at 0x1AA.
uint8_t LoaderMbrChecksum(Common::Layout::ByteView sector);
uint32_t LoaderMbrSector(Common::Layout::ByteView sector);
uint32_t LoaderMbrDrive(Common::Layout::ByteView sector);
// The BIOS number itself: the low byte of the drive word.  The block is the
// partition engine's too, whose checksum byte is the drive word's top byte
// (engine/mbr_records.h), so only the low byte names the disk.
uint8_t LoaderMbrBiosNumber(Common::Layout::ByteView sector);
// Throws "MBR is not Lodekit" (0x5F001A) unless the sector ends with 0xAA55,
// carries the length 14, sums to 0, names a sector other than 0 and a drive
// with bit 7 set.
void CheckLoaderMbr(Common::Layout::ByteView sector);

// Rewrites `sector` (one MBR sector, at least 512 bytes) to boot the loader:
// our loader MBR code in bytes 0-425, the loader record for `boot_sector`
// on the disk `bios_number` (bit 7 set) at 0x1AA; bytes 0x1B8 on (disk
// signature, partition table, boot signature) stay.
void BuildLoaderBootRecord(Common::Layout::MutableByteView sector, uint32_t boot_sector,
                           uint8_t bios_number);

// Reads sector 0 of `disk` (one whole sector); throws "MBR read error"
// (0x5F000F) with the I/O error as cause.
std::vector<uint8_t> ReadLoaderMbr(Fdisk::SimpleDisk& disk);

}  // namespace LoaderActivator
