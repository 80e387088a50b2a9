// The mover list between two FAT volumes the program's own driver mounts
// from memory disks, as a split moves a folder into its new partition: a
// write of the destination that fails on the way is answered by the run,
// and every file stays whole on exactly one side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "da_api/split_merge/mover_list.h"
#include "fsdriver/driver.h"
#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace mover_fat_test {

using namespace parter_operation;
using FsDriver::FileSystemDriver;
using FsDriver::ReferencePtr;
using FsDriver::Fat::FATDriver;
using FsDriverTest::CountingDisk;
using FsDriverTest::FatGeometry;

// A FAT16 volume of 4 KiB clusters on its own memory disk, mounted by the
// FAT driver and held for the test's life.
struct FatVolume {
    explicit FatVolume(uint32_t key) : disk(FsDriverTest::DiskSectorsFor(Geometry())) {
        FsDriverTest::FormatFat(disk, Geometry());
        // The extended boot record fsck.fat expects of a FAT16 volume.
        auto& bytes = disk.Bytes();
        bytes[0x26] = 0x29;
        std::memcpy(&bytes[0x2B], "NO NAME    FAT16   ", 19);
        driver = static_cast<FATDriver*>(
            FsDriver::Fat::OpenFatVolume(&disk, 0, disk.GetLastSector() + 1, key, nullptr, nullptr, 0));
        held = ReferencePtr<FileSystemDriver>(driver);
    }
    static FatGeometry Geometry() {
        FatGeometry g;
        g.sectorsPerCluster = 8;
        g.clusters = 4200;
        return g;
    }
    CountingDisk disk;
    FATDriver* driver = nullptr;
    ReferencePtr<FileSystemDriver> held;
};

FatVolume* g_volumes[3];

rio_dir* OpenVolume(uint64_t id) {
    if (id == 0 || id > 2 || !g_volumes[id] || !g_volumes[id]->driver) return nullptr;
    return g_volumes[id]->driver->OpenRoot();
}

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

// The file's bytes as the volume's root reads them; false when it is not
// there.
bool ReadBack(FatVolume& volume, const std::u16string& path, std::vector<uint8_t>& bytes) {
    std::unique_ptr<rio_dir> root(volume.driver->OpenRoot());
    if (!root) return false;
    std::unique_ptr<rio_file> file(root->open_file_for_update(path.c_str(), true));
    if (!file || file->failed() || root->failed()) return false;
    bytes.assign(size_t(file->size()), 0);
    uint32_t done = 0;
    if (!bytes.empty()) file->read(bytes.data(), uint32_t(bytes.size()), &done);
    return file->ok() && done == bytes.size();
}

// fsck.fat -n over the volume's bytes: its output, and whether it says no
// more than its version and its summary and exits 0 (natively; under Wine
// the checker is not there).
bool CheckerClean(FatVolume& volume, std::string& out) {
#ifdef _WIN32
    (void)volume;
    out.clear();
    return true;
#else
    char name[] = "/tmp/mover_fat_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) return false;
    ::close(fd);
    {
        std::ofstream image(name, std::ios::binary);
        const auto& bytes = volume.disk.Bytes();
        image.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    out.clear();
    const std::string command = std::string("PATH=\"$PATH:/usr/sbin:/sbin\" fsck.fat -n ") + name + " 2>&1; echo rc=$?";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    ::unlink(name);
    size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    return lines == 3 && out.find("\nrc=0\n") != std::string::npos;
#endif
}

class MoverFat : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = std::make_unique<FatVolume>(0x5101);
        destination_ = std::make_unique<FatVolume>(0x5102);
        ASSERT_TRUE(source_->driver && destination_->driver);
        g_volumes[1] = source_.get();
        g_volumes[2] = destination_.get();
        Mounter::SetRootOpener(&OpenVolume);
    }
    void TearDown() override {
        Mounter::SetRootOpener(nullptr);
        g_volumes[1] = g_volumes[2] = nullptr;
        FreeMoveBuffers();
    }
    void Put(const std::u16string& path, const std::vector<uint8_t>& bytes) {
        std::unique_ptr<rio_dir> root(source_->driver->OpenRoot());
        std::unique_ptr<rio_file> file(root->create_file(path.c_str(), false, nullptr));
        ASSERT_TRUE(file && file->ok() && root->ok());
        uint32_t done = 0;
        file->write(bytes.data(), uint32_t(bytes.size()), &done);
        ASSERT_EQ(done, bytes.size());
        file->flush();
        ASSERT_TRUE(file->ok());
    }
    void MakeFolder(const std::u16string& path) {
        std::unique_ptr<rio_dir> root(source_->driver->OpenRoot());
        root->create_dir(path.c_str(), nullptr);
        ASSERT_TRUE(root->ok());
    }
    std::unique_ptr<FatVolume> source_, destination_;
};

