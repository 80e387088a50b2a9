// HFS+ folders, open files and iterators over the volume made on macOS
// (rebuilt in memory): the listing with its hidden entries, hard links read
// and changed through their inode, mode changes that keep the type bits, symbolic-link
// targets beyond the BMP and their size limit, the refusals of each change,
// local and UTC dates, read-only mounts and the probe.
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
#include "fsdriver/probe.h"
#include "fsdriver/test_support.h"

namespace HfsDirectoryTest {

using namespace FsDriver;
using namespace FsDriver::hfsplus;
using FsDriverTest::CountingDisk;

// Drives folder objects, open files and entry iterators through a mounted volume, then checks the
// results against the raw catalog records, the volume header or the disk bytes. A test makes its
// own disk, mounts it with Mount and works from the root folder object; Held keeps a file open for
// a scope, and CodeOf turns a thrown error into a number to compare. Many tests end with a
// structure check of the catalog, so a change that gives the right answer but damages the tree
// still fails. The counter gives each mount made here a different key.
uint32_t nextDirectoryKey = 0x4E00;

// Returns 0 when nothing is thrown, which no refusal expected below uses, so a change that goes
// through by mistake shows up as a mismatch.
uint32_t CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

// The disk is made apart from the mount and outlives it, so a test can look at the raw bytes after
// the driver is gone. A fresh copy for each call keeps one test's changes out of the next.
std::unique_ptr<CountingDisk> FixtureDisk() {
    auto disk = std::make_unique<CountingDisk>(HfsFixture::kVolumeBytes / 512);
    for (const HfsFixture::Run& run : HfsFixture::kRuns)
        std::memcpy(disk->Bytes().data() + run.offset, run.bytes, run.length);
    return disk;
}

// One open file for the length of a test (the framework's open count).
struct Held {
    // Adds one to the object's count, and the destructor deletes the object when the count returns
    // to zero. Two Held values on one object are fine: the first to go takes the count from 2 to 1
    // and leaves the object alive for the other.
    explicit Held(FileObject* object) : file(static_cast<HFSPlusFileObject*>(object)) { ++file->openCount; }
    ~Held() {
        if (--file->openCount == 0) delete file;
    }
    HFSPlusFileObject* operator->() const { return file; }
    HFSPlusFileObject* file;
};

struct Mount {
    explicit Mount(CountingDisk& disk, const uint8_t* bitmap = nullptr, uint32_t length = 0)
        : driver(static_cast<HFSPlusDriver*>(
              hfsplus::OpenHfsPlusVolume(&disk, 0, disk.GetLastSector() + 1, nextDirectoryKey++, nullptr, bitmap,
                                         length))),
          held(driver) {}
    CatalogFile& Catalog() { return driver->GetMetadata().GetCatalogFile(); }
    // Id 0 asks the driver for the root folder; the catalog calls below use kRootFolderId for the
    // same folder.
    HFSPlusDirectoryObject& Root() { return Folder(0); }
    HFSPlusDirectoryObject& Folder(uint32_t id) { return *static_cast<HFSPlusDirectoryObject*>(driver->GetDirectory(id)); }
    HFSPlusDirectoryObject& Sub(const std::u16string& name) { return Folder(Root().GetSubdirectoryId(name)); }
    // Gives the catalog record as it is stored, without following a hard link to its inode. The
    // hard-link tests rely on this to tell a link record from the inode behind it.
    FileRecord Record(const std::u16string& name, uint32_t parent = kRootFolderId) {
        return FileRecordOf(Catalog().GetRecordByName(HFSPlusString(name), parent));
    }
    std::vector<std::u16string> Names(HFSPlusDirectoryObject& folder) {
        std::vector<std::u16string> names;
        // OpenIterator may give null, which is taken as an empty listing. Otherwise it already
        // stands on the first entry, so the name is read before Next is called; a plain while loop
        // would skip that entry.
        auto iterator = folder.OpenIterator();
        if (!iterator) return names;
        do names.push_back(iterator->GetName());
        while (iterator->Next());
        return names;
    }
    // Takes an object straight from OpenFile and drops it again through Held: it is deleted here
    // unless another Held still has it open. The string is cut to the count actually read, so a
    // short read gives a shorter result and not padding zeros.
    std::string Bytes(FileObject* object) {
        Held file(object);
        std::string bytes(size_t(file->GetSize()), '\0');
        uint32_t done = 0;
        file->Read(bytes.data(), 0, uint32_t(bytes.size()), done);
        bytes.resize(done);
        return bytes;
    }
    void ExpectSound() {
        std::string why;
        EXPECT_TRUE(Catalog().CheckStructure(&why)) << why;
    }
    // Declared before held because held is initialised from it. Held owns the reference; this
    // pointer is for calls to the HFS+ class.
    HFSPlusDriver* driver;
    ReferencePtr<FileSystemDriver> held;
};

TEST(HfsDirectory, ListingHidesThePrivateDataFolderAndReadsLinks) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    ASSERT_NE(m.driver, nullptr);
    // The folder named with a trailing carriage return is listed, while the one that holds the
    // inodes of file hard links is left out.
    EXPECT_EQ(m.Names(m.Root()), (std::vector<std::u16string>{u".HFS+ Private Directory Data\r", u"a_directory",
                                                                u"a_link", u"passwords.txt"}));
    EXPECT_EQ(m.Names(m.Sub(u"a_directory")),
              (std::vector<std::u16string>{u"a_file", u"a_resourcefork", u"another_file"}));
    // By name the private data folder is found like any other folder.
    auto hidden = m.Root().OpenIteratorAtName(u"HFS+ Private Data");
    EXPECT_EQ(hidden->GetKind(), kEntryKindDirectory);
    // 16 is the lowest id that HFS+ gives to ordinary files and folders.
    EXPECT_EQ(hidden->GetFileId(), 16u);

