// Loads a FAT into packed arrays and turns its chains into the numbering a copy uses. Entries are
// first listed as links between clusters, in ascending order; once rank_ can count the used
// clusters, they become links_ between ranks, biased by 3 so that 0, 1 and 2 stay free for marks.
// ReadFATs drives this and the scans after it, and StoreFileSize adds each object's size to the
// counters and per-cluster arrays. For a copy, SetDestination fixes the split or group factor
// first, PrepareChains builds the head index from it, and the block lookups at the end depend on
// both.
#define WZT_SOURCE_ID 0x00F70202
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace {

// Bits needed for the values 0 to `maximum`: 7 gives 3, 8 gives 4. A maximum of 0 gives width 0,
// and such a field takes no room.
uint8_t BitWidth(uint32_t maximum) { return maximum ? uint8_t(Log2(maximum) + 1) : 0; }

// Newton's iteration from above, rounded down: 10 goes by way of 5 to 3. The 64-bit variables keep
// x + 1 from wrapping at the largest n.
uint32_t IntegerSqrt(uint32_t n) {
    if (n < 2) return n;
    uint64_t x = n;
    uint64_t y = (x + 1) / 2;
    while (y < x) {
        x = y;
        y = (x + n / x) / 2;
    }
    return uint32_t(x);
}

// Fills words from their lowest bit up and leaves neighbouring bits alone. 10 bits at bit 28 put 4
// into the first word and 6 into the next.
void PutBits(uint32_t* words, uint64_t bit, uint32_t width, uint64_t value) {
    for (uint32_t done = 0; done < width;) {
        uint64_t at = bit + done;
        uint32_t shift = uint32_t(at & 31);
        uint32_t take = std::min(width - done, 32 - shift);
        // Shifting a 32-bit one by 32 is undefined, so a full word gets its mask separately.
        uint32_t mask = take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1);
        uint32_t part = uint32_t(value >> done) & mask;
        uint32_t& w = words[at >> 5];
        w = (w & ~(mask << shift)) | (part << shift);
        done += take;
    }
}

uint64_t TakeBits(const uint32_t* words, uint64_t bit, uint32_t width) {
    uint64_t value = 0;
    for (uint32_t done = 0; done < width;) {
        uint64_t at = bit + done;
        uint32_t shift = uint32_t(at & 31);
        uint32_t take = std::min(width - done, 32 - shift);
        uint32_t mask = take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1);
        value |= uint64_t((words[at >> 5] >> shift) & mask) << done;
        done += take;
    }
    return value;
}

}  // namespace

// ---- packed pair pages ----

void PackedPairPages::Init(uint32_t capacity, uint32_t keyMaximum, uint32_t valueMaximum) {
    Clear();
    keyBits_ = BitWidth(keyMaximum);
    valueBits_ = BitWidth(valueMaximum);
    entryBits_ = uint8_t(keyBits_ + valueBits_);
    keyMask_ = keyBits_ >= 32 ? 0xFFFFFFFFu : (1u << keyBits_) - 1;
    valueMask_ = valueBits_ >= 32 ? 0xFFFFFFFFu : (1u << valueBits_) - 1;
    if (capacity == 0) {
        perPage_ = 1;
    } else {
        // About as many pages as words in a page. 1,000,000 entries of 20 bits are 625,000 words,
        // which gives 790 entries per page and 1266 pages.
        perPage_ = IntegerSqrt(uint32_t(uint64_t(capacity) * entryBits_ / 32));
        // A small table yields a root of 0 or 1 and then gets a single page: 10 entries of 4 bits
        // make 1 word, so perPage_ becomes 10.
        if (perPage_ < 2) perPage_ = capacity;
    }
    // One word more than the last value starts in, because Put and ValueAt touch two words at a
    // time. With 790 entries of 20 bits the last starts in word 493, so a page has 495 words.
    wordsPerPage_ = uint32_t((uint64_t(entryBits_) * perPage_ - valueBits_) / 32 + 2);
    pageCount_ = uint32_t((uint64_t(capacity) + perPage_ - 1) / perPage_);
    pages_.resize(pageCount_);
}

