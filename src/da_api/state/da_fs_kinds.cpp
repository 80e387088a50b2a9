// File-system kinds and the answers read from file-system parameters.
#include "da_api/state/da_fs_kinds.h"

#include <string>

#include "da_api/state/da_state.h"
#include "da_api/state/da_shared_values.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/partition_types.h"

namespace DaApi {

namespace {

bool Registered() { return Module().resizersRegistered != 0; }

// The largest sector count that still gets type 0x04: 65535 gives 0x04, 65536 gives 0x06.
constexpr uint64_t kFat16SmallLimit = 0xFFFF;

// The text of an error value, kept until the next text query.
const char16_t* ErrorText(const Common::Error& error) {
    // Static so that the returned pointer outlives the call. There is one buffer for all callers,
    // so the text must be copied before the next error text is asked for.
    static std::u16string text;
    if (error.IsEmpty()) text = u"No error";
    else text = error.GetText();
    return text.c_str();
}


}  // namespace

// A result of 0 means either an unlisted type or unregistered resizers. The type byte can't tell
// the Linux file systems apart, so 0x83 gives ext2 whatever the partition really holds; the exact
// kind can't come from here.
uint32_t fs_kind_of_partition_type(uint8_t type) {
    if (!Registered()) return 0;
    switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x12: return Resizer::kFsFat16;
    case 0x07: return Resizer::kFsNtfs;
    case 0x0B: case 0x0C: case 0xBC: return Resizer::kFsFat32;
    case 0x82: return Resizer::kFsLinuxSwap;
    case 0x83: return Resizer::kFsExt2;
    case 0xAF: return Resizer::kFsHfsPlus;
    default: return 0;
    }
}

// Works without registered resizers, unlike the reverse lookup. `sectors` and `optionWord` matter
// only for kind 12, where `lba` wins over both: with it set, even a FAT with option bit 0 gets
// 0x0E. Kind 14 and those above 15 give 0.
uint8_t partition_type_of_fs_kind(uint32_t kind, bool lba, uint64_t sectors, uint32_t optionWord) {
    switch (kind) {
    case 0: return 0xBB;
    case 1: case 2: case 3: case 4: case 5: case 6: case 9: return 0x83;
    case 7: case 8: return 0xAF;
    case 10: case 11: return 0x07;
    case 12:
        if (lba) return 0x0E;
        if (optionWord & 1) return 0x01;
        return sectors > kFat16SmallLimit ? 0x06 : 0x04;
    case 13: return lba ? 0x0C : 0x0B;
    case 15: return 0x82;
    default: return 0;
    }
}

// Accepts the whole family of a kind, not just the byte that `partition_type_of_fs_kind` would
// choose, so an existing FAT partition matches whichever variant it has. Kind 0 matches an empty
// or extended entry.
bool is_type_of_fs_kind(uint32_t kind, uint8_t type) {
    if (!Registered()) return false;
    switch (kind) {
    case 0: return type == 0 || Engine::IsExtendedType(type);
    case 1: case 2: case 3: case 4: case 5: case 6: case 9: return type == 0x83;
    case 7: case 8: return type == 0xAF;
    case 10: case 11: return type == 0x07;
    case 12: return Engine::IsFat16Type(type);
    case 13: return Engine::IsFat32Type(type);
    case 15: return type == 0x82;
    default: return false;
    }
}

// Kind 11 shares type 0x07 with kind 10 but takes the FAT limits, here and in `serial_length`.
// Kinds without a label give 0.
uint32_t max_label_length(uint32_t kind) {
    if ((kind >= 1 && kind <= 6) || kind == 15) return 16;
    if (kind == 7 || kind == 8 || kind == 10) return 32;
    if (kind == 9) return 12;
    if (kind >= 11 && kind <= 13) return 11;
    return 0;
}

uint32_t serial_length(uint32_t kind) {
    if ((kind >= 1 && kind <= 6) || kind == 9 || kind == 15) return 16;
    if (kind == 7 || kind == 8 || kind == 10) return 8;
    if (kind >= 11 && kind <= 13) return 4;
    return 0;
}

// Leaves out 0, 11 and everything from 14 up. Query 289 relies on this.
bool fs_kind_counts_free(uint32_t kind) { return kind >= 1 && kind <= 13 && kind != 11; }

// FAT16 types count on every system, the others only if the module's system flags allow them.
// Query 206 applies the same rule by kind, so a kind 11 volume, whose type is 0x07, can pass here
// and still get 0 there.
bool is_windows_fs_type(uint8_t type) {
    if (Engine::IsFat16Type(type)) return true;
    if (Engine::IsFat32Type(type)) return Module().osNew != 0;
    if (type == 0x07) return Module().osNt != 0;
    return false;
}

