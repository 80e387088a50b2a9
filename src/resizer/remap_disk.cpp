// Keeps a sorted map from a block's home to the block holding its current copy, and serves reads
// of a partition through that map. Entries are first queued with Add and take effect only at
// Commit; Lookup, the indexed accessors and the disk see committed entries alone. The disk takes a
// list over, splits each read at remapped blocks and fetches those from their copies. CommitReplay
// later writes the copies home and empties the map, after which reads go straight to the home
// blocks. Errors are thrown inside and handed back as return values by Io and CommitReplay.
#define WZT_SOURCE_ID 0x00F7010C
#include "resizer/remap_disk.h"

#include <algorithm>
#include <cstring>

#include "resizer/error.h"

namespace resizer {

// ---- BlockRemapList -------------------------------------------------------------------

void BlockRemapList::Add(uint32_t block, uint32_t target, bool escaped) {
    // Committed and pending entries share one storage, the pending ones starting right after the
    // last committed one. So count_ must not change while entries are pending, except in Commit,
    // which consumes them.
    size_t used = size_t(count_) * sizeof(Committed) + size_t(pending_) * sizeof(PendingEntry);
    storage_.Reserve(used, used + sizeof(PendingEntry));
    PendingEntry& entry = PendingEntries()[pending_];
    entry.block = block;
    entry.target = target;
    entry.escaped = escaped ? 1 : 0;
    // A removal gets the highest sequence, so it beats every mapping queued for the same block
    // before the next Commit, even a later one: targets 100, kRemove, 200 for block 5 leave block
    // 5 unmapped.
    entry.sequence = target == kRemove ? kRemove : pending_;
    ++pending_;
}

void BlockRemapList::Commit() {
    if (pending_ == 0) return;
    PendingEntry* pending = PendingEntries();
    std::sort(pending, pending + pending_, [](const PendingEntry& a, const PendingEntry& b) {
        return a.block != b.block ? a.block < b.block : a.sequence < b.sequence;
    });
    // Compact in place, one entry per block: the one sorting last wins.
    Committed* committed = CommittedEntries();
    uint32_t compacted = 0;
    for (uint32_t j = 0; j < pending_;) {
        uint32_t last = j;
        while (last + 1 < pending_ && pending[last + 1].block == pending[j].block) ++last;
        // The winner is copied out first because its new place may overlap the pending entry it
        // comes from. Committed entries are smaller and at most one is written per entry read, so
        // unread pending entries are never overwritten.
        Committed winner{pending[last].block, pending[last].target, pending[last].escaped};
        committed[count_ + compacted++] = winner;
        j = last + 1;
    }
    // Merge into the old committed entries.
    uint32_t oldCount = count_;
    uint32_t appended = 0;
    for (uint32_t k = 0; k < compacted; ++k) {
        // Copied by value, as the slots from oldCount on are refilled with the appended entries.
        // The search covers only the old entries, which are still sorted; the compacted blocks are
        // distinct, so they need no check against each other.
        Committed entry = committed[oldCount + k];
        Committed* end = committed + oldCount;
        Committed* found = std::lower_bound(committed, end, entry.block,
                                            [](const Committed& c, uint32_t block) { return c.block < block; });
        if (found != end && found->block == entry.block) {
            *found = entry;
        } else if (entry.target != kRemove && entry.block != kRemove) {
            // A removal of a block that was not mapped ends up here as nothing. Since appended
            // never exceeds k, this write cannot hit an entry still to be merged.
            committed[oldCount + appended++] = entry;
        }
    }
    uint32_t total = oldCount + appended;
    for (uint32_t i = 0; i < total;) {
        // The last entry fills the hole and i stays put, because the entry moved in may itself be
        // a removal. This breaks the order, as do the appended entries, hence the sort below that
        // Lookup depends on.
        if (committed[i].target == kRemove) committed[i] = committed[--total];
        else ++i;
    }
    std::sort(committed, committed + total, [](const Committed& a, const Committed& b) { return a.block < b.block; });
    count_ = total;
    pending_ = 0;
}

uint32_t BlockRemapList::BlockAt(uint32_t i) const {
    if (i >= count_) RESIZER_INTERNAL(1, "invalid remap table index");
    return CommittedEntries()[i].block;
}

uint32_t BlockRemapList::TargetAt(uint32_t i) const {
    if (i >= count_) RESIZER_INTERNAL(2, "invalid remap table index");
    return CommittedEntries()[i].target;
}

bool BlockRemapList::EscapedAt(uint32_t i) const {
    if (i >= count_) RESIZER_INTERNAL(3, "invalid remap table index");
    return CommittedEntries()[i].escaped != 0;
}

// Indexes entries in the order of the Add calls, so it is meaningful only until Commit.
uint32_t BlockRemapList::PendingTargetAt(uint32_t i) const {
    if (i >= pending_) RESIZER_INTERNAL(4, "invalid remap table index");
    return PendingEntries()[i].target;
}

// The match need not be exact: with blocks 5 and 9 mapped, a lookup of 6 returns 9. Io uses this
// to learn how far it can read without meeting a remapped block.
uint32_t BlockRemapList::Lookup(uint32_t block, uint32_t* target, bool* escaped) const {
    const Committed* begin = CommittedEntries();
    const Committed* end = begin + count_;
    const Committed* found =
        std::lower_bound(begin, end, block, [](const Committed& c, uint32_t b) { return c.block < b; });
    if (count_ == 0 || found == end) {
        *target = kNone32;
        *escaped = false;
        return kNone32;
    }
    *target = found->target;
    *escaped = found->escaped != 0;
    return found->block;
}

void BlockRemapList::ExportBlocks(NumberArray& out) const {
    if (count_ == 0) {
        out.Clear();
        return;
    }
    const Committed* entries = CommittedEntries();
    // Entries are sorted by block, so the last one holds the largest number.
    out.Init(count_, entries[count_ - 1].block);
    for (uint32_t i = 0; i < count_; ++i) out.Set(i, entries[i].block);
}

void BlockRemapList::Swap(BlockRemapList& other) noexcept {
    storage_.Swap(other.storage_);
    std::swap(count_, other.count_);
    std::swap(pending_, other.pending_);
}

// ---- BlockRemapDisk --------------------------------------------------------------------

BlockRemapDisk::BlockRemapDisk(Fdisk::SimpleDisk* underlying, uint64_t baseSector, uint32_t sectorsPerBlock,
                               uint64_t blockCount, BlockRemapList& list)
    : sectorSize_(underlying->GetSectorSize()),
      lastSector_(underlying->GetLastSector()),
      geometry_(underlying->GetGeometry()),
      sectorsPerBlock_(sectorsPerBlock ? sectorsPerBlock : 1),
      baseSector_(baseSector),
      blockCount_(blockCount),
      underlying_(underlying) {
    // head is the highest head number, hence the + 1. With head 254 and 63 sectors a cylinder has
    // 255 * 63 = 16065 sectors, and a last sector of 16064999 gives cylinder 999.
    uint64_t perCylinder = uint64_t(geometry_.head + 1) * geometry_.sector;
    if (perCylinder) geometry_.cylinder = lastSector_ / perCylinder;
    // Pending entries would come along but stay without effect, so the list must be committed
    // beforehand.
    remap_.Swap(list);
}

// This class cannot supply the word, so reading or replaying an escaped block fails here unless a
// derived class overrides the method.
void BlockRemapDisk::GetEscapeWord(uint32_t*) { RESIZER_INTERNAL(5, "escaped journal blocks are not supported"); }

void BlockRemapDisk::ApplyEscape(uint8_t* block) {
    uint32_t word = 0;
    GetEscapeWord(&word);
    std::memcpy(block, &word, sizeof word);
}

// Does no range check of its own; callers must have checked the sectors against the partition.
void BlockRemapDisk::ReadDirect(uint64_t relative, uint8_t* buffer, uint64_t count) {
    Common::Error error = underlying_->Io(Fdisk::kIoRead, baseSector_ + relative, buffer, count);
    if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(6, kErrRead, "Read error"), error);
}

