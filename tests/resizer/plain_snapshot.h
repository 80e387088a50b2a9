// A disk seen as a volume snapshot that reports no open files: what the
// block maps and the chunks of a save need of the platform, over an image or
// a memory disk.  The sectors in `changes` are reported, once each and in
// that order, as about to change.
#pragma once

#include <cstdint>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fdisk/snapshot_volume.h"

namespace resizer_test {

class PlainSnapshot : public Fdisk::SnapshotVolume {
public:
    explicit PlainSnapshot(Fdisk::SimpleDisk* inner) : inner_(inner) {}
    uint32_t GetSectorSize() const override { return inner_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        return inner_->Io(op, sector, buffer, count);
    }
    Common::Error Prepare(uint32_t) override { return Common::Error(); }
    Common::Error SetBitmap(uint64_t, uint32_t, uint64_t, const uint8_t*) override { return Common::Error(); }
    Common::Error GetReadInfo(SnapshotVolume*& volume, uint64_t& sector) override {
        volume = nullptr;
        sector = ~uint64_t(0);
        if (next < changes.size()) {
            volume = this;
            sector = changes[next++];
        }
        return Common::Error();
    }
    Common::Error GetVolumeStat(uint64_t& counter) override {
        counter = 0;
        return Common::Error();
    }
    bool IsDirectKind() const override { return false; }
    bool IsSnapshotKind() const override { return true; }
    uint32_t GetBlockSectors() const override { return 1; }
    int32_t GetUnusedAnswer() const override { return 0; }
    Common::Error AllocateMemory(size_t, void*&) override { return Common::Error(); }
    Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) override {
        ids.clear();
        return Common::Error();
    }

    std::vector<uint64_t> changes;
    size_t next = 0;

private:
    Fdisk::SimpleDisk* inner_;
};

}  // namespace resizer_test
