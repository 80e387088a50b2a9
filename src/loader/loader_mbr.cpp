/*
 * Builds, reads and checks the MBR that starts the loader, and hands out the built-in boot images.
 * The readers take their values from the 14-byte record and give 0 when the sector is too short,
 * which CheckLoaderMbr then turns down. BuildLoaderBootRecord changes only the caller's buffer, so
 * writing it to disk is left to the caller. The asserts tie the image sizes to the constants,
 * because the copies below use those constants as lengths.
 */
#include "loader/loader_mbr.h"

#include <cstring>

#include "engine/mbr_records.h"
#include "loader/activator_errors.h"
#include "loader/generic_mbr_image.h"
#include "loader/loader_boot_sector_image.h"
#include "loader/loader_mbr_code_image.h"

#define WZT_SOURCE_ID 0x00B13201

namespace LoaderActivator {

namespace {

constexpr uint8_t kBiosHardDiskBit = 0x80;
const char kPatchTag[] = "PATCH FIELDS";

static_assert(sizeof(kLoaderMbrCodeImage) == kLoaderMbrCodeSize, "the loader MBR code fills bytes 0-425");
static_assert(sizeof(kLoaderBootSectorImage) == kMbrSize, "the loader boot sector is one sector");
static_assert(sizeof(kGenericMbrImage) == kMbrSize, "the generic MBR is one sector");
static_assert(sizeof(Engine::BootInfo14) == kLoaderRecordLength, "the loader record is 14 bytes");

}  // namespace

const uint8_t* LoaderMbrCode() { return kLoaderMbrCodeImage; }
const uint8_t* LoaderBootSectorImage() { return kLoaderBootSectorImage; }
const uint8_t* GenericMbrImage() { return kGenericMbrImage; }

size_t FindPatchTag(Common::Layout::ByteView image) {
    // The search starts at 72 so that the record's start, 72 bytes before the tag, cannot fall
    // below 0. In a 512-byte image the last offset tried is 500.
    for (size_t offset = kPatchTagInRecord; offset + kPatchTagLength <= std::min<size_t>(image.Size(), kMbrSize);
         ++offset) {
        if (image.Matches(offset, kPatchTag, kPatchTagLength)) return offset;
    }
    RaiseInvalidBootSector(WZT_SITE(1));
}

size_t GetBootSectorImage(uint8_t* buffer) {
    // The search runs before the copy, so an image without the tag leaves `buffer` as it was.
    const size_t tag = FindPatchTag(Common::Layout::ByteView(kLoaderBootSectorImage, kMbrSize));
    if (buffer) std::memcpy(buffer, kLoaderBootSectorImage, kMbrSize);
    return tag;
}

uint8_t LoaderMbrChecksum(Common::Layout::ByteView sector) {
    uint8_t sum = 0;
    for (size_t i = 0; i < kLoaderRecordLength; ++i) sum = uint8_t(sum + sector.U8(kLoaderRecordOffset + i).value_or(0));
    return sum;
}

uint32_t LoaderMbrSector(Common::Layout::ByteView sector) {
    return sector.Le32At(kLoaderRecordOffset + offsetof(Engine::BootInfo14, sector)).value_or(0);
}

uint32_t LoaderMbrDrive(Common::Layout::ByteView sector) {
    return sector.Le32At(kLoaderRecordOffset + offsetof(Engine::BootInfo14, drive)).value_or(0);
}

uint8_t LoaderMbrBiosNumber(Common::Layout::ByteView sector) { return uint8_t(LoaderMbrDrive(sector) & 0xFF); }

void CheckLoaderMbr(Common::Layout::ByteView sector) {
    Engine::BootInfo14 record{};
    // The signature and the record's read come first, so the fields are looked at only once they
    // are filled. A record of zeros also sums to 0, and it is the length test that rejects it.
    if (sector.Le16At(kBootSignatureOffset).value_or(0) != kBootSignature ||
        !sector.Read(kLoaderRecordOffset, record) || record.size.Get() != kLoaderRecordLength ||
        LoaderMbrChecksum(sector) != 0 || record.sector.Get() == 0 || !(record.drive & kBiosHardDiskBit))
        RaiseNotLoaderMbr(WZT_SITE(2));
}

void BuildLoaderBootRecord(Common::Layout::MutableByteView sector, uint32_t boot_sector, uint8_t bios_number) {
    // Hidden-partition types that the partition engine keeps in the same
    // block stay; a block that is not valid starts empty.
    Engine::BootInfo14 existing{};
    // The old record must be read before the new one is written over it at the end.
    const bool keep = sector.View().Read(kLoaderRecordOffset, existing) &&
                      existing.size.Get() == kLoaderRecordLength && LoaderMbrChecksum(sector.View()) == 0;
    Engine::BootInfo14 record{};
    if (keep) std::memcpy(record.savedTypes, existing.savedTypes, sizeof record.savedTypes);
    record.sector = boot_sector;
    record.drive = bios_number;
    record.size = uint16_t(kLoaderRecordLength);
    // The balancing byte makes the 14 bytes sum to 0 (the engine's checksum
    // slot, so the engine keeps recognising the block).
    uint8_t sum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    // The checksum field is still 0 here, so it adds nothing to the sum.
    for (size_t i = 0; i < sizeof record; ++i) sum = uint8_t(sum + bytes[i]);
    // A sum of 0x2C gives 0xD4, and a sum of 0 gives 0x100, which the cast cuts to 0.
    record.checksum = uint8_t(0x100 - sum);
    // Code and record together fill 426 + 14 = 440 bytes, which is why everything from 0x1B8 on is
    // kept.
    if (!sector.WriteBytes(0, kLoaderMbrCodeImage, kLoaderMbrCodeSize) || !sector.Write(kLoaderRecordOffset, record))
        throw ActivatorError(WZT_SITE(3), kErrActivateSector, "Activate sector error");
}

std::vector<uint8_t> ReadLoaderMbr(Fdisk::SimpleDisk& disk) {
    const uint32_t sector_size = disk.GetSectorSize();
    // The buffer has at least 512 bytes, so the boot signature at 510 can be looked up whatever
    // the sector size.
    std::vector<uint8_t> sector(std::max<size_t>(sector_size, kMbrSize), 0);
    Common::Error error = disk.Read(0, sector.data(), 1);
    if (error.Code() != 0) RaiseMbrRead(WZT_SITE(4), error);
    return sector;
}

}  // namespace LoaderActivator
