// The sector cache every driver reads and writes through: runs of sectors
// held in sector-aligned memory, shared per disk under one byte budget,
// written back by Flush.  A run whose write-back fails stays dirty, so a
// later flush retries it and no data is counted clean that never reached
// the disk.
#define WZT_SOURCE_ID 0x00F50102

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "fsdriver/driver.h"

namespace FsDriver {

// ---- LRU list of the shared cache ------------------------------------------------

void FileSystemCache::LinkTail(CachedRun* run) {
    if (!headReady_) {
        head_.lruNext = head_.lruPrev = &head_;
        headReady_ = true;
    }
    run->lruPrev = head_.lruPrev;
    run->lruNext = &head_;
    head_.lruPrev->lruNext = run;
    head_.lruPrev = run;
}

void FileSystemCache::Unlink(CachedRun* run) {
    if (!run->lruNext) return;
    run->lruPrev->lruNext = run->lruNext;
    run->lruNext->lruPrev = run->lruPrev;
    run->lruNext = run->lruPrev = nullptr;
}

// Cache lock held.  Frees idle runs from the least recently used end until
// the total is within the budget.  A run still dirty after its owner's
// flush is kept: freeing it would lose data.
void FileSystemCache::Evict() {
    if (!headReady_) return;
    FileSystemDriver* owner = nullptr;
    bool ownerWasFlushing = false;
    // An owner's flush writes every dirty run of it that it can: a run still
    // dirty after it is held (its driver orders that write) or its write
    // failed, and flushing again in this pass would only repeat the work.
    std::vector<FileSystemDriver*> flushed;
    auto leaveOwner = [&] {
        if (!owner) return;
        owner->flushing_ = ownerWasFlushing;
        owner->blockLock_.Leave();
        owner = nullptr;
    };
    try {
        CachedRun* run = head_.lruNext;
        while (run != &head_ && byteTotal_ > kBudget) {
            CachedRun* next = run->lruNext;
            if (run->useCount != 0) {
                run = next;
                continue;
            }
            if (run->owner != owner) {
                leaveOwner();
                owner = run->owner;
                owner->blockLock_.Enter();
                ownerWasFlushing = owner->flushing_;
                owner->flushing_ = true;
            }
            if (run->useCount != 0 || ownerWasFlushing) {
                run = next;
                continue;
            }
            if (run->dirty && std::find(flushed.begin(), flushed.end(), owner) == flushed.end()) {
                flushed.push_back(owner);
                try {
                    owner->Flush();
                } catch (const Common::Error& error) {
                    // Eviction runs inside another caller's GetBlocks: the
                    // failure is kept with the driver and the run stays dirty
                    // until a flush that can report it.
                    owner->RecordWriteError(error);
                }
            }
            next = run->lruNext;
            if (!run->dirty) owner->FreeBlock(run);
            run = next;
        }
    } catch (...) {
        leaveOwner();
        throw;
    }
    leaveOwner();
}

// ---- handles -----------------------------------------------------------------------

CacheBlockRef::CacheBlockRef(const CacheBlockRef& other) : run_(other.run_) {
    if (run_) ++run_->useCount;
}

CacheBlockRef::CacheBlockRef(CacheBlockRef&& other) noexcept : run_(other.run_) { other.run_ = nullptr; }

CacheBlockRef& CacheBlockRef::operator=(const CacheBlockRef& other) {
    if (other.run_) ++other.run_->useCount;
    Drop();
    run_ = other.run_;
    return *this;
}

CacheBlockRef& CacheBlockRef::operator=(CacheBlockRef&& other) noexcept {
    if (this != &other) {
        Drop();
        run_ = other.run_;
        other.run_ = nullptr;
    }
    return *this;
}

CacheBlockRef::~CacheBlockRef() { Drop(); }

void CacheBlockRef::Reset() { Drop(); }

size_t CacheBlockRef::ByteSize() const {
    return run_ ? size_t(run_->count) * run_->owner->SectorSize() : 0;
}

void CacheBlockRef::Drop() {
    CachedRun* run = run_;
    run_ = nullptr;
    if (!run) return;
    if (run->useCount > 1) {
        --run->useCount;
        return;
    }
    run->owner->ReleaseBlockRef(run);
}

void CacheBlockRef::PrepareWrite() {
    FileSystemDriver* driver = run_->owner;
    if (driver->modified_) return;
    driver->CommitOverlay();
    Common::Error error = driver->TestWrite(run_);
    if (!error.IsEmpty()) {
        // A caller that goes on after a refused change (a best-effort free)
        // would probe again at its next write and, on a disk that took
        // that one, finish as if nothing had failed: the mount's writes end
        // here, and every later one answers the failure.
        driver->StopWrites(error);
        RaiseFileError(WZT_SITE(1), Common::kErrorReadOnly, error);
    }
    driver->modified_ = true;
}

void CacheBlockRef::MarkDirty() {
    if (run_) run_->dirty = true;
}

void CacheBlockRef::Relocate(uint64_t newFirst) {
    FileSystemDriver* driver = run_->owner;
    Common::CriticalSectionLock lock(driver->blockLock_);
    auto occupied = driver->blocks_.find(newFirst);
    if (occupied != driver->blocks_.end() && occupied->second != run_)
        RaiseFileError(WZT_SITE(7), Common::kErrorWriteFailed);   // two runs may never share a first sector
    driver->blocks_.erase(run_->first);
    run_->first = newFirst;
    driver->blocks_[newFirst] = run_;
    run_->dirty = true;
}

// ---- driver side ---------------------------------------------------------------------

Common::Error FileSystemDriver::DeviceIo(uint32_t operation, uint64_t first, void* buffer, uint64_t count) {
    if (operation == Fdisk::kIoWrite && !stoppedWrites_.IsEmpty()) return stoppedWrites_;
    Common::Error error = device_->Io(operation, volumeStart_ + first, buffer, count);
    if (!error.IsEmpty() && operation == Fdisk::kIoWrite && modified_) OnWriteFailure();
    return error;
}

Common::Error FileSystemDriver::TestWrite(CachedRun* run) {
    // The probe writes back what the disk holds: a run made without
    // reading (one a change overwrites whole) holds zeros until then, and
    // a change that stops after the probe would leave them on the disk.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[size_t(2) * sectorSize_]);
    uint8_t* sector = raw.get() + (sectorSize_ - reinterpret_cast<uintptr_t>(raw.get()) % sectorSize_);
    Common::Error error = DeviceIo(Fdisk::kIoRead, run->first, sector, 1);
    if (!error.IsEmpty()) return error;
    return DeviceIo(Fdisk::kIoWrite, run->first, sector, 1);
}

CacheBlockRef FileSystemDriver::GetBlocks(uint64_t first, uint64_t count, bool noRead) {
    {
        Common::CriticalSectionLock lock(blockLock_);
        auto found = blocks_.find(first);
        if (found != blocks_.end()) {
            ++found->second->useCount;
            return CacheBlockRef(found->second);
        }
    }
    const uint32_t sectors = uint32_t(count);
    const uint64_t allocation = (uint64_t(sectors) + 1) * sectorSize_ + 39;
    auto* run = new CachedRun;
    run->raw = new uint8_t[allocation];
    const uintptr_t rawAddress = reinterpret_cast<uintptr_t>(run->raw);
    const uintptr_t aligned = (rawAddress + sectorSize_ + 39) / sectorSize_ * sectorSize_;
    run->data = run->raw + (aligned - rawAddress);
    run->useCount = 1;
    run->owner = this;
    run->first = first;
    run->count = sectors;
    run->charge = allocation;
    if (!noRead) {
        Common::Error error = DeviceIo(Fdisk::kIoRead, first, run->data, sectors);
        if (!error.IsEmpty()) {
            delete[] run->raw;
            delete run;
            RaiseFileError(WZT_SITE(2), Common::kErrorReadFailed, error);
        }
    } else {
        std::memset(run->data, 0, size_t(sectors) * sectorSize_);
    }
    {
        Common::CriticalSectionLock lock(blockLock_);
        blocks_[first] = run;
    }
    {
        Common::CriticalSectionLock lock(cache_->lock_);
        const uint64_t before = cache_->byteTotal_;
        cache_->byteTotal_ += run->charge;
        if (cache_->byteTotal_ > FileSystemCache::kBudget && before <= FileSystemCache::kBudget) cache_->Evict();
        cache_->LinkTail(run);
    }
    return CacheBlockRef(run);
}

// Block lock and cache lock held.
void FileSystemDriver::FreeBlock(CachedRun* run) {
    blocks_.erase(run->first);
    cache_->byteTotal_ -= run->charge;
    cache_->Unlink(run);
    delete[] run->raw;
    delete run;
}

void FileSystemDriver::ReleaseBlockRef(CachedRun* run) {
    for (;;) {
        {
            Common::CriticalSectionLock cacheLock(cache_->lock_);
            if (cache_->byteTotal_ <= FileSystemCache::kBudget) {
                cache_->Unlink(run);
                cache_->LinkTail(run);
                run->useCount = 0;
                return;
            }
            if (!run->dirty) {
                Common::CriticalSectionLock blockLock(blockLock_);
                FreeBlock(run);
                return;
            }
        }
        try {
            FlushBlocksOnce();
        } catch (const Common::Error& error) {
            // Releasing a handle cannot report: the error stays with the
            // driver and the run stays dirty and cached.
            RecordWriteError(error);
        }
        if (run->dirty) {
            // The flush failed or another flush of this driver is running:
            // keep the run cached instead of trying again and again.
            Common::CriticalSectionLock cacheLock(cache_->lock_);
            cache_->Unlink(run);
            cache_->LinkTail(run);
            run->useCount = 0;
            return;
        }
    }
}

void FileSystemDriver::DiscardBlock(uint64_t first) {
    CachedRun* run = nullptr;
    {
        Common::CriticalSectionLock lock(blockLock_);
        auto found = blocks_.find(first);
        if (found == blocks_.end() || found->second->useCount != 0) return;
        run = found->second;
        blocks_.erase(found);
        run->dirty = false;
    }
    Common::CriticalSectionLock lock(cache_->lock_);
    cache_->byteTotal_ -= run->charge;
    cache_->Unlink(run);
    delete[] run->raw;
    delete run;
}

Common::Error FileSystemDriver::WriteBlock(CachedRun* run, uint64_t first) {
    Common::Error error = DeviceIo(Fdisk::kIoWrite, first, run->data, run->count);
    if (error.IsEmpty()) run->dirty = false;
    return error;
}

Common::Error FileSystemDriver::WriteRunAt(CachedRun* run, uint64_t first) {
    return DeviceIo(Fdisk::kIoWrite, first, run->data, run->count);
}

Common::Error FileSystemDriver::WriteRunsTogether(const std::vector<CachedRun*>& runs) {
    std::unique_ptr<uint8_t[]> raw;
    size_t rawBytes = 0;
    for (size_t k = 0; k < runs.size();) {
        size_t end = k + 1;
        uint64_t sectors = runs[k]->count;
        while (end < runs.size() && runs[end]->first == runs[end - 1]->first + runs[end - 1]->count) {
            sectors += runs[end]->count;
            ++end;
        }
        if (end == k + 1) {
            Common::Error error = WriteBlock(runs[k], runs[k]->first);
            if (!error.IsEmpty()) return error;
            ++k;
            continue;
        }
        // The runs' bytes side by side in one sector-aligned buffer.
        const size_t bytes = size_t(sectors + 1) * sectorSize_;
        if (bytes > rawBytes) {
            raw.reset(new uint8_t[bytes]);
            rawBytes = bytes;
        }
        uint8_t* aligned = raw.get() + (sectorSize_ - reinterpret_cast<uintptr_t>(raw.get()) % sectorSize_);
        uint8_t* at = aligned;
        for (size_t n = k; n < end; ++n) {
            std::memcpy(at, runs[n]->data, size_t(runs[n]->count) * sectorSize_);
            at += size_t(runs[n]->count) * sectorSize_;
        }
        Common::Error error = DeviceIo(Fdisk::kIoWrite, runs[k]->first, aligned, sectors);
        if (!error.IsEmpty()) return error;
        for (size_t n = k; n < end; ++n) runs[n]->dirty = false;
        k = end;
    }
    return Common::Error();
}

CachedRun* FileSystemDriver::FindCovering(uint64_t sector) {
    auto next = blocks_.upper_bound(sector);
    if (next == blocks_.begin()) return nullptr;
    CachedRun* run = std::prev(next)->second;
    return sector - run->first < run->count ? run : nullptr;
}

CachedRun* FileSystemDriver::NextAfter(uint64_t sector) {
    auto next = blocks_.upper_bound(sector);
    return next == blocks_.end() ? nullptr : next->second;
}

void FileSystemDriver::ReadSectorsDirect(uint8_t* buffer, uint64_t first, uint64_t count) {
    while (count) {
        uint64_t n = count;
        {
            Common::CriticalSectionLock lock(blockLock_);
            if (CachedRun* run = FindCovering(first)) {
                n = std::min<uint64_t>(run->first + run->count - first, count);
                std::memcpy(buffer, run->data + (first - run->first) * sectorSize_, size_t(n * sectorSize_));
                buffer += n * sectorSize_;
                first += n;
                count -= n;
                continue;
            }
            if (CachedRun* next = NextAfter(first)) n = std::min(n, next->first - first);
        }
        Common::Error error = DeviceIo(Fdisk::kIoRead, first, buffer, n);
        if (!error.IsEmpty()) RaiseFileError(WZT_SITE(3), Common::kErrorReadFailed, error);
        buffer += n * sectorSize_;
        first += n;
        count -= n;
    }
}

void FileSystemDriver::ReadSectors(void* buffer, uint64_t first, uint64_t count, uint64_t unit, uint64_t unitBase) {
    if (count == 0) return;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (reinterpret_cast<uintptr_t>(bytes) % sectorSize_ == 0) {
        ReadSectorsDirect(bytes, first, count);
        return;
    }
    if (unit == 0) unit = 1;
    const uint64_t lastUnit = unitBase + (first - unitBase + count - 1) / unit * unit;
    if (first < lastUnit) {
        const uint64_t n = lastUnit - first;
        uint8_t* aligned = bytes + sectorSize_ - reinterpret_cast<uintptr_t>(bytes) % sectorSize_;
        ReadSectorsDirect(aligned, first, n);
        std::memmove(bytes, aligned, size_t(n * sectorSize_));
        bytes += n * sectorSize_;
        first += n;
        count -= n;
    }
    CacheBlockRef block = GetBlocks(lastUnit, unit);
    const uint64_t offset = (first - lastUnit) * sectorSize_;
    if (block.ByteSize() < offset + count * sectorSize_) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    std::memcpy(bytes, block.Data() + offset, size_t(count * sectorSize_));
}

void FileSystemDriver::ReadBytes(void* buffer, uint64_t first, uint64_t offset, uint32_t count) {
    if (count == 0) return;
    first += offset / sectorSize_;
    offset %= sectorSize_;
    const uint64_t sectors = (offset + count + sectorSize_ - 1) / sectorSize_;
    // An aligned bounce buffer, so that the sectors are read straight into
    // it: on the stack for pieces of the common cluster sizes.
    uint8_t local[20 << 10];
    std::unique_ptr<uint8_t[]> heap;
    const size_t bytes = size_t(sectors + 1) * sectorSize_;
    if (bytes > sizeof local) heap.reset(new uint8_t[bytes]);
    uint8_t* raw = heap ? heap.get() : local;
    uint8_t* aligned = raw + (sectorSize_ - reinterpret_cast<uintptr_t>(raw) % sectorSize_);
    ReadSectorsDirect(aligned, first, sectors);
    std::memcpy(buffer, aligned + offset, count);
}

void FileSystemDriver::WriteSectors(const void* buffer, uint64_t first, uint64_t count) {
    auto* bytes = static_cast<const uint8_t*>(buffer);
    while (count) {
        uint64_t n = count;
        bool written = false;
        {
            Common::CriticalSectionLock lock(blockLock_);
            if (CachedRun* run = FindCovering(first)) {
                if (!modified_) {
                    Common::Error error = TestWrite(run);
                    if (!error.IsEmpty()) {
                        StopWrites(error);
                        RaiseFileError(WZT_SITE(5), Common::kErrorReadOnly, error);
                    }
                    modified_ = true;
                }
                n = std::min<uint64_t>(run->first + run->count - first, count);
                std::memcpy(run->data + (first - run->first) * sectorSize_, bytes, size_t(n * sectorSize_));
                run->dirty = true;
                written = true;
            } else if (CachedRun* next = NextAfter(first)) {
                n = std::min(n, next->first - first);
            }
        }
        if (!written) {
            Common::Error error = DeviceIo(Fdisk::kIoWrite, first, const_cast<uint8_t*>(bytes), n);
            if (!error.IsEmpty()) RaiseFileError(WZT_SITE(6), Common::kErrorWriteFailed, error);
            modified_ = true;
        }
        bytes += n * sectorSize_;
        first += n;
        count -= n;
    }
}

}  // namespace FsDriver