// The first write of a folder the move makes on the destination fails, and
// so does every later write of that sector: the driver frees the folder's
// cluster.  The mover of that object stops there and does not make the
// folder again on another cluster (opening a folder by its path finds out
// nothing): the run ends "done, but some object not moved" with that file
// whole on the source only, and what moved whole on the destination only.
TEST_F(MoverFat, AFolderWhoseFirstWriteFailsStopsItsObject) {
    struct Case {
        const char* name;
        uint32_t failingFolder;   // the how-manieth folder the move makes (from 0) meets the bad sector
    };
    const Case cases[] = {
        {"the moved folder", 0},
        {"a folder inside it", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MakeFolder(u"D");
        MakeFolder(u"D\\Sub");
        struct File {
            const char16_t* path;
            std::vector<uint8_t> bytes;
        };
        const File files[] = {
            {u"D\\Sub\\inner.bin", Bytes(5000, 3)},
            {u"D\\one.bin", Bytes(1, 1)},
            {u"D\\big.bin", Bytes(20000, 2)},
        };
        for (const File& file : files) Put(file.path, file.bytes);

        // The list moves the inner file first (a folder's contents before
        // it): its folders are the destination's first clusters, the moved
        // folder's, then the inner one's.
        const uint64_t bad = destination_->driver->ClusterToSector(2 + c.failingFolder);
        destination_->disk.failWrites.insert(bad);

        Mounter source(1), destination(2);
        MoverListImpl list(source, destination);
        list.flags.hardLinks = false;
        list.AddPath(u"D");
        ASSERT_TRUE(list.Prepare());
        list.SetStatus(0);
        for (int steps = 0; steps < 100 && list.Execute(); ++steps) {
        }
        EXPECT_EQ(list.GetStatus(), 7u);
        const MoverEntryStore& store = list.List()->Store();
        for (uint32_t i = 0; i < store.EntryCount(); ++i) {
            const MoverEntry& entry = *store.EntryAt(i);
            if (entry.name == u"inner.bin") {
                EXPECT_EQ(entry.state, kEntryDestinationFailed);
            } else if (entry.name == u"one.bin" || entry.name == u"big.bin") {
                EXPECT_EQ(entry.state, kEntryMoved);
            }
        }
        source.Umount();
        destination.Umount();
        // The freed folder cluster is no longer the driver's to write: both
        // volumes reach the disk whole.
        EXPECT_NO_THROW(source_->driver->Dismount());
        EXPECT_NO_THROW(destination_->driver->Dismount());
        for (FatVolume* volume : {source_.get(), destination_.get()}) {
            std::string out;
            EXPECT_TRUE(CheckerClean(*volume, out)) << out;
        }

        for (const File& file : files) {
            // The inner file's folders are the ones that failed.
            const bool shouldStay = std::u16string(file.path) == u"D\\Sub\\inner.bin";
            std::vector<uint8_t> there, here;
            EXPECT_EQ(ReadBack(*source_, file.path, there), shouldStay);
            EXPECT_EQ(ReadBack(*destination_, file.path, here), !shouldStay);
            EXPECT_TRUE((shouldStay ? there : here) == file.bytes);   // whole
        }
        TearDown();
    }
}

}  // namespace mover_fat_test
