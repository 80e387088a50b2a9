// The unmovable-file object over the snapshot library: sizes, errors that
// stay pending, the sector answer, and the paths handed to the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/posix_dir.h"
#include "loader/unmovable_file.h"

namespace {

constexpr uint32_t kStatusFailed = 0xC0000185;

// The library as a map of handles to byte vectors; single calls can fail.
class MemoryLibrary : public LoaderActivator::SnapshotLibrary {
public:
    uint32_t Create(const std::u16string& path, uint32_t mode, uint32_t* handle) override {
        created.push_back(path);
        if (fail_create) return kStatusFailed;
        *handle = 7;
        files[7];
        return 0;
    }
    uint32_t Read(uint32_t handle, uint64_t position, uint32_t count, void* buffer, uint32_t* done) override {
        std::vector<uint8_t>& f = files[handle];
        const uint64_t n = position >= f.size() ? 0 : std::min<uint64_t>(count, f.size() - position);
        if (n) std::memcpy(buffer, f.data() + position, size_t(n));
        *done = uint32_t(n);
        ++reads;
        return 0;
    }
    uint32_t Write(uint32_t handle, uint64_t position, uint32_t count, const void* buffer, uint32_t* done) override {
        if (fail_write) return kStatusFailed;
        std::vector<uint8_t>& f = files[handle];
        if (f.size() < position + count) f.resize(size_t(position + count));
        std::memcpy(f.data() + position, buffer, count);
        *done = count;
        return 0;
    }
    uint32_t Flush(uint32_t) override { return 0; }
    uint32_t SetSize(uint32_t handle, uint64_t size) override {
        if (fail_set_size) return kStatusFailed;
        files[handle].resize(size_t(size));
        return 0;
    }
    uint32_t GetSector(uint32_t, uint64_t position, uint64_t* sector) override {
        *sector = 1000 + position / 512;
        return 0;
    }
    uint32_t Close(uint32_t) override {
        ++closed;
        return 0;
    }
    uint32_t Delete(const std::u16string& path) override {
        deleted.push_back(path);
        return fail_delete ? kStatusFailed : 0;
    }

    std::map<uint32_t, std::vector<uint8_t>> files;
    std::vector<std::u16string> created, deleted;
    bool fail_create = false, fail_write = false, fail_set_size = false, fail_delete = false;
    int reads = 0, closed = 0;
};

// A folder whose path text is given; its parent-folder opening moves past
// the folder part of a name and answers a folder of the given text.
class PathDir : public posix_dir {
public:
    PathDir(std::u16string text, std::u16string holder) : posix_dir("/"), text_(std::move(text)), holder_(std::move(holder)) {}
    const char16_t* path_text() override { return text_.c_str(); }
    rio_dir* open_parent_dir(const char16_t** path) override {
        const std::u16string name(*path);
        const size_t cut = name.find_last_of(u"\\/");
        if (cut != std::u16string::npos) *path += cut + 1;
        return new PathDir(holder_, holder_);
    }

private:
    std::u16string text_, holder_;
};

TEST(UnmovableFilePath, SeparatorOnlyWhenMissing) {
    PathDir ends(u"C:\\lodekit\\", u"C:\\lodekit\\");
    EXPECT_EQ(LoaderActivator::UnmovableFilePath(ends, u"btwk.bin"), u"C:\\lodekit\\btwk.bin");
    PathDir bare(u"D:\\boot", u"D:\\boot");
    EXPECT_EQ(LoaderActivator::UnmovableFilePath(bare, u"btwk.bin"), u"D:\\boot\\btwk.bin");
    PathDir slash(u"E:/", u"E:/");
    EXPECT_EQ(LoaderActivator::UnmovableFilePath(slash, u"x.bin"), u"E:/x.bin");
    PathDir nested(u"C:\\", u"C:\\lodekit");
    EXPECT_EQ(LoaderActivator::UnmovableFilePath(nested, u"lodekit\\btwk.bin"), u"C:\\lodekit\\btwk.bin");
    PathDir empty(u"", u"");
    EXPECT_EQ(LoaderActivator::UnmovableFilePath(empty, u"btwk.bin"), u"btwk.bin");
}

std::string TempFolder() {
    char pattern[] = "/tmp/unmovable-XXXXXX";
    return mkdtemp(pattern);
}

class UnmovableFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_path = TempFolder();
        const std::u16string text(folder_path.begin(), folder_path.end());
        folder = std::make_unique<PathDir>(text, text + u"/");
    }
    void TearDown() override { std::remove(folder_path.c_str()); }
    std::shared_ptr<rio_file> Create() {
        std::shared_ptr<rio_file> file;
        Common::Error error = LoaderActivator::CreateUnmovableFile(library, *folder, u"x0000001.bin", file);
        EXPECT_EQ(error.Code(), 0u);
        return file;
    }

    MemoryLibrary library;
    std::string folder_path;
    std::unique_ptr<PathDir> folder;
};

TEST_F(UnmovableFile, WritesGrowTheSizeOnlyPastTheEnd) {
    std::shared_ptr<rio_file> file = Create();
    ASSERT_TRUE(file);
    uint32_t done = 0;
    file->write("abcdefgh", 8, &done);
    EXPECT_EQ(done, 8u);
    EXPECT_EQ(file->size(), 8u);
    file->seek_begin(2);
    file->write("XY", 2, &done);
    EXPECT_EQ(file->size(), 8u);
    file->seek_begin(6);
    file->write("1234", 4, &done);
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(std::string(library.files[7].begin(), library.files[7].end()), "abXYef1234");
    file.reset();
    EXPECT_EQ(library.closed, 1);
}

