// Positions beyond 4 GiB through the large-file stdio helper, natively and
// under Wine (a sparse file: only its last byte is written).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/large_file.h"
#include "common/text.h"

namespace {

constexpr int64_t kBeyond4GiB = (int64_t(1) << 32) + 5;

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override { path_ = testing::TempDir() + "wzt-large-file-test.bin"; }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(LargeFile, PositionsAndSizeBeyond4GiB) {
    std::FILE* file = Common::LargeFile::OpenUtf8(path_, "w+b");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(Common::LargeFile::Seek(file, kBeyond4GiB, SEEK_SET));
    EXPECT_EQ(Common::LargeFile::Tell(file), kBeyond4GiB);
    ASSERT_EQ(std::fputc('x', file), 'x');
    ASSERT_EQ(std::fflush(file), 0);

    // The size is told from anywhere and the position stays where it was.
    ASSERT_TRUE(Common::LargeFile::Seek(file, 7, SEEK_SET));
    EXPECT_EQ(Common::LargeFile::Size(file), kBeyond4GiB + 1);
    EXPECT_EQ(Common::LargeFile::Tell(file), 7);

    // Relative moves keep their 64-bit reach.
    ASSERT_TRUE(Common::LargeFile::Seek(file, -1, SEEK_END));
    EXPECT_EQ(Common::LargeFile::Tell(file), kBeyond4GiB);
    EXPECT_EQ(std::fgetc(file), 'x');
    std::fclose(file);

    // The same file by its UTF-16 path.
    file = Common::LargeFile::Open(Common::Utf8ToUtf16(path_), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Common::LargeFile::Size(file), kBeyond4GiB + 1);
    std::fclose(file);
}

// Transfers at a position: whole or refused, beyond 4 GiB, a short file or a
// read-only stream refused rather than half done.
TEST_F(LargeFile, TransfersAtAPosition) {
    std::FILE* file = Common::LargeFile::OpenUtf8(path_, "w+b");
    ASSERT_NE(file, nullptr);
    const char written[] = "ldm!";
    ASSERT_TRUE(Common::LargeFile::WriteAt(file, uint64_t(kBeyond4GiB), written, 4));
    ASSERT_TRUE(Common::LargeFile::WriteAt(file, 0, written, 2));
    EXPECT_EQ(Common::LargeFile::Size(file), kBeyond4GiB + 4);

    char read[8] = {};
    ASSERT_TRUE(Common::LargeFile::ReadAt(file, uint64_t(kBeyond4GiB) - 2, read, 6));
    EXPECT_EQ(std::string(read, 6), std::string("\0\0ldm!", 6));
    ASSERT_TRUE(Common::LargeFile::ReadAt(file, 0, read, 3));
    EXPECT_EQ(std::string(read, 3), std::string("ld\0", 3));
    // Past the end: fewer bytes than asked is a failure.
    EXPECT_FALSE(Common::LargeFile::ReadAt(file, uint64_t(kBeyond4GiB), read, 5));
    EXPECT_FALSE(Common::LargeFile::ReadAt(file, uint64_t(kBeyond4GiB) + 4, read, 1));
    std::fclose(file);

    file = Common::LargeFile::OpenUtf8(path_, "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(Common::LargeFile::WriteAt(file, 0, written, 4));
    ASSERT_TRUE(Common::LargeFile::ReadAt(file, 0, read, 2));
    EXPECT_EQ(std::string(read, 2), "ld");
    std::fclose(file);
}

TEST_F(LargeFile, PathsWithANulAreRefused) {
    EXPECT_EQ(Common::LargeFile::Open(Common::Utf8ToUtf16(path_) + u'\0' + u"x", "wb"), nullptr);
    EXPECT_EQ(Common::LargeFile::OpenUtf8(path_ + '\0' + "x", "wb"), nullptr);
}

}  // namespace
