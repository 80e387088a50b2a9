// Keeps large sets of positions, and counts per number, in forms that stay small where long
// stretches are alike, and answers counting and searching questions on them. ChunkedBitmap gives a
// chunk a state and spends words only on a stored one, while BlockRuns keeps half-open runs that
// it sorts and joins lazily. Both can be read through a 64-bit window and a chunk-wide state,
// which ChunkedPair merges as a union. SegmentRankIndex sums up a source once, and later reads the
// source's words only inside mixed segments. Some const methods here update cached members, so
// threads that share an object must serialize even their reads.
#define WZT_SOURCE_ID 0x00F70145
#include "resizer/ext/ext_sparse.h"

#include <algorithm>
#include <cstring>

#include "resizer/error.h"
#include "resizer/rank_index.h"

namespace resizer {

namespace {

constexpr uint64_t kAllSet = ~uint64_t(0);

// The bits of positions [a, b) of a word of 64 (0 <= a <= b <= 64).
uint64_t Span(uint32_t a, uint32_t b) {
    if (b <= a) return 0;
    // A shift by 64 is undefined, so b == 64 has its own case. Span(3, 6) takes 63 and removes the
    // low 7, which leaves 0x38.
    const uint64_t upTo = b == 64 ? kAllSet : (uint64_t(1) << b) - 1;
    return upTo & ~((uint64_t(1) << a) - 1);
}

}  // namespace

// ---- the chunked bitmap ----

void ChunkedBitmap::Resize(uint32_t bits) {
    bits_ = bits;
    // The rounding up is done in 64 bits, since a count near 2^32 would wrap in 32.
    chunks_.assign(size_t((uint64_t(bits) + kChunkBits - 1) / kChunkBits), kClearChunk);
    words_.clear();
    words_.shrink_to_fit();
    freeSlots_.clear();
    freeSlots_.shrink_to_fit();
}

// The chunk states hold slot numbers, not pointers, so they stay right for the copied words.
void ChunkedBitmap::Assign(const ChunkedBitmap& other) {
    bits_ = other.bits_;
    chunks_ = other.chunks_;
    words_ = other.words_;
    freeSlots_ = other.freeSlots_;
}

void ChunkedBitmap::Swap(ChunkedBitmap& other) noexcept {
    std::swap(bits_, other.bits_);
    chunks_.swap(other.chunks_);
    words_.swap(other.words_);
    freeSlots_.swap(other.freeSlots_);
}

// Masks the positions of a word that lie below the count. With 70 bits, Valid(0) is all ones,
// Valid(64) is 0x3F and Valid(128) is 0.
uint64_t ChunkedBitmap::Valid(uint64_t position) const {
    if (position >= bits_) return 0;
    return bits_ - position >= 64 ? kAllSet : (uint64_t(1) << (bits_ - position)) - 1;
}

// The chunk must be in a stored state, otherwise the subtraction wraps. The pointer lasts until
// words_ is resized.
const uint64_t* ChunkedBitmap::Stored(uint32_t chunk) const {
    return words_.data() + size_t(chunks_[chunk] - kFirstStored) * kChunkWords;
}

// The mask matters for a last chunk that is set but cut short by the count: its state alone would
// claim positions that don't exist.
uint64_t ChunkedBitmap::WordOf(uint32_t chunk, uint32_t w) const {
    const uint32_t state = chunks_[chunk];
    if (state == kClearChunk) return 0;
    const uint64_t word = state == kSetChunk ? kAllSet : Stored(chunk)[w];
    return word & Valid(uint64_t(chunk) * kChunkBits + uint64_t(w) * 64);
}

// Gives writable words for a chunk, turning a clear or set one into a stored one with the same
// contents. A later call may grow words_ and move it, so the pointer must not be kept across
// calls.
uint64_t* ChunkedBitmap::Store(uint32_t chunk) {
    const uint32_t state = chunks_[chunk];
    if (state >= kFirstStored) return words_.data() + size_t(state - kFirstStored) * kChunkWords;
    uint32_t slot;
    if (!freeSlots_.empty()) {
        // A reused slot still holds the bits of its former chunk, so the loop below has to write
        // the whole slot.
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = uint32_t(words_.size() / kChunkWords);
        words_.resize(words_.size() + kChunkWords);
    }
    uint64_t* words = words_.data() + size_t(slot) * kChunkWords;
    // A set chunk keeps clear the positions past the count.
    for (uint32_t w = 0; w < kChunkWords; ++w)
        words[w] = state == kSetChunk ? Valid(uint64_t(chunk) * kChunkBits + uint64_t(w) * 64) : 0;
    chunks_[chunk] = kFirstStored + slot;
    return words;
}

// Moves a chunk to the clear or set state. Its old slot goes on the free list with its words
// untouched, for Store to fill again.
void ChunkedBitmap::Drop(uint32_t chunk, uint32_t state) {
    if (chunks_[chunk] >= kFirstStored) freeSlots_.push_back(chunks_[chunk] - kFirstStored);
    chunks_[chunk] = state;
}

// A position past the count reads as clear here, whereas Get treats it as an internal error.
bool ChunkedBitmap::Test(uint32_t i) const {
    if (i >= bits_) return false;
    const uint32_t state = chunks_[i / kChunkBits];
    if (state < kFirstStored) return state == kSetChunk;
    return (Stored(i / kChunkBits)[i % kChunkBits / 64] >> (i % 64)) & 1;
}

bool ChunkedBitmap::Get(uint32_t i) const {
    if (i >= bits_) RESIZER_INTERNAL(1, "invalid bitmap index");
    return Test(i);
}

void ChunkedBitmap::Set(uint32_t i, bool value) {
    if (i >= bits_) RESIZER_INTERNAL(2, "invalid bitmap index");
    const uint32_t chunk = i / kChunkBits, state = chunks_[chunk];
    // Leaving early keeps a uniform chunk from taking a slot for a write that changes nothing.
    if (state == (value ? kSetChunk : kClearChunk)) return;
    // Single writes don't check whether the chunk has become uniform; it stays stored until
    // SetRange or Compact collapses it.
    uint64_t& word = Store(chunk)[i % kChunkBits / 64];
    const uint64_t bit = uint64_t(1) << (i % 64);
    word = value ? word | bit : word & ~bit;
}

void ChunkedBitmap::SetRange(uint32_t from, uint32_t to, bool value) {
    if (to > bits_) RESIZER_INTERNAL(3, "invalid bitmap index");
    while (from < to) {
        const uint32_t chunk = from / kChunkBits;
        const uint64_t start = uint64_t(chunk) * kChunkBits;
        // The end is capped by the count, so a short last chunk that is filled to its end also
        // counts as whole and needs no slot.
        const uint64_t end = std::min<uint64_t>(start + kChunkBits, bits_);
        const uint32_t upTo = uint32_t(std::min<uint64_t>(to, end));
        if (from == start && upTo == end) {
            Drop(chunk, value ? kSetChunk : kClearChunk);
        } else if (chunks_[chunk] != (value ? kSetChunk : kClearChunk)) {
            uint64_t* words = Store(chunk);
            for (uint32_t p = from; p < upTo;) {
                const uint32_t w = uint32_t((p - start) / 64), a = p % 64;
                // Here p - a is the start of the word. For p = 70 and upTo = 100, a is 6 and b is
                // 36, so 30 bits are written and p becomes 100.
                const uint32_t b = uint32_t(std::min<uint64_t>(64, upTo - (p - a)));
                const uint64_t mask = Span(a, b);
                words[w] = value ? words[w] | mask : words[w] & ~mask;
                p += b - a;
            }
            // Ranges that meet in a chunk (the extents of a large file) may
            // make it whole: it gives its bits up at once.
            Collapse(chunk);
        }
        from = upTo;
    }
}

// Reads 64 positions from any start, even a negative one or one past the count; bit 0 is the
// position `from`, and positions outside the bitmap read as clear.
uint64_t ChunkedBitmap::Bits64(int64_t from) const {
    // The aligned words at w and w + 1 hold the positions.
    const int64_t w = from >= 0 ? from / 64 : -((-from + 63) / 64);
    // The division above rounds down for negative starts too, so the shift stays in 0 to 63. For
    // from = -1, w is -1 and shift is 63: the result is word 0 moved up by one, with bit 0 clear
    // for position -1.
    const unsigned shift = unsigned(from - w * 64);
    auto word = [&](int64_t k) -> uint64_t {
        if (k < 0 || uint64_t(k) * 64 >= bits_) return 0;
        return WordOf(uint32_t(k / kChunkWords), uint32_t(k % kChunkWords));
    };
    const uint64_t low = word(w);
    // An aligned start must return here, as the line below would shift by 64.
    if (!shift) return low;
    return low >> shift | word(w + 1) << (64 - shift);
}

void ChunkedBitmap::OrBits64(uint32_t at, uint64_t word) {
    if (!word) return;
    // The check uses the highest set bit, so a word may reach past the count as long as its bits
    // there are zero.
    const uint64_t last = at + uint64_t(63 - __builtin_clzll(word));
    if (last >= bits_) RESIZER_INTERNAL(4, "invalid bitmap index");
    const uint32_t w = at / 64, shift = at % 64;
    // The word is split over two aligned words. At 60, the word 0xFF puts four bits at the top of
    // word 0 and 0xF in word 1.
    const uint64_t parts[2] = {word << shift, shift ? word >> (64 - shift) : 0};
    for (uint32_t k = 0; k < 2; ++k) {
        // Skipping an empty part also avoids a chunk index past the end, which the second part can
        // have near the count.
        if (!parts[k]) continue;
        const uint32_t chunk = (w + k) / kChunkWords;
        // A set chunk already holds these bits, and Store would needlessly expand it.
        if (chunks_[chunk] == kSetChunk) continue;
        Store(chunk)[(w + k) % kChunkWords] |= parts[k];
    }
}

// The end is clipped to the count first, which is why stored words can be counted without the
// Valid mask. Set chunks add their length and clear ones nothing.
uint32_t ChunkedBitmap::Count(uint32_t from, uint32_t to) const {
    to = std::min(to, bits_);
    uint32_t count = 0;
    while (from < to) {
        const uint32_t chunk = from / kChunkBits;
        const uint64_t start = uint64_t(chunk) * kChunkBits;
        const uint32_t upTo = uint32_t(std::min<uint64_t>(to, start + kChunkBits));
        const uint32_t state = chunks_[chunk];
        if (state == kSetChunk) {
            count += upTo - from;
        } else if (state >= kFirstStored) {
            const uint64_t* words = Stored(chunk);
            for (uint32_t p = from; p < upTo;) {
                const uint32_t a = p % 64, b = uint32_t(std::min<uint64_t>(64, upTo - (p - a)));
                count += PopCount64(words[(p - start) / 64] & Span(a, b));
                p += b - a;
            }
        }
        from = upTo;
    }
    return count;
}

// Judges a window of kChunkBits positions that may start anywhere, so it can touch two chunks. A
// window that crosses either end of the bitmap cannot be kSet, even if its inner positions are all
// set.
ChunkState ChunkedBitmap::StateAt(int64_t from) const {
    const int64_t to = from + kChunkBits;
    if (to <= 0 || from >= int64_t(bits_)) return ChunkState::kClear;
    // Positions outside [0, Bits()) are clear; the chunks the others lie
    // in answer by their states, a stored one word by word.
    bool set = false, clear = from < 0 || to > int64_t(bits_);
    const int64_t end = std::min<int64_t>(to, bits_);
    for (int64_t p = std::max<int64_t>(from, 0); p < end && !(set && clear);) {
        const uint32_t chunk = uint32_t(p / kChunkBits);
        const int64_t upTo = std::min<int64_t>(int64_t(chunk + 1) * kChunkBits, end);
        const uint32_t state = chunks_[chunk];
        if (state == kClearChunk) {
            clear = true;
        } else if (state == kSetChunk) {
            set = true;
        } else {
            for (int64_t q = p; q < upTo && !(set && clear); q += 64) {
                const uint64_t mask = Span(0, uint32_t(std::min<int64_t>(64, upTo - q)));
                // The window's start need not be aligned, hence the read through Bits64 rather
                // than straight from the stored words.
                const uint64_t bits = Bits64(q) & mask;
                if (bits) set = true;
                if (bits != mask) clear = true;
            }
        }
        p = upTo;
    }
    if (set && clear) return ChunkState::kMixed;
    return set ? ChunkState::kSet : ChunkState::kClear;
}

// Clear chunks are stepped over whole, and kNone32 is returned when no set position is left.
uint32_t ChunkedBitmap::NextSet(uint32_t from) const {
    while (from < bits_) {
        const uint32_t chunk = from / kChunkBits;
        const uint64_t start = uint64_t(chunk) * kChunkBits;
        const uint32_t end = uint32_t(std::min<uint64_t>(start + kChunkBits, bits_));
        const uint32_t state = chunks_[chunk];
        if (state == kSetChunk) return from;
        if (state >= kFirstStored) {
            for (uint32_t p = from; p < end;) {
                const uint32_t a = p % 64;
                // The span drops the bits below the start, which matters in the first word; later
                // words have a = 0 and are taken in full.
                const uint64_t bits = WordOf(chunk, uint32_t((p - start) / 64)) & Span(a, 64);
                if (bits) return p - a + uint32_t(__builtin_ctzll(bits));
                p += 64 - a;
            }
        }
        from = end;
    }
    return kNone32;
}

// Gives up the words of a stored chunk whose valid positions are all alike. Bits past the count
// are masked out of both tests, so a short last chunk can collapse to set as well.
void ChunkedBitmap::Collapse(uint32_t chunk) {
    if (chunks_[chunk] < kFirstStored) return;
    const uint64_t* words = Stored(chunk);
    bool clear = true, set = true;
    for (uint32_t w = 0; w < kChunkWords && (clear || set); ++w) {
        const uint64_t valid = Valid(uint64_t(chunk) * kChunkBits + uint64_t(w) * 64);
        if (words[w] & valid) clear = false;
        if ((words[w] & valid) != valid) set = false;
    }
    if (clear) Drop(chunk, kClearChunk);
    else if (set) Drop(chunk, kSetChunk);
}

void ChunkedBitmap::Compact() {
    for (uint32_t chunk = 0; chunk < chunks_.size(); ++chunk) Collapse(chunk);
    // Slots at the end that are free go back.
    std::sort(freeSlots_.begin(), freeSlots_.end());
    // Only slots at the end can be cut off, because the other chunks refer to their slots by
    // number. With four slots and 1 and 3 free, slot 3 is removed and slot 1 stays for reuse.
    while (!freeSlots_.empty() && size_t(freeSlots_.back() + 1) * kChunkWords == words_.size()) {
        freeSlots_.pop_back();
        words_.resize(words_.size() - kChunkWords);
    }
}

// Only set positions are written, so the result depends on Resize leaving `out` clear.
void ChunkedBitmap::CopyTo(Bitmap& out) const {
    out.Resize(bits_);
    for (uint32_t chunk = 0; chunk < chunks_.size(); ++chunk) {
        const uint32_t start = chunk * kChunkBits;
        if (chunks_[chunk] == kSetChunk) {
            out.SetRange(start, uint32_t(std::min<uint64_t>(uint64_t(start) + kChunkBits, bits_)), true);
        } else if (chunks_[chunk] >= kFirstStored) {
            for (uint32_t w = 0; w < kChunkWords; ++w)
                if (const uint64_t bits = WordOf(chunk, w)) out.OrBits64(start + w * 64, bits);
        }
    }
}

void ChunkedBitmap::CopyFrom(const Bitmap& in) {
    Resize(in.Bits());
    for (uint32_t p = 0; p < bits_; p += kChunkBits) {
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(p) + kChunkBits, bits_));
        // Counting before storing lets full and empty chunks be kept as states, without ever
        // taking a slot.
        const uint32_t count = CountBits(in.Data(), p, end);
        if (count == end - p) {
            SetRange(p, end, true);
        } else if (count) {
            // The mask removes bits past the count, which OrBits64 would otherwise report as an
            // error.
            for (uint32_t q = p; q < end; q += 64) OrBits64(q, in.Bits64(q) & Valid(q));
        }
    }
}

