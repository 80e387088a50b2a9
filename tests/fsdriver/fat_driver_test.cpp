// FAT driver over crafted volumes in memory: mount rules, the FAT type,
// write-back failures, damaged chains and entries, open-file protection.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/error_simulation.h"
#include "fsdriver/adapters.h"
#include "fsdriver/fat/fat_directory.h"
#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/fat/fat_file.h"
#include "fsdriver/probe.h"
#include "test_support.h"

using namespace FsDriver;
using namespace FsDriver::Fat;
using FsDriverTest::CountingDisk;
using FsDriverTest::FatGeometry;

namespace {

uint32_t nextKey = 100;

std::unique_ptr<CountingDisk> MakeDisk(const FatGeometry& g, uint64_t extraSectors = 0) {
    auto disk = std::make_unique<CountingDisk>(FsDriverTest::DiskSectorsFor(g) + extraSectors, g.sectorSize);
    FsDriverTest::FormatFat(*disk, g);
    return disk;
}

// A mounted driver held by one reference.
struct Mounted {
    explicit Mounted(Fdisk::SimpleDisk& disk)
        : driver(static_cast<FATDriver*>(OpenFatVolume(&disk, 0, disk.GetLastSector() + 1, nextKey++, nullptr, nullptr, 0))),
          held(driver) {}
    FATDriver* driver;
    ReferencePtr<FileSystemDriver> held;
};

void WriteFile(FATDriver& driver, const std::u16string& dir, const std::u16string& name, const std::string& data) {
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> directory(driver.ResolveDirectory(dir));
    std::unique_ptr<FileReference> file(MakeFileReference(driver, directory->CreateFile(name), true, false));
    uint32_t done = 0;
    file->write(data.data(), uint32_t(data.size()), &done);
    ASSERT_TRUE(file->ok());
    ASSERT_EQ(done, data.size());
}

std::string ReadFile(FATDriver& driver, const std::u16string& dir, const std::u16string& name) {
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> directory(driver.ResolveDirectory(dir));
    std::unique_ptr<FileReference> file(MakeFileReference(driver, directory->OpenFile(name), false, true));
    std::string data(size_t(file->size()), '\0');
    uint32_t done = 0;
    file->read(data.data(), uint32_t(data.size()), &done);
    EXPECT_TRUE(file->ok());
    data.resize(done);
    return data;
}

// A.BIN of three clusters in two pieces (2, 3 and 5) around B.BIN (4);
// answers A.BIN's bytes.
std::string WriteFragmentedFile(CountingDisk& disk) {
    std::string data;
    for (int k = 0; k < 3 * 512; ++k) data += char('a' + k / 512);
    Mounted mounted(disk);
    FATDriver& driver = *mounted.driver;
    WriteFile(driver, u"/", u"A.BIN", data.substr(0, 1024));   // clusters 2, 3
    WriteFile(driver, u"/", u"B.BIN", "b");                     // cluster 4
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
    std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"A.BIN"), true, false));
    file->seek_begin(1024);
    uint32_t done = 0;
    file->write(data.data() + 1024, 512, &done);                // cluster 5
    EXPECT_EQ(done, 512u);
    file.reset();
    driver.Dismount();
    return data;
}

uint32_t ErrorCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

}  // namespace

// ---- mount rules and the FAT type ------------------------------------------------------

struct TypeCase {
    uint32_t bits;
    uint32_t clusters;
    uint32_t fatSize;
    uint32_t expectedBits;   // 0: refused
};

class FatTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(FatTypeTest, TypeFollowsFatSizeFieldAndClusterCount) {
    const TypeCase c = GetParam();
    FatGeometry g;
    g.bits = c.bits;
    g.clusters = c.clusters;
    g.fatSize = c.fatSize;
    auto disk = MakeDisk(g);
    FileSystemDriver* driver = OpenFatVolume(disk.get(), 0, disk->GetLastSector() + 1, nextKey++, nullptr, nullptr, 0);
    if (c.expectedBits == 0) {
        EXPECT_EQ(driver, nullptr);
        return;
    }
    ASSERT_NE(driver, nullptr);
    ReferencePtr<FileSystemDriver> held(driver);
    EXPECT_EQ(static_cast<FATDriver*>(driver)->EntryBits(), c.expectedBits);
    EXPECT_STREQ(driver->GetName(), c.expectedBits == 32 ? "FAT32" : "FAT16");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FatTypeTest,
                         ::testing::Values(TypeCase{12, 4085, 0, 12}, TypeCase{16, 4086, 0, 16},
                                           TypeCase{16, 4085, 0, 12},     // the label says nothing
                                           TypeCase{12, 4000, 0, 12},
                                           TypeCase{16, 60000, 0, 16},
                                           TypeCase{32, 100, 0, 32},      // FAT32 although few clusters
                                           TypeCase{32, 70000, 0, 32},
                                           // A FAT too small cuts the count: 16-bit entries, 8 sectors = 2046 clusters,
                                           // and a cut that turns FAT16 into FAT12 refuses the volume.
                                           TypeCase{16, 5000, 8, 0},
                                           // FAT12 cut within FAT12 is accepted.
                                           TypeCase{12, 4000, 5, 12}));

struct BootDamage {
    const char* name;
    uint32_t bits;
    size_t offset;
    std::vector<uint8_t> bytes;
};

class BootDamageTest : public ::testing::TestWithParam<BootDamage> {};

