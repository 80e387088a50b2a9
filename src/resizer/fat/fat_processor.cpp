// Holds the FAT code shared by the FAT12/16 and FAT32 processors: reading the boot sector,
// exchanging partition records, reading from a chunk store, finishing a written volume and
// converting labels. The layout fields (reserved sectors, FAT size and count, active FAT, first
// data sector) are the shared state; ReadSuperblock fills them from the disk and SetPartitionInfo
// from a record. ReadArea, InitRemapTable and Finalize compute their sector numbers from them, so
// one of the two has to run first; only the boot sector read itself works without. GetBitmap also
// needs the FAT loaded.
#define WZT_SOURCE_ID 0x00F70201
#include "resizer/fat/fat_processor.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/convert.h"
#include "resizer/bits.h"
#include "resizer/chunks.h"
#include "resizer/request.h"

namespace resizer {

namespace {

FSProcessor* CreateFat16Processor() { return new FAT16Processor; }
FSProcessor* CreateFat32Processor() { return new FAT32Processor; }


const uint8_t kDefaultLoaderName[11] = {'L', 'O', 'D', 'E', 'K', 'I', 'T', ' ', 'S', 'Y', 'S'};
const uint8_t kNoBootLabel[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

}  // namespace

// Kind 12 serves both FAT12 and FAT16; GetPartitionInfo tells them apart by the cluster count.
void RegisterFAT16Processor() { RegisterProcessorFactory(12, CreateFat16Processor); }

void RegisterFAT32Processor() { RegisterProcessorFactory(13, CreateFat32Processor); }

void RegisterFATProcessors() {
    RegisterFAT16Processor();
    RegisterFAT32Processor();
}

FATSourceProcessor::FATSourceProcessor() = default;

// These defaults remain when the boot sector has no extended signature or its boot code has no
// known place for a loader name.
FATProcessor::FATProcessor() {
    std::memcpy(loaderName_, kDefaultLoaderName, sizeof loaderName_);
    std::memset(label_.bytes, ' ', sizeof label_.bytes);
    std::memcpy(bootLabel_, kNoBootLabel, sizeof bootLabel_);
}

FATProcessor::~FATProcessor() { FreeQueue(); }

void FATProcessor::ReadSuperblock() {
    // Checked before the buffer below is sized by it.
    if (sectorSize < 512 || sectorSize > 4096 || !IsPowerOfTwo(sectorSize))
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    SectorBuffer buffer(sectorSize, sectorSize);
    uint8_t* boot = buffer.Data();
    ReadArea(0, 1, boot);
    // The boot sector starts with an x86 jump, 0xE9 or 0xEB. The 0xAA55 mark is at byte 510 even
    // when sectors are larger than 512.
    if ((boot[0] != 0xE9 && boot[0] != 0xEB) || GetLe16(boot + 510) != 0xAA55)
        RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    uint32_t bytesPerSector = GetLe16(boot + 11);
    // A zero sector size is taken as 512, so it passes only on a 512-byte disk.
    if ((bytesPerSector ? bytesPerSector : 512) != sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    uint32_t spc = boot[13];
    if (spc < 1 || spc > 128 || !IsPowerOfTwo(spc))
        RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
    clusterSectors_ = spc;
    sectorsPerBlock = spc;
    reservedSectors_ = GetLe16(boot + 14);
    if (reservedSectors_ == 0) RESIZER_THROW_KIND(InvalidFileSystem, 5, kErrInvalidFormat, "Invalid format");
    fatCount_ = boot[16];
    if (fatCount_ < 1 || fatCount_ > 127) RESIZER_THROW_KIND(InvalidFileSystem, 6, kErrInvalidFormat, "Invalid format");
    media_ = boot[21];
    // Saved because ParseBootSector may replace fsSectors with the length the boot sector gives.
    uint64_t partitionSectors = fsSectors;
    ParseBootSector(boot);
    if (fsSectors > partitionSectors) {
        // The partition's length is put back before raising, so whoever catches the error finds a
        // length that fits. The label, loader name and chunk setup below have not been done by
        // then.
        fsSectors = partitionSectors;
        RESIZER_THROW_KIND(ErrorInSuperblock, 7, kErrInvalidPartitionSize, "Invalid partition size");
    }
    // The label field exists behind the extended boot signature only.
    if (boot[LabelOffset() - 5] == 0x29) std::memcpy(bootLabel_, boot + LabelOffset(), sizeof bootLabel_);
    bootCodeKind_ = DetectBootCodeKind(boot);
    if (uint32_t at = LoaderNameOffset(bootCodeKind_)) std::memcpy(loaderName_, boot + at, 11);
    if (alternateMode_) {
        // One block is one chunk of the store.
        ChunkStore* store = dynamic_cast<ChunkStore*>(disk);
        if (!store) RESIZER_THROW(29, kErrUnsupportedImageVersion, "Unsupported image version");
        CheckChunkSize(store->UnitBytes());
        // From here on a block is a whole chunk: clusters of 8 sectors with 16 to a chunk make
        // blocks of 128 sectors. ReadArea divides by chunkBlocks to get the cluster size back.
        clusterSectors_ *= chunkBlocks;
        sectorsPerBlock = clusterSectors_;
    }
}

void FATProcessor::ReadArea(uint64_t sector, uint32_t count, void* buffer) {
    if (!alternateMode_) {
        ReadSectors(sector, count, buffer);
        return;
    }
    ChunkStore* store = dynamic_cast<ChunkStore*>(disk);
    if (!store || store->UnitBytes() < sectorSize) RESIZER_THROW(30, kErrUnsupportedImageVersion, "Unsupported image version");
    // Data chunks are keyed by the first sector of their first cluster;
    // system chunks by their region's start plus whole chunks.
    const uint64_t unit = store->UnitBytes() / sectorSize;
    uint64_t key, offset, step;
    // Until the layout is known the reads take the system branch; this also keeps chunkBlocks from
    // being zero in the division.
    if (sector >= firstDataSector_ && firstDataSector_ > 1 && chunkBlocks != 0) {
        const uint64_t relative = sector - firstDataSector_, clusterSectors = clusterSectors_ / chunkBlocks;
        key = firstDataSector_ + relative / unit * clusterSectors;
        offset = relative % unit;
        step = clusterSectors;
    } else {
        // The base is 0 for the reserved sectors, the end of the FATs for what follows them, and
        // the active FAT's start in between. With 32 reserved sectors, two FATs of 1000, FAT 1
        // active and chunks of 64 sectors, sector 1100 lies 68 past base 1032: key 1096, offset 4.
        // Sector 500, in the inactive first FAT, lies below the base and raises.
        const uint64_t fatsEnd = uint64_t(reservedSectors_) + uint64_t(fatCount_) * fatSize_;
        const uint64_t base = sector < reservedSectors_ || reservedSectors_ == 0 ? 0
                              : sector >= fatsEnd                            ? fatsEnd
                                                  : uint64_t(reservedSectors_) + uint64_t(activeFat_) * fatSize_;
        if (sector < base) RESIZER_THROW(31, kErrRead, "Read error");
        key = base + (sector - base) / unit * unit;
        offset = (sector - base) % unit;
        step = unit;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Only the first piece can start inside a chunk. Key and step were chosen from the first
    // sector alone, so a request must stay within one region.
    while (count) {
        const uint32_t n = uint32_t(std::min<uint64_t>(count, unit - offset));
        Common::Error error = store->ReadUnit(key, uint32_t(offset * sectorSize), n * sectorSize, out);
        if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(32, kErrRead, "Read error"), error);
        out += size_t(n) * sectorSize;
        count -= n;
        key += step;
        offset = 0;
    }
}

uint32_t ClassifyBootFile(const uint8_t* code, size_t length) {
    static const struct {
        const char* name;
        size_t size;
    } kNames[] = {
        {"IO      SYSMSDOS   SYS", 22}, {"CMLDR      ", 11}, {"NTLDR      ", 11},
        {"BOOTMGR    ", 11},            {"PTSDOS  SYS", 11},
    };
    // The first name found in table order decides, giving 1 to 5; 0 means that none occurs in the
    // code.
    for (uint32_t kind = 0; kind < 5; ++kind)
        if (FindBytes(code, length, reinterpret_cast<const uint8_t*>(kNames[kind].name), kNames[kind].size))
            return kind + 1;
    return 0;
}

// Bit 0 of `mode` selects phase 0, otherwise phase 1. ReadFATs gets true only for mode 0 without a
// known record and outside the alternate mode.
void FATProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* known) {
    phase_ = (mode & 1) ? 0 : 1;
    // A chunk store holds the active FAT only.
    ReadFATs(mode == 0 && known == nullptr && !alternateMode_);
}

void FATProcessor::GetBitmap(Bitmap* out) {
    // A chunked save of a selection carries its data in the chunks.
    if (filterApplied_ && chunkBlocks != 0) return;
    if (used_.Bits() != blockCount) RESIZER_INTERNAL(11, "FAT not loaded");
    DropExcludedChains();
    // links_ has one entry per used block, in block order, so rank counts the blocks as they were
    // marked before this loop. It advances for a cleared block too: with blocks 3, 5 and 9 used,
    // clearing 5 must still leave 9 at rank 2. The loop ends early once all used blocks are seen.
    for (uint32_t block = 0, rank = 0; rank < usedCount_ && block < blockCount; ++block) {
        if (!used_.Test(block)) continue;
        if (links_.Get(rank) < 2) used_.Set(block, false);
        ++rank;
    }
    rank_ = CountedBitmap();
    out->Swap(used_);
}

void FATProcessor::InitRemapTable(NumberArray* table) {
    const uint32_t reserved = reservedSectors_;
    const uint32_t active = reserved + uint32_t(activeFat_) * fatSize_;
    const uint32_t offered[] = {active, active + fatSize_, reserved + uint32_t(fatCount_) * fatSize_,
                                firstDataSector_};
    std::vector<uint32_t> list = {0, reserved};
    // A border equal to the last one encloses an empty stretch, so both go and the neighbours
    // join. The final border is kept, as the data area starts there. With 32 reserved sectors, two
    // FATs of 1000, FAT 0 active and data from 2032, the border at 32 cancels out and the list is
    // 0, 1032, 2032.
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t value = offered[i];
        if (value != list.back())
            list.push_back(value);
        else if (i != 3)
            list.pop_back();
    }
    uint32_t maximum = 0;
    for (uint32_t v : list) maximum = std::max(maximum, v);
    table->Init(uint32_t(list.size()), maximum);
    for (size_t i = 0; i < list.size(); ++i) table->Set(uint32_t(i), list[i]);
}

void FATProcessor::Finalize(const OperationParameters* params) {
    OperationParameters defaults;
    if (!params) params = &defaults;
    // The sector is read back from the volume and patched, so it must have been written before;
    // the rest of its contents stays.
    if (!params->doNotFixGeometry || params->markDirty) {
        SectorBuffer boot(sectorSize, sectorSize);
        ReadSectors(0, 1, boot.Data());
        if (!params->doNotFixGeometry) {
            // Two 16-bit values in one: 0x00FF003F stores 63 sectors per track at offset 24 and
            // 255 heads at offset 26.
            uint32_t geometry = GetDiskGeometry();
            PutLe16(boot.Data() + 24, uint16_t(geometry));
            PutLe16(boot.Data() + 26, uint16_t(geometry >> 16));
            // The hidden sector count is relative to the extended partition's start: a volume at
            // 206848 with that start at 204800 stores 2048.
            PutLe32(boot.Data() + 28, uint32_t(startSector) - params->extPartitionStart);
        }
        if (params->markDirty) SetDirtyFlag(boot.Data());
        WriteSectors(0, 1, boot.Data());
        // The copy is written from the same patched buffer, so both carry the same geometry and
        // dirty mark.
        WriteBootSectorCopy(boot.Data());
    }
    if (filterApplied_) {
        FinalizeSelection();
        return;
    }
    // Up to here only the active FAT is taken as valid; the loop below copies it over the others.
    if (fatCount_ < 2) return;
    // Copies in pieces of at most 4 MiB, 8192 sectors of 512 bytes, so a large FAT need not fit in
    // memory at once.
    const uint32_t pieceSectors = std::max(1u, 0x400000u / sectorSize);
    SectorBuffer piece(size_t(std::min(pieceSectors, std::max(1u, fatSize_))) * sectorSize, sectorSize);
    const uint64_t active = uint64_t(reservedSectors_) + uint64_t(activeFat_) * fatSize_;
    for (uint32_t done = 0; done < fatSize_;) {
        uint32_t n = std::min(pieceSectors, fatSize_ - done);
        ReadSectors(active + done, n, piece.Data());
        for (uint32_t copy = 0; copy < fatCount_; ++copy)
            if (copy != activeFat_) WriteSectors(uint64_t(reservedSectors_) + uint64_t(copy) * fatSize_ + done, n, piece.Data());
        done += n;
    }
}

// The counts are indexed by the cluster size's power of two: 8 sectors use entry 3. The eight
// entries reach up to 128 sectors; larger blocks, possible with chunks, give 0.
uint32_t FATProcessor::GetUsedClusterCount() const {
    uint32_t i = Log2(clusterSectors_);
    return i < 8 ? clustersPerSize[i] : 0;
}

// The fixed root directory of a FAT12/16 volume is not part of this sum.
uint32_t FATProcessor::GetFirstDataSector() const { return fatCount_ * fatSize_ + reservedSectors_; }

void FATProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    out->reservedSectors = reservedSectors_;
    out->fatSize = fatSize_;
    out->fatCount = fatCount_;
    out->rootSize = rootSectors_;
    out->usedRootEntries = rootEntries_;
    // Bit 0x1 marks a FAT12 volume (the engine writes its partition type
    // from it); bits 8 to 11 keep the active FAT for a processor built from
    // the record.
    const bool fat12 = GetKind() == 12 && blockCount <= kFat12Clusters;
    // A FAT12 volume with FAT 1 active gives 0x101. SetPartitionInfo takes only the active FAT
    // back from here.
    out->fsOptions = (fat12 ? 1u : 0u) | uint32_t(activeFat_ & 0x0F) << 8;
    for (int i = 0; i < 8; ++i) out->kindValues[i] = clustersPerSize[i];
}

