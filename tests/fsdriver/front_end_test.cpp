// The Windows-style front end over a FAT volume, the POSIX-style front end
// and the backup and restore pumps over the in-memory test driver.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fsdriver/fat/fat_driver.h"
#include "fsdriver/posix_front.h"
#include "fsdriver/pumps.h"
#include "fsdriver/windows_front.h"
#include "memory_driver.h"
#include "test_support.h"

using namespace FsDriver;
using FsDriverTest::CountingDisk;
using FsDriverTest::MemoryDriver;

namespace {

// Every driver built in these tests takes the next value, so no two drivers in one run share a
// key, whatever order the tests run in.
uint32_t nextFrontKey = 9000;

// A freshly formatted FAT volume reached through its front end. Member order matters: members are
// destroyed in reverse, so the root handle lets go of the driver while the disk that the driver
// points to still exists.
struct FatVolume {
    FatVolume() : disk(FsDriverTest::DiskSectorsFor(FsDriverTest::FatGeometry{})) {
        FsDriverTest::FormatFat(disk, FsDriverTest::FatGeometry{});
        // The volume spans the whole disk: it starts at sector 0, and the count is the last sector
        // number plus one. The downcast is unchecked and relies on the FAT opener returning a
        // FATDriver.
        driver = static_cast<Fat::FATDriver*>(Fat::OpenFatVolume(&disk, 0, disk.GetLastSector() + 1, nextFrontKey++, nullptr, nullptr, 0));
        // The fixture needs a reference of its own only until the root handle exists.
        driver->AddRef();
        root.reset(driver->OpenRoot());
        driver->Release();   // the root handle keeps the driver alive
    }
    CountingDisk disk;
    // Borrowed, not owned: valid only while a handle such as root still holds the driver.
    Fat::FATDriver* driver;
    std::unique_ptr<rio_dir> root;
};

std::u16string Path(i_dir* dir) { return dir->path_text(); }

}  // namespace

TEST(WindowsFront, PathsAndDriverPaths) {
    // The drive prefix goes, backslashes become slashes and a trailing separator is dropped,
    // except that the root stays a single slash.
    EXPECT_EQ(ToDriverPath(u"C:\\"), u"/");
    EXPECT_EQ(ToDriverPath(u"C:\\BOOT\\GRUB\\"), u"/BOOT/GRUB");
    FatVolume volume;
    EXPECT_EQ(Path(volume.root.get()), u"C:\\");
    volume.root->create_dir(u"A", nullptr);
    ASSERT_TRUE(volume.root->ok());
    std::unique_ptr<rio_dir> a(volume.root->open_dir(u"A"));
    EXPECT_EQ(Path(a.get()), u"C:\\A\\");
    // The name is resolved against the directory it is called on, so "..\x" from C:\A lands in
    // C:\.
    std::unique_ptr<rio_file> x(a->create_file(u"..\\x", false, nullptr));
    ASSERT_TRUE(x);
    x.reset();
    // The file was created as "x" and is looked up as "X", so this also checks that FAT names
    // match without regard to case.
    std::unique_ptr<i_dir::iterator> found(volume.root->iterate_name(u"X"));
    EXPECT_TRUE(found && found->ok());
    // From C:\A the first ".." reaches the root and the second would go above it, which is
    // refused. The error is recorded on the directory that was asked, since there is no new object
    // to carry it.
    std::unique_ptr<rio_dir> above(a->open_dir(u"..\\..\\x"));
    EXPECT_FALSE(above);
    EXPECT_EQ(a->last_error().GetCode(), Common::kErrorOpenFailed);
    std::unique_ptr<i_file> other(a->open_file(u"D:\\x", false));
    EXPECT_FALSE(other);
    EXPECT_EQ(a->last_error().GetCode(), Common::kErrorOpenFailed);
    // Opening a directory does not check that it exists. The handle comes back non-null, and the
    // absence shows only at the first operation on it, as not found for a listing and as create
    // failed for a new file.
    std::unique_ptr<rio_dir> missing(volume.root->open_dir(u"NOPE"));
    ASSERT_TRUE(missing);
    std::unique_ptr<i_dir::iterator> none(missing->iterate_all());
    EXPECT_FALSE(none);
    EXPECT_EQ(missing->last_error().GetCode(), Common::kErrorNotFound);
    std::unique_ptr<rio_file> orphan(missing->create_file(u"f", false, nullptr));
    EXPECT_FALSE(orphan);
    EXPECT_EQ(missing->last_error().GetCode(), Common::kErrorCreateFailed);
}