TEST_P(BootDamageTest, Refused) {
    const BootDamage c = GetParam();
    FatGeometry g;
    g.bits = c.bits;
    g.clusters = c.bits == 32 ? 70000 : 5000;
    auto disk = MakeDisk(g);
    std::memcpy(disk->Bytes().data() + c.offset, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(OpenFatVolume(disk.get(), 0, disk->GetLastSector() + 1, nextKey++, nullptr, nullptr, 0), nullptr) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, BootDamageTest,
    ::testing::Values(BootDamage{"signature", 16, 0x1FE, {0x55, 0xAB}}, BootDamage{"jump", 16, 0, {0x90}},
                      BootDamage{"cluster size 3", 16, 0x0D, {3}}, BootDamage{"no reserved", 16, 0x0E, {0, 0}},
                      BootDamage{"no FAT", 16, 0x10, {0}}, BootDamage{"128 FATs", 16, 0x10, {128}},
                      BootDamage{"root entries 0", 16, 0x11, {0, 0}},
                      BootDamage{"root entries 17", 16, 0x11, {17, 0}},
                      BootDamage{"FAT32 version", 32, 0x2A, {1, 0}},
                      BootDamage{"FAT32 active FAT 2 of 2", 32, 0x28, {2, 0}},
                      BootDamage{"FAT32 root cluster 1", 32, 0x2C, {1, 0, 0, 0}},
                      BootDamage{"FAT32 root cluster past end", 32, 0x2C, {0, 0, 0, 1}}));

TEST(FatMount, SmallSectorsRefusedBeforeReading) {
    CountingDisk disk(4096, 256);
    EXPECT_EQ(OpenFatVolume(&disk, 0, 4096, nextKey++, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(disk.reads, 0u);
}

// ---- write-back failures ----------------------------------------------------------------

TEST(FatWriteBack, FailedFlushRaisesAndKeepsTheDataDirty) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    const std::string data(3000, 'q');
    WriteFile(driver, u"/", u"FILE.BIN", std::string(10, 'x'));
    {
        DriverLock lock(driver);
        driver.Dismount();
    }
    // The file's first cluster: fail writes there, rewrite it through the cache.
    const uint64_t firstDataSector = driver.FirstDataSector();
    disk->failWrites.insert(firstDataSector);
    const std::vector<uint8_t> before = disk->Bytes();
    {
        DriverLock lock(driver);
        ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
        std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"FILE.BIN"), true, false));
        uint32_t done = 0;
        file->write("abc", 3, &done);   // unaligned: through the cached cluster
        file->flush();                   // the file's flush reports the failure
        ASSERT_TRUE(file->failed());
        EXPECT_EQ(file->last_error().GetCode(), Common::kErrorWriteFailed);
        EXPECT_EQ(file->last_error().GetCause().GetCode(), Common::kErrorWriteFailed);
    }
    // Dismount raises again: the run is still dirty.
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(driver);
                  driver.Dismount();
              }),
              Common::kErrorWriteFailed);
    // The failed sector kept its old bytes.
    EXPECT_EQ(0, std::memcmp(disk->Bytes().data() + firstDataSector * 512, before.data() + firstDataSector * 512, 512));
    // Once the device accepts writes the data lands.
    disk->failWrites.clear();
    {
        DriverLock lock(driver);
        driver.Dismount();
    }
    EXPECT_EQ(std::string(reinterpret_cast<char*>(disk->Bytes().data() + firstDataSector * 512), 10), "abcxxxxxxx");
}

TEST(FatWriteBack, MirroredFatStaysDirtyWhenOneCopyFails) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    const uint64_t secondCopy = driver.ReservedSectors() + driver.FatSize();
    disk->failWrites.insert(secondCopy);
    WriteFile(driver, u"/", u"A.TXT", "data");
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(driver);
                  driver.Dismount();
              }),
              Common::kErrorWriteFailed);
    disk->failWrites.clear();
    {
        DriverLock lock(driver);
        driver.Dismount();
    }
    const uint8_t* bytes = disk->Bytes().data();
    EXPECT_EQ(0, std::memcmp(bytes + driver.ReservedSectors() * 512, bytes + secondCopy * 512, driver.FatSize() * 512));
}

// A FAT copy that cannot be written stops the flush before the directory
// entries: no entry on disk names a cluster the FAT does not hold, and the
// copy the driver reads is left as it was.
TEST(FatWriteBack, FailedFatCopyKeepsTheEntriesAndTheActiveCopy) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    const uint64_t activeCopy = driver.ReservedSectors();
    const uint64_t secondCopy = activeCopy + driver.FatSize();
    const uint64_t rootFirst = driver.FirstDataSector() - driver.RootDirectorySectors();
    const std::vector<uint8_t> before = disk->Bytes();
    disk->failWrites.insert(secondCopy);
    // A new directory's cluster and the FAT that holds it are written
    // before its entry: the failing copy ends the change there.
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(driver);
                  ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
                  root->CreateDirectory(u"NEW");
              }),
              Common::kErrorWriteFailed);
    WriteFile(driver, u"/", u"A.TXT", std::string(700, 'a'));
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(driver);
                  driver.Dismount();
              }),
              Common::kErrorWriteFailed);
    const uint8_t* bytes = disk->Bytes().data();
    EXPECT_EQ(0, std::memcmp(bytes + rootFirst * 512, before.data() + rootFirst * 512,
                             driver.RootDirectorySectors() * 512));
    EXPECT_EQ(0, std::memcmp(bytes + activeCopy * 512, before.data() + activeCopy * 512, driver.FatSize() * 512));
    // The data went out first.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + (driver.FirstDataSector() + 1) * 512, 700),
              std::string(700, 'a'));
    disk->failWrites.clear();
    {
        DriverLock lock(driver);
        driver.Dismount();
    }
    EXPECT_EQ(0, std::memcmp(bytes + activeCopy * 512, bytes + secondCopy * 512, driver.FatSize() * 512));
    EXPECT_EQ(ReadFile(driver, u"/", u"A.TXT"), std::string(700, 'a'));
}

// Data that cannot be written keeps the FAT and the entries that would
// name it off the disk.
TEST(FatWriteBack, FailedDataWriteKeepsTheFatAndTheEntries) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    const std::vector<uint8_t> before = disk->Bytes();
    disk->failWrites.insert(driver.FirstDataSector());   // the new file's only cluster
    WriteFile(driver, u"/", u"A.TXT", "abc");
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(driver);
                  driver.Dismount();
              }),
              Common::kErrorWriteFailed);
    EXPECT_EQ(disk->Bytes(), before);
    disk->failWrites.clear();
    {
        DriverLock lock(driver);
        driver.Dismount();
    }
    Mounted again(*disk);
    EXPECT_EQ(ReadFile(*again.driver, u"/", u"A.TXT"), "abc");
}

TEST(FatWriteBack, DismountControlRequestRaises) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    WriteFile(*mounted.driver, u"/", u"A.TXT", "data");
    disk->failAllWrites = true;
    control_request dismount{0x544E4D44};
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(*mounted.driver);
                  mounted.driver->Control(&dismount);
              }),
              Common::kErrorWriteFailed);
    disk->failAllWrites = false;
}

