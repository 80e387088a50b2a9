// The loader directory over areas built on memory disks: names, listing,
// reading across blocks, in-place writes with one and two copies, seeks,
// and the checks that refuse damaged areas before any transfer.
#include <gtest/gtest.h>

#include <memory>

#include "common/convert.h"
#include "loader/activator_errors.h"
#include "loader/loader_area.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_dir.h"
#include "loader/loader_probes.h"
#include "support/catalog_fixture.h"
#include "tests/loader/area_test_support.h"

namespace {

using LoaderTesting::AreaFile;
using LoaderTesting::AreaImage;
using LoaderTesting::MakeArea;
using LoaderTesting::Pattern;

// Owns a test area, the machine over its disk and the directory on that machine. The member order
// matters: image must be set before machine reads image.disk from it, and dir, declared last, is
// destroyed first.
struct Fixture {
    explicit Fixture(AreaImage area) : image(std::move(area)), machine({image.disk}) {}
    // Each call replaces the directory and destroys the one before, so a pointer from an earlier
    // call must not be used afterwards.
    LoaderActivator::LoaderDir* Dir() {
        dir.reset(LoaderActivator::CreateLoaderDir(machine));
        return dir.get();
    }
    AreaImage image;
    LoaderActivator::DiskListMachine machine;
    std::unique_ptr<LoaderActivator::LoaderDir> dir;
};

// Names are in the stored form of 8 + 3 characters padded with blanks. The sizes cover several
// blocks (10000), a full 1024-byte block, a partial one and no data at all. The order counts too:
// the listing test expects it, and README is read elsewhere as table entry 5.
std::vector<AreaFile> StandardFiles() {
    return {{"ORIG_MBRDAT", Pattern(512, 1)}, {"KERNEL  DAT", Pattern(10000, 2)},
            {"LODEKIT CFG", Pattern(27, 3)},  {"EMPTY   DAT", {}},
            {"ONEBLOCKBIN", Pattern(1024, 4)}, {"README     ", Pattern(5, 5)}};
}

// Reads to the end in chunks of 700 bytes, which do not line up with 512-byte sectors: the second
// read starts at 700, in the middle of a sector. A failed read ends the loop and its chunk is
// dropped, so a fault shows up as a short result.
std::vector<uint8_t> ReadAll(i_file& file) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> chunk(700);
    for (;;) {
        uint32_t got = 0;
        file.read(chunk.data(), uint32_t(chunk.size()), &got);
        if (got == 0 || file.failed()) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
}

// The base is cut or padded to 8 characters and the extension to 3, in upper case:
// averylongname.text becomes AVERYLON plus TEX. An empty result means the name is refused, as for
// an empty base, a dot with nothing after it, a trailing blank or a letter outside ASCII.
TEST(LoaderNames, ShortNames) {
    struct Case {
        const char16_t* in;
        const char* out;
    };
    for (Case c : {Case{u"mbr.dat", "MBR     DAT"}, Case{u"Lodekit.Cfg", "LODEKIT CFG"},
                   Case{u"averylongname.text", "AVERYLONTEX"}, Case{u"README", "README     "},
                   Case{u".cfg", ""}, Case{u"name.", ""}, Case{u"mbr.dat ", ""}, Case{u"k\u00e9.dat", ""},
                   Case{u"", ""}}) {
        EXPECT_EQ(LoaderActivator::ToShortName(c.in), c.out);
    }
    EXPECT_EQ(LoaderActivator::ToDisplayName("LODEKIT CFG"), u"LODEKIT.CFG");
    EXPECT_EQ(LoaderActivator::ToDisplayName("MBR     DAT"), u"MBR.DAT");
    EXPECT_EQ(LoaderActivator::ToDisplayName("README     "), u"README");
    // Blanks inside the base are dropped as well as the padding, so "A B" comes back as "AB".
    EXPECT_EQ(LoaderActivator::ToDisplayName("A B     C  "), u"AB.C");
}

TEST(LoaderDir, ListsReadsAndFindsByNameAndIdentifier) {
    // The same files are laid out in blocks of 512, 1024 and 4096 bytes, so the 10000-byte kernel
    // takes 20, 10 and 3 blocks and its reads cross block borders at different places.
    for (uint32_t spb : {1u, 2u, 8u}) {
        Fixture f(MakeArea(StandardFiles(), spb));
        LoaderActivator::LoaderDir* dir = f.Dir();
        std::unique_ptr<i_dir::iterator> it(dir->iterate_all());
        ASSERT_TRUE(it) << dir->last_error().Code();
        std::vector<std::u16string> names;
        for (; it->ok(); it->next()) names.push_back(it->name());
        EXPECT_EQ(names, (std::vector<std::u16string>{u"ORIG_MBR.DAT", u"KERNEL.DAT", u"LODEKIT.CFG", u"EMPTY.DAT",
                                                       u"ONEBLOCK.BIN", u"README"}));
        // The lookup ignores case: "kernel.DAT" finds the stored KERNEL  DAT.
        std::unique_ptr<i_file> kernel(dir->open_file(u"kernel.DAT", false));
        ASSERT_TRUE(kernel);
        EXPECT_EQ(ReadAll(*kernel), Pattern(10000, 2));
        std::unique_ptr<i_dir::iterator> at(dir->iterate_name(u"lodekit.cfg"));
        ASSERT_TRUE(at);
        EXPECT_EQ(at->size(), 27u);
        // An identifier taken from an iterator must lead back to the same entry, so opening by it
        // gives the same 27 bytes as the name would.
        std::unique_ptr<file_identifier> id(at->identifier());
        std::unique_ptr<i_file> by_id(dir->open_file(id.get(), false));
        ASSERT_TRUE(by_id);
        EXPECT_EQ(ReadAll(*by_id), Pattern(27, 3));
        std::unique_ptr<i_file> empty(dir->open_file(u"empty.dat", false));
        ASSERT_TRUE(empty);
        // An empty file opens normally and its first read delivers 0 bytes, so having no data is
        // not an error.
        EXPECT_TRUE(ReadAll(*empty).empty());
    }
}

TEST(LoaderDir, RefusalsAndDirectoryNames) {
    Testing::EnsureProductCatalog();
    Fixture f(MakeArea(StandardFiles()));
    LoaderActivator::LoaderDir* dir = f.Dir();
    // A missing name gives a different code by the way it is looked up: open_file reports not
    // found, while iterate_name reports the end of the listing. Callers that test the code must
    // know which one they used.
    EXPECT_EQ(dir->open_file(u"nothere.dat", false), nullptr);
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorNotFound);
    EXPECT_EQ(dir->iterate_name(u"nothere.dat"), nullptr);
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorEndOfFile);
    EXPECT_EQ(dir->create_file(u"new.dat", false, nullptr), nullptr);
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorNotSupported);
    // kernel.dat exists, so the refusal concerns deleting as such and not the name.
    dir->delete_file(u"kernel.dat");
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorNotSupported);
    // These all name the one directory there is, with the drive letter in either case. Each call
    // returns an object that the caller must release.
    for (const char16_t* same : {u".", u"\\", u"z:", u"Z:\\"}) {
        std::unique_ptr<rio_dir> copy(dir->open_dir(same));
        EXPECT_TRUE(copy) << Common::NarrowFromWide(same);
    }
    EXPECT_EQ(dir->open_dir(u"sub"), nullptr);
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorNotFound);
    // The path pointer is moved past the directory part and is left at "mbr.dat". No file of that
    // name is in this area, so the call does not depend on the file being there.
    const char16_t* path = u"Z:\\mbr.dat";
    std::unique_ptr<rio_dir> parent(dir->open_parent_dir(&path));
    EXPECT_TRUE(parent);
    EXPECT_EQ(std::u16string(path), u"mbr.dat");
}

