/*
 * Provides the sector disks over memory and over an image file, with the default geometry and
 * aligned buffer they and their callers use. Both disks turn a sector request into a byte offset
 * and length through one bounds check, then copy memory or make a positional file transfer. An
 * image disk must be opened first; until then, and after Close, its Io answers offline. Its Io
 * calls run one at a time under a mutex.
 */
#include "fdisk/simple_disk.h"

#include <cstring>
#include <new>

#include "common/large_file.h"
#include "common/text.h"
#include "fdisk/fdisk_error.h"

#define WZT_SOURCE_ID 0x5D1C0001

namespace Fdisk {

namespace {

// Offsets above INT64_MAX are refused before the cast, which would otherwise make them negative.
bool Seek(std::FILE* f, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && Common::LargeFile::Seek(f, int64_t(offset), SEEK_SET);
}

uint64_t Tell(std::FILE* f) { return uint64_t(Common::LargeFile::Tell(f)); }

// The size of a request in bytes, or false when it does not fit the disk.
bool RequestBytes(uint64_t sector, uint64_t count, uint64_t sectors, uint32_t sectorSize,
                  uint64_t& offset, size_t& bytes) {
    // Written as a subtraction so that sector + count cannot wrap. On 100 sectors of 512 bytes,
    // sector 98 with count 2 gives offset 50176 and 1024 bytes; count 3 is refused.
    if (sector > sectors || count > sectors - sector) return false;
    // Matters where size_t is 32 bits: a count valid for the disk may still exceed what memory can
    // address.
    if (count > SIZE_MAX / sectorSize) return false;
    offset = sector * sectorSize;
    bytes = size_t(count) * sectorSize;
    return true;
}

}  // namespace

Common::Error SimpleDisk::Ioctl(uint32_t, void*, uint32_t, void*, uint32_t) {
    return Fdisk::Error(WZT_SITE(1), kErrNotImplemented);
}

ChsAddress DefaultGeometry(uint64_t sectors, uint8_t spt, uint8_t hh) {
    ChsAddress g;
    g.sector = spt;
    g.head = hh;
    // Heads are numbered from 0, hence the + 1. The defaults give 63 * 255 = 16065 sectors per
    // cylinder, so 16065 sectors end in cylinder 0 and 16066 in cylinder 1.
    uint64_t perCylinder = uint64_t(spt) * (uint64_t(hh) + 1);
    g.cylinder = sectors ? (sectors - 1) / perCylinder : 0;
    return g;
}

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment, Fill fill) {
    // An alignment that is not a power of two would break the mask below, so 16 replaces it.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = 16;
    if (size > SIZE_MAX - alignment) throw Fdisk::Error(WZT_SITE(2), kErrOutOfMemory);
    // The extra bytes leave room to move the start up. With alignment 16, an address ending in
    // 0x03 moves 13 bytes to one ending in 0x10.
    storage_.reset(new (std::nothrow) uint8_t[size + alignment]);
    if (!storage_) throw Fdisk::Error(WZT_SITE(3), kErrOutOfMemory);
    uintptr_t p = reinterpret_cast<uintptr_t>(storage_.get());
    uintptr_t aligned = (p + alignment - 1) & ~uintptr_t(alignment - 1);
    data_ = storage_.get() + (aligned - p);
    size_ = size;
    if (fill == Fill::kZeroed) std::memset(data_, 0, size);
}

// Zero sectors become one, so GetLastSector cannot wrap. The later initializers read sectors_,
// which relies on it being declared before geometry_ and bytes_.
MemoryDisk::MemoryDisk(uint64_t sectors, uint32_t sectorSize)
    : sectors_(sectors ? sectors : 1), sectorSize_(sectorSize),
      geometry_(DefaultGeometry(sectors_)), bytes_(size_t(sectors_) * sectorSize, 0) {}

Common::Error MemoryDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    // Flush and unknown codes succeed without touching the buffer.
    if (operation != kIoRead && operation != kIoWrite) return Common::Error();
    uint64_t offset;
    size_t bytes;
    if (!RequestBytes(sector, count, sectors_, sectorSize_, offset, bytes))
        return Fdisk::Error(WZT_SITE(4), kErrInvalidIo);
    if (bytes == 0) return Common::Error();
    if (operation == kIoRead)
        std::memcpy(buffer, bytes_.data() + offset, bytes);
    else
        std::memcpy(bytes_.data() + offset, buffer, bytes);
    return Common::Error();
}

ImageDisk::~ImageDisk() { Close(); }

// May be called repeatedly. It does not take lock_, so no Io may be running on another thread.
void ImageDisk::Close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
    sectors_ = 0;
}

Common::Error ImageDisk::Open(const std::string& path, bool readOnly, uint32_t sectorSize) {
    // The previous image is closed even if the new parameters are then refused.
    Close();
    if (sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0)
        return Fdisk::Error(WZT_SITE(5), kErrInvalidParameter);
    // Neither mode creates or truncates the file, so a missing image is an error.
    file_ = Common::LargeFile::OpenUtf8(path, readOnly ? "rb" : "r+b");
    if (!file_) return Common::Error(WZT_SITE(6), Common::kErrorOpenFailed);
    if (!Seek(file_, 0) || std::fseek(file_, 0, SEEK_END) != 0) {
        Close();
        return Common::Error(WZT_SITE(7), Common::kErrorSeekFailed);
    }
    uint64_t size = Tell(file_);
    sectorSize_ = sectorSize;
    // A 1000000-byte file gives 1953 sectors of 512 bytes; the last 64 bytes cannot be reached.
    sectors_ = size / sectorSize;
    readOnly_ = readOnly;
    if (sectors_ == 0) {
        Close();
        return Common::Error(WZT_SITE(8), Common::kErrorCorrupted);
    }
    // Replaces any geometry set before Open, so SetGeometry has to follow it.
    geometry_ = DefaultGeometry(sectors_);
    return Common::Error();
}

Common::Error ImageDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!file_) return Fdisk::Error(WZT_SITE(9), kErrOffline);
    if (operation == kIoFlush) {
        // A read-only image has nothing to write out, so its flush succeeds.
        if (!readOnly_ && std::fflush(file_) != 0) return Common::Error(WZT_SITE(10), Common::kErrorWriteFailed);
        return Common::Error();
    }
    if (operation != kIoRead && operation != kIoWrite) return Common::Error();
    uint64_t offset;
    size_t bytes;
    if (!RequestBytes(sector, count, sectors_, sectorSize_, offset, bytes))
        return Fdisk::Error(WZT_SITE(11), kErrInvalidIo);
    if (bytes == 0) return Common::Error();
    // Comes after the range and empty checks: an empty write to a read-only image succeeds, and
    // one out of range reports the range error.
    if (operation == kIoWrite && readOnly_) return Fdisk::Error(WZT_SITE(12), kErrReadOnly);
    // Positional transfers: the bytes go straight between the file and the
    // caller's buffer, one system call per request where the system allows.
    if (operation == kIoRead) {
        if (!Common::LargeFile::ReadAt(file_, offset, buffer, bytes))
            return Common::Error(WZT_SITE(14), Common::kErrorReadFailed);
    } else {
        if (!Common::LargeFile::WriteAt(file_, offset, buffer, bytes))
            return Common::Error(WZT_SITE(15), Common::kErrorWriteFailed);
    }
    return Common::Error();
}

}  // namespace Fdisk
