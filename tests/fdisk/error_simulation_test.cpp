/*
 * Runs reads, writes and flushes through an error mapper laid over an in-memory disk and checks
 * where the simulated errors take effect. Each test adds regions, given as an operation, a first
 * sector and a count, then compares the returned error and the bytes with a known fill. The
 * remaining tests cover which regions and error kinds are accepted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fdisk/error_simulation.h"
#include "support/catalog_fixture.h"

using namespace Fdisk;
using namespace Fdisk::ErrorSimulation;

namespace {

class ErrorSimulationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        // Sector s is filled with s + 1, so sector 0 holds 1 and sector 99 holds 100. No sector
        // holds zero, which keeps damaged data distinct from the original.
        for (size_t i = 0; i < disk.Bytes().size(); ++i) disk.Bytes()[i] = uint8_t(1 + i / 512);
    }
    MemoryDisk disk{100};
};

TEST_F(ErrorSimulationTest, DamagedReadKeepsTheRest) {
    SimpleDiskErrorMapper mapper(&disk);
    ErrorEntry e;
    e.damageMode = 1;
    mapper.AddRegion(kIoRead, 4, 2, MakeDamageDescription(e, 512));
    std::vector<uint8_t> buffer(10 * 512);
    ASSERT_TRUE(mapper.Io(kIoRead, 0, buffer.data(), 10).IsEmpty());
    for (int s = 0; s < 10; ++s) {
        uint8_t want = (s == 4 || s == 5) ? 0 : uint8_t(1 + s);
        EXPECT_EQ(buffer[s * 512 + 7], want) << s;
    }
}

TEST_F(ErrorSimulationTest, FailedWriteStopsAtTheRegion) {
    SimpleDiskErrorMapper mapper(&disk);
    mapper.AddRegion(kIoWrite, 4, 2, MakeAbortedDescription(ErrorEntry()));
    // 0xEE lies outside the fill values 1 to 100, so a sector that was written can be told from an
    // untouched one.
    std::vector<uint8_t> buffer(10 * 512, 0xEE);
    Common::Error e = mapper.Io(kIoWrite, 0, buffer.data(), 10);
    EXPECT_EQ(e.GetCode(), 0x102801u);
    EXPECT_EQ(e.GetText(), u"Error.");
    for (int s = 0; s < 10; ++s) {
        // Sectors 0 to 3 are written before the error; 4 and 5 fail, and 6 to 9 are never reached,
        // so they keep their fill.
        uint8_t want = s < 4 ? 0xEE : uint8_t(1 + s);
        EXPECT_EQ(disk.Bytes()[s * 512], want) << s;
    }
    // a write region does not touch reads
    EXPECT_TRUE(mapper.Io(kIoRead, 0, buffer.data(), 10).IsEmpty());
}

// A flush carries no sectors: it reaches the wrapped disk, and fails where
// a region of its own operation is set.
TEST_F(ErrorSimulationTest, FlushReachesTheDiskOrFailsInItsRegion) {
    struct CountingDisk : MemoryDisk {
        CountingDisk() : MemoryDisk(100) {}
        Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
            if (operation == kIoFlush) ++flushes;
            return MemoryDisk::Io(operation, sector, buffer, count);
        }
        int flushes = 0;
    } counting;
    SimpleDiskErrorMapper mapper(&counting);
    mapper.AddRegion(kIoWrite, 0, 2, MakeAbortedDescription(ErrorEntry()));
    EXPECT_TRUE(mapper.Io(kIoFlush, 0, nullptr, 0).IsEmpty());
    EXPECT_EQ(counting.flushes, 1);
    mapper.AddRegion(kIoFlush, 0, 1, MakeAbortedDescription(ErrorEntry()));
    EXPECT_EQ(mapper.Io(kIoFlush, 0, nullptr, 0).GetCode(), 0x102801u);
    // The count stays at 1 because the failed flush was not passed on to the wrapped disk.
    EXPECT_EQ(counting.flushes, 1);
}

TEST_F(ErrorSimulationTest, RegionsMayNotOverlapOrReachTheLastSector) {
    SimpleDiskErrorMapper mapper(&disk);
    auto d = MakeAbortedDescription(ErrorEntry());
    mapper.AddRegion(kIoRead, 10, 5, d);
    // The first region covers sectors 10 to 14, so the two share sector 14. Overlap counts only
    // within one operation, hence the write region below is accepted.
    EXPECT_THROW(mapper.AddRegion(kIoRead, 14, 2, d), Fdisk::Error);
    EXPECT_NO_THROW(mapper.AddRegion(kIoWrite, 14, 2, d));
    EXPECT_NO_THROW(mapper.AddRegion(kIoRead, 0, 10, d));
    SimpleDiskErrorMapper last(&disk);
    // Sectors 90 to 99 include the disk's last one; a count of 9 ends at 98 and is allowed.
    EXPECT_THROW(last.AddRegion(kIoRead, 90, 10, d), Fdisk::Error);
    EXPECT_NO_THROW(last.AddRegion(kIoRead, 90, 9, d));
}

TEST_F(ErrorSimulationTest, UnknownKindMakesNoDescription) {
    ErrorEntry e;
    e.kind = 7;
    EXPECT_EQ(MakeDescription(e, 512), nullptr);
    e.kind = 1;
    EXPECT_NE(MakeDescription(e, 512), nullptr);
}

}  // namespace
