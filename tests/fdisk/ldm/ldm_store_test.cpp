// Storing a group's database: where the records land, what a store that
// cannot finish leaves on the disk.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/simple_disk.h"
#include "fdisk/stage.h"

using namespace Fdisk;

namespace {

// A memory disk whose write number `failAt` (counted from 1, 0: none) to
// sector `failSector` fails.
class StoreTestDisk : public Disk {
public:
    class FailingMemory : public MemoryDisk {
    public:
        using MemoryDisk::MemoryDisk;
        Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
            if (operation == kIoWrite && failAt && sector <= failSector && failSector < sector + count &&
                ++writes == failAt)
                return Fdisk::Error(1, 1, kErrSimulated);
            return MemoryDisk::Io(operation, sector, buffer, count);
        }
        uint64_t failSector = 0;
        uint32_t failAt = 0, writes = 0;
    };
    StoreTestDisk() : io(64) {}
    Common::Error Refresh() override { return Common::Error(); }
    SimpleDisk* GetSimpleDisk() override { return &io; }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }
    FailingMemory io;
};

constexpr uint64_t kConfig = 17;   // four sectors: the VMDB and slots 4 to 15
constexpr uint32_t kLastSlot = 15;

class LdmStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<LdmDisk>(&engine, nullptr);
        disk->type = kLdmDiskDynamic;
        disk->configStart = kConfig;
        disk->configSize = 4;
        disk->logStart = 30;
        disk->privHeadCopy2 = 40;
        disk->privHeadCopy3 = 41;
        group.AddDisk(disk.get());
        group.primary = disk.get();
        std::memcpy(group.vmdb.data(), "VMDB", 4);
        group.vmdb[0x07] = kLastSlot;
        group.vmdb[0x11] = 1;
        group.vmdb[0x13] = 4;
        group.vmdb[0x15] = 10;
        ASSERT_TRUE(disk->WriteSectors(kConfig, group.vmdb.data(), 1).IsEmpty());
    }
    void AddDiskRecords(int count) {
        for (int i = 0; i < count; ++i) {
            auto r = std::make_unique<LdmRecord>(1);
            r->kind = kLdmRecordDisk;
            r->version = 3;
            r->rid = uint64_t(i + 1);
            r->name = "Disk" + std::to_string(i + 1);
            r->disk.diskGuid = "guid";
            r->disk.logId = uint64_t(100 + i);
            group.AddRecord(std::move(r));
        }
    }
    const uint8_t* Slot(uint32_t n) { return &engine.io.Bytes()[(kConfig * 4 + n) * 128]; }
    uint16_t VmdbState() { return uint16_t(engine.io.Bytes()[kConfig * 512 + 0x10] << 8 | engine.io.Bytes()[kConfig * 512 + 0x11]); }

    StoreTestDisk engine;
    std::unique_ptr<LdmDisk> disk;
    LdmDgAccess group{nullptr};
};

TEST_F(LdmStoreTest, RecordsFillSlotsFromFourAndOldSlotsAreEmptied) {
    AddDiskRecords(3);
    group.dirtyRegionMark = 9;   // an earlier database used slots up to 9
    std::memset(&engine.io.Bytes()[(kConfig + 1) * 512], 0xEE, 3 * 512);
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    for (uint32_t n = 4; n <= 6; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(std::memcmp(Slot(n), "VBLK", 4), 0);
        EXPECT_EQ(Slot(n)[7], n);                  // its own number
        EXPECT_EQ(Slot(n)[11], n - 3);             // record group 1, 2, 3
        EXPECT_EQ(Slot(n)[0x0F], 1);               // one block
    }
    for (uint32_t n = 7; n <= 9; ++n) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> empty(128, 0);
        std::memcpy(empty.data(), "VBLK", 4);
        empty[7] = uint8_t(n);
        EXPECT_EQ(std::memcmp(Slot(n), empty.data(), 128), 0);
    }
    EXPECT_EQ(Slot(10)[0], 0xEE);                  // beyond the old database: untouched
    EXPECT_EQ(VmdbState(), 1);
    const uint8_t* vmdb = &engine.io.Bytes()[kConfig * 512];
    EXPECT_EQ(vmdb[0x7C], 102);                    // the highest commit id, twice
    EXPECT_EQ(vmdb[0x84], 102);
    EXPECT_EQ(vmdb[0x94], 3);                      // disk records
    // Read back, the records are the model's.
    std::vector<uint8_t> area(engine.io.Bytes().begin() + kConfig * 512, engine.io.Bytes().begin() + (kConfig + 4) * 512);
    uint32_t mark = 0;
    auto back = LdmAssembleRecords(area, std::vector<bool>(4, true), kLastSlot, mark);
    ASSERT_EQ(back.size(), 3u);
    for (const auto& r : back) EXPECT_EQ(group.FindRecordByRid(r->rid)->name, r->name);
    EXPECT_EQ(mark, 6u);
}

