// Walks the directory tree of a FAT volume, ties each file and directory to its cluster chain and
// accounts for the chains left over. ScanDirectories takes directories from a queue, reads them
// and passes them to ProcessDirectory, which marks file chains and queues subdirectories. Chains
// are followed by rank, the index of a cluster among the used ones: in links_ a value of 3 or more
// is the next rank plus 3, 2 ends a chain and lower values are broken. The shared visited_ bitmap
// catches clusters claimed twice, and the methods for leftover chains rely on it, so they belong
// after the walk. AccountReferencedFile must precede AccountAnonymousChains, which marks
// everything that remains.
#define WZT_SOURCE_ID 0x00F70203
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "resizer/fat/fat_processor.h"
#include "common/md5.h"
#include "resizer/helpers.h"

namespace resizer {

namespace {

// Compares the raw blank-padded 11 bytes, case included, so literals must carry the padding:
// "WIN386  SWP".
bool EntryNameIs(const uint8_t* entry, const char* name11) { return std::memcmp(entry, name11, 11) == 0; }

// "NAME.EXT" of an 8.3 entry: trailing blanks dropped, no dot without an
// extension; bytes taken as they are (the swap names are ASCII).
std::u16string ShortNameOf(const uint8_t* entry) {
    std::u16string out;
    int base = 8;
    while (base > 0 && entry[base - 1] == ' ') --base;
    // A first byte of 0x05 stands for 0xE5, which in that place would mark the entry as deleted.
    for (int i = 0; i < base; ++i) out.push_back(char16_t(i == 0 && entry[0] == 0x05 ? 0xE5 : entry[i]));
    int ext = 3;
    while (ext > 0 && entry[8 + ext - 1] == ' ') --ext;
    if (ext) {
        out.push_back(u'.');
        for (int i = 0; i < ext; ++i) out.push_back(char16_t(entry[8 + i]));
    }
    return out;
}

}  // namespace

// Leaves queue_ null, so calling it again does nothing.
void FATProcessor::FreeQueue() {
    while (queue_) {
        QueueNode* next = queue_->next;
        delete queue_;
        queue_ = next;
    }
}

bool FATProcessor::IsBlockSelected(uint32_t block) {
    if (block >= blockCount) RESIZER_THROW(1, kErrDirectoryCorrupted, "Directory corrupted");
    const bool chosen = !filterApplied_ || fileFilter_.Test(block);
    // A volume read from a save holds only the chosen chains.
    if (alternateMode_ && !chosen) return false;
    // Tested after the return above, because in a saved volume the chains that were not chosen are
    // absent and must not count as corruption.
    if (!used_.Test(block)) RESIZER_THROW(2, kErrFatCorrupted, "FAT corrupted");
    return chosen;
}

// fileReference_ is the byte offset of a directory entry from the start of the volume. Offset
// 512064 is sector 1000, byte 64; with data from sector 100 and 8 sectors per cluster that is
// block 112. refRank_ becomes the rank of that directory cluster, not of the file. Entries in a
// fixed root lie before the data area and are refused.
void FATProcessor::CheckFileReference() {
    if (phase_ != 0 || fileReference_ == 0 || chunkBlocks != 0) return;
    uint64_t sector = fileReference_ / sectorSize;
    if (sector < firstDataSector_ || sector >= fsSectors || fileReference_ % 32)
        RESIZER_THROW(3, kErrInvalidFileReference, "Invalid file reference");
    uint64_t cluster = (sector - firstDataSector_) / clusterSectors_;
    if (cluster >= blockCount || !used_.Test(uint32_t(cluster)))
        RESIZER_THROW(4, kErrInvalidFileReference, "Invalid file reference");
    refRank_ = RankOf(uint32_t(cluster));
}

// Marks the whole chain of a directory before deciding whether to read it. A directory that need
// not be read is settled at once with the size of its clusters; the others get a node in queue_.
void FATProcessor::QueueDirectory(uint32_t block, const QueueNode* parent, bool mustRead, uint32_t value,
                                  const char16_t* name) {
    if (block >= blockCount) RESIZER_THROW(5, kErrDirectoryCorrupted, "Directory corrupted");
    if (!used_.Test(block)) RESIZER_THROW(6, kErrFatCorrupted, "FAT corrupted");
    uint32_t c = RankOf(block);
    uint64_t clusters = 0;
    uint32_t endLink = 0;
    // Stopping at a visited cluster leaves endLink at 0, so a loop or a chain shared with another
    // owner fails the check below just as a broken link does.
    while (c < usedCount_ && !visited_.Test(c)) {
        visited_.Set(c, true);
        ++clusters;
        // The directory holding the referenced entry must be read even when the caller would skip
        // it.
        if (c == refRank_) mustRead = true;
        uint32_t link = links_.Get(c);
        if (link < 3) {
            endLink = link;
            break;
        }
        c = link - 3;
    }
    if (endLink != 2 || clusters * ClusterBytes() > 0xFFFFFFFFull)
        RESIZER_THROW(7, kErrFatCorrupted, "FAT corrupted");
    if (!mustRead) {
        StoreFileSize(block, uint32_t(clusters * ClusterBytes()), true);
        return;
    }
    std::unique_ptr<QueueNode> node(new QueueNode);
    size_t length = parent ? parent->path.size() + 1 : 1;
    // Without a name only the block and its parent are kept, enough to check "..". For block 45
    // under a parent path of 30, 12 the path is 45, 30, or 45, 30, 12 when a name is given.
    if (!name && length > 2) length = 2;
    node->path.push_back(block);
    for (size_t i = 1; i < length; ++i) node->path.push_back(parent->path[i - 1]);
    node->value = value;
    if (name) node->name = name;
    node->next = queue_;
    // Ownership passes to the queue only here, after the steps that can throw.
    queue_ = node.release();
}

// Picks the nearest directory at or after the given block, so that reading sweeps forward over the
// disk. The unsigned subtraction makes blocks behind it very distant: from 100, block 105 is 5
// away and block 90 is 0xFFFFFFF6 away, so 90 waits until nothing lies ahead. The node is unlinked
// and the caller owns it.
FATProcessor::QueueNode* FATProcessor::NextQueuedDirectory(uint32_t block) {
    QueueNode** best = nullptr;
    uint32_t bestDistance = 0;
    for (QueueNode** at = &queue_; *at; at = &(*at)->next) {
        uint32_t distance = (*at)->path[0] - block;
        if (!best || distance < bestDistance) {
            best = at;
            bestDistance = distance;
        }
    }
    if (!best) return nullptr;
    QueueNode* node = *best;
    *best = node->next;
    node->next = nullptr;
    return node;
}

void FATProcessor::ScanDirectories() {
    lastDirectoryBlock_ = 0;
    QueueRootDirectory();
    if (fileCallback_ && rootRank_ < usedCount_) SelectChain(rootRank_);
    SectorBuffer buffer;
    std::vector<uint32_t> blocks;
    while (QueueNode* raw = NextQueuedDirectory(lastDirectoryBlock_)) {
        std::unique_ptr<QueueNode> node(raw);
        blocks.clear();
        for (uint32_t b = node->path[0]; b != kNoBlock;) {
            blocks.push_back(b);
            // A chain longer than the number of used clusters must be a loop.
            if (blocks.size() > usedCount_) RESIZER_THROW(8, kErrFatCorrupted, "FAT corrupted");
            uint32_t link = links_.Get(RankOf(b));
            b = link >= 3 ? BlockOfRank(link - 3) : kNoBlock;
        }
        size_t bytes = size_t(ClusterBytes()) * blocks.size();
        if (buffer.Size() < bytes) buffer.Reset(bytes, sectorSize);
        for (size_t i = 0; i < blocks.size();) {
            // Adjacent clusters are read together: blocks 7, 8, 9, 20 take two reads, and each
            // lands at its place in chain order, so the entries stay contiguous in memory.
            size_t run = 1;
            while (i + run < blocks.size() && blocks[i + run] == blocks[i] + run) ++run;
            ReadArea(uint64_t(blocks[i]) * clusterSectors_ + firstDataSector_, uint32_t(run * clusterSectors_),
                     buffer.Data() + i * ClusterBytes());
            i += run;
        }
        lastDirectoryBlock_ = blocks.back();
        ProcessDirectory(buffer.Data(), blocks.data(), uint32_t(blocks.size()), node.get());
    }
}

// Handles one directory already in memory. With a node, count is in clusters and blocks lists
// them; without one it is the fixed root, count is in sectors and blocks is null.
void FATProcessor::ProcessDirectory(uint8_t* bytes, const uint32_t* blocks, uint32_t count, const QueueNode* node) {
    const uint32_t perCluster = ClusterBytes() / 32;
    const uint32_t total = node ? count * perCluster : count * (sectorSize / 32);
    const uint32_t dirBlock = node ? node->path[0] : kFixedRoot;
    const bool isRoot = !node || dirBlock == rootBlock_;
    if (node && phase_ == 1)
        for (uint32_t i = 0; i < count; ++i) dirBlocks_.Set(RankOf(blocks[i]), true);
    if (node && phase_ == 3) {
        Common::Md5 md5;
        md5.Update(bytes, size_t(count) * ClusterBytes());
        AddFileRecord(dirBlock, md5, blocks, count);
    }

    uint32_t start = 0;
    uint32_t used = 1;
    if (!isRoot) {
        const uint8_t* dot = bytes;
        const uint8_t* dotdot = bytes + 32;
        // A first-level directory under a fixed root has no parent block in its path, so its ".."
        // must resolve to kFixedRoot, which is what cluster 0 gives there.
        uint32_t parent = node->path.size() > 1 ? node->path[1] : kFixedRoot;
        if (total < 2 || !EntryNameIs(dot, ".          ") || (dot[11] & 0x18) != 0x10 ||
            GetEntryFirstBlock(dot) != dirBlock || !EntryNameIs(dotdot, "..         ") ||
            (dotdot[11] & 0x18) != 0x10 || GetEntryFirstBlock(dotdot) != parent)
            RESIZER_THROW(9, kErrDirectoryCorrupted, "Directory corrupted");
        start = 2;
        used = 2;
    }

    bool deleted = false;
    for (uint32_t i = start; i < total;) {
        const uint8_t* e = bytes + size_t(i) * 32;
        // A zero first byte ends the directory; whatever follows is not looked at.
        if (e[0] == 0) break;
        if (e[0] == 0xE5) {
            ++i;
            continue;
        }
        uint32_t n = 0;
        if (e[11] == 0x0F) {
            n = GetLongNameEntryCount(e, total - i);
            if (n == 0) {
                // Only this one entry is skipped, so the short entry behind a broken long name is
                // still found and handled without it.
                conditionFlags |= kFatBrokenLongName;
                ++i;
                continue;
            }
        }
        // The n long-name entries come before the short one: with i at 4 and n at 2 the short
        // entry is 6 and the walk goes on at 7.
        const uint32_t index = i + n;
        const uint8_t* se = bytes + size_t(index) * 32;
        const uint8_t attributes = se[11];
        const uint32_t next = index + 1;
        if ((attributes & 0x18) == 0x08) {
            if (isRoot) TakeVolumeLabel(se);
            used += n + 1;
            i = next;
            continue;
        }
        const bool directory = attributes & 0x10;
        const uint32_t size = GetLe32(se + 28);
        uint32_t first = GetEntryFirstBlock(se);
        if (directory && size != 0) RESIZER_THROW(10, kErrDirectoryCorrupted, "Directory corrupted");
        // An empty file should own no clusters. The chain is ignored and not marked visited here,
        // so it is left among the leftover chains.
        if (!directory && size == 0 && first != kNoBlock) {
            conditionFlags |= kFatRepaired;
            first = kNoBlock;
        }
        uint32_t rank = kUnknownBlock;
        if (directory || size) {
            if (!IsBlockSelected(first)) {
                // Left out by the selection in force: the final fix-up
                // deletes the entry with its long-name entries.
                if (phase_ == 4) {
                    // Bytes change only in memory here; deleted makes the end of the method write
                    // the directory back.
                    for (uint32_t k = i; k <= index; ++k) bytes[size_t(k) * 32] = 0xE5;
                    deleted = true;
                }
                i = next;
                continue;
            }
            rank = RankOf(first);
        }
        uint64_t position;
        if (!node)
            position = (uint64_t(firstDataSector_) - rootSectors_) * sectorSize + uint64_t(index) * 32;
        else
            position = (uint64_t(blocks[index / perCluster]) * clusterSectors_ + firstDataSector_) * sectorSize +
                       uint64_t(index % perCluster) * 32;

        // Under a callback every entry is asked about (an empty file has
        // no chain, but choosing it keeps its directory); the chosen ones
        // take the directories on their path with them.
        uint32_t choice = kTakeAll;
        std::u16string path;
        if (fileCallback_) {
            // The callback sees files and directories alike, after the selection test. Answers up
            // to kTakeAll count as chosen, and the parent directories must then be selected too or
            // the entry would have no path.
            choice = ChooseEntry(node, bytes, i, n, isRoot, rank, size, position, &path);
            if (choice <= kTakeAll) SelectPath(node);
        }
        const bool chosen = choice <= kTakeAll;
        used += n + 1;

        if (directory) {
            // Remembered now because the directory itself is processed later from the queue, where
            // its block is compared with this one.
            if (isRoot && EntryNameIs(se, "CMDCONS    ")) cmdconsBlock_ = first;
            if (fileCallback_) {
                const bool descend = choice == kTakeAndAsk || choice == kTakeAll || choice == kLookInside;
                QueueDirectory(first, node, descend, choice == kTakeAll ? 1 : 0, path.c_str());
                if (chosen) SelectChain(rank);
            } else {
                // In phase 0 directories are mostly just measured; those directly under the root
                // are read when swap files are to be found. Files in unread directories stay
                // unvisited.
                bool descend = phase_ != 0 || (excludeSwapFiles_ && isRoot);
                QueueDirectory(first, node, descend, 0, nullptr);
            }
            i = next;
            continue;
        }

        bool excluded = false;
        if (fileCallback_) {
            // The callback's answer decides, swap files and the referenced
            // file included.
        } else if (fileReference_ && position == fileReference_) {
            excluded = true;
            // Cleared so that no other directory is read for its sake; refMet_ tells
            // AccountReferencedFile that the file has been dealt with.
            refRank_ = kUnknownBlock;
            refMet_ = true;
        } else if (excludeSwapFiles_) {
            excluded = IsSpecialSystemFile(ShortNameOf(se).c_str(), isRoot);
        }
        // An empty file is counted but has no chain to exclude, walk or size.
        if (size == 0) {
            ++filesCount;
            i = next;
            continue;
        }
        if (excluded) {
            excludedChains_.push_back(rank);
            excludedEntries_.push_back(position);
        }
        if (size == sectorSize) {
            uint64_t absolute = startSector + firstDataSector_ + uint64_t(first) * clusterSectors_;
            if (isRoot && EntryNameIs(se, "BOOTSECTDOS")) bootSectDos_ = absolute;
            if (dirBlock == cmdconsBlock_ && EntryNameIs(se, "BOOTSECTDAT")) bootSectDat_ = absolute;
        }

        // openedPositions_ must be sorted for this search. Only recorded files need their blocks
        // listed, so the others may take the fast path over linked runs.
        const bool recorded = phase_ == 3 && !excluded && chosen &&
                              !std::binary_search(openedPositions_.begin(), openedPositions_.end(), position);
        std::vector<uint32_t> chain;
        uint64_t reached = 0;
        for (uint32_t c = rank;;) {
            if (!recorded) {
                // A run of clusters each linked to the next in order, none
                // the file's last: passed at once up to the first visited
                // one (where the walk stops), its bits set a word at a
                // time.  Cut there, not declined whole: declined, the run
                // would be looked through again from each of its clusters.
                uint32_t k = 0;
                // The link c + k + 4 is the next rank, c + k + 1, plus 3. With 4096-byte clusters
                // and a size of 10000, k stops at 2 and the third cluster, the file's last, goes
                // through the full checks below.
                while (c + k + 1 < usedCount_ && reached + uint64_t(k + 1) * ClusterBytes() < size &&
                       links_.Get(c + k) == c + k + 4)
                    ++k;
                if (k > 1) {
                    const uint32_t seen = FindNthSetBit(visited_.Data(), c, c + k, 0);
                    // The run now ends just before the visited cluster, so the test below meets
                    // that cluster and throws.
                    if (seen != kNone32) k = seen - c;
                }
                if (k > 1) {
                    visited_.SetRange(c, c + k, true);
                    reached += uint64_t(k) * ClusterBytes();
                    c += k;
                }
            }
            if (visited_.Test(c)) RESIZER_THROW(11, kErrFatCorrupted, "FAT corrupted");
            visited_.Set(c, true);
            if (recorded) chain.push_back(BlockOfRank(c));
            reached += ClusterBytes();
            uint32_t link = links_.Get(c);
            if (reached < size) {
                if (link >= 3) {
                    c = link - 3;
                    continue;
                }
                // The chain ends before the stated size. For this one swap file that is tolerated
                // and flagged; for others the error depends on whether an inconsistency was
                // already flagged, which points to the table and not just to this file.
                if (link == 2) {
                    if (EntryNameIs(se, "WIN386  SWP")) {
                        conditionFlags |= kFatRepaired;
                        break;
                    }
                    if (conditionFlags & kFatRepaired) RESIZER_THROW(12, kErrFatCorrupted, "FAT corrupted");
                    RESIZER_THROW(13, kErrInvalidFileSize, "Invalid file size");
                }
                RESIZER_THROW(14, kErrFatCorrupted, "FAT corrupted");
            }
            // The chain is longer than the size needs, so it is cut: 5000 bytes in 4096-byte
            // clusters keep two, and a third stays unvisited.
            if (link != 2) {
                links_.Set(c, 2);
                conditionFlags |= kFatRepaired;
            }
            break;
        }
        if (recorded) {
            // Digested from a copy, so that clearing the date does not touch the directory bytes.
            uint8_t entry[32];
            std::memcpy(entry, se, 32);
            entry[18] = entry[19] = 0;   // the last-access date changes on every read
            Common::Md5 md5;
            md5.Update(entry, 32);
            AddFileRecord(first, md5, chain.data(), uint32_t(chain.size()));
        }
        StoreFileSize(first, size, false);
        if (fileCallback_ && chosen) SelectChain(rank);
        i = next;
    }
    StoreFileSize(dirBlock, used * 32, true);
    // The directory goes back to disk only if an entry was deleted, in runs of adjacent clusters
    // like the read.
    if (!deleted) return;
    if (!node) {
        WriteSectors(uint64_t(firstDataSector_) - rootSectors_, count, bytes);
        return;
    }
    for (uint32_t k = 0; k < count;) {
        uint32_t run = 1;
        while (k + run < count && blocks[k + run] == blocks[k] + run) ++run;
        WriteSectors(uint64_t(blocks[k]) * clusterSectors_ + firstDataSector_, run * clusterSectors_,
                     bytes + size_t(k) * ClusterBytes());
        k += run;
    }
}

// Clears the link of every cluster no walk reached. It must follow a walk that read the
// directories, or live files would be dropped.
void FATProcessor::ReleaseLostChains() {
    for (uint32_t c = 0; c < usedCount_; ++c) {
        if (visited_.Test(c)) continue;
        links_.Set(c, 0);
        // Under a selection the chains no walk reached are simply left out.
        if (!fileCallback_ && !filterApplied_) conditionFlags |= kFatRepaired;
    }
}

// Handles a referenced file whose directory the walk did not reach, by reading the one sector that
// holds its entry. If that cluster was visited without the entry being met, the reference points
// at no usable file and is refused.
void FATProcessor::AccountReferencedFile() {
    if (fileReference_ == 0 || refMet_ || refRank_ == kUnknownBlock) return;
    if (visited_.Test(refRank_)) RESIZER_THROW(15, kErrInvalidFileReference, "Invalid file reference");
    SectorBuffer buffer(sectorSize, sectorSize);
    ReadArea(fileReference_ / sectorSize, 1, buffer.Data());
    const uint8_t* e = buffer.Data() + fileReference_ % sectorSize;
    // The entry must be in use and be a plain file, neither a directory nor a volume label.
    if (e[0] == 0 || e[0] == 0xE5 || (e[11] & 0x18) != 0)
        RESIZER_THROW(16, kErrInvalidFileReference, "Invalid file reference");
    uint32_t size = GetLe32(e + 28);
    if (size == 0) {
        ++filesCount;
        return;
    }
    uint32_t first = GetEntryFirstBlock(e);
    if (first >= blockCount || !used_.Test(first)) RESIZER_THROW(17, kErrInvalidFileReference, "Invalid file reference");
    uint32_t rank = RankOf(first);
    // Only the chain is excluded here; the entry position is not added to excludedEntries_ as it
    // is during the walk.
    excludedChains_.push_back(rank);
    for (uint32_t c = rank;;) {
        if (c >= usedCount_ || visited_.Test(c)) RESIZER_THROW(18, kErrFatCorrupted, "FAT corrupted");
        visited_.Set(c, true);
        uint32_t link = links_.Get(c);
        if (link < 3) break;
        c = link - 3;
    }
    StoreFileSize(first, size, false);
}

// Gives a size to chains that no directory entry was read for. A first pass marks each cluster
// another one links to; those left unmarked are heads. For 5 to 6 to 9, clusters 6 and 9 are
// marked and 5 is the head, and this also works when a chain runs backwards.
void FATProcessor::AccountAnonymousChains() {
    Bitmap successor;
    successor.Resize(usedCount_);
    for (uint32_t c = 0; c < usedCount_; ++c) {
        if (visited_.Test(c)) continue;
        uint32_t link = links_.Get(c);
        if (link >= 3 && !visited_.Test(link - 3)) successor.Set(link - 3, true);
    }
    // The most clusters whose bytes fit in 32 bits: with 4096-byte clusters 1048575, or 4294963200
    // bytes. Longer chains are stored as several pieces, each under its own first block.
    const uint64_t pieceLimit = 0xFFFFFFFFull / clusterSectors_ / sectorSize;
    for (uint32_t h = 0; h < usedCount_; ++h) {
        if (visited_.Test(h) || successor.Test(h)) continue;
        uint32_t pieceFirst = h;
        uint64_t pieceBlocks = 0;
        // Where two chains run into each other, the second ends at the first cluster already
        // taken, so none is counted twice.
        for (uint32_t c = h; c < usedCount_ && !visited_.Test(c);) {
            visited_.Set(c, true);
            if (pieceBlocks == 0) pieceFirst = c;
            if (++pieceBlocks == pieceLimit) {
                StoreFileSize(BlockOfRank(pieceFirst), uint32_t(pieceBlocks * ClusterBytes()), false);
                pieceBlocks = 0;
            }
            uint32_t link = links_.Get(c);
            if (link < 3) break;
            c = link - 3;
        }
        if (pieceBlocks) StoreFileSize(BlockOfRank(pieceFirst), uint32_t(pieceBlocks * ClusterBytes()), false);
    }
    // Every chain starts at a head; a used cluster no head reached lies on
    // a cycle of links, which no file can own.
    for (uint32_t c = 0; c < usedCount_; ++c)
        if (!visited_.Test(c)) RESIZER_THROW(19, kErrFatCorrupted, "FAT corrupted");
}

}  // namespace resizer