// Replaces one entry, key in the low bits and value above it. 32 bits shifted by up to 31 still
// fit the 64-bit pair; a wider entry might reach a third word, so it is stored in parts.
inline void PackedPairPages::Put(uint32_t* words, uint64_t bit, uint32_t key, uint32_t value) {
    if (entryBits_ > 32) {
        PutBits(words, bit, keyBits_, key);
        PutBits(words, bit + keyBits_, valueBits_, value);
        return;
    }
    // The entry lies within two words, both in the page (a page has a word
    // beyond its last entry's first one).
    const size_t w = size_t(bit >> 5);
    const uint32_t shift = uint32_t(bit & 31);
    const uint64_t mask = ((uint64_t(1) << entryBits_) - 1) << shift;
    uint64_t pair = (uint64_t(words[w + 1]) << 32) | words[w];
    pair = (pair & ~mask) | ((uint64_t(key) | (uint64_t(value) << keyBits_)) << shift);
    words[w] = uint32_t(pair);
    words[w + 1] = uint32_t(pair >> 32);
}

// `bit` is where the value starts, not the entry: the caller has already added keyBits_.
uint32_t PackedPairPages::ValueAt(const uint32_t* words, uint64_t bit) const {
    if (valueBits_ == 0) return 0;
    if (entryBits_ > 32) return uint32_t(TakeBits(words, bit, valueBits_));
    const size_t w = size_t(bit >> 5);
    const uint64_t pair = (uint64_t(words[w + 1]) << 32) | words[w];
    return uint32_t(pair >> (bit & 31)) & valueMask_;
}

void PackedPairPages::Clear() {
    pages_.clear();
    pageCount_ = 0;
    count_ = 0;
    tailPage_ = 0;
    tailSlot_ = 0;
}

// An entry's index is its place in the order of appending. A page is allocated, zeroed, when its
// first entry arrives.
void PackedPairPages::Append(uint32_t key, uint32_t value) {
    // The tail's place kept along: no division per entry.
    const uint32_t page = tailPage_;
    if (page >= pageCount_) RESIZER_INTERNAL(1, "size limit exceeded");
    if (!pages_[page]) {
        pages_[page].reset(new uint32_t[wordsPerPage_]);
        std::memset(pages_[page].get(), 0, size_t(wordsPerPage_) * 4);
    }
    if ((key & ~keyMask_) || (value & ~valueMask_)) RESIZER_INTERNAL(3, "value out of range");
    if (entryBits_ != 0) Put(pages_[page].get(), uint64_t(tailSlot_) * entryBits_, key, value);
    ++count_;
    if (++tailSlot_ == perPage_) {
        ++tailPage_;
        tailSlot_ = 0;
    }
}

// Gives what one Append per value would, but looks up the page and its limit once per page. Only
// entries without a key, and narrow enough for Put's two-word form, can take this path.
void PackedPairPages::AppendValues(const uint32_t* values, uint32_t n) {
    if (keyBits_ != 0 || entryBits_ > 32) {
        for (uint32_t i = 0; i < n; ++i) Append(0, values[i]);
        return;
    }
    for (uint32_t i = 0; i < n;) {
        const uint32_t page = tailPage_;
        if (page >= pageCount_) RESIZER_INTERNAL(1, "size limit exceeded");
        if (!pages_[page]) {
            pages_[page].reset(new uint32_t[wordsPerPage_]);
            std::memset(pages_[page].get(), 0, size_t(wordsPerPage_) * 4);
        }
        uint32_t* words = pages_[page].get();
        const uint32_t take = std::min(n - i, perPage_ - tailSlot_);
        uint64_t bit = uint64_t(tailSlot_) * entryBits_;
        for (uint32_t j = 0; j < take; ++j, bit += entryBits_) {
            const uint32_t value = values[i + j];
            if (value & ~valueMask_) {
                // The entries before it stay appended, as one by one.
                count_ += j;
                tailSlot_ += j;
                RESIZER_INTERNAL(3, "value out of range");
            }
            if (entryBits_ != 0) Put(words, bit, 0, value);
        }
        i += take;
        count_ += take;
        tailSlot_ += take;
        if (tailSlot_ == perPage_) {
            ++tailPage_;
            tailSlot_ = 0;
        }
    }
}

// Changes an entry that was appended before; it cannot extend the list.
void PackedPairPages::Set(uint32_t index, uint32_t key, uint32_t value) {
    if (index >= count_) RESIZER_INTERNAL(2, "index out of bounds");
    if ((key & ~keyMask_) || (value & ~valueMask_)) RESIZER_INTERNAL(3, "value out of range");
    if (entryBits_ == 0) return;
    Put(pages_[index / perPage_].get(), uint64_t(index % perPage_) * entryBits_, key, value);
}

