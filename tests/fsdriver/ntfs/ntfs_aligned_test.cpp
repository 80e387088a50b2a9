// Whole-sector reads and writes of attribute values and the consistency
// pass of a file ("IBSI"), over volumes made by mkntfs and ntfscp at test
// time; what was written is read back by ntfscat and checked by ntfsfix -n.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"
#include "fsdriver/ntfs/ntfs_objects.h"
#include "fsdriver/probe.h"
#include "support/file_bytes.h"

using namespace FsDriver;
using namespace FsDriver::Ntfs;

namespace {

uint32_t nextKey = 900;

std::vector<uint8_t> FileBytes(const std::string& path) {
    return Testing::ReadFileBytes(path);
}

int Shell(const std::string& command) { return std::system(("export PATH=$PATH:/usr/sbin:/sbin; " + command).c_str()); }

std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(("export PATH=$PATH:/usr/sbin:/sbin; " + command).c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// The code a call raises, 0 when it returns.
template <typename Call>
uint32_t Raised(Call call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// Transfers of one kind (reads by default) fail on sectors [first, first +
// count); everything else goes to the memory disk.
class FailingReads : public Fdisk::SimpleDisk {
public:
    explicit FailingReads(Fdisk::MemoryDisk& disk, uint32_t failing = Fdisk::kIoRead)
        : failing_(failing), disk_(disk) {}
    uint32_t GetSectorSize() const override { return disk_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return disk_.GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return disk_.GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == failing_ && sector < first + this->count && sector + count > first && Fails())
            return Common::Error(1, 1,
                                 operation == Fdisk::kIoRead ? Common::kErrorReadFailed : Common::kErrorWriteFailed,
                                 u"simulated failure");
        return disk_.Io(operation, sector, buffer, count);
    }
    uint64_t first = 0, count = 0;
    // Requests into the range that still pass before the range fails.
    uint32_t passing = 0;

private:
    bool Fails() {
        if (passing == 0) return true;
        --passing;
        return false;
    }
    uint32_t failing_;
    Fdisk::MemoryDisk& disk_;
};

// An 8 MiB volume: plain.bin (40000 bytes, a named stream "meta" of 30000
// bytes and one "note" of 12 bytes that stays in the record) and small.txt
// (3 bytes, resident).
class NtfsAlignedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mkntfs >/dev/null && command -v ntfscp >/dev/null && command -v ntfscat >/dev/null && "
                "command -v ntfsfix >/dev/null") != 0) {
            if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "ntfs-3g tools missing";
            GTEST_SKIP() << "ntfs-3g tools missing";
        }
        char pattern[] = "/tmp/ntfs-aligned-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        ASSERT_EQ(Shell("cd " + dir_ +
                      " && truncate -s 8M v.img && mkntfs -F -Q -q v.img >/dev/null 2>&1"
                      " && head -c 40000 /dev/urandom > data && head -c 30000 /dev/urandom > meta"
                      " && printf 'twelve bytes' > note && printf one > one"
                      " && ntfscp -f v.img data /plain.bin >/dev/null"
                      " && ntfscp -f -N meta v.img meta /plain.bin >/dev/null"
                      " && ntfscp -f -N note v.img note /plain.bin >/dev/null"
                      " && ntfscp -f v.img one /small.txt >/dev/null"),
                  0);
        data_ = FileBytes(dir_ + "/data");
        meta_ = FileBytes(dir_ + "/meta");
        const std::vector<uint8_t> bytes = FileBytes(dir_ + "/v.img");
        disk_ = std::make_unique<Fdisk::MemoryDisk>(bytes.size() / 512);
        std::copy(bytes.begin(), bytes.end(), disk_->Bytes().begin());
    }
    void TearDown() override {
        held_ = ReferencePtr<FileSystemDriver>();
        if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
    }
    NTFSDriver* Mount(Fdisk::SimpleDisk* disk = nullptr) {
        held_ = ReferencePtr<FileSystemDriver>();
        if (!disk) disk = disk_.get();
        FileSystemDriver* driver = OpenFileSystem(disk, 0, disk->GetLastSector() + 1, nextKey++, nullptr, nullptr, 0);
        held_ = ReferencePtr<FileSystemDriver>(driver);
        return dynamic_cast<NTFSDriver*>(driver);
    }
    // Writes back what the driver holds and leaves the volume.
    void Dismount(NTFSDriver& driver) {
        {
            DriverLock lock(driver);
            driver.Flush();
        }
        held_ = ReferencePtr<FileSystemDriver>();
    }
    // The memory disk as an image file for the ntfs-3g tools.
    std::string Image() {
        const std::string path = dir_ + "/after.img";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(disk_->Bytes().data()), std::streamsize(disk_->Bytes().size()));
        return path;
    }
    // The volume byte where the mapping pairs of a stream of plain.bin
    // begin (the header in the base record, the record through the MFT's
    // own data).
    uint64_t PairsOnDisk(NTFSDriver& driver, const std::u16string& stream) {
        DriverLock lock(driver);
        ReferencePtr<DirectoryObject> root(driver.GetDirectory(0));
        std::unique_ptr<FileObject> file(root->OpenFile(u"plain.bin"));
        BaseFileRecord& record = dynamic_cast<NTFSFile&>(*file).Record();
        Attribute* attribute = record.FindAttribute(kAttrData, 0, stream);
        if (!attribute || attribute->IsResident()) return 0;
        const uint8_t* header = attribute->GetHeader();
        const uint64_t within = uint64_t(header - record.GetRecordHeader()) + Get16(header + 0x20);
        RecordHolder mft(driver.GetFileRecordTable(), 0);
        Attribute* mftData = mft->FindAttribute(kAttrData);
        const uint64_t at = record.Number() * driver.GetFileRecordSize() + within;
        return mftData->MapOffset(at) * driver.SectorSize() + at % driver.SectorSize();
    }
    // The reader of a stream of a file, under the driver lock the caller holds.
    Attribute& Stream(NTFSDriver& driver, const std::u16string& name, const std::u16string& stream,
                      std::unique_ptr<FileObject>& keep) {
        ReferencePtr<DirectoryObject> root(driver.GetDirectory(0));
        keep.reset(root->OpenFile(name));
        Attribute* attribute = dynamic_cast<NTFSFile&>(*keep).Record().FindAttribute(kAttrData, 0, stream);
        if (!attribute) throw Common::Error(1, 1, Common::kErrorNotFound, u"no such stream");
        return *attribute;
    }

    std::string dir_;
    std::vector<uint8_t> data_, meta_;
    std::unique_ptr<Fdisk::MemoryDisk> disk_;
    ReferencePtr<FileSystemDriver> held_;
};