// Capacities are summed rather than sizes, so memory that Compact cuts from words_ may still be
// counted.
size_t ChunkedBitmap::MemoryBytes() const {
    return chunks_.capacity() * sizeof(uint32_t) + words_.capacity() * sizeof(uint64_t) +
           freeSlots_.capacity() * sizeof(uint32_t);
}

// ---- runs ----

void BlockRuns::Resize(uint32_t bits) {
    bits_ = bits;
    runs_.clear();
    runs_.shrink_to_fit();
    normal_ = true;
    normalSize_ = 0;
}

// The other object is normalized first, so the copy starts out sorted and joined although `other`
// is const.
void BlockRuns::Assign(const BlockRuns& other) {
    other.Normalize();
    bits_ = other.bits_;
    runs_ = other.runs_;
    normal_ = true;
    normalSize_ = runs_.size();
}

void BlockRuns::Add(uint32_t first, uint32_t end) {
    if (end > bits_ || first > end) RESIZER_INTERNAL(5, "invalid bitmap index");
    if (first == end) return;
    // Runs added out of order are joined now and then, so that those a
    // layout adds group by group (bitmaps and tables in turn) stay few.
    if (!normal_ && runs_.size() >= 4096 && runs_.size() >= 2 * normalSize_) Normalize();
    // Runs added in order join the last one at once.
    if (!runs_.empty()) {
        Run& last = runs_.back();
        // Runs that merely touch are joined too: [3, 5) followed by [5, 9) becomes [3, 9).
        if (first >= last.first && first <= last.end) {
            last.end = std::max(last.end, end);
            return;
        }
        // A run that starts before the last one breaks the order, and readers have to normalize
        // first. One that starts past the last end keeps the list normal.
        if (first < last.first) normal_ = false;
    }
    runs_.push_back({first, end});
}