uint32_t PackedPairPages::GetValue(uint32_t index) const {
    if (index >= count_) RESIZER_INTERNAL(4, "index out of bounds");
    if (valueBits_ == 0) return 0;
    return ValueAt(pages_[index / perPage_].get(), uint64_t(index % perPage_) * entryBits_ + keyBits_);
}

// ---- loading the FAT ----

namespace {

// A FAT entry's value as the load list keeps it: the block it links to
// biased by 3 (a bad cluster 1, an end mark 2, a value that is no cluster 0).
inline uint32_t StoredFATValue(uint32_t value, uint32_t blockCount) {
    // The marks are the three highest 32-bit numbers, so adding 3 wraps them to 0, 1 and 2, and
    // blocks start at 3. FAT value 5 is block 3 and is kept as 6.
    uint32_t mapped;
    if (value >= 2 && value - 2 < blockCount)
        mapped = value - 2;
    else if (value == 0x0FFFFFF7u)
        mapped = kFixedRoot;
    else if (value >= 0x0FFFFFF8u && value <= 0x0FFFFFFFu)
        mapped = kNoBlock;
    else
        mapped = kUnknownBlock;
    return mapped + 3;
}

}  // namespace

// Expects the nonzero entries in ascending cluster order, so that an entry's place in loadList_
// equals its rank. Clusters 0 and 1 wrap to huge block numbers and fail the range check.
void FATProcessor::StoreFATEntry(uint32_t cluster, uint32_t value) {
    const uint32_t stored = StoredFATValue(value, blockCount);
    uint32_t block = cluster - 2;
    if (comparing_) {
        // An entry missing from this copy shows at the next one, whose rank is then ahead of
        // loadCounter_. Entries missing at the end show in the final count, which ReadFATs checks.
        if (block >= blockCount || !used_.Test(block) || rank_.Count(0, block) != loadCounter_ ||
            loadList_.GetValue(loadCounter_) != stored)
            RESIZER_THROW_KIND(DifferentFATCopies, 5, kErrInternal, "Internal error: different FAT copies");
        ++loadCounter_;
        return;
    }
    if (block >= blockCount) RESIZER_INTERNAL(6, "FAT entry beyond the clusters");
    used_.Set(block, true);
    loadList_.Append(0, stored);
    ++loadCounter_;
}

// The top 4 bits of a FAT32 entry are reserved and masked off. Loading takes 64 entries at a time,
// sets their used bits as one word and appends the nonzero values together, with the same outcome
// as StoreFATEntry for each.
void FATProcessor::StoreFAT32Entries(const uint8_t* p, uint32_t firstCluster, uint32_t n) {
    if (comparing_) {
        for (uint32_t k = 0; k < n; ++k)
            if (const uint32_t v = GetLe32(p + size_t(k) * 4) & 0x0FFFFFFFu) StoreFATEntry(firstCluster + k, v);
        return;
    }
    if (n == 0) return;
    if (firstCluster < 2 || uint64_t(firstCluster) - 2 + n > blockCount)
        RESIZER_INTERNAL(6, "FAT entry beyond the clusters");
    uint32_t stored[64];
    for (uint32_t k = 0; k < n; k += 64) {
        const uint32_t m = std::min(64u, n - k);
        uint64_t word = 0;
        uint32_t c = 0;
        for (uint32_t i = 0; i < m; ++i) {
            const uint32_t v = GetLe32(p + size_t(k + i) * 4) & 0x0FFFFFFFu;
            if (!v) continue;
            word |= uint64_t(1) << i;
            stored[c++] = StoredFATValue(v, blockCount);
        }
        used_.OrBits64(firstCluster - 2 + k, word);
        loadList_.AppendValues(stored, c);
        loadCounter_ += c;
    }
}

// Only raises a flag; the entries themselves are not changed here.
void FATProcessor::CheckFirstEntries(uint32_t entry0, uint32_t entry1, uint32_t media0, uint32_t endFloor) {
    if (entry0 != media0 || entry1 < endFloor) conditionFlags |= kFatRepaired;
}

