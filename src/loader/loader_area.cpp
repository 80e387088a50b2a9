/*
 * Gives access to the loader area as logical blocks, file table entries and patch record
 * locations. OpenLoaderAreaCopy comes first: it fills a LoaderAreaCopy, whose index sector and two
 * cached map blocks serve the later calls, so even reading changes that object. Block transfers go
 * through MapLogicalBlock, which keeps each block inside the partition, and the table functions
 * build on those transfers. SwitchCopies changes the location in memory only, while
 * WriteLoaderBootSector writes a boot sector to disk. The activator header functions stand apart
 * and work on bytes in memory.
 */
#include "loader/loader_area.h"

#include <cstring>
#include <utility>

#include "loader/activator_errors.h"
#include "loader/file_errors.h"

#define WZT_SOURCE_ID 0x00B15201

namespace LoaderActivator {

namespace {

constexpr size_t kPatchEntries = 20;
constexpr size_t kFirstCopyIndexEntry = 18;    // location (0,0)
constexpr size_t kSecondCopyIndexEntry = 7;    // location (4,0)
constexpr size_t kPairedEntries = 15;          // entries 0-14: locations (i, j) other than (0,0)
constexpr size_t kSecondCopyEntries = 18;      // entries 0-17 all set: two copies
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kEntryBytes = sizeof(FileTableEntry);

using Entries = std::array<uint32_t, kPatchEntries>;

// Lays the record out flat so that locations can be compared and swapped by number: 0-17 are the
// mirror slots, 18 the index sector, 19 the list sector. WithEntries must keep the same numbering,
// or a switched record would come back scrambled.
Entries PatchEntries(const BootPatchRecord& patch) {
    Entries entries{};
    for (size_t k = 0; k < 18; ++k) entries[k] = patch.mirror_slots[k].Get();
    entries[18] = patch.index_sector.Get();
    entries[19] = patch.list_sector.Get();
    return entries;
}

// The record is taken by value, so its fields outside the twenty entries carry over unchanged.
BootPatchRecord WithEntries(BootPatchRecord patch, const Entries& entries) {
    for (size_t k = 0; k < 18; ++k) patch.mirror_slots[k] = entries[k];
    patch.index_sector = entries[18];
    patch.list_sector = entries[19];
    return patch;
}

[[noreturn]] void Corrupt(uint32_t site1, uint32_t site2) {
    throw LinuxEx::FileError(site1, site2, Common::kErrorCorrupted);
}

// The relative first sector of block `block`; a block that is not wholly
// inside the partition is corrupt data, refused before any transfer.
uint64_t BlockSector(const LoaderAreaCopy& copy, uint32_t block) {
    const uint64_t spb = copy.SectorsPerBlock();
    // Worked in 64 bits, because a 32-bit block number times up to 128 sectors can pass 32 bits.
    // With data_start 1000, partition_start 63 and 8 sectors per block, block 5 is at absolute
    // sector 1040, relative 977.
    const uint64_t absolute = uint64_t(copy.index.data_start.Get()) + uint64_t(block) * spb;
    if (absolute < copy.partition_start) Corrupt(WZT_SITE(1));
    const uint64_t relative = absolute - copy.partition_start;
    // The first test must come first: it keeps the subtraction in the second from wrapping. In a
    // partition of 984 sectors, relative 977 leaves 7, too few for a block of 8, so the block is
    // refused.
    if (relative > copy.partition_sectors || spb > copy.partition_sectors - relative) Corrupt(WZT_SITE(2));
    return relative;
}

// Reads map block `block` as E entries.
void LoadMapBlock(LoaderAreaCopy& copy, uint32_t block, std::vector<uint32_t>& entries) {
    const uint64_t sector = BlockSector(copy, block);
    std::vector<uint8_t> bytes(copy.BlockSize());
    Common::Error error = copy.device->Read(sector, bytes.data(), copy.SectorsPerBlock());
    if (error.Code() != 0) RaiseReadSector(WZT_SITE(3), sector, error);
    Common::Layout::ByteView view(bytes);
    // With 8 sectors per block, 4096 bytes give 1024 entries of 4 bytes, so each index stays
    // inside the buffer.
    entries.resize(copy.EntriesPerBlock());
    for (size_t i = 0; i < entries.size(); ++i) entries[i] = view.Le32At(i * 4).value_or(0);
}

// Walks the file table: `visit` (entry, table block, index) returns true to
// stop.  The table ends at its first entry whose name starts with 0.
template <typename Visit>
void WalkFileTable(LoaderAreaCopy& copy, Visit visit) {
    const uint32_t block_size = copy.BlockSize();
    const uint32_t table_blocks = copy.index.table_blocks.Get();
    const uint32_t first = copy.index.table_first_block.Get();
    // A table larger than the partition cannot be real: refuse it before
    // reading (and keeping) that much.
    if (uint64_t(table_blocks) * block_size > copy.partition_sectors * kSectorBytes) Corrupt(WZT_SITE(4));
    std::vector<uint8_t> block(block_size);
    for (uint32_t k = 0; k < table_blocks; ++k) {
        // Keeps first + k from wrapping round to low block numbers: a first of 0xFFFFFFFF passes
        // for k = 0 and is refused for k = 1.
        if (first > UINT32_MAX - k) Corrupt(WZT_SITE(5));
        Common::Error error = ReadLogicalBlocks(copy, block.data(), first + k, 1);
        // Thrown here because the table functions have no error result to return it in.
        if (error.Code() != 0) throw error;
        Common::Layout::ByteView view(block);
        for (uint32_t i = 0; i < block_size / kEntryBytes; ++i) {
            FileTableEntry entry{};
            view.Read(uint64_t(i) * kEntryBytes, entry);
            // Ends the whole walk, so later table blocks are not read. A table without such an
            // entry ends after table_blocks blocks.
            if (entry.name[0] == 0) return;
            if (visit(entry, first + k, i)) return;
        }
    }
}

}  // namespace

LoaderAreaCopy OpenLoaderAreaCopy(const LoaderLocation& location, AreaCopy which) {
    const Entries entries = PatchEntries(location.Patch());
    const uint64_t absolute = entries[which == AreaCopy::kFirst ? kFirstCopyIndexEntry : kSecondCopyIndexEntry];
    if (!location.device) Corrupt(WZT_SITE(6));
    // The buffer below holds one sector of 512 bytes; a larger sector would overrun it.
    if (location.device->GetSectorSize() != kSectorBytes)
        RaiseSectorSize(WZT_SITE(7), int32_t(location.device->GetSectorSize()));
    // The lower bound is tested first so that the subtraction cannot wrap. The record holds
    // absolute sectors, while the device is read by partition-relative ones: start 63 and absolute
    // 100 give 37.
    if (absolute < location.partition_start || absolute - location.partition_start >= location.partition_sectors)
        Corrupt(WZT_SITE(8));
    LoaderAreaCopy copy;
    copy.device = location.device;
    copy.partition_start = location.partition_start;
    copy.partition_sectors = location.partition_sectors;
    copy.index_sector = absolute - location.partition_start;
    std::array<uint8_t, kSectorBytes> sector{};
    Common::Error error = copy.device->Read(copy.index_sector, sector.data(), 1);
    if (error.Code() != 0) RaiseReadSector(WZT_SITE(9), copy.index_sector, error);
    Common::Layout::ByteView(sector.data(), sector.size()).Read(0, copy.index);
    const uint32_t spb = copy.SectorsPerBlock();
    // Must hold before the copy is handed out: this number sizes the block buffers, and 0 would
    // make MapLogicalBlock divide by zero.
    if (spb == 0 || spb > kMaxSectorsPerBlock) Corrupt(WZT_SITE(10));
    return copy;
}

bool HasSecondCopy(const LoaderLocation& location) {
    const Entries entries = PatchEntries(location.Patch());
    for (size_t k = 0; k < kSecondCopyEntries; ++k)
        if (entries[k] == 0) return false;
    return true;
}

// With 8 sectors per block a map block has 1024 entries. Logical block 2100000 then has top 2 and
// second_key 2050, and goes through top_map[2], first_level[2] and second_level[800].
uint64_t MapLogicalBlock(LoaderAreaCopy& copy, uint32_t logical_block) {
    const uint64_t per_block = copy.EntriesPerBlock();
    const uint64_t top = logical_block / per_block / per_block;
    if (top >= kTopMapEntries) Corrupt(WZT_SITE(11));
    if (copy.first_level_key != int64_t(top)) {
        // Cleared before the load and set only after it, so a load that throws leaves the cache
        // marked empty and the next call reads again.
        copy.first_level_key = -1;
        LoadMapBlock(copy, copy.index.top_map[top].Get(), copy.first_level);
        copy.first_level_key = int64_t(top);
    }
    // The cache key is the full quotient, not the slot in the first-level block. With 1024
    // entries, keys 2 and 1026 both use slot 2 but lie under different top entries, so the slot
    // alone would match the wrong block.
    const uint64_t second_key = logical_block / per_block;
    if (copy.second_level_key != int64_t(second_key)) {
        copy.second_level_key = -1;
        LoadMapBlock(copy, copy.first_level[second_key % per_block], copy.second_level);
        copy.second_level_key = int64_t(second_key);
    }
    return BlockSector(copy, copy.second_level[logical_block % per_block]);
}

// Blocks are mapped one by one because logical neighbours may lie apart on the disk. Mapping
// reports by throwing, which is turned into a returned error here. After an error the buffer holds
// the blocks read before it.
Common::Error ReadLogicalBlocks(LoaderAreaCopy& copy, void* buffer, uint32_t logical_block, uint32_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sector = 0;
        try {
            sector = MapLogicalBlock(copy, logical_block + i);
        } catch (const Common::Error& error) {
            return error;
        }
        Common::Error error = copy.device->Read(sector, out + uint64_t(i) * copy.BlockSize(), copy.SectorsPerBlock());
        if (error.Code() != 0) return error;
    }
    return Common::Error();
}