    // The name differs in case from the stored a_link and still finds it. Mask 0xF000 picks the
    // type bits of the mode, and 0xA000 there marks a symbolic link.
    auto link = m.Root().OpenIteratorAtName(u"A_LINK");
    EXPECT_EQ(link->GetKind(), 5u);
    EXPECT_EQ(link->GetMode() & 0xF000, 0xA000u);
    ASSERT_NE(link->GetLinkTarget(), nullptr);
    EXPECT_EQ(std::u16string(link->GetLinkTarget()), u"a_directory/another_file");
    auto file = m.Root().OpenIteratorAtName(u"passwords.txt");
    // Asking a plain file for a link target gives null, not an error.
    EXPECT_EQ(file->GetLinkTarget(), nullptr);
    EXPECT_EQ(file->GetSize(), 116u);
    EXPECT_EQ(file->GetLinkCount(), 1u);
    EXPECT_EQ(m.Bytes(m.Root().OpenFile(u"passwords.txt")).size(), 116u);
    // A name of the wrong type and a missing name have different codes: 0x40007 for a file taken
    // as a folder or a folder opened as a file, 0x40011 for no entry at all.
    EXPECT_EQ(CodeOf([&] { (void)m.Root().GetSubdirectoryId(u"passwords.txt"); }), 0x40007u);
    EXPECT_EQ(CodeOf([&] { (void)m.Root().OpenFile(u"a_directory"); }), 0x40007u);
    EXPECT_EQ(CodeOf([&] { (void)m.Root().OpenIteratorAtName(u"missing"); }), 0x40011u);
}

// A bare permission changes the low 12 bits; files, links and folders keep
// their type, and a link stays readable.
TEST(HfsDirectory, SetModeKeepsTheTypeBits) {
    struct Case {
        const char16_t* name;
        uint32_t mode;
        uint32_t expected;
    };
    // The modes are octal. For the link, 0600 is joined to its type 0120000 and gives 0120600. In
    // the last case the low 12 bits are 04755, so the set-user-id bit is stored along with the
    // permissions.
    const Case cases[] = {
        {u"passwords.txt", 0600, 0100600},
        {u"a_link", 0600, 0120600},
        {u"a_directory", 0700, 040700},
        {u"passwords.txt", 0104755, 0104755},   // type bits given: the record's stay
    };
    auto disk = FixtureDisk();
    Mount m(*disk);
    for (const Case& k : cases) {
        m.Root().SetMode(k.name, k.mode);
        EXPECT_EQ(m.Root().OpenIteratorAtName(k.name)->GetMode(), k.expected) << std::string(k.name, k.name + 3);
    }
    EXPECT_EQ(std::u16string(m.Root().OpenIteratorAtName(u"a_link")->GetLinkTarget()), u"a_directory/another_file");
    // An open file takes the change through its own record.
    Held open(m.Root().OpenFile(u"passwords.txt"));
    // The new mode is read back through a fresh iterator while the file is still open, so the
    // change must be visible before the file is closed.
    m.Root().SetMode(u"passwords.txt", 0640);
    EXPECT_EQ(m.Root().OpenIteratorAtName(u"passwords.txt")->GetMode(), 0100640u);
    m.ExpectSound();
}

