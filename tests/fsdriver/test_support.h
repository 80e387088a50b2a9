// Test helpers: a memory disk that counts and refuses transfers, a small
// FAT formatter for crafted volumes, and a pinned time zone.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/layout.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/fat/fat_layout.h"

namespace FsDriverTest {

// The process's time zone set to `zone` (a TZ value both C runtimes read)
// for the object's life, then put back.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        // The old value is copied before Set runs, because changing the environment may invalidate
        // the pointer from getenv. hadZone_ keeps a variable that was unset apart from one that
        // was set but empty.
        saved_ = old ? old : "";
        Set(zone);
    }
    ~ScopedZone() { Set(hadZone_ ? saved_.c_str() : nullptr); }
    // A copy would put the old zone back a second time, perhaps in the middle of another object's
    // life.
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    static void Set(const char* zone) {
#ifdef _WIN32
        // This runtime removes a variable when it is given an empty value, so null and "" have the
        // same effect here.
        _putenv_s("TZ", zone ? zone : "");
        _tzset();
#else
        if (zone) setenv("TZ", zone, 1);
        else unsetenv("TZ");
        // The C library keeps the zone it has already read, so it must be told to read TZ again.
        tzset();
#endif
    }
    std::string saved_;
    bool hadZone_ = false;
};

class CountingDisk : public Fdisk::MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    // Transfers are counted before the fault checks, so refused ones are counted too. A refusal
    // covers the whole request: with sector 5 in failWrites, a write of sectors 4 to 6 leaves
    // sector 4 unchanged as well.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoRead) {
            ++reads, readSectors += count;
            for (uint64_t s = sector; s < sector + count; ++s)
                if (failReads.count(s)) return Common::Error(1, 0xF5F6, Common::kErrorReadFailed);
        }
        if (operation == Fdisk::kIoWrite) {
            ++writes;
            for (uint64_t s = sector; s < sector + count; ++s)
                if (failWrites.count(s) || failAllWrites)
                    return Common::Error(1, 0xF5F5, Common::kErrorWriteFailed);
        }
        if (operation == Fdisk::kIoFlush) {
            ++flushes;
            // This is taken before the failure check, so a flush that fails updates it too.
            writesBeforeFlush = writes;
            if (failFlush) return Common::Error(1, 0xF5F7, Common::kErrorWriteFailed);
        }
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    uint64_t reads = 0;
    uint64_t readSectors = 0;
    uint64_t writes = 0;
    uint64_t flushes = 0;
    // While it equals writes, no write has been requested since that flush.
    uint64_t writesBeforeFlush = 0;   // the write count at the last flush
    bool failFlush = false;
    std::set<uint64_t> failWrites;
    std::set<uint64_t> failReads;
    bool failAllWrites = false;
};

struct FatGeometry {
    uint32_t bits = 16;             // 12, 16 or 32: chooses the layout of the boot sector
    uint32_t sectorSize = 512;
    uint32_t sectorsPerCluster = 1;
    uint32_t reserved = 1;
    uint32_t fats = 2;
    uint32_t rootEntries = 512;     // FAT12/16
    uint32_t clusters = 5000;       // wanted data clusters
    uint32_t fatSize = 0;           // 0: just enough for the clusters
    uint16_t extendedFlags = 0;
};