Common::Error WriteLogicalBlocks(LoaderAreaCopy& copy, const void* buffer, uint32_t logical_block,
                                 uint32_t count) {
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t sector = 0;
        try {
            sector = MapLogicalBlock(copy, logical_block + i);
        } catch (const Common::Error& error) {
            return error;
        }
        Common::Error error = copy.device->Write(sector, in + uint64_t(i) * copy.BlockSize(), copy.SectorsPerBlock());
        if (error.Code() != 0) return error;
        // Flushed block by block, so when block i fails, the ones before it have been written and
        // flushed.
        error = copy.device->Io(Fdisk::kIoFlush, 0, nullptr, 0);
        if (error.Code() != 0) return error;
    }
    return Common::Error();
}

LoaderFileTable ReadFileTable(LoaderAreaCopy& copy) {
    LoaderFileTable table;
    WalkFileTable(copy, [&](const FileTableEntry& entry, uint32_t, uint32_t) {
        table.push_back(entry);
        return false;
    });
    return table;
}

std::optional<EntryPlace> FindEntryByFirstBlock(LoaderAreaCopy& copy, uint32_t first_block) {
    std::optional<EntryPlace> place;
    WalkFileTable(copy, [&](const FileTableEntry& entry, uint32_t block, uint32_t index) {
        // FirstBlock takes off the 2 that the table adds: a stored value of 7 matches first_block
        // 5.
        if (entry.FirstBlock() != first_block) return false;
        place = EntryPlace{block, index};
        return true;
    });
    return place;
}