TEST(HfsDirectory, SymbolicLinkTargetsAreUtf8WithFourByteSequences) {
    struct Case {
        std::u16string target;
        std::string stored;
    };
    // Characters beyond the BMP are surrogate pairs in the UTF-16 target and must be joined before
    // encoding. U+1F600 is D83D DE00 and becomes the four bytes F0 9F 98 80; encoding each half by
    // itself would give six. U+10000 is the lowest code point that needs four bytes.
    const Case cases[] = {
        {u"a/b", "a/b"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"x\U0001F600y", "x\xf0\x9f\x98\x80y"},
        {u"\U00010000", "\xf0\x90\x80\x80"},
    };
    auto disk = FixtureDisk();
    Mount m(*disk);
    int n = 0;
    for (const Case& k : cases) {
        const std::u16string name = u"link" + std::u16string(1, char16_t(u'0' + n++));
        m.Root().CreateSymbolicLink(name, k.target);
        const FileRecord record = m.Record(name);
        // 0120644 is the symbolic-link type 0120000 with permissions 0644.
        EXPECT_EQ(uint16_t(record.fileMode), 0120644u);
        EXPECT_EQ(uint32_t(record.fileType), kTypeSymlink);
        // Opening a symbolic link by name opens the link itself, so the bytes read are the stored
        // target and not the file it points to.
        EXPECT_EQ(m.Bytes(m.Root().OpenFile(name)), k.stored);
        auto iterator = m.Root().OpenIteratorAtName(name);
        ASSERT_NE(iterator->GetLinkTarget(), nullptr);
        EXPECT_EQ(std::u16string(iterator->GetLinkTarget()), k.target);
    }
    m.ExpectSound();
}

// The size of a link comes from the catalog: beyond 1024 bytes nothing is
// read or allocated.
TEST(HfsDirectory, SymbolicLinkTargetsLongerThan1024BytesAreRefused) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    // The last digit of the size makes the names differ: long4, long5 and long0. 1024 is the
    // largest size accepted, 1025 the smallest refused.
    for (uint32_t size : {1024u, 1025u, 4000u}) {
        const std::u16string name = u"long" + std::u16string(1, char16_t(u'0' + size % 10));
        // CreateSymbolicLink refuses long targets itself, so the link is made with one byte and
        // then grown by writing to it as a file.
        m.Root().CreateSymbolicLink(name, u"t");
        {
            Held file(m.Root().OpenFile(name));
            const std::string bytes(size, 'p');
            uint32_t done = 0;
            file->Write(bytes.data(), 0, size, done);
            // The iterator opened next takes the size from the catalog, so the new length is
            // flushed to the record first.
            file->Flush();
        }
        auto iterator = m.Root().OpenIteratorAtName(name);
        if (size <= kMaxLinkTargetBytes) {
            ASSERT_NE(iterator->GetLinkTarget(), nullptr);
            EXPECT_EQ(std::u16string(iterator->GetLinkTarget()).size(), size);
        } else {
            // Opening the iterator on an oversized link succeeds; the error comes when the target
            // is asked for. The entry can therefore still be listed.
            EXPECT_EQ(CodeOf([&] { (void)iterator->GetLinkTarget(); }), 0x4000Du) << size;
        }
    }
    // Nothing longer is written either, and an existing name is not a link made.
    EXPECT_EQ(CodeOf([&] { m.Root().CreateSymbolicLink(u"big", std::u16string(1025, u'q')); }), 0x4000Au);
    EXPECT_EQ(CodeOf([&] { m.Root().CreateSymbolicLink(u"passwords.txt", u"t"); }), 0x40013u);
    // The refused call must leave the existing file as it was, not replaced by a link.
    EXPECT_EQ(m.Root().OpenIteratorAtName(u"passwords.txt")->GetKind(), kEntryKindFile);
    EXPECT_EQ(CodeOf([&] { m.Root().CreateSymbolicLink(u"empty", u""); }), 0x4000Eu);
}

