/*
 * Keeps written sectors in an ordered map from sector number to one sector's bytes, and writes
 * them to the disk below when released. A read goes to the disk first and is then overlaid from
 * the map, so the map wins wherever both have a sector. A write either lands in the map or goes
 * through and drops the map's copies. One mutex guards these paths, and ReleaseLocked is separate
 * from Release so that Io can call it with the lock already taken.
 */
#include "resizer/held_writes.h"

#include <algorithm>
#include <cstring>

namespace resizer {

HeldWriteDisk::HeldWriteDisk(Fdisk::SimpleDisk* under, uint64_t limit)
    : under_(under), limit_(limit), sectorSize_(under->GetSectorSize()) {}

void HeldWriteDisk::Hold(bool hold) {
    std::lock_guard<std::mutex> guard(lock_);
    hold_ = hold;
}

Common::Error HeldWriteDisk::HoldRange(uint64_t sector, uint64_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<uint8_t> bytes(sectorSize_);
    for (uint64_t s = sector; s < sector + count; ++s) {
        // A held copy may be newer than the disk's, so reading the sector again would lose a
        // pending write.
        if (held_.count(s)) continue;
        Common::Error error = under_->Io(Fdisk::kIoRead, s, bytes.data(), 1);
        if (!error.IsEmpty()) return error;
        held_[s] = bytes;
    }
    return {};
}

uint64_t HeldWriteDisk::HeldSectors() const {
    std::lock_guard<std::mutex> guard(lock_);
    return held_.size();
}

Common::Error HeldWriteDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    std::lock_guard<std::mutex> guard(lock_);
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    if (operation == Fdisk::kIoRead) {
        Common::Error error = under_->Io(operation, sector, buffer, count);
        if (!error.IsEmpty()) return error;
        // Starting at lower_bound makes the key at least `sector`, so the subtraction cannot wrap.
        for (auto it = held_.lower_bound(sector); it != held_.end() && it->first - sector < count; ++it)
            std::memcpy(bytes + (it->first - sector) * sectorSize_, it->second.data(), sectorSize_);
        return {};
    }
    if (operation != Fdisk::kIoWrite) return under_->Io(operation, sector, buffer, count);
    if (!hold_) {
        Common::Error error = under_->Io(operation, sector, buffer, count);
        if (!error.IsEmpty()) return error;
        // Dropped once the disk has the new data; a stale copy would hide it from reads and
        // overwrite it at the next release.
        held_.erase(held_.lower_bound(sector), held_.lower_bound(sector + count));
        return {};
    }
    // Written as a subtraction because sector + count could overflow.
    if (count > GetLastSector() + 1 || sector > GetLastSector() + 1 - count)
        return under_->Io(operation, sector, buffer, count);  // the disk answers the bad request
    for (uint64_t k = 0; k < count; ++k) {
        std::vector<uint8_t>& copy = held_[sector + k];
        copy.assign(bytes + k * sectorSize_, bytes + (k + 1) * sectorSize_);
    }
    if (held_.size() * uint64_t(sectorSize_) > limit_) {
        hold_ = false;
        return ReleaseLocked([](uint64_t) { return 0; });
    }
    return {};
}

Common::Error HeldWriteDisk::Release(const std::function<int(uint64_t sector)>& rank) {
    std::lock_guard<std::mutex> guard(lock_);
    return ReleaseLocked(rank);
}

Common::Error HeldWriteDisk::ReleaseLocked(const std::function<int(uint64_t sector)>& rank) {
    std::map<int, std::vector<uint64_t>> byRank;
    for (const auto& entry : held_) {
        // The map is walked in ascending order, so each rank's list comes out sorted.
        const int r = rank(entry.first);
        if (r >= 0) byRank[r].push_back(entry.first);
    }
    for (const auto& group : byRank) {
        const std::vector<uint64_t>& sectors = group.second;
        for (size_t i = 0; i < sectors.size();) {
            // Sectors 5, 6, 7 and 9 give a run of three, then a run of one; a run stops at 65536
            // sectors.
            size_t n = 1;
            while (i + n < sectors.size() && sectors[i + n] == sectors[i] + n && n < 65536) ++n;
            // Aligned as the processors' own buffers: unbuffered devices need it.
            Fdisk::AlignedBuffer run(n * size_t(sectorSize_), 4096, Fdisk::AlignedBuffer::Fill::kUninitialized);
            for (size_t k = 0; k < n; ++k)
                std::memcpy(run.Data() + k * sectorSize_, held_[sectors[i + k]].data(), sectorSize_);
            Common::Error error = under_->Io(Fdisk::kIoWrite, sectors[i], run.Data(), n);
            if (!error.IsEmpty()) return error;
            // Erased after the write succeeded, so a release that failed can be repeated with what
            // is left.
            for (size_t k = 0; k < n; ++k) held_.erase(sectors[i + k]);
            i += n;
        }
    }
    return {};
}

}  // namespace resizer