// Rewrites the whole table block with only the four size bytes changed, so its other entries are
// kept. A table returned earlier by ReadFileTable still shows the old size.
void SetEntrySize(LoaderAreaCopy& copy, uint32_t first_block, uint32_t size) {
    std::optional<EntryPlace> place = FindEntryByFirstBlock(copy, first_block);
    if (!place) return;
    std::vector<uint8_t> block(copy.BlockSize());
    Common::Error error = ReadLogicalBlocks(copy, block.data(), place->table_block, 1);
    if (error.Code() != 0) throw error;
    // For index 3 the size lies at 3 * 32 + 28 = 124 in the block.
    Common::Layout::MutableByteView(block).PutLe32(uint64_t(place->index) * kEntryBytes + offsetof(FileTableEntry, size),
                                                   size);
    error = WriteLogicalBlocks(copy, block.data(), place->table_block, 1);
    if (error.Code() != 0) throw error;
}

std::optional<CopyPosition> FindCopyPosition(const LoaderLocation& location, const LoaderAreaCopy& copy) {
    const Entries entries = PatchEntries(location.Patch());
    const uint64_t absolute = copy.index_sector + location.partition_start;
    // Entry k stands for location ((k + 1) / 2, (k + 1) % 2): entry 0 is (0,1), entry 7 is (4,0)
    // and entry 14 is (7,1). Location (0,0) has no place in this run and is tested separately.
    for (uint32_t k = 0; k < kPairedEntries; ++k)
        if (entries[k] == absolute) return CopyPosition{(k + 1) / 2, (k + 1) % 2};
    if (entries[kFirstCopyIndexEntry] == absolute) return CopyPosition{0, 0};
    return std::nullopt;
}