TEST(HfsDirectory, ChangesRefusedWithTheirCodes) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    HFSPlusDirectoryObject& sub = m.Sub(u"a_directory");
    // Several cases below need a folder without children: as something DeleteFile must refuse, and
    // as the target of a move.
    root.CreateDirectory(u"empty");
    struct Case {
        const char* what;
        std::function<void()> action;
        uint32_t code;
    };
    // The cases run in order on one mount, so each refusal must leave names and folders as they
    // were or later cases would meet a different volume. Similar mistakes can have different
    // codes: CreateDirectory answers 0x4000A when a folder has the name and 0x40013 when a file
    // has it, while CreateFile over a folder answers 0x40008.
    const Case cases[] = {
        {"rmdir of a folder with children", [&] { root.RemoveDirectory(u"a_directory"); }, 0x40008},
        {"rmdir of a file", [&] { root.RemoveDirectory(u"passwords.txt"); }, 0x40008},
        {"rmdir of the private data folder", [&] { root.RemoveDirectory(u"HFS+ Private Data"); }, 0x40008},
        {"rm of a folder", [&] { root.DeleteFile(u"empty"); }, 0x40008},
        {"rm of a missing name", [&] { root.DeleteFile(u"missing"); }, 0x40008},
        {"rm of ..", [&] { root.DeleteFile(u".."); }, 0x40008},
        {"mkdir over a folder", [&] { root.CreateDirectory(u"a_directory"); }, 0x4000A},
        {"mkdir over a file", [&] { root.CreateDirectory(u"passwords.txt"); }, 0x40013},
        {"create .", [&] { (void)root.CreateFile(u"."); }, 0x4000A},
        {"create over a folder", [&] { (void)root.CreateFile(u"a_directory"); }, 0x40008},
        {"move a folder with children elsewhere", [&] { root.Rename(u"a_directory", m.Folder(
             root.GetSubdirectoryId(u"empty")), u"x"); }, 0x40009},
        {"move onto a taken name", [&] { root.Rename(u"passwords.txt", root, u"a_link"); }, 0x40013},
        {"move of a missing name", [&] { root.Rename(u"missing", root, u"x"); }, 0x40011},
        {"hard link to a folder", [&] { root.CreateHardLink(u"hl", root, u"a_directory"); }, 0x4000A},
        {"hard link over a name", [&] { root.CreateHardLink(u"a_link", sub, u"a_file"); }, 0x40008},
        {"security block of 15 bytes", [&] { root.SetSecurity(u"passwords.txt", "123456789012345", 15); }, 0x4000D},
        {"Windows attributes", [&] { root.SetAttributes(u"passwords.txt", 1); }, 0x4000E},
        {"device node", [&] { root.CreateDeviceNode(u"dev", 1, 0644, 8, 1); }, 0x4000E},
        {"mode of a missing name", [&] { root.SetMode(u"missing", 0644); }, 0x40011},
    };
    for (const Case& k : cases) EXPECT_EQ(CodeOf(k.action), k.code) << k.what;
    // A folder with children moves within its folder.
    root.Rename(u"a_directory", root, u"renamed");
    // The three children are still reached under the new name, so the rename kept the link between
    // the folder and its contents.
    EXPECT_EQ(m.Names(m.Sub(u"renamed")).size(), 3u);
    // Succeeds because the folder has no children; the same call on a_directory was refused with
    // 0x40008 above.
    root.RemoveDirectory(u"empty");
    m.ExpectSound();
}

