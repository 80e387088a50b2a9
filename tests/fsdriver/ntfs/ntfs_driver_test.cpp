// The NTFS driver over volumes made by mkntfs and ntfscp at test time:
// iterators kept across directory changes and deletions, the system-file
// protection request, the record filter, index inserts into full records and
// a listed file's insert that fails half-way, a split whose list goes to
// clusters, a folder with a torn index block, a delete whose record or
// bitmap cannot be written.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "fdisk/error_simulation.h"
#include "fdisk/simple_disk.h"
#include <algorithm>
#include <random>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/index.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/probe.h"
#include "support/file_bytes.h"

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
        const std::vector<char> bytes = Testing::ReadFileBytes<std::vector<char>>(path_);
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

// The cluster allocator never hands out the bitmap's padding beyond the
// last cluster, even when those bits are clear; the record allocator keeps
// away from the system records.
TEST_F(NtfsVolumeTest, AllocatorsKeepToTheVolumeAndTheSystemRecords) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    DriverLock lock(*driver);
    const uint64_t clusters = driver->GetClusterCount();
    {
        RecordHolder bitmap(driver->GetFileRecordTable(), kRecordBitmap);
        Attribute* data = bitmap->FindAttribute(kAttrData);
        ASSERT_NE(data, nullptr);
        ASSERT_GT(data->GetSize() * 8, clusters);
        std::vector<uint8_t> tail(data->GetSize() - clusters / 8);
        ASSERT_EQ(data->Read(clusters / 8, uint32_t(tail.size()), tail.data()), tail.size());
        tail[0] = uint8_t(tail[0] & ((1u << (clusters % 8)) - 1));
        std::fill(tail.begin() + 1, tail.end(), 0);
        ASSERT_EQ(data->Write(clusters / 8, uint32_t(tail.size()), tail.data()), tail.size());
    }
    const uint64_t free = driver->CountFreeClusters();
    ASSERT_GT(free, 0u);
    std::vector<Ntfs::Run> runs;
    EXPECT_EQ(driver->AllocateClusters(clusters, 0, runs), free);
    uint64_t vcn = 0;
    for (const Ntfs::Run& run : runs) {
        EXPECT_EQ(run.vcn, vcn);
        EXPECT_LE(run.lcn + run.length, clusters);
        vcn += run.length;
    }
    EXPECT_EQ(driver->CountFreeClusters(), 0u);
    driver->FreeClusters(runs);
    EXPECT_EQ(driver->CountFreeClusters(), free);

    Mft::FileRecordAllocator& records = driver->GetMft().GetRecordAllocator();
    const uint64_t record = records.FindFree();
    EXPECT_GE(record, 24u);
    Attribute* mftBitmap = driver->GetMft().MftRecord().FindAttribute(kAttrBitmap);
    ASSERT_NE(mftBitmap, nullptr);
    auto bit = [&](uint64_t n) {
        uint8_t byte = 0;
        EXPECT_EQ(mftBitmap->Read(n / 8, 1, &byte), 1u);
        return (byte >> (n % 8)) & 1;
    };
    EXPECT_EQ(bit(record), 1);
    records.FreeBits(5, 1);
    EXPECT_EQ(bit(5), 1);
    records.FreeBits(record, 1);
    EXPECT_EQ(bit(record), 0);
    EXPECT_EQ(records.FindFree(), record);
    records.FreeBits(record, 1);
}

// Runs a shell command in the volume's folder; answers its output, or
// "FAILED" when it exits non-zero.
std::string Oracle(const std::string& path, const std::string& command) {
    const std::string line = "export PATH=$PATH:/usr/sbin:/sbin; cd \"$(dirname " + path + ")\" && " + command;
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) return "FAILED";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    return pclose(pipe) == 0 ? out : "FAILED";
}