TEST(FatWriteBack, RefusedTestWriteChangesNothing) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    const std::vector<uint8_t> before = disk->Bytes();
    Mounted mounted(*disk);
    disk->failAllWrites = true;
    EXPECT_EQ(ErrorCode([&] {
                  DriverLock lock(*mounted.driver);
                  ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
                  root->CreateDirectory(u"NEW");
              }),
              Common::kErrorReadOnly);
    EXPECT_FALSE(mounted.driver->IsModified());
    disk->failAllWrites = false;
    {
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
    }
    EXPECT_EQ(disk->Bytes(), before);
}

// ---- damaged chains and entries ---------------------------------------------------------

namespace {
void SetFat16(CountingDisk& disk, const FATDriver& driver, uint32_t cluster, uint16_t value) {
    for (uint32_t copy = 0; copy < driver.FatCount(); ++copy) {
        const uint64_t offset = (uint64_t(driver.ReservedSectors()) + copy * driver.FatSize()) * 512 + cluster * 2;
        disk.Bytes()[offset] = uint8_t(value);
        disk.Bytes()[offset + 1] = uint8_t(value >> 8);
    }
}
}  // namespace

TEST(FatDamage, CyclicDirectoryChainIsCorrupt) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    uint32_t cluster;
    {
        Mounted mounted(*disk);
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        root->CreateDirectory(u"LOOP");
        cluster = root->GetSubdirectoryId(u"LOOP");
        mounted.driver->Dismount();
        SetFat16(*disk, *mounted.driver, cluster, uint16_t(cluster));   // points at itself
    }
    Mounted mounted(*disk);
    DriverLock lock(*mounted.driver);
    EXPECT_EQ(ErrorCode([&] { mounted.driver->ResolveDirectory(u"/LOOP"); }), Common::kErrorCorrupted);
    // A listing goes on: the allocated size counts up to the bound.
    ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
    auto iterator = root->OpenIteratorAtName(u"LOOP");
    EXPECT_EQ(iterator->GetAllocatedSize(), uint64_t(mounted.driver->ClusterCount()) * 512);
}

// A folder's chain ends only on an end mark.  A link to a free or reserved
// cluster, a bad-cluster mark or a cluster past the volume leaves the
// folder's further clusters unknown: it is damaged, not a folder that ends
// there (its listing would pass for complete, a root for an empty one).
// The lowest end mark of each width still ends a folder.
TEST(FatDamage, FolderChainEndingOnNoEndMarkIsCorrupt) {
    for (const uint32_t bits : {16u, 32u}) {
        const uint32_t width = bits == 32 ? 4 : 2;
        const uint32_t endMark = bits == 32 ? 0x0FFFFFF8 : 0xFFF8;
        const uint32_t badMark = endMark - 1;
        for (const bool root : {false, true}) {
            if (root && bits != 32) continue;   // a FAT16 root has no chain
            FatGeometry g;
            g.bits = bits;
            if (bits == 32) g.clusters = 70000, g.reserved = 32;
            auto disk = MakeDisk(g);
            uint32_t cluster, clusters, reserved, fats, fatSize;
            {
                Mounted mounted(*disk);
                DriverLock lock(*mounted.driver);
                ReferencePtr<DirectoryObject> top(mounted.driver->ResolveDirectory(u"/"));
                top->CreateDirectory(u"SUB");
                cluster = root ? mounted.driver->RootCluster() : top->GetSubdirectoryId(u"SUB");
                clusters = mounted.driver->ClusterCount();
                reserved = mounted.driver->ReservedSectors();
                fats = mounted.driver->FatCount();
                fatSize = mounted.driver->FatSize();
                mounted.driver->Dismount();
            }
            for (const uint32_t link : {0u, 1u, badMark, clusters + 2, endMark}) {
                SCOPED_TRACE(testing::Message() << "FAT" << bits << (root ? " root" : " folder") << ", link " << link);
                for (uint32_t copy = 0; copy < fats; ++copy)
                    for (uint32_t byte = 0; byte < width; ++byte)
                        disk->Bytes()[(uint64_t(reserved) + copy * fatSize) * 512 + cluster * width + byte] =
                            uint8_t(link >> (8 * byte));
                Mounted mounted(*disk);
                DriverLock lock(*mounted.driver);
                const uint32_t code = ErrorCode([&] { mounted.driver->ResolveDirectory(root ? u"/" : u"/SUB"); });
                EXPECT_EQ(code, link == endMark ? 0u : uint32_t(Common::kErrorCorrupted));
            }
        }
    }
}

TEST(FatDamage, CyclicFileChainIsNotFreedTwice) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    uint32_t first;
    {
        Mounted mounted(*disk);
        WriteFile(*mounted.driver, u"/", u"F.BIN", std::string(3 * 512, 'f'));
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
        first = 2;   // the first cluster handed out after mounting
        SetFat16(*disk, *mounted.driver, 4, 2);   // third cluster back to the first
    }
    Mounted mounted(*disk);
    DriverLock lock(*mounted.driver);
    const uint32_t freeBefore = mounted.driver->GetFreeClusterCount(false);
    ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
    EXPECT_EQ(ErrorCode([&] { root->DeleteFile(u"F.BIN"); }), Common::kErrorCorrupted);
    EXPECT_EQ(mounted.driver->GetFreeClusterCount(false), freeBefore);
    EXPECT_EQ(ErrorCode([&] { mounted.driver->FreeChain(first); }), Common::kErrorCorrupted);
}

// A delete that finds the chain damaged changes nothing: the entry stays
// and so do the clusters.
TEST(FatDamage, DeleteOfALoopingChainKeepsTheFile) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    {
        Mounted mounted(*disk);
        WriteFile(*mounted.driver, u"/", u"F.BIN", std::string(3 * 512, 'f'));
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
        SetFat16(*disk, *mounted.driver, 4, 2);   // third cluster back to the first
    }
    const std::vector<uint8_t> before = disk->Bytes();
    Mounted mounted(*disk);
    {
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        EXPECT_EQ(ErrorCode([&] { root->DeleteFile(u"F.BIN"); }), Common::kErrorCorrupted);
        EXPECT_EQ(ErrorCode([&] { root->RemoveDirectory(u"F.BIN"); }), Common::kErrorCorrupted);
        EXPECT_EQ(ErrorCode([&] { static_cast<FATDirectory*>(root.Get())->FindEntry(u"F.BIN"); }), 0u);
        mounted.driver->Dismount();
    }
    EXPECT_EQ(disk->Bytes(), before);
}

