// Backup records of HFS+ entries over the volume made on macOS (rebuilt in
// memory): the kinds in their order, the POSIX and time records, the kind-7
// stream with Finder info, resource fork and extended attributes, fork
// pieces, the data-less flag, symbolic links, hard links and a device record
// made in the catalog.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsdriver/hfsplus/hfs_backup.h"
#include "fsdriver/hfsplus/hfs_directory.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_trees.h"
#include "fsdriver/hfsplus/hfsplus_zlib_volume.h"
#include "fsdriver/test_support.h"

namespace HfsBackupTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

// Backs up single entries of a rebuilt HFS+ volume and compares the records with expected bytes.
// Volume mounts a fresh disk for every test, finds ids by name and turns a backup object into
// Streams through Drain; Kinds and Hex put these into a form that is easy to compare. Because each
// test has its own Volume, the files, links and device that one test makes are not seen by
// another. The counter gives each mount its own key.
uint32_t nextBackupKey = 0x4F00;

// Returns the code of the Common::Error that `action` raises, or 0 when it raises none; other
// exceptions pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

struct Stream {
    uint32_t kind;
    std::string bytes;
    // The size of each single read, in order; together they add up to the length of `bytes`.
    std::vector<uint32_t> pieces;
};

// Reads an object as the backup loop does: consecutive records of one kind
// form one stream.
std::vector<Stream> Drain(BackupObject& object) {
    std::vector<Stream> streams;
    while (object.recordType != 0) {
        // Taken before Read, because the loop relies on Read to move recordType on to the next
        // record and at last to 0.
        const uint32_t kind = object.recordType;
        std::vector<uint8_t> raw(size_t(object.chunkSize) + object.alignment);
        // Moves up to the next aligned address: with an alignment of 512 and an address 16 past a
        // multiple, (512 - 16) % 512 = 496 bytes. The outer modulo makes it 0 when the address is
        // already aligned, so the spare bytes in `raw` always suffice.
        uint8_t* buffer = raw.data() + (object.alignment - reinterpret_cast<uintptr_t>(raw.data()) % object.alignment) %
                                           object.alignment;
        const uint32_t n = object.Read(buffer);
        // Joins only neighbouring records; a kind that came back later would start a second stream
        // and show up in Kinds.
        if (streams.empty() || streams.back().kind != kind) streams.push_back({kind, {}, {}});
        streams.back().bytes.append(reinterpret_cast<const char*>(buffer), n);
        streams.back().pieces.push_back(n);
    }
    return streams;
}