void FATProcessor::UpdateMinimumSizeHint() {
    minimumSectors = uint64_t(CountUsedAndTail(used_)) * clusterSectors_ + firstDataSector_;
}

void FATProcessor::ReadFATs(bool compare) {
    FreeQueue();
    fatDigests_.clear();
    fatExceptions_.clear();
    oldCopyState_.clear();
    used_.Resize(blockCount);
    // The key takes no bits, and the largest value is the last block, blockCount - 1, plus 3.
    loadList_.Init(blockCount, 0, blockCount + 2);
    loadCounter_ = 0;
    comparing_ = false;
    LoadFATCopy(activeFat_);

    // The comparison and the renumbering of links both need the ranks, so they are built first.
    // usedCount_ is taken now because the comparison counts in loadCounter_ again.
    rank_.Build(&used_);
    UpdateMinimumSizeHint();
    usedCount_ = loadCounter_;
    freeBlocks = blockCount - usedCount_;
    rootRank_ = rootBlock_ < blockCount ? rank_.Count(0, rootBlock_) : kUnknownBlock;

    if (compare && fatsMirrored_) {
        // Comparing writes nothing but loadCounter_, so the loaded copy stays intact after a
        // mismatch. The first difference ends the comparison and sets a flag instead of failing
        // the load.
        try {
            for (uint32_t i = 0; i < fatCount_; ++i) {
                if (i == activeFat_) continue;
                loadCounter_ = 0;
                comparing_ = true;
                LoadFATCopy(i);
                comparing_ = false;
                if (loadCounter_ != usedCount_)
                    RESIZER_THROW_KIND(DifferentFATCopies, 7, kErrInternal, "Internal error: different FAT copies");
            }
        } catch (const DifferentFATCopies&) {
            conditionFlags |= kFatCopiesDiffer;
        }
        // A mismatch leaves LoadFATCopy by exception with the flag still set.
        comparing_ = false;
    }

    links_.Init(usedCount_, usedCount_ + 2);
    // The bad clusters count as visited: marked as their links are set.
    visited_.Resize(usedCount_);
    badBlocks = 0;
    // The used blocks walked along with their ranks: a link to the next
    // one (a chain laid out in order) needs no count.
    SetBitWalk walk(used_, blockCount, 0);
    // Takes the block of rank 0, so that inside the loop Next yields the block of rank j + 1.
    walk.Next();
    if (loadList_.Count() != usedCount_) RESIZER_INTERNAL(21, "FAT entries lost while loading");
    loadList_.ForEachValue([&](uint32_t j, uint32_t stored) {
        const uint32_t following = walk.Next();
        if (stored >= 3) {
            uint32_t target = stored - 3;
            // With blocks 0, 5 and 6 in use, block 5 has rank 1 and links to the following one, so
            // it gets 1 + 4 = 5, which is rank 2 plus 3. A link to a free cluster becomes 0.
            stored = target == following && following < blockCount ? j + 4
                     : used_.Test(target)                          ? rank_.Count(0, target) + 3
                                                                   : 0;
        } else if (stored == 1) {
            visited_.Set(j, true);
            ++badBlocks;
        }
        links_.Set(j, stored);
    });
    // From here on links_ alone holds the chains, in ranks instead of clusters.
    loadList_.Clear();

    for (uint32_t& c : clustersPerSize) c = 0;
    directoriesCount = 0;
    filesCount = 0;
    totalFileBytes = 0;
    rootEntries_ = 0;

    extraSectors_ = Bitmap();
    sectorDigits_.Clear();
    dirBlocks_ = Bitmap();
    tailSlack_.Clear();
    // The per-cluster arrays exist only in the phase that uses them. Slack runs from 0 to one byte
    // less than a cluster, which sets the maximum.
    if (phase_ == 3 && chunkBlocks != 0) tailSlack_.Init(usedCount_, std::max(1u, ClusterBytes() - 1));
    if (phase_ == 1) {
        if (clusterSectors_ == 1)
            extraSectors_.Resize(usedCount_);
        else
            sectorDigits_.Init(usedCount_, clusterSectors_ - 1);
        dirBlocks_.Resize(usedCount_);
    }
    filterSelected_ = Bitmap();
    if (fileCallback_) filterSelected_.Resize(usedCount_);
    excludedChains_.clear();
    excludedEntries_.clear();
    fileRecords_.clear();
    refRank_ = kUnknownBlock;
    refMet_ = false;

    CheckFileReference();
    ScanDirectories();
    if (phase_ == 0) {
        AccountReferencedFile();
        AccountAnonymousChains();
    } else {
        ReleaseLostChains();
    }
    visited_ = Bitmap();
}