TEST(WindowsFront, RootRulesLabelAndSelf) {
    FatVolume volume;
    volume.root->remove_dir(u"C:\\");
    EXPECT_EQ(volume.root->last_error().GetCode(), Common::kErrorDeleteFailed);
    // Seeded with a non-empty string so that a call which leaves the buffer alone cannot pass.
    char16_t label[32] = {u'x'};
    volume.root->volume_label(label, 32);
    EXPECT_TRUE(volume.root->ok());
    EXPECT_EQ(std::u16string(label), u"NO NAME");
    volume.root->create_dir(u"A", nullptr);
    std::unique_ptr<rio_dir> a(volume.root->open_dir(u"A"));
    label[0] = u'x';
    a->volume_label(label, 32);
    EXPECT_EQ(a->last_error().GetCode(), Common::kErrorNotSupported);
    // Even a refused call empties the caller's buffer, so a stale label is not mistaken for a
    // result.
    EXPECT_EQ(label[0], 0);
    // The root has no directory entry of its own, so its self iterator describes the drive, and
    // stepping past that one item is an error. A subdirectory yields its ordinary name instead.
    std::unique_ptr<i_dir::iterator> self(volume.root->iterate_self());
    ASSERT_TRUE(self);
    EXPECT_EQ(std::u16string(self->name()), u"C:");
    EXPECT_EQ(self->kind(), uint32_t(kKindFixedDrive));
    self->next();
    EXPECT_EQ(self->last_error().GetCode(), Common::kErrorNotSupported);
    std::unique_ptr<i_dir::iterator> aSelf(a->iterate_self());
    ASSERT_TRUE(aSelf && aSelf->ok());
    EXPECT_EQ(std::u16string(aSelf->name()), u"A");
    make_files_first_request mkff{kControlMakeSpecial, u"X.TXT", nullptr};
    a->control(&mkff);
    EXPECT_EQ(a->last_error().GetCode(), Common::kErrorNotSupported);
    // With all three starting at 1, a call that wrote nothing would fail the first check, because
    // 1 is not greater than 1.
    uint64_t total = 1, free = 1, available = 1;
    volume.root->free_space(&total, &free, &available);
    EXPECT_GT(total, free);
    EXPECT_EQ(free, available);
}

// The result is 0 for the same directory, 1 when the argument lies inside this one and 2 when they
// are unrelated, null included. None of these directories is created, so the answer comes from the
// paths: "AB" merely begins with "A" and is unrelated, while "a\b" is inside "A" because case is
// ignored.
TEST(WindowsFront, RelationFollowsTheDriversCaseRule) {
    FatVolume volume;
    std::unique_ptr<rio_dir> a(volume.root->open_dir(u"A"));
    std::unique_ptr<rio_dir> ab(volume.root->open_dir(u"AB"));
    std::unique_ptr<rio_dir> inner(volume.root->open_dir(u"a\\b"));
    EXPECT_EQ(a->relation(ab.get()), 2);
    EXPECT_EQ(a->relation(inner.get()), 1);
    EXPECT_EQ(a->relation(a.get()), 0);
    EXPECT_EQ(a->relation(nullptr), 2);
}

