// The loader record in sector 0, the boot sector image's fixed points and
// the restore of saved boot code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/mbr_records.h"
#include "loader/activator_errors.h"
#include "loader/loader_mbr.h"
#include "loader/mbr_restore.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fills the sector with two different patterns that meet at 0x1B8, the first byte after the loader
// record, so a write that strays over that border shows up. The last two bytes are the boot
// signature that the record check requires.
Bytes TableSector() {
    Bytes s(512, 0);
    for (size_t i = 0; i < 0x1B8; ++i) s[i] = uint8_t(i * 7);
    for (size_t i = 0x1B8; i < 510; ++i) s[i] = uint8_t(0xC0 + i);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(LoaderMbr, BuiltRecordPassesTheCheckAndKeepsTheTable) {
    Bytes sector = TableSector();
    const Bytes before = sector;
    LoaderActivator::BuildLoaderBootRecord(sector, 123456, 0x81);
    // The 426 bytes of code end at 0x1AA. The 14-byte record follows up to 0x1B7, and everything
    // from 0x1B8 on, the partition table included, must stay as it was.
    EXPECT_EQ(0, std::memcmp(sector.data(), LoaderActivator::LoaderMbrCode(), 426));
    EXPECT_TRUE(std::equal(before.begin() + 0x1B8, before.end(), sector.begin() + 0x1B8));
    EXPECT_EQ(LoaderActivator::LoaderMbrChecksum(sector), 0);
    EXPECT_EQ(LoaderActivator::LoaderMbrSector(sector), 123456u);
    EXPECT_EQ(LoaderActivator::LoaderMbrBiosNumber(sector), 0x81);
    EXPECT_EQ(sector[0x1B6], 14);
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::CheckLoaderMbr(sector); }), 0u);
}

TEST(LoaderMbr, HiddenTypesOfAValidBlockStay) {
    Bytes sector = TableSector();
    // This block is valid because its bytes add up to 0: 0x07 + 14 + 0xEB = 0x100. Building a new
    // record over it sets a new sector and drive but must carry the saved type along, and the
    // checksum has to be worked out again with that type in it.
    Engine::BootInfo14 block{};
    block.savedTypes[1] = 0x07;
    block.size = 14;
    block.checksum = uint8_t(0x100 - 0x07 - 14);
    std::memcpy(sector.data() + 0x1AA, &block, sizeof block);
    LoaderActivator::BuildLoaderBootRecord(sector, 99, 0x80);
    EXPECT_EQ(sector[0x1AF], 0x07);
    EXPECT_EQ(LoaderActivator::LoaderMbrChecksum(sector), 0);
}

TEST(LoaderMbr, CheckRefusesEachBrokenField) {
    Testing::EnsureProductCatalog();
    Bytes good = TableSector();
    LoaderActivator::BuildLoaderBootRecord(good, 2500, 0x80);
    struct Case {
        const char* label;
        size_t offset;
        uint8_t value;
        bool rebalance;   // keep the sum at 0 by the checksum byte
    };
    // Each case spoils one field. Where the field lies inside the record, rebalancing keeps the
    // sum at 0, so the refusal must come from the field's own check. The "sum" case leaves it
    // wrong on purpose.
    for (Case c : {Case{"signature", 510, 0x54, false}, Case{"length", 0x1B6, 15, true},
                   Case{"sum", 0x1AB, 0x77, false}, Case{"drive_bit7", 0x1B2, 0x00, true}}) {
        Bytes s = good;
        s[c.offset] = c.value;
        if (c.rebalance) {
            // The byte is cleared first so that the function returns the sum of the other bytes.
            // The complement stored next brings the total back to 0.
            s[0x1B5] = 0;
            s[0x1B5] = uint8_t(0x100 - LoaderActivator::LoaderMbrChecksum(s));
        }
        EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::CheckLoaderMbr(s); }), LoaderActivator::kErrNotLoaderMbr)
            << c.label;
    }
    // A loader sector number of 0 is refused even when the checksum is right.
    Bytes zero_sector = good;
    std::memset(zero_sector.data() + 0x1AA, 0, 4);
    zero_sector[0x1B5] = 0;
    zero_sector[0x1B5] = uint8_t(0x100 - LoaderActivator::LoaderMbrChecksum(zero_sector));
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::CheckLoaderMbr(zero_sector); }),
              LoaderActivator::kErrNotLoaderMbr);
    // A buffer of 300 bytes ends before the record at 0x1AA, so the length has to be checked
    // before a field is read.
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::CheckLoaderMbr(Bytes(300, 0)); }),
              LoaderActivator::kErrNotLoaderMbr);
}