// A file whose chain loops is refused by every operation, and none of them
// changes a byte: a read does not hand out its first clusters again, a
// truncate does not free a cluster the file keeps.
TEST(FatDamage, EveryOperationRefusesALoopingChain) {
    const std::vector<std::pair<const char*, std::function<void(FileReference&)>>> operations = {
        {"read", [](FileReference& file) {
             std::string data(3 * 512, '\0');
             uint32_t done = 0;
             file.read(data.data(), uint32_t(data.size()), &done);
         }},
        {"truncate", [](FileReference& file) { file.set_end(512); }},
        {"write", [](FileReference& file) {
             uint32_t done = 0;
             file.seek_begin(1000);
             file.write("new", 3, &done);
         }},
        {"grow", [](FileReference& file) { file.set_end(6 * 512); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        FatGeometry g;
        auto disk = MakeDisk(g);
        {
            Mounted mounted(*disk);
            WriteFile(*mounted.driver, u"/", u"F.BIN", std::string(3 * 512, 'f'));
            WriteFile(*mounted.driver, u"/", u"G.BIN", std::string(512, 'g'));
            DriverLock lock(*mounted.driver);
            mounted.driver->Dismount();
            SetFat16(*disk, *mounted.driver, 3, 2);   // second cluster back to the first
        }
        const std::vector<uint8_t> before = disk->Bytes();
        Mounted mounted(*disk);
        {
            DriverLock lock(*mounted.driver);
            ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
            const uint32_t code = ErrorCode([&] {
                std::unique_ptr<FileReference> file(MakeFileReference(*mounted.driver, root->OpenFile(u"F.BIN"), true, false));
                operation(*file);
                if (file->failed()) throw file->last_error();
            });
            EXPECT_EQ(code, Common::kErrorCorrupted);
            mounted.driver->Dismount();
        }
        EXPECT_EQ(disk->Bytes(), before);
        Mounted again(*disk);
        EXPECT_EQ(ReadFile(*again.driver, u"/", u"G.BIN"), std::string(512, 'g'));
    }
}

// Two files whose chains run together (cross-linked): a delete or a
// truncation of either would free clusters the other keeps, and the next
// file written would overwrite them.  Each is refused and changes nothing.
struct CrossLinkCase {
    const char* name;
    uint32_t cluster, value;   // the table entry that links the chains
    const char16_t* file;
    bool truncate;
    uint32_t bits = 16;
};

// Sets a table entry in every copy, for each width.
void SetFatEntry(CountingDisk& disk, const FATDriver& driver, uint32_t bits, uint32_t cluster, uint32_t value) {
    for (uint32_t copy = 0; copy < driver.FatCount(); ++copy) {
        uint8_t* fat = disk.Bytes().data() + (uint64_t(driver.ReservedSectors()) + copy * driver.FatSize()) * 512;
        if (bits == 12) {
            uint8_t* at = fat + cluster * 3 / 2;
            const uint32_t pair = uint32_t(at[0]) | uint32_t(at[1]) << 8;
            const uint32_t updated = cluster & 1 ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
            at[0] = uint8_t(updated), at[1] = uint8_t(updated >> 8);
        } else {
            for (uint32_t k = 0; k < bits / 8; ++k) fat[cluster * (bits / 8) + k] = uint8_t(value >> (8 * k));
        }
    }
}

class FatCrossLinked : public ::testing::TestWithParam<CrossLinkCase> {};

TEST_P(FatCrossLinked, RefusedWithoutAChange) {
    const CrossLinkCase& c = GetParam();
    FatGeometry g;
    g.bits = c.bits;
    g.clusters = c.bits == 12 ? 3000 : c.bits == 16 ? 5000 : 70000;
    // (FAT32 keeps its information sector in the reserved area.)
    if (c.bits == 32) g.reserved = 32;
    auto disk = MakeDisk(g);
    {
        Mounted mounted(*disk);
        // (On FAT32 the root takes cluster 2: the files one further on.)
        WriteFile(*mounted.driver, u"/", u"F.BIN", std::string(3 * 512, 'f'));   // clusters 2-4
        WriteFile(*mounted.driver, u"/", u"G.BIN", std::string(3 * 512, 'g'));   // clusters 5-7
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
        const uint32_t shift = c.bits == 32 ? 1 : 0;
        SetFatEntry(*disk, *mounted.driver, c.bits, c.cluster + shift, c.value + shift);
    }
    const std::vector<uint8_t> before = disk->Bytes();
    Mounted mounted(*disk);
    {
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        const uint32_t code = ErrorCode([&] {
            if (!c.truncate) return root->DeleteFile(c.file);
            std::unique_ptr<FileReference> file(MakeFileReference(*mounted.driver, root->OpenFile(c.file), true, false));
            file->set_end(512);
            if (file->failed()) throw file->last_error();
        });
        EXPECT_EQ(code, Common::kErrorCorrupted);
        mounted.driver->Dismount();
    }
    EXPECT_EQ(disk->Bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FatCrossLinked,
    ::testing::Values(
        // F's second cluster leads into G's second: both chains end in 6, 7.
        CrossLinkCase{"merged-delete-first", 3, 6, u"F.BIN", false},
        CrossLinkCase{"merged-truncate-first", 3, 6, u"F.BIN", true},
        CrossLinkCase{"merged-delete-second", 3, 6, u"G.BIN", false},
        CrossLinkCase{"merged-truncate-second", 3, 6, u"G.BIN", true},
        // G's last cluster leads into F's first: F's clusters are G's too.
        CrossLinkCase{"into-start-delete", 7, 2, u"F.BIN", false},
        CrossLinkCase{"into-start-truncate", 7, 2, u"F.BIN", true},
        // The table's other widths.
        CrossLinkCase{"fat12-merged-delete", 3, 6, u"F.BIN", false, 12},
        CrossLinkCase{"fat12-even-entry-delete", 4, 6, u"F.BIN", false, 12},
        CrossLinkCase{"fat32-merged-truncate", 3, 6, u"G.BIN", true, 32}),
    [](const ::testing::TestParamInfo<CrossLinkCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// The mount's first delete learns every link of the table to tell a
// cross-linked chain: that reading leaves the table's sectors out of the
// cache, or each later flush of the table would write every one of them to
// every copy.  A table sector the delete does not change is never written
// (a FAT16 table: the tables of 12 and 32 bits are read whole by the
// allocator).
TEST(FatLinkPass, ADeleteWritesNoTableSectorItLeavesAlone) {
    FatGeometry g;
    g.bits = 16;
    g.clusters = 5000;
    auto disk = MakeDisk(g);
    uint32_t reserved, fatSize, copies;
    {
        Mounted mounted(*disk);
        WriteFile(*mounted.driver, u"/", u"F.BIN", std::string(3 * 512, 'f'));
        WriteFile(*mounted.driver, u"/", u"G.BIN", std::string(3 * 512, 'g'));
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
        reserved = mounted.driver->ReservedSectors(), fatSize = mounted.driver->FatSize();
        copies = mounted.driver->FatCount();
    }
    ASSERT_GT(fatSize, 4u);
    for (uint32_t copy = 0; copy < copies; ++copy) disk->failWrites.insert(reserved + uint64_t(copy + 1) * fatSize - 1);
    Mounted mounted(*disk);
    {
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        EXPECT_EQ(ErrorCode([&] { root->DeleteFile(u"F.BIN"); }), 0u);
        EXPECT_EQ(ErrorCode([&] { root->DeleteFile(u"G.BIN"); }), 0u);
        EXPECT_EQ(ErrorCode([&] { mounted.driver->Dismount(); }), 0u);
    }
}

// Making a file contiguous copies its data before the chain and the entry
// move: a read error on the way leaves the file where and as it was.
TEST(FatDamage, ContiguousMoveWithAReadErrorKeepsTheFile) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    const std::string data = WriteFragmentedFile(*disk);
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    disk->failReads.insert(driver.ClusterToSector(5));
    uint32_t freeBefore;
    {
        DriverLock lock(driver);
        freeBefore = driver.GetFreeClusterCount(false);
        ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
        std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"A.BIN"), true, false));
        defragment_request request{kControlDefragment, 0, int64_t(data.size())};
        file->control(&request);
        EXPECT_TRUE(file->failed());
        EXPECT_EQ(file->last_error().GetCode(), Common::kErrorReadFailed);
    }
    disk->failReads.clear();
    {
        DriverLock lock(driver);
        driver.Dismount();
        EXPECT_EQ(driver.GetFreeClusterCount(false), freeBefore);
    }
    Mounted again(*disk);
    EXPECT_EQ(ReadFile(*again.driver, u"/", u"A.BIN"), data);
    EXPECT_EQ(ReadFile(*again.driver, u"/", u"B.BIN"), "b");
    {
        DriverLock lock(*again.driver);
        ReferencePtr<DirectoryObject> root(again.driver->ResolveDirectory(u"/"));
        auto* directory = static_cast<FATDirectory*>(root.Get());
        EXPECT_EQ(directory->FirstClusterOf(*directory->EntryAt(directory->FindEntry(u"A.BIN"))), 2u);
        // Without the fault the move is made.
        std::unique_ptr<FileReference> file(MakeFileReference(*again.driver, root->OpenFile(u"A.BIN"), true, false));
        defragment_request request{kControlDefragment, 0, int64_t(data.size())};
        file->control(&request);
        EXPECT_TRUE(file->ok());
        file.reset();
        EXPECT_EQ(directory->FirstClusterOf(*directory->EntryAt(directory->FindEntry(u"A.BIN"))), 6u);
        again.driver->Dismount();
    }
    Mounted third(*disk);
    EXPECT_EQ(ReadFile(*third.driver, u"/", u"A.BIN"), data);
}

TEST(FatDamage, DirectoryEntryWithClusterZeroDoesNotAliasTheRoot) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    {
        Mounted mounted(*disk);
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        root->CreateDirectory(u"SUB");
        auto* fatRoot = static_cast<FATDirectory*>(root.Get());
        const uint32_t index = fatRoot->FindEntry(u"SUB");
        fatRoot->BeginChange();
        fatRoot->EntryAt(index)->clusterLow = 0;
        fatRoot->MarkEntryDirty(index);
        mounted.driver->Dismount();
    }
    Mounted mounted(*disk);
    WriteFile(*mounted.driver, u"/", u"X.TXT", "root's x");
    DriverLock lock(*mounted.driver);
    EXPECT_EQ(ErrorCode([&] { mounted.driver->ResolveDirectory(u"/SUB"); }), Common::kErrorCorrupted);
    ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
    EXPECT_EQ(ErrorCode([&] { root->GetSubdirectoryId(u"SUB"); }), Common::kErrorCorrupted);
}