TEST_F(LdmStoreTest, MoreBlocksThanSlotsAreRefusedBeforeAnyWrite) {
    AddDiskRecords(int(kLastSlot) - 2);            // one more than slots 4 to 15
    const std::vector<uint8_t> before = engine.io.Bytes();
    Common::Error e = group.StoreDatabase();
    EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIndex));
    EXPECT_TRUE(engine.io.Bytes() == before);
}

TEST_F(LdmStoreTest, AFailedWriteIsTheResultAndLeavesTheVmdbInconsistent) {
    struct Case {
        const char* what;
        uint64_t sector;
        uint32_t failAt;
        uint16_t state;   // the VMDB's state afterwards
    } cases[] = {
        {"first VMDB write", kConfig, 1, 1},
        {"slot sector", kConfig + 1, 1, 2},
        {"final VMDB write", kConfig, 2, 2},
    };
    AddDiskRecords(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        engine.io.failSector = c.sector;
        engine.io.failAt = c.failAt;
        engine.io.writes = 0;
        Common::Error e = group.StoreDatabase();
        EXPECT_EQ(e.GetCode(), uint32_t(kErrLdmIo));
        EXPECT_EQ(VmdbState(), c.state);
        engine.io.failAt = 0;
        ASSERT_TRUE(group.StoreDatabase().IsEmpty());
        EXPECT_EQ(VmdbState(), 1);
    }
}

TEST_F(LdmStoreTest, AReplicaGetsItsVmdbOnlyWhenEveryOtherSectorArrived) {
    StoreTestDisk otherEngine;
    LdmDisk other(&otherEngine, nullptr);
    other.type = kLdmDiskDynamic;
    other.configStart = kConfig;
    other.configSize = 4;
    other.logStart = 30;
    other.privHeadCopy2 = 40;
    other.privHeadCopy3 = 41;
    group.AddDisk(&other);
    std::array<uint8_t, 528> old = group.vmdb;
    old[0xC4] = 7;   // an older timestamp
    ASSERT_TRUE(other.WriteSectors(kConfig, old.data(), 1).IsEmpty());
    AddDiskRecords(3);
    otherEngine.io.failSector = kConfig + 2;
    otherEngine.io.failAt = 1;
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());   // the primary holds the new database
    const uint8_t* vmdb = &otherEngine.io.Bytes()[kConfig * 512];
    EXPECT_EQ(vmdb[0x11], 2);                       // inconsistent: never chosen as primary
    EXPECT_EQ(std::memcmp(vmdb + 0xBD, old.data() + 0xBD, 8), 0);
    otherEngine.io.failAt = 0;
    ASSERT_TRUE(group.StoreDatabase().IsEmpty());
    EXPECT_EQ(std::memcmp(&otherEngine.io.Bytes()[kConfig * 512], &engine.io.Bytes()[kConfig * 512], 4 * 512), 0);
    EXPECT_EQ(vmdb[0x11], 1);
}

}  // namespace
