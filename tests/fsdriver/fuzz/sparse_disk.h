// A disk of 512-byte sectors for the mount fuzzers that reads the input,
// zeros behind it, and what was written: no volume-sized buffer to fill on
// every run, so that a volume may be larger than the input by far.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>

#include "common/error.h"
#include "fdisk/simple_disk.h"

class SparseDisk : public Fdisk::SimpleDisk {
public:
    SparseDisk(const uint8_t* data, size_t size, uint64_t sectors) : data_(data), size_(size), sectors_(sectors) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return {}; }
    // Sector `sector` reads as the 512 bytes at `bytes` until it is written.
    void Substitute(uint64_t sector, const uint8_t* bytes) { substitutes_[sector] = bytes; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoFlush) return {};
        if (sector >= sectors_ || count > sectors_ - sector) return Common::Error(1, 0xF5F5F5, Common::kErrorReadFailed);
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (uint64_t s = sector; s < sector + count; ++s, bytes += 512) {
            if (operation == Fdisk::kIoWrite) {
                std::memcpy(written_[s].data(), bytes, 512);
                continue;
            }
            auto found = written_.find(s);
            auto substitute = substitutes_.find(s);
            if (found != written_.end()) {
                std::memcpy(bytes, found->second.data(), 512);
            } else if (substitute != substitutes_.end()) {
                std::memcpy(bytes, substitute->second, 512);
            } else {
                std::memset(bytes, 0, 512);
                if (s * 512 < size_) std::memcpy(bytes, data_ + s * 512, std::min<size_t>(512, size_ - s * 512));
            }
        }
        return {};
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t sectors_;
    std::map<uint64_t, const uint8_t*> substitutes_;
    std::map<uint64_t, std::array<uint8_t, 512>> written_;
};