TEST(WindowsFront, FilesThroughTheFrontEnd) {
    FatVolume volume;
    std::unique_ptr<rio_file> file(volume.root->create_file(u"Data File.txt", false, nullptr));
    ASSERT_TRUE(file);
    uint32_t done = 0;
    file->write("payload", 7, &done);
    // Closes the written file before it is listed and opened again.
    file.reset();
    std::unique_ptr<i_dir::iterator> list(volume.root->iterate_all());
    ASSERT_TRUE(list && list->ok());
    EXPECT_EQ(std::u16string(list->name()), u"Data File.txt");
    // The generated alias drops the space, upper-cases the name, keeps six characters and adds a
    // number: "Data File" becomes DATAFILE, then DATAFI~1.
    EXPECT_EQ(std::u16string(list->short_name()), u"DATAFI~1.TXT");
    std::unique_ptr<i_file> read(volume.root->open_file(list.get(), false));
    ASSERT_TRUE(read);
    char buffer[16] = {};
    // Asks for 16 bytes and gets the 7 that exist; done carries the real count, so the string is
    // built from it and not from a terminator.
    read->read(buffer, 16, &done);
    EXPECT_EQ(std::string(buffer, done), "payload");
    short_name_request ssfn{kControlSetShortName, u"Data File.txt", u"DATA.TXT"};
    volume.root->control(&ssfn);
    EXPECT_TRUE(volume.root->ok()) << std::hex << volume.root->last_error().GetCode();
    // The new short name now finds the entry, and the long name is unchanged.
    std::unique_ptr<i_dir::iterator> again(volume.root->iterate_name(u"DATA.TXT"));
    ASSERT_TRUE(again && again->ok());
    EXPECT_EQ(std::u16string(again->name()), u"Data File.txt");
    volume.root->set_attributes(u"DATA.TXT", 0x02);
    std::unique_ptr<i_dir::iterator> hidden(volume.root->iterate_name(u"DATA.TXT"));
    EXPECT_TRUE(hidden->is_hidden());
    volume.root->delete_file(u"DATA.TXT");
    EXPECT_EQ(volume.root->last_error().GetCode(), Common::kErrorDeleteFailed);   // still open for reading
    // Dropping the read handle is what lets the same delete succeed on the second try.
    read.reset();
    volume.root->delete_file(u"DATA.TXT");
    EXPECT_TRUE(volume.root->ok());
}

// ---- POSIX front end ------------------------------------------------------------------------------

TEST(PosixFront, PathRules) {
    // ResolvePosixPath rewrites its first argument in place, so the lambda takes the base by value
    // and returns the changed copy.
    auto resolve = [](std::u16string base, const std::u16string& name) {
        ResolvePosixPath(base, name);
        return base;
    };
    // Traced: "/boot" goes up to "/", then gains "etc" and "fstab". In the next case the leading
    // slash discards the base, and the "." and the empty component vanish.
    EXPECT_EQ(resolve(u"/boot", u"../etc/fstab"), u"/etc/fstab");
    EXPECT_EQ(resolve(u"/boot", u"/x/./y//z"), u"/x/y/z");
    // Going above the root stays at the root here, whereas the Windows-style front end reports an
    // error.
    EXPECT_EQ(resolve(u"/", u".."), u"/");
    // Colon and backslash are ordinary name characters in this front end; only the slash
    // separates.
    EXPECT_EQ(resolve(u"/a", u"b:c\\d"), u"/a/b:c\\d");
    EXPECT_TRUE(IsPosixName(u"a:b"));
    EXPECT_FALSE(IsPosixName(u"a/b"));
    EXPECT_FALSE(IsPosixName(u".."));
    EXPECT_FALSE(IsPosixName(u""));
    EXPECT_EQ(PosixPathRelation(u"/a", u"/ab"), 2);
    EXPECT_EQ(PosixPathRelation(u"/a", u"/a/b"), 1);
    EXPECT_EQ(PosixPathRelation(u"/a", u"/a"), 0);
}