// Takes and gives block numbers, while links_ works in ranks. `block` has to be in use, since only
// used blocks have a rank.
uint32_t FATProcessor::NextOf(uint32_t block) const {
    uint32_t link = links_.Get(RankOf(block));
    if (link >= 3) return BlockOfRank(link - 3);
    return link == 2 ? kNoBlock : link == 1 ? kFixedRoot : kUnknownBlock;
}

// Answers 0 where no digits are kept: with one-sector clusters and outside phase 1.
uint32_t FATProcessor::SectorDigit(uint32_t rank) const {
    return sectorDigits_.Count() > rank ? sectorDigits_.Get(rank) : 0;
}

// ---- per-object bookkeeping ----

void FATProcessor::StoreFileSize(uint32_t firstBlock, uint32_t size, bool directory) {
    // Zero would wrap in the size - 1 below.
    if (size == 0) RESIZER_INTERNAL(8, "zero size in StoreFileSize");
    // The root is remembered by its entry count and gets no digits; GetChainInfo and
    // ReadDirectoryRun work its sectors out from this count.
    if (firstBlock == rootBlock_) rootEntries_ = size / 32;
    if (directory) {
        ++directoriesCount;
    } else {
        ++filesCount;
        totalFileBytes += size;
    }
    uint32_t n = (size - 1) / sectorSize + 1;
    const uint32_t sectors = n;
    // Each counter stands for clusters twice as large as the one before, starting at one sector.
    // An object of 5 sectors adds 5, 3, 2 and 1, then 1 for every larger size.
    for (uint32_t& counter : clustersPerSize) {
        counter += n;
        n = (n + 1) / 2;
    }
    if (firstBlock == rootBlock_ || firstBlock >= blockCount) return;
    if (phase_ != 1 && (directory || tailSlack_.Count() == 0)) return;
    uint32_t c = RankOf(firstBlock);
    auto next = [&](uint32_t rank) {
        uint32_t link = links_.Get(rank);
        return link >= 3 ? link - 3 : kNoBlock;
    };
    if (phase_ != 1) {
        // The last cluster's bytes beyond the file's end.
        const uint32_t clusterBytes = ClusterBytes(), clusters = (size - 1) / clusterBytes + 1;
        for (uint32_t k = 1; k < clusters && c < usedCount_; ++k) c = next(c);
        // 5000 bytes in clusters of 4096 take 2 clusters, and the second gets 8192 - 5000 = 3192.
        // Near 4 GB the product may wrap to 0, but the unsigned subtraction still gives the right
        // rest.
        if (c < usedCount_) tailSlack_.Set(c, clusters * clusterBytes - size);
        return;
    }
    const uint32_t spc = clusterSectors_;
    if (directory && spc == 1) {
        // Marks all but one of the needed clusters: 5 sectors set 4 bits, and readers start
        // counting at 1.
        for (uint32_t r = sectors - 1; r > 0 && c != kNoBlock; --r) {
            extraSectors_.Set(c, true);
            c = next(c);
        }
    } else if (directory) {
        // Writes sectors - 1 in base spc along the chain, lowest digit first: 20 sectors at 8 per
        // cluster give 19, stored as 3 and then 2.
        for (uint32_t r = sectors - 1; r > 0 && c != kNoBlock; r /= spc) {
            sectorDigits_.Set(c, r % spc);
            c = next(c);
        }
    } else if (spc > 1) {
        // A file keeps used sectors less one per cluster. A single sector left over needs no
        // store, as its digit is 0.
        for (uint32_t left = sectors; left > 1 && c != kNoBlock;) {
            if (left > spc) {
                // Full clusters each linked to the next in order: their
                // digits set at once.
                const uint32_t most = (left - 1) / spc;
                // Counts clusters that link to the very next rank, while at least one sector
                // remains for afterwards. 20 sectors at 8 per cluster allow 2: both get 7, and the
                // 4 left give the next cluster 3. The last rank has no next one, so c + k stays in
                // range.
                uint32_t k = 0;
                while (k < most && links_.Get(c + k) == c + k + 4) ++k;
                if (k) {
                    sectorDigits_.Fill(c, c + k, spc - 1);
                    c += k;
                    left -= k * spc;
                    continue;
                }
            }
            uint32_t m = std::min(spc, left);
            sectorDigits_.Set(c, m - 1);
            c = next(c);
            left -= m;
        }
    }
}

