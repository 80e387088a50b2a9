// Pieces of the activation that need no disk: container names, the boot
// sector geometry, numbered names, the error texts and causes, and the
// activator's refusal while the engine holds pending operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/archive/memory_file.h"
#include "file/posix_dir.h"
#include "loader/activation_errors.h"
#include "loader/activator.h"
#include "loader/activator_errors.h"
#include "loader/loader_store_writer.h"
#include "loader/loader_target.h"

namespace {

using namespace LoaderActivator;

// Feeds the activation code with inputs made in memory: a table of names, hand-filled boot
// sectors, a file that transfers nothing and a machine that counts how often it is used. The
// results are checked as plain values or as error codes and their causes. Where an error is
// expected as an exception, the call is followed by FAIL, so that a call which returns normally
// also fails the test.
TEST(ContainerName, Forms) {
    // A name is an x, exactly seven decimal digits and .bin, in either case. The refused ones each
    // break one part: six or eight digits, another first letter, a hex digit, a wrong extension or
    // no dot.
    const struct {
        const char16_t* name;
        bool expected;
    } cases[] = {
        {u"x0000001.bin", true},  {u"X0000002.BIN", true},  {u"x9999999.Bin", true},
        {u"x000003.bin", false},  {u"y0000001.bin", false}, {u"x000000a.bin", false},
        {u"x0000001.bim", false}, {u"x0000001_bin", false}, {u"x00000001.bin", false},
        {u"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsContainerName(c.name), c.expected) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
}

// Fills in just the fields of a FAT boot sector that the geometry depends on, plus the 55 AA
// signature at its end. The 16-bit and the 32-bit FAT size are separate fields, and the tests set
// one and leave the other 0.
std::vector<uint8_t> BootSector(uint8_t spc, uint16_t reserved, uint8_t fats, uint16_t root_entries, uint16_t fat16,
                                uint32_t fat32) {
    std::vector<uint8_t> s(512, 0);
    s[13] = spc;
    // Copied as raw bytes because fields such as the one at offset 17 are not aligned. The on-disk
    // format is little-endian, so the host must be too.
    std::memcpy(&s[14], &reserved, 2);
    s[16] = fats;
    std::memcpy(&s[17], &root_entries, 2);
    std::memcpy(&s[22], &fat16, 2);
    std::memcpy(&s[36], &fat32, 4);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

TEST(BootSectorGeometry, DataAreaByFileSystem) {
    BootSectorGeometry g;
    // FAT16: reserved + FATs x sectors per FAT + root-directory sectors.
    ASSERT_TRUE(ReadBootSectorGeometry(BootSector(4, 4, 2, 512, 100, 0), 12, g));
    EXPECT_EQ(g.sectors_per_cluster, 4u);
    // 4 reserved sectors, 2 FATs of 100, and 512 root entries of 32 bytes, which fill 32 sectors:
    // 236 in total.
    EXPECT_EQ(g.first_data_sector, 4u + 200u + 32u);
    // A root directory of 17 entries still takes two sectors.
    ASSERT_TRUE(ReadBootSectorGeometry(BootSector(4, 4, 2, 17, 100, 0), 12, g));
    // 17 entries of 32 bytes are 544 bytes, 32 more than one sector holds, so the count is rounded
    // up.
    EXPECT_EQ(g.first_data_sector, 4u + 200u + 2u);
    // No root entries and no 16-bit FAT size, so the 32-bit size counts: 32 + 2 * 1000 = 2032.
    ASSERT_TRUE(ReadBootSectorGeometry(BootSector(8, 32, 2, 0, 0, 1000), 13, g));
    EXPECT_EQ(g.first_data_sector, 2032u);
    // For this file system value, zero counts are accepted and the data area starts at sector 0.
    ASSERT_TRUE(ReadBootSectorGeometry(BootSector(8, 0, 0, 0, 0, 0), 10, g));
    EXPECT_EQ(g.first_data_sector, 0u);
    std::vector<uint8_t> unsigned_sector = BootSector(8, 32, 2, 0, 0, 1000);
    // Spoils only the signature of a sector that was accepted above, so the refusal can have no
    // other reason.
    unsigned_sector[511] = 0;
    EXPECT_FALSE(ReadBootSectorGeometry(unsigned_sector, 13, g));
    EXPECT_FALSE(ReadBootSectorGeometry(BootSector(0, 32, 2, 0, 0, 1000), 13, g));
    EXPECT_FALSE(ReadBootSectorGeometry(std::vector<uint8_t>(100, 0), 13, g));
}

// The counter goes on from call to call within the process, so the test compares two neighbours
// and expects no fixed number. After 9999 it starts again at 1, not at 0.
TEST(NumberedNames, CountOnFromCallToCall) {
    const std::string first = NextNumberedName();
    const std::string second = NextNumberedName();
    // The fixed length of 4 + 4 + 4 characters makes the substr and stoi calls below valid.
    ASSERT_EQ(first.size(), 12u);
    EXPECT_EQ(first.substr(0, 4), "file");
    EXPECT_EQ(first.substr(8), ".dat");
    const int a = std::stoi(first.substr(4, 4));
    const int b = std::stoi(second.substr(4, 4));
    EXPECT_EQ(b, a == 9999 ? 1 : a + 1);
}

// Delivers no data; what matters is the error state it inherits from si_file, which the test sets
// and checks.
class FailedFile : public si_file {
public:
    void read(void*, uint32_t, uint32_t* done) override { *done = 0; }
    uint64_t size() override { return 0; }
    uint64_t rewind() override { return 0; }
};

TEST(ActivationErrors, CausesAndTexts) {
    // "File error" takes the file's error away; without one it is "Unknown
    // file error".
    FailedFile file;
    try {
        RaiseFileError(1, 2, file);
        FAIL();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), 0x5F0015u);
    }
    // From here the file carries an error, which must turn up as the cause under a different outer
    // code than before.
    file.set_error(Common::Error(1, 2, 0x40009));
    try {
        RaiseFileError(1, 2, file);
        FAIL();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), 0x5F0014u);
        EXPECT_EQ(error.GetCause().Code(), 0x40009u);
        EXPECT_TRUE(file.ok());   // taken from the file
    }
    try {
        // 0x80000000 is one more than the largest signed 32-bit value. No lower-level error is
        // behind this one, so its cause has code 0.
        RaiseFileTooLarge(1, 2, 0x80000000ULL);
        FAIL();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), 0x5F000Du);
        EXPECT_EQ(error.GetCause().Code(), 0u);
    }
    try {
        RaiseRamdiskAppend(1, 2, Common::Error(3, 4, 0x4000D));
        FAIL();
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.Code(), 0x5F0019u);
        EXPECT_EQ(error.GetCause().Code(), 0x4000Du);
    }
}

