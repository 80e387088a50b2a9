// The HFS+ journal: info block and header checks, the transaction scan and
// the replay onto the disk.
#define WZT_SOURCE_ID 0x00F51403

#include "fsdriver/hfsplus/hfs_journal.h"

#include <cstring>
#include <vector>

#include "fsdriver/hfsplus/hfs_driver.h"

namespace FsDriver::hfsplus {

namespace {

// The constructor rejects an info block whose journal size lies outside these two bounds. The
// upper bound also keeps offset + size far from overflowing 64 bits.
constexpr uint64_t kMinJournalSize = 0x800000;     // 8 MiB
constexpr uint64_t kMaxJournalSize = 0x20000000;   // 512 MiB
// Scan allocates one buffer of the block list size, so these bounds limit that allocation. The
// minimum also guarantees that the 32 checksummed bytes at the start of a list exist.
constexpr uint32_t kMinBlockListSize = 4096;
constexpr uint32_t kMaxBlockListSize = 16384;
// Largest block, in bytes, that Scan will read in order to verify its checksum.
constexpr uint32_t kMaxCheckedBlock = 32768;

// The header is taken by value so that its checksum field can be zeroed, as the sum requires,
// without touching the caller's copy.
uint32_t JournalHeaderChecksum(JournalHeader header) {
    header.checksum = 0;
    return JournalChecksum(reinterpret_cast<const uint8_t*>(&header), sizeof(header));
}

}  // namespace

// Equal lengths let a sector be translated by its offset: target.first + n is found at
// source.first + n. Insert relies on this when it cuts entries.
HFSPlusReplayItem::HFSPlusReplayItem(const SectorArea& t, const SectorArea& s) : target(t), source(s) {
    if (t.GetLength() != s.GetLength()) RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported);
}

void HFSPlusReplayItemsMap::Insert(const HFSPlusReplayItem& item) {
    if (item.IsEmpty()) return;
    const SectorArea& t = item.target;
    std::vector<HFSPlusReplayItem> keep;
    // An older entry that begins before the new target and reaches into it
    // keeps only its part in front (and its part behind, if any).
    auto it = items_.lower_bound(t.first);
    // The entries are disjoint, so just the one directly before the new target can reach into it.
    // It begins strictly before t.first, which makes its front part at least one sector long.
    if (it != items_.begin()) {
        auto before = std::prev(it);
        // A copy, because the map entry is overwritten below while the old bounds are still needed
        // for the part behind.
        const HFSPlusReplayItem old = before->second;
        if (old.target.last >= t.first) {
            const uint64_t frontLength = t.first - old.target.first;
            before->second = HFSPlusReplayItem(SectorArea(old.target.first, t.first - 1),
                                               SectorArea::OfLength(old.source.first, frontLength));
            if (old.target.last > t.last) {
                const uint64_t skip = t.last + 1 - old.target.first;
                keep.emplace_back(SectorArea(t.last + 1, old.target.last),
                                  SectorArea(old.source.first + skip, old.source.last));
            }
        }
    }
    // Entries that begin inside the new target lose their place in the map; one that runs past the
    // target's end leaves its tail in keep, with the source moved on by the same number of
    // sectors.
    while (it != items_.end() && it->first <= t.last) {
        const HFSPlusReplayItem old = it->second;
        if (old.target.last > t.last) {
            const uint64_t skip = t.last + 1 - old.target.first;
            keep.emplace_back(SectorArea(t.last + 1, old.target.last), SectorArea(old.source.first + skip, old.source.last));
        }
        it = items_.erase(it);
    }
    items_[t.first] = item;
    for (const HFSPlusReplayItem& rest : keep) items_[rest.target.first] = rest;
}

// Returns the whole stored entry, not the part shared with the area, so the caller has to
// intersect the two itself.
HFSPlusReplayItem HFSPlusReplayItemsMap::Find(const SectorArea& area) const {
    if (area.IsEmpty() || items_.empty()) return {};
    // upper_bound gives the first entry that begins after area.first, so its predecessor is the
    // one candidate that can hold that sector.
    auto it = items_.upper_bound(area.first);
    if (it != items_.begin()) {
        const HFSPlusReplayItem& holder = std::prev(it)->second;
        if (holder.target.Contains(area.first)) return holder;
    }
    if (it != items_.end() && !it->second.target.Overlap(area).IsEmpty()) return it->second;
    return {};
}