void FATProcessor::SetPartitionInfo(const PartitionInfo* info) {
    // The base class goes first, as the checks below test the sector and block sizes the object
    // then holds.
    FSProcessor::SetPartitionInfo(info);
    if (sectorSize < 512 || sectorSize > 4096 || !IsPowerOfTwo(sectorSize))
        RESIZER_INTERNAL(12, "invalid FAT sector size");
    if (sectorsPerBlock < 1 || sectorsPerBlock > 128 || !IsPowerOfTwo(sectorsPerBlock))
        RESIZER_INTERNAL(13, "invalid FAT cluster size");
    clusterSectors_ = sectorsPerBlock;
    for (int i = 0; i < 8; ++i) clustersPerSize[i] = uint32_t(info->kindValues[i]);
    reservedSectors_ = info->reservedSectors;
    fatSize_ = info->fatSize;
    fatCount_ = info->fatCount;
    rootEntries_ = info->usedRootEntries;
    // Only FAT12/16 has a root directory of fixed size; on FAT32 it is an ordinary cluster chain.
    if (GetKind() == 12) rootSectors_ = info->rootSize;
    activeFat_ = uint8_t((info->fsOptions >> 8) & 0x0F);
    // The on-disk form of the record's label, for a layout that takes it over.
    SetLabelText(info->volumeLabel);
    // SetLabelText has just set this mark; it is cleared again so that only the label's bytes and
    // text are taken from the record.
    label_.present = 0;
    // Depends on the reserved sectors, FAT size and FAT count, so it follows them, and the check
    // below needs it.
    firstDataSector_ = GetFirstDataSector();
    // The boot sector's length may count sectors after the last cluster
    // (mkfs.fat and other formatters leave them): the clusters must fit.
    if (reservedSectors_ == 0 || fatCount_ < 1 || fatCount_ > 127 || fatSize_ < GetFATSize(blockCount) ||
        (fsSectors >> 32) != 0 ||
        uint64_t(clusterSectors_) * blockCount + firstDataSector_ > fsSectors)
        RESIZER_INTERNAL(14, "invalid FAT partition information");
}

