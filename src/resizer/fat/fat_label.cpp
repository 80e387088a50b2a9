// Rewrites FAT directory entries for a changed volume and puts a new volume label on an existing
// one. CopyEntries is the shared core: it filters a directory, renumbers the first clusters and,
// for a root, appends the label. Directory copies reach it through CopyDirectory with a separate
// target, while WriteVolumeLabel runs it in place on the root it has read. The label goes to the
// root directory first, then to the boot sector and its copy.
#define WZT_SOURCE_ID 0x00F70205
#include <cstring>
#include <ctime>
#include <vector>

#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

// The mask 0x18 covers the directory bit (0x10) and the label bit (0x08), so the entry must be a
// directory and not a label.
bool IsDotEntry(const uint8_t* entry, const char* name11) {
    return std::memcmp(entry, name11, 11) == 0 && (entry[11] & 0x18) == 0x10;
}

const uint8_t kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};

}  // namespace

// The time stamp is taken on the first call and kept in dosTime_, where zero means not yet taken,
// so later entries from this processor carry the same one.
void FATProcessor::InitDirectoryEntry(uint8_t* entry) {
    std::memset(entry, 0, 32);
    if (dosTime_ == 0) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        std::tm* t = std::localtime(&now);
        if (t) local = *t;
        int year = local.tm_year + 1900;
        // The packed year counts from 1980, so an earlier clock would give a negative field.
        if (year < 1980) year = 1980;
        // Date in the high half, time in the low half, seconds in steps of two. 15 March 2024,
        // 10:30:20 gives year 44, month 3, day 15, so date 0x586F and time 0x53CA.
        dosTime_ = uint32_t(year - 1980) << 25 | uint32_t(local.tm_mon + 1) << 21 | uint32_t(local.tm_mday) << 16 |
                   uint32_t(local.tm_hour) << 11 | uint32_t(local.tm_min) << 5 | uint32_t(local.tm_sec / 2);
    }
    const uint16_t date = uint16_t(dosTime_ >> 16);
    const uint16_t time = uint16_t(dosTime_);
    PutLe16(entry + 14, time);
    PutLe16(entry + 16, date);
    PutLe16(entry + 18, date);
    PutLe16(entry + 22, time);
    PutLe16(entry + 24, date);
}

// Returns the number of entries written, or kNoBlock when the root has no slot left for the label.
// Source and target may be the same buffer: out grows by no more than i does, so a write never
// reaches an entry still to be read.
uint32_t FATProcessor::CopyEntries(const uint8_t* source, uint32_t sourceCount, uint8_t* target,
                                   uint32_t targetCount, const NumberArray* remap, uint32_t remapOffset, bool root) {
    if (!root && (sourceCount < 2 || !IsDotEntry(source, ".          ") || !IsDotEntry(source + 32, "..         ")))
        RESIZER_INTERNAL(1, "attempt to copy non-directory as directory");
    const bool wide = GetKind() == 13 || otherKind_ == 13;
    const uint32_t limit = otherKind_ == 13 ? 0x0FFFFFEEu : 0xFFF5u;
    uint32_t out = 0;
    for (uint32_t i = 0; i < sourceCount;) {
        const uint8_t* e = source + size_t(i) * 32;
        // A zero first byte ends the directory; 0xE5 marks a deleted entry, which is dropped, so
        // the result is also compacted.
        if (e[0] == 0) break;
        if (e[0] == 0xE5) {
            ++i;
            continue;
        }
        uint32_t n = 0;
        // Long-name pieces precede their short entry and must travel with it. A count of 0 means
        // no usable set starts here, so this piece alone is skipped.
        if (e[11] == 0x0F) {
            n = GetLongNameEntryCount(e, sourceCount - i);
            if (n == 0) {
                ++i;
                continue;
            }
        }
        const uint8_t* se = e + size_t(n) * 32;
        const uint32_t next = i + n + 1;
        const bool label = (se[11] & 0x18) == 0x08;
        // An old root label is dropped because the current one is appended after the loop.
        if (label && root) {
            i = next;
            continue;
        }
        uint32_t cluster = GetLe16(se + 26) | (wide ? uint32_t(GetLe16(se + 20)) << 16 : 0);
        if (!label) {
            const bool directory = se[11] & 0x10;
            const uint32_t size = GetLe32(se + 28);
            cluster = 0;
            // An empty file owns no cluster and keeps 0. So does an entry naming the root, as ".."
            // does in a child of the root, outside the merge case.
            if (directory || size) {
                const uint32_t first = GetEntryFirstBlock(se);
                // In a merge the root is a folder: its children's ".."
                // names the folder's cluster.
                if (first == rootBlock_ && !root && mergedFolderCluster_) cluster = mergedFolderCluster_;
                if (first != kNoBlock && first != rootBlock_) {
                    bool selected;
                    try {
                        selected = IsBlockSelected(first);
                    } catch (const Error&) {
                        RESIZER_INTERNAL(2, "FAT directory became corrupted");
                    }
                    if (!selected) {
                        i = next;
                        continue;
                    }
                    if (remap) {
                        // The map is indexed by the cluster's position among the first blocks,
                        // scaled by splitFactor_. Its values are block numbers plus 3, and cluster
                        // numbers start at 2: value 10 is block 7, written as cluster 9.
                        uint32_t index = GetFirstBlockIndex(RankOf(first)) * splitFactor_ + remapOffset;
                        uint32_t value = remap->Get(index);
                        if (value < 3 || value - 3 > limit) RESIZER_INTERNAL(3, "invalid value in block map");
                        cluster = value - 3 + 2;
                    } else {
                        cluster = first + 2;
                    }
                }
            }
        }
        if (out + n + 1 > targetCount) RESIZER_INTERNAL(4, "not enough space to convert directory");
        uint8_t* d = target + size_t(out) * 32;
        // In place the ranges can overlap: a three-entry set moved up over one deleted entry
        // overlaps itself by two entries, hence memmove.
        if (d != e) std::memmove(d, e, size_t(n + 1) * 32);
        uint8_t* ds = d + size_t(n) * 32;
        PutLe16(ds + 26, uint16_t(cluster));
        if (wide) PutLe16(ds + 20, uint16_t(cluster >> 16));
        out += n + 1;
        i = next;
    }
    // An all-space label means no label entry. On kNoBlock the target already holds moved entries
    // and its tail is not cleared, so the caller must discard it.
    if (root && std::memcmp(label_.bytes, "           ", 11) != 0) {
        if (out + 1 > targetCount) return kNoBlock;
        uint8_t* d = target + size_t(out) * 32;
        InitDirectoryEntry(d);
        std::memcpy(d, label_.bytes, 11);
        d[11] = 0x08;
        ++out;
    }
    // Clearing the tail supplies the end mark and keeps stale entries from reappearing behind the
    // compacted ones.
    std::memset(target + size_t(out) * 32, 0, size_t(targetCount - out) * 32);
    return out;
}