// The sum wraps modulo 2^32 and is inverted at the end. The bytes 01 02 give 0x1, then 0x100 ^ 0x3
// = 0x103, and the result 0xFFFFFEFC. Empty input gives 0xFFFFFFFF.
uint32_t JournalChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = (sum << 8) ^ (sum + data[i]);
    return ~sum;
}

// ---- journal ------------------------------------------------------------------------

HFSPlusJournal::HFSPlusJournal(HFSPlusDriver& driver, const VolumeHeader& header, HFSPlusReplayItemsMap& replay)
    : driver_(driver), replay_(replay) {
    attributes_ = header.attributes;
    infoBlockNumber_ = header.journalInfoBlock;
    blockSize_ = header.blockSize;
    totalBlocks_ = header.totalBlocks;
    if (!(attributes_ & kAttrJournaled) || infoBlockNumber_ == 0) RaiseFileError(WZT_SITE(2), Common::kErrorNotSupported);
    const uint32_t sectorSize = driver_.GetSectorSize();
    // Allocation blocks are converted to sectors: with 4096-byte blocks and 512-byte sectors,
    // block 10 begins at sector 80.
    const uint64_t infoSector = uint64_t(infoBlockNumber_) * (blockSize_ / sectorSize);
    if (infoSector >= driver_.SectorCount()) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    {
        CacheBlockRef run = driver_.GetRun(infoSector, 1);
        std::memcpy(&info_, run.Data(), sizeof(info_));
    }
    // Tested before the in-volume bit, so a journal on another device is reported as unsupported
    // rather than as corruption.
    if (info_.flags & kJournalOnOtherDevice) RaiseFileError(WZT_SITE(4), Common::kErrorNotSupported);
    if (!(info_.flags & kJournalInFs)) RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    const uint64_t volumeBytes = uint64_t(blockSize_) * totalBlocks_;
    const uint64_t offset = info_.offset;
    const uint64_t size = info_.size;
    if (offset < blockSize_ || offset >= volumeBytes) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
    // The size limits are tested first and offset is already below the volume's byte count, so
    // offset + size cannot wrap. A journal that ends exactly at the volume's end is refused too.
    if (size < kMinJournalSize || size > kMaxJournalSize || size >= volumeBytes || offset + size >= volumeBytes)
        RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
    if (offset % sectorSize) RaiseFileError(WZT_SITE(8), Common::kErrorNotSupported);
    // While this flag is set the header on disk is not read at all. A read-only mount just treats
    // the journal as empty and leaves header_ zeroed.
    if (info_.flags & kJournalNeedInit) {
        if (!driver_.IsReadOnly()) InitializeJournal();
        empty_ = true;
        return;
    }
    {
        CacheBlockRef run = driver_.GetRun(offset / sectorSize, 1);
        std::memcpy(&header_, run.Data(), sizeof(header_));
    }
    if (header_.magic != kJournalMagic || header_.endian != kJournalEndian) RaiseFileError(WZT_SITE(9), Common::kErrorCorrupted);
    if (header_.size != size) RaiseFileError(WZT_SITE(10), Common::kErrorCorrupted);
    if (header_.blhdrSize < kMinBlockListSize || header_.blhdrSize > kMaxBlockListSize)
        RaiseFileError(WZT_SITE(11), Common::kErrorCorrupted);
    // With a header of exactly one sector, and the offset checked above, the circular data area
    // begins on a sector boundary.
    if (header_.jhdrSize != sectorSize) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
    // start and end count bytes from the start of the journal, not of its data area, so the
    // smallest valid value is the header size.
    const uint64_t jhdr = header_.jhdrSize;
    if (header_.start < jhdr || header_.start >= size || header_.end < jhdr || header_.end >= size)
        RaiseFileError(WZT_SITE(13), Common::kErrorCorrupted);
    if (header_.start % sectorSize || header_.end % sectorSize) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    if (JournalHeaderChecksum(header_) != header_.checksum) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    // Equal positions mean an empty journal, never a full one.
    if (header_.start == header_.end) {
        empty_ = true;
        return;
    }
    // Only sector numbers enter the map: a read-only mount copies nothing.
    std::vector<Block> blocks;
    Scan(blocks);
    // Blocks go in by journal order, so a later transaction replaces an earlier one for the same
    // sectors.
    for (const Block& block : blocks) {
        // Counts the sectors of this block already mapped. A block of 8192 bytes with 4096-byte
        // allocation blocks and 512-byte sectors arrives as two chunks of 8 sectors, at target + 0
        // and target + 8, unless the wrap cuts it further.
        uint64_t done = 0;
        ForEachChunk(block.position, block.size, [&](uint64_t sector, uint64_t sectors) {
            replay_.Insert(HFSPlusReplayItem(SectorArea::OfLength(block.target + done, sectors),
                                             SectorArea::OfLength(sector, sectors)));
            done += sectors;
        });
    }
}