TEST_F(UnmovableFile, FailedSetSizeKeepsTheRequestAndStopsReads) {
    std::shared_ptr<rio_file> file = Create();
    library.fail_set_size = true;
    file->set_end(4096);
    EXPECT_TRUE(file->failed());
    char buffer[16];
    uint32_t done = 99;
    file->read(buffer, sizeof buffer, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(library.reads, 0);
    Common::Error taken = file->take_error();
    EXPECT_EQ(taken.Code(), uint32_t(Common::kErrorNtStatus));
    EXPECT_EQ(file->size(), 4096u);
    file->read(buffer, sizeof buffer, &done);
    EXPECT_EQ(library.reads, 1);
}

TEST_F(UnmovableFile, FailedWriteLeavesThePosition) {
    std::shared_ptr<rio_file> file = Create();
    library.fail_write = true;
    uint32_t done = 5;
    file->write("abc", 3, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(file->failed());
    Common::DropError(file->take_error());   // the failure was the point
    EXPECT_EQ(file->seek_current(0), 0u);
}

TEST_F(UnmovableFile, SectorAnswerCountsFromTheDataArea) {
    std::shared_ptr<rio_file> file = Create();
    file->seek_begin(1536);
    volume_sector_request request{};
    request.tag = kControlVolumeSector;
    file->control(&request);
    EXPECT_EQ(request.sector, 1003u);
    EXPECT_EQ(request.found, 1);
    // Another request is left as it is.
    compression_request other{kControlCompression, 5};
    file->control(&other);
    EXPECT_EQ(other.flag, 5u);
    EXPECT_TRUE(file->ok());
    // With an error pending the request is not answered.
    library.fail_write = true;
    uint32_t done = 0;
    file->write("a", 1, &done);
    volume_sector_request untouched{};
    untouched.tag = kControlVolumeSector;
    file->control(&untouched);
    EXPECT_EQ(untouched.sector, 0u);
    EXPECT_EQ(untouched.found, 0);
    Common::DropError(file->take_error());   // the failure was the point
}

TEST_F(UnmovableFile, PathsAndRefusals) {
    std::shared_ptr<rio_file> file;
    library.fail_create = true;
    Common::Error refused = LoaderActivator::CreateUnmovableFile(library, *folder, u"btwk.bin", file);
    EXPECT_EQ(refused.Code(), uint32_t(Common::kErrorNtStatus));
    EXPECT_FALSE(file);
    library.fail_delete = true;
    Common::Error delete_refused = LoaderActivator::DeleteUnmovableFile(library, *folder, u"btwk.bin");
    EXPECT_EQ(delete_refused.Code(), uint32_t(Common::kErrorNtStatus));
    // The folder's path ends with its separator: none is added; a name with
    // a folder part goes through the folder that holds its last component.
    ASSERT_EQ(library.created.size(), 1u);
    const std::u16string base(folder_path.begin(), folder_path.end());
    EXPECT_EQ(library.created[0], base + u"/btwk.bin");
    EXPECT_EQ(library.deleted[0], base + u"/btwk.bin");
}

// A host folder whose parent-folder opening answers itself for a name
// without a folder part.
class HostFolder : public posix_dir {
public:
    explicit HostFolder(const std::string& path) : posix_dir(path), path_(path) {}
    rio_dir* open_parent_dir(const char16_t** path) override {
        if (std::u16string(*path).find_first_of(u"\\/") != std::u16string::npos) return nullptr;
        return new HostFolder(path_);
    }

private:
    std::string path_;
};

// The running Windows's launcher image: deleted through the folder, then as
// an unmovable file through the library.  A file the folder cannot delete
// (already gone) and a refusal of the library stop nothing; without a
// library only the folder acts.
TEST_F(UnmovableFile, TheRunningWindowsImageGoesThroughTheFolderThenTheLibrary) {
    HostFolder host(folder_path);
    const std::string image = folder_path + "/btwk.bin";
    auto make = [&] {
        std::FILE* file = std::fopen(image.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("loader", file);
        std::fclose(file);
    };
    auto exists = [&] {
        std::FILE* file = std::fopen(image.c_str(), "r");
        if (file) std::fclose(file);
        return file != nullptr;
    };
    // The path the library gets: the folder's own text, its separator and the name.
    const std::u16string base(folder_path.begin(), folder_path.end());
    const std::u16string full = LoaderActivator::UnmovableFilePath(host, u"btwk.bin");
    ASSERT_EQ(full.substr(0, base.size()), base);
    ASSERT_EQ(full.substr(base.size() + 1), u"btwk.bin");

    make();
    LoaderActivator::DeleteRunningWindowsFile(host, &library, u"btwk.bin");
    EXPECT_FALSE(exists());
    EXPECT_EQ(library.deleted, (std::vector<std::u16string>{full}));

    library.fail_delete = true;
    LoaderActivator::DeleteRunningWindowsFile(host, &library, u"btwk.bin");
    EXPECT_EQ(library.deleted.size(), 2u) << "the library is asked although the folder found nothing";

    make();
    LoaderActivator::DeleteRunningWindowsFile(host, nullptr, u"btwk.bin");
    EXPECT_FALSE(exists());
    EXPECT_EQ(library.deleted.size(), 2u);
}

}  // namespace