TEST(LoaderBootSector, FixedPoints) {
    uint8_t image[512];
    // Fills the whole sector and returns where the patch tag starts. The tag sits 72 bytes, or 18
    // entries of 4 bytes, after the start of the patch record at 113.
    const size_t tag = LoaderActivator::GetBootSectorImage(image);
    EXPECT_EQ(tag, 185u);
    EXPECT_EQ(image[0], 0xE9);
    // The low byte of the near jump's distance: from the end of the 3-byte instruction it leads to
    // 3 + 0xC8 = 203.
    EXPECT_EQ(image[1], 0xC8);
    EXPECT_EQ(image[2], 0x00);
    EXPECT_EQ(0, std::memcmp(image + 441, "\rNon-system disk, press any key...", 34));
    EXPECT_EQ(0, std::memcmp(image + 477, "LODEKIT SYS", 11));
    EXPECT_EQ(image[510], 0x55);
    EXPECT_EQ(image[511], 0xAA);
    Bytes broken(image, image + 512);
    // Byte 190 lies 5 bytes into the tag at 185. One changed character is enough for the search to
    // fail, so an unknown boot sector is not patched.
    broken[190] = 'X';
    Testing::EnsureProductCatalog();
    EXPECT_EQ(Testing::CodeOf([&] { (void)LoaderActivator::FindPatchTag(broken); }),
              LoaderActivator::kErrInvalidBootSector);
}

TEST(GenericMbr, OneSectorWithAnEmptyTable) {
    const uint8_t* image = LoaderActivator::GenericMbrImage();
    // The disk signature and the partition table, bytes 440 to 509, are empty, so the image brings
    // no partitions of its own.
    for (size_t i = 440; i < 510; ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_EQ(image[510], 0x55);
    EXPECT_EQ(image[511], 0xAA);
    const std::string code(reinterpret_cast<const char*>(image), 440);
    EXPECT_NE(code.find("\r\nMBR Error "), std::string::npos);
}

// A memory disk whose reads or writes fail on request.
class FaultyDisk : public Fdisk::MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    // Requests are counted before the fault is applied, so a failed one counts too, and it never
    // reaches the disk's bytes. Both faults return kErrorReadFailed, which is why the write test
    // below expects that code.
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoRead) ++reads;
        if (operation == Fdisk::kIoWrite) ++writes;
        if ((operation == Fdisk::kIoRead && fail_reads) || (operation == Fdisk::kIoWrite && fail_writes))
            return Common::Error(1, 2, Common::kErrorReadFailed);
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    bool fail_reads = false;
    bool fail_writes = false;
    int reads = 0;
    int writes = 0;
};

TEST(MbrRestore, CopiesBootCodeAndKeepsTheRest) {
    for (uint32_t sector_size : {512u, 4096u}) {
        FaultyDisk disk(16, sector_size);
        Bytes current = TableSector();
        std::memcpy(disk.Bytes().data(), current.data(), 512);
        // With 512-byte sectors this lands at 600 % 512 = 88, inside the code that gets replaced.
        // With 4096 it stays at 600 and must survive, as the last check of the loop verifies.
        disk.Bytes()[600 % sector_size] = 0x5A;   // beyond 512 in a large sector
        Bytes saved(512);
        for (size_t i = 0; i < 512; ++i) saved[i] = uint8_t(0xFF - i);
        ASSERT_EQ(LoaderActivator::WriteMbrCode(disk, saved).Code(), 0u);
        // The first 440 bytes come from the saved copy. Bytes 440 to 511 stay as they are on the
        // disk, so restoring old code does not bring back an old partition table.
        EXPECT_TRUE(std::equal(saved.begin(), saved.begin() + 440, disk.Bytes().begin()));
        EXPECT_TRUE(std::equal(current.begin() + 440, current.end(), disk.Bytes().begin() + 440));
        if (sector_size > 600) {
            EXPECT_EQ(disk.Bytes()[600], 0x5A);
        }
    }
}

// A saved copy that is not exactly one 512-byte sector is refused before
// sector 0 is read or written.
TEST(MbrRestore, RefusesSavedCopiesThatAreNotOneSector) {
    Testing::EnsureProductCatalog();
    // 440 bytes would be enough for the code that is copied, but that length is refused as well: a
    // valid saved copy is a whole sector of 512 bytes.
    for (size_t length : {0u, 439u, 440u, 511u, 513u, 1024u}) {
        FaultyDisk disk(16);
        Bytes before = disk.Bytes();
        Bytes saved(length, 0x11);
        EXPECT_EQ(LoaderActivator::WriteMbrCode(disk, saved).Code(), Common::kErrorCorrupted) << length;
        EXPECT_EQ(disk.reads + disk.writes, 0) << length;
        EXPECT_TRUE(disk.Bytes() == before);
    }
}

TEST(MbrRestore, ReadAndWriteFailuresAreReturned) {
    FaultyDisk unreadable(16);
    unreadable.fail_reads = true;
    EXPECT_EQ(LoaderActivator::WriteMbrCode(unreadable, Bytes(512, 1)).Code(), Common::kErrorReadFailed);
    // Without the current contents the partition table could not be kept, so a failed read must
    // end the restore before it writes.
    EXPECT_EQ(unreadable.writes, 0);
    FaultyDisk unwritable(16);
    unwritable.fail_writes = true;
    EXPECT_EQ(LoaderActivator::WriteMbrCode(unwritable, Bytes(512, 1)).Code(), Common::kErrorReadFailed);
}

}  // namespace