uint64_t HFSPlusJournal::DataFirst() const { return uint64_t(info_.offset) + header_.jhdrSize; }
uint64_t HFSPlusJournal::DataEnd() const { return uint64_t(info_.offset) + info_.size; }

// Moves a position forward on the ring; position must lie in [DataFirst, DataEnd), and so does the
// result. With data from 1000 to 9000, going 700 on from 8500 uses 500 bytes up to the end and
// lands at 1200. Reaching the end exactly gives DataFirst.
uint64_t HFSPlusJournal::Advance(uint64_t position, uint64_t n) const {
    const uint64_t length = DataEnd() - DataFirst();
    n %= length;
    const uint64_t toEnd = DataEnd() - position;
    return n < toEnd ? position + n : DataFirst() + (n - toEnd);
}

// Positions are bytes from the start of the volume, so the sectors passed to visit are volume
// sectors. An error can come after earlier chunks were already visited.
void HFSPlusJournal::ForEachChunk(uint64_t position, uint64_t length,
                                  const std::function<void(uint64_t, uint64_t)>& visit) const {
    const uint32_t sectorSize = driver_.GetSectorSize();
    while (length) {
        uint64_t piece = std::min<uint64_t>({length, DataEnd() - position, blockSize_});
        // The journal size itself is not checked for sector alignment. If it is uneven, the piece
        // cut off at DataEnd fails here.
        if (position % sectorSize || piece % sectorSize) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
        visit(position / sectorSize, piece / sectorSize);
        length -= piece;
        position += piece;
        if (position == DataEnd()) position = DataFirst();
    }
}

// The caller's buffer must hold length bytes; out moves on with each chunk, so data that wraps
// round the end arrives in one piece.
void HFSPlusJournal::ReadCircular(uint64_t position, uint8_t* out, uint64_t length) {
    const uint32_t sectorSize = driver_.GetSectorSize();
    ForEachChunk(position, length, [&](uint64_t sector, uint64_t sectors) {
        CacheBlockRef run = driver_.GetRun(sector, sectors);
        std::memcpy(out, run.Data(), size_t(sectors * sectorSize));
        out += sectors * sectorSize;
    });
}

