// Turns a boot sector into a checked volume layout and loads copies of the allocation table, one
// class handling 12-bit and 16-bit entries and the other 32-bit ones. ParseBootSector has to run
// first, since it sets the table size, the first data sector and blockCount that the loading and
// lookup code computes with. LoadFATCopy then reads one copy in bounded pieces, checks its two
// reserved entries and passes the others on with end and bad marks in 28-bit form. Clusters on
// disk are numbered from 2 and blocks in memory from 0, so the code shifts by 2 wherever it
// crosses between them.
#define WZT_SOURCE_ID 0x00F70204
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"

namespace resizer {

namespace {

constexpr uint32_t kPieceSectors16 = 126;   // a multiple of 3: FAT12 pairs never straddle pieces
constexpr uint32_t kPieceSectors32 = 127;
// FAT sectors past the last entry a load reads too (the rounding of the size).
constexpr uint32_t kFatTailSectors = 8;

// The 16-bit count wins when it is nonzero; a volume too large for it stores zero there and uses
// the 32-bit field.
uint32_t TotalSectors(const uint8_t* boot) {
    uint32_t small = GetLe16(boot + 19);
    return small ? small : GetLe32(boot + 32);
}

}  // namespace

// ---- FAT12 and FAT16 ----

FAT16Processor::FAT16Processor() { rootBlock_ = kFixedRoot; }

// The fixed root directory sits between the tables and the data, so rootSectors_ must be set
// before this is called.
uint32_t FAT16Processor::GetFirstDataSector() const { return FATProcessor::GetFirstDataSector() + rootSectors_; }

// Takes the clusters the fixed root would fill off the base count, stopping at zero. With 512 root
// entries and 512-byte sectors the root is 32 sectors; at 4 sectors per cluster two halvings, each
// rounded up, give 8 clusters. The early return also keeps rootEntries_ * 32 - 1 from wrapping.
uint32_t FAT16Processor::GetUsedClusterCount() const {
    uint32_t count = FATProcessor::GetUsedClusterCount();
    if (rootEntries_ == 0) return count;
    uint32_t n = (rootEntries_ * 32 - 1) / sectorSize + 1;
    for (uint32_t i = Log2(clusterSectors_); i > 0; --i) n = (n + 1) / 2;
    return count > n ? count - n : 0;
}

// Counts in half bytes so that 12-bit entries stay whole numbers: 3 per entry, or 4 for 16-bit
// ones. For 2000 clusters and 512-byte sectors, 2002 * 3 = 6006 half bytes at 1024 per sector
// round up to 6 sectors.
uint32_t FAT16Processor::GetFATSize(uint32_t clusters) const {
    uint64_t nibbles = uint64_t(clusters + 2) * (clusters <= kFat12Clusters ? 3 : 4);
    uint64_t unit = 2ull * sectorSize;
    return uint32_t((nibbles + unit - 1) / unit);
}

void FAT16Processor::ParseBootSector(const uint8_t* boot) {
    const uint32_t total = TotalSectors(boot);
    const uint32_t rootEntryCount = GetLe16(boot + 17);
    const uint32_t perSector = sectorSize / 32;
    // The root must fill whole sectors, 16 entries each at 512 bytes, because it is later read and
    // walked by sector.
    if (rootEntryCount == 0 || rootEntryCount % perSector)
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    fatSize_ = GetLe16(boot + 22);
    if (fatSize_ == 0) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    rootSectors_ = rootEntryCount / perSector;
    firstDataSector_ = GetFirstDataSector();
    // Also keeps the subtraction below from wrapping; sectors left over after the last whole
    // cluster are not counted.
    if (total <= firstDataSector_) RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    uint32_t clusters = (total - firstDataSector_) / clusterSectors_;
    // At most 0xFFF5 clusters pass, so the highest cluster number is 0xFFF6, just below the marks
    // that start at 0xFFF7.
    if (clusters == 0 || clusters >= 0xFFF6) RESIZER_THROW_KIND(InvalidFileSystem, 4, kErrInvalidFormat, "Invalid format");
    // A FAT too small for the area: only what it addresses is used.  A
    // FAT16 volume cut to 4085 clusters or fewer would be read with 12-bit
    // entries: its FAT means something else then, so it is no volume.
    uint64_t bytes = uint64_t(fatSize_) * sectorSize;
    // Entries the table can hold: one 512-byte sector gives 341 entries of 12 bits or 256 of 16
    // bits. The first two are reserved, hence the + 2 and - 2 around this value.
    uint64_t capacity = clusters <= kFat12Clusters ? bytes * 2 / 3 : bytes / 2;
    if (capacity < uint64_t(clusters) + 2) {
        if (capacity < 3) RESIZER_THROW_KIND(InvalidFileSystem, 5, kErrInvalidFormat, "Invalid format");
        if (clusters > kFat12Clusters && capacity - 2 <= kFat12Clusters)
            RESIZER_THROW_KIND(InvalidFileSystem, 14, kErrInvalidFormat, "Invalid format");
        clusters = uint32_t(capacity - 2);
        conditionFlags |= kFatShortTable;
    }
    blockCount = clusters;
    fsSectors = total;
    std::memcpy(volumeId, boot + 39, 4);
}

// Nothing is queued here: the fixed root has no cluster chain, so it is read in one go from just
// before the data area and processed at once. The null node tells ProcessDirectory that the count
// is in sectors.
void FAT16Processor::QueueRootDirectory() {
    SectorBuffer buffer(size_t(rootSectors_) * sectorSize, sectorSize);
    ReadArea(firstDataSector_ - rootSectors_, rootSectors_, buffer.Data());
    ProcessDirectory(buffer.Data(), nullptr, rootSectors_, nullptr);
}

// Cluster 0 means the root for a directory, as in the ".." entry of a first-level directory, and
// no data for a file. Numbers outside the volume give kUnknownBlock, which callers must tell apart
// from a real block.
uint32_t FAT16Processor::GetEntryFirstBlock(const uint8_t* entry) const {
    uint32_t cluster = GetLe16(entry + 26);
    if (cluster == 0) return (entry[11] & 0x10) ? rootBlock_ : kNoBlock;
    if (cluster < 2 || cluster - 2 >= blockCount) return kUnknownBlock;
    return cluster - 2;
}

void FAT16Processor::LoadFATCopy(uint32_t index) {
    const bool fat12 = IsFat12();
    const uint32_t entries = blockCount + 2;
    // Sectors past the last needed entry are not read, and a table shorter than needed bounds the
    // loop instead.
    const uint32_t needed = std::min(fatSize_, GetFATSize(blockCount));
    SectorBuffer buffer(size_t(kPieceSectors16) * sectorSize, sectorSize);
    const uint64_t base = uint64_t(reservedSectors_) + uint64_t(index) * fatSize_;
    uint32_t cluster = 0;
    for (uint32_t done = 0; done < needed && cluster < entries;) {
        uint32_t piece = std::min(kPieceSectors16, needed - done);
        ReadArea(base + done, piece, buffer.Data());
        const uint8_t* p = buffer.Data();
        const uint32_t pieceBytes = piece * sectorSize;
        const uint32_t pieceEntries = fat12 ? pieceBytes * 2 / 3 : pieceBytes / 2;
        for (uint32_t k = 0; k < pieceEntries && cluster < entries; ++k, ++cluster) {
            uint32_t v;
            if (fat12) {
                // Two 12-bit entries share three bytes. Entry 2 starts at byte 3 and is the low 12
                // bits of the pair; entry 3 starts at byte 4 and is the high 12 bits. The parity
                // of k is right in every piece because each full piece holds an even number of
                // entries.
                uint32_t pair = GetLe16(p + k * 3 / 2);
                v = (k & 1) ? pair >> 4 : pair & 0xFFF;
                // Bad and end marks are widened to their 32-bit table form, 0xFF7 becoming
                // 0x0FFFFFF7, so that StoreFATEntry sees one set of marks for all entry widths.
                if (v >= 0xFF7) v |= 0x0FFFF000u;
            } else {
                v = GetLe16(p + k * 2);
                if (v >= 0xFFF7) v |= 0x0FFF0000u;
            }
            if (cluster < 2) continue;
            // Free clusters are skipped; only nonzero entries are handed on.
            if (v) StoreFATEntry(cluster, v);
        }
        if (done == 0) {
            uint32_t e0, e1;
            if (fat12) {
                e0 = GetLe16(p) & 0xFFF;
                e1 = GetLe16(p + 1) >> 4;
                CheckFirstEntries(e0, e1, 0xF00u | media_, 0xFF8);
            } else {
                e0 = GetLe16(p);
                // The top two bits of the second 16-bit entry are volume state flags, so they are
                // forced on before the comparison and a volume not shut down cleanly still
                // matches. The 12-bit form has no such flags.
                e1 = GetLe16(p + 2) | 0xC000u;
                CheckFirstEntries(e0, e1, 0xFF00u | media_, 0xFFF8);
            }
        }
        done += piece;
    }
}

// ---- FAT32 ----

FAT32Processor::FAT32Processor() = default;

// Each sector holds sectorSize / 4 entries, rounded up: 1000 clusters need 1002 entries, which is
// 8 sectors of 128.
uint32_t FAT32Processor::GetFATSize(uint32_t clusters) const {
    uint64_t perSector = sectorSize / 4;
    return uint32_t((uint64_t(clusters) + 2 + perSector - 1) / perSector);
}

void FAT32Processor::ParseBootSector(const uint8_t* boot) {
    const uint32_t total = TotalSectors(boot);
    // A nonzero 16-bit table size belongs to the older formats, so such a volume is refused here.
    if (GetLe16(boot + 22) != 0) RESIZER_THROW_KIND(InvalidFileSystem, 6, kErrInvalidFormat, "Invalid format");
    fatSize_ = GetLe32(boot + 36);
    if (fatSize_ == 0) RESIZER_THROW_KIND(InvalidFileSystem, 7, kErrInvalidFormat, "Invalid format");
    rootSectors_ = 0;
    // Summed in 64 bits so that huge table sizes cannot wrap past the check; once total exceeds
    // the sum, the narrowing below loses nothing.
    uint64_t first = uint64_t(fatCount_) * fatSize_ + reservedSectors_;
    if (total <= first) RESIZER_THROW_KIND(InvalidFileSystem, 8, kErrInvalidFormat, "Invalid format");
    firstDataSector_ = uint32_t(first);
    uint32_t clusters = (total - firstDataSector_) / clusterSectors_;
    if (clusters == 0 || clusters >= 0x0FFFFFEFu)
        RESIZER_THROW_KIND(InvalidFileSystem, 9, kErrInvalidFormat, "Invalid format");
    uint64_t capacity = uint64_t(fatSize_) * sectorSize / 4;
    if (capacity < uint64_t(clusters) + 2) {
        if (capacity < 3) RESIZER_THROW_KIND(InvalidFileSystem, 10, kErrInvalidFormat, "Invalid format");
        // The table limits the usable area, as for the smaller formats, and the root cluster below
        // is checked against this reduced count.
        clusters = uint32_t(capacity - 2);
        conditionFlags |= kFatShortTable;
    }
    uint32_t rootCluster = GetLe32(boot + 44);
    if (rootCluster < 2 || rootCluster - 2 >= clusters)
        RESIZER_THROW_KIND(InvalidFileSystem, 11, kErrInvalidFormat, "Invalid format");
    uint32_t flags = GetLe16(boot + 40);
    if ((flags & 0x0F) >= fatCount_) RESIZER_THROW_KIND(InvalidFileSystem, 12, kErrInvalidFormat, "Invalid format");
    // Bit 7 turns mirroring off and the low four bits then name the live copy: 0x81 means only
    // copy 1 is current. With mirroring on, copy 0 is used, though the low bits must still be in
    // range.
    fatsMirrored_ = (flags & 0x80) ? 0 : 1;
    activeFat_ = fatsMirrored_ ? 0 : uint8_t(flags & 0x0F);
    if (GetLe16(boot + 42) != 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 13, kErrUnsupportedVersion, "Unsupported filesystem version");
    blockCount = clusters;
    rootBlock_ = rootCluster - 2;
    fsSectors = total;
    std::memcpy(volumeId, boot + 67, 4);
}

// The root is an ordinary chain here, so it goes through the queue, with no parent and with
// reading forced.
void FAT32Processor::QueueRootDirectory() { QueueDirectory(rootBlock_, nullptr, true, 0, nullptr); }

// The high half of the cluster number is at offset 20. Its top bits are not masked off, so a
// number with any of them set fails the range check and gives kUnknownBlock.
uint32_t FAT32Processor::GetEntryFirstBlock(const uint8_t* entry) const {
    uint32_t cluster = GetLe16(entry + 26) | (uint32_t(GetLe16(entry + 20)) << 16);
    if (cluster == 0) return (entry[11] & 0x10) ? rootBlock_ : kNoBlock;
    if (cluster < 2 || cluster - 2 >= blockCount) return kUnknownBlock;
    return cluster - 2;
}

void FAT32Processor::LoadFATCopy(uint32_t index) {
    const uint32_t entries = blockCount + 2;
    const uint32_t needed = std::min(fatSize_, GetFATSize(blockCount));
    // A few sectors the entries do not reach (the FAT rounded up) are read
    // too, so that the whole copy is known.
    const uint32_t reading = fatSize_ - needed <= kFatTailSectors ? fatSize_ : needed;
    SectorBuffer buffer(size_t(kPieceSectors32) * sectorSize, sectorSize);
    const uint64_t base = uint64_t(reservedSectors_) + uint64_t(index) * fatSize_;
    // What the copy holds, learnt as it is read, so that a resize over it
    // need not read it again: its digests, and every entry whose bytes
    // differ from what the chain table will write for it (an end mark of
    // another value, the top bits set, bytes past the last entry).
    std::vector<uint64_t> digests;
    std::vector<FatException> exceptions;
    bool exact = true;
    // A copy compared with the active one: a block whose digest is the
    // active copy's holds the same bytes, and its entries are only counted.
    const std::vector<uint64_t>* active =
        comparing_ && activeFat_ < fatDigests_.size() && !fatDigests_[activeFat_].empty() &&
                fatDigestBytes_ == uint64_t(reading) * sectorSize && activeFat_ < fatExceptions_.size()
            ? &fatDigests_[activeFat_]
            : nullptr;
    std::vector<uint8_t> stage;
    stage.reserve(kFatDigestBytes);
    uint64_t blockStart = 0;   // the byte of the copy the staged block starts at
    auto entriesOf = [&](const uint8_t* p, uint64_t firstSlot, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const uint32_t raw = GetLe32(p + k * 4);
            const uint64_t slot = firstSlot + k;
            uint32_t written = 0;   // what the table writes there
            if (slot == 0) {
                written = 0x0FFFFFF8u;
            } else if (slot == 1) {
                written = 0x0FFFFFFFu;
            } else if (slot < entries) {
                const uint32_t v = raw & 0x0FFFFFFFu;
                // Links inside the volume and the bad mark stay, each end mark becomes 0x0FFFFFFF,
                // and other values become 0. A raw 0x0FFFFFF8 is therefore kept as an exception,
                // although it ends a chain just the same.
                written = v >= 2 && v < entries ? v : v == 0x0FFFFFF7u ? v : v >= 0x0FFFFFF8u ? 0x0FFFFFFFu : 0;
            }
            if (raw != written && exact) {
                // Once the list is full it is dropped and exact stays false, but entries are still
                // stored, so only the later reuse of this copy is lost.
                if (exceptions.size() == kFatExceptionsMost) {
                    exact = false;
                    std::vector<FatException>().swap(exceptions);
                } else {
                    exceptions.push_back({slot, raw});
                }
            }
        }
        // Clips the run to real clusters: for slots 0 to 15 with entries at 10, slots 2 to 9 are
        // stored, starting 8 bytes into the data.
        const uint64_t from = std::min<uint64_t>(std::max<uint64_t>(firstSlot, 2), entries);
        const uint64_t to = std::min<uint64_t>(firstSlot + count, entries);
        if (from < to) StoreFAT32Entries(p + (from - firstSlot) * 4, uint32_t(from), uint32_t(to - from));
    };
    // A block of the copy: staged, or straight from the read buffer where
    // it lies there whole.
    auto block = [&](const uint8_t* data, size_t size) {
        const uint64_t d = FatDigest(data, size);
        const size_t n = digests.size();
        digests.push_back(d);
        const uint64_t firstSlot = blockStart / 4, lastSlot = (blockStart + size) / 4;
        if (active && n < active->size() && (*active)[n] == d) {
            // The same bytes as the active copy: its entries, counted, and
            // the active copy's differing entries.
            const uint32_t from = uint32_t(std::min<uint64_t>(std::max<uint64_t>(firstSlot, 2), entries)) - 2;
            // Both ends are slots clamped to the cluster range, then lowered by 2 to block
            // numbers. The counter must advance here as it would have if the entries had been
            // stored one by one.
            const uint32_t to = uint32_t(std::min<uint64_t>(std::max<uint64_t>(lastSlot, 2), entries)) - 2;
            loadCounter_ += rank_.Count(from, to);
            const auto& theirs = fatExceptions_[activeFat_];
            // A binary search works because exceptions are appended in rising slot order.
            auto e = std::lower_bound(theirs.begin(), theirs.end(), firstSlot,
                                      [](const FatException& x, uint64_t slot) { return x.slot < slot; });
            for (; exact && e != theirs.end() && e->slot < lastSlot; ++e) {
                if (exceptions.size() == kFatExceptionsMost) {
                    exact = false;
                    std::vector<FatException>().swap(exceptions);
                } else {
                    exceptions.push_back(*e);
                }
            }
        } else {
            entriesOf(data, firstSlot, size / 4);
        }
        blockStart += size;
    };
    for (uint32_t done = 0; done < reading;) {
        const uint32_t piece = std::min(kPieceSectors32, reading - done);
        ReadArea(base + done, piece, buffer.Data());
        const uint8_t* p = buffer.Data();
        if (done == 0)
            CheckFirstEntries(GetLe32(p) & 0x0FFFFFFFu, (GetLe32(p + 4) | 0x0C000000u) & 0x0FFFFFFFu,
                              0x0FFFFF00u | media_, 0x0FFFFFF8u);
        for (size_t bytes = size_t(piece) * sectorSize; bytes;) {
            // Whole blocks skip the copy only while nothing is staged; otherwise the waiting bytes
            // would be digested out of order.
            if (stage.empty() && bytes >= kFatDigestBytes) {
                block(p, kFatDigestBytes);
                p += kFatDigestBytes;
                bytes -= kFatDigestBytes;
                continue;
            }
            const size_t take = std::min(bytes, size_t(kFatDigestBytes) - stage.size());
            stage.insert(stage.end(), p, p + take);
            p += take;
            bytes -= take;
            if (stage.size() == kFatDigestBytes) {
                block(stage.data(), stage.size());
                stage.clear();
            }
        }
        done += piece;
    }
    // The final block may be short, and it is digested at its real length.
    if (!stage.empty()) block(stage.data(), stage.size());
    if (fatDigests_.size() < fatCount_) fatDigests_.resize(fatCount_);
    if (fatExceptions_.size() < fatCount_) fatExceptions_.resize(fatCount_);
    // Results are published only after the whole copy has been read and the exceptions are
    // complete; an inexact copy leaves its slot as it was.
    if (index >= fatDigests_.size() || !exact) return;
    fatDigests_[index].swap(digests);
    fatExceptions_[index].swap(exceptions);
    fatDigestBytes_ = uint64_t(reading) * sectorSize;
}

}  // namespace resizer