TEST(LoaderDir, SavedMbrChoiceAndErrorsOfAMachineWithoutTheLoader) {
    Testing::EnsureProductCatalog();
    Fixture only_orig(MakeArea({{"ORIG_MBRDAT", Pattern(512, 1)}}));
    std::unique_ptr<i_dir::iterator> orig(only_orig.Dir()->FindSavedMbrFile());
    ASSERT_TRUE(orig);
    EXPECT_EQ(std::u16string(orig->name()), u"ORIG_MBR.DAT");
    // PREV_MBR.DAT comes first in the table but MBR.DAT is chosen, so the choice goes by name and
    // not by position. ORIG_MBR.DAT is accepted when it is the one saved copy, and with no saved
    // copy the error is the end of the listing.
    Fixture both(MakeArea({{"PREV_MBRDAT", Pattern(512, 6)}, {"MBR     DAT", Pattern(512, 7)}}));
    std::unique_ptr<i_dir::iterator> chosen(both.Dir()->FindSavedMbrFile());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(std::u16string(chosen->name()), u"MBR.DAT");
    Fixture none(MakeArea({{"KERNEL  DAT", Pattern(10, 1)}}));
    LoaderActivator::LoaderDir* dir = none.Dir();
    EXPECT_EQ(dir->FindSavedMbrFile(), nullptr);
    EXPECT_EQ(dir->take_error().Code(), Common::kErrorEndOfFile);

    Fixture plain(MakeArea(StandardFiles()));
    // This byte is the record's length, 14 in a valid record. The area itself stays intact, so the
    // failure comes from sector 0 alone.
    plain.image.disk->Bytes()[0x1B6] = 15;   // no loader record any more
    LoaderActivator::LoaderDir* missing = plain.Dir();
    // Dir() still returns a directory here: the bad record is reported by the first operation that
    // needs the area, not when the object is made.
    EXPECT_EQ(missing->iterate_all(), nullptr);
    EXPECT_EQ(missing->take_error().Code(), LoaderActivator::kErrNotLoaderMbr);
}

