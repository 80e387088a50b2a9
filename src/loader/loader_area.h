// The loader area: the loader's files inside one container file, reached by
// raw sector reads through a three-level block map, so that the BIOS-stage
// loader can read them without a file-system driver.
//
// From the loader boot sector's patch record: the index sector (data-area
// start, sectors per block, the file table's place, the top-level map);
// block b = spb sectors from data start + b * spb; logical block L goes
// through top-level entry L / E / E, first-level entry (L / E) mod E and
// second-level entry L mod E, with E = spb * 128 entries per map block.
//
// Everything read from the disk is checked before it is used: sectors per
// block 1 to 128, top-level entries 0 to 121, every block inside the
// partition, a file table no larger than the partition; anything else is
// 0x4000D "The file is corrupted." before the sector is read or written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "loader/loader_location.h"

namespace LoaderActivator {

constexpr size_t kTopMapEntries = 122;
constexpr uint32_t kMaxSectorsPerBlock = 128;

struct IndexSectorLayout {
    char magic[4];                  // "LKN1"
    Le32 data_start;                // absolute sector of block 0
    Le32 generation;
    Le32 block_list_entries;
    Le32 table_first_block;         // logical block of the file table
    Le16 sectors_per_block;
    Le16 table_blocks;
    Le32 top_map[kTopMapEntries];   // block numbers of the first-level map blocks
};
static_assert(sizeof(IndexSectorLayout) == 512);
static_assert(offsetof(IndexSectorLayout, data_start) == 4);
static_assert(offsetof(IndexSectorLayout, table_first_block) == 16);
static_assert(offsetof(IndexSectorLayout, sectors_per_block) == 20);
static_assert(offsetof(IndexSectorLayout, table_blocks) == 22);
static_assert(offsetof(IndexSectorLayout, top_map) == 24);

struct FileTableEntry {
    char name[11];                  // 8.3, upper case, blank padded
    uint8_t unused1[9];
    Le16 first_high;                // high half of (first logical block + 2)
    uint8_t unused2[4];
    Le16 first_low;                 // low half of (first logical block + 2)
    Le32 size;                      // bytes

    uint32_t FirstBlock() const { return ((uint32_t(first_high.Get()) << 16) | first_low.Get()) - 2; }
};
static_assert(sizeof(FileTableEntry) == 32);
static_assert(offsetof(FileTableEntry, first_high) == 20);
static_assert(offsetof(FileTableEntry, first_low) == 26);
static_assert(offsetof(FileTableEntry, size) == 28);

// The first 37 bytes of the container file's block 0.
struct ActivatorHeader {
    char magic[4];                  // "corv"
    Le32 version;                   // 0x20070353
    uint8_t checksum;               // the 37 bytes sum to 0
    Le32 sector_size;
    Le32 block_size;
    Le32 block_list_offset;
    Le32 block_list_length;
    Le32 loader_image_offset;
    Le32 loader_image_size;
    Le32 mirrored;
};
static_assert(sizeof(ActivatorHeader) == 37);
static_assert(offsetof(ActivatorHeader, sector_size) == 9);
static_assert(offsetof(ActivatorHeader, mirrored) == 33);

constexpr uint32_t kActivatorHeaderVersion = 0x20070353;

using LoaderFileTable = std::vector<FileTableEntry>;

// One copy of the area with its two map caches.
struct LoaderAreaCopy {
    std::shared_ptr<Fdisk::SimpleDisk> device;
    uint64_t partition_start = 0;
    uint64_t partition_sectors = 0;
    uint64_t index_sector = 0;          // relative to the partition
    IndexSectorLayout index{};
    std::vector<uint32_t> first_level;  // one map block
    int64_t first_level_key = -1;       // top-level entry number it holds
    std::vector<uint32_t> second_level;
    int64_t second_level_key = -1;      // L / E it holds

    uint32_t SectorsPerBlock() const { return index.sectors_per_block.Get(); }
    uint32_t BlockSize() const { return SectorsPerBlock() * 512; }
    uint32_t EntriesPerBlock() const { return SectorsPerBlock() * 128; }
};

enum class AreaCopy { kFirst = 0, kSecond = 1 };

// Reads and checks the index sector of one copy (location (0,0) for the
// first, (4,0) for the second).  Throws 0x5F001C for a failed read, 0x4000D
// for an index sector or location that cannot be right.
LoaderAreaCopy OpenLoaderAreaCopy(const LoaderLocation& location, AreaCopy which);
// True when the patch record names every location of a second copy.
bool HasSecondCopy(const LoaderLocation& location);

// Logical block -> sector relative to the partition (throws 0x4000D and
// 0x5F001C).
uint64_t MapLogicalBlock(LoaderAreaCopy& copy, uint32_t logical_block);
// `count` logical blocks from `logical_block`, each mapped and transferred
// whole; a write is followed by a flush.  The first error is returned.
Common::Error ReadLogicalBlocks(LoaderAreaCopy& copy, void* buffer, uint32_t logical_block, uint32_t count);
Common::Error WriteLogicalBlocks(LoaderAreaCopy& copy, const void* buffer, uint32_t logical_block,
                                 uint32_t count);

// The file table up to its first entry whose name starts with 0.
LoaderFileTable ReadFileTable(LoaderAreaCopy& copy);

struct EntryPlace {
    uint32_t table_block;   // logical block of the table holding the entry
    uint32_t index;         // entry index within that block
};
std::optional<EntryPlace> FindEntryByFirstBlock(LoaderAreaCopy& copy, uint32_t first_block);
// Stores `size` in the entry of the file starting at `first_block` and
// writes that table block back; an unknown file changes nothing.
void SetEntrySize(LoaderAreaCopy& copy, uint32_t first_block, uint32_t size);

struct CopyPosition {
    uint32_t pair_index;
    uint32_t copy_bit;
};
// Where the copy's index sector stands in the patch record.
std::optional<CopyPosition> FindCopyPosition(const LoaderLocation& location, const LoaderAreaCopy& copy);
// Exchanges the locations of the two copies in the patch record (in memory)
// and toggles the switched flag.
void SwitchCopies(LoaderLocation& location);
// Writes the boot sector copy back and flushes; with `raise` a failure
// throws 0x5F001D, else it is returned.
Common::Error WriteLoaderBootSector(LoaderLocation& location, bool raise);

// The activator header: a fresh one (magic and version), its checksum, and
// the validity test of one read back.
ActivatorHeader InitActivatorHeader();
void SealActivatorHeader(ActivatorHeader& header);
bool IsValidActivatorHeader(Common::Layout::ByteView bytes);

}  // namespace LoaderActivator