// Formats the whole disk; returns the total sector count written into the
// boot sector.
inline uint32_t FormatFat(Fdisk::MemoryDisk& disk, const FatGeometry& g) {
    using namespace FsDriver::Fat;
    auto& bytes = disk.Bytes();
    // Zero marks a FAT entry as free and ends a directory, so clearing the disk leaves all
    // clusters free and the root empty until the reserved entries are written below.
    std::fill(bytes.begin(), bytes.end(), 0);
    const uint32_t ss = g.sectorSize;
    uint32_t fatSize = g.fatSize;
    if (!fatSize) {
        // Two entries are added because cluster numbers start at 2. A FAT12 entry takes 12 bits,
        // and the extra byte makes up for the half byte lost in the division: 2003 entries give
        // 3004 + 1 bytes.
        const uint64_t fatBytes = g.bits == 12 ? (uint64_t(g.clusters) + 2) * 3 / 2 + 1 : (uint64_t(g.clusters) + 2) * (g.bits / 8);
        fatSize = uint32_t((fatBytes + ss - 1) / ss);
    }
    // A FAT32 root is a cluster chain in the data area, so it takes no fixed sectors.
    const uint32_t rootSectors = g.bits == 32 ? 0 : g.rootEntries * 32 / ss;
    const uint32_t firstData = g.reserved + g.fats * fatSize + rootSectors;
    // With the defaults, 10004 bytes of FAT round up to 20 sectors, the root takes 32, the data
    // starts at 1 + 2 * 20 + 32 = 73, and the total is 5073. The disk must have at least that many
    // sectors, as results of the writes below are dropped.
    const uint32_t total = firstData + g.clusters * g.sectorsPerCluster;
    BootSector boot{};
    boot.jump[0] = 0xEB;
    boot.bytesPerSector = uint16_t(ss);
    boot.sectorsPerCluster = uint8_t(g.sectorsPerCluster);
    boot.reservedSectors = uint16_t(g.reserved);
    boot.fatCount = uint8_t(g.fats);
    boot.media = 0xF8;
    // Only one of the two fields is filled; the other stays 0, which tells a reader to use its
    // partner.
    if (total < 0x10000 && g.bits != 32) boot.totalSectors16 = uint16_t(total); else boot.totalSectors32 = total;
    if (g.bits == 32) {
        boot.fatSize32 = fatSize;
        boot.extendedFlags = g.extendedFlags;
        boot.rootCluster = 2;
        // Sector 1 has to lie in the reserved area, so a FAT32 geometry needs reserved to be at
        // least 2; otherwise the information sector would overwrite the start of the first FAT.
        boot.fsInfoSector = 1;
        std::memcpy(boot.label32, "NO NAME    ", 11);
    } else {
        boot.rootEntryCount = uint16_t(g.rootEntries);
        boot.fatSize16 = uint16_t(fatSize);
    }
    Common::Layout::MutableByteView view(bytes);
    (void)view.Write(0, boot);
    // In the FAT12/16 layout the label lies at 0x2B. It must follow the write of the whole
    // structure, which would otherwise overwrite it.
    if (g.bits != 32) (void)view.WriteBytes(0x2B, "NO NAME    ", 11);
    (void)view.Write(kSignatureOffset, Common::Layout::Le16::From(kBootSignature));
    for (uint32_t copy = 0; copy < g.fats; ++copy) {
        const uint64_t fat = uint64_t(g.reserved + copy * fatSize) * ss;
        if (g.bits == 12) {
            // The three bytes pack the two reserved 12-bit entries, 0xFF8 and 0xFFF; the first
            // repeats the media byte 0xF8.
            bytes[fat] = 0xF8, bytes[fat + 1] = 0xFF, bytes[fat + 2] = 0xFF;
        } else if (g.bits == 16) {
            (void)view.Write(fat, Common::Layout::Le32::From(0xFFFFFFF8));
        } else {
            (void)view.Write(fat, Common::Layout::Le32::From(0x0FFFFFF8));
            (void)view.Write(fat + 4, Common::Layout::Le32::From(0x0FFFFFFF));
            (void)view.Write(fat + 8, Common::Layout::Le32::From(0x0FFFFFFF));   // root cluster
        }
    }
    if (g.bits == 32) {
        FsInfoSector info{};
        info.leadSignature = kFsInfoLead;
        info.structSignature = kFsInfoStruct;
        // The root directory already occupies cluster 2, so one cluster fewer is free and the
        // search for free ones starts at 3.
        info.freeCount = g.clusters - 1;
        info.nextFree = 3;
        info.trailSignature = kBootSignature;
        (void)view.Write(ss, info);
    }
    return total;
}

// This repeats FormatFat's size calculation so that a disk can be created before it is formatted;
// the two must be changed together. The result counts sectors of g.sectorSize, 5073 for the
// defaults.
inline uint64_t DiskSectorsFor(const FatGeometry& g) {
    const uint32_t fatBytes = g.bits == 12 ? (g.clusters + 2) * 3 / 2 + 1 : (g.clusters + 2) * (g.bits / 8);
    const uint32_t fatSize = g.fatSize ? g.fatSize : (fatBytes + g.sectorSize - 1) / g.sectorSize;
    return g.reserved + g.fats * fatSize + (g.bits == 32 ? 0 : g.rootEntries * 32 / g.sectorSize) +
           uint64_t(g.clusters) * g.sectorsPerCluster;
}

}  // namespace FsDriverTest