// The root directory's index takes a thousand names (the root's block
// splits again and again, the root fills and moves into a block, the
// allocation grows) and gives them all up again in a shuffled order; the
// ntfs-3g and sleuthkit tools read the tree after each half.
TEST_F(NtfsVolumeTest, IndexGrowsSplitsAndShrinksBack) {
    const std::string original = Oracle(path_, "ntfsls v.img | sort");
    ASSERT_NE(original, "FAILED");
    std::vector<std::u16string> names;
    for (int i = 0; i < 1000; ++i) {
        char text[48];
        std::snprintf(text, sizeof text, i % 3 ? "Name-%04d-with-a-longer-tail.dat" : "n%04d", (i * 7919) % 1000);
        names.emplace_back(text, text + std::strlen(text));
    }
    size_t depth = 0;
    auto mount = [&](Fdisk::ImageDisk& image) {
        EXPECT_TRUE(image.Open(path_, false).IsEmpty());
        return dynamic_cast<NTFSDriver*>(OpenFileSystem(&image, 0, image.GetLastSector() + 1, nextKey++, nullptr, nullptr, 0));
    };
    auto keyFor = [](const std::vector<uint8_t>& model, const std::u16string& name) {
        std::vector<uint8_t> entry(Align8(16 + kFileNameHeader + 2 * name.size()), 0);
        std::memcpy(entry.data(), model.data(), 16 + kFileNameHeader);
        Put16(entry.data() + 8, uint16_t(entry.size()));
        Put16(entry.data() + 10, uint16_t(kFileNameHeader + 2 * name.size()));
        Put16(entry.data() + 12, 0);
        entry[16 + 64] = uint8_t(name.size());
        entry[16 + 65] = kNamespacePosix;
        for (size_t i = 0; i < name.size(); ++i) Put16(entry.data() + 16 + kFileNameHeader + 2 * i, name[i]);
        return entry;
    };
    {
        Fdisk::ImageDisk image;
        ReferencePtr<FileSystemDriver> held(mount(image));
        NTFSDriver* driver = dynamic_cast<NTFSDriver*>(held.Get());
        ASSERT_NE(driver, nullptr);
        DriverLock lock(*driver);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        Index& index = dynamic_cast<NTFSDirectory&>(*root).GetIndex();
        // Every new name stands for a.txt's record.
        std::vector<uint8_t> model = keyFor(std::vector<uint8_t>(16 + kFileNameHeader), u"a.txt");
        IndexCursor cursor(index);
        ASSERT_TRUE(index.Find(model.data() + 16, Get16(model.data() + 10), cursor));
        std::memcpy(model.data(), cursor.Entry(), 16 + kFileNameHeader);
        for (const std::u16string& name : names) index.Insert(keyFor(model, name).data());
        // A name differing only in case is the same key.
        try {
            index.Insert(keyFor(model, u"N0000").data());
            ADD_FAILURE() << "a case collision was inserted";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), Common::kErrorAlreadyExists);
        }
        // The names spread over many blocks, two levels below the root.
        RecordHolder directory(driver->GetFileRecordTable(), kRecordRoot);
        Attribute* allocation = directory->FindAttribute(kAttrIndexAllocation, 0, u"$I30");
        ASSERT_NE(allocation, nullptr);
        EXPECT_GE(allocation->GetSize(), 20u * driver->GetIndexBufferSize());
        IndexCursor first(index);
        ASSERT_TRUE(first.Next());
        depth = first.Depth();
        directory.Reset();
        driver->Dismount();
    }
    EXPECT_GE(depth, 2u);
    std::vector<std::string> expected;
    for (const std::u16string& name : names) expected.emplace_back(name.begin(), name.end());
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) expected.emplace_back(name);
    std::sort(expected.begin(), expected.end());
    std::string listing;
    for (const std::string& name : expected) listing += name + "\n";
    // Compared whole, reported short.
    EXPECT_TRUE(Oracle(path_, "ntfsls v.img | LC_ALL=C sort") == listing) << "ntfsls differs";
    EXPECT_TRUE(Oracle(path_, "fls -u v.img | sed 's/.*\t//' | grep -v '^\\$' | LC_ALL=C sort") == listing)
        << "fls differs";
    EXPECT_NE(Oracle(path_, "ntfsfix -n v.img"), "FAILED");
    const std::string resize = Oracle(path_, "ntfsresize --info --force --no-progress-bar v.img 2>&1");
    EXPECT_EQ(resize.find("mismatch"), std::string::npos) << resize;
    {
        Fdisk::ImageDisk image;
        ReferencePtr<FileSystemDriver> held(mount(image));
        NTFSDriver* driver = dynamic_cast<NTFSDriver*>(held.Get());
        ASSERT_NE(driver, nullptr);
        DriverLock lock(*driver);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        Index& index = dynamic_cast<NTFSDirectory&>(*root).GetIndex();
        std::vector<uint8_t> model = keyFor(std::vector<uint8_t>(16 + kFileNameHeader), u"x");
        std::shuffle(names.begin(), names.end(), std::mt19937(35));
        for (const std::u16string& name : names) {
            const std::vector<uint8_t> key = keyFor(model, name);
            IndexCursor cursor(index);
            ASSERT_TRUE(index.Find(key.data() + 16, Get16(key.data() + 10), cursor)) << std::string(name.begin(), name.end());
            index.RemoveEntry(cursor);
        }
        // Emptied blocks went back to the index's bitmap: only the few
        // that hold the system files' names stay in use.
        RecordHolder directory(driver->GetFileRecordTable(), kRecordRoot);
        Attribute* bitmap = directory->FindAttribute(kAttrBitmap, 0, u"$I30");
        ASSERT_NE(bitmap, nullptr);
        std::vector<uint8_t> bits(bitmap->GetSize());
        ASSERT_EQ(bitmap->Read(0, uint32_t(bits.size()), bits.data()), bits.size());
        size_t used = 0;
        for (uint8_t byte : bits) used += size_t(__builtin_popcount(byte));
        EXPECT_LE(used, 3u);
        directory.Reset();
        driver->Dismount();
    }
    EXPECT_EQ(Oracle(path_, "ntfsls v.img | sort"), original);
    EXPECT_NE(Oracle(path_, "ntfsfix -n v.img"), "FAILED");
    EXPECT_EQ(Oracle(path_, "ntfsresize --info --force --no-progress-bar v.img 2>&1").find("mismatch"), std::string::npos);
}

