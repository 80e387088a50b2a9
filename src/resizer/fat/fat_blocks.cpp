// Moves cluster contents between the volume and the buffers of a copy whose blocks may be a
// fraction or a multiple of a cluster. ReadBlocks cuts its list into runs: holes become zeros, a
// fixed root goes to ReadFixedRoot, a directory to ReadDirectoryRun, and plain data takes one disk
// read per run. The reading side counts in ranks among the used clusters, which BlockOfRank turns
// into places on the disk, while WriteBlockList takes cluster numbers. GetChainInfo needs the
// grouping that PrepareChains builds, and the sector counts rest on the digits StoreFileSize
// leaves.
#define WZT_SOURCE_ID 0x00F70208
#include <algorithm>
#include <cstring>
#include <vector>

#include "resizer/fat/fat_processor.h"

namespace resizer {

// `block` is a rank. Any cluster of a directory answers for the whole chain and a file cluster for
// its group; with a group factor of 1 a file cluster answers for itself, the one case that sets
// `single`.
void FATProcessor::GetChainInfo(uint32_t block, uint32_t* first, uint32_t* blocks, uint32_t* sectors, bool* single) {
    if (block >= usedCount_) RESIZER_INTERNAL(9, "invalid block in GetChainInfo");
    auto digit = [&](uint32_t rank) { return clusterSectors_ == 1 ? 1u : SectorDigit(rank) + 1; };
    *single = false;
    // dirBlocks_ has no bits outside phase 1, so its length is tested before the bit.
    if (dirBlocks_.Bits() > block && dirBlocks_.Test(block)) {
        // A directory stands for its whole chain from its first block.
        uint32_t head;
        // With a group factor of 1 grouping_ has an entry per directory cluster only, so the rank
        // is first turned into its ordinal among them; otherwise the rank is the index. Either way
        // the value is the head's ordinal plus 3.
        if (groupFactor_ == 1) {
            const uint32_t value = grouping_.Get(headIndex_.Count(0, block));
            if (value < 3) RESIZER_INTERNAL(10, "directory without chain in GetChainInfo");
            head = headIndex_.FindNth(0, usedCount_, value - 3);
        } else {
            const uint32_t value = grouping_.Get(block);
            if (value < 3) RESIZER_INTERNAL(10, "directory without chain in GetChainInfo");
            head = headIndex_.FindNth(0, usedCount_, value - 3);
        }
        if (head >= usedCount_) RESIZER_INTERNAL(11, "invalid directory FAT chain");
        // The digits hold used - 1, lowest first. At 8 sectors per cluster the digits 3, 2, 0 make
        // 1 + 3 + 2 * 8 = 20 sectors.
        uint64_t used = 1, weight = 1;
        uint32_t count = 0;
        for (uint32_t c = head;;) {
            // More steps than used clusters means that the chain runs in a circle.
            if (++count > usedCount_) RESIZER_INTERNAL(11, "invalid directory FAT chain");
            if (clusterSectors_ == 1) {
                used += extraSectors_.Bits() > c && extraSectors_.Test(c) ? 1 : 0;
            } else {
                used += uint64_t(SectorDigit(c)) * weight;
                weight = std::min<uint64_t>(weight * clusterSectors_, uint64_t(1) << 40);
            }
            const uint32_t link = links_.Get(c);
            if (link == 2) break;
            if (link < 3 || link - 3 >= usedCount_) RESIZER_INTERNAL(11, "invalid directory FAT chain");
            c = link - 3;
        }
        // The root directory takes what its entries need, beyond its chain
        // when it is full (its count keeps room for the label entry, a
        // merge adds more): the copy hands out every block GetRootBlockCount
        // counts.
        const bool rootChain = head == rootRank_;
        // 100 entries of 32 bytes are 3200 bytes, thus 7 sectors of 512; an empty root still takes
        // 1.
        if (rootChain)
            used = std::max<uint64_t>(1, (uint64_t(rootEntries_) * 32 + sectorSize - 1) / sectorSize);
        *first = head;
        *blocks = count;
        *sectors = uint32_t(rootChain ? used : std::min<uint64_t>(used, uint64_t(count) * clusterSectors_));
        return;
    }
    if (groupFactor_ == 1) {
        *single = true;
        *first = block;
        *blocks = 1;
        *sectors = digit(block);
        return;
    }
    // A file cluster stands for its group: up to g clusters from the
    // group's head.
    const uint32_t value = grouping_.Get(block);
    if (value < 3) RESIZER_INTERNAL(12, "block without group in GetChainInfo");
    const uint32_t head = headIndex_.FindNth(0, usedCount_, value - 3);
    if (head >= usedCount_) RESIZER_INTERNAL(12, "block without group in GetChainInfo");
    uint32_t count = 0, used = 0;
    // A group ends after groupFactor_ clusters or where the chain ends, so a file's last group may
    // be shorter. With 2-sector clusters in groups of 4, a 5-sector file gives 3 blocks and 2 + 2
    // + 1 sectors.
    for (uint32_t c = head; count < groupFactor_;) {
        ++count;
        used += digit(c);
        const uint32_t link = links_.Get(c);
        if (link < 3 || link - 3 >= usedCount_) break;
        c = link - 3;
    }
    *first = head;
    *blocks = count;
    *sectors = used;
}

// Fills the list places of one directory and returns how many it took, out of the `room` left. The
// walk starts at `rank` itself, so that has to be the chain's first cluster.
uint32_t FATProcessor::ReadDirectoryRun(uint8_t* buffer, uint32_t rank, uint32_t room, const NumberArray* remap,
                                        uint32_t remapOffset) {
    // Sectors of a list place and of a block of the copy: 8-sector clusters split by 2 give 4 and
    // 4, 2-sector clusters grouped by 4 give 2 and 8.
    const uint32_t unit = clusterSectors_ / splitFactor_;
    const uint32_t destinationSectors = unit * groupFactor_;
    // The chain from this block with its used sectors: per cluster 1 plus
    // its extra-sector bit, or the digits of (used - 1) in base
    // sectors-per-cluster.
    std::vector<uint32_t> chain;
    uint64_t used = 1;
    uint64_t weight = 1;
    for (uint32_t c = rank;;) {
        if (chain.size() >= usedCount_) RESIZER_INTERNAL(1, "invalid directory FAT chain");
        chain.push_back(c);
        if (clusterSectors_ == 1) {
            used += extraSectors_.Bits() > c && extraSectors_.Test(c) ? 1 : 0;
        } else {
            used += uint64_t(SectorDigit(c)) * weight;
            weight = std::min<uint64_t>(weight * clusterSectors_, uint64_t(1) << 40);
        }
        const uint32_t link = links_.Get(c);
        if (link == 2) break;
        if (link < 3 || link - 3 >= usedCount_) RESIZER_INTERNAL(2, "invalid directory FAT chain");
        c = link - 3;
    }
    const bool root = rank == rootRank_;
    if (root) used = std::max<uint64_t>(1, (uint64_t(rootEntries_) * 32 + sectorSize - 1) / sectorSize);
    const uint64_t readSectors = uint64_t(chain.size()) * clusterSectors_;
    if (!root) used = std::min(used, readSectors);
    // Rounded up to whole blocks of the copy: 20 used sectors in blocks of 8, made of 2-sector
    // clusters, take 3 blocks and so 12 places, though the chain may have only 10 clusters.
    const uint64_t blocks = (used + destinationSectors - 1) / destinationSectors * groupFactor_;
    if (blocks > room) RESIZER_INTERNAL(3, "not enough space to read directory");

    // The chain is read where it fits, runs of consecutive clusters with
    // one read each; a directory longer than the room left is read aside.
    const size_t clusterBytes = ClusterBytes();
    // The whole chain is read, even clusters beyond the used sectors, so readSectors has to fit
    // and not just `blocks`.
    const bool inPlace = readSectors <= uint64_t(room) * unit;
    SectorBuffer aside;
    if (!inPlace) aside.Allocate(size_t(readSectors) * sectorSize, sectorSize);
    uint8_t* target = inPlace ? buffer : aside.Data();
    for (size_t i = 0; i < chain.size();) {
        const uint32_t first = BlockOfRank(chain[i]);
        size_t j = i + 1;
        while (j < chain.size() && chain[j] == chain[j - 1] + 1 && BlockOfRank(chain[j]) == first + (j - i)) ++j;
        ReadArea(uint64_t(first) * clusterSectors_ + firstDataSector_, uint32_t((j - i) * clusterSectors_),
                 target + i * clusterBytes);
        i = j;
    }
    const uint32_t entriesPerSector = sectorSize / 32;
    CopyDirectory(target, uint32_t(readSectors * entriesPerSector), buffer,
                  uint32_t(blocks * unit * entriesPerSector), remap, remapOffset, root);
    return uint32_t(blocks);
}

void FATProcessor::ReadBlocks(uint8_t* buffer, const uint32_t* blocks, uint32_t n, uint32_t base,
                              const NumberArray* remap, uint32_t remapOffset) {
    const uint32_t s = splitFactor_;
    const uint32_t unit = clusterSectors_ / s;
    const size_t unitBytes = size_t(unit) * sectorSize;
    // Numbers from `base` up to `end` are blocks of this volume, splitFactor_ to a cluster. From
    // `end` on, only a hole or the fixed root is accepted.
    const uint64_t end = uint64_t(base) + GetBlockCount();
    for (uint32_t i = 0; i < n;) {
        const uint32_t e = blocks[i];
        uint8_t* at = buffer + i * unitBytes;
        if (e >= end) {
            uint32_t j = i + 1;
            if (e == kNoBlock) {
                while (j < n && blocks[j] == kNoBlock) ++j;
                std::memset(at, 0, (j - i) * unitBytes);
            } else if (e == kFixedRoot || (e == end && base != 0)) {
                // Holes within the root's places count as part of it. A root named by `end` may go
                // on as end + 1, end + 2 and so on; behind kFixedRoot only holes can follow.
                for (uint32_t next = e + 1; j < n; ++j) {
                    if (blocks[j] == kNoBlock) continue;
                    if (e != end || blocks[j] != next) break;
                    ++next;
                }
                ReadFixedRoot(at, uint32_t((j - i) * unitBytes / 32), remap, remapOffset);
            } else {
                RESIZER_INTERNAL(4, "invalid number of block to be read");
            }
            i = j;
            continue;
        }
        if (e < base) RESIZER_INTERNAL(5, "block number is less then offset");
        const uint32_t rank = (e - base) / s;
        if (dirBlocks_.Bits() > rank && dirBlocks_.Test(rank)) {
            // The directory's size decides how many places are passed over; the numbers standing
            // in them are not looked at.
            i += ReadDirectoryRun(at, rank, n - i, remap, remapOffset);
            continue;
        }
        // A run of data: numbers that go on consecutively while the next
        // source cluster follows on the disk and holds no directory, with
        // holes between them.
        uint32_t j = i + 1;
        uint32_t numbered = 1;
        uint32_t last = e;
        for (; j < n; ++j) {
            const uint32_t b = blocks[j];
            if (b == kNoBlock) continue;
            if (b != last + 1 || uint64_t(b) >= end) break;
            // Only the first block of a source cluster needs these checks. With s = 4 and base 0
            // the numbers 6, 7, 8 start inside rank 1, and at 8 rank 2 must lie right behind it on
            // the disk.
            if ((b - base) % s == 0) {
                const uint32_t r = (b - base) / s;
                if (BlockOfRank(r) != BlockOfRank(r - 1) + 1) break;
                if (dirBlocks_.Bits() > r && dirBlocks_.Test(r)) break;
            }
            last = b;
            ++numbered;
        }
        while (j > i + 1 && blocks[j - 1] == kNoBlock) --j;   // trailing holes start the next run
        const uint64_t sector =
            uint64_t(BlockOfRank(rank)) * clusterSectors_ + firstDataSector_ + uint64_t((e - base) % s) * unit;
        ReadArea(sector, numbered * unit, at);
        // Spread from the back: every block moves to its list place, at or
        // after where it was read.
        uint32_t from = numbered;
        // For the list 5, hole, 6 the two blocks are read to places 0 and 1. Then 6 moves to place
        // 2, place 1 is zeroed and 5 stays. Going forward, the zeros would wipe out 6 before it
        // moved.
        for (uint32_t k = j; k-- > i;) {
            uint8_t* place = buffer + k * unitBytes;
            if (blocks[k] == kNoBlock) {
                std::memset(place, 0, unitBytes);
                continue;
            }
            --from;
            if (at + from * unitBytes != place) std::memmove(place, at + from * unitBytes, unitBytes);
        }
        i = j;
    }
}

// A list place is a whole cluster of this volume here. Holes are accepted only behind kFixedRoot,
// where they add to its size; elsewhere kNoBlock fails the range check with error 6.
void FATProcessor::WriteBlockList(const uint8_t* buffer, const uint32_t* blocks, uint32_t n) {
    const size_t clusterBytes = ClusterBytes();
    for (uint32_t i = 0; i < n;) {
        const uint32_t b = blocks[i];
        uint32_t j = i + 1;
        if (b == kFixedRoot) {
            while (j < n && blocks[j] == kNoBlock) ++j;
            WriteFixedRoot(buffer + i * clusterBytes, (j - i) * clusterBytes);
        } else {
            if (b >= blockCount) RESIZER_INTERNAL(6, "invalid number of block to be written");
            while (j < n && blocks[j] == blocks[j - 1] + 1 && blocks[j] < blockCount) ++j;
            WriteSectors(uint64_t(b) * clusterSectors_ + firstDataSector_, (j - i) * clusterSectors_,
                         buffer + i * clusterBytes);
        }
        i = j;
    }
}

void FATProcessor::ReadFixedRoot(uint8_t*, uint32_t, const NumberArray*, uint32_t) {
    RESIZER_INTERNAL(7, "no fixed root directory to read");
}

void FATProcessor::WriteFixedRoot(const uint8_t*, size_t) {
    RESIZER_INTERNAL(8, "no fixed root directory to write");
}

void FAT16Processor::ReadFixedRoot(uint8_t* buffer, uint32_t entries, const NumberArray* remap,
                                   uint32_t remapOffset) {
    // The root area lies right before the first data sector. It is read aside because its size
    // need not match the places in `buffer`.
    SectorBuffer area(size_t(rootSectors_) * sectorSize, sectorSize);
    ReadArea(firstDataSector_ - rootSectors_, rootSectors_, area.Data());
    CopyDirectory(area.Data(), rootSectors_ * (sectorSize / 32), buffer, entries, remap, remapOffset, true);
}

// Keeps the root in fixedRoot_; nothing goes to the disk here. Each call replaces the whole area:
// longer data is cut to it, and the rest becomes zeros, which FAT takes as the end of a directory.
void FAT16Processor::WriteFixedRoot(const uint8_t* data, size_t bytes) {
    const size_t size = size_t(rootSectors_) * sectorSize;
    if (fixedRoot_.Size() != size) fixedRoot_.Reset(size, sectorSize);
    const size_t n = std::min(bytes, size);
    std::memcpy(fixedRoot_.Data(), data, n);
    std::memset(fixedRoot_.Data() + n, 0, size - n);
}

}  // namespace resizer
