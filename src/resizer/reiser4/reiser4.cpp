// Recognises a Reiser4 volume, loads its block bitmaps and handles its label and pending journal.
// ReadSuperblock comes first, since it sets the block size and the block positions that the other
// reads are computed from. ReadBitmaps then fills usedBlocks and recounts freeBlocks, and
// GetBitmap hands the finished bitmap to the caller. A journal whose header and footer differ is
// replayed into the bitmap while reading, and onto the disk in Finalize.
#define WZT_SOURCE_ID 0x00F70121
#include "resizer/reiser4/reiser4.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "resizer/reiser4/reiser4_journal.h"
#include "resizer/reiser4/reiser4_layout.h"
#include "resizer/request.h"

namespace resizer {

namespace {

// Copies the bytes out instead of casting the pointer, so the data needs no particular alignment.
template <typename Record>
Record RecordAt(const uint8_t* data) {
    Record record;
    std::memcpy(&record, data, sizeof record);
    return record;
}

}  // namespace

// The first four bytes hold the stored checksum itself and are left out of the sum.
uint32_t Reiser4BitmapChecksum(const uint8_t* block, uint32_t blockBytes) {
    return uint32_t(adler32(1, block + 4, blockBytes - 4));
}

FSProcessor* CreateReiser4Processor() { return new Reiser4Processor; }

void RegisterReiser4Processor() { RegisterProcessorFactory(kReiser4Kind, CreateReiser4Processor); }

void Reiser4Processor::ReadBlock(uint32_t block, SectorBuffer& buffer) {
    buffer.Reset(BlockBytes(), sectorSize);
    // Widened before multiplying: at 8 sectors per block, block 600,000,000 starts at sector
    // 4,800,000,000, which does not fit 32 bits.
    ReadSectors(uint64_t(block) * sectorsPerBlock, sectorsPerBlock, buffer.Data());
}

void Reiser4Processor::ReadSuperblock() {
    // Sectors that do not divide a block, or a partition too short for the
    // fixed blocks, cannot hold this kind: the next kind is tried.
    if (sectorSize == 0 || sectorSize > reiser4::kBlockBytes || reiser4::kBlockBytes % sectorSize ||
        fsSectors < uint64_t(reiser4::kMasterOffset + reiser4::kFirstDataOffset * reiser4::kBlockBytes) / sectorSize)
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    const uint64_t masterSector = reiser4::kMasterOffset / sectorSize;
    SectorBuffer sector(sectorSize, sectorSize);
    ReadSectors(masterSector, 1, sector.Data());
    const reiser4::MasterSuper master = RecordAt<reiser4::MasterSuper>(sector.Data());
    // A missing master magic raises InvalidFileSystem, whereas a missing format magic further down
    // raises ErrorInSuperblock, because by then the volume is known as Reiser4 and only its format
    // is not supported.
    if (std::memcmp(master.magic, reiser4::kMasterMagic, 7) != 0)
        RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    if (master.blockSize != reiser4::kBlockBytes) RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    sectorsPerBlock = reiser4::kBlockBytes / sectorSize;
    StoreVolumeLabel(volumeLabel, master.label, sizeof master.label);
    std::memcpy(volumeId, master.uuid, sizeof volumeId);

    // The format superblock sits one block after the master. The sector buffer is reused, which
    // works because master is a copy.
    ReadSectors(masterSector + sectorsPerBlock, 1, sector.Data());
    const reiser4::FormatSuper format = RecordAt<reiser4::FormatSuper>(sector.Data());
    if (std::memcmp(format.magic, reiser4::kFormatMagic, 14) != 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 4, kErrUnsupportedVersion, "Unsupported filesystem version");
    blockCount = uint32_t(format.blockCount.Get());
    if (uint64_t(blockCount) * sectorsPerBlock > sectorCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 5, kErrInvalidPartitionSize, "Invalid partition size");
    // Everything else is located relative to masterBlock; blocks below firstDataBlock are the
    // fixed area that ReadBitmaps and GetBitmap treat specially.
    masterBlock = uint32_t(masterSector / sectorsPerBlock);
    firstDataBlock = masterBlock + reiser4::kFirstDataOffset;
    rootBlock = uint32_t(format.rootBlock.Get());
    freeBlocks = uint32_t(format.freeBlocks.Get());
    // GetUsableBlocks wraps below zero for a free count above the blocks:
    // such a volume is refused as well.
    const uint64_t bitmapBlocks = (uint64_t(blockCount) + reiser4::kBlockBytes * 8 - 1) / (reiser4::kBlockBytes * 8);
    if (rootBlock <= masterBlock || uint64_t(rootBlock) * sectorsPerBlock >= sectorCount ||
        uint64_t(freeBlocks) + bitmapBlocks > blockCount || GetUsableBlocks() < reiser4::kMasterOffset / reiser4::kBlockBytes + 8)
        RESIZER_THROW_KIND(InvalidFileSystem, 6, kErrInvalidFormat, "Invalid format");

    ReadSectors(masterSector + uint64_t(reiser4::kStatusOffset) * sectorsPerBlock, 1, sector.Data());
    if (std::memcmp(sector.Data(), reiser4::kStatusMagic, 15) != 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 7, kErrUnsupportedVersion, "Unsupported filesystem version");
    // From here on the size is the volume's own, which may be smaller than the partition.
    fsSectors = uint64_t(blockCount) * sectorsPerBlock;
}

void Reiser4Processor::ReadBitmaps() {
    // Starts with every block free and subtracts each used one, replacing the count taken from the
    // superblock.
    freeBlocks = blockCount;
    usedBlocks.Resize(blockCount);
    const uint32_t blockBytes = BlockBytes();
    SectorBuffer block;
    for (uint64_t s = 0; s < blockCount; s += reiser4::kGroupBlocks) {
        const uint32_t start = uint32_t(s);
        // Each later group begins with its own bitmap block, but the first group's bitmap lies in
        // the fixed area behind the master block.
        ReadBlock(start == 0 ? masterBlock + reiser4::kBitmapOffset : start, block);
        const uint8_t* data = block.Data();
        if (Reiser4BitmapChecksum(data, blockBytes) != GetLe32(data))
            RESIZER_THROW(8, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
        const uint8_t* bits = data + 4;
        const uint32_t end = uint32_t(std::min<uint64_t>(s + reiser4::kGroupBlocks, blockCount));
        // Bounds the blocks that must be in use: in the first group everything below
        // firstDataBlock, in later groups just the bitmap block at start. The outer min keeps a
        // short last group within the volume.
        const uint32_t fixedEnd = std::min(std::max(start + 1, firstDataBlock), end);
        for (uint32_t n = start; n < fixedEnd; ++n) {
            const uint32_t i = n - start;
            // A fixed block marked free means a damaged bitmap. Fixed blocks lower freeBlocks but
            // are not set in usedBlocks; GetBitmap adds them at the end.
            if (!((bits[i / 8] >> (i % 8)) & 1)) RESIZER_THROW(9, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
            --freeBlocks;
        }
        for (uint32_t n = fixedEnd; n < end; ++n) {
            const uint32_t i = n - start;
            if ((bits[i / 8] >> (i % 8)) & 1) {
                usedBlocks.Set(n, true);
                --freeBlocks;
            }
        }
    }
    // The tree root must be allocated, which serves as a cross-check between superblock and
    // bitmap.
    if (!usedBlocks.Test(rootBlock)) RESIZER_THROW(10, kErrBlockBitmapCorrupted, "Block bitmap corrupted");
    // Replay comes after the bitmap is loaded because it works on the bits and free count gathered
    // above.
    if (!IsJournalClean()) {
        Reiser4Journal journal(*this);
        journal.Replay(Reiser4Journal::Mode::kBitmap);
    }
}

void Reiser4Processor::ReadControlStructures(uint32_t mode, const PartitionInfo* previous) {
    // With bit 0 of mode set nothing is read, and the counts stay as they were.
    if (mode & 1) return;
    // Takes the counts of an earlier query without reading the bitmaps. bitmapsRead is left alone,
    // so GetBitmap can still load them on demand.
    if (previous) {
        freeBlocks = uint32_t(previous->freeBlocks);
        filesCount = uint32_t(previous->filesCount);
        directoriesCount = uint32_t(previous->directoriesCount);
        totalFileBytes = previous->totalFileBytes;
        for (int i = 0; i < 6; ++i) fileStatistics[i] = uint32_t(previous->kindValues[i]);
        return;
    }
    ReadBitmaps();
    // Files and directories are not counted for this kind, so their totals are cleared rather than
    // left over from an earlier volume.
    filesCount = 0;
    directoriesCount = 0;
    totalFileBytes = 0;
    std::fill(std::begin(fileStatistics), std::end(fileStatistics), 0u);
    bitmapsRead = true;
}

void Reiser4Processor::GetBitmap(Bitmap* out) {
    if (!bitmapsRead) {
        ReadBitmaps();
        bitmapsRead = true;
    }
    // After a first call the processor holds the caller's former bitmap,
    // which is handed back as it is.
    if (usedBlocks.Bits() == blockCount) {
        // Adds the fixed blocks that ReadBitmaps left out, so that a copy driven by this bitmap
        // includes them. The loop starts at the second group because the first lies in the range
        // just set.
        usedBlocks.SetRange(0, std::min(firstDataBlock, blockCount), true);
        for (uint64_t s = reiser4::kGroupBlocks; s < blockCount; s += reiser4::kGroupBlocks) usedBlocks.Set(uint32_t(s), true);
    }
    // Swapping avoids copying the bits, but afterwards usedBlocks no longer describes this volume.
    usedBlocks.Swap(*out);
}

void Reiser4Processor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    // Slots 0 to 5 carry the statistics and slot 6 the journal length; SetPartitionInfo reads the
    // same slots, so both must change together.
    for (int i = 0; i < 6; ++i) out->kindValues[i] = fileStatistics[i];
    out->kindValues[6] = journalLength;
    out->freeBlocks = freeBlocks;
}

void Reiser4Processor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    for (int i = 0; i < 6; ++i) fileStatistics[i] = uint32_t(info->kindValues[i]);
    journalLength = uint32_t(info->kindValues[6]);
    freeBlocks = uint32_t(info->freeBlocks);
    // Restores the block positions from the record alone, without reading the superblock. The test
    // avoids dividing by zero when the record has no sizes.
    if (sectorsPerBlock && sectorSize) {
        masterBlock = reiser4::kMasterOffset / sectorsPerBlock / sectorSize;
        firstDataBlock = masterBlock + reiser4::kFirstDataOffset;
    }
}

void Reiser4Processor::SetVolumeLabel(const OperationParameters* params) {
    if (!params || !params->setVolumeLabel) return;
    ResetCancelFlag();
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    SectorBuffer block;
    // Reads the whole master block and patches only the label, so the magic, the volume id and the
    // rest are written back unchanged.
    ReadBlock(masterBlock, block);
    EncodeVolumeLabel(block.Data() + offsetof(reiser4::MasterSuper, label), volumeLabel, sizeof reiser4::MasterSuper::label);
    WriteSectors(uint64_t(masterBlock) * sectorsPerBlock, sectorsPerBlock, block.Data());
}

void Reiser4Processor::Finalize(const OperationParameters*) {
    // Reads the superblock again so that the journal is located from what is on the disk now.
    ReadSuperblock();
    if (IsJournalClean()) return;
    Reiser4Journal journal(*this);
    journal.Replay(Reiser4Journal::Mode::kDisk);
}

bool Reiser4Processor::IsJournalClean() {
    SectorBuffer sector(sectorSize, sectorSize);
    // Both words are read from the disk on each call and kept in members, so a call also refreshes
    // journalHeaderWord and journalFooterWord.
    ReadSectors(uint64_t(masterBlock + reiser4::kJournalHeaderOffset) * sectorsPerBlock, 1, sector.Data());
    journalHeaderWord = uint32_t(RecordAt<reiser4::JournalHeader>(sector.Data()).lastCommitted.Get());
    ReadSectors(uint64_t(masterBlock + reiser4::kJournalFooterOffset) * sectorsPerBlock, 1, sector.Data());
    journalFooterWord = uint32_t(RecordAt<reiser4::JournalFooter>(sector.Data()).lastFlushed.Get());
    return journalHeaderWord == journalFooterWord;
}

void Reiser4Processor::SetBlockUsed(uint32_t n, bool used) {
    // Ignoring a bit that already has the wanted value keeps freeBlocks exact: marking block 500
    // used twice lowers it once. Blocks past the bitmap's end are ignored.
    if (n >= usedBlocks.Bits() || usedBlocks.Test(n) == used) return;
    usedBlocks.Set(n, used);
    if (used)
        --freeBlocks;
    else
        ++freeBlocks;
}

}  // namespace resizer