// A buffer whose address is a multiple of 4096, and one byte past it.
struct AlignedBuffer {
    explicit AlignedBuffer(size_t size) : bytes(size + 8192) {}
    uint8_t* Aligned() {
        const uintptr_t address = reinterpret_cast<uintptr_t>(bytes.data());
        return bytes.data() + (4096 - address % 4096) % 4096;
    }
    std::vector<uint8_t> bytes;
};

// ---- the consistency pass ---------------------------------------------------------------------

// The pass reads every attribute but the unnamed data: damage in a named
// stream's run list or a named stream's clusters that cannot be read makes
// it fail (while the file's data still reads); damage in the unnamed data's
// run list does not (while the data read fails).
TEST_F(NtfsAlignedTest, ConsistencyPassReadsEveryAttributeButTheUnnamedData) {
    struct Case {
        const char* label;
        const char16_t* damaged;   // the stream whose run length grows by one, or null
        bool unreadableMeta;       // the named stream's first cluster cannot be read
        uint32_t pass;             // what the control raises (0: nothing)
        uint32_t dataRead;         // what reading the file's data raises
    };
    const Case cases[] = {
        {"healthy", nullptr, false, 0, 0},
        {"named stream's runs", u"meta", false, Common::kErrorCorrupted, 0},
        {"named stream unreadable", nullptr, true, Common::kErrorReadFailed, 0},
        {"unnamed data's runs", u"", false, 0, Common::kErrorCorrupted},
    };
    const std::vector<uint8_t> pristine = disk_->Bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        disk_->Bytes() = pristine;
        FailingReads failing(*disk_);
        NTFSDriver* driver = Mount();
        ASSERT_NE(driver, nullptr);
        if (c.damaged) {
            const uint64_t pairs = PairsOnDisk(*driver, c.damaged);
            ASSERT_NE(pairs, 0u);
            held_ = ReferencePtr<FileSystemDriver>();
            // The first run's length, one cluster more than the extent maps.
            ++disk_->Bytes()[pairs + 1];
        }
        if (c.unreadableMeta) {
            DriverLock lock(*driver);
            std::unique_ptr<FileObject> keep;
            failing.first = Stream(*driver, u"plain.bin", u"meta", keep).MapOffset(0);
            failing.count = 1;
        }
        driver = Mount(&failing);
        ASSERT_NE(driver, nullptr);
        {
            DriverLock lock(*driver);
            ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
            std::unique_ptr<FileObject> file(root->OpenFile(u"plain.bin"));
            control_request request{kControlReadAllAttributes};
            EXPECT_EQ(Raised([&] { file->Control(&request); }), c.pass);
            std::vector<uint8_t> data(data_.size());
            uint32_t done = 0;
            EXPECT_EQ(Raised([&] { file->Read(data.data(), 0, uint32_t(data.size()), done); }), c.dataRead);
            if (c.dataRead == 0) EXPECT_TRUE(data == data_);
        }
        held_ = ReferencePtr<FileSystemDriver>();
    }
}