void SwitchCopies(LoaderLocation& location) {
    Entries entries = PatchEntries(location.Patch());
    // Together with the swap of 14 and 18 this exchanges location (i, b) with (7 - i, 1 - b):
    // entry 6, (3,1), trades with entry 7, (4,0). The swaps do not overlap, so a second call
    // restores the entries and the flag.
    for (size_t k = 0; k <= 6; ++k) std::swap(entries[k], entries[13 - k]);
    std::swap(entries[14], entries[18]);
    std::swap(entries[15], entries[16]);
    std::swap(entries[17], entries[19]);
    location.SetPatch(WithEntries(location.Patch(), entries));
    location.switched = !location.switched;
}

Common::Error WriteLoaderBootSector(LoaderLocation& location, bool raise) {
    Common::Error error = location.device->Write(location.boot_sector, location.boot_copy.data(), 1);
    // The flush is tried only after a good write, and its failure is reported like a failed write.
    if (error.Code() == 0) error = location.device->Io(Fdisk::kIoFlush, 0, nullptr, 0);
    if (error.Code() != 0 && raise) RaiseWriteSector(WZT_SITE(12), location.boot_sector, error);
    return error;
}

// The checksum is still 0 here, so seal the header after filling in the other fields.
ActivatorHeader InitActivatorHeader() {
    ActivatorHeader header{};
    std::memcpy(header.magic, "corv", 4);
    header.version = kActivatorHeaderVersion;
    return header;
}

void SealActivatorHeader(ActivatorHeader& header) {
    // Zeroed first so that an old checksum does not enter the sum and a header can be sealed again
    // after a change.
    header.checksum = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof header; ++i) sum = uint8_t(sum + bytes[i]);
    // A header with only magic and version set sums to 567, which is 55 in one byte, so the
    // checksum is 201. For a sum of 0, 0x100 narrows to 0.
    header.checksum = uint8_t(0x100 - sum);
}

bool IsValidActivatorHeader(Common::Layout::ByteView bytes) {
    ActivatorHeader header{};
    if (!bytes.Read(0, header)) return false;
    if (std::memcmp(header.magic, "corv", 4) != 0 || header.version.Get() != kActivatorHeaderVersion) return false;
    // Sums the checksum byte too, so a sealed header wraps to 0, as 55 + 201 = 256 does. Bytes
    // after the header are ignored.
    uint8_t sum = 0;
    for (size_t i = 0; i < sizeof header; ++i) sum = uint8_t(sum + bytes.U8(i).value_or(0));
    return sum == 0;
}

}  // namespace LoaderActivator
