// The sector cache against a model: a device of numbered sectors whose
// every read and write the test sees, random requests of overlapping
// ranges (reads after writes, writes through a second device over the same
// sectors, failing reads and writes, changes from outside), at sectors of
// 512 and 4096 bytes.  Every answer must equal the device's bytes at that
// moment; the cache may only save device reads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/sector_cache.h"
#include "fdisk/fdisk_error.h"

namespace {

using Engine::SectorCache;

// The medium both devices reach: sector contents, and the reads asked of it.
struct Medium {
    uint32_t sectorSize;
    std::vector<uint8_t> bytes;
    uint64_t reads = 0, sectorsRead = 0;
    uint64_t failFrom = 0, failCount = 0;   // reads touching this range fail

    Medium(uint32_t size, uint64_t sectors) : sectorSize(size), bytes(size * sectors) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + i / size);
    }
    uint64_t Sectors() const { return bytes.size() / sectorSize; }
    Common::Error Read(uint64_t first, uint64_t count, uint8_t* into) {
        ++reads;
        sectorsRead += count;
        if (failCount && first < failFrom + failCount && failFrom < first + count)
            return Fdisk::Error(1, 1, Fdisk::kErrInvalidParameter);
        std::memcpy(into, &bytes[first * sectorSize], count * sectorSize);
        return Common::Error();
    }
};

// A device over the medium with its own cache, as a drive and a volume on
// it (the volume starts `offset` sectors into the drive).
struct Device {
    Medium& medium;
    uint64_t offset;
    SectorCache cache;
    Device(Medium& m, uint64_t at) : medium(m), offset(at), cache(m.sectorSize) {}

    Common::Error Read(uint64_t first, uint64_t count, uint8_t* into) {
        return cache.Read(first, count, into, [this](uint64_t f, uint64_t n, uint8_t* b) {
            return medium.Read(offset + f, n, b);
        });
    }
    void Write(uint64_t first, uint64_t count, const uint8_t* data, bool fails) {
        const uint64_t started = SectorCache::WriteStarts();
        if (!fails) std::memcpy(&medium.bytes[(offset + first) * medium.sectorSize], data, count * medium.sectorSize);
        cache.Written(first, count, data, !fails, started);
    }
};

class SectorCacheModel : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SectorCacheModel, EveryAnswerIsTheMediumAsItIsNow) {
    const uint32_t size = GetParam();
    const uint64_t sectors = 300, volumeAt = 40;
    Medium medium(size, sectors);
    Device drive(medium, 0), volume(medium, volumeAt);
    std::mt19937 random(size);
    uint64_t asked = 0, sectorsAsked = 0;
    for (int step = 0; step < 4000; ++step) {
        Device& device = random() % 3 ? drive : volume;
        const uint64_t room = sectors - device.offset;
        // Mostly small overlapping requests over a few hot sectors, some
        // larger than the cache takes.
        const uint64_t count = random() % 20 ? 1 + random() % 12 : SectorCache::kMaxCachedRequest + 1 + random() % 8;
        const uint64_t first = random() % 4 ? random() % 24 : random() % (room - count);
        const int what = int(random() % 100);
        std::vector<uint8_t> buffer(count * size);
        if (what < 70) {
            Common::Error read = device.Read(first, count, buffer.data());
            ++asked;
            sectorsAsked += count;
            if (medium.failCount && device.offset + first < medium.failFrom + medium.failCount &&
                medium.failFrom < device.offset + first + count) {
                // A failing range may still be answered when every sector
                // of it is held; otherwise the failure comes back.
                if (!read.IsEmpty()) continue;
            } else {
                ASSERT_TRUE(read.IsEmpty()) << "step " << step;
            }
            ASSERT_EQ(0, std::memcmp(buffer.data(), &medium.bytes[(device.offset + first) * size], buffer.size()))
                << "step " << step << ": sectors " << first << "+" << count << " of the device at " << device.offset;
        } else if (what < 80) {
            for (auto& b : buffer) b = uint8_t(random());
            device.Write(first, count, buffer.data(), random() % 10 == 0);
        } else if (what < 93) {
            // Someone else changes the medium and the change is reported.
            medium.bytes[(random() % sectors) * size] ^= 0x5A;
            SectorCache::Forget();
        } else if (what < 96) {
            medium.failFrom = random() % sectors;
            medium.failCount = random() % 2 ? 1 + random() % 4 : 0;
        }
    }
    // The cache saved sectors of the medium (writes through the other
    // device empty it often here, and large requests pass it by).
    EXPECT_LT(medium.sectorsRead, sectorsAsked) << asked << " reads asked";
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, SectorCacheModel, ::testing::Values(512u, 4096u));

TEST(SectorCache, ReadsOnlyTheRunsItDoesNotHold) {
    Medium medium(512, 64);
    Device drive(medium, 0);
    std::vector<uint8_t> buffer(16 * 512);
    ASSERT_TRUE(drive.Read(2, 2, buffer.data()).IsEmpty());
    ASSERT_TRUE(drive.Read(8, 1, buffer.data()).IsEmpty());
    medium.reads = medium.sectorsRead = 0;
    // 0-1 and 4-7 and 9 come from the medium in three requests; 2, 3 and 8
    // from memory.
    ASSERT_TRUE(drive.Read(0, 10, buffer.data()).IsEmpty());
    EXPECT_EQ(medium.reads, 3u);
    EXPECT_EQ(medium.sectorsRead, 7u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), medium.bytes.data(), 10 * 512));
    medium.reads = 0;
    ASSERT_TRUE(drive.Read(0, 10, buffer.data()).IsEmpty());
    EXPECT_EQ(medium.reads, 0u);
}

TEST(SectorCache, AWriteThroughAnotherDeviceIsNeverHidden) {
    Medium medium(4096, 32);
    Device drive(medium, 0), volume(medium, 8);
    std::vector<uint8_t> buffer(4096), data(4096, 0xC3);
    ASSERT_TRUE(drive.Read(9, 1, buffer.data()).IsEmpty());
    volume.Write(1, 1, data.data(), false);   // drive sector 9
    ASSERT_TRUE(drive.Read(9, 1, buffer.data()).IsEmpty());
    EXPECT_EQ(buffer, data);
    // A failed write keeps nothing of what it meant to write.
    std::vector<uint8_t> other(4096, 0x11);
    medium.reads = 0;
    drive.Write(9, 1, other.data(), true);
    ASSERT_TRUE(drive.Read(9, 1, buffer.data()).IsEmpty());
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(medium.reads, 1u);
}

}  // namespace
