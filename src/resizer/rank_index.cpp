/*
 * Answers count and select queries over a RankSource from running totals, one per group of 128
 * positions. The constructor scans the source once to build prefix_. Queries then settle empty and
 * full groups by arithmetic and go back to the source only for mixed ones. The index holds a bare
 * pointer and its totals are never refreshed, so the source must outlive it and keep its contents.
 */
#include "resizer/rank_index.h"

#include <algorithm>

namespace resizer {

namespace {
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// All ones doubles as the "none" result, so positions too large for 32 bits collapse into it.
uint32_t Clamp32(uint64_t v) { return v >= kAllOnes ? kAllOnes : uint32_t(v); }
}  // namespace

uint32_t RankSource::RawCount(uint32_t from, uint32_t to) const {
    uint32_t count = 0;
    for (uint32_t p = from; p < to; ++p) count += IsSet(p);
    return count;
}

uint32_t RankSource::RawSelect(uint32_t from, uint32_t to, uint32_t n) const {
    for (uint32_t p = from; p < to; ++p) {
        if (IsSet(p)) {
            if (n == 0) return p;
            --n;
        }
    }
    return kAllOnes;
}

uint32_t RankSource::RawSelectClear(uint32_t from, uint32_t n) const {
    uint64_t p = from;
    for (; p < High(); ++p) {
        if (!IsSet(uint32_t(p))) {
            if (n == 0) return uint32_t(p);
            --n;
        }
    }
    // Everything from High() on is clear, so the remaining n is simply added. With High() at 300
    // and 5 clear positions still to skip, the answer is 305.
    return Clamp32(p + n);
}

RankIndex::RankIndex(const RankSource* source) : source_(source), lo_(source->Low()), hi_(source->High()) {
    if (hi_ < lo_) hi_ = lo_;
    // One entry beyond the group totals lets Select and SelectFree read prefix_[g + 1] even when
    // the end falls on a group boundary. For 256 positions there are two groups and four entries.
    const size_t groups = size_t((hi_ - lo_) / 128) + 2;
    ReserveMapped(prefix_, groups);
    prefix_.assign(groups, 0);
    uint32_t total = 0;
    size_t g = 0;
    for (uint64_t start = lo_; start < hi_; start += 128, ++g) {
        uint32_t end = uint32_t(std::min<uint64_t>(start + 128, hi_));
        uint32_t c = source_->RawCount(uint32_t(start), end);
        // A short last group that is entirely set counts as 128, so that a difference of 128 means
        // "full" for it too. With 300 positions, the last 44 all set add 128. The final total can
        // therefore exceed the true count.
        total += c == end - start ? 128 : c;
        prefix_[g + 1] = total;
    }
    for (size_t k = g + 1; k < prefix_.size(); ++k) prefix_[k] = total;
}

uint32_t RankIndex::SmallCount(uint32_t a, uint32_t b) const {
    if (a >= b) return 0;
    uint32_t i = (a - lo_) / 128;
    uint32_t k = uint32_t((uint64_t(b) - lo_ + 127) / 128);
    if (k >= prefix_.size()) k = uint32_t(prefix_.size() - 1);
    // The difference covers every group touched by [a, b), not just the range itself, so only its
    // two extremes are conclusive: zero means nothing is set, the maximum means everything is.
    uint32_t diff = prefix_[k] - prefix_[i];
    if (diff == 0) return 0;
    if (diff == 128 * (k - i)) return b - a;
    return source_->RawCount(a, b);
}

uint32_t RankIndex::Count(uint32_t from, uint32_t to) const {
    from = std::max(from, lo_);
    to = std::min(to, hi_);
    if (from >= to) return 0;
    if (to - from < 128) return SmallCount(from, to);
    // Rounds from up and to down to group boundaries. With lo_ 0, the range 100 to 400 gives
    // groups 1 and 3: the ends 100-128 and 384-400 go through SmallCount and the middle is
    // prefix_[3] - prefix_[1]. An overstated short last group never enters this difference.
    uint32_t firstGroup = uint32_t((uint64_t(from) - lo_ + 127) / 128);
    uint32_t lastGroup = (to - lo_) / 128;
    uint32_t count = 0;
    if ((from - lo_) % 128) count += SmallCount(from, lo_ + firstGroup * 128);
    if ((to - lo_) % 128) count += SmallCount(lo_ + lastGroup * 128, to);
    if (lastGroup > firstGroup) count += prefix_[lastGroup] - prefix_[firstGroup];
    return count;
}

uint32_t RankIndex::Select(uint32_t from, uint32_t n, uint32_t to) const {
    from = std::max(from, lo_);
    to = std::min(to, hi_);
    if (from >= to) return kAllOnes;
    // Handles a start inside a group separately, because the search below needs from on a group
    // boundary.
    if ((from - lo_) % 128) {
        uint32_t g = (from - lo_) / 128;
        uint32_t h = uint32_t(std::min<uint64_t>(to, uint64_t(lo_) + uint64_t(g + 1) * 128));
        uint32_t d = h - from;
        uint32_t step = prefix_[g + 1] - prefix_[g];
        if (step == 128) {
            if (n < d) return from + n;
            n -= d;
        } else if (step != 0) {
            if (n < d) {
                uint32_t found = source_->RawSelect(from, h, n);
                if (found != kAllOnes) return found;
            }
            // Cannot wrap: either n is at least the window's length, or RawSelect failed because
            // the window holds no more than n set positions.
            n -= source_->RawCount(from, h);
        }
        if (h >= to) return kAllOnes;
        from = h;
    }
    uint32_t i0 = (from - lo_) / 128;
    uint32_t i1 = std::min<uint32_t>((to - lo_) / 128, uint32_t(prefix_.size() - 2));
    if (uint64_t(n) >= uint64_t(prefix_[i1 + 1]) - prefix_[i0]) return kAllOnes;
    uint64_t target = uint64_t(n) + prefix_[i0];
    uint32_t low = i0, high = i1;
    // Finds the last group whose preceding total does not exceed target; the wanted position lies
    // in it.
    while (low < high) {
        uint32_t mid = (low + high + 1) / 2;
        if (target < prefix_[mid]) high = mid - 1;
        else low = mid;
    }
    uint32_t g = low;
    uint32_t rest = uint32_t(target - prefix_[g]);
    uint64_t p = uint64_t(lo_) + uint64_t(g) * 128;
    // The check against to is also needed because a short full group was counted as 128.
    if (prefix_[g + 1] - prefix_[g] == 128) return p + rest < to ? uint32_t(p + rest) : kAllOnes;
    return source_->RawSelect(uint32_t(p), uint32_t(std::min<uint64_t>(to, p + 128)), rest);
}

uint32_t RankIndex::SelectFree(uint32_t from, uint32_t n) const {
    if (from >= hi_) return Clamp32(uint64_t(from) + n);
    if (from % 128) {
        uint32_t h = uint32_t(std::min<uint64_t>(hi_, (uint64_t(from) / 128 + 1) * 128));
        uint32_t free = (h - from) - SmallCount(from, h);
        if (n < free) return free == h - from ? from + n : source_->RawSelectClear(from, n);
        n -= free;
        from = h;
        if (from >= hi_) return Clamp32(uint64_t(from) + n);
    }
    // Counts clear positions from 0: those before from, plus n. The clear positions before group g
    // number 128 * g - prefix_[g], which the search compares with target.
    uint64_t target = uint64_t(n) + 128ull * (from / 128) - prefix_[from / 128];
    uint32_t low = from / 128, high = std::min<uint32_t>(hi_ / 128, uint32_t(prefix_.size() - 2));
    while (low < high) {
        uint32_t mid = (low + high + 1) / 2;
        if (target < 128ull * mid - prefix_[mid]) high = mid - 1;
        else low = mid;
    }
    uint32_t g = low;
    // In a group with nothing set, adding the set positions before it gives the answer directly.
    // If group 0 is full and group 1 empty, n = 5 from 0 yields 5 + 128 = 133. This also holds
    // past hi_, where everything is clear.
    if (prefix_[g + 1] == prefix_[g]) return Clamp32(target + prefix_[g]);
    return source_->RawSelectClear(g * 128, uint32_t(target + prefix_[g] - 128ull * g));
}

}  // namespace resizer