// A machine that must not be looked at: the activation stops before.
class PendingMachine : public ActivationMachine {
public:
    LoaderMachine& Disks() override {
        ++touched;
        // Static because the function returns a reference that must outlive the call.
        static DiskListMachine none({});
        return none;
    }
    // Counts up for on and down for off, so 0 at the end means that batch mode was not left
    // switched on.
    void SetBatchMode(bool on) override { level += on ? 1 : -1; }
    bool HasPendingOperations() override { return true; }
    std::vector<Candidate> Candidates() override {
        ++touched;
        return {};
    }
    std::shared_ptr<rio_dir> OpenRoot(const Candidate&) override {
        ++touched;
        return nullptr;
    }
    std::optional<VolumeLocation> LocateFolder(i_dir&) override {
        ++touched;
        return std::nullopt;
    }
    int level = 0;
    // Counts requests for disks, candidates, roots and locations; the pending check and the batch
    // mode switch are deliberately not counted.
    int touched = 0;
};

TEST(Activator, PendingOperationsStopBeforeAnything) {
    // The inner handler checks the code and throws again, so that EXPECT_THROW can check that an
    // error was raised at all.
    EXPECT_THROW(
        {
            try {
                CreateActivator(nullptr);
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.Code(), 0x5F000Au);
                throw;
            }
        },
        Common::Error);
    std::shared_ptr<Activator> activator = CreateActivator(std::make_shared<posix_dir>("/"));
    std::shared_ptr<si_file> ramdisk_file(Common::MemoryFile::Create());
    // Gives the activator something to store, so the empty result further down comes from the
    // refusal and not from a lack of work.
    activator->AddRamdiskFileObject(ramdisk_file, u"/etc/config");
    PendingMachine machine;
    // Proceed hands its error back as a value, unlike CreateActivator, which throws.
    Common::Error error = activator->Proceed(machine, 0);
    EXPECT_EQ(error.Code(), 0x5F0022u);
    EXPECT_EQ(machine.level, 0);
    EXPECT_EQ(machine.touched, 0);
    std::unique_ptr<FileIterator> stored = activator->GetStoredFiles();
    // The file added above must not be listed as stored, since the activation stopped before
    // storing anything.
    EXPECT_TRUE(stored->AtEnd());
    // Nothing to undo: no rollback copy, no container.
    EXPECT_EQ(activator->Rollback(machine).Code(), 0u);
    EXPECT_EQ(machine.touched, 0);
}

}  // namespace