std::vector<uint32_t> Kinds(const std::vector<Stream>& streams) {
    std::vector<uint32_t> kinds;
    for (const Stream& s : streams) kinds.push_back(s.kind);
    return kinds;
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned, since a negative char would index outside `digits`. Numbers
    // show in their stored order, low byte first.
    for (unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

struct Volume {
    Volume() : disk(std::make_unique<CountingDisk>(HfsFixture::kVolumeBytes / 512)) {
        // The runs have to be in place before the volume is opened below, as the mount reads them.
        for (const HfsFixture::Run& run : HfsFixture::kRuns)
            std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
        driver = static_cast<HFSPlusDriver*>(hfsplus::OpenHfsPlusVolume(disk.get(), 0, disk->GetLastSector() + 1,
                                                                          nextBackupKey++, nullptr, nullptr, 0));
        held = ReferencePtr<FileSystemDriver>(driver);
    }
    CatalogFile& Catalog() { return driver->GetMetadata().GetCatalogFile(); }
    // The driver names the root folder 0, while catalog lookups such as IdOf name it
    // kRootFolderId.
    HFSPlusDirectoryObject& Folder(uint32_t id) {
        return *static_cast<HFSPlusDirectoryObject*>(driver->GetDirectory(id));
    }
    uint32_t IdOf(const std::u16string& name, uint32_t parent = kRootFolderId) {
        // File and folder records both hold their id at byte 8, so this works for either. For a
        // hard link it is the link's own id.
        return LoadBe32(Catalog().GetRecordByName(HFSPlusString(name), parent).data() + 8);
    }
    std::vector<Stream> Backup(uint32_t id, uint32_t flags = 0) {
        auto object = CreateHfsBackupObject(*driver, id, flags);
        return Drain(*object);
    }
    std::string Content(uint32_t folder, const std::u16string& name) {
        auto* file = static_cast<HFSPlusFileObject*>(Folder(folder).OpenFile(name));
        // The count is held during the read, and whoever brings it back to 0 deletes the file;
        // another holder would keep it alive.
        ++file->openCount;
        std::string bytes(size_t(file->GetSize()), '\0');
        uint32_t done = 0;
        file->Read(bytes.data(), 0, uint32_t(bytes.size()), done);
        if (--file->openCount == 0) delete file;
        return bytes;
    }
    // Makes a new file in the root folder and flushes it before letting go, so that a backup that
    // follows finds the data.
    void Write(const std::u16string& name, const std::string& bytes) {
        auto* file = static_cast<HFSPlusFileObject*>(Folder(0).CreateFile(name));
        ++file->openCount;
        uint32_t done = 0;
        file->Write(bytes.data(), 0, uint32_t(bytes.size()), done);
        file->Flush();
        if (--file->openCount == 0) delete file;
    }
    // Declared before `held`, so that the driver's reference is dropped while the disk still
    // exists.
    std::unique_ptr<CountingDisk> disk;
    HFSPlusDriver* driver = nullptr;
    ReferencePtr<FileSystemDriver> held;
};

// A 2-byte name length (20), a 4-byte value length (32) and 4 zero bytes, then the name with its
// closing zero: 10 + 20 + 1 = 31 bytes. The explicit length 10 is needed because the literal
// contains zeros.
const std::string kFinderHeader = std::string("\x14\x00\x20\x00\x00\x00\x00\x00\x00\x00", 10) +
                                  "com.apple.FinderInfo" + std::string(1, '\0');

TEST(HfsBackup, RegularFileRecordsInTheirOrder) {
    Volume v;
    const std::vector<Stream> streams = v.Backup(v.IdOf(u"passwords.txt"));
    ASSERT_EQ(Kinds(streams), (std::vector<uint32_t>{1, 4, 6, 5, 7}));
    EXPECT_EQ(Hex(streams[0].bytes), "00000000");
    // Twenty bytes of little-endian fields: the length 0x14, type 0, owner, group and mode. The
    // owner f5010000 is 0x1F5, which is 501.
    EXPECT_EQ(streams[1].bytes, v.Content(0, u"passwords.txt"));
    // mode 0x81A4, owner 501, group 20.
    EXPECT_EQ(Hex(streams[2].bytes), "1400000000000000f501000014000000a4810000");
    const FileRecord record = FileRecordOf(v.Catalog().GetRecordById(v.IdOf(u"passwords.txt")));
    uint64_t times[2];
    std::memcpy(times, streams[3].bytes.data(), 16);
    // The content's modification time comes first and the creation time second, 8 bytes each.
    EXPECT_EQ(times[0], HfsToMs(record.contentModDate));
    EXPECT_EQ(times[1], HfsToMs(record.createDate));
    // Finder info (31-byte header and 32 bytes), then the empty resource fork's header.
    ASSERT_EQ(streams[4].bytes.size(), 96u);
    EXPECT_EQ(streams[4].bytes.substr(0, 31), kFinderHeader);
    // The Finder info is expected unchanged, as the 32 bytes from offset 48 of the catalog record.
    EXPECT_EQ(streams[4].bytes.substr(31, 32),
              std::string(reinterpret_cast<const char*>(&record) + 48, 32));
    // This header takes 10 + 22 + 1 = 33 bytes, which brings the stream to 63 + 33 = 96.
    EXPECT_EQ(streams[4].bytes.substr(63), std::string("\x16\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10) +
                                                 "com.apple.ResourceFork" + std::string(1, '\0'));
    // Flag 4 leaves out the data fork alone.
    EXPECT_EQ(Kinds(v.Backup(v.IdOf(u"passwords.txt"), kBackupNamedStreamsOnly)),
              (std::vector<uint32_t>{1, 6, 5, 7}));
}

TEST(HfsBackup, ExtendedAttributesAndResourceForkInTheKind7Stream) {
    Volume v;
    const uint32_t folder = v.IdOf(u"a_directory");
    const std::vector<Stream> withAttribute = v.Backup(v.IdOf(u"a_file", folder));
    ASSERT_EQ(Kinds(withAttribute), (std::vector<uint32_t>{1, 4, 6, 5, 7}));
    const std::string& xattrs = withAttribute[4].bytes;
    const size_t at = xattrs.find("myxattr");
    ASSERT_NE(at, std::string::npos);
    // Attributes follow the Finder info and the empty resource fork's header, and the name stands
    // behind its own 10-byte header.
    EXPECT_EQ(at, 96u + 10);
    uint32_t valueLength = 0;
    // The value's length is at byte 2 of the entry's header; the name's 7 characters, a zero and
    // the value follow that header.
    std::memcpy(&valueLength, xattrs.data() + 96 + 2, 4);
    EXPECT_EQ(xattrs.size(), 96u + 10 + 7 + 1 + valueLength);

    const std::vector<Stream> withFork = v.Backup(v.IdOf(u"a_resourcefork", folder));
    // There is no kind 4 record for this file, so the kind 7 stream is at index 3 and not 4.
    ASSERT_EQ(Kinds(withFork), (std::vector<uint32_t>{1, 6, 5, 7}));
    EXPECT_EQ(withFork[3].bytes.size(), 96u + 17);
    // The fork's length of 17 replaces the zero seen for an empty fork; its header starts at 63,
    // behind the Finder info.
    EXPECT_EQ(uint8_t(withFork[3].bytes[63 + 2]), 17u);

    const std::vector<Stream> directory = v.Backup(folder);
    ASSERT_EQ(Kinds(directory), (std::vector<uint32_t>{1, 6, 5, 7}));
    EXPECT_EQ(Hex(directory[0].bytes), "10000000");
    // Hex digits 8 to 15 are bytes 4 to 7, the type field: 0x80 for a folder, where a regular file
    // has 0.
    EXPECT_EQ(Hex(directory[1].bytes).substr(8, 8), "80000000");
    // A folder has no resource fork header, so 31 + 32 bytes of Finder info are all.
    EXPECT_EQ(directory[3].bytes.size(), 63u);
}

TEST(HfsBackup, SymbolicLinksCarryTheirTarget) {
    Volume v;
    const uint32_t link = v.IdOf(u"a_link");
    const std::vector<Stream> streams = v.Backup(link);
    ASSERT_EQ(Kinds(streams), (std::vector<uint32_t>{1, 6, 5, 7}));
    const std::u16string target = u"a_directory/another_file";
    const std::string& posix = streams[1].bytes;
    // The target has 24 UTF-16 units, so the record is 24 + 48 = 72 bytes long; the length still
    // fits in the single byte compared below.
    ASSERT_EQ(posix.size(), 24 + 2 * target.size());
    EXPECT_EQ(uint8_t(posix[0]), 24 + 2 * target.size());
    EXPECT_EQ(uint8_t(posix[4]), 5u);
    // The target's length is given in bytes (48) at offset 20, and its text starts at 22.
    EXPECT_EQ(uint8_t(posix[20]), 2 * target.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(posix.data() + 22), target.size()), target);
    // Without its data the link cannot be told.
    EXPECT_EQ(CodeOf([&] { (void)v.Backup(link, kBackupNamedStreamsOnly); }), 0x40019u);
}

TEST(HfsBackup, DeviceRecordsAndForkPiecesAndHardLinks) {
    Volume v;
    // A character device made in the catalog: raw device number 0x00080001.
    v.Catalog().CreateFile(HFSPlusString(u"tty"), kRootFolderId);
    FileRecord device = FileRecordOf(v.Catalog().GetRecordByName(HFSPlusString(u"tty"), kRootFolderId));
    // 0x2000 marks a character device, and 0x1A4 is the permission set 0644.
    device.fileMode = 0x21A4;
    device.special = 0x00080001;
    v.Catalog().UpdateFileRecord(device.fileID, device);
    const std::vector<Stream> streams = v.Backup(device.fileID);
    ASSERT_EQ(Kinds(streams), (std::vector<uint32_t>{1, 6, 5, 7}));
    // 28 bytes: length, type 1, owner and group, mode, then 8 and 1 split out of the raw number.
    // Owner and group are copied from the result itself, so they are not checked here.
    EXPECT_EQ(Hex(streams[1].bytes), "1c00000001000000" + Hex(streams[1].bytes.substr(8, 8)) + "a421000008000000" +
                                         "01000000");

    // 70,000 bytes in 4096-byte blocks: a piece of 64 KiB and the rest.
    std::string data(70000, '\0');
    // The pattern repeats after 256 bytes, so data shifted by less than that would not compare
    // equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 5);
    v.Write(u"big", data);
    const std::vector<Stream> big = v.Backup(v.IdOf(u"big"));
    ASSERT_EQ(Kinds(big), (std::vector<uint32_t>{1, 4, 6, 5, 7}));
    // 70000 - 65536 = 4464: the last piece ends with the file and is not rounded up to a whole
    // block.
    EXPECT_EQ(big[1].pieces, (std::vector<uint32_t>{65536, 4464}));
    EXPECT_EQ(big[1].bytes, data);

    // A hard link is backed up as its inode's file.
    v.Folder(0).CreateHardLink(u"again", v.Folder(0), u"big");
    const std::vector<Stream> linked = v.Backup(v.IdOf(u"again"));
    ASSERT_EQ(Kinds(linked), (std::vector<uint32_t>{1, 4, 6, 5, 7}));
    EXPECT_EQ(linked[1].bytes, data);
    // An id that the volume does not hold raises an error instead of giving an empty backup.
    EXPECT_EQ(CodeOf([&] { (void)v.Backup(kRootFolderId + 0xFFFF); }), 0x40011u);
}

}  // namespace HfsBackupTest