TEST(HfsDirectory, OpenFilesAreNeitherRemovedNorMovedAway) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    root.CreateDirectory(u"other");
    Held open(root.OpenFile(u"passwords.txt"));
    // A second open gives back the same object, even when the name is spelled in another case. The
    // returned pointer is not counted, so nothing has to be released here.
    EXPECT_EQ(root.OpenFile(u"PASSWORDS.TXT"), open.file);
    EXPECT_EQ(CodeOf([&] { root.DeleteFile(u"passwords.txt"); }), 0x40008u);
    EXPECT_EQ(CodeOf([&] { (void)root.CreateFile(u"passwords.txt"); }), 0x40008u);
    // Leaving the folder is refused while the file is open, but a rename inside the same folder
    // goes through and the open object stays usable.
    EXPECT_EQ(CodeOf([&] { root.Rename(u"passwords.txt", m.Sub(u"other"), u"p"); }), 0x40009u);
    root.Rename(u"passwords.txt", root, u"still-open.txt");
    EXPECT_EQ(open->GetSize(), 116u);
    m.ExpectSound();
}

TEST(HfsDirectory, HardLinksShareTheInodeAndFreeItWithTheLastLink) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    HFSPlusDirectoryObject& sub = m.Sub(u"a_directory");
    // Taken before the file is created, so that equality at the end shows the blocks of the data
    // were given back with the last link.
    const uint32_t freeBefore = m.driver->GetVolumeHeaderData().freeBlocks;
    {
        Held file(root.CreateFile(u"data"));
        const std::string bytes(10000, 'd');
        uint32_t done = 0;
        file->Write(bytes.data(), 0, uint32_t(bytes.size()), done);
    }
    const uint32_t id = m.Record(u"data").fileID;
    // The first hard link turns the original record into an inode in the private data folder, with
    // the same id and the name iNode followed by that id in decimal: id 30 would give iNode30. The
    // name data then belongs to a new link record with an id of its own.
    sub.CreateHardLink(u"second", root, u"data");
    const std::string digits = std::to_string(id);
    const FileRecord inode =
        m.Record(u"iNode" + std::u16string(digits.begin(), digits.end()), m.Catalog().GetPrivateDataFolderId());
    EXPECT_EQ(uint32_t(inode.fileID), id);
    // In an inode record this field holds the number of links, here data and second.
    EXPECT_EQ(uint32_t(inode.special), 2u);
    auto link = sub.OpenIteratorAtName(u"second");
    EXPECT_EQ(link->GetLinkCount(), 2u);
    EXPECT_EQ(link->GetSize(), 10000u);
    EXPECT_EQ(link->GetKind(), kEntryKindFile);
    EXPECT_NE(link->GetFileId(), id);
    {
        Held first(root.OpenFile(u"data"));
        Held second(sub.OpenFile(u"second"));
        uint32_t done = 0;
        // The write goes in through one link and is read at once through the other, with no flush
        // between, so both open objects must work on the same inode data.
        second->Write("LINK", 0, 4, done);
        EXPECT_EQ(m.Bytes(root.OpenFile(u"data")).substr(0, 5), "LINKd");
        // Moving a link onto another link of the same inode changes nothing.
        sub.Rename(u"second", root, u"data");
        // Three original files and the link: a move that really took place would leave 3.
        EXPECT_EQ(m.Names(sub).size(), 4u);
    }
    // Both files were closed at the end of the block above, since an open file cannot be deleted.
    // Removing the first link lowers the count from 2 to 1 and keeps the data; removing the second
    // also removes the inode, whose id is then no longer found.
    root.DeleteFile(u"data");
    EXPECT_EQ(sub.OpenIteratorAtName(u"second")->GetLinkCount(), 1u);
    sub.DeleteFile(u"second");
    EXPECT_EQ(CodeOf([&] { (void)m.Catalog().GetRecordById(id); }), 0x40011u);
    EXPECT_EQ(m.driver->GetVolumeHeaderData().freeBlocks, freeBefore);
    m.ExpectSound();
}