// Walks [start, end) transaction by transaction.  Every transaction must end
// at or before `end` and hold exactly what its block list says, so the walk
// cannot step over `end` into the stale transactions behind it.
void HFSPlusJournal::Scan(std::vector<Block>& blocks) {
    const uint32_t sectorSize = driver_.GetSectorSize();
    const uint32_t blhdrSize = header_.blhdrSize;
    const uint64_t bufferLength = DataEnd() - DataFirst();
    const uint64_t endPosition = uint64_t(info_.offset) + header_.end;
    uint64_t position = uint64_t(info_.offset) + header_.start;
    // Bytes between start and end along the ring. With a data area of 8000 bytes from 1000 to
    // 9000, start at 8500 and end at 1500 this is 8000 - 7000 = 1000.
    uint64_t remaining = endPosition >= position ? endPosition - position : bufferLength - (position - endPosition);
    std::vector<uint8_t> list(blhdrSize);
    std::vector<uint8_t> data;
    while (remaining) {
        if (remaining < blhdrSize) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
        ReadCircular(position, list.data(), blhdrSize);
        BlockListHeader head;
        std::memcpy(&head, list.data(), sizeof(head));
        // The list checksum covers 32 bytes: the 16-byte header, with its checksum field as zero,
        // and the first 16-byte entry. Later entries are not part of it.
        uint8_t checked[32];
        std::memcpy(checked, list.data(), sizeof(checked));
        std::memset(checked + offsetof(BlockListHeader, checksum), 0, 4);
        if (JournalChecksum(checked, sizeof(checked)) != head.checksum) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
        const uint32_t count = head.numBlocks;
        // numBlocks includes entry 0, which describes no block. A 4096-byte list has room for
        // (4096 - 16) / 16 = 255 entries; the check keeps the reads below inside the buffer.
        if (count == 0 || 16 + 16 * uint64_t(count) > blhdrSize) RaiseFileError(WZT_SITE(19), Common::kErrorCorrupted);
        const uint64_t used = head.bytesUsed;
        // The lower limit makes each pass shrink remaining, so the loop ends; the upper one keeps
        // the subtraction at the bottom from wrapping.
        if (used < blhdrSize || used > remaining) RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
        const bool checksums = head.flags & kBlockListChecksums;
        // bytesUsed includes the list itself. A 4096-byte list with blocks of 4096 and 8192 bytes
        // must say 16384.
        uint64_t sum = blhdrSize;
        std::vector<Block> transaction;
        uint64_t dataPosition = Advance(position, blhdrSize);
        bool damaged = false;
        for (uint32_t i = 1; i < count; ++i) {
            BlockInfo entry;
            std::memcpy(&entry, list.data() + sizeof(BlockListHeader) + sizeof(BlockInfo) * size_t(i), sizeof(entry));
            const uint32_t size = entry.bsize;
            if (size == 0 || size % sectorSize) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
            sum += size;
            if (sum > used) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
            // A cancelled block is not replayed, but its bytes still take up room in the journal,
            // so the sum and the data position move past it all the same.
            if (entry.bnum != kCancelledBlock) {
                const uint64_t target = entry.bnum;
                // The length is compared with the sectors left after target, since adding the two
                // could overflow for a huge block number.
                if (target >= driver_.SectorCount() || size / sectorSize > driver_.SectorCount() - target)
                    RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
                // After the first damaged block no more data is read, but the remaining entries
                // still get their structural checks, and a malformed one raises an error.
                if (checksums && !damaged) {
                    if (size > kMaxCheckedBlock) RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
                    data.resize(size);
                    ReadCircular(dataPosition, data.data(), size);
                    // A damaged block ends the replay quietly: this
                    // transaction and every later one do not count.
                    if (JournalChecksum(data.data(), size) != entry.checksum) damaged = true;
                }
                transaction.push_back({target, size, dataPosition});
            }
            dataPosition = Advance(dataPosition, size);
        }
        if (sum != used) RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
        if (damaged) return;
        // Blocks are handed over only when their whole transaction has passed, so a transaction is
        // replayed completely or not at all.
        blocks.insert(blocks.end(), transaction.begin(), transaction.end());
        position = Advance(position, used);
        remaining -= used;
    }
}

// Replaces just the header bytes at the front of the sector and keeps the rest. The change stays
// in the cache until the caller flushes it.
void HFSPlusJournal::WriteHeaderSector(const JournalHeader& header) {
    const uint32_t sectorSize = driver_.GetSectorSize();
    const uint64_t sector = uint64_t(info_.offset) / sectorSize;
    CacheBlockRef run = driver_.GetRun(sector, 1);
    driver_.PrepareWrite(run);
    std::memcpy(run.Data(), &header, sizeof(header));
    run.MarkDirty();
}