// A root of fixed size with every slot taken refuses a new entry, and
// nothing of the refused entry reaches the disk: not the new folder's
// cluster, not the table that would have marked it.
struct FullRootCase {
    uint32_t bits;
    const char16_t* name;
    bool folder;
};

class FatFullRoot : public ::testing::TestWithParam<FullRootCase> {};

TEST_P(FatFullRoot, RefusedWithoutAWrite) {
    FatGeometry g;
    g.bits = GetParam().bits;
    g.rootEntries = 16;
    g.clusters = 3000;
    auto disk = MakeDisk(g);
    {
        Mounted mounted(*disk);
        for (char16_t k = 0; k < 16; ++k) WriteFile(*mounted.driver, u"/", std::u16string(u"F") + char16_t(u'A' + k) + u".TXT", "x");
        DriverLock lock(*mounted.driver);
        mounted.driver->Dismount();
    }
    const std::vector<uint8_t> before = disk->Bytes();
    Mounted mounted(*disk);
    {
        DriverLock lock(*mounted.driver);
        ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
        EXPECT_EQ(ErrorCode([&] {
                      if (GetParam().folder) root->CreateDirectory(GetParam().name);
                      else std::unique_ptr<FileObject>(root->CreateFile(GetParam().name));
                  }),
                  Common::kErrorCreateFailed);
        mounted.driver->Dismount();
    }
    EXPECT_EQ(disk->Bytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatFullRoot,
                         ::testing::Values(FullRootCase{12, u"NEW", true}, FullRootCase{16, u"NEW", true},
                                           FullRootCase{16, u"a folder with a long name", true},
                                           FullRootCase{12, u"a file with a long name.txt", false}));

TEST(FatOpenFiles, DeleteRefusedWhileTheFileIsOpen) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    WriteFile(*mounted.driver, u"/", u"OPEN.TXT", "open");
    DriverLock lock(*mounted.driver);
    ReferencePtr<DirectoryObject> root(mounted.driver->ResolveDirectory(u"/"));
    std::unique_ptr<FileReference> file(MakeFileReference(*mounted.driver, root->OpenFile(u"OPEN.TXT"), true, false));
    EXPECT_EQ(ErrorCode([&] { root->DeleteFile(u"OPEN.TXT"); }), Common::kErrorDeleteFailed);
    file.reset();
    root->DeleteFile(u"OPEN.TXT");
    EXPECT_EQ(ErrorCode([&] { root->OpenFile(u"OPEN.TXT"); }), Common::kErrorNotFound);
}

