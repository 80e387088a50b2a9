#define WZT_SOURCE_ID 0x00F702B0
// The boot code a FAT volume gets: the built-in boot sectors of the kinds 1
// to 8 (assembled from boot/fat_boot.asm), their recognition, and the boot
// area of a new layout.
#include <cstring>

#include "resizer/fat/fat_processor.h"
#include "resizer/fat_boot_templates.h"

namespace resizer {

namespace {

// The boot sector of a volume without a known boot code: it says that the
// disk is no system disk, waits for a key and reboots.  The loader file
// name lies at 477, as in the own loader's kinds 7 and 8.
const uint8_t kDefaultBootCode[] = {
    0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB, 0xFC, 0x8E, 0xD8, 0xEB, 0x2F,
    '\r', 'N', 'o', 'n', '-', 's', 'y', 's', 't', 'e', 'm', ' ', 'd', 'i', 's', 'k', ',', ' ',
    'p', 'r', 'e', 's', 's', ' ', 'a', 'n', 'y', ' ', 'k', 'e', 'y', '.', '.', '.', 0x07, 0x00,
    'L', 'O', 'D', 'E', 'K', 'I', 'T', ' ', 'S', 'Y', 'S',
    0xBE, 0xB9, 0x7D, 0xAC, 0xB4, 0x0E, 0xB3, 0x07, 0xCD, 0x10, 0xAC, 0x84, 0xC0, 0x75, 0xF5, 0x98,
    0xCD, 0x16, 0xCD, 0x19, 0x00, 0x00,
};
static_assert(428 + sizeof kDefaultBootCode == 510, "the code fills the sector up to its signature");

// The built-in program of a kind (1, 3 to 8; kind 2 is kind 3 renamed):
// one sector, or two for FAT32 kinds 1, 3 and 4.
struct BootProgram {
    const uint8_t* bytes;
    size_t size;
};

template <size_t N>
BootProgram ProgramOf(const uint8_t (&bytes)[N]) {
    return {bytes, N};
}

BootProgram Program(bool fat32, uint32_t kind) {
    using namespace fat_boot;
    switch (kind) {
    case 1: return fat32 ? ProgramOf(kFat32Kind1) : ProgramOf(kFat16Kind1);
    case 3: return fat32 ? ProgramOf(kFat32Kind3) : ProgramOf(kFat16Kind3);
    case 4: return fat32 ? ProgramOf(kFat32Kind4) : ProgramOf(kFat16Kind4);
    case 5: return fat32 ? ProgramOf(kFat32Kind5) : ProgramOf(kFat16Kind5);
    case 6: return fat32 ? ProgramOf(kFat32Kind6) : ProgramOf(kFat16Kind6);
    case 7: return fat32 ? ProgramOf(kFat32Kind7) : ProgramOf(kFat16Kind7);
    case 8: return fat32 ? ProgramOf(kFat32Kind8) : ProgramOf(kFat16Kind8);
    default: return {nullptr, 0};
    }
}

}  // namespace

const uint8_t* FatBootSector(bool fat32, uint32_t kind) { return Program(fat32, kind).bytes; }

const uint8_t* FatBootContinuation(uint32_t kind) {
    BootProgram program = Program(true, kind);
    return program.size == 1024 ? program.bytes + 512 : nullptr;
}

uint32_t LoaderNameOffset(uint32_t kind) {
    if (kind == 6) return 440;
    if (kind == 7 || kind == 8) return 477;
    return 0;
}

void PatchLoaderName(uint8_t* record) {
    for (size_t i = 0; i + 5 <= 512; ++i)
        if (std::memcmp(record + i, "NTLDR", 5) == 0) {
            record[i] = 'C';
            record[i + 1] = 'M';
        }
}

void FATProcessor::WriteBootCode(uint8_t* boot, uint32_t kind) const {
    const bool fat32 = GetKind() == 13;
    const uint8_t* code = FatBootSector(fat32, kind == 2 ? 3 : kind);
    if (!code) {
        if (fat32) RESIZER_INTERNAL(1, "unknown OS for FAT32");
        RESIZER_INTERNAL(2, "unknown OS for FAT16");
    }
    std::memcpy(boot, code, 512);
    if (kind == 2) PatchLoaderName(boot);
}

uint32_t FATProcessor::DetectBootCodeKind(const uint8_t* boot) const {
    // The own loader's programs match byte for byte up to their name (kinds
    // 7 and 8 at 477, kind 6 at 440); the others are known by the file they
    // load.
    const bool fat32 = GetKind() == 13;
    const size_t code = fat32 ? 90 : 62;
    for (uint32_t kind : {8u, 7u, 6u}) {
        const uint8_t* program = FatBootSector(fat32, kind);
        if (std::memcmp(boot + code, program + code, LoaderNameOffset(kind) - code) == 0) return kind;
    }
    return ClassifyBootFile(boot + code, 510 - code);
}

void FATProcessor::InitBootArea() {
    uint8_t* boot = reservedArea_.Data();
    if (bootCodeKind_ == 0) {
        std::memset(boot, 0, 512);
        boot[0] = 0xE9;   // to 428
        boot[1] = 0xA9;
        boot[2] = 0x01;
        std::memcpy(boot + 3, "LODEKIT0", 8);
        std::memcpy(boot + 428, kDefaultBootCode, sizeof kDefaultBootCode);
        PutLe16(boot + 510, 0xAA55);
    } else {
        WriteBootCode(boot, bootCodeKind_);
        if (uint32_t at = LoaderNameOffset(bootCodeKind_)) std::memcpy(boot + at, loaderName_, 11);
    }
    if (GetKind() != 13) return;
    // FAT32 keeps boot-code continuations in the reserved area: kind 1's at
    // 2 and (for the backup at 6) 8, that of kind 4 or else kind 3 at 12.
    const struct {
        uint32_t sector;
        uint32_t kind;
    } continuations[] = {{2, 1}, {8, 1}, {12, bootCodeKind_ == 4 ? 4u : 3u}};
    for (const auto& c : continuations)
        if (reservedSectors_ > c.sector)
            std::memcpy(boot + size_t(c.sector) * sectorSize, FatBootContinuation(c.kind), 512);
}

bool FATProcessor::ConvertBootCode(uint8_t* boot, FATProcessor* source) const {
    const uint32_t kind = source->DetectBootCodeKind(boot);
    if (kind == 0) return false;
    uint8_t kept[48];
    std::memcpy(kept, boot + 440, sizeof kept);
    WriteBootCode(boot, kind);
    if (uint32_t at = LoaderNameOffset(kind)) std::memcpy(boot + at, kept + (at - 440), 11);
    return true;
}

}  // namespace resizer