// Mode, owner, dates and the permissions block given through a hard link
// change its inode, whether or not another link has it open; the block keeps
// the inode's link count, and the link records stay as they were made.
TEST(HfsDirectory, ChangesThroughAHardLinkReachItsInode) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    HFSPlusDirectoryObject& sub = m.Sub(u"a_directory");
    { Held created(root.CreateFile(u"data")); }
    const uint32_t id = m.Record(u"data").fileID;
    sub.CreateHardLink(u"second", root, u"data");
    // Copies of both link records, compared byte for byte at the end to show that no change landed
    // in them.
    const FileRecord firstLink = m.Record(u"data"), secondLink = m.Record(u"second", sub.GetFolderId());
    // Reads the record anew at each call. The id taken before linking still names the inode,
    // because the inode keeps it and the link records get others.
    auto inode = [&] { return FileRecordOf(m.Catalog().GetRecordById(id)); };
    // uid 501, gid 20, no flags, mode 0100600, and a last field the inode must not take.
    const uint8_t block[16] = {0, 0, 1, 0xF5, 0, 0, 0, 0x14, 0, 0, 0x81, 0x80, 0, 0, 0, 9};
    // The fields of the block are big-endian: 0x01F5 is 501, 0x14 is 20 and 0x8180 is 0100600 in
    // octal.
    root.SetSecurity(u"data", block, 16);
    EXPECT_EQ(uint32_t(inode().ownerID), 501u);
    EXPECT_EQ(uint32_t(inode().groupID), 20u);
    EXPECT_EQ(uint16_t(inode().fileMode), 0100600);
    EXPECT_EQ(uint32_t(inode().special), 2u);
    // The arguments are write, creation and access time, in milliseconds since 1970; the record
    // holds whole seconds since 1904.
    root.SetTimes(u"data", 1000000000000LL, 946684800000LL, 1500000000000LL);
    EXPECT_EQ(uint32_t(inode().contentModDate), MsToHfsUtc(1000000000000LL));
    EXPECT_EQ(uint32_t(inode().createDate), MsToHfsUtc(946684800000LL));
    EXPECT_EQ(uint32_t(inode().accessDate), MsToHfsUtc(1500000000000LL));
    {
        // Open through the other link: the change goes through the shared inode object.
        Held open(sub.OpenFile(u"second"));
        root.SetOwner(u"data", 7, 8);
        root.SetMode(u"data", 0644);
    }
    EXPECT_EQ(uint32_t(inode().ownerID), 7u);
    EXPECT_EQ(uint32_t(inode().groupID), 8u);
    EXPECT_EQ(uint16_t(inode().fileMode), 0100644);
    auto listed = sub.OpenIteratorAtName(u"second");
    EXPECT_EQ(listed->GetUid(), 7u);
    EXPECT_EQ(listed->GetLinkCount(), 2u);
    const FileRecord firstAfter = m.Record(u"data"), secondAfter = m.Record(u"second", sub.GetFolderId());
    EXPECT_EQ(std::memcmp(&firstAfter, &firstLink, sizeof(FileRecord)), 0);
    EXPECT_EQ(std::memcmp(&secondAfter, &secondLink, sizeof(FileRecord)), 0);
    m.ExpectSound();
}

// The first link to an open file: the open object goes on as the new link
// record of its name and reads and writes the inode.
TEST(HfsDirectory, AFileOpenWhileItGetsItsFirstHardLink) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    Held open(root.CreateFile(u"busy"));
    uint32_t done = 0;
    open->Write("before", 0, 6, done);
    // Remembers the id of the plain file, which passes to the inode when the link is made.
    const uint32_t inode = open->FileId();
    root.CreateHardLink(u"other", root, u"busy");
    EXPECT_TRUE(open->IsHardLinkObject());
    EXPECT_EQ(open->FileId(), m.Record(u"busy").fileID);
    EXPECT_NE(open->FileId(), inode);
    // The folder finds its open files by id, so its entry must move from the old id to the new one
    // together with the object; otherwise a second open of busy would miss the object in use.
    EXPECT_TRUE(root.IsOpenHere(open->FileId()));
    EXPECT_FALSE(root.IsOpenHere(inode));
    // Five bytes over the six of "before" leave the last e, so reading "AFTERe" through the other
    // name shows that old and new data both sit in the inode.
    open->Write("AFTER", 0, 5, done);
    EXPECT_EQ(m.Bytes(root.OpenFile(u"other")), "AFTERe");
    EXPECT_EQ(root.OpenIteratorAtName(u"busy")->GetLinkCount(), 2u);
    m.ExpectSound();
}