// ---- chains in the numbering of a copy ----

void FATProcessor::SetDestination(const FSProcessor* destination) {
    // One of the two factors is 1. Clusters of 8 sectors against blocks of 2 split by 4; against
    // blocks of 16 they group by 2. Sizes that do not divide evenly are refused.
    otherKind_ = destination->GetKind();
    uint32_t d = destination->sectorsPerBlock;
    uint32_t s = clusterSectors_;
    if (d == 0) RESIZER_THROW(9, kErrResizeImpossible, "Resize impossible");
    if (d < s) {
        if (s % d) RESIZER_THROW(10, kErrResizeImpossible, "Resize impossible");
        splitFactor_ = s / d;
        groupFactor_ = 1;
        // Keeps the split block numbers below the three marks at the top of the 32-bit range.
        if (usedCount_ > 0xFFFFFFFCu / splitFactor_) RESIZER_THROW(11, kErrResizeImpossible, "Resize impossible");
    } else {
        if (d % s) RESIZER_THROW(12, kErrResizeImpossible, "Resize impossible");
        groupFactor_ = d / s;
        splitFactor_ = 1;
    }
}

void FATProcessor::PrepareChains() {
    // Once built, the index is not rebuilt here for other factors, so SetDestination has to come
    // before.
    if (headIndexBuilt_) return;
    const uint32_t used = usedCount_;
    heads_.Resize(used);
    heads_.SetRange(0, used, true);
    uint32_t headCount = used;
    // Every cluster starts as a head and loses that when something links to it. A bad or unlinked
    // cluster clears its own bit and so starts no chain. Finding the bit already cleared means two
    // links meet at one cluster.
    for (uint32_t i = 0; i < used; ++i) {
        uint32_t link = links_.Get(i);
        if (link == 2) continue;
        uint32_t n = link >= 3 ? link - 3 : i;
        if (!heads_.Test(n)) RESIZER_INTERNAL(13, "unable to invert FAT");
        heads_.Set(n, false);
        --headCount;
    }
    auto next = [&](uint32_t rank) {
        uint32_t link = links_.Get(rank);
        return link >= 3 ? link - 3 : kNoBlock;
    };

    if (groupFactor_ == 1) {
        headIndex_.Build(&dirBlocks_);
        uint32_t dirCount = dirBlocks_.Bits() ? CountBits(dirBlocks_.Data(), 0, dirBlocks_.Bits()) : 0;
        grouping_.Init(dirCount, dirCount + 2);
        for (uint32_t c = 0; c < dirBlocks_.Bits(); ++c) {
            if (!dirBlocks_.Test(c)) continue;
            uint32_t j = headIndex_.Count(0, c);
            // A chain may first be met in its middle. With 5 linking to 2 and 2 to 9, rank 2 marks
            // 2 and 9 as its own; rank 5 is still unmarked when reached, walks the chain again and
            // puts the real head's ordinal everywhere.
            if (grouping_.Get(j) != 0) continue;
            for (uint32_t b = c, steps = 0; b != kNoBlock && steps <= used; b = next(b), ++steps) {
                if (!dirBlocks_.Test(b)) RESIZER_INTERNAL(14, "directory chain leaves the directory blocks");
                grouping_.Set(headIndex_.Count(0, b), j + 3);
            }
        }
        heads_ = Bitmap();
        uint64_t total = uint64_t(used) * splitFactor_;
        destinationBlocks = uint32_t(std::max<uint64_t>(1, total));
        headIndexBuilt_ = true;
        return;
    }

    const uint32_t g = groupFactor_;
    uint64_t total = headCount;
    for (uint32_t h = 0; h < used; ++h) {
        if (!heads_.Test(h)) continue;
        uint32_t length = 0;
        for (uint32_t b = h; b != kNoBlock && length <= used; b = next(b)) ++length;
        // The head is already counted, so this adds the further groups: 9 clusters in groups of 4
        // add 2, for 3 groups.
        total += (length - 1) / g;
    }
    if (total > 0xFFFFFFFCu) RESIZER_THROW(15, kErrResizeImpossible, "Resize impossible");
    destinationBlocks = uint32_t(std::max<uint64_t>(1, total));
    grouping_.Init(used, uint32_t(total) + 2);
    for (uint32_t h = 0; h < used; ++h) {
        // Marks chain heads with 2 and the starts of later groups with 1. A group start added to
        // heads_ ahead of h is thereby not mistaken for a chain head.
        if (!heads_.Test(h) || grouping_.Get(h) != 0) continue;
        grouping_.Set(h, 2);
        uint32_t k = 0;
        for (uint32_t b = next(h); b != kNoBlock; b = next(b)) {
            if (++k % g == 0) {
                heads_.Set(b, true);
                grouping_.Set(b, 1);
            }
        }
    }
    // Built only after every group start is in heads_, since a group's index in the copy is the
    // count of heads before it.
    headIndex_.Build(&heads_);
    for (uint32_t c = 0; c < used; ++c) {
        if (!heads_.Test(c) || grouping_.Get(c) != 2) continue;
        const uint32_t k = headIndex_.Count(0, c);
        const bool directory = dirBlocks_.Test(c);
        uint32_t current = k;
        uint32_t step = 0;
        for (uint32_t b = c; b != kNoBlock; b = next(b), ++step) {
            // A directory's clusters all keep the chain head's index, while a file's change to the
            // next group's every g clusters. GetChainInfo relies on this difference.
            if (!directory && step && step % g == 0) current = headIndex_.Count(0, b);
            grouping_.Set(b, current + 3);
        }
    }
    // Every block that links on belongs to a chain that some head starts;
    // a block left without a group lies on a cycle.
    for (uint32_t c = 0; c < used; ++c)
        if (links_.Get(c) >= 2 && grouping_.Get(c) == 0) RESIZER_THROW(16, kErrFatCorrupted, "FAT corrupted");
    headIndexBuilt_ = true;
}

