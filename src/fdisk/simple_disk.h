// The sector I/O interface through which every driver, volume and file
// system reads and writes, and the plain disks behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/chs.h"

namespace Fdisk {

enum IoOperation : uint32_t {
    kIoRead = 2,
    kIoWrite = 3,
    kIoFlush = 4,
};

class SimpleDisk {
public:
    virtual ~SimpleDisk() = default;
    virtual uint32_t GetSectorSize() const = 0;
    virtual uint64_t GetLastSector() const = 0;
    // Sectors per track, highest head and highest cylinder.
    virtual ChsAddress GetGeometry() const = 0;
    // One request: operation code, first sector, buffer of count sectors.
    // Returns the empty error on success.
    virtual Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) = 0;
    // Device-specific requests; none are known here.
    virtual Common::Error Ioctl(uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize);

    Common::Error Read(uint64_t sector, void* buffer, uint64_t count) {
        return Io(kIoRead, sector, buffer, count);
    }
    Common::Error Write(uint64_t sector, const void* buffer, uint64_t count) {
        return Io(kIoWrite, sector, const_cast<void*>(buffer), count);
    }
};

// The geometry the engine assumes for a disk of `sectors` sectors when the
// device reports none: 63 sectors per track, 255 heads, the cylinder of the
// last sector as the highest one.
ChsAddress DefaultGeometry(uint64_t sectors, uint8_t sectorsPerTrack = 63, uint8_t highestHead = 254);

// A heap byte buffer whose start is aligned to a power of two, zeroed
// unless asked not to be (a buffer whose every byte is written before it is
// read costs only the pages it touches).  Allocation failure raises
// Fdisk::Error 0x100405.
class AlignedBuffer {
public:
    enum class Fill { kZeroed, kUninitialized };
    AlignedBuffer() = default;
    AlignedBuffer(size_t size, size_t alignment, Fill fill = Fill::kZeroed);
    AlignedBuffer(AlignedBuffer&&) noexcept = default;
    AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> storage_;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A disk over a memory buffer (tests, scratch images).
class MemoryDisk : public SimpleDisk {
public:
    MemoryDisk(uint64_t sectors, uint32_t sectorSize = 512);
    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    std::vector<uint8_t>& Bytes() { return bytes_; }
    void SetGeometry(const ChsAddress& g) { geometry_ = g; }

private:
    uint64_t sectors_;
    uint32_t sectorSize_;
    ChsAddress geometry_;
    std::vector<uint8_t> bytes_;
};

// A disk over an image file.  The file's size, rounded down to whole
// sectors, is the disk's size.  Transfers may come from several threads at
// once: each positions the file and moves its bytes as one step.
class ImageDisk : public SimpleDisk {
public:
    ImageDisk() = default;
    ~ImageDisk() override;
    ImageDisk(const ImageDisk&) = delete;
    ImageDisk& operator=(const ImageDisk&) = delete;

    // Opens `path` (UTF-8); an error when it cannot be opened or holds no
    // whole sector.
    Common::Error Open(const std::string& path, bool readOnly, uint32_t sectorSize = 512);
    void Close();

    uint32_t GetSectorSize() const override { return sectorSize_; }
    uint64_t GetLastSector() const override { return sectors_ ? sectors_ - 1 : 0; }
    ChsAddress GetGeometry() const override { return geometry_; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;
    void SetGeometry(const ChsAddress& g) { geometry_ = g; }

private:
    std::mutex lock_;
    std::FILE* file_ = nullptr;
    bool readOnly_ = true;
    uint32_t sectorSize_ = 512;
    uint64_t sectors_ = 0;
    ChsAddress geometry_;
};

}  // namespace Fdisk