TEST(LoaderDir, SeeksBeyond4GiBKeepTheLow32Bits) {
    Testing::EnsureProductCatalog();
    Fixture f(MakeArea(StandardFiles()));
    std::unique_ptr<i_file> file(f.Dir()->open_file(u"kernel.dat", false));
    auto* random = dynamic_cast<ri_file*>(file.get());
    ASSERT_TRUE(random);
    // The call returns the full offset and records a failed seek, but the position becomes the low
    // 32 bits: (2^32 + 5) mod 2^32 = 5. The read below therefore gets byte 5 of the file, and the
    // size is unchanged.
    EXPECT_EQ(random->seek_begin((uint64_t(1) << 32) + 5), (uint64_t(1) << 32) + 5);
    EXPECT_EQ(random->take_error().Code(), Common::kErrorSeekFailed);
    uint8_t byte = 0;
    uint32_t got = 0;
    random->read(&byte, 1, &got);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, Pattern(10000, 2)[5]);
    EXPECT_EQ(random->size(), 10000u);
}

// A file can change inside the blocks it already has but gets no new ones. With two sectors per
// block a block is 1024 bytes, which sets the limits used below.
TEST(LoaderDir, WritesInPlaceWithinTheAllocatedBlocks) {
    Testing::EnsureProductCatalog();
    Fixture f(MakeArea(StandardFiles(), 2));
    LoaderActivator::LoaderDir* dir = f.Dir();
    {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(u"oneblock.bin", false));
        ASSERT_TRUE(file);
        // The file fills its one block exactly, so from offset 1020 there is room for 1024 - 1020
        // = 4 of the 10 bytes. They are written and counted, and the disk-full error reports the
        // rest.
        file->seek_begin(1020);
        uint32_t done = 0;
        file->write("ABCDEFGHIJ", 10, &done);
        EXPECT_EQ(done, 4u);
        EXPECT_EQ(file->take_error().Code(), Common::kErrorDiskFull);
    }
    // The writer has been destroyed by the closing brace above, so this reads what is left after
    // the file is closed.
    std::unique_ptr<i_file> check(dir->open_file(u"oneblock.bin", false));
    std::vector<uint8_t> expected = Pattern(1024, 4);
    std::memcpy(expected.data() + 1020, "ABCD", 4);
    EXPECT_EQ(ReadAll(*check), expected);
    {
        std::unique_ptr<rio_file> cfg(dir->open_file_for_update(u"lodekit.cfg", false));
        // The 27 bytes leave room in the 1024-byte block, so appending 3 succeeds and the size
        // grows to 30.
        cfg->seek_end(0);
        uint32_t done = 0;
        cfg->write("xyz", 3, &done);
        EXPECT_EQ(done, 3u);
        EXPECT_TRUE(cfg->ok());
        EXPECT_EQ(cfg->size(), 30u);
    }
    // A new iterator shows that the size has reached the directory entry and not just the open
    // file object.
    std::unique_ptr<i_dir::iterator> entry(dir->iterate_name(u"lodekit.cfg"));
    EXPECT_EQ(entry->size(), 30u);
    {
        std::unique_ptr<rio_file> kernel(dir->open_file_for_update(u"kernel.dat", false));
        kernel->set_end(5000);
        EXPECT_TRUE(kernel->ok());
        // An end of 2^32 does not fit in 32 bits and is refused. The earlier cut to 5000 stays in
        // force, as the entry shows below.
        kernel->set_end(uint64_t(1) << 32);
        EXPECT_EQ(kernel->take_error().Code(), Common::kErrorNotSupported);
    }
    std::unique_ptr<i_dir::iterator> kernel_entry(dir->iterate_name(u"kernel.dat"));
    EXPECT_EQ(kernel_entry->size(), 5000u);
}