// A "$SDH" entry: key (hash, id), the 20-byte "$SDS" header as data.
std::vector<uint8_t> HashEntry(uint32_t hash, uint32_t id) {
    std::vector<uint8_t> entry(48, 0);
    Put16(entry.data(), 0x18);
    Put16(entry.data() + 2, 20);
    Put16(entry.data() + 8, 48);
    Put16(entry.data() + 10, 8);
    Put32(entry.data() + 16, hash);
    Put32(entry.data() + 20, id);
    Put32(entry.data() + 24, hash);
    Put32(entry.data() + 28, id);
    return entry;
}

TEST_F(NtfsVolumeTest, InsertWithoutRoomAboveASplitChangesNothing) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    DriverLock lock(*driver);
    RecordHolder secure(driver->GetFileRecordTable(), kRecordSecure);
    Index hashes(*driver, *secure, u"$SDH", IndexKind::kSecurityHash, nullptr);
    IndexCursor walk(hashes);
    uint32_t count = 0;
    while (walk.Next()) ++count;
    uint32_t id = 0x1000;
    auto insert = [&] {
        hashes.Insert(HashEntry(id * 2654435761u, id).data());
        ++id;
        ++count;
    };
    // Keys enough for the root to move into a block and take a key from a
    // leaf split (a small root still), then the record split: a list
    // names the attributes now, so it is never split again.
    for (int k = 0; k < 100; ++k) insert();
    Attribute* hashRoot = secure->FindAttribute(kAttrIndexRoot, 0, u"$SDH");
    ASSERT_NE(hashRoot, nullptr);
    ASSERT_GT(hashRoot->GetSize(), 56u);
    ASSERT_LT(Get32(hashRoot->GetHeader() + 4) * 16, driver->GetFileRecordSize() * 5);
    ASSERT_TRUE(secure->SplitRecord(hashRoot->GetHeader(), 8));
    // The record that holds the "$SDH" root filled up by another resident
    // attribute there (the standard information in the base record, else
    // the other index's root): the root can no longer grow and is too
    // small to move down.
    hashRoot = secure->FindAttribute(kAttrIndexRoot, 0, u"$SDH");
    const uint8_t* base = secure->GetRecordHeader();
    const bool inBase = hashRoot->GetHeader() >= base && hashRoot->GetHeader() < base + driver->GetFileRecordSize();
    Attribute* filler = inBase ? secure->FindAttribute(kAttrStandardInformation)
                               : secure->FindAttribute(kAttrIndexRoot, 0, u"$SII");
    ASSERT_NE(filler, nullptr);
    const bool fillerInBase = filler->GetHeader() >= base && filler->GetHeader() < base + driver->GetFileRecordSize();
    ASSERT_EQ(fillerInBase, inBase);
    uint32_t size = uint32_t(filler->GetSize());
    while (secure->CanResizeResident(filler->GetHeader(), size + 8)) size += 8;
    ASSERT_TRUE(secure->ResizeResident(filler->GetHeader(), size));
    uint32_t refused = 0;
    for (int k = 0; k < 4000 && !refused; ++k) {
        try {
            insert();
        } catch (const Common::Error& error) {
            refused = error.GetCode();
        }
    }
    EXPECT_EQ(refused, uint32_t(Common::kErrorDiskFull));
    // Every key put in before the refusal is still in the tree.
    IndexCursor after(hashes);
    uint32_t found = 0;
    while (after.Next()) ++found;
    EXPECT_EQ(found, count);
    for (uint32_t k = 0x1000; k < id; ++k) {
        uint8_t key[8];
        Put32(key, k * 2654435761u);
        Put32(key + 4, k);
        IndexCursor cursor(hashes);
        if (!hashes.Find(key, 8, cursor)) {
            ADD_FAILURE() << "key " << k << " lost";
            break;
        }
    }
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