// Gives the copy's index for a rank that starts a group; GetBlockByIndex is its inverse. Without
// grouping the two numbers are the same.
uint32_t FATProcessor::GetFirstBlockIndex(uint32_t block) {
    if (groupFactor_ == 1) return block;
    if (!heads_.Test(block)) RESIZER_INTERNAL(17, "non-first block in GetFirstBlockIndex");
    return headIndex_.Count(0, block);
}

uint32_t FATProcessor::GetBlockByIndex(uint32_t index) {
    if (groupFactor_ == 1) return index;
    return headIndex_.FindNth(0, usedCount_, index);
}

uint32_t FATProcessor::GetNextBlock(uint32_t block) {
    if (groupFactor_ == 1) {
        // Split blocks go on within their cluster until its last one. With a split of 4, block 7
        // is the last of rank 1; if that links to rank 5, the next block is 20.
        if ((block + 1) % splitFactor_ != 0) return block + 1;
        uint32_t link = links_.Get(block / splitFactor_);
        if (link == 2) return kNoBlock;
        if (link >= 3 && link - 3 < blockCount) return (link - 3) * splitFactor_;
        RESIZER_INTERNAL(18, "can't get next block #1");
    }
    if (!heads_.Test(block)) RESIZER_INTERNAL(19, "attempt to get next of non-first block");
    uint32_t b = block;
    // Goes groupFactor_ links on to the start of the next group. A chain that ends on the way has
    // no further group.
    for (uint32_t i = 0; i < groupFactor_; ++i) {
        uint32_t link = links_.Get(b);
        if (link == 2) return kNoBlock;
        if (link < 3 || link - 3 >= blockCount) RESIZER_INTERNAL(20, "can't get next block #2");
        b = link - 3;
    }
    return b;
}

void FATProcessor::DropExcludedChains() {
    for (uint32_t first : excludedChains_) {
        for (uint32_t c = first, steps = 0; c < usedCount_ && steps <= usedCount_; ++steps) {
            // The link is read before it is overwritten with 0. In a grouped copy PrepareChains
            // then gives these clusters neither head nor group, provided it runs afterwards.
            uint32_t link = links_.Get(c);
            links_.Set(c, 0);
            if (link < 3) break;
            c = link - 3;
        }
    }
}

}  // namespace resizer