// Restores the order the searches need: runs sorted by start, with a gap between neighbours. It is
// const and changes mutable members, so reads can trigger it.
void BlockRuns::Normalize() const {
    if (normal_) return;
    std::sort(runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    size_t n = 0;
    // Joins in place, as the write index n can't pass the run being read. From [8, 10), [0, 4),
    // [4, 6), sorting and joining gives [0, 6), [8, 10).
    for (const Run& run : runs_) {
        if (n && run.first <= runs_[n - 1].end) runs_[n - 1].end = std::max(runs_[n - 1].end, run.end);
        else runs_[n++] = run;
    }
    runs_.resize(n);
    if (runs_.capacity() > 2 * n + 64) runs_.shrink_to_fit();
    // Add waits for the list to double from this size before it joins early: after 3000 runs it
    // does so at 6000, after 100 at 4096. That keeps repeated sorting cheap.
    normalSize_ = n;
    normal_ = true;
}

// Runs can only be added; a request to clear is an internal error, here and in SetRange.
void BlockRuns::Set(uint32_t i, bool value) {
    if (!value || i >= bits_) RESIZER_INTERNAL(6, "invalid bitmap index");
    Add(i, i + 1);
}

void BlockRuns::SetRange(uint32_t from, uint32_t to, bool value) {
    if (!value) RESIZER_INTERNAL(7, "invalid bitmap index");
    Add(from, to);
}

// Cuts the word into stretches of ones and adds each as a run. At 100, the word 0b1101100 gives
// [102, 104) and then [105, 107).
void BlockRuns::OrBits64(uint32_t at, uint64_t word) {
    while (word) {
        const uint32_t a = uint32_t(__builtin_ctzll(word));
        const uint64_t rest = word >> a;
        // When the word is all ones, ~rest is zero, for which the count of trailing zeros is
        // undefined; the length is then 64.
        const uint32_t length = ~rest ? uint32_t(__builtin_ctzll(~rest)) : 64 - a;
        Add(at + a, at + a + length);
        word = length + a >= 64 ? 0 : word & ~Span(0, a + length);
    }
}

// Finds the first run that ends past p, or runs_.size() if there is none. As normalized runs don't
// overlap, their ends ascend like their starts and can be searched.
size_t BlockRuns::After(int64_t p) const {
    Normalize();
    // Scans go forward: the answer is most often the last one or the next.
    const auto fits = [&](size_t k) {
        return k <= runs_.size() && (k == runs_.size() || int64_t(runs_[k].end) > p) &&
               (k == 0 || int64_t(runs_[k - 1].end) <= p);
    };
    // The hint may be left over from before a change to the runs. It is checked against the
    // present list, so a stale one costs a search but can't give a wrong answer.
    if (fits(hint_)) return hint_;
    if (fits(hint_ + 1)) return ++hint_;
    auto it = std::upper_bound(runs_.begin(), runs_.end(), p,
                               [](int64_t v, const Run& r) { return v < int64_t(r.end); });
    hint_ = size_t(it - runs_.begin());
    return hint_;
}

bool BlockRuns::Test(uint32_t i) const {
    const size_t k = After(i);
    // The run ends past i, so it holds i exactly when it starts at or before i.
    return k < runs_.size() && runs_[k].first <= i;
}

uint64_t BlockRuns::Bits64(int64_t from) const {
    uint64_t word = 0;
    for (size_t k = After(from); k < runs_.size() && int64_t(runs_[k].first) < from + 64; ++k) {
        // Each run is clipped to the window and made relative to it. With runs [10, 12) and [70,
        // 80) and from = 8, bits 2, 3, 62 and 63 are set.
        const int64_t a = std::max<int64_t>(runs_[k].first, from) - from;
        const int64_t b = std::min<int64_t>(runs_[k].end, from + 64) - from;
        word |= Span(uint32_t(a), uint32_t(b));
    }
    return word;
}

ChunkState BlockRuns::StateAt(int64_t from) const {
    const int64_t to = from + ChunkedBitmap::kChunkBits;
    const size_t k = After(from);
    if (k == runs_.size() || int64_t(runs_[k].first) >= to) return ChunkState::kClear;
    // Normalized runs have gaps between them, so a window is fully set only if this one run covers
    // it.
    return int64_t(runs_[k].first) <= from && int64_t(runs_[k].end) >= to ? ChunkState::kSet : ChunkState::kMixed;
}

uint32_t BlockRuns::RunCount() const {
    Normalize();
    return uint32_t(runs_.size());
}

// ---- the pair ----

void ChunkedPair::Reset() {
    start = 0;
    // Either member may be null; the range then follows the other, and is empty if both are null.
    end = std::max(first ? first->Bits() : 0, second ? second->Bits() : 0);
}

uint64_t ChunkedPair::Word(int64_t p) const {
    return (first ? first->Bits64(p) : 0) | (second ? second->Bits64(p) : 0);
}

// kMixed means that the states don't settle the answer: two mixed halves may together be fully
// set. Callers must then look at the words.
ChunkState ChunkedPair::StateAt(int64_t p) const {
    const ChunkState a = first ? first->StateAt(p) : ChunkState::kClear;
    const ChunkState b = second ? second->StateAt(p) : ChunkState::kClear;
    if (a == ChunkState::kSet || b == ChunkState::kSet) return ChunkState::kSet;
    if (a == ChunkState::kClear && b == ChunkState::kClear) return ChunkState::kClear;
    return ChunkState::kMixed;
}

uint32_t ChunkedPair::CountInRange(uint32_t from, uint32_t to) const {
    from = std::max(from, start);
    to = std::min(to, end);
    uint32_t count = 0;
    const uint32_t C = ChunkedBitmap::kChunkBits;
    while (from < to) {
        const uint32_t upTo = uint32_t(std::min<uint64_t>(to, (uint64_t(from) / C + 1) * C));
        // A whole chunk answered by its state; the rest word by word.
        const ChunkState state = from % C == 0 && upTo - from == C ? StateAt(from) : ChunkState::kMixed;
        if (state == ChunkState::kSet) {
            count += upTo - from;
        } else if (state == ChunkState::kMixed) {
            // The 64-bit counter keeps the step of 64 from wrapping when the range ends near 2^32.
            for (uint64_t p = from; p < upTo; p += 64)
                count += PopCount64(Word(int64_t(p)) & Span(0, uint32_t(std::min<uint64_t>(64, upTo - p))));
        }
        from = upTo;
    }
    return count;
}

uint32_t ChunkedPair::CountUsedAndTail() const {
    const uint32_t used = CountInRange(0, kNone32);
    // The number of set positions serves as a position here: those at or past it are counted a
    // second time. With start 0 and positions 0, 1 and 5 set, used is 3, one lies past it, and the
    // result is 4.
    return used + CountInRange(used, kNone32);
}

// ---- counts ----

void BlockCounts::Add(uint32_t number, int32_t delta) {
    if (delta == 0) return;
    auto it = counts_.find(number);
    const int64_t updated = int64_t(it == counts_.end() ? 0 : it->second) + delta;
    // A count that returns to zero loses its entry, so the map holds nonzero counts only and a
    // missing number means 0.
    if (updated == 0) {
        if (it != counts_.end()) counts_.erase(it);
    } else if (it == counts_.end()) {
        counts_.emplace(number, int32_t(updated));
    } else {
        it->second = int32_t(updated);
    }
}

uint32_t BlockCounts::GetCount(uint32_t number) const {
    auto it = counts_.find(number);
    return it == counts_.end() ? 0 : uint32_t(it->second);
}

// A count of exactly 1 is kept as a bit in ones_ and other nonzero counts in the map, so a number
// is in at most one of the two.
void InodeCounts::Reset(uint32_t bits) {
    ones_.Resize(bits);
    others_.clear();
}

uint32_t InodeCounts::GetCount(uint32_t number) const {
    auto it = others_.find(number);
    if (it != others_.end()) return uint32_t(it->second);
    return ones_.Test(number) ? 1 : 0;
}

void InodeCounts::Add(uint32_t number, int32_t delta) {
    if (delta == 0) return;
    // The cast back to int32_t undoes the unsigned result of GetCount, so a count of -1 is not
    // taken for a huge one.
    const int64_t updated = int64_t(int32_t(GetCount(number))) + delta;
    // Both places are updated so that they stay exclusive. Going from 1 to 2 clears the bit and
    // adds a map entry; going back sets the bit and erases the entry.
    ones_.Set(number, updated == 1);
    if (updated == 0 || updated == 1) others_.erase(number);
    else others_[number] = int32_t(updated);
}

// ---- the rank index ----

SegmentRankIndex::SegmentRankIndex(const ChunkedRankSource* source)
    : source_(source), lo_(source->Low()), hi_(std::max(source->Low(), source->High())) {
    // Equal neighbours that are clear or set share a segment, while a mixed chunk gets its own,
    // which limits later scans to one chunk. Chunks clear, clear, set, set, mixed make three
    // segments with 0, 0 and 2 * C set positions before them. The source is read again later, so
    // it must outlive the index and stay unchanged.
    const uint32_t C = ChunkedBitmap::kChunkBits;
    for (uint64_t p = lo_; p < hi_;) {
        const uint64_t boundary = (p / C + 1) * C;
        const uint32_t end = uint32_t(std::min<uint64_t>(boundary, hi_));
        // A chunk the range cuts is taken word by word.
        ChunkState state = p % C == 0 && end - p == C ? source_->StateAt(uint32_t(p)) : ChunkState::kMixed;
        uint32_t count = 0;
        if (state == ChunkState::kMixed) {
            // A mixed answer can still prove uniform when counted, as with a pair's union or a cut
            // chunk; it can then join its neighbours.
            count = RawCount(uint32_t(p), end);
            if (count == 0) state = ChunkState::kClear;
            else if (count == end - p) state = ChunkState::kSet;
        } else if (state == ChunkState::kSet) {
            count = end - uint32_t(p);
        }
        if (state == ChunkState::kMixed || segments_.empty() || segments_.back().state != state)
            segments_.push_back({uint32_t(p), total_, state});
        total_ += count;
        p = end;
    }
    segments_.shrink_to_fit();
}

// Works from the source's words and not from segments_, so the constructor can call it while the
// list is still being built.
uint32_t SegmentRankIndex::RawCount(uint32_t from, uint32_t to) const {
    return words::Count([this](uint32_t p) { return source_->Word(p); }, lo_, hi_, from, to);
}

uint32_t SegmentRankIndex::RawSelect(uint32_t from, uint32_t to, uint32_t n) const {
    return words::Select([this](uint32_t p) { return source_->Word(p); }, lo_, hi_, from, to, n);
}

// Requires lo_ <= p < hi_: the first segment starts at lo_, and a smaller p would make the index
// wrap below zero.
size_t SegmentRankIndex::Find(uint32_t p) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), p,
                               [](uint32_t v, const Segment& s) { return v < s.first; });
    return size_t(it - segments_.begin()) - 1;
}

