#define WZT_SOURCE_ID 0x00F70207
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace {

const uint8_t kNoLabel[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
constexpr uint32_t kFatPieceBytes = 0x400000;

void FillCommonFields(uint8_t* boot, const FATProcessor& p, uint32_t geometry, uint32_t reserved, uint64_t total) {
    PutLe16(boot + 11, uint16_t(p.sectorSize));
    boot[13] = uint8_t(p.SectorsPerCluster());
    PutLe16(boot + 14, uint16_t(reserved));
    boot[16] = p.FatCount();
    boot[21] = 0xF8;
    PutLe16(boot + 24, uint16_t(geometry));
    PutLe16(boot + 26, uint16_t(geometry >> 16));
    PutLe32(boot + 28, p.HiddenSectors());
    if (total < 0x10000 && p.GetKind() == 12) {
        PutLe16(boot + 19, uint16_t(total));
        PutLe32(boot + 32, 0);
    } else {
        PutLe16(boot + 19, 0);
        PutLe32(boot + 32, uint32_t(total));
    }
}

}  // namespace

const uint8_t* FATProcessor::BootSectorLabel() const {
    // A label set now (or a new volume's) is written; otherwise the source's
    // boot-sector label stays as it was.
    if (!label_.present) return bootLabel_;
    const bool empty = std::memcmp(label_.bytes, "           ", 11) == 0;
    return empty ? kNoLabel : label_.bytes;
}

void FAT16Processor::FillBootSector(uint8_t* boot) {
    FillCommonFields(boot, *this, GetDiskGeometry(), reservedSectors_, fsSectors);
    PutLe16(boot + 17, uint16_t(rootSectors_ * (sectorSize / 32)));
    PutLe16(boot + 22, uint16_t(fatSize_));
    boot[36] = 0x80;
    boot[38] = 0x29;
    std::memcpy(boot + 39, volumeId, 4);
    std::memcpy(boot + 43, BootSectorLabel(), 11);
    std::memcpy(boot + 54, IsFat12() ? "FAT12   " : "FAT16   ", 8);
}

void FAT32Processor::FillBootSector(uint8_t* boot) {
    FillCommonFields(boot, *this, GetDiskGeometry(), reservedSectors_, fsSectors);
    PutLe32(boot + 36, fatSize_);
    PutLe16(boot + 40, 0);
    PutLe16(boot + 42, 0);
    PutLe32(boot + 44, rootBlock_ + 2);
    PutLe16(boot + 48, 1);
    // The boot sector's copy at 6 wherever the reserved area reaches it (a
    // volume of 7 reserved sectors, as formatters may leave, holds the copy
    // but not its information sector's): else an old copy there would stay,
    // describing the volume as it was.
    PutLe16(boot + 50, reservedSectors_ > 6 ? 6 : 0);
    boot[64] = 0x80;
    boot[66] = 0x29;
    std::memcpy(boot + 67, volumeId, 4);
    std::memcpy(boot + 71, BootSectorLabel(), 11);
    std::memcpy(boot + 82, "FAT32   ", 8);
}

void FATProcessor::InitNewLayout() {
    used_.Resize(blockCount);
    reservedArea_.Reset(size_t(reservedSectors_) * sectorSize, sectorSize);
    uint8_t* boot = reservedArea_.Data();
    std::memset(boot, 0, reservedArea_.Size());
    InitBootArea();
    if (rootBlock_ < blockCount) used_.Set(rootBlock_, true);
}

void FATProcessor::Format() {
    if (GetKind() == 13) rootBlock_ = 0;
    phase_ = 3;
    expectedSectors = firstDataSector_ + (rootBlock_ == kFixedRoot ? 0 : clusterSectors_);
    progress.Start(expectedSectors, sectorSize);
    bool zeroSerial = true;
    for (int i = 0; i < 4; ++i) zeroSerial = zeroSerial && volumeId[i] == 0;
    if (zeroSerial) {
        uint32_t serial = GetCurrentTime32() * 2654435761u;
        PutLe32(volumeId, serial ? serial : 1);
    }
    InitNewLayout();
    rank_.Build(&used_);
    usedCount_ = CountBits(used_.Data(), 0, blockCount);
    freeBlocks = blockCount - usedCount_;
    UpdateMinimumSizeHint();
    WriteSystemArea();
}

void FATProcessor::WriteSystemArea(const FATProcessor* old) {
    ResetCancelFlag();
    const bool fat32 = GetKind() == 13;

    // One FAT copy: from the chain table after a resize; after a format the
    // first two entries, the root directory's chain on FAT32, zeros.
    auto writeFat = [&](uint32_t copy) {
        if (chainsBuilt_) {
            WriteFATs(copy);
            return;
        }
        const uint32_t pieceSectors = std::max(1u, std::min(fatSize_, kFatPieceBytes / sectorSize));
        SectorBuffer piece(size_t(pieceSectors) * sectorSize, sectorSize);
        const uint64_t base = uint64_t(reservedSectors_) + uint64_t(copy) * fatSize_;
        for (uint32_t done = 0; done < fatSize_;) {
            uint32_t n = std::min(pieceSectors, fatSize_ - done);
            std::memset(piece.Data(), 0, size_t(n) * sectorSize);
            if (done == 0) {
                uint8_t* f = piece.Data();
                if (fat32) {
                    PutLe32(f, 0x0FFFFFF8u);
                    PutLe32(f + 4, 0x0FFFFFFFu);
                    PutLe32(f + 4 * (rootBlock_ + 2), 0x0FFFFFF8u);
                } else if (blockCount <= kFat12Clusters) {
                    f[0] = 0xF8;
                    f[1] = 0xFF;
                    f[2] = 0xFF;
                } else {
                    PutLe16(f, 0xFFF8);
                    PutLe16(f + 2, 0xFFFF);
                }
            }
            WriteSectors(base + done, n, piece.Data());
            done += n;
        }
    };
    // The root directory: empty but for the label entry (after a resize
    // it came with the data: a chain, or the fixed area's buffer).
    auto writeRoot = [&]() {
        const uint32_t rootSectors = fat32 ? clusterSectors_ : rootSectors_;
        const uint64_t rootStart =
            fat32 ? uint64_t(firstDataSector_) + uint64_t(rootBlock_) * clusterSectors_ : firstDataSector_ - rootSectors_;
        if (chainsBuilt_ && !fat32 && fixedRoot_.Size() == size_t(rootSectors) * sectorSize) {
            WriteSectors(rootStart, rootSectors, fixedRoot_.Data());
        } else if (!chainsBuilt_ || !fat32) {
            SectorBuffer root(size_t(rootSectors) * sectorSize, sectorSize);
            std::memset(root.Data(), 0, root.Size());
            const uint32_t entries = rootSectors * (sectorSize / 32);
            if (CopyEntries(root.Data(), entries, root.Data(), entries, nullptr, 0, true) == kNoBlock)
                RESIZER_INTERNAL(1, "not enough space to place volume label");
            WriteSectors(rootStart, rootSectors, root.Data());
        }
    };

    // The reserved area with the boot sector's parameters; on FAT32 the
    // information sector and the copies at 6 and 7.
    uint8_t* area = reservedArea_.Data();
    if (keepFrontFree_ && old) {
        // Clearing room for a larger system area keeps the layout: the old
        // boot sector (read into the area) stays as it is but for the root
        // directory's first cluster, which a FAT32 root moved to.
        if (fat32) PutLe32(area + 44, rootBlock_ + 2);
    } else {
        FillBootSector(area);
    }
    if (label_.dirtyRequest) SetDirtyFlag(area);
    if (fat32) {
        uint8_t* info = area + sectorSize;
        PutLe32(info, 0x41615252u);
        PutLe32(info + 484, 0x61417272u);
        PutLe32(info + 488, freeBlocks);
        PutLe32(info + 492, 0);
        PutLe32(info + 508, 0xAA550000u);
        if (reservedSectors_ > 6) std::memcpy(area + 6 * sectorSize, area, sectorSize);
        if (reservedSectors_ > 7) std::memcpy(area + 7 * sectorSize, info, sectorSize);
    }
    auto writeReserved = [&](uint32_t first, uint32_t end) {
        if (first < end) WriteSectors(first, end - first, area + size_t(first) * sectorSize);
    };

    if (!old) {
        // A new volume, or one written where no volume it comes from lies:
        // everything the boot sector describes first, the boot sector last.
        for (uint32_t copy = 0; copy < fatCount_; ++copy) writeFat(copy);
        writeRoot();
        writeReserved(1, reservedSectors_);
        FlushDisk();
        writeReserved(0, 1);
        return;
    }

    // Over the volume it comes from.  The new FATs lie where the old ones
    // are, so once the first of them is written the old volume no longer
    // reads; the window until the boot sector makes the new layout the
    // volume is kept to what the new volume cannot be read without: its
    // fixed root directory (FAT12/16) and the FAT copy every reader uses
    // (the first; the others only where the first is damaged).  Sectors of
    // the old reserved area (the information sector, the boot-sector copy
    // and the boot code's further sectors) go first: the old volume ignores
    // them but for a remark of the checkers.  After the boot sector the
    // other FAT copies and the rest of the reserved area: a failure there
    // leaves the new volume readable, its FAT copies differing.
    const uint32_t oldReserved =
        old->startSector == startSector ? std::min(reservedSectors_, old->reservedSectors_) : 1;
    // A system area placed behind the old one: the reserved area past the
    // old one holds the old FATs, which the new volume never reads; only its
    // sectors with content (boot code) are written.
    auto writeReservedContent = [&]() {
        for (uint32_t first = std::max(1u, oldReserved); first < reservedSectors_;) {
            auto empty = [&](uint32_t sector) {
                const uint8_t* p = area + size_t(sector) * sectorSize;
                return std::all_of(p, p + sectorSize, [](uint8_t b) { return b == 0; });
            };
            if (empty(first)) {
                ++first;
                continue;
            }
            uint32_t end = first + 1;
            while (end < reservedSectors_ && !empty(end)) ++end;
            writeReserved(first, end);
            first = end;
        }
    };
    // A FAT32 root after a resize came with the data: writeRoot writes
    // nothing, and no flush need follow it.
    const bool rootInChain = chainsBuilt_ && fat32;
    if (chainsBuilt_ && placedOverCopies_ && fat32 && fatCount_ == 2 && activeFat_ == 0 &&
        old->startSector == startSector && old->reservedSectors_ == reservedSectors_) {
        // The new FATs over the old ones (see PlaceSystemAreaBehind): the
        // second copy first, over what the old volume, reading its first
        // copy, no longer needs.  Then, in one request, the reserved area
        // with a boot sector that reads the new volume through the second
        // copy (mirroring off) and the first copy's first sector with its
        // first entry left 0: from there on a checker that reads the first
        // copy unless its media entry is wrong takes the second one too.
        // The first copy from its second sector on, its first sector, and
        // the reserved area once more with the boot sector that mirrors the
        // copies (and its copy at 6) last.
        writeFat(1);
        FlushDisk();
        const size_t reservedBytes = size_t(reservedSectors_) * sectorSize;
        SectorBuffer commit(reservedBytes + sectorSize, sectorSize);
        std::memcpy(commit.Data(), area, reservedBytes);
        PutLe16(commit.Data() + 40, uint16_t(0x80 | 1));
        if (reservedSectors_ > 6) PutLe16(commit.Data() + 6 * sectorSize + 40, uint16_t(0x80 | 1));
        uint8_t* head = commit.Data() + reservedBytes;
        FatCursor start;
        FillFatPiece(start, head, 1, false);
        SectorBuffer firstSector(sectorSize, sectorSize);
        std::memcpy(firstSector.Data(), head, sectorSize);
        PutLe32(head, 0);
        WriteSectors(0, reservedSectors_ + 1, commit.Data());
        FlushDisk();
        if (fatSize_ > 1) WriteFATs(0, false, false, kOwnPlace, nullptr, 1);
        FlushDisk();
        WriteSectors(reservedSectors_, 1, firstSector.Data());
        FlushDisk();
        writeReserved(0, reservedSectors_);
        return;
    }
    if (chainsBuilt_ && numbersKeptInCopies_ && old->startSector == startSector &&
        old->firstDataSector_ == firstDataSector_ && old->fatSize_ == fatSize_) {
        // The FATs moved into the old copies after the first and the
        // clusters keep their numbers (fewer copies, see
        // PlaceSystemAreaInCopies): the new FATs go there first (the old
        // volume does not read them), then the old first FAT takes the new
        // chains beside the old ones, so that once the root is written the
        // old boot sector still describes a whole volume (the old chains
        // lost clusters to a checker); the boot sector last.
        writeReserved(1, oldReserved);
        for (uint32_t copy = 0; copy < fatCount_; ++copy) writeFat(copy);
        FlushDisk();
        WriteFATs(0, true, true, uint64_t(old->reservedSectors_) + uint64_t(old->activeFat_) * old->fatSize_, old);
        FlushDisk();
        if (!rootInChain) {
            writeRoot();
            FlushDisk();
        }
        writeReserved(0, 1);
        writeReservedContent();
        return;
    }
    if (chainsBuilt_ && NumbersClustersAs(old)) {
        // Both volumes number their clusters alike (the layout kept its
        // system area): the first FAT is written with the old chains kept
        // in every entry the new table leaves free, so the old root
        // directory and the new one each find their files whatever boot
        // sector is on the disk.  The new entries win where both volumes use
        // a cluster: such a cluster kept its place and its data, and the
        // new chain from it runs through copies of the same data.  Until
        // the boot sector the old volume reads whole (the new chains are
        // lost clusters to a checker); after it the new one (the old chains
        // are) until the FATs are written again without them.
        // Each copy keeps most of its entries: only the sectors that change
        // are written.
        writeReserved(1, oldReserved);
        WriteFATs(activeFat_, true, true, kOwnPlace, old);
        FlushDisk();
        if (!rootInChain) {
            writeRoot();
            FlushDisk();
        }
        writeReserved(0, 1);
        FlushDisk();
        WriteFATs(activeFat_, false, true, kOwnPlace, old);
        // Clearing room for a larger system area writes the other copies too
        // (the resize that follows writes them anew, on FAT32 its first FAT
        // over them): should that resize fail before it writes, the volume
        // left is whole, its copies alike.
        for (uint32_t copy = 0; copy < fatCount_; ++copy)
            if (copy != activeFat_) WriteFATs(copy, false, true, kOwnPlace, old);
        writeReserved(std::max(1u, oldReserved), reservedSectors_);
        return;
    }
    writeReserved(1, oldReserved);
    writeRoot();
    writeFat(activeFat_);
    FlushDisk();
    writeReserved(0, 1);
    for (uint32_t copy = 0; copy < fatCount_; ++copy)
        if (copy != activeFat_) writeFat(copy);
    if (!placedBehind_) {
        writeReserved(std::max(1u, oldReserved), reservedSectors_);
        return;
    }
    writeReservedContent();
}

}  // namespace resizer