// A named resident $DATA attribute of `length` zero bytes (a multiple of
// 8) as the record code takes it.
std::vector<uint8_t> NamedStream(const std::u16string& name, uint32_t length = 200) {
    const size_t valueOffset = Align8(0x18 + 2 * name.size());
    std::vector<uint8_t> attribute(valueOffset + length, 0);
    Put32(attribute.data(), kAttrData);
    Put32(attribute.data() + 4, uint32_t(attribute.size()));
    attribute[9] = uint8_t(name.size());
    Put16(attribute.data() + 0x0A, 0x18);
    Put32(attribute.data() + 0x10, length);
    Put16(attribute.data() + 0x14, uint16_t(valueOffset));
    for (size_t i = 0; i < name.size(); ++i) Put16(attribute.data() + 0x18 + 2 * i, uint16_t(name[i]));
    return attribute;
}

// The record number of a root entry.
uint64_t RootEntryRecord(NTFSDriver& driver, const std::u16string& name) {
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> root(driver.GetDirectory(0));
    IndexCursor cursor(dynamic_cast<NTFSDirectory&>(*root).GetIndex());
    dynamic_cast<NTFSDirectory&>(*root).FindEntry(name, cursor);
    return RecordNumberOf(Get64(cursor.Entry()));
}

// "s000", "s001", ...
std::u16string StreamName(int k) {
    return std::u16string{u's', char16_t(u'0' + k / 100), char16_t(u'0' + k / 10 % 10), char16_t(u'0' + k % 10)};
}

// Takes every free cluster of the volume; answers them.
std::vector<Ntfs::Run> TakeFreeClusters(NTFSDriver& driver) {
    std::vector<Ntfs::Run> taken;
    const uint64_t free = driver.CountFreeClusters();
    EXPECT_EQ(driver.AllocateClusters(free, 0, taken), free);
    return taken;
}