// The pass changes nothing, and the tag reaches it through the platform's
// control tag; other requests still reach the framework.
TEST_F(NtfsAlignedTest, ConsistencyPassWritesNothing) {
    const std::vector<uint8_t> before = disk_->Bytes();
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    {
        DriverLock lock(*driver);
        ReferencePtr<DirectoryObject> root(driver->GetDirectory(0));
        for (const char16_t* name : {u"plain.bin", u"small.txt"}) {
            std::unique_ptr<FileObject> file(root->OpenFile(name));
            control_request request{kControlReadAllAttributes};
            EXPECT_EQ(Raised([&] { file->Control(&request); }), 0u);
            control_request unknown{make_control_tag('X', 'X', 'X', 'X')};
            EXPECT_EQ(Raised([&] { file->Control(&unknown); }), Common::kErrorNotSupported);
        }
    }
    Dismount(*driver);
    EXPECT_TRUE(disk_->Bytes() == before);
}

// ---- whole-sector reads --------------------------------------------------------------------------

TEST_F(NtfsAlignedTest, AlignedReadsGiveTheStreamAndRefusePiecesOfSectors) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    const std::vector<uint8_t> before = disk_->Bytes();
    DriverLock lock(*driver);
    std::unique_ptr<FileObject> plainFile, smallFile;
    Attribute& data = Stream(*driver, u"plain.bin", u"", plainFile);
    Attribute& small = Stream(*driver, u"small.txt", u"", smallFile);
    ASSERT_FALSE(data.IsResident());
    ASSERT_TRUE(small.IsResident());
    AlignedBuffer buffer(65536);
    struct Case {
        Attribute* attribute;
        uint64_t offset;
        uint32_t count;
        uint32_t shift;      // the buffer's distance from a multiple of 4096
        uint32_t raised;
        uint32_t answered;   // bytes answered when nothing is raised
    };
    const Case cases[] = {
        {&data, 0, 40960, 0, 0, 40000},   // the whole stream, the last sector's tail zero
        {&data, 4096, 8192, 1, 0, 8192},  // the caller's buffer need not be aligned for a read
        {&data, 39936, 1024, 0, 0, 64},   // the last whole sector and the one past the data
        {&data, 40960, 512, 0, 0, 0},     // past the data
        {&data, 1, 512, 0, Common::kErrorReadFailed, 0},
        {&data, 512, 100, 0, Common::kErrorReadFailed, 0},
        {&small, 0, 512, 0, 0, 3},
        {&small, 0, 3, 0, Common::kErrorReadFailed, 0},
        {&small, 2, 512, 0, Common::kErrorReadFailed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " count " + std::to_string(c.count));
        uint8_t* out = buffer.Aligned() + c.shift;
        std::memset(out, 0xAA, c.count);
        uint32_t answered = 0;
        EXPECT_EQ(Raised([&] { answered = c.attribute->ReadAligned(c.offset, c.count, out); }), c.raised);
        if (c.raised) continue;
        EXPECT_EQ(answered, c.answered);
        const std::vector<uint8_t>& source = c.attribute == &data ? data_ : std::vector<uint8_t>{'o', 'n', 'e'};
        for (uint32_t i = 0; i < answered; ++i) ASSERT_EQ(out[i], source[c.offset + i]) << "byte " << i;
        if (c.attribute == &data)
            for (uint32_t i = answered; i < (answered + 511) / 512 * 512; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
    }
    EXPECT_TRUE(disk_->Bytes() == before);
}

