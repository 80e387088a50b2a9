// Keeps claimed block ranges as sorted, disjoint runs and merges neighbours as they touch. Claim
// is the one way in; once the runs would cost more than a bitmap, it switches the set over for
// good until Init, and the lookups branch on that form.
#define WZT_SOURCE_ID 0x00F70111
#include "resizer/run_set.h"

#include "resizer/error.h"

namespace resizer {

namespace {

// What one run costs in the tree: the node with its two numbers, three links
// and colour, as the allocator's block.
constexpr size_t kRunNodeBytes = 4 * sizeof(void*) + 16;

}  // namespace

void RunSet::Init(uint32_t bits) {
    bits_ = bits;
    runs_.clear();
    bitmap_ = Bitmap();
}

size_t RunSet::MemoryBytes() const {
    return IsBitmap() ? Bitmap::WordBytes(bits_) : runs_.size() * kRunNodeBytes;
}

void RunSet::ToBitmap() {
    // Built in a local first, so a failed allocation leaves the runs intact. Swapping with an
    // empty map then frees the nodes.
    Bitmap bitmap;
    bitmap.Resize(bits_);
    for (const auto& run : runs_) bitmap.SetRange(run.first, run.second, true);
    std::map<uint32_t, uint32_t>().swap(runs_);
    bitmap_.Swap(bitmap);
}

bool RunSet::Claim(uint32_t first, uint32_t end) {
    if (first >= end || end > bits_) RESIZER_INTERNAL(90, "run outside the set");
    if (IsBitmap()) {
        if (CountBits(bitmap_.Data(), first, end)) return false;
        bitmap_.SetRange(first, end, true);
        return true;
    }
    auto next = runs_.upper_bound(first);   // the first run starting after `first`
    auto previous = next == runs_.begin() ? runs_.end() : std::prev(next);
    if (previous != runs_.end() && previous->second > first) return false;
    if (next != runs_.end() && next->first < end) return false;
    // With [0, 4) and [6, 8) held, claiming [4, 6) touches both and leaves the single run [0, 8).
    const bool joinsPrevious = previous != runs_.end() && previous->second == first;
    const bool joinsNext = next != runs_.end() && next->first == end;
    if (joinsPrevious) {
        previous->second = joinsNext ? next->second : end;
        if (joinsNext) runs_.erase(next);
    } else if (joinsNext) {
        const uint32_t last = next->second;
        // A map key cannot be changed, so the run is taken out and put back under its lower start.
        runs_.erase(next);
        runs_.emplace_hint(previous == runs_.end() ? runs_.begin() : std::next(previous), first, last);
    } else {
        runs_.emplace_hint(next, first, end);
        // Only this branch adds a node. With 8-byte pointers a run costs 48 bytes, so over 6400
        // blocks (800 bytes) the 17th run, at 816, converts.
        if (runs_.size() * kRunNodeBytes > Bitmap::WordBytes(bits_)) ToBitmap();
    }
    return true;
}

bool RunSet::Test(uint32_t block) const {
    if (IsBitmap()) return bitmap_.Test(block);
    auto next = runs_.upper_bound(block);
    return next != runs_.begin() && std::prev(next)->second > block;
}

bool RunSet::NextRun(uint32_t from, uint32_t* first, uint32_t* end) const {
    if (from >= bits_) return false;
    if (IsBitmap()) {
        const uint32_t start = FindNthSetBit(bitmap_.Data(), from, bits_, 0);
        if (start == kNone32) return false;
        const uint32_t stop = FindNthClearBit(bitmap_.Data(), start, bits_, 0);
        *first = start;
        *end = stop == kNone32 || stop > bits_ ? bits_ : stop;
        return true;
    }
    auto next = runs_.upper_bound(from);
    // `from` lies inside a run: for [10, 20), asking from 15 gives [15, 20), and asking from 20
    // goes on to the next run.
    if (next != runs_.begin() && std::prev(next)->second > from) {
        *first = from;
        *end = std::prev(next)->second;
        return true;
    }
    if (next == runs_.end()) return false;
    *first = next->first;
    *end = next->second;
    return true;
}

}  // namespace resizer
