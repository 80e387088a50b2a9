// The work estimate of a recorded change: its sector counts by kind and
// its timing by the disks' sector sizes and rates, with the values a
// damaged or unmeasured disk gives (rate 0, no free space, huge counts).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "da_api/state/da_records.h"
#include "da_api/state/work_estimates.h"

namespace {

using DaApi::EstimateWorkMilliseconds;
using DaApi::HolderImage;
using DaApi::WorkEstimateValues;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// 512-byte sectors at this rate take one millisecond each.
constexpr uint32_t kOneSectorPerMs = 512000;

struct Shape {
    bool present = false;
    int32_t disk = 1;
    uint64_t start = 0;
    uint64_t length = 0;
    uint64_t fsSize = 0;
    uint64_t blocks = 0;     // one sector per block
    uint64_t blocksFree = 0;
    uint32_t fsKind = 0;
    uint32_t tables = 0;
    uint32_t sectorSize = 512;
    uint32_t rate = kOneSectorPerMs;
};

std::unique_ptr<HolderImage> Picture(const Shape& s) {
    if (!s.present) return nullptr;
    auto image = std::make_unique<HolderImage>();
    image->diskNumber = s.disk;
    image->start = s.start;
    image->length = s.length;
    image->parameters.fsKind = s.fsKind;
    image->parameters.fsSize = s.fsSize;
    image->parameters.sectorsPerBlock = 1;
    image->parameters.blocks = s.blocks;
    image->parameters.blocksFree = s.blocksFree;
    image->tableCount = s.tables;
    image->diskSectorSize = s.sectorSize;
    image->diskRate = s.rate;
    return image;
}

// A FAT-like volume: 1000 sectors, all in blocks, `used` of them in use.
Shape Volume(uint64_t start, uint64_t used) {
    Shape s;
    s.present = true;
    s.start = start;
    s.length = s.fsSize = s.blocks = 1000;
    s.blocksFree = 1000 - used;
    s.fsKind = 11;
    return s;
}

struct Case {
    const char* name;
    uint32_t kind;
    Shape before, after, other;
    uint64_t size;
    uint32_t wordA;
    uint64_t expected;
};

Shape NoDisk() {
    Shape s;
    s.present = true;
    s.sectorSize = 0;
    s.rate = 0;
    return s;
}

Shape WithRate(Shape s, uint32_t rate) {
    s.rate = rate;
    s.tables = 1;
    return s;
}

Shape Grown(Shape s, uint64_t length, uint64_t free) {
    s.length = length;
    s.blocksFree = free;
    return s;
}

TEST(WorkEstimate, ByKindAndDisk) {
    const Case cases[] = {
        {"a kind outside the table weighs 1", 999, {}, {}, {}, 0, 0, 1},
        // Two sectors at 512 bytes and rate 1 (no pictures at all).
        {"table write without pictures", 2, {}, {}, {}, 0, 0, 2 * 512 * 1000},
        // A picture without a disk: 512-byte sectors at rate 1.
        {"snapshot without a disk", 75, NoDisk(), {}, {}, 0, 0, 512 * 1000},
        // 900 used, 100 free, 100 outside the blocks: 3 x 100 is not below
        // the free 100, so the size is divided by 1:
        // (900/20) x 2 x (10/1 + 1) + 2 x 10 = 1010 sectors, twice.
        {"split with little free space divides by 1", 94, Grown(Volume(0, 900), 1100, 100), {}, {}, 10, 0, 2020},
        // Moving by 100 sectors inside the old range: 100 sectors read; the
        // picture after writes its 1000 used ones.
        {"move inside its own range", 8, Volume(100, 1000), Volume(200, 1000), {}, 0, 0, 100 + 1000},
        // Moving by 5: only 5 sectors lie outside, but a tenth of the used
        // ones (100) is the least counted.
        {"a small move counts a tenth", 8, Volume(100, 1000), Volume(105, 1000), {}, 0, 0, 100 + 1000},
        // On another disk the whole used part is read.
        {"move to another disk", 8, Volume(100, 1000), [] { Shape s = Volume(200, 1000); s.disk = 2; return s; }(), {},
         0, 0, 1000 + 1000},
        // Clearing sectors 0..99 with 3 passes: (99 + 1) x 3 + 1 sectors
        // written, timed with the first picture's disk.
        {"clearing with passes", 47, {}, Volume(0, 0), {}, 99, 3, 301},
        // A disk whose rate was never measured (0) counts as rate 1: two
        // table sectors, read and written.
        {"rate 0 counts as 1", 16, WithRate(Volume(0, 0), 0), {}, {}, 0, 0, 2 * 2 * 512 * 1000},
        // A resize by 10 sectors with no free space on either partition:
        // (1000/10) x (10/1 + 1) / 2 + 10 = 560 sectors on each side; the
        // missing other partition is timed at rate 1.
        {"no free space divides by 1", 8, Volume(0, 1000), {}, {}, 10, 0, 2 * 560 + 2 * 560 * 512 * 1000},
        // 2^40 sectors copied 2^40 times does not wrap to nothing: the
        // byte count stops at the largest value before the rate divides.
        {"products saturate", 105, Grown(Volume(0, 0), uint64_t(1) << 40, 0), {}, {}, 0, 0, kMax / kOneSectorPerMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = Picture(c.before);
        auto after = Picture(c.after);
        auto other = Picture(c.other);
        WorkEstimateValues values;
        values.size = c.size;
        values.wordA = c.wordA;
        if (c.kind == 105) values.wordA = 0, values.wordB = 1u << 8;  // 2^40 passes
        EXPECT_EQ(EstimateWorkMilliseconds(c.kind, before.get(), after.get(), other.get(), values), c.expected);
    }
}

// The records built while commands are replayed carry their estimate.
TEST(WorkEstimate, EveryRecordCarriesItsWeight) {
    DaApi::ClearOperationRecords();
    auto before = Picture(Volume(0, 1000));
    DaApi::OperationRecord* unknown = DaApi::BuildOperationRecord(999, nullptr, nullptr, nullptr, 0);
    DaApi::OperationRecord* split = DaApi::BuildOperationRecord(94, std::move(before), nullptr, nullptr, 0);
    ASSERT_NE(unknown, nullptr);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(unknown->duration, 1u);
    // (1000/20) x 2 x (0/1 + 1) sectors, read and written.
    EXPECT_EQ(split->duration, 2u * 100);
    DaApi::ClearOperationRecords();
}

}  // namespace