// ---- whole-sector writes ---------------------------------------------------------------------------

// Refused writes change nothing on the volume.
TEST_F(NtfsAlignedTest, AlignedWritesRefusePiecesOfSectorsAndChangeNothing) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    AlignedBuffer buffer(8192);
    std::memset(buffer.Aligned(), 0x5A, 8192);
    struct Case {
        const char16_t* name;
        uint64_t offset;
        uint32_t count;
        uint32_t shift;
        bool null;
        uint32_t raised;
    };
    const Case cases[] = {
        {u"plain.bin", 1, 512, 0, false, Common::kErrorWriteFailed},
        {u"plain.bin", 512, 100, 0, false, Common::kErrorWriteFailed},
        {u"plain.bin", 512, 512, 2, false, Common::kErrorWriteFailed},   // the buffer's address
        {u"plain.bin", 512, 512, 0, true, Common::kErrorWriteFailed},    // no buffer
        {u"plain.bin", 512, 0, 0, true, 0},                              // nothing to write
        {u"small.txt", 0, 100, 0, false, Common::kErrorWriteFailed},
        {u"small.txt", 0, 512, 8, false, Common::kErrorWriteFailed},
    };
    {
        DriverLock lock(*driver);
        driver->Flush();
    }
    const std::vector<uint8_t> before = disk_->Bytes();
    {
        DriverLock lock(*driver);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.count) + "/" + std::to_string(c.shift));
            std::unique_ptr<FileObject> keep;
            Attribute& stream = Stream(*driver, c.name, u"", keep);
            uint32_t written = 1;
            const uint8_t* in = c.null ? nullptr : buffer.Aligned() + c.shift;
            EXPECT_EQ(Raised([&] { written = stream.WriteAligned(c.offset, c.count, in); }), c.raised);
            if (!c.raised) EXPECT_EQ(written, 0u);
        }
    }
    Dismount(*driver);
    EXPECT_TRUE(disk_->Bytes() == before);
}

