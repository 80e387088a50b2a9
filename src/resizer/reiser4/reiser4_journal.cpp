// Works out which journal transactions still have to be copied home and carries them out, either
// on the disk or only on the processor's used-block bitmap. Replay drives it: CollectTransactions
// follows the heads from the journal header's back towards the footer's, CheckTransaction tests
// each one's log against the blocks already claimed in committed_ and current_, and Apply walks
// the survivors oldest first. All block data comes through one cache whose slots are reused, so a
// pointer into it holds across other loads only while its block is pinned.
#define WZT_SOURCE_ID 0x00F70122
#include "resizer/reiser4/reiser4_journal.h"

#include <algorithm>
#include <cstring>

#include "resizer/reiser4/reiser4.h"
#include "resizer/reiser4/reiser4_layout.h"

namespace resizer {

namespace {

// Lock raises once more than half of the slots, 64 here, are pinned. This code holds one pin at a
// time, a log record or the newest head.
constexpr uint32_t kCacheSlots = 128;

// One transaction's log cannot be trusted; caught per transaction, which is
// then dropped.
class UnfinishedTransactions : public Error {
public:
    using Error::Error;
};

// CollectTransactions catches only this type, so it costs one transaction; a read error during the
// same check ends the whole replay.
[[noreturn]] void Unfinished() {
    RESIZER_THROW_KIND(UnfinishedTransactions, 1, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
}

[[noreturn]] void InvalidLog() { RESIZER_INTERNAL(2, "Log replay: invalid log format"); }

// Returns a copy, so the fields stay valid after the cache gives the block's slot to other data.
template <typename Record>
Record JournalRecord(const uint8_t* data) {
    Record record;
    std::memcpy(&record, data, sizeof record);
    return record;
}

// Entries follow the 32-byte record header, 16 bytes each: the last, 253, starts at 32 + 253 * 16
// = 4080 and ends with the block.
reiser4::WanderEntry EntryAt(const uint8_t* record, uint32_t i) {
    return JournalRecord<reiser4::WanderEntry>(record + sizeof(reiser4::LogRecord) + size_t(i) * sizeof(reiser4::WanderEntry));
}

void ClearAll(Bitmap& bitmap) {
    if (bitmap.Bits()) std::memset(bitmap.Data(), 0, Bitmap::WordBytes(bitmap.Bits()));
}

// Keeps a log record pinned in the cache while its entries are used.
class PinnedBlock {
public:
    // The block must already be cached, since Lock ignores one it does not hold. Pins do not nest:
    // a slot has a single flag, which the first release clears.
    PinnedBlock(Reiser4BlockCache& cache, uint32_t block) : cache_(cache), block_(block) { cache_.Lock(block_, true); }
    ~PinnedBlock() { cache_.Lock(block_, false); }
    PinnedBlock(const PinnedBlock&) = delete;
    PinnedBlock& operator=(const PinnedBlock&) = delete;

private:
    Reiser4BlockCache& cache_;
    uint32_t block_;
};

}  // namespace

Reiser4Journal::Reiser4Journal(Reiser4Processor& processor)
    : processor_(processor), cache_(processor, kCacheSlots) {
    committed_.Resize(processor.blockCount);
    current_.Resize(processor.blockCount);
    outerSeen_.Resize(processor.blockCount);
    innerSeen_.Resize(processor.blockCount);
}

// The visitor returns false to end the walk. A walk inside another needs its own map, as
// FindBlock's has: on the same one it would stop at the outer walk's records and then erase their
// marks.
template <typename Visit>
void Reiser4Journal::WalkLog(uint32_t head, Bitmap& seen, Visit visit) {
    const reiser4::TxHead tx = JournalRecord<reiser4::TxHead>(cache_.Read(head));
    uint32_t r = uint32_t(tx.firstLog.Get());
    std::vector<uint32_t>& met = &seen == &outerSeen_ ? outerMet_ : innerMet_;
    // The marks of this walk go away however it ends (a check raises from
    // inside it).
    struct Forget {
        Bitmap& seen;
        std::vector<uint32_t>& met;
        ~Forget() {
            for (uint32_t block : met) seen.Set(block, false);
            met.clear();
        }
    } forget{seen, met};
    for (uint32_t left = tx.total; left > 0; --left) {
        if (!processor_.IsDataBlock(r) || seen.Test(r)) break;
        const uint8_t* data = cache_.Read(r);
        // Copied before the visit, because the visitor may load other blocks and next is needed
        // afterwards.
        const reiser4::LogRecord record = JournalRecord<reiser4::LogRecord>(data);
        if (std::memcmp(record.magic, reiser4::kLogMagic, 8) != 0) break;
        seen.Set(r, true);
        met.push_back(r);
        if (!visit(r, data)) break;
        r = uint32_t(record.next.Get());
        if (r == head) break;
    }
}

// Claims each record in current_. With total 3 the counter runs 3, 2, 1 and the third good record
// returns true; a record leading back to the head ends the chain earlier. One good record is
// required even when total is 0. On false the marks made so far stay, for CollectTransactions to
// clear.
bool Reiser4Journal::CheckLogChain(uint32_t head) {
    const reiser4::TxHead tx = JournalRecord<reiser4::TxHead>(cache_.Read(head));
    uint32_t r = uint32_t(tx.firstLog.Get());
    // Every record is marked in the current map, so a chain that comes back
    // to one of its records stops there.
    for (uint32_t n = tx.total;; --n) {
        if (!processor_.IsDataBlock(r) || committed_.Test(r) || current_.Test(r)) return false;
        const reiser4::LogRecord record = JournalRecord<reiser4::LogRecord>(cache_.Read(r));
        if (std::memcmp(record.magic, reiser4::kLogMagic, 8) != 0) return false;
        current_.Set(r, true);
        r = uint32_t(record.next.Get());
        if (n <= 1 || r == head) return true;
    }
}

// Answers with the first match. partner is set only for kWandered (to the home) and kHome (to the
// wandered block), so the result must be tested before partner is used.
Reiser4Journal::FindResult Reiser4Journal::FindBlock(uint32_t block, uint32_t& partner) {
    // Oldest transaction first.
    for (uint32_t head : transactions_) {
        if (block == head) return kHead;
        FindResult result = kNotFound;
        WalkLog(head, innerSeen_, [&](uint32_t r, const uint8_t* data) {
            if (r == block) {
                result = kLogRecord;
                return false;
            }
            for (uint32_t i = 0; i < reiser4::kWanderEntries; ++i) {
                const reiser4::WanderEntry entry = EntryAt(data, i);
                const uint32_t w = uint32_t(entry.wandered.Get());
                const uint32_t o = uint32_t(entry.home.Get());
                if (w == 0) break;
                // The list may still hold older transactions that have not been checked, so
                // impossible numbers are passed over here instead of raising.
                if (!processor_.IsDataBlock(w) || !processor_.IsValidBlock(o)) continue;
                if (block == w) {
                    partner = o;
                    result = kWandered;
                    return false;
                }
                if (block == o) {
                    partner = w;
                    result = kHome;
                    return false;
                }
            }
            return true;
        });
        if (result != kNotFound) return result;
    }
    return kNotFound;
}

void Reiser4Journal::CheckTransaction(uint32_t head) {
    if (!CheckLogChain(head)) Unfinished();
    WalkLog(head, outerSeen_, [&](uint32_t r, const uint8_t* data) {
        // FindBlock reads other logs through the same cache and could otherwise have this record's
        // slot reused while its entries are being read.
        PinnedBlock pin(cache_, r);
        for (uint32_t i = 0; i < reiser4::kWanderEntries; ++i) {
            const reiser4::WanderEntry entry = EntryAt(data, i);
            const uint32_t w = uint32_t(entry.wandered.Get());
            const uint32_t o = uint32_t(entry.home.Get());
            if (w == 0) break;
            uint32_t partner = 0;
            if (!processor_.IsDataBlock(w)) Unfinished();
            if ((committed_.Test(w) || current_.Test(w)) && (FindBlock(w, partner) != kWandered || partner != o))
                Unfinished();
            if (!processor_.IsValidBlock(o)) Unfinished();
            // Several transactions may rewrite one home. Say an older one pairs 900 with home 50
            // and a newer one 950 with 50. The newer is checked first and claims 50; for the
            // older, FindBlock(50) meets the older entry first and gives partner 900, which equals
            // w, so it passes.
            if ((committed_.Test(o) || current_.Test(o)) && (FindBlock(o, partner) != kHome || partner != w))
                Unfinished();
            current_.Set(w, true);
            current_.Set(o, true);
        }
        current_.Set(r, true);
        return true;
    });
    // Reached only when every entry passed. current_ keeps its marks, which changes no later test
    // because each is now in committed_ too.
    const size_t bytes = Bitmap::WordBytes(current_.Bits());
    for (size_t i = 0; i < bytes; ++i) committed_.Data()[i] |= current_.Data()[i];
}

// The newest head is listed before any comparison with the footer, so there must be something to
// replay. If the header names 300, whose previous is 200, whose previous is the footer's 100,
// chain_ becomes 300, 200 and transactions_ 200, 300.
void Reiser4Journal::CollectTransactions() {
    uint32_t t = processor_.journalHeaderWord;
    for (;;) {
        // committed_ doubles as the loop guard: a head met twice raises. The marks also make
        // CheckLogChain refuse a log record that sits on a head.
        if (!processor_.IsDataBlock(t) || committed_.Test(t)) InvalidLog();
        committed_.Set(t, true);
        const reiser4::TxHead tx = JournalRecord<reiser4::TxHead>(cache_.Read(t));
        if (std::memcmp(tx.magic, reiser4::kTxMagic, 8) != 0) InvalidLog();
        transactions_.push_back(t);
        chain_.push_back(t);
        if (tx.previous.Get() == processor_.journalFooterWord) break;
        t = uint32_t(tx.previous.Get());
    }
    std::reverse(transactions_.begin(), transactions_.end());
    // Newest first: an older transaction that claims a block a newer one
    // holds must pair it the same way.
    for (size_t i = transactions_.size(); i-- > 0;) {
        const uint32_t head = transactions_[i];
        try {
            CheckTransaction(head);
        } catch (const UnfinishedTransactions&) {
            // Erasing index i leaves the lower ones, still to be checked, in place. current_ can
            // be cleared whole because the claims of accepted transactions are already in
            // committed_.
            committed_.Set(head, false);
            ClearAll(current_);
            transactions_.erase(transactions_.begin() + long(i));
        }
    }
}

// For n = 40000 the group is 1, its bitmap block 32736 and i = 7264, so bit 0 of byte 4 + 908
// changes. GetForDestination matters here: if a transaction rewrote the bitmap block, the change
// goes into that copy and not into the outdated one on disk.
void Reiser4Journal::UpdateBitmapBlock(uint32_t n, bool used) {
    const uint32_t group = n / reiser4::kGroupBlocks;
    const uint32_t bitmapBlock = group == 0 ? processor_.masterBlock + reiser4::kBitmapOffset : group * reiser4::kGroupBlocks;
    uint8_t* data = cache_.GetForDestination(bitmapBlock);
    const uint32_t i = n % reiser4::kGroupBlocks;
    uint8_t& byte = data[4 + i / 8];
    if (used)
        byte = uint8_t(byte | (1u << (i % 8)));
    else
        byte = uint8_t(byte & ~(1u << (i % 8)));
    // The checksum in the first 4 bytes has to follow each change of the bits.
    PutLe32(data, Reiser4BitmapChecksum(data, reiser4::kBlockBytes));
}

// In disk mode the blocks are only marked in the cache here; they go out when the ring wraps or at
// the final Flush.
void Reiser4Journal::Apply(uint32_t head, Mode mode) {
    const bool disk = mode == Mode::kDisk;
    if (!disk) processor_.SetBlockUsed(head, true);
    WalkLog(head, outerSeen_, [&](uint32_t r, const uint8_t* data) {
        if (!disk) processor_.SetBlockUsed(r, true);
        {
            PinnedBlock pin(cache_, r);
            for (uint32_t i = 0; i < reiser4::kWanderEntries; ++i) {
                const reiser4::WanderEntry entry = EntryAt(data, i);
                const uint32_t w = uint32_t(entry.wandered.Get());
                const uint32_t o = uint32_t(entry.home.Get());
                if (w == 0) break;
                if (disk) {
                    // Must precede the bitmap updates: when o is itself a bitmap block, the bits
                    // have to go into this new copy. A later transaction's Get for the same home
                    // makes this copy clean, which is why the newest contents stay.
                    cache_.Get(w, o);
                    UpdateBitmapBlock(o, true);
                    UpdateBitmapBlock(w, false);
                } else {
                    processor_.SetBlockUsed(w, true);
                    processor_.SetBlockUsed(o, false);
                }
            }
        }
        // Before a copy the bitmap blocks are not touched: the source stays
        // as it is and nothing may reach its disk.
        if (disk) UpdateBitmapBlock(r, false);
        return true;
    });
    if (disk) UpdateBitmapBlock(head, false);
}

// Runs after Apply, so that a head or record that Apply freed as some home ends up used again.
// WalkLog would not do: it stops before visiting a block without the log magic, while here that
// block is marked used first.
void Reiser4Journal::KeepChain() {
    for (uint32_t head : chain_) {
        processor_.SetBlockUsed(head, true);
        const reiser4::TxHead tx = JournalRecord<reiser4::TxHead>(cache_.Read(head));
        uint32_t r = uint32_t(tx.firstLog.Get());
        for (uint32_t left = tx.total; left > 0 && processor_.IsDataBlock(r) && !outerSeen_.Test(r); --left) {
            processor_.SetBlockUsed(r, true);
            outerSeen_.Set(r, true);
            outerMet_.push_back(r);
            const reiser4::LogRecord record = JournalRecord<reiser4::LogRecord>(cache_.Read(r));
            if (std::memcmp(record.magic, reiser4::kLogMagic, 8) != 0) break;
            r = uint32_t(record.next.Get());
            if (r == head) break;
        }
        for (uint32_t block : outerMet_) outerSeen_.Set(block, false);
        outerMet_.clear();
    }
}

void Reiser4Journal::Replay(Mode mode) {
    const uint32_t m = processor_.masterBlock;
    const uint32_t footerBlock = m + reiser4::kJournalFooterOffset;
    const uint32_t formatBlock = m + reiser4::kFormatOffset;
    // The superblock and then the footer, which declares the journal
    // flushed, reach the disk after every block they account for; the ring
    // holds them back from the start, so that no flush of a full ring can
    // carry them earlier.
    if (mode == Mode::kDisk) cache_.WriteLast(formatBlock, footerBlock);
    CollectTransactions();
    // Oldest first, so that the newest contents of a block written by
    // several transactions are the ones that stay.
    for (uint32_t head : transactions_) Apply(head, mode);
    transactions_.clear();
    if (mode == Mode::kBitmap) {
        // The copy is finalised by checking its journal again: every head of
        // the chain and the log records the checks read, dropped
        // transactions' included, must reach it as they are, or the copy's
        // check would read whatever its disk held there.
        KeepChain();
        return;
    }

    // Taken even if this transaction was dropped: the footer then names the same head as the
    // header.
    const uint32_t newest = processor_.journalHeaderWord;
    const reiser4::TxHead tx = JournalRecord<reiser4::TxHead>(cache_.Read(newest));
    cache_.Lock(newest, true);

    // Fetched by destination, like the superblock below, so that a version rewritten by a
    // transaction is the one edited.
    uint8_t* footer = cache_.GetForDestination(footerBlock);
    reiser4::JournalFooter f = JournalRecord<reiser4::JournalFooter>(footer);
    f.lastFlushed = uint64_t(newest);
    f.freeBlocks = tx.freeBlocks.Get();
    f.fileCount = tx.fileCount.Get();
    f.nextObjectId = tx.nextObjectId.Get();
    std::memcpy(footer, &f, sizeof f);

    uint8_t* format = cache_.GetForDestination(formatBlock);
    processor_.freeBlocks = uint32_t(tx.freeBlocks.Get());
    const uint64_t bitmapBlocks = (uint64_t(processor_.blockCount) + reiser4::kBlockBytes * 8 - 1) / (reiser4::kBlockBytes * 8);
    const bool plausible = uint64_t(processor_.freeBlocks) + bitmapBlocks <= processor_.blockCount &&
                           processor_.GetUsableBlocks() >= reiser4::kMasterOffset / reiser4::kBlockBytes + 8;
    // With implausible counts the superblock keeps the ones it has; the footer already carries the
    // head's, and the flush goes ahead either way.
    if (plausible) {
        reiser4::FormatSuper s = JournalRecord<reiser4::FormatSuper>(format);
        s.freeBlocks = tx.freeBlocks.Get();
        s.fileCount = tx.fileCount.Get();
        s.nextObjectId = tx.nextObjectId.Get();
        std::memcpy(format, &s, sizeof s);
    }
    cache_.Flush();
    cache_.Lock(newest, false);
}

}  // namespace resizer
