// Boot sector and loader probes.
#include "os_inspection/boot_probes.h"

#include <vector>

#include "os_inspection/byte_search.h"
#include "os_inspection/folder_files.h"
#include "os_inspection/model.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/text_lines.h"
#include "os_inspection/trace.h"

namespace qzv {
namespace {

constexpr uint32_t kBootSectorSize = 512;
// Space-padded without a dot, the way FAT directory entries store a name, as are most names in the
// table below.
const char kOwnLoader[] = "LODEKIT SYS";

struct named_loader {
    const char* text;
    int code;
};

// The FAT boot-code names in the order they are tried.
const named_loader kFatLoaders[] = {
    {"IO      SYSMSDOS   SYS", kLoaderDos}, {"PTSBIO  SYS", kLoaderPtsBio}, {"KERNEL  SYS", kLoaderKernelSys},
    {"PTSDOS  SYS", kLoaderPtsDos},         {"$LDR$      ", kLoaderLdr},   {"NTLDR      ", kLoaderNtldr},
    {"BOOTMGR    ", kLoaderBootmgr},        {"IBMBIO  COM", kLoaderIbmBio}, {"OS2BOOT", kLoaderOs2Boot},
    {"F11     SYS", kLoaderF11},
};

bool Contains(Common::Layout::ByteView window, const std::string& text) {
    return bytes_contain(window, text, window.Size());
}

}  // namespace

// The three known windows start at different offsets but all end at 510 (80 + 430, 62 + 448, 90 +
// 420), leaving out the two signature bytes at the end of a 512-byte sector. Other file systems
// are searched in full.
boot_code_window boot_code_window_of(int fileSystemKind) {
    switch (fileSystemKind) {
        case kFsNtfs: return {80, 430};
        case kFsFat16: return {62, 448};
        case kFsFat32: return {90, 420};
        default: return {0, kBootSectorSize};
    }
}

// Searches only the window of the given file system. The tests run in a fixed order and the first
// hit wins, so reordering them can change the answer for a sector that holds several names.
int classify_boot_sector(int fileSystemKind, Common::Layout::ByteView sector) {
    const boot_code_window where = boot_code_window_of(fileSystemKind);
    const auto window = sector.Slice(where.first, where.length);
    if (!window) return kLoaderOwnOrUnknown;   // shorter than a boot sector
    if (fileSystemKind == kFsNtfs) {
        // The name in 16-bit characters. The explicit length of 10 is needed because the string
        // would otherwise end at the first zero byte, leaving just "$".
        if (Contains(*window, std::string("$\0L\0D\0R\0$\0", 10))) return kLoaderLdr;
        if (Contains(*window, "NTLDR")) return kLoaderNtldr;
        if (Contains(*window, "BOOTMGR") || Contains(*window, "LOADMGR")) return kLoaderBootmgr;
        return kLoaderOwnOrUnknown;
    }
    if (fileSystemKind == kFsFat16 || fileSystemKind == kFsFat32) {
        for (const named_loader& loader : kFatLoaders)
            if (Contains(*window, loader.text)) return loader.code;
        // No known name matched: the sector counts as foreign unless it holds kOwnLoader, whereas
        // the NTFS branch answers "own or unknown" for both cases.
        return Contains(*window, kOwnLoader) ? kLoaderOwnOrUnknown : kLoaderOtherFat;
    }
    return Contains(*window, kOwnLoader) ? kLoaderOwnOrUnknown : kLoaderOtherFs;
}

int classify_partition_loader(const partition_info& partition) {
    std::unique_ptr<disk_info> disk = partition.GetDisk();
    if (!disk) return kLoaderOwnOrUnknown;
    const uint32_t sectorSize = disk->GetSectorSize();
    // The lower bound also protects the view built below, which spans 512 bytes of a buffer of one
    // sector.
    if (sectorSize < kBootSectorSize || sectorSize > 0x10000) {
        qzv_trace_printf("Bootsector read error!");
        return kLoaderOwnOrUnknown;
    }
    // The read is in whole sectors, so the buffer has the disk's sector size; with 4096-byte
    // sectors, 4096 bytes are read and the first 512 classified.
    std::vector<uint8_t> sector(sectorSize);
    const Common::Error error = partition.Io(kRead, 0, sector.data(), 1);
    if (!error.IsEmpty()) {
        qzv_trace_printf("Bootsector read error!");
        return kLoaderOwnOrUnknown;
    }
    return classify_boot_sector(partition.GetFileSystemKind(), Common::Layout::ByteView(sector.data(), kBootSectorSize));
}

// Returns the first match for the key in the first section of that name. An unreadable file, a
// missing section and a missing key all give an empty string, which the caller cannot tell from an
// empty value.
std::string read_ini_value(i_dir& folder, const std::u16string& file, const std::string& section,
                           const std::string& key) {
    std::string text;
    if (!read_whole_file(folder, file, text)) return std::string();
    bool inside = false;
    text_line line;
    for (size_t position = 0; read_line(text, position, line); position = line.next) {
        const std::string content = text.substr(line.start, line.contentEnd - line.start);
        const line_kind kind = classify_line(content);
        if (kind == line_kind::kHeading) {
            // The next heading ends the search, so a later section with the same name is not read.
            if (inside) break;
            inside = equal_nocase_8bit(heading_name(content), section);
            continue;
        }
        if (!inside || kind == line_kind::kComment) continue;
        std::string lineKey, value;
        split_key_line(content, lineKey, value);
        if (equal_nocase_8bit(lineKey, key)) return value;
    }
    return std::string();
}

// The order decides when a loader holds several marks: one with both "Windows 98" and "FAT32" is
// Windows 98. A file that cannot be read gives the same answer as one without marks, Windows 95.
int win9x_kind_from_loader(i_dir& folder, const std::u16string& loader) {
    std::string bytes;
    if (!read_whole_file(folder, loader, bytes)) return kOsWin95;
    const Common::Layout::ByteView view(bytes.data(), bytes.size());
    if (Contains(view, "MSCM")) return kOsWinMe;
    if (Contains(view, "Windows 98")) return kOsWin98;
    if (Contains(view, "FAT32")) return kOsWin95Osr2;
    return kOsWin95;
}

}  // namespace qzv
