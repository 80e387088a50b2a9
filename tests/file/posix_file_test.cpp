/*
 * Exercises posix_file against real files in a temporary directory that is made anew for each
 * test. Results are checked twice where possible, through the file object and through stat on the
 * path. Errors are sticky: once a call fails, the error stays pending and later calls do nothing
 * until take_error removes it. Short transfers are not errors, so callers have to look at the
 * count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "file/posix_file.h"
#include "support/catalog_fixture.h"

namespace {

class PosixFile : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        char pattern[] = "/tmp/wzt-posix-file-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir needs an empty directory, so the file goes first. Tests that made no file let unlink
    // fail, which is ignored.
    void TearDown() override {
        unlink((dir_ + "/image").c_str());
        rmdir(dir_.c_str());
    }
    // Answers -1 when the path cannot be examined, a value no real file size can equal.
    static off_t SizeOnDisk(const std::string& path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    std::string dir_;
};

TEST_F(PosixFile, CreateWriteSeekReadAndCut) {
    std::string path = dir_ + "/image";
    std::unique_ptr<posix_file> f(posix_file::open(path, posix_file::kCreate));
    ASSERT_TRUE(f);
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    uint32_t done = 0;
    f->write(data.data(), uint32_t(data.size()), &done);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(SizeOnDisk(path), 10000);
    EXPECT_EQ(f->size(), 10000u);
    // Moving by 0 just reports the position, and shows that size() left it at the end of the data.
    EXPECT_EQ(f->seek_current(0), 10000u);

    EXPECT_EQ(f->seek_begin(4096), 4096u);
    uint8_t sector[512];
    f->read(sector, sizeof sector, &done);
    ASSERT_EQ(done, 512u);
    EXPECT_EQ(sector[0], data[4096]);
    EXPECT_EQ(sector[511], data[4607]);
    // 10000 - 10 = 9990, so the next read of 512 bytes finds 10.
    EXPECT_EQ(f->seek_end(-10), 9990u);
    f->read(sector, sizeof sector, &done);
    EXPECT_EQ(done, 10u);   // the end was reached
    EXPECT_TRUE(f->ok());

    // Extending and cutting move the position to the new end.
    f->set_end(20000);
    EXPECT_EQ(SizeOnDisk(path), 20000);
    EXPECT_EQ(f->seek_current(0), 20000u);
    f->set_end(100);
    EXPECT_EQ(SizeOnDisk(path), 100);
    // After the cut the position is 100, the new end, so a read without this step would find
    // nothing.
    EXPECT_EQ(f->rewind(), 0u);
    f->read(sector, sizeof sector, &done);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(sector[99], data[99]);
}

TEST_F(PosixFile, OpeningAMissingFileIsNotFound) {
    Common::Error error;
    // A failed open returns null and puts its reason into the error passed by the caller.
    EXPECT_EQ(posix_file::open(dir_ + "/missing", posix_file::kRead, &error), nullptr);
    EXPECT_EQ(error.Code(), Common::kErrorNotFound);
    EXPECT_EQ(error.GetText(), u"The specified file does not exist.");
    EXPECT_STREQ(error.GetTextA("function"), "open");
}

TEST_F(PosixFile, WritingAReadOnlyFileFailsAndStaysFailed) {
    std::string path = dir_ + "/image";
    // Creates an empty file and closes it at once, since opening for reading needs an existing
    // file. The caller owns the returned object.
    delete posix_file::open(path, posix_file::kCreate);
    std::unique_ptr<posix_file> f(posix_file::open(path, posix_file::kRead));
    ASSERT_TRUE(f);
    // Starts at 1 so that the reset to 0 by the failing write can be seen.
    uint32_t done = 1;
    f->write("abc", 3, &done);
    EXPECT_EQ(done, 0u);
    ASSERT_EQ(f->last_error().Code(), Common::kErrorWriteFailed);
    EXPECT_STREQ(f->last_error().GetTextA("function"), "write");
    // Pending: a seek does nothing.
    EXPECT_EQ(f->seek_begin(0), 0u);
    // The skipped seek neither cleared nor replaced the first error.
    EXPECT_EQ(f->last_error().Code(), Common::kErrorWriteFailed);
    Common::DropError(f->take_error());   // clears the pending error, already checked above
    EXPECT_EQ(f->size(), 0u);
    EXPECT_TRUE(f->ok());
}

TEST_F(PosixFile, AFullDeviceGivesAShortWriteWithoutError) {
    // This device refuses writes for lack of space, which posix_file reports as a count of 0 and
    // not as an error.
    std::unique_ptr<posix_file> f(posix_file::open("/dev/full", posix_file::kUpdate));
    if (!f) GTEST_SKIP() << "no /dev/full";
    uint32_t done = 7;
    f->write("0123456789", 10, &done);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(f->ok());
}

TEST_F(PosixFile, NegativeSeekFails) {
    std::unique_ptr<posix_file> f(posix_file::open(dir_ + "/image", posix_file::kCreate));
    ASSERT_TRUE(f);
    // The new position would be -5. The returned 0 alone looks like the start of the file, so the
    // error has to be checked as well.
    EXPECT_EQ(f->seek_current(-5), 0u);
    EXPECT_EQ(f->last_error().Code(), Common::kErrorSeekFailed);
    EXPECT_STREQ(f->last_error().GetTextA("function"), "lseek");
}

}  // namespace
