/*
 * Answers sector reads from a per-device map that holds good for one value of a process-wide
 * counter. Read brings the map up to date, copies what it holds and fetches the rest; a writer
 * calls WriteStarts before the device write and hands its answer to Written afterwards. The
 * counter is atomic but the map has no lock here, so calls on one cache must not overlap.
 */
#include "engine/sector_cache.h"

#include <atomic>
#include <cstring>
#include <iterator>

namespace Engine {

namespace {

// Moved on by every write and every reported change, from any thread (the
// library reports changes on its own).
std::atomic<uint64_t> g_generation{1};

}  // namespace

uint64_t SectorCache::WriteStarts() { return g_generation.fetch_add(1); }

void SectorCache::Forget() { g_generation.fetch_add(1); }

void SectorCache::CatchUp() {
    const uint64_t now = g_generation.load();
    if (generation_ == now) return;
    sectors_.clear();
    generation_ = now;
}

void SectorCache::Keep(uint64_t sector, const uint8_t* data) {
    // With 512-byte sectors the limit is 8192 sectors; the next Keep then empties the whole map
    // first.
    if (sectors_.size() * sectorSize_ >= kCapacityBytes) sectors_.clear();
    std::unique_ptr<uint8_t[]>& slot = sectors_[sector];
    if (!slot) slot.reset(new uint8_t[sectorSize_]);
    std::memcpy(slot.get(), data, sectorSize_);
}

Common::Error SectorCache::Read(uint64_t first, uint64_t count, uint8_t* buffer, const Fetch& fetch) {
    if (count > kMaxCachedRequest || sectorSize_ == 0) return fetch(first, count, buffer);
    CatchUp();
    uint64_t at = 0;
    while (at < count) {
        auto held = sectors_.find(first + at);
        if (held != sectors_.end()) {
            std::memcpy(buffer + at * sectorSize_, held->second.get(), sectorSize_);
            ++at;
            continue;
        }
        // Missing neighbours are fetched together: of 8 sectors with 2 and 3 held, the fetches are
        // 0-1 and 4-7.
        uint64_t end = at + 1;
        while (end < count && sectors_.find(first + end) == sectors_.end()) ++end;
        Common::Error read = fetch(first + at, end - at, buffer + at * sectorSize_);
        if (!read.IsEmpty()) return read;
        // A change reported while the device read leaves what it read
        // uncertain: it is answered, not kept.
        if (g_generation.load() == generation_)
            for (uint64_t s = at; s < end; ++s) Keep(first + s, buffer + s * sectorSize_);
        at = end;
    }
    return Common::Error();
}

void SectorCache::Written(uint64_t first, uint64_t count, const uint8_t* data, bool succeeded, uint64_t started) {
    // If the cache stood at 7, WriteStarts answered 7 and left 8. Finding 9 here means something
    // else changed too, so everything goes.
    const bool onlyThisWrite = generation_ == started && g_generation.load() == started + 1;
    if (onlyThisWrite) {
        if (count <= sectors_.size()) {
            for (uint64_t s = 0; s < count; ++s) sectors_.erase(first + s);
        } else {
            // A sector below the range wraps to a huge unsigned difference, so one comparison
            // tests both ends.
            for (auto it = sectors_.begin(); it != sectors_.end();)
                it = it->first - first < count ? sectors_.erase(it) : std::next(it);
        }
        generation_ = started + 1;
    } else {
        sectors_.clear();
        generation_ = g_generation.load();
    }
    if (!succeeded || count > kMaxCachedRequest || generation_ != g_generation.load()) return;
    for (uint64_t s = 0; s < count; ++s) Keep(first + s, data + s * sectorSize_);
}

}  // namespace Engine
