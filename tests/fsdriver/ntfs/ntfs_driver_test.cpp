// The NTFS driver over volumes made by mkntfs and ntfscp at test time:
// iterators kept across directory changes and deletions, the system-file
// protection request and the record filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/probe.h"

using namespace FsDriver;
using namespace FsDriver::Ntfs;

namespace {

uint32_t nextKey = 700;

bool HaveTools() {
    return std::system("command -v mkntfs >/dev/null 2>&1 || PATH=$PATH:/usr/sbin:/sbin command -v mkntfs >/dev/null") == 0;
}

// A 4 MiB volume with the files a.txt, b.txt and c.txt in its root.
std::string MakeVolume() {
    char pattern[] = "/tmp/ntfs-driver-test-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string image = dir + "/v.img";
    const std::string script = "export PATH=$PATH:/usr/sbin:/sbin; cd " + dir +
                               " && truncate -s 4M v.img && mkntfs -F -Q -q v.img >/dev/null 2>&1"
                               " && printf one > one && for n in a b c; do ntfscp -f v.img one /$n.txt >/dev/null || exit 1; done";
    if (std::system(script.c_str()) != 0) return std::string();
    return image;
}

class NtfsVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "mkntfs missing";
            GTEST_SKIP() << "mkntfs missing";
        }
        path_ = MakeVolume();
        ASSERT_FALSE(path_.empty());
        std::ifstream in(path_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        disk_ = std::make_unique<Fdisk::MemoryDisk>(bytes.size() / 512);
        std::copy(bytes.begin(), bytes.end(), disk_->Bytes().begin());
    }
    void TearDown() override {
        if (!path_.empty()) std::system(("rm -rf \"$(dirname " + path_ + ")\"").c_str());
    }
    NTFSDriver* Mount(const uint8_t* filter = nullptr, uint32_t bits = 0) {
        FileSystemDriver* driver =
            OpenFileSystem(disk_.get(), 0, disk_->GetLastSector() + 1, nextKey++, nullptr, filter, bits);
        held_ = ReferencePtr<FileSystemDriver>(driver);
        return dynamic_cast<NTFSDriver*>(driver);
    }
    std::vector<std::u16string> Names(NTFSDriver& driver) {
        DriverLock lock(driver);
        ReferencePtr<DirectoryObject> root(driver.GetDirectory(0));
        std::vector<std::u16string> names;
        for (auto iterator = root->OpenIterator(); iterator;) {
            names.emplace_back(iterator->GetName());
            if (!iterator->Next()) break;
        }
        return names;
    }

    std::string path_;
    std::unique_ptr<Fdisk::MemoryDisk> disk_;
    ReferencePtr<FileSystemDriver> held_;
};

TEST_F(NtfsVolumeTest, ProbeOpensNtfsAfterFat) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    EXPECT_STREQ(driver->GetName(), "NTFS");
    EXPECT_EQ(Names(*driver), (std::vector<std::u16string>{u"a.txt", u"b.txt", u"c.txt"}));
}

TEST_F(NtfsVolumeTest, RestartKeepsIteratorsWithoutAnEntry) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    DriverLock lock(*driver);
    ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
    auto& directory = dynamic_cast<NTFSDirectory&>(*root);
    // One iterator not started, one on b.txt, one past its end.
    NTFSIterator fresh(directory, true);
    NTFSIterator onEntry(directory, true);
    ASSERT_TRUE(onEntry.Next());
    ASSERT_TRUE(onEntry.Next());
    ASSERT_EQ(std::u16string(onEntry.GetName()), u"b.txt");
    NTFSIterator ended(directory, true);
    while (ended.Next()) {
    }
    directory.RestartIterators();
    ASSERT_TRUE(fresh.Next());
    EXPECT_EQ(std::u16string(fresh.GetName()), u"a.txt");
    EXPECT_EQ(std::u16string(onEntry.GetName()), u"b.txt");
    ASSERT_TRUE(onEntry.Next());
    EXPECT_EQ(std::u16string(onEntry.GetName()), u"c.txt");
    EXPECT_FALSE(ended.Next());
}

TEST_F(NtfsVolumeTest, SystemFilesOpenOnlyWhenUnprotected) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    DriverLock lock(*driver);
    ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
    system_protect_request request{kTagSystemProtect, 0, 0};
    driver->Control(&request);
    EXPECT_EQ(request.value, 1);
    try {
        std::unique_ptr<FileObject> file(root->OpenFile(u"$MFT"));
        ADD_FAILURE() << "$MFT opened while protected";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), Common::kErrorNotFound);
    }
    request = {kTagSystemProtect, 1, 0};
    driver->Control(&request);
    std::unique_ptr<FileObject> file(root->OpenFile(u"$MFT"));
    char magic[4] = {};
    uint32_t done = 0;
    file->Read(magic, 0, 4, done);
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(magic, 4), "FILE");
}

// Deleting while iterating: an iterator on another entry goes on from its
// own name, one on the deleted name finds it gone, and an open file cannot
// be deleted under its object.
TEST_F(NtfsVolumeTest, DeleteKeepsOtherIteratorsOnTheirEntries) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    {
        DriverLock lock(*driver);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        auto& directory = dynamic_cast<NTFSDirectory&>(*root);
        NTFSIterator onFirst(directory, true);
        ASSERT_TRUE(onFirst.Next());
        NTFSIterator onSecond(directory, true);
        ASSERT_TRUE(onSecond.Next());
        ASSERT_TRUE(onSecond.Next());
        ASSERT_EQ(std::u16string(onSecond.GetName()), u"b.txt");
        {
            std::unique_ptr<FileObject> open(root->OpenFile(u"c.txt"));
            try {
                root->DeleteFile(u"c.txt");
                ADD_FAILURE() << "an open file was deleted";
            } catch (const Common::Error& error) {
                EXPECT_EQ(error.GetCode(), Common::kErrorDeleteFailed);
            }
        }
        root->DeleteFile(u"b.txt");
        EXPECT_EQ(std::u16string(onFirst.GetName()), u"a.txt");
        ASSERT_TRUE(onFirst.Next());
        EXPECT_EQ(std::u16string(onFirst.GetName()), u"c.txt");
        try {
            onSecond.Next();
            ADD_FAILURE() << "an iterator went on from a deleted name";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Common::kErrorNotFound);
        }
    }
    EXPECT_EQ(Names(*driver), (std::vector<std::u16string>{u"a.txt", u"c.txt"}));
}

TEST_F(NtfsVolumeTest, RecordFilterHidesRecords) {
    // Records 5 (the root) and the first two user files only.
    std::vector<uint8_t> filter(16, 0);
    for (uint32_t record : {5u, 64u, 65u}) filter[record / 8] |= uint8_t(1u << (record % 8));
    NTFSDriver* driver = Mount(filter.data(), 128);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(Names(*driver), (std::vector<std::u16string>{u"a.txt", u"b.txt"}));
    EXPECT_FALSE(driver->IsRecordExcluded(5));
    EXPECT_TRUE(driver->IsRecordExcluded(66));
    EXPECT_TRUE(driver->IsRecordExcluded(200));
}

}  // namespace