TEST_F(NtfsVolumeTest, ListedInsertWithoutClustersForItsListChangesNothing) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    const uint64_t number = RootEntryRecord(*driver, u"a.txt");
    DriverLock lock(*driver);
    // The file stays open throughout, so that what a failed change left in
    // its records in memory would be what the next change writes.
    RecordHolder file(driver->GetFileRecordTable(), number);
    const size_t initial = file->HeadersOfType(kAttrData).size();
    // No cluster left: the list can grow only while it stays resident.
    const std::vector<Ntfs::Run> taken = TakeFreeClusters(*driver);
    uint32_t refused = 0;
    int made = 0;
    for (int k = 0; k < 200 && !refused; ++k) {
        const std::u16string name = StreamName(k);
        const std::vector<uint8_t> base(file->GetRecordHeader(), file->GetRecordHeader() + driver->GetFileRecordSize());
        const size_t attributes = file->AllHeaders().size();
        try {
            ASSERT_NE(file->InsertAttribute(NamedStream(name)), nullptr);
            ++made;
        } catch (const Common::Error& error) {
            refused = error.GetCode();
            EXPECT_EQ(file->AllHeaders().size(), attributes);
            EXPECT_TRUE(std::equal(base.begin(), base.end(), file->GetRecordHeader()));
        }
    }
    EXPECT_EQ(refused, uint32_t(Common::kErrorDiskFull));
    EXPECT_TRUE(file->HasList());
    EXPECT_GT(made, 10);
    // With clusters again the list moves to them and the insert is taken.
    driver->FreeClusters(taken);
    ASSERT_NE(file->InsertAttribute(NamedStream(u"after")), nullptr);
    EXPECT_EQ(file->HeadersOfType(kAttrData).size(), initial + made + 1);
    file.Reset();
    driver->Dismount();
    NTFSDriver* again = Mount();
    ASSERT_NE(again, nullptr);
    DriverLock relock(*again);
    RecordHolder reread(again->GetFileRecordTable(), number);
    EXPECT_EQ(reread->HeadersOfType(kAttrData).size(), initial + made + 1);
    EXPECT_NE(reread->FindAttribute(kAttrData, 0, u"after"), nullptr);
    EXPECT_NE(reread->FindAttribute(kAttrData, 0, u"s000"), nullptr);
}

// Empty streams with four-unit names list in more bytes than they take: a
// full base record splits with its list in clusters.  Without a free
// cluster the insert is refused (0x40004) and the record is as it was;
// with clusters it is taken and every stream is found after a remount.
TEST_F(NtfsVolumeTest, SplitWithItsListInClusters) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    const uint64_t number = RootEntryRecord(*driver, u"a.txt");
    DriverLock lock(*driver);
    RecordHolder file(driver->GetFileRecordTable(), number);
    const size_t initial = file->HeadersOfType(kAttrData).size();
    const std::vector<Ntfs::Run> taken = TakeFreeClusters(*driver);
    int made = 0;
    uint32_t refused = 0;
    for (; made < 200 && !refused; ++made) {
        const std::vector<uint8_t> base(file->GetRecordHeader(), file->GetRecordHeader() + driver->GetFileRecordSize());
        const size_t attributes = file->AllHeaders().size();
        try {
            const uint8_t* header = file->InsertAttribute(NamedStream(StreamName(made), 0));
            ASSERT_NE(header, nullptr) << "stream " << made << " answered nothing";
        } catch (const Common::Error& error) {
            refused = error.GetCode();
            EXPECT_EQ(file->AllHeaders().size(), attributes);
            EXPECT_TRUE(std::equal(base.begin(), base.end(), file->GetRecordHeader()));
            EXPECT_FALSE(file->HasList());
            --made;
        }
    }
    EXPECT_EQ(refused, uint32_t(Common::kErrorDiskFull));
    EXPECT_GT(made, 10);
    driver->FreeClusters(taken);
    for (int k = made; k < made + 60; ++k) ASSERT_NE(file->InsertAttribute(NamedStream(StreamName(k), 0)), nullptr) << k;
    ASSERT_TRUE(file->HasList());
    const std::vector<const uint8_t*> headers = file->AllHeaders();
    const auto list = std::find_if(headers.begin(), headers.end(),
                                   [](const uint8_t* header) { return Get32(header) == kAttrAttributeList; });
    ASSERT_NE(list, headers.end());
    EXPECT_NE((*list)[8], 0) << "the list stays resident";
    EXPECT_EQ(file->HeadersOfType(kAttrData).size(), initial + made + 60);
    file.Reset();
    driver->Dismount();
    NTFSDriver* again = Mount();
    ASSERT_NE(again, nullptr);
    DriverLock relock(*again);
    RecordHolder reread(again->GetFileRecordTable(), number);
    EXPECT_EQ(reread->HeadersOfType(kAttrData).size(), initial + made + 60);
    for (int k = 0; k < made + 60; ++k) EXPECT_NE(reread->FindAttribute(kAttrData, 0, StreamName(k)), nullptr) << k;
}