TEST(PosixFront, DirectoriesOverTheMemoryDriver) {
    CountingDisk disk(64);
    auto* driver = new MemoryDriver(&disk, nextFrontKey++);
    driver->MakeTree(u"/boot");
    driver->MakeTree(u"/etc");
    // This temporary reference covers the time until both handles exist; after the Release below,
    // the handles alone keep the driver alive.
    driver->AddRef();
    std::unique_ptr<rio_dir> root(driver->OpenRoot());
    std::unique_ptr<rio_dir> boot(driver->OpenPath(u"/boot"));
    driver->Release();
    EXPECT_EQ(Path(root.get()), u"/");
    EXPECT_EQ(Path(boot.get()), u"/boot/");
    std::unique_ptr<rio_file> fstab(boot->create_file(u"../etc/fstab", false, nullptr));
    ASSERT_TRUE(fstab);
    fstab.reset();
    std::unique_ptr<i_file> opened(root->open_file(u"/etc/./fstab", false));
    EXPECT_TRUE(opened);
    // A lookup by name takes a single component, so a slash in it is refused before any search
    // result is produced.
    std::unique_ptr<i_dir::iterator> bad(boot->iterate_name(u"a/b"));
    EXPECT_FALSE(bad);
    EXPECT_EQ(boot->last_error().GetCode(), Common::kErrorOpenFailed);
    const char16_t* text = u"x";
    // A bare name has no parent part, so the same directory is returned and the text pointer stays
    // where it was.
    std::unique_ptr<rio_dir> same(boot->open_parent_dir(&text));
    EXPECT_EQ(Path(same.get()), u"/boot/");
    EXPECT_EQ(std::u16string(text), u"x");
    const char16_t* deeper = u"/a/b";
    // With a path, the result is the directory before the last component and the pointer is moved
    // on to that component: "/a/b" gives "/a/" and leaves "b".
    std::unique_ptr<rio_dir> parent(boot->open_parent_dir(&deeper));
    EXPECT_EQ(Path(parent.get()), u"/a/");
    EXPECT_EQ(std::u16string(deeper), u"b");
    char16_t label[8] = {u'x'};
    boot->volume_label(label, 8);
    EXPECT_EQ(boot->last_error().GetCode(), Common::kErrorNotSupported);
    EXPECT_EQ(label[0], 0);
    EXPECT_EQ(root->relation(boot.get()), 1);
    CountingDisk other(64);
    auto* otherDriver = new MemoryDriver(&other, nextFrontKey++);
    otherDriver->AddRef();
    std::unique_ptr<rio_dir> otherBoot(otherDriver->OpenPath(u"/boot"));
    otherDriver->Release();
    // Equal paths on different drivers are unrelated, so relation compares the driver as well as
    // the text.
    EXPECT_EQ(boot->relation(otherBoot.get()), 2);
    std::unique_ptr<rio_file> odd(root->create_file(u"a:b\\c", false, nullptr));
    EXPECT_TRUE(odd);
    root->set_posix_value(u"etc/fstab", 0644);
    EXPECT_EQ(root->last_error().GetCode(), Common::kErrorNotSupported);
}

// ---- pumps ------------------------------------------------------------------------------------------------

namespace {

// Collects one backup record in memory. Constructing it appends an empty record, and chunks go to
// the last record in the list, so a writer must be finished before the next one is made.
class Writer : public FsDriver::BackupRecordWriter {
public:
    Writer(std::vector<std::pair<uint8_t, std::string>>& records, uint8_t type) : records_(records) {
        records_.emplace_back(type, std::string());
    }
    void* GetChunk(uint32_t size, uint32_t) override {
        // The returned pointer is good only until the next GetChunk, which may reallocate the
        // buffer. Only the length given to PutChunk is kept.
        buffer_.assign(size, '\0');
        return buffer_.data();
    }
    void PutChunk(uint32_t length) override { records_.back().second.append(buffer_.data(), length); }
    void EndRecord() override {}

private:
    std::vector<std::pair<uint8_t, std::string>>& records_;
    std::string buffer_;
};

class Sink : public FsDriver::BackupSink {
public:
    BackupRecordWriter* NewWriter(uint8_t type) override { return new Writer(records, type); }
    std::vector<std::pair<uint8_t, std::string>> records;
};

class Reader : public FsDriver::RestoreReader {
public:
    explicit Reader(std::string data) : data_(std::move(data)) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        // Never reads past the end: a short count marks the tail and 0 means the record is used
        // up, which an empty record reports at once.
        const size_t n = std::min<size_t>(count, data_.size() - at_);
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return uint32_t(n);
    }

private:
    std::string data_;
    size_t at_ = 0;
};

class Source : public FsDriver::RestoreSource {
public:
    RestoreReader* NextRecord(uint8_t* type) override {
        // Null ends the sequence and leaves the type untouched.
        if (next_ >= records.size()) return nullptr;
        *type = records[next_].first;
        return new Reader(records[next_++].second);
    }
    std::vector<std::pair<uint8_t, std::string>> records;

private:
    size_t next_ = 0;
};

class Cancel : public FsDriver::PumpProgress {
public:
    void Moved(uint64_t total) override { moved = total; }
    bool Cancelled() override { return cancel; }
    uint64_t moved = 0;
    bool cancel = false;
};

// Turns a thrown Common::Error into its code so that it can be compared; 0 means nothing was
// thrown. Other exceptions pass through.
uint32_t FrontCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

}  // namespace