void FATProcessor::CopyDirectory(const uint8_t* source, uint32_t sourceCount, uint8_t* target, uint32_t targetCount,
                                 const NumberArray* remap, uint32_t remapOffset, bool root) {
    if (CopyEntries(source, sourceCount, target, targetCount, remap, remapOffset, root) == kNoBlock)
        RESIZER_INTERNAL(5, "not enough space to place volume label");
}

void FATProcessor::WriteBootSectorCopy(const uint8_t*) {}

void FAT32Processor::WriteBootSectorCopy(const uint8_t* boot) {
    // Sector 6 belongs to the reserved area only when that area has at least seven sectors;
    // otherwise the copy would overwrite what follows.
    if (reservedSectors_ > 6) WriteSectors(6, 1, boot);
}

void FATProcessor::WriteVolumeLabel() {
    // The root directory: the fixed area, or the chain of its clusters.
    std::vector<uint32_t> blocks;
    uint32_t sectors = rootSectors_;
    uint64_t fixedStart = uint64_t(firstDataSector_) - rootSectors_;
    if (rootBlock_ != kFixedRoot) {
        // Follows the root's chain through links_, which is indexed by rank among the used
        // clusters. Link 2 ends the chain and larger values are rank plus 3, so 7 leads to rank 4.
        // The size check against usedCount_ stops a chain that loops.
        for (uint32_t b = rootBlock_; b != kNoBlock;) {
            if (b >= blockCount || !used_.Test(b) || blocks.size() >= usedCount_)
                RESIZER_THROW(6, kErrFatCorrupted, "FAT corrupted");
            blocks.push_back(b);
            uint32_t link = links_.Get(RankOf(b));
            if (link < 2) RESIZER_THROW(7, kErrFatCorrupted, "FAT corrupted");
            b = link == 2 ? kNoBlock : BlockOfRank(link - 3);
        }
        sectors = uint32_t(blocks.size()) * clusterSectors_;
    }
    const uint32_t entries = sectors * (sectorSize / 32);
    SectorBuffer root(size_t(sectors) * sectorSize, sectorSize);
    auto transfer = [&](bool write) {
        if (rootBlock_ == kFixedRoot) {
            write ? WriteSectors(fixedStart, sectors, root.Data()) : ReadSectors(fixedStart, sectors, root.Data());
            return;
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            // With 8 sectors per cluster and data starting at sector 1000, block 5 lies at sector
            // 1040.
            uint64_t at = uint64_t(blocks[i]) * clusterSectors_ + firstDataSector_;
            uint8_t* data = root.Data() + i * ClusterBytes();
            write ? WriteSectors(at, clusterSectors_, data) : ReadSectors(at, clusterSectors_, data);
        }
    };
    transfer(false);
    // Nothing is written when the label entry finds no room.
    if (CopyEntries(root.Data(), entries, root.Data(), entries, nullptr, 0, true) == kNoBlock)
        RESIZER_THROW_KIND(ResizeRequired, 8, kErrResizeImpossible, "Resize impossible");
    transfer(true);

    SectorBuffer boot(sectorSize, sectorSize);
    ReadSectors(0, 1, boot.Data());
    // An empty label is written as the name every system reads as "none".
    const bool empty = std::memcmp(label_.bytes, "           ", 11) == 0;
    std::memcpy(boot.Data() + LabelOffset(), empty ? kNoName : label_.bytes, 11);
    if (label_.dirtyRequest) SetDirtyFlag(boot.Data());
    WriteSectors(0, 1, boot.Data());
    WriteBootSectorCopy(boot.Data());
}

// A label change needs the control structures read first, since WriteVolumeLabel walks the root
// through them, and dirtyRequest set before the boot sector is written. A dirty mark alone touches
// just the boot sector and its copy; with neither request nothing is done.
void FATProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (params && params->setVolumeLabel) {
        ReadControlStructures(1, nullptr);
        SetLabelText(params->volumeLabel);
        label_.dirtyRequest = params->markDirty;
        ResetCancelFlag();
        WriteVolumeLabel();
        return;
    }
    if (params && params->markDirty) {
        SectorBuffer boot(sectorSize, sectorSize);
        ReadSectors(0, 1, boot.Data());
        SetDirtyFlag(boot.Data());
        ResetCancelFlag();
        WriteSectors(0, 1, boot.Data());
        WriteBootSectorCopy(boot.Data());
    }
}

}  // namespace resizer