// Two hard-link records naming each other as their inode: refused, never
// followed round.
TEST(HfsDirectory, AHardLinkWhoseInodeIsALinkIsNotFollowed) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    m.Catalog().CreateFile(HFSPlusString(u"x"), kRootFolderId);
    m.Catalog().CreateFile(HFSPlusString(u"y"), kRootFolderId);
    FileRecord x = m.Record(u"x"), y = m.Record(u"y");
    for (FileRecord* record : {&x, &y}) {
        // 0x81A4 is 0100644, a regular file. The type and creator set below are what mark the
        // record as a hard link.
        record->fileMode = 0x81A4;
        record->fileType = kTypeHardLink;
        record->fileCreator = kCreatorHfsPlus;
    }
    // In a link record this field names the inode, whereas in an inode it counts the links. Here x
    // points to y and y back to x, and neither is a real inode.
    x.special = uint32_t(y.fileID);
    y.special = uint32_t(x.fileID);
    m.Catalog().UpdateFileRecord(x.fileID, x);
    m.Catalog().UpdateFileRecord(y.fileID, y);
    EXPECT_EQ(CodeOf([&] { (void)root.OpenFile(u"x"); }), 0x4000Du);
    // Standing on the entry is allowed; the refusal comes when a value has to be fetched from the
    // inode. The backup object is held to the same rule.
    auto iterator = root.OpenIteratorAtName(u"y");
    EXPECT_EQ(CodeOf([&] { (void)iterator->GetSize(); }), 0x4000Du);
    EXPECT_EQ(CodeOf([&] { (void)iterator->GetLinkCount(); }), 0x4000Du);
    EXPECT_EQ(CodeOf([&] { (void)CreateHfsBackupObject(*m.driver, x.fileID, 0); }), 0x4000Du);
}

TEST(HfsDirectory, DatesAndOwnersThroughTheCatalog) {
    auto disk = FixtureDisk();
    Mount m(*disk);
    HFSPlusDirectoryObject& root = m.Root();
    // Record dates count seconds from 1904, and 1970 lies 2082844800 seconds later. So 0 ms is
    // stored as 2082844800 and 1000 ms as 2082844801. The access time becomes 4165689600, which
    // still fits in 32 bits.
    root.SetTimes(u"passwords.txt", 0, 1000, 2082844800000LL);
    FileRecord record = m.Record(u"passwords.txt");
    EXPECT_EQ(uint32_t(record.contentModDate), 2082844800u);
    EXPECT_EQ(uint32_t(record.createDate), 2082844801u);
    auto file = root.OpenIteratorAtName(u"passwords.txt");
    EXPECT_EQ(file->GetWriteTime(), 0);
    EXPECT_EQ(file->GetCreationTime(), 1000);
    EXPECT_EQ(file->GetAccessTime(), 2082844800000LL);
    root.SetOwner(u"a_directory", 501, 20);
    auto folder = root.OpenIteratorAtName(u"a_directory");
    EXPECT_EQ(folder->GetUid(), 501u);
    EXPECT_EQ(folder->GetGid(), 20u);
    EXPECT_EQ(folder->GetSize(), 0u);
    // Date 0 (1904) reads as a time past 2040.
    EXPECT_EQ(HfsToMs(0), 2212122496000ull);
    // Owner 501, group 0x50 (80) and mode 0x81A4, which is 0100644. For a file without hard links
    // the same 16 bytes must come back unchanged.
    const uint8_t block[16] = {0, 0, 1, 0xF5, 0, 0, 0, 0x50, 0, 0, 0x81, 0xA4, 0, 0, 0, 0};
    root.SetSecurity(u"passwords.txt", block, 16);
    const void* stored = nullptr;
    auto again = root.OpenIteratorAtName(u"passwords.txt");
    ASSERT_EQ(again->GetSecurity(&stored), 16u);
    EXPECT_EQ(std::memcmp(stored, block, 16), 0);
}

