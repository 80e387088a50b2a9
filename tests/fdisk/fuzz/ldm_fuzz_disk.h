// One disk of the dynamic-disk fuzzers in a compact form: its sector 0,
// its sector 6 (the PRIVHEAD) and the sectors of its private region,
// wherever the PRIVHEAD places that region; every other sector reads as
// zeros and takes no writes.  The layer below is made from sector 0's MBR
// entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"

class LdmMappedDisk : public Fdisk::SimpleDisk {
public:
    LdmMappedDisk(const uint8_t* data, size_t size) : bytes_(data, data + size) {
        bytes_.resize((bytes_.size() + 511) / 512 * 512 + 1024, 0);
        privateStart_ = 0;
        if (bytes_.size() >= 1024)
            for (int i = 0; i < 8; ++i) privateStart_ = privateStart_ << 8 | bytes_[512 + 0x12B + i];
        privateStart_ %= 1u << 30;   // a disk of at most half a terabyte
        sectors_ = privateStart_ + bytes_.size() / 512 + 64;
    }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::DefaultGeometry(sectors_); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (sector >= sectors_ || count > sectors_ - sector) return Fdisk::Error(1, 1, Fdisk::kErrInvalidIo);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count; ++i, out += 512) {
            uint8_t* place = Place(sector + i);
            if (operation == Fdisk::kIoRead) {
                if (place) std::memcpy(out, place, 512);
                else std::memset(out, 0, 512);
            } else if (operation == Fdisk::kIoWrite && place) {
                std::memcpy(place, out, 512);
            }
        }
        return Common::Error();
    }

private:
    uint8_t* Place(uint64_t sector) {
        if (sector == 0) return &bytes_[0];
        if (sector == 6) return &bytes_[512];
        const uint64_t stored = bytes_.size() / 512 - 2;
        if (sector >= privateStart_ && sector - privateStart_ < stored) return &bytes_[(sector - privateStart_ + 2) * 512];
        return nullptr;
    }
    std::vector<uint8_t> bytes_;
    uint64_t privateStart_ = 0;
    uint64_t sectors_ = 0;
};

class LdmFuzzDisk : public Fdisk::Disk {
public:
    LdmFuzzDisk(uint32_t id, const uint8_t* data, size_t size) : Disk(id), io_(data, size) {}
    Common::Error Refresh() override { return Common::Error(); }
    Fdisk::SimpleDisk* GetSimpleDisk() override { return &io_; }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }

private:
    LdmMappedDisk io_;
};

// The MBR partitions of `disk`'s sector 0 as the layer below (portion ids
// from 100).
inline void AddFuzzLowerLayer(LdmFuzzDisk& disk, uint32_t diskId, Fdisk::Layer& layer) {
    uint8_t sector0[512];
    Common::DropError(disk.GetSimpleDisk()->Read(0, sector0, 1));   // the mapped disk always has sector 0
    uint32_t portionId = 100;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = sector0 + 446 + 16 * i;
        Fdisk::MbrEntryData entry;
        entry.type = e[4];
        entry.relativeStart = uint32_t(e[8] | e[9] << 8 | e[10] << 16 | uint32_t(e[11]) << 24);
        entry.length = uint32_t(e[12] | e[13] << 8 | e[14] << 16 | uint32_t(e[15]) << 24);
        if (!entry.type || !entry.length) continue;
        auto location = std::make_unique<Fdisk::MbrLocation>(diskId, entry.relativeStart, entry.length, entry,
                                                              disk.GetSimpleDisk());
        layer.emplace(portionId++, Fdisk::PSPortion(1, false, std::move(location), 0));
    }
}
