// The MBR copies of an activation: capture, saved-MBR files, the switch of
// sector 0 to the loader and its undo.
#include <gtest/gtest.h>

#include <memory>

#include "loader/activator_errors.h"
#include "loader/loader_mbr.h"
#include "loader/saved_mbr.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"
#include "tests/loader/area_test_support.h"
#include "tests/loader/gzip_test_support.h"

namespace {

using LoaderTesting::AreaFile;
using LoaderTesting::MakeArea;
using LoaderTesting::Pattern;

// Exercises the life of sector 0 around an activation, on disks held in memory. CaptureMbr fills a
// SavedMbrState with an original and perhaps a previous MBR, and SavedMbrFiles turns that state
// into named files with a kind. ActivateLoaderMbr works from the other side: it puts the loader's
// sector in place and leaves the old bytes in the state's rollback field, which RestoreSavedMbr
// writes back and DiscardSavedMbr empties. The tests compare whole 512-byte sectors, so a single
// changed byte shows.
std::vector<uint8_t> Sector0(Fdisk::MemoryDisk& disk) {
    return std::vector<uint8_t>(disk.Bytes().begin(), disk.Bytes().begin() + 512);
}

// A disk without the loader: 446 patterned code bytes (i * 3 wraps at 256), one partition entry of
// type 0x83 that covers sectors 64 to 1063, and the 0x55 0xAA signature.
std::shared_ptr<Fdisk::MemoryDisk> PlainDisk() {
    auto disk = std::make_shared<Fdisk::MemoryDisk>(4096);
    auto& b = disk->Bytes();
    for (size_t i = 0; i < 446; ++i) b[i] = uint8_t(i * 3);
    b[446 + 4] = 0x83;
    LoaderTesting::PutLe32(b, 446 + 8, 64);
    LoaderTesting::PutLe32(b, 446 + 12, 1000);
    b[510] = 0x55;
    b[511] = 0xAA;
    return disk;
}

TEST(SavedMbr, CaptureWithoutTheLoaderKeepsSectorZero) {
    auto disk = PlainDisk();
    LoaderActivator::DiskListMachine machine({disk});
    LoaderActivator::SavedMbrState state = LoaderActivator::CaptureMbr(machine, 0);
    EXPECT_EQ(state.original, Sector0(*disk));
    EXPECT_TRUE(state.previous.empty());
    auto files = LoaderActivator::SavedMbrFiles(state, false);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "orig_mbr.dat");
    EXPECT_EQ(files[0].kind, 8u);
    // The second argument alone moves the same single file from kind 8 to kind 14.
    EXPECT_EQ(LoaderActivator::SavedMbrFiles(state, true)[0].kind, 14u);
}

TEST(SavedMbr, CaptureOfAnActiveLoaderTakesItsCopies) {
    {
        // Different pattern seeds make a mix-up of the two copies visible. The names are in the
        // padded 8.3 form of a FAT directory, without a dot.
        auto area = MakeArea({{"PREV_MBRDAT", Pattern(512, 1)}, {"ORIG_MBRDAT", Pattern(512, 2)}});
        LoaderActivator::DiskListMachine machine({area.disk});
        LoaderActivator::SavedMbrState state = LoaderActivator::CaptureMbr(machine, 0);
        EXPECT_EQ(state.previous, Pattern(512, 1));
        EXPECT_EQ(state.original, Pattern(512, 2));
        auto files = LoaderActivator::SavedMbrFiles(state, false);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].name, "prev_mbr.dat");
        EXPECT_EQ(files[0].kind, 8u);
        // With two files, kind 8 goes to the previous MBR and the original gets 14, although the
        // flag is false.
        EXPECT_EQ(files[1].kind, 14u);
    }
    {
        // No copies kept: the loader's sector 0 is the previous MBR and the
        // generic image the original.
        auto area = MakeArea({{"KERNEL  DAT", Pattern(10, 1)}});
        LoaderActivator::DiskListMachine machine({area.disk});
        const std::vector<uint8_t> sector0 = Sector0(*area.disk);
        LoaderActivator::SavedMbrState state = LoaderActivator::CaptureMbr(machine, 0);
        EXPECT_EQ(state.previous, sector0);
        // Must stop the test on a wrong size, because the memcmp below reads 512 bytes.
        ASSERT_EQ(state.original.size(), 512u);
        EXPECT_EQ(0, std::memcmp(state.original.data(), LoaderActivator::GenericMbrImage(), 512));
    }
    {
        // Option 0x10000: no previous MBR; the original is written back.
        auto area = MakeArea({{"PREV_MBRDAT", Pattern(512, 1)}});
        LoaderActivator::DiskListMachine machine({area.disk});
        LoaderActivator::SavedMbrState state = LoaderActivator::CaptureMbr(machine, 0x10000);
        EXPECT_TRUE(state.previous.empty());
        auto files = LoaderActivator::SavedMbrFiles(state, false);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].name, "orig_mbr.dat");
        EXPECT_EQ(files[0].kind, 8u);
    }
}