// Counts from the segment's start up to p, which must not lie past the segment's end.
uint32_t SegmentRankIndex::CountIn(size_t s, uint32_t p) const {
    const Segment& segment = segments_[s];
    if (segment.state == ChunkState::kClear) return 0;
    if (segment.state == ChunkState::kSet) return p - segment.first;
    return RawCount(segment.first, p);
}

uint32_t SegmentRankIndex::Count(uint32_t from, uint32_t to) const {
    from = std::max(from, lo_);
    to = std::min(to, hi_);
    if (from >= to) return 0;
    return Rank(to) - Rank(from);
}

// Number of set positions in [lo_, p); Count is the difference of two such ranks.
uint32_t SegmentRankIndex::Rank(uint32_t p) const {
    if (p >= hi_) return total_;
    if (p <= lo_) return 0;
    // Ranks are asked in ascending order mostly: from the last one asked in
    // the same mixed segment only the positions between are counted.
    if (lastSegment_ < segments_.size() && lastPosition_ <= p && p < End(lastSegment_)) {
        // If the last call gave rank 40 at position 100, a call for 130 counts just [100, 130) and
        // adds 40.
        const uint32_t r = lastRank_ + RawCount(lastPosition_, p);
        lastPosition_ = p;
        lastRank_ = r;
        return r;
    }
    const size_t s = Find(p);
    const uint32_t r = segments_[s].before + CountIn(s, p);
    // Clear and set segments are answered by arithmetic, so they leave the remembered position of
    // the last mixed one in place.
    if (segments_[s].state == ChunkState::kMixed) {
        lastSegment_ = s;
        lastPosition_ = p;
        lastRank_ = r;
    }
    return r;
}