// ---- free count and FSInfo ------------------------------------------------------------------

TEST(FatFsInfo, CountWrittenAtUnmount) {
    FatGeometry g;
    g.bits = 32;
    g.clusters = 70000;
    g.reserved = 32;
    auto disk = MakeDisk(g);
    {
        Mounted mounted(*disk);
        WriteFile(*mounted.driver, u"/", u"A.BIN", std::string(5 * 512, 'a'));
    }
    uint32_t stored = 0;
    std::memcpy(&stored, disk->Bytes().data() + 512 + 0x1E8, 4);
    EXPECT_EQ(stored, 70000u - 1 - 5);
    // With a damaged FSInfo sector nothing is written there.
    disk->Bytes()[512] = 0;
    {
        Mounted mounted(*disk);
        WriteFile(*mounted.driver, u"/", u"B.BIN", std::string(512, 'b'));
    }
    std::memcpy(&stored, disk->Bytes().data() + 512 + 0x1E8, 4);
    EXPECT_EQ(stored, 70000u - 1 - 5);
}

// The free count is written by the dismount the caller hears from (the
// mount cache's release, a file's flush), last: a failed write of
// the FSInfo sector is that dismount's failure, not a note kept by the
// driver until it is destroyed.
TEST(FatFsInfo, AFailedCountWriteFailsTheDismount) {
    FatGeometry g;
    g.bits = 32;
    g.clusters = 70000;
    g.reserved = 32;
    auto disk = MakeDisk(g);
    const uint64_t fsInfo = 1;
    uint32_t stored = 0;
    std::memcpy(&stored, disk->Bytes().data() + fsInfo * 512 + 0x1E8, 4);
    const uint32_t before = stored;
    {
        Mounted mounted(*disk);
        FATDriver& driver = *mounted.driver;
        ASSERT_EQ(driver.FsInfoSectorNumber(), fsInfo);
        disk->failWrites.insert(fsInfo);
        WriteFile(driver, u"/", u"A.BIN", std::string(5 * 512, 'a'));
        EXPECT_EQ(ErrorCode([&] {
                      DriverLock lock(driver);
                      driver.Dismount();
                  }),
                  Common::kErrorWriteFailed);
        std::memcpy(&stored, disk->Bytes().data() + fsInfo * 512 + 0x1E8, 4);
        EXPECT_EQ(stored, before);
        // The file's data, the FAT and its entry went out before the count:
        // another mount reads the file whole.
        {
            Mounted again(*disk);
            EXPECT_EQ(ReadFile(*again.driver, u"/", u"A.BIN"), std::string(5 * 512, 'a'));
        }
        // The count is still due: the next dismount writes it once the disk
        // takes it, and answers success.
        disk->failWrites.clear();
        EXPECT_EQ(ErrorCode([&] {
                      DriverLock lock(driver);
                      driver.Dismount();
                  }),
                  0u);
        std::memcpy(&stored, disk->Bytes().data() + fsInfo * 512 + 0x1E8, 4);
        EXPECT_EQ(stored, 70000u - 1 - 5);
    }
    // A file's flush is a dismount too: its caller hears of the failure.
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    disk->failWrites.insert(fsInfo);
    {
        DriverLock lock(driver);
        ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
        std::unique_ptr<FileReference> file(MakeFileReference(driver, root->CreateFile(u"B.BIN"), true, false));
        uint32_t done = 0;
        file->write(std::string(512, 'b').data(), 512, &done);
        file->flush();
        ASSERT_TRUE(file->failed());
        EXPECT_EQ(file->last_error().GetCode(), Common::kErrorWriteFailed);
    }
    disk->failWrites.clear();
}

// ---- reading across the FAT's sectors ----------------------------------------------------

// The chain is read from the FAT a sector at a time (128 entries of
// FAT32 in a 512-byte sector): a file whose clusters follow each other on
// the disk across such a boundary still comes in one transfer per
// stretch, and every byte is the file's, whatever the pieces read.
struct DataReadDisk : CountingDisk {
    using CountingDisk::CountingDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoRead && sector >= dataStart) ++dataReads;
        return CountingDisk::Io(operation, sector, buffer, count);
    }
    uint64_t dataStart = ~0ULL;
    uint64_t dataReads = 0;
};

struct StretchCase {
    const char* name;
    uint32_t firstClusters;   // the file's first piece; a one-cluster file follows it
    uint32_t moreClusters;    // then appended to the file: a second stretch when nonzero
    uint32_t tail;            // bytes past the last whole cluster
    uint32_t offset;          // where the read starts
    uint32_t chunk;           // bytes a read asks for (0: the rest in one read)
    uint64_t transfers;       // data reads expected for the whole read (chunk 0 only)
};

class FatStretchRead : public ::testing::TestWithParam<StretchCase> {};