TEST(HfsDirectory, TheHeaderDateIsLocalTimeAndRecordDatesUtc) {
    // POSIX zone strings count the offset westward, so ABC-3 is three hours ahead of UTC and XYZ+5
    // five hours behind, which gives the signs in the second column.
    const struct {
        const char* zone;
        int64_t localMinusUtcSeconds;
    } cases[] = {{"ABC-3", 3 * 3600}, {"XYZ+5", -5 * 3600}};
    for (const auto& c : cases) {
        FsDriverTest::ScopedZone zone(c.zone);
        auto disk = FixtureDisk();
        uint32_t created = 0;
        {
            Mount m(*disk);
            m.Root().CreateSymbolicLink(u"sl", u"t");
            created = m.Record(u"sl").createDate;
            // The header is read below from the raw disk bytes, so the volume is dismounted first
            // and the mount ends with this block.
            m.driver->Dismount();
        }
        VolumeHeader header;
        std::memcpy(&header, disk->Bytes().data() + kVolumeHeaderOffset, sizeof header);
        // Both dates are taken during one change; a minute covers a slow machine.
        EXPECT_NEAR(int64_t(uint32_t(header.modifyDate)) - int64_t(created), c.localMinusUtcSeconds, 60) << c.zone;
    }
}

TEST(HfsDirectory, ReadOnlyMountsChangeNothing) {
    auto disk = FixtureDisk();
    const std::vector<uint8_t> before = disk->Bytes();
    {
        // Passing this bitmap is what makes the mount read-only here; the assertion confirms it
        // before the changes are tried.
        const std::vector<uint8_t> bitmap(512, 0xFF);
        Mount m(*disk, bitmap.data(), uint32_t(bitmap.size()));
        ASSERT_TRUE(m.driver->IsReadOnly());
        HFSPlusDirectoryObject& root = m.Root();
        // Ten changes through the folder and one through a file. In the last one the file opens
        // normally and the refusal comes from the write; Held still releases the file while the
        // error passes through.
        const std::function<void()> changes[] = {
            [&] { (void)root.CreateFile(u"new"); },
            [&] { root.DeleteFile(u"passwords.txt"); },
            [&] { root.CreateDirectory(u"d"); },
            [&] { root.RemoveDirectory(u"a_directory"); },
            [&] { root.Rename(u"passwords.txt", root, u"p"); },
            [&] { root.CreateHardLink(u"hl", root, u"passwords.txt"); },
            [&] { root.CreateSymbolicLink(u"sl", u"t"); },
            [&] { root.SetMode(u"passwords.txt", 0600); },
            [&] { root.SetOwner(u"passwords.txt", 1, 1); },
            [&] { root.SetTimes(u"passwords.txt", 0, 0, 0); },
            [&] {
                Held file(root.OpenFile(u"passwords.txt"));
                uint32_t done = 0;
                file->Write("x", 0, 1, done);
            },
        };
        for (const auto& change : changes) EXPECT_EQ(CodeOf(change), 0x4000Cu);
        EXPECT_EQ(m.Bytes(root.OpenFile(u"passwords.txt")).size(), 116u);
        m.driver->Dismount();
    }
    // Both checks are needed: comparing bytes alone would miss a write that put the same data
    // back, and the count covers mounting and dismounting too.
    EXPECT_EQ(disk->writes, 0u);
    EXPECT_TRUE(disk->Bytes() == before);
}

TEST(HfsDirectory, TheProbeOpensHfsPlus) {
    auto disk = FixtureDisk();
    FileSystemDriver* driver =
        OpenFileSystem(disk.get(), 0, disk->GetLastSector() + 1, nextDirectoryKey++, nullptr, nullptr, 0);
    ASSERT_NE(driver, nullptr);
    ReferencePtr<FileSystemDriver> held(driver);
    EXPECT_STREQ(driver->GetName(), "HFS+");
    // The folder is used under the driver's lock. Declared after held, the lock is released before
    // the reference that keeps the driver alive.
    DriverLock lock(*driver);
    EXPECT_NE(driver->GetDirectory(0)->OpenIterator(), nullptr);
}

}  // namespace HfsDirectoryTest