TEST(Pumps, BackupAndRestoreRecords) {
    CountingDisk disk(64);
    MemoryDriver driver(&disk, nextFrontKey++);
    // The driver lives on the stack, so this reference is never given back; it keeps the count
    // above zero while handles come and go.
    driver.AddRef();
    driver.backups = true;
    // Held to the end of the test, because the calls below go to the driver's objects directly and
    // not through a front end.
    DriverLock lock(driver);
    ReferencePtr<DirectoryObject> root(driver.ResolveDirectory(u"/"));
    {
        // The block closes the handle before the backup, whose exclusive open would otherwise be
        // refused.
        std::unique_ptr<FileReference> file(MakeFileReference(driver, root->CreateFile(u"f"), true, false));
        uint32_t done = 0;
        file->write("0123456789AB", 12, &done);
    }
    Sink sink;
    Cancel progress;
    backup_request backup{kControlBackup, nullptr, &sink, &progress, 0};
    auto iterator = root->OpenIteratorAtName(u"f");
    BackupEntry(driver, *root, iterator.get(), backup);
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0].first, 1);
    EXPECT_EQ(sink.records[1].second, "0123456789AB");
    // The 12 data bytes plus 4 for the first record, the same length the type 1 records have in
    // the restores below.
    EXPECT_EQ(progress.moved, 16u);
    // While a writer holds the file the backup's exclusive open is refused.
    {
        std::unique_ptr<FileReference> writer(MakeFileReference(driver, root->OpenFile(u"f"), true, true));
        EXPECT_EQ(FrontCode([&] { BackupEntry(driver, *root, iterator.get(), backup); }), Common::kErrorOpenFailed);
    }
    // Restore into a new file, a record of zero bytes reaching the consumer once.
    Source source;
    // The explicit length 4 is needed because the literal contains zero bytes and would otherwise
    // end after the first character.
    source.records = {{1, std::string("\x20\0\0\0", 4)}, {2, ""}, {2, "restored"}};
    restore_request restore{kControlRestore, u"g", &source, &progress, 0};
    // The counter is static, so it is cleared before the restore. Three records then give three
    // calls, the last with the 8 bytes of "restored".
    FsDriverTest::MemoryRestore::calls = 0;
    RestoreEntry(driver, *root, u"g", restore);
    EXPECT_EQ(FsDriverTest::MemoryRestore::calls, 3);   // the empty record once
    EXPECT_EQ(FsDriverTest::MemoryRestore::lastCount, 8u);
    std::unique_ptr<FileReference> g(MakeFileReference(driver, root->OpenFile(u"g"), false, true));
    char buffer[16] = {};
    uint32_t done = 0;
    g->read(buffer, 16, &done);
    EXPECT_EQ(std::string(buffer, done), "restored");
    // A directory record reuses an existing directory.
    driver.MakeTree(u"/d");
    Source dirSource;
    dirSource.records = {{1, std::string("\x10\0\0\0", 4)}};
    // A null progress pointer is accepted.
    restore_request dirRestore{kControlRestore, u"d", &dirSource, nullptr, 0};
    EXPECT_EQ(FrontCode([&] { RestoreEntry(driver, *root, u"d", dirRestore); }), 0u);
    // No record at all: corrupt, nothing created.
    Source empty;
    restore_request nothing{kControlRestore, u"h", &empty, nullptr, 0};
    EXPECT_EQ(FrontCode([&] { RestoreEntry(driver, *root, u"h", nothing); }), Common::kErrorCorrupted);
    EXPECT_EQ(FrontCode([&] { root->OpenFile(u"h"); }), Common::kErrorNotFound);
    // Cancelled between chunks; a driver without backups refuses at once.
    progress.cancel = true;
    EXPECT_EQ(FrontCode([&] { BackupEntry(driver, *root, iterator.get(), backup); }), Common::kErrorCancelled);
    driver.backups = false;
    // The cancel flag is still set, so getting "not supported" shows that this check comes before
    // the first poll for cancellation.
    EXPECT_EQ(FrontCode([&] { BackupEntry(driver, *root, iterator.get(), backup); }), Common::kErrorNotSupported);
    // The iterator goes before the directory it was opened from, with the lock still held.
    iterator.reset();
    root.Reset();
}
