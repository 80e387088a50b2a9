// Sectors the engine read in this run, kept so that a request for them is
// answered from memory while nobody wrote since.  The engine's steps read
// the same tables and boot sectors again and again (every probe, rescan and
// signature check starts at sector 0), each through the raw-disk library.
//
// One cache per device object.  Every write of the process through the
// library, and every change the library reports, moves a process-wide
// generation on: a cache of an older generation is emptied before its next
// answer, so a write through a volume is never hidden by a cached copy of
// its drive (or the other way round).  A device's own successful write
// keeps what it wrote.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "common/error.h"

namespace Engine {

class SectorCache {
public:
    // Reads `count` sectors from `first` into the buffer, whole or failing.
    using Fetch = std::function<Common::Error(uint64_t first, uint64_t count, uint8_t* buffer)>;

    // Requests of more sectors than this go straight to the device: they are
    // file data, read once, not the tables read again and again.
    static constexpr uint64_t kMaxCachedRequest = 64;
    // The bytes one cache may hold before it starts afresh.
    static constexpr size_t kCapacityBytes = 4u << 20;

    explicit SectorCache(uint32_t sectorSize) : sectorSize_(sectorSize) {}

    // The sectors from memory where it holds them; the runs it does not
    // hold from `fetch`, one request per run, kept afterwards.  A failed
    // fetch is the answer (what the buffer holds then is undefined).
    Common::Error Read(uint64_t first, uint64_t count, uint8_t* buffer, const Fetch& fetch);
    // Called before a write through this device: every other cache
    // forgets.  The answer goes to `Written`.
    static uint64_t WriteStarts();
    // After the device's write of `count` sectors from `first`: kept as
    // written when it succeeded, forgotten when it failed; the rest of this
    // cache stays when nothing else was written or changed since it was
    // last brought up to date.
    void Written(uint64_t first, uint64_t count, const uint8_t* data, bool succeeded, uint64_t started);
    // Something may have changed the devices' sectors (a change the library
    // reports, a fresh MBR): every cache starts afresh.
    static void Forget();

    size_t SectorsHeld() const { return sectors_.size(); }
    uint32_t SectorSize() const { return sectorSize_; }

private:
    void CatchUp();
    void Keep(uint64_t sector, const uint8_t* data);

    uint32_t sectorSize_;
    uint64_t generation_ = 0;
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> sectors_;
};

}  // namespace Engine
