// A large disk for tests that keeps only the sectors that were touched.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "fdisk/simple_disk.h"

// Keeps a map from sector number to 512 bytes, filled by writes or through Sector, while reads of
// absent sectors give zeros without adding an entry.
class SparseDisk : public Fdisk::SimpleDisk {
public:
    explicit SparseDisk(uint64_t sectors) : sectors_(sectors), geometry_(Fdisk::DefaultGeometry(sectors)) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return geometry_; }
    void SetGeometry(const Fdisk::ChsAddress& g) { geometry_ = g; }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        // Subtracting, once sector is known to be in range, avoids a sum that could wrap: with 100
        // sectors, sector 98 allows a count of 2 and refuses 3.
        if (sector > sectors_ || count > sectors_ - sector) return Common::Error(1, 2, 0x102001);
        uint8_t* b = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i, b += 512) {
            if (op == Fdisk::kIoRead) {
                auto it = data_.find(sector + i);
                if (it == data_.end()) std::memset(b, 0, 512);
                else std::memcpy(b, it->second.data(), 512);
            } else if (op == Fdisk::kIoWrite) {
                std::memcpy(Sector(sector + i), b, 512);
            }
        }
        return Common::Error();
    }
    // Creates a zeroed entry on first use, even if nothing is written; the pointer stays valid as
    // other sectors are added, since map nodes don't move.
    uint8_t* Sector(uint64_t s) {
        std::vector<uint8_t>& v = data_[s];
        if (v.empty()) v.assign(512, 0);
        return v.data();
    }

private:
    uint64_t sectors_;
    Fdisk::ChsAddress geometry_;
    std::map<uint64_t, std::vector<uint8_t>> data_;
};