// Whole sectors inside the data, then past its end (the gap zero, the
// stream longer), and a resident value: what ntfscat reads afterwards,
// and ntfsfix finds the volume consistent.
TEST_F(NtfsAlignedTest, AlignedWritesLandWhereNtfscatReadsThem) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    AlignedBuffer buffer(8192);
    uint8_t* in = buffer.Aligned();
    for (uint32_t i = 0; i < 8192; ++i) in[i] = uint8_t(i * 7 + 3);
    std::vector<uint8_t> want = data_;
    {
        DriverLock lock(*driver);
        std::unique_ptr<FileObject> plainFile, smallFile;
        Attribute& data = Stream(*driver, u"plain.bin", u"", plainFile);
        EXPECT_EQ(data.WriteAligned(8192, 4096, in), 4096u);
        std::copy(in, in + 4096, want.begin() + 8192);
        EXPECT_EQ(data.WriteAligned(45056, 8192, in), 8192u);
        want.resize(45056, 0);
        want.insert(want.end(), in, in + 8192);
        EXPECT_EQ(data.GetSize(), want.size());
        Attribute& small = Stream(*driver, u"small.txt", u"", smallFile);
        EXPECT_EQ(small.WriteAligned(0, 512, in), 512u);
    }
    Dismount(*driver);
    const std::string image = Image();
    const std::string got = Capture("ntfscat '" + image + "' /plain.bin");
    EXPECT_TRUE(got == std::string(want.begin(), want.end())) << "ntfscat reads " << got.size() << " bytes";
    EXPECT_EQ(Capture("ntfscat '" + image + "' /small.txt"), std::string(in, in + 512));
    EXPECT_EQ(Capture("ntfscat -a 0x80 -n meta '" + image + "' /plain.bin"), std::string(meta_.begin(), meta_.end()));
    const std::string fix = Capture("ntfsfix -n '" + image + "' 2>&1; echo rc=$?");
    EXPECT_NE(fix.find("rc=0"), std::string::npos) << fix;
    EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
}

// A write whose sectors the device refuses raises and leaves the volume
// consistent with the stream as it was; the same write then succeeds.
TEST_F(NtfsAlignedTest, AFailedAlignedWriteLeavesTheStreamAsItWas) {
    FailingReads failing(*disk_, Fdisk::kIoWrite);
    NTFSDriver* driver = Mount(&failing);
    ASSERT_NE(driver, nullptr);
    AlignedBuffer buffer(4096);
    uint8_t* in = buffer.Aligned();
    std::memset(in, 0x3C, 4096);
    {
        DriverLock lock(*driver);
        std::unique_ptr<FileObject> keep;
        Attribute& data = Stream(*driver, u"plain.bin", u"", keep);
        failing.first = data.MapOffset(8192 + 2048);
        failing.count = 1;
        EXPECT_EQ(Raised([&] { data.WriteAligned(8192, 4096, in); }), Common::kErrorWriteFailed);
    }
    failing.count = 0;
    Dismount(*driver);
    std::string image = Image();
    EXPECT_TRUE(Capture("ntfscat '" + image + "' /plain.bin") == std::string(data_.begin(), data_.end()));
    std::string fix = Capture("ntfsfix -n '" + image + "' 2>&1; echo rc=$?");
    EXPECT_NE(fix.find("rc=0"), std::string::npos) << fix;

    driver = Mount();
    ASSERT_NE(driver, nullptr);
    {
        DriverLock lock(*driver);
        std::unique_ptr<FileObject> keep;
        EXPECT_EQ(Stream(*driver, u"plain.bin", u"", keep).WriteAligned(8192, 4096, in), 4096u);
    }
    Dismount(*driver);
    std::vector<uint8_t> want = data_;
    std::fill(want.begin() + 8192, want.begin() + 12288, uint8_t(0x3C));
    image = Image();
    EXPECT_TRUE(Capture("ntfscat '" + image + "' /plain.bin") == std::string(want.begin(), want.end()));
}