std::vector<std::string>& LoggedLines() {
    static std::vector<std::string> lines;
    return lines;
}
void KeepLogText(uint32_t, uint32_t, uint32_t, const char16_t* text) {
    std::string narrow;
    for (; text && *text; ++text) narrow += char(*text);
    LoggedLines().push_back(narrow);
}

// A block written in part (some sectors new, some old) no longer matches its
// update sequence: a listing of its folder is refused before its first
// entry, wherever the block sits in the tree, and the log says which block.
TEST_F(NtfsVolumeTest, ATornIndexBlockRefusesTheWholeListing) {
    std::vector<uint64_t> blocks;
    uint32_t blockSize = 0;
    {
        NTFSDriver* driver = Mount();
        ASSERT_NE(driver, nullptr);
        DriverLock lock(*driver);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        root->CreateDirectory(u"big");
        ReferencePtr<DirectoryObject> big(driver->GetDirectory(root->GetSubdirectoryId(u"big")));
        for (int k = 0; k < 150; ++k) {
            const std::string name = "a-rather-long-file-name-number-" + std::to_string(k) + ".txt";
            delete big->CreateFile(std::u16string(name.begin(), name.end()));
        }
        blockSize = driver->GetIndexBufferSize();
        Attribute* allocation =
            dynamic_cast<NTFSDirectory&>(*big).Record().FindAttribute(kAttrIndexAllocation, 0, u"$I30");
        ASSERT_NE(allocation, nullptr);
        for (uint64_t at = 0; at < allocation->GetSize(); at += blockSize) blocks.push_back(allocation->MapOffset(at));
        driver->Dismount();
    }
    held_.Reset();
    ASSERT_GE(blocks.size(), 3u);
    const std::vector<uint8_t> whole = disk_->Bytes();
    const Common::LogHooks previous = Common::SetLogHooks({nullptr, &KeepLogText, nullptr});
    for (uint64_t block : blocks) {
        SCOPED_TRACE(block);
        disk_->Bytes() = whole;
        // The block's fourth sector still ends as before the last write.
        disk_->Bytes()[(block + 3) * 512 + 510] ^= 0x5A;
        LoggedLines().clear();
        NTFSDriver* driver = Mount();
        ASSERT_NE(driver, nullptr);
        {
            DriverLock lock(*driver);
            ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
            ReferencePtr<DirectoryObject> big(driver->GetDirectory(root->GetSubdirectoryId(u"big")));
            uint32_t code = 0;
            try {
                (void)big->OpenIterator();
            } catch (const Common::Error& error) {
                code = error.GetCode();
            }
            EXPECT_EQ(code, uint32_t(Common::kErrorCorrupted));
        }
        EXPECT_TRUE(std::any_of(LoggedLines().begin(), LoggedLines().end(), [](const std::string& line) {
            return line.find("was not written whole") != std::string::npos;
        }));
        held_.Reset();
    }
    Common::SetLogHooks(previous);
    // Whole again, the folder lists every name.
    disk_->Bytes() = whole;
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    DriverLock lock(*driver);
    ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
    ReferencePtr<DirectoryObject> big(driver->GetDirectory(root->GetSubdirectoryId(u"big")));
    size_t count = 0;
    for (auto iterator = big->OpenIterator(); iterator && ++count && iterator->Next();) {
    }
    EXPECT_EQ(count, 150u);
}