bool IsLinuxNativeKind(uint32_t kind) { return (kind >= 1 && kind <= 6) || kind == 9; }
bool IsWindowsKind(uint32_t kind) { return kind >= 10 && kind <= 13; }
bool IsExtKind(uint32_t kind) { return kind >= 4 && kind <= 6; }
bool IsFatKind(uint32_t kind) { return kind == 12 || kind == 13; }
bool IsJournalledKind(uint32_t kind) { return kind == 2 || (kind >= 4 && kind <= 8); }
bool IsResizableLinuxKind(uint32_t kind) { return kind >= 2 && kind <= 6; }

// Indexed by kind, so the order is fixed. The null entry at 14 keeps "lswap" at 15; kinds past the
// end also give null.
const char* FsKindKeyword(uint32_t kind) {
    static const char* const kKeywords[] = {"none", "reiser4", "reiser", "jfs",  "ext4",  "ext3",  "ext2", "hfs+",
                                            "hfsx", "xfs",     "ntfs",   "hpfs", "fat16", "fat32", nullptr, "lswap"};
    return kind < sizeof kKeywords / sizeof kKeywords[0] ? kKeywords[kind] : nullptr;
}

// Only the default case clears `known`, so a 0 with `known` true is a real answer.
uint64_t DaApiQueryObjectInfo(int32_t code, const PartitionParameters& p, bool& known) {
    known = true;
    // Options answer 2 for set and 1 for clear, never 0. An option word of 5 gives 2 for codes 127
    // and 129 and 1 for code 128.
    const auto option = [&](uint32_t bit) -> uint64_t { return (p.optionWord & bit) ? 2 : 1; };
    switch (code) {
    case 344: return p.sectorSize;
    case 114: return p.start;
    case 136: return p.length;
    case 120: return p.fsKind;
    case 272: return p.error.IsEmpty() ? 0 : p.error.GetCode();
    case 273: return Address(ErrorText(p.error));
    case 276: return p.warnings;
    case 275: return p.fsSize;
    case 116: return p.sectorsPerBlock;
    case 202: return p.blocks;
    case 204: return p.blocksFree;
    case 267: return p.blocksFree * p.sectorsPerBlock;
    case 118: return p.bootValue;
    case 127: return option(1);
    case 128: return option(2);
    case 129: return option(4);
    case 317: return option(8);
    case 318: return option(16);
    case 130: return option(32);
    case 131: return option(64);
    case 319: return option(128);
    case 320: return option(256);
    case 132: return option(512);
    case 133: return option(1024);
    case 263: return p.fatValue;
    case 119: return p.fatCount;
    // The field counts groups of 16 entries: 32 stands for 512. It is widened first so that the
    // product can't overflow.
    case 135: return uint64_t(p.rootEntries16) * 16;
    case 328: return p.rootUsed;
    case 280: return p.inode;
    case 281: return p.inodes;
    case 122: return p.inodeBytes;
    case 75: return Address(p.label);
    case 331: return Address(p.serial);
    case 31: return p.checkResult;
    case 338: return p.useful;
    // The upper half of the value that code 338 returns whole: 0x100000005 gives 1.
    case 337: return p.useful >> 32;
    case 203: return p.blocksBad;
    case 282: return p.inodesFree;
    case 266: return p.files;
    case 227: return p.dirs;
    case 301: return p.linksHard;
    case 302: return p.linksSym;
    case 225: return p.devsBlock;
    case 226: return p.devsChar;
    case 332: return p.sockets;
    case 265: return p.fifos;
    case 297: return p.journal;
    case 329: return p.safeShrinkSize;
    // The number is given only while the model has such a disk. The cast keeps a negative number
    // from being sign-extended to 64 bits.
    case 112: return Engine::FindDiskByNumber(p.diskNumber) ? uint32_t(p.diskNumber) : 0;
    case 206:
        if (p.fsKind == Resizer::kFsFat16) return 1;
        if (p.fsKind == Resizer::kFsNtfs) return Module().osNt;
        if (p.fsKind == Resizer::kFsFat32) return Module().osNew;
        return 0;
    case 264:
        // Width of a FAT entry in bits; option bit 0 marks the 12-bit form, as in the choice of
        // type 0x01. Other file systems give 0.
        if (p.fsKind == Resizer::kFsFat16) return (p.optionWord & 1) ? 12 : 16;
        return p.fsKind == Resizer::kFsFat32 ? 32 : 0;
    // A record with no block count answers 0 even if its kind could count free blocks.
    case 289: return fs_kind_counts_free(p.fsKind) && p.blocks != 0 ? 1 : 0;
    default:
        known = false;
        return 0;
    }
}

}  // namespace DaApi
