// A disk over another that can hold writes back: while holding, every
// written sector is kept in memory and reads see it, so the code above runs
// as if it had reached the disk; the held sectors go to the disk later, in
// an order the caller chooses.  A resizer that must rewrite metadata in
// place uses it to put what is pointed at on the disk before what points at
// it, and the commit point last, without changing how it computes either.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "fdisk/simple_disk.h"

namespace resizer {

class HeldWriteDisk : public Fdisk::SimpleDisk {
public:
    // `limit` bounds the bytes held: past it everything held so far is
    // written (in ascending order) and writes go through from then on, so
    // the result stays right and only the order is lost.
    explicit HeldWriteDisk(Fdisk::SimpleDisk* under, uint64_t limit = uint64_t(512) << 20);

    uint32_t GetSectorSize() const override { return under_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return under_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return under_->GetGeometry(); }
    // Reads see the held sectors; a write while holding is kept, else it
    // goes to the disk and replaces what was held of its sectors; a flush
    // goes to the disk (held sectors are not written by it).
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

    void Hold(bool hold);
    // Holds every sector of the range that is not held yet as the disk has
    // it now, so that the range is released as one run (with the rank its
    // sectors share): a structure spread over the range then reaches the
    // disk in one request.
    Common::Error HoldRange(uint64_t sector, uint64_t count);
    bool Holding() const { return hold_; }
    uint64_t HeldSectors() const;
    // Writes every held sector: in ascending `rank(sector)`, within a rank
    // in ascending sector order, each run of adjacent sectors of one rank
    // as one request; a sector of negative rank stays held.  Stops at the
    // first failed write and returns it; what was written is no longer held.
    Common::Error Release(const std::function<int(uint64_t sector)>& rank);
    Common::Error Release() {
        return Release([](uint64_t) { return 0; });
    }

private:
    Common::Error ReleaseLocked(const std::function<int(uint64_t sector)>& rank);

    Fdisk::SimpleDisk* under_;
    uint64_t limit_;
    bool hold_ = false;
    uint32_t sectorSize_;
    mutable std::mutex lock_;
    std::map<uint64_t, std::vector<uint8_t>> held_;
};

}  // namespace resizer