void FATProcessor::TakeVolumeLabel(const uint8_t* bytes) {
    // Cleared first, so when the OEM conversion fails the text is empty while label_ still keeps
    // the raw bytes.
    std::memset(volumeLabel, 0, sizeof volumeLabel);
    for (int i = 0; i < 11; ++i) label_.bytes[i] = bytes[i] ? bytes[i] : ' ';
    size_t length = 11;
    while (length && label_.bytes[length - 1] == ' ') --length;
    std::u16string text;
    if (!Common::OemToWString(text, reinterpret_cast<const char*>(label_.bytes), length)) return;
    // Leaves room for the terminating zero that the clearing above put there.
    size_t n = text.size() < kLabelUnits - 1 ? text.size() : kLabelUnits - 1;
    std::memcpy(volumeLabel, text.data(), n * sizeof(char16_t));
}

void FATProcessor::SetLabelText(const char16_t* label) {
    // Tries ever shorter beginnings until the OEM form fits 11 bytes. Eleven characters of two
    // bytes each are cut to five, which take 10. A failed conversion returns and leaves the old
    // label in place.
    for (size_t n = 11; n > 0; --n) {
        std::string bytes;
        if (!Common::WideToOem(bytes, label, n)) return;
        bool mark = false;
        // A first byte of 0xE5 would mark the directory entry as deleted, so 'x' takes the first
        // character's place and the rest is converted again. The 'x' counts towards the 11 bytes.
        if (!bytes.empty() && uint8_t(bytes[0]) == 0xE5) {
            mark = true;
            if (!Common::WideToOem(bytes, label + 1, n - 1)) return;
        }
        if (bytes.size() + (mark ? 1 : 0) > 11) continue;
        uint8_t field[11];
        std::memset(field, ' ', sizeof field);
        size_t at = 0;
        if (mark) field[at++] = 'x';
        std::memcpy(field + at, bytes.data(), bytes.size());
        TakeVolumeLabel(field);
        label_.present = 1;
        return;
    }
    // Nothing fits but the empty label.
    uint8_t blanks[11];
    std::memset(blanks, ' ', sizeof blanks);
    TakeVolumeLabel(blanks);
    label_.present = 1;
}

}  // namespace resizer