TEST(SavedMbr, SwitchAndUndo) {
    auto disk = PlainDisk();
    LoaderActivator::DiskListMachine machine({disk});
    const std::vector<uint8_t> before = Sector0(*disk);
    LoaderActivator::SavedMbrState state;
    // The null output sends the new sector to the disk itself. 700 is the boot sector that
    // LoaderMbrSector must read back.
    LoaderActivator::ActivateLoaderMbr(machine, 700, 0x80, state, nullptr);
    std::vector<uint8_t> after = Sector0(*disk);
    EXPECT_EQ(LoaderActivator::LoaderMbrSector(after), 700u);
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::CheckLoaderMbr(after); }), 0u);
    // From 0x1B8 (440) on lie the disk signature, the partition table and the 0x55AA mark. These
    // 72 bytes must survive, or the partitions would be lost with the switch.
    EXPECT_TRUE(std::equal(before.begin() + 0x1B8, before.end(), after.begin() + 0x1B8));
    EXPECT_EQ(state.rollback, before);
    // Pointing at the same boot sector again: nothing written, nothing kept.
    LoaderActivator::SavedMbrState again;
    LoaderActivator::ActivateLoaderMbr(machine, 700, 0x80, again, nullptr);
    EXPECT_TRUE(again.rollback.empty());
    // An empty rollback means there is nothing to undo, so the loader's sector stays.
    LoaderActivator::RestoreSavedMbr(machine, again);
    EXPECT_EQ(Sector0(*disk), after);
    LoaderActivator::RestoreSavedMbr(machine, state);
    EXPECT_EQ(Sector0(*disk), before);
    LoaderActivator::DiscardSavedMbr(state);
    EXPECT_TRUE(state.rollback.empty());
}

TEST(SavedMbr, OutputFileInsteadOfSectorZero) {
    auto disk = PlainDisk();
    LoaderActivator::DiskListMachine machine({disk});
    const std::vector<uint8_t> before = Sector0(*disk);
    LoaderActivator::SavedMbrState state;
    LoaderTesting::MemoryOutput output;
    LoaderActivator::ActivateLoaderMbr(machine, 900, 0x80, state, &output);
    EXPECT_EQ(Sector0(*disk), before);
    // The disk was not touched, so there must be nothing that a later restore would write to it.
    EXPECT_TRUE(state.rollback.empty());
    ASSERT_EQ(output.bytes.size(), 512u);
    EXPECT_EQ(LoaderActivator::LoaderMbrSector(output.bytes), 900u);
    Testing::EnsureProductCatalog();
    LoaderTesting::MemoryOutput failing;
    // Refuses output from the first byte on. The failure is reported as a file error, not as the
    // activation error that a disk write gives.
    failing.fail_after_bytes = 0;
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::ActivateLoaderMbr(machine, 900, 0x80, state, &failing); }),
              LoaderActivator::kErrFile);
}

// Reads still work, so an activation can read sector 0 and fails at the write.
class WriteFailingDisk : public Fdisk::MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite) return Common::Error(1, 2, Common::kErrorWriteFailed);
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
};

TEST(SavedMbr, FailedWritesRaiseTheirCodes) {
    auto disk = std::make_shared<WriteFailingDisk>(64);
    disk->Bytes()[510] = 0x55;
    disk->Bytes()[511] = 0xAA;
    LoaderActivator::DiskListMachine machine({disk});
    LoaderActivator::SavedMbrState state;
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::ActivateLoaderMbr(machine, 10, 0x80, state, nullptr); }),
              LoaderActivator::kErrActivateSector);
    // Filled by hand, since a restore with an empty rollback writes nothing and could not fail.
    state.rollback.assign(512, 1);
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::RestoreSavedMbr(machine, state); }),
              LoaderActivator::kErrMbrWrite);
    // 0x81 names a second disk and the machine has one. The lookup error, not the write error, is
    // expected although this disk refuses writes too.
    EXPECT_EQ(Testing::CodeOf([&] { LoaderActivator::ActivateLoaderMbr(machine, 10, 0x81, state, nullptr); }),
              LoaderActivator::kErrDiskNotFound);
}

}  // namespace