TEST_P(FatStretchRead, OneTransferPerStretchAndTheFilesBytes) {
    const StretchCase& c = GetParam();
    FatGeometry g;
    g.bits = 32;
    g.clusters = 70000;
    g.reserved = 32;
    auto disk = std::make_unique<DataReadDisk>(FsDriverTest::DiskSectorsFor(g), g.sectorSize);
    FsDriverTest::FormatFat(*disk, g);
    const uint32_t clusterBytes = 512;
    std::string data(size_t(c.firstClusters + c.moreClusters) * clusterBytes + c.tail, '\0');
    for (size_t k = 0; k < data.size(); ++k) data[k] = char((k * 7 + k / 509) % 253);
    {
        Mounted mounted(*disk);
        FATDriver& driver = *mounted.driver;
        WriteFile(driver, u"/", u"A.BIN", data.substr(0, size_t(c.firstClusters) * clusterBytes));
        WriteFile(driver, u"/", u"B.BIN", std::string(clusterBytes, 'b'));
        if (c.moreClusters || c.tail) {
            DriverLock lock(driver);
            ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
            std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"A.BIN"), true, false));
            file->seek_begin(size_t(c.firstClusters) * clusterBytes);
            uint32_t done = 0;
            const std::string rest = data.substr(size_t(c.firstClusters) * clusterBytes);
            file->write(rest.data(), uint32_t(rest.size()), &done);
            ASSERT_TRUE(file->ok());
            ASSERT_EQ(done, rest.size());
        }
    }
    Mounted mounted(*disk);
    FATDriver& driver = *mounted.driver;
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
    std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"A.BIN"), false, true));
    // The root holds cluster 2: the file starts at cluster 3.
    ASSERT_EQ(file->size(), data.size());
    {
        volume_sector_request where{kControlVolumeSector, 0, 0};
        file->control(&where);
        ASSERT_EQ(where.sector, driver.ClusterToSector(3));
    }
    disk->dataStart = driver.FirstDataSector();
    disk->dataReads = 0;
    file->seek_begin(c.offset);
    std::string got;
    const uint32_t chunk = c.chunk ? c.chunk : uint32_t(data.size());
    // A buffer on a sector boundary: whole sectors go straight into it
    // (into one that is not, the last cluster of a stretch comes through
    // the cache, a transfer of its own).
    std::vector<char> storage(size_t(chunk) + 512);
    char* buffer = storage.data() + (512 - reinterpret_cast<uintptr_t>(storage.data()) % 512) % 512;
    for (;;) {
        uint32_t done = 0;
        file->read(buffer, chunk, &done);
        ASSERT_TRUE(file->ok());
        if (done == 0) break;
        got.append(buffer, done);
    }
    EXPECT_TRUE(got == data.substr(c.offset)) << c.name;
    if (c.chunk == 0) {
        EXPECT_EQ(disk->dataReads, c.transfers) << c.name;
    }
}

// The file starts at cluster 3: the FAT's sectors end after clusters 127,
// 255 and 383, the file's clusters 124, 252 and 380.
INSTANTIATE_TEST_SUITE_P(
    Cases, FatStretchRead,
    ::testing::Values(StretchCase{"across two FAT sectors", 300, 0, 0, 0, 0, 1},
                      StretchCase{"starting at a FAT sector's first cluster", 300, 0, 0, 125 * 512, 0, 1},
                      StretchCase{"starting one cluster before it", 300, 0, 0, 124 * 512, 0, 1},
                      StretchCase{"two stretches, the break at a FAT sector", 125, 200, 0, 0, 0, 2},
                      StretchCase{"two stretches, the break inside one", 100, 200, 0, 0, 0, 2},
                      StretchCase{"a partial last sector", 300, 0, 100, 0, 0, 2},
                      StretchCase{"pieces of three sectors", 300, 0, 100, 0, 3 * 512, 0},
                      StretchCase{"odd pieces from an odd offset", 125, 200, 77, 1001, 4093, 0},
                      StretchCase{"one sector at a time", 125, 200, 77, 0, 512, 0}),
    [](const ::testing::TestParamInfo<StretchCase>& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(FatAllocation, FirstAllocationIsTheLowestFreeCluster) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    DriverLock lock(*mounted.driver);
    EXPECT_EQ(mounted.driver->AllocateCluster(), 2u);
    EXPECT_EQ(mounted.driver->AllocateCluster(), 3u);
}

namespace {

// A disk that stops at its nth write request: that write, every later one
// and every flush fail (a pulled cable).
struct StoppingDisk : CountingDisk {
    using CountingDisk::CountingDisk;
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoWrite && ++attempts >= stopAt) stopped = true;
        if (stopped && (operation == Fdisk::kIoWrite || operation == Fdisk::kIoFlush)) {
            hit = true;
            return Common::Error(1, 0xF5F5, Common::kErrorWriteFailed);
        }
        return CountingDisk::Io(operation, sector, buffer, count);
    }
    uint64_t attempts = 0;
    uint64_t stopAt = UINT64_MAX;
    bool stopped = false;
    bool hit = false;
};

}  // namespace

// A file made contiguous, the disk stopping at each write of the move in
// turn: the entry on the disk never names clusters the table holds free,
// and the file reads back whole from its old or its new clusters.
TEST(FatAllocation, AContiguousMoveKeepsTheFileAtEveryStop) {
    FatGeometry g;
    std::string data;
    for (int k = 0; k < 3 * 512; ++k) data += char('a' + k / 512);
    uint64_t position = 1;
    for (;; ++position) {
        StoppingDisk disk(FsDriverTest::DiskSectorsFor(g), g.sectorSize);
        FsDriverTest::FormatFat(disk, g);
        EXPECT_EQ(WriteFragmentedFile(disk), data);
        {
            Mounted mounted(disk);
            FATDriver& driver = *mounted.driver;
            disk.stopAt = disk.attempts + position;
            DriverLock lock(driver);
            {
                ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
                std::unique_ptr<FileReference> file(MakeFileReference(driver, root->OpenFile(u"A.BIN"), true, false));
                defragment_request request{kControlDefragment, 0, int64_t(data.size())};
                file->control(&request);
            }
            (void)ErrorCode([&] { driver.Dismount(); });
        }
        disk.stopped = false;
        disk.stopAt = UINT64_MAX;
        {
            Mounted again(disk);
            EXPECT_EQ(ReadFile(*again.driver, u"/", u"A.BIN"), data) << "stop at write " << position;
            EXPECT_EQ(ReadFile(*again.driver, u"/", u"B.BIN"), "b") << "stop at write " << position;
        }
        if (!disk.hit) break;
    }
    EXPECT_GE(position, 4u);
}

// ---- the probe --------------------------------------------------------------------------------