// A read of partition sectors that must lie inside the partition.
void BlockRemapDisk::ReadChecked(uint64_t relative, uint8_t* buffer, uint64_t count) {
    uint64_t limit = blockCount_ * sectorsPerBlock_;
    // Compared by subtraction so that a huge count cannot wrap the sum around.
    if (relative > limit || count > limit - relative) RESIZER_INTERNAL(7, "read outside of partition");
    ReadDirect(relative, buffer, count);
}

Common::Error BlockRemapDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    try {
        if (operation != Fdisk::kIoRead) RESIZER_INTERNAL(8, "unsupported operation");
        if (sector < baseSector_) RESIZER_INTERNAL(9, "read outside of partition");
        uint64_t s = sector - baseSector_;
        uint64_t limit = blockCount_ * sectorsPerBlock_;
        if (s > limit || count > limit - s) RESIZER_INTERNAL(10, "read outside of partition");
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // Rounded up to the first block past the request. With 8 sectors per block, s = 10 and
        // count = 8 give 25 / 8 = 3. If block 2 maps to 50, sectors 10 to 15 are read in place and
        // the last two come from sectors 400 and 401.
        uint64_t endBlock = (s + count + sectorsPerBlock_ - 1) / sectorsPerBlock_;
        while (count > 0) {
            uint64_t b = s / sectorsPerBlock_;
            uint32_t target = 0;
            bool escaped = false;
            uint64_t r = b >= kNone32 ? kNone32 : remap_.Lookup(uint32_t(b), &target, &escaped);
            if (r == kNone32 || r >= endBlock) {
                ReadDirect(s, out, count);
                return Common::Error();
            }
            if (b < r) {
                // r lies below endBlock, so its first sector is inside the request and n is
                // smaller than count.
                uint64_t n = r * sectorsPerBlock_ - s;
                ReadDirect(s, out, n);
                s += n;
                out += n * sectorSize_;
                count -= n;
                continue;
            }
            uint64_t t = s % sectorsPerBlock_;
            uint64_t n = std::min<uint64_t>(sectorsPerBlock_ - t, count);
            uint64_t copy = uint64_t(target) * sectorsPerBlock_;
            // The escape word replaces the first bytes of a block, so an escaped copy can go
            // straight to the caller only when the whole block is wanted. Otherwise it is patched
            // in a temporary buffer and the requested part copied out.
            if (!escaped || (t == 0 && n == sectorsPerBlock_)) {
                ReadChecked(copy + t, out, n);
                if (escaped) ApplyEscape(out);
            } else {
                SectorBuffer whole(size_t(sectorsPerBlock_) * sectorSize_, sectorSize_);
                ReadChecked(copy, whole.Data(), sectorsPerBlock_);
                ApplyEscape(whole.Data());
                std::memcpy(out, whole.Data() + t * sectorSize_, size_t(n * sectorSize_));
            }
            s += n;
            out += n * sectorSize_;
            count -= n;
        }
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

// On failure the map is kept, so reads still go to the copies and the call can be repeated.
Common::Error BlockRemapDisk::CommitReplay() {
    try {
        uint32_t total = remap_.Count();
        if (total == 0) return Common::Error();
        // Every home and every copy must lie inside the partition before
        // anything is written: a damaged journal leaves the disk untouched.
        for (uint32_t i = 0; i < total; ++i)
            if (remap_.BlockAt(i) >= blockCount_ || remap_.TargetAt(i) >= blockCount_)
                RESIZER_INTERNAL(11, "read outside of partition");
        size_t blockBytes = size_t(sectorsPerBlock_) * sectorSize_;
        // Up to 4 MiB per batch but at least one block: with 4096-byte blocks, 1024 entries at a
        // time.
        uint32_t batch = uint32_t(std::max<size_t>(1, std::min<size_t>(total, (4u << 20) / blockBytes)));
        SectorBuffer buffer(size_t(batch) * blockBytes, sectorSize_);
        for (uint32_t first = 0; first < total; first += batch) {
            uint32_t n = std::min(batch, total - first);
            // Neighbouring entries whose copies are also adjacent are read in one go: targets 500,
            // 501, 700 take two reads. Each block lands at its entry's index, so the write loop
            // can group the same buffer differently, by home block.
            for (uint32_t i = 0; i < n;) {
                uint32_t c = 1;
                while (i + c < n && remap_.TargetAt(first + i + c) == remap_.TargetAt(first + i) + c) ++c;
                ReadDirect(uint64_t(remap_.TargetAt(first + i)) * sectorsPerBlock_, buffer.Data() + i * blockBytes,
                           uint64_t(c) * sectorsPerBlock_);
                i += c;
            }
            for (uint32_t i = 0; i < n; ++i)
                if (remap_.EscapedAt(first + i)) ApplyEscape(buffer.Data() + i * blockBytes);
            for (uint32_t i = 0; i < n;) {
                uint32_t c = 1;
                while (i + c < n && remap_.BlockAt(first + i + c) == remap_.BlockAt(first + i) + c) ++c;
                Common::Error error =
                    underlying_->Io(Fdisk::kIoWrite, baseSector_ + uint64_t(remap_.BlockAt(first + i)) * sectorsPerBlock_,
                                    buffer.Data() + i * blockBytes, uint64_t(c) * sectorsPerBlock_);
                if (!error.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(12, kErrWrite, "Write error"), error);
                i += c;
            }
        }
        // The copies are home on the medium before anything may mark the
        // journal as replayed.
        Common::Error flushed = underlying_->Io(Fdisk::kIoFlush, 0, nullptr, 0);
        if (!flushed.IsEmpty()) throw MakeCausedError(RESIZER_RECORD(13, kErrWrite, "Write error"), flushed);
        remap_.Clear();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

}  // namespace resizer