// Finds the set position with n set ones before it, counted from `from`, so n = 0 is the first. It
// returns kNone32 if that position doesn't exist or is not below `to`.
uint32_t SegmentRankIndex::Select(uint32_t from, uint32_t n, uint32_t to) const {
    from = std::max(from, lo_);
    to = std::min(to, hi_);
    if (from >= to || segments_.empty()) return kNone32;
    // The sum is made in 64 bits, so a large n fails the test below instead of wrapping to a small
    // rank.
    const uint64_t target = uint64_t(Rank(from)) + n;
    if (target >= total_) return kNone32;
    // The last segment that starts before the target's rank is reached.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), target,
                               [](uint64_t v, const Segment& s) { return v < s.before; });
    // This segment can't be clear: a clear one has the same `before` as its successor, and the
    // search takes the later of the two. With a clear and then a set segment, both at 0, target 5
    // picks the set one and gives its start plus 5.
    const size_t s = size_t(it - segments_.begin()) - 1;
    const Segment& segment = segments_[s];
    const uint32_t k = uint32_t(target - segment.before);
    uint32_t found;
    if (segment.state == ChunkState::kSet) found = segment.first + k;
    else found = RawSelect(segment.first, End(s), k);
    return found < to ? found : kNone32;
}

bool SegmentRankIndex::IsSet(uint32_t p) const {
    if (p < lo_ || p >= hi_) return false;
    const Segment& segment = segments_[Find(p)];
    if (segment.state != ChunkState::kMixed) return segment.state == ChunkState::kSet;
    // Bit 0 of a word read at p is p itself.
    return (source_->Word(p) & 1) != 0;
}

uint32_t SegmentRankIndex::NextSet(uint32_t from) const { return Select(from, 0, hi_); }

}  // namespace resizer