TEST(Probe, OneSectorReadAndFatFirst) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    disk->reads = 0;
    ProbeOpeners saved = CurrentProbeOpeners();
    static int calls;
    calls = 0;
    // The NTFS, ext and HFS+ slots count their calls and read nothing, so
    // that the reads counted are the probe's own (the ext and HFS+ openers
    // read their superblock and volume header at byte 1024 by themselves).
    auto counting = [](Fdisk::SimpleDisk*, uint64_t, uint64_t, uint32_t, const void*, const uint8_t*,
                       uint32_t) -> FileSystemDriver* {
        ++calls;
        return nullptr;
    };
    CurrentProbeOpeners().openers[1] = counting;
    CurrentProbeOpeners().openers[2] = counting;
    CurrentProbeOpeners().openers[3] = counting;
    FileSystemDriver* driver = OpenFileSystem(disk.get(), 0, disk->GetLastSector() + 1, nextKey++, nullptr, nullptr, 0);
    ASSERT_NE(driver, nullptr);
    ReferencePtr<FileSystemDriver> held(driver);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(disk->reads, 1u);   // the probe's one read; the FAT driver used the copy
    // A blank volume: every opener asked, exactly one read.
    CountingDisk blank(4096);
    EXPECT_EQ(OpenFileSystem(&blank, 0, 4096, nextKey++, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(blank.reads, 1u);
    EXPECT_EQ(calls, 3);
    // A caller's own copy of sector 0: no read at all.
    std::vector<uint8_t> copy(512, 0);
    CountingDisk blank2(4096);
    EXPECT_EQ(OpenFileSystem(&blank2, 0, 4096, nextKey++, copy.data(), nullptr, 0), nullptr);
    EXPECT_EQ(blank2.reads, 0u);
    CurrentProbeOpeners() = saved;
}

// ---- mount step and what destruction does to the device ------------------------------------------

namespace {
class SinkDisk : public CountingDisk, public DeviceChangeSink {
public:
    using CountingDisk::CountingDisk;
    void NotifyChanged(uint64_t first, uint64_t count) override { notified.emplace_back(first, count); }
    Common::Error Commit() override {
        ++commits;
        return {};
    }
    std::vector<std::pair<uint64_t, uint64_t>> notified;
    int commits = 0;
};
}  // namespace

TEST(MountStep, RegisteredDriverFoundUntilUnregistered) {
    FatGeometry g;
    SinkDisk disk(FsDriverTest::DiskSectorsFor(g));
    FsDriverTest::FormatFat(disk, g);
    const uint64_t sectors = disk.GetLastSector() + 1;
    FileSystemDriver* driver = kFatVolumeOpener.open(&disk, 0, sectors, 31, nullptr, nullptr, 0);
    ASSERT_NE(driver, nullptr);
    driver->AddFlags(kMountNotifyChanged);
    {
        MountRegistryLock lock;
        driver->Register(0xBEEF);
        driver->AddRef();   // the registration's reference
    }
    std::unique_ptr<rio_dir> root(driver->OpenRoot());
    ASSERT_TRUE(root);
    auto* handler = FileSystemMountHandler::FindRegistered(0xBEEF);
    ASSERT_EQ(handler, driver);
    root->create_dir(u"NEW", nullptr);
    ASSERT_TRUE(root->ok());
    root.reset();
    EXPECT_EQ(FileSystemMountHandler::FindRegistered(0xBEEF), handler);
    UnregisterMount(0xBEEF);
    EXPECT_EQ(FileSystemMountHandler::FindRegistered(0xBEEF), nullptr);
    // The changed range was reported when the driver went.
    ASSERT_EQ(disk.notified.size(), 1u);
    EXPECT_EQ(disk.notified[0], std::make_pair(uint64_t(0), sectors));
    EXPECT_EQ(disk.commits, 0);
}

TEST(MountStep, FlagsZeroLeaveTheDeviceAlone) {
    FatGeometry g;
    SinkDisk disk(FsDriverTest::DiskSectorsFor(g));
    FsDriverTest::FormatFat(disk, g);
    {
        Mounted mounted(disk);
        WriteFile(*mounted.driver, u"/", u"A.TXT", "a");
    }
    EXPECT_TRUE(disk.notified.empty());
    {
        Mounted mounted(disk);
        mounted.driver->SetFlags(kMountCommitAtClose | kMountNotifyChanged);
    }
    EXPECT_TRUE(disk.notified.empty());   // not modified
    EXPECT_EQ(disk.commits, 1);
}

// ---- long-name entries -------------------------------------------------------------------------------

TEST(FatNames, LongNameEntryCountsPaddingAndChecksum) {
    FatGeometry g;
    auto disk = MakeDisk(g);
    Mounted mounted(*disk);
    DriverLock lock(*mounted.driver);
    ReferencePtr<DirectoryObject> rootObject(mounted.driver->ResolveDirectory(u"/"));
    auto* root = static_cast<FATDirectory*>(rootObject.Get());
    const std::u16string thirteen = u"abcdefghijklm", fourteen = u"abcdefghijklmn";
    const uint32_t first = root->CreateEntry(thirteen, -1);
    const uint32_t second = root->CreateEntry(fourteen, -1);
    std::u16string name;
    EXPECT_EQ(root->GetLongName(name, first), 1u);
    EXPECT_EQ(name, thirteen);
    const auto* only = reinterpret_cast<const LongNameEntry*>(root->EntryAt(first - 1));
    EXPECT_EQ(only->ordinal, 0x41);
    EXPECT_EQ(only->chars3[1].Get(), u'm');   // no terminator
    EXPECT_EQ(root->GetLongName(name, second), 2u);
    EXPECT_EQ(name, fourteen);
    const auto* last = reinterpret_cast<const LongNameEntry*>(root->EntryAt(second - 2));
    EXPECT_EQ(last->ordinal, 0x42);
    EXPECT_EQ(last->chars1[0].Get(), u'n');
    EXPECT_EQ(last->chars1[1].Get(), 0);
    EXPECT_EQ(last->chars1[2].Get(), 0xFFFF);
    EXPECT_EQ(last->chars3[1].Get(), 0xFFFF);
    // A checksum that does not match: the short name is shown.
    root->BeginChange();
    reinterpret_cast<LongNameEntry*>(root->EntryAt(first - 1))->checksum ^= 1;
    EXPECT_EQ(root->GetLongName(name, first), 0u);
    auto iterator = root->OpenIteratorAtIdentifier(root->EntryAt(first)->name);
    EXPECT_EQ(std::u16string(iterator->GetName()), u"ABCDEF~1");
    EXPECT_EQ(iterator->GetShortName(), nullptr);
    // 256 characters are refused.
    EXPECT_EQ(ErrorCode([&] { root->CreateEntry(std::u16string(256, u'x'), -1); }), Common::kErrorCreateFailed);
}