// A delete gives the clusters back only once the record that maps them is
// freed on the disk: when the record's write fails, the bitmap still holds
// the clusters (ntfsresize finds no cluster in use that the bitmap calls
// free); when the bitmap's write fails, they are lost, never shared.  The
// file's record lies after the bitmap on the disk, where an unordered
// write-back would reach the bitmap first.
TEST_F(NtfsVolumeTest, AFailedDeleteNeverFreesClustersARecordMaps) {
    uint64_t recordSector = 0;
    uint64_t bitmapSector = 0;
    uint32_t perCluster = 0;
    std::u16string victim;
    {
        NTFSDriver* driver = Mount();
        ASSERT_NE(driver, nullptr);
        DriverLock lock(*driver);
        perCluster = driver->GetSectorsPerCluster();
        bitmapSector = RecordHolder(driver->GetFileRecordTable(), kRecordBitmap)->FindAttribute(kAttrData)->MapOffset(0);
        Attribute* mftData = driver->GetMft().MftRecord().FindAttribute(kAttrData);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        auto write = [&](const std::u16string& name, uint64_t size) {
            std::unique_ptr<FileObject> file(root->CreateFile(name));
            std::vector<uint8_t> bytes(size, 0x3C);
            uint32_t done = 0;
            file->Write(bytes.data(), 0, uint32_t(size), done);
            file->Flush();
            return dynamic_cast<NTFSFile&>(*file).GetFileReference() & 0xFFFFFFFFFFFFull;
        };
        // A file that takes the clusters up to past the bitmap, so that
        // the MFT grows beyond it.
        uint64_t total = 0, free = 0, available = 0;
        driver->GetSpace(total, free, available);
        write(u"big.bin", free * 3 / 4);
        for (int k = 0; k < 200 && victim.empty(); ++k) {
            const std::u16string name = u"f" + std::u16string(1, char16_t(u'a' + k / 26)) + char16_t(u'a' + k % 26);
            const uint64_t number = write(name, 3 * driver->GetClusterSize());
            const uint64_t sector = mftData->MapOffset(number * driver->GetFileRecordSize());
            if (sector > bitmapSector + perCluster) {
                victim = name;
                recordSector = sector;
            }
        }
        driver->Dismount();
    }
    held_.Reset();
    ASSERT_FALSE(victim.empty()) << "no record beyond the bitmap";
    const std::vector<uint8_t> before = disk_->Bytes();
    const struct {
        const char* what;
        uint64_t failing;
    } cases[] = {{"record", recordSector - recordSector % perCluster}, {"bitmap", bitmapSector}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk_->Bytes() = before;
        {
            Fdisk::ErrorSimulation::SimpleDiskErrorMapper failing(disk_.get());
            Fdisk::ErrorSimulation::ErrorEntry entry;
            entry.operation = Fdisk::kIoWrite;
            entry.first = c.failing;
            entry.count = perCluster;
            failing.AddRegion(Fdisk::kIoWrite, entry.first, entry.count, Fdisk::ErrorSimulation::MakeDescription(entry, 512));
            ReferencePtr<FileSystemDriver> held(
                OpenFileSystem(&failing, 0, disk_->GetLastSector() + 1, nextKey++, nullptr, nullptr, 0));
            ASSERT_NE(held.Get(), nullptr);
            uint32_t code = 0;
            try {
                DriverLock lock(*held);
                ReferencePtr<DirectoryObject> root(held->GetDirectory(0));
                root->DeleteFile(victim);
                held->Dismount();
            } catch (const Common::Error& error) {
                code = error.GetCode();
            }
            EXPECT_EQ(code, uint32_t(Common::kErrorWriteFailed));
        }
        const std::string image = path_ + ".failed";
        {
            std::ofstream out(image, std::ios::binary);
            out.write(reinterpret_cast<const char*>(disk_->Bytes().data()), std::streamsize(disk_->Bytes().size()));
        }
        const std::string info = Oracle(image, "ntfsresize --info --force --no-progress-bar " + image + " 2>&1; true");
        EXPECT_EQ(info.find("missing cluster"), std::string::npos) << info;
        EXPECT_NE(info.find("bytes"), std::string::npos) << info;
    }
}

}  // namespace