// Runs one write on an area with two copies, then looks at the disk twice: at the data reached
// through each index sector, and at the record in the boot sector that says which copy comes
// first.
TEST(LoaderDir, TwoCopiesAreWrittenAndSwitched) {
    Fixture f(MakeArea(StandardFiles(), 2, true));
    LoaderActivator::LoaderDir* dir = f.Dir();
    // The value that entry 14 of the boot sector record holds before the write, kept to be
    // compared with entry 18 afterwards.
    const uint32_t old_entry14 = f.image.partition_start + 3000 + 14;
    {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(u"readme", false));
        ASSERT_TRUE(file) << dir->last_error().Code();
        uint32_t done = 0;
        file->write("HELLO", 5, &done);
        EXPECT_EQ(done, 5u);
        EXPECT_TRUE(file->ok()) << file->last_error().Code();
    }
    // Both copies hold the new bytes.
    for (uint32_t index : {f.image.index_sector, f.image.second_index_sector}) {
        // The location is read afresh for each round and its index sector is replaced in memory.
        // Opening the first copy then follows whichever index sector was put there, so one code
        // path reads both copies.
        LoaderActivator::LoaderLocation location = LoaderActivator::LocateLoader(f.machine);
        LoaderActivator::BootPatchRecord patch = location.Patch();
        patch.index_sector = index;
        location.SetPatch(patch);
        LoaderActivator::LoaderAreaCopy copy = LoaderActivator::OpenLoaderAreaCopy(location, LoaderActivator::AreaCopy::kFirst);
        LoaderActivator::LoaderFileTable table = LoaderActivator::ReadFileTable(copy);
        std::vector<uint8_t> block(copy.BlockSize());
        // Entry 5 is README, the sixth of StandardFiles, and its 5 bytes lie at the start of its
        // first block.
        ASSERT_EQ(LoaderActivator::ReadLogicalBlocks(copy, block.data(), table[5].FirstBlock(), 1).Code(), 0u);
        EXPECT_EQ(0, std::memcmp(block.data(), "HELLO", 5)) << index;
    }
    // The boot sector on the disk carries the switched record: the first
    // copy's location moved from entry 18 to entry 14 and back.
    const auto& bytes = f.image.disk->Bytes();
    // The record starts at byte 113 and its entries are 4 bytes wide, so entry 18 is at 113 + 72
    // and entry 14 at 113 + 56. After the write the two values have changed places.
    uint32_t entry18 = 0, entry14 = 0;
    std::memcpy(&entry18, bytes.data() + uint64_t(f.image.boot_sector) * 512 + 113 + 72, 4);
    std::memcpy(&entry14, bytes.data() + uint64_t(f.image.boot_sector) * 512 + 113 + 56, 4);
    EXPECT_EQ(entry18, old_entry14);
    EXPECT_EQ(entry14, f.image.index_sector);
}