// info_ holds the record in its on-disk byte order, so it is copied out as it is. Flag changes
// must be made in info_ before the call.
void HFSPlusJournal::WriteInfoBlock() {
    const uint64_t sector = uint64_t(infoBlockNumber_) * (blockSize_ / driver_.GetSectorSize());
    CacheBlockRef run = driver_.GetRun(sector, 1);
    driver_.PrepareWrite(run);
    std::memcpy(run.Data(), &info_, sizeof(info_));
    run.MarkDirty();
}

void HFSPlusJournal::InitializeJournal() {
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(26), Common::kErrorNotSupported);
    const uint32_t sectorSize = driver_.GetSectorSize();
    JournalHeader fresh{};
    fresh.magic = kJournalMagic;
    fresh.endian = kJournalEndian;
    // start equal to end marks the new journal as empty; both point just past the header sector.
    fresh.start = sectorSize;
    fresh.end = sectorSize;
    fresh.size = info_.size;
    fresh.blhdrSize = kMaxBlockListSize;
    fresh.jhdrSize = sectorSize;
    // Computed last, because the sum covers the other fields.
    fresh.checksum = JournalHeaderChecksum(fresh);
    {
        const uint64_t sector = uint64_t(info_.offset) / sectorSize;
        CacheBlockRef run = driver_.GetRun(sector, 1);
        driver_.PrepareWrite(run);
        std::memset(run.Data(), 0, sectorSize);
        std::memcpy(run.Data(), &fresh, sizeof(fresh));
        run.MarkDirty();
    }
    // The header first, then the info block that stops asking for it.
    std::set<SectorArea> areas{SectorArea::OfLength(uint64_t(info_.offset) / sectorSize, 1)};
    driver_.FlushAreas(areas);
    driver_.FlushDevice();
    // The request is withdrawn only once the header is on the device. A crash before that leaves
    // the flag set, and the next writable mount initializes again.
    info_.flags = info_.flags & ~kJournalNeedInit;
    WriteInfoBlock();
    const uint64_t infoSector = uint64_t(infoBlockNumber_) * (blockSize_ / sectorSize);
    areas.insert(SectorArea::OfLength(infoSector, 1));
    driver_.FlushAreas(areas);
    driver_.FlushDevice();
    header_ = fresh;
}

void HFSPlusJournal::ReplayOntoDisk() {
    if (empty_) return;
    if (driver_.IsReadOnly()) RaiseFileError(WZT_SITE(27), Common::kErrorReadOnly);
    const uint32_t sectorSize = driver_.GetSectorSize();
    std::vector<Block> blocks;
    // The transactions are read again from the journal, since the replay map keeps sector numbers
    // and not the blocks themselves.
    Scan(blocks);
    std::set<SectorArea> changed;
    std::vector<uint8_t> data;
    for (const Block& block : blocks) {
        data.resize(block.size);
        // The data may wrap round the journal's end while the target is one contiguous run, so it
        // is joined in a buffer first.
        ReadCircular(block.position, data.data(), block.size);
        const uint64_t sectors = block.size / sectorSize;
        CacheBlockRef run = driver_.GetRun(block.target, sectors, true);
        driver_.PrepareWrite(run);
        std::memcpy(run.Data(), data.data(), block.size);
        run.MarkDirty();
        changed.insert(SectorArea::OfLength(block.target, sectors));
    }
    // The replayed blocks must be on the medium before the journal says it
    // is empty: a crash in between leaves the journal to be replayed again.
    driver_.FlushAreas(changed);
    driver_.FlushDevice();
    JournalHeader emptied = header_;
    // start jumps straight to end, which also discards any transactions Scan left out because of a
    // damaged block.
    emptied.start = header_.end;
    emptied.checksum = JournalHeaderChecksum(emptied);
    WriteHeaderSector(emptied);
    std::set<SectorArea> headerArea{SectorArea::OfLength(uint64_t(info_.offset) / sectorSize, 1)};
    driver_.FlushAreas(headerArea);
    driver_.FlushDevice();
    // The members change only after the last flush, so an error before this point leaves IsEmpty()
    // false.
    header_ = emptied;
    empty_ = true;
}

}  // namespace FsDriver::hfsplus
