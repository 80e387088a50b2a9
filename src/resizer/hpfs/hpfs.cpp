// Recognises an HPFS volume by its boot sector and by the superblock and spare block in sectors 16
// and 17, and records its size, label, serial number and bad-block count. ReadSuperblock does all
// the reading. The remaining operations refuse with an error, so a caller can get no further than
// those basic facts.
#define WZT_SOURCE_ID 0x00F7010E
#include "resizer/hpfs/hpfs.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/convert.h"
#include "resizer/request.h"

namespace resizer {

namespace {

FSProcessor* CreateHpfsProcessor() { return new HPFSProcessor; }

// The superblock and the spare block each begin with two signatures, and all four must match.
constexpr uint32_t kSuperSignature1 = 0xF995E849u;
constexpr uint32_t kSuperSignature2 = 0xFA53E9C5u;
constexpr uint32_t kSpareSignature1 = 0xF9911849u;
constexpr uint32_t kSpareSignature2 = 0xFA5229C5u;

}  // namespace

void RegisterHPFSProcessor() { RegisterProcessorFactory(11, CreateHpfsProcessor); }

HPFSProcessor::HPFSProcessor() { directoriesCount = 0; }

void HPFSProcessor::ReadSuperblock() {
    // 18 sectors are the least that include sectors 16 and 17.
    if (sectorSize != 512 || fsSectors < 18) RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    const uint64_t partitionSectors = fsSectors;
    SectorBuffer buffer(2 * 512, 512);
    uint8_t* boot = buffer.Data();
    ReadSectors(0, 1, boot);
    if (GetLe16(boot + 510) != 0xAA55 || std::memcmp(boot + 54, "HPFS    ", 8) != 0)
        RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    // The 16-bit total comes first; zero there means the size is in the 32-bit field at offset 32.
    uint32_t total = GetLe16(boot + 19);
    if (total == 0) total = GetLe32(boot + 32);
    if (total <= 17) RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    // The serial number fills four bytes, and the rest of the identifier stays zero.
    std::memset(volumeId, 0, sizeof volumeId);
    std::memcpy(volumeId, boot + 39, 4);
    uint8_t label[11];
    // Zero bytes are turned into spaces so that one trim removes both kinds of padding: "DATA" and
    // seven zeros end with length 4.
    for (int i = 0; i < 11; ++i) label[i] = boot[43 + i] ? boot[43 + i] : ' ';
    size_t length = 11;
    while (length && label[length - 1] == ' ') --length;
    std::memset(volumeLabel, 0, sizeof volumeLabel);
    std::u16string text;
    if (Common::OemToWString(text, reinterpret_cast<const char*>(label), length))
        std::memcpy(volumeLabel, text.data(), std::min<size_t>(text.size(), kLabelUnits - 1) * sizeof(char16_t));

    // The file system's own length bounds the reads of its superblock.
    fsSectors = total;
    ReadSectors(16, 2, buffer.Data());
    const uint8_t* super = buffer.Data();
    const uint8_t* spare = super + 512;
    const uint32_t sectors = GetLe32(super + 16);
    const uint32_t bandSectors = GetLe32(super + 48);
    const uint32_t bandFirst = GetLe32(super + 52);
    const uint32_t bandLast = GetLe32(super + 56);
    // The band's last sector is inclusive: first 100 and last 299 must go with a count of 200. The
    // 64-bit arithmetic keeps the sum from wrapping at 32 bits.
    if (GetLe32(super) != kSuperSignature1 || GetLe32(super + 4) != kSuperSignature2 ||
        GetLe32(spare) != kSpareSignature1 || GetLe32(spare + 4) != kSpareSignature2 || sectors < 18 ||
        sectors > total || uint64_t(bandLast) - bandFirst + 1 != bandSectors)
        RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
    blockCount = sectors;
    badBlocks = GetLe32(super + 20);
    // The volume claims more sectors than the partition has. The partition's own size is put back
    // before the throw, and the label, serial number and counts are already set by then.
    if (fsSectors > partitionSectors) {
        fsSectors = partitionSectors;
        RESIZER_THROW_KIND(ErrorInSuperblock, 5, kErrInvalidPartitionSize, "Invalid partition size");
    }
}

void HPFSProcessor::ReadControlStructures(uint32_t, const PartitionInfo*) {
    RESIZER_THROW_KIND(ErrorInSuperblock, 6, kErrUnsupportedFilesystem, "Unsupported filesystem");
}

void HPFSProcessor::CalculateParameters(const OperationParameters*, FSProcessor*) {
    RESIZER_THROW(7, kErrFormatImpossible, "Format impossible");
}

void HPFSProcessor::Resize(FSProcessor*) { RESIZER_INTERNAL(8, "HPFSProcessor::Resize is dummy"); }

void HPFSProcessor::Format() { RESIZER_INTERNAL(9, "HPFSProcessor::Format is dummy"); }

void HPFSProcessor::GetBitmap(Bitmap*) { RESIZER_INTERNAL(10, "HPFSProcessor::GetBitmap is dummy"); }

}  // namespace resizer