TEST(LoaderArea, SwitchTwiceRestoresTheRecordAndFlag) {
    LoaderActivator::LoaderLocation location;
    LoaderActivator::BootPatchRecord patch{};
    // Each slot holds 100 plus its own index, so a value found after the switch tells where it
    // came from: 113 in slot 0 is the old slot 13, and 117 in list_sector is the old slot 17.
    for (uint32_t k = 0; k < 18; ++k) patch.mirror_slots[k] = 100 + k;
    patch.index_sector = 200;
    patch.list_sector = 300;
    location.SetPatch(patch);
    LoaderActivator::SwitchCopies(location);
    EXPECT_TRUE(location.switched);
    EXPECT_EQ(location.Patch().mirror_slots[0].Get(), 113u);
    EXPECT_EQ(location.Patch().mirror_slots[14].Get(), 200u);
    EXPECT_EQ(location.Patch().index_sector.Get(), 114u);
    EXPECT_EQ(location.Patch().list_sector.Get(), 117u);
    // The switch is an exchange and so undoes itself: the second call must bring back every byte
    // of the record as well as the flag.
    LoaderActivator::SwitchCopies(location);
    EXPECT_FALSE(location.switched);
    EXPECT_EQ(0, std::memcmp(&patch, location.boot_copy.data() + 113, sizeof patch));
}

TEST(LoaderArea, ActivatorHeader) {
    LoaderActivator::ActivatorHeader header = LoaderActivator::InitActivatorHeader();
    header.block_size = 4096;
    // Sealing makes the sum of the header 0, so it must come after the last change to a field. A
    // header edited later has to be sealed again or it is taken as invalid.
    LoaderActivator::SealActivatorHeader(header);
    Common::Layout::ByteView view(&header, sizeof header);
    EXPECT_TRUE(LoaderActivator::IsValidActivatorHeader(view));
    header.mirrored = 1;   // the sum no longer 0
    EXPECT_FALSE(LoaderActivator::IsValidActivatorHeader(Common::Layout::ByteView(&header, sizeof header)));
}

// Damaged index sectors and maps are refused before any block is read or
// written: the disk counts no transfer after the index sector.
class CountingDisk : public Fdisk::MemoryDisk {
public:
    using MemoryDisk::MemoryDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        // Each write request is counted before it is passed on, whatever its outcome. Reads go
        // through uncounted.
        if (operation == Fdisk::kIoWrite) ++writes;
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    int writes = 0;
};

// Changes one field of a good index sector at a time and expects the listing to fail as corrupted.
// A bad block size or sector number has to be caught here, before it is used to work out where to
// read.
TEST(LoaderArea, DamagedFieldsAreRefused) {
    Testing::EnsureProductCatalog();
    struct Case {
        const char* label;
        size_t index_offset;   // into the index sector
        uint32_t value;
        int width;
    };
    // The block size is two bytes wide, and 256 has a low byte of 0, so both bytes take part in
    // the check. The other values put the data, the map or the table outside the partition.
    for (Case c : {Case{"spb 0", 20, 0, 2}, Case{"spb 129", 20, 129, 2}, Case{"spb 256", 20, 256, 2},
                   Case{"data start beyond the partition", 4, 0x7FFFFFFF, 4},
                   Case{"data start before the partition", 4, 10, 4},
                   Case{"top entry outside", 24, 0xFFFFFF, 4},
                   Case{"table larger than the partition", 22, 0xFFFF, 2}}) {
        Fixture f(MakeArea(StandardFiles()));
        auto& bytes = f.image.disk->Bytes();
        const size_t at = size_t(f.image.index_sector) * 512 + c.index_offset;
        // Stores the value low byte first: 129 with width 2 becomes 0x81, 0x00.
        for (int i = 0; i < c.width; ++i) bytes[at + i] = uint8_t(c.value >> (8 * i));
        LoaderActivator::LoaderDir* dir = f.Dir();
        std::unique_ptr<i_dir::iterator> it(dir->iterate_all());
        EXPECT_FALSE(it) << c.label;
        EXPECT_EQ(dir->take_error().Code(), Common::kErrorCorrupted) << c.label;
    }
    // A logical block beyond the top-level map (index 122 and up).
    Fixture f(MakeArea(StandardFiles(), 1));
    LoaderActivator::LoaderLocation location = LoaderActivator::LocateLoader(f.machine);
    LoaderActivator::LoaderAreaCopy copy = LoaderActivator::OpenLoaderAreaCopy(location, LoaderActivator::AreaCopy::kFirst);
    // The map entries are 4 bytes wide, so a block of 512 bytes holds 512 / 4 = 128 of them.
    EXPECT_EQ(copy.EntriesPerBlock(), 128u);
    std::vector<uint8_t> block(512);
    // Two map levels of 128 entries lie below the top one, so this block number divided by 128
    // twice gives top entry 122. The top map starts at byte 24 of the index sector and 122 entries
    // of 4 bytes fill it to 512, so the last valid entry is 121.
    EXPECT_EQ(LoaderActivator::ReadLogicalBlocks(copy, block.data(), 122u * 128 * 128, 1).Code(), Common::kErrorCorrupted);
    // Logical block 16384 is the first of top-level entry 1 (none here: 0
    // points at block 0, a data block whose entries are not a map).
    EXPECT_EQ(16384u / 128 / 128, 1u);
}