// An aligned write past the end of the written data into a cluster whose
// stale bytes the cache holds (the cluster the stream grows into, read while
// it was free, placed after the record): the new end reaches the record
// only once the written sectors are on the disk.  A device that refuses them leaves the stream as long as
// it was, never with the disk's old bytes as its content.
TEST_F(NtfsAlignedTest, AnAlignedWritePastTheWrittenDataShowsItOnlyOnceItIsOnTheDisk) {
    FailingReads failing(*disk_, Fdisk::kIoWrite);
    NTFSDriver* driver = Mount(&failing);
    ASSERT_NE(driver, nullptr);
    AlignedBuffer buffer(512);
    uint8_t* in = buffer.Aligned();
    std::memset(in, 0x5A, 512);
    uint32_t code = 0;
    // The record's sector: the cache writes in the order of the volume.
    const uint64_t record = PairsOnDisk(*driver, u"") / 512;
    {
        DriverLock lock(*driver);
        // The cluster the stream's growth takes next, one the cache writes
        // after the record (the free ones before it taken), with bytes of
        // its own on the disk, read into the cache while free.
        std::vector<FsDriver::Ntfs::Run> probe, before;
        uint64_t lcn = 0;
        for (;;) {
            probe.clear();
            ASSERT_EQ(driver->AllocateClusters(1, 0, probe), 1u);
            lcn = probe[0].lcn;
            if (lcn * driver->GetSectorsPerCluster() > record) break;
            before.push_back(probe[0]);
        }
        driver->FreeClusters(probe);
        const uint64_t sector = lcn * driver->GetSectorsPerCluster();
        std::fill(disk_->Bytes().begin() + sector * 512, disk_->Bytes().begin() + (sector + 1) * 512, uint8_t(0xEE));
        uint8_t stale[512];
        driver->ReadCluster(lcn, 0, 512, stale);
        ASSERT_EQ(stale[0], 0xEE);
        std::unique_ptr<FileObject> keep;
        Attribute& data = Stream(*driver, u"plain.bin", u"", keep);
        const uint64_t end = data.GetAllocatedSize();
        failing.first = sector;
        failing.count = 1;
        code = Raised([&] { data.WriteAligned(end, 512, in); });
        ASSERT_EQ(data.MapOffset(end), sector) << "the growth took another cluster";
    }
    // A flush meets the same refusal, or finds nothing left to write.
    {
        DriverLock lock(*driver);
        code = code ? code : Raised([&] { driver->Flush(); });
    }
    EXPECT_EQ(code, Common::kErrorWriteFailed);
    // The sector never takes the write: the volume is left as it is now.
    held_ = ReferencePtr<FileSystemDriver>();
    const std::string got = Capture("ntfscat '" + Image() + "' /plain.bin");
    ASSERT_GE(got.size(), data_.size());
    EXPECT_TRUE(got.compare(0, data_.size(), std::string(data_.begin(), data_.end())) == 0);
    EXPECT_EQ(got.find('\xEE', data_.size()), std::string::npos) << "the disk's old bytes read as the file's";
}

// An aligned write the volume cannot give every cluster for is cut to the
// clusters it could give: the stream grows by them, the count answered is
// what lies below the new size, and those bytes are where ntfscat reads them.
TEST_F(NtfsAlignedTest, AnAlignedWriteIsCutToTheClustersTheVolumeGives) {
    NTFSDriver* driver = Mount();
    ASSERT_NE(driver, nullptr);
    AlignedBuffer buffer(5 * 4096);
    uint8_t* in = buffer.Aligned();
    for (uint32_t i = 0; i < 5 * 4096; ++i) in[i] = uint8_t(i * 13 + 1);
    uint64_t allocated = 0;
    {
        DriverLock lock(*driver);
        // All but two clusters of the volume taken.
        std::vector<FsDriver::Ntfs::Run> taken;
        const uint64_t free = driver->CountFreeClusters();
        ASSERT_GT(free, 2u);
        ASSERT_EQ(driver->AllocateClusters(free - 2, 0, taken), free - 2);
        std::unique_ptr<FileObject> keep;
        Attribute& data = Stream(*driver, u"plain.bin", u"", keep);
        allocated = data.GetAllocatedSize();
        uint32_t written = 0;
        EXPECT_EQ(Raised([&] { written = data.WriteAligned(allocated, 5 * 4096, in); }), 0u);
        EXPECT_EQ(written, 2u * 4096);
        EXPECT_EQ(data.GetSize(), allocated + 2 * 4096);
    }
    Dismount(*driver);
    std::vector<uint8_t> want = data_;
    want.resize(allocated, 0);
    want.insert(want.end(), in, in + 2 * 4096);
    EXPECT_TRUE(Capture("ntfscat '" + Image() + "' /plain.bin") == std::string(want.begin(), want.end()));
}

}  // namespace