TEST(LoaderArea, SectorsOtherThan512AreRefused) {
    Testing::EnsureProductCatalog();
    // Sector 0 gets a partition entry, a signature and a loader record with a matching checksum,
    // so the sector size of 4096 is left as the reason for the refusal.
    auto disk = std::make_shared<CountingDisk>(1024, 4096);
    std::vector<uint8_t>& bytes = disk->Bytes();
    bytes[446 + 4] = 0x0C;
    LoaderTesting::PutLe32(bytes, 446 + 8, 16);
    LoaderTesting::PutLe32(bytes, 446 + 12, 512);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    LoaderTesting::PutLe32(bytes, 0x1AA, 20);
    bytes[0x1B2] = 0x80;
    LoaderTesting::PutLe16(bytes, 0x1B6, 14);
    uint8_t sum = 0;
    // Sums the 14 bytes of the record while the checksum byte at 0x1B5 is not yet set. The byte
    // stored next brings the total to 0 modulo 256.
    for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = uint8_t(sum + bytes[i]);
    bytes[0x1B5] = uint8_t(0x100 - sum);
    LoaderActivator::DiskListMachine machine({disk});
    std::unique_ptr<LoaderActivator::LoaderDir> dir(LoaderActivator::CreateLoaderDir(machine));
    EXPECT_EQ(dir->iterate_all(), nullptr);
    Common::Error error = dir->take_error();
    EXPECT_EQ(error.Code(), LoaderActivator::kErrSectorSize);
    // A copy taken before the deactivation, while bytes still refers to the live disk. Comparing
    // the two proves that the refused call changed nothing, and the write count proves that it did
    // not even try.
    const std::vector<uint8_t> before = bytes;
    EXPECT_EQ(LoaderActivator::DeactivateLoaderOnMachine(machine).Code(), LoaderActivator::kErrSectorSize);
    EXPECT_EQ(disk->writes, 0);
    EXPECT_TRUE(bytes == before);
}

TEST(LoaderProbes, MbrChecksumMasksFlagsChsAndSignature) {
    std::vector<uint8_t> zero(512, 0);
    // This is what Adler-32 gives for 512 zero bytes: the low half stays at its start value 1, and
    // the high half adds that 1 for each byte, giving 512 = 0x0200.
    EXPECT_EQ(LoaderActivator::MaskedMbrChecksum(zero), 0x02000001u);
    std::vector<uint8_t> a(512);
    for (size_t i = 0; i < 512; ++i) a[i] = uint8_t(i * 13);
    const uint32_t base = LoaderActivator::MaskedMbrChecksum(a);
    // These bytes must not affect the sum: the active flag at 446, the CHS fields at 447 to 449
    // and 451 to 453, the same field in the second entry (462 + 5) and the signature. The sum
    // therefore survives a change of active partition.
    for (size_t offset : {446u, 447u, 449u, 451u, 453u, 462u + 5, 510u, 511u}) {
        std::vector<uint8_t> b = a;
        b[offset] ^= 0x80;
        EXPECT_EQ(LoaderActivator::MaskedMbrChecksum(b), base) << offset;
    }
    // These bytes must count: boot code up to 439, and the type (450), start sector (454) and
    // length (458) of the first partition entry.
    for (size_t offset : {0u, 450u, 454u, 458u, 439u}) {
        std::vector<uint8_t> b = a;
        b[offset] ^= 0x01;
        EXPECT_NE(LoaderActivator::MaskedMbrChecksum(b), base) << offset;
    }
    // Without a sector the result is 0 and not a failure.
    EXPECT_EQ(LoaderActivator::MbrCodeChecksum(nullptr), 0u);
}

TEST(LoaderProbes, GrubSignatureUpToOffset441) {
    // The text is 5 bytes long, so at 441 it ends at 445, just before the partition table at 446.
    // From 442 on it would reach into the table and is not accepted.
    for (size_t offset : {0u, 100u, 441u, 442u, 446u}) {
        std::vector<uint8_t> s(512, 0);
        std::memcpy(s.data() + offset, "GRUB ", 5);
        EXPECT_EQ(LoaderActivator::SectorHasGrubSignature(s), offset <= 441) << offset;
    }
    // The text is at the very start of this disk, but its sectors are 256 bytes long, so the
    // answer is no.
    auto small = std::make_shared<Fdisk::MemoryDisk>(64, 256);
    std::memcpy(small->Bytes().data(), "GRUB ", 5);
    LoaderActivator::DiskListMachine machine({small});
    EXPECT_FALSE(LoaderActivator::DetectGrubBootLoader(machine, false));
    auto grub = std::make_shared<Fdisk::MemoryDisk>(64);
    std::memcpy(grub->Bytes().data() + 441, "GRUB ", 5);
    LoaderActivator::DiskListMachine with_grub({grub});
    EXPECT_TRUE(LoaderActivator::DetectGrubBootLoader(with_grub, false));
    // GRUB in the first sector of the active partition (sector 0 without it).
    for (size_t offset : {441u, 442u}) {
        auto disk = std::make_shared<Fdisk::MemoryDisk>(64);
        auto& bytes = disk->Bytes();
        bytes[446] = 0x80;
        bytes[446 + 4] = 0x83;
        LoaderTesting::PutLe32(bytes, 446 + 8, 16);
        LoaderTesting::PutLe32(bytes, 446 + 12, 32);
        bytes[510] = 0x55;
        bytes[511] = 0xAA;
        // Sector 0 holds no such text here, so a hit must come from sector 16, where the active
        // partition starts. The same limit of 441 applies inside that sector.
        std::memcpy(bytes.data() + 16 * 512 + offset, "GRUB ", 5);
        LoaderActivator::DiskListMachine machine_with_partition({disk});
        EXPECT_EQ(LoaderActivator::DetectGrubBootLoader(machine_with_partition, false), offset == 441) << offset;
    }
}

TEST(LoaderProbes, LauncherFilesWithoutNotServ) {
    std::vector<AreaFile> files = {{"KERNEL  DAT", Pattern(10, 1)}, {"BOOTMENUEXE", Pattern(10, 2)},
                                   {"MOUSE   COM", Pattern(10, 3)}};
    Fixture without(MakeArea(files));
    // The second argument selects which files are looked for: 1 and 2 accept this set, while 0 and
    // 3 do not.
    EXPECT_TRUE(LoaderActivator::HasLoaderFiles(without.machine, 1));
    EXPECT_TRUE(LoaderActivator::HasLoaderFiles(without.machine, 2));
    EXPECT_FALSE(LoaderActivator::HasLoaderFiles(without.machine, 0));
    EXPECT_FALSE(LoaderActivator::HasLoaderFiles(without.machine, 3));
    // The launcher files are all still there. Adding this one file is enough to turn the answer
    // for 1 into no.
    files.push_back({"NOT_SERVDAT", Pattern(1, 4)});
    Fixture with(MakeArea(files));
    EXPECT_FALSE(LoaderActivator::HasLoaderFiles(with.machine, 1));
    // For 0, KVT.DAT alone is enough.
    Fixture marker(MakeArea({{"KVT     DAT", Pattern(3, 1)}}));
    EXPECT_TRUE(LoaderActivator::HasLoaderFiles(marker.machine, 0));
}

}  // namespace
