// Unit tests of the partition mounter over a host folder standing in for a
// partition's root, and over a partition that cannot be mounted.  The host
// folder is the POSIX one, so these run in the native build.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "da_api/split_merge/partition_mounter.h"
#include "file/posix_dir.h"

namespace {

using parter_operation::Mounter;

std::string g_rootFolder;
int g_opens = 0;

rio_dir* OpenHostRoot(uint64_t) {
    ++g_opens;
    return new posix_dir(g_rootFolder);
}

rio_dir* OpenNothing(uint64_t) {
    ++g_opens;
    return nullptr;
}

class PartitionMounter : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/mounterXXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        g_rootFolder = folder;
        g_opens = 0;
        Mounter::SetRootOpener(&OpenHostRoot);
    }
    void TearDown() override {
        Mounter::SetRootOpener(nullptr);
        std::string command = "rm -rf '" + g_rootFolder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
};

TEST_F(PartitionMounter, SplitsPaths) {
    Mounter mounter(7);
    struct Case {
        std::u16string path, directory, name;
    };
    const Case cases[] = {
        {u"a\\b\\", u"a\\", u"b"},
        {u"a\\b\\c", u"a\\b\\", u"c"},
        {u"a", u"", u"a"},
        {u"\\", u"", u""},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        std::u16string directory = u"x", name = u"x";
        mounter.SplitPath(c.path, directory, name);
        EXPECT_EQ(directory, c.directory);
        EXPECT_EQ(name, c.name);
    }
    std::u16string path;
    mounter.AppendSeparator(path);
    EXPECT_EQ(path, u"\\");
    mounter.AppendSeparator(path);
    EXPECT_EQ(path, u"\\");
}

// (The host folder finds no entry by name, so kinds of existing entries are
// left to the script tests over the FAT driver.)
TEST_F(PartitionMounter, KindsAndMadeFolders) {
    Mounter mounter(7);
    mounter.Mount();
    ASSERT_TRUE(mounter.Mounted());
    std::ofstream(g_rootFolder + "/file") << "x";
    EXPECT_EQ(mounter.Kind(u"missing"), 137u);
    EXPECT_FALSE(mounter.Exists(u"missing"));

    ASSERT_EQ(::mkdir((g_rootFolder + "/x").c_str(), 0755), 0);
    std::unique_ptr<rio_dir> made = mounter.MakeDirs(u"x\\y\\z\\");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->ok());
    EXPECT_EQ(::access((g_rootFolder + "/x/y/z").c_str(), F_OK), 0);
    // A path longer than the system takes is refused before anything is made.
    const std::u16string tooLong = u"long\\" + std::u16string(Mounter::kMaxPathUnits, u'a');
    EXPECT_FALSE(mounter.MakeDirs(tooLong));
    EXPECT_NE(::access((g_rootFolder + "/long").c_str(), F_OK), 0);
    // A component that is a file: none.
    EXPECT_FALSE(mounter.MakeDirs(u"file\\below\\"));
    // The host folder is not one of the program's drivers.
    EXPECT_FALSE(mounter.IsOurDriver());
    EXPECT_EQ(g_opens, 1);
}

// A root whose folder creation makes the folder but meets a failed write
// on the way (as a driver whose first write of the new folder fails).
class CreateFailsDir : public posix_dir {
public:
    using posix_dir::posix_dir;
    using posix_dir::open_dir;
    rio_dir* open_dir(const char16_t* name) override {
        std::unique_ptr<rio_dir> plain(posix_dir::open_dir(name));
        if (!plain || plain->failed()) return plain.release();
        return new CreateFailsDir(static_cast<posix_dir*>(plain.get())->host_path());
    }
    void create_dir(const char16_t* name, security_source* security) override {
        posix_dir::create_dir(name, security);
        record(Common::kErrorWriteFailed);
    }
};

rio_dir* OpenCreateFailsRoot(uint64_t) { return new CreateFailsDir(g_rootFolder); }

TEST_F(PartitionMounter, AFolderWhoseMakingFailedIsNoPlaceToMoveTo) {
    Mounter::SetRootOpener(&OpenCreateFailsRoot);
    Mounter mounter(7);
    mounter.Mount();
    ASSERT_TRUE(mounter.Mounted());
    EXPECT_FALSE(mounter.MakeDirs(u"a\\b\\"));
    EXPECT_NE(::access((g_rootFolder + "/a/b").c_str(), F_OK), 0);
}

TEST_F(PartitionMounter, APartitionThatCannotBeMountedAnswersNone) {
    Mounter::SetRootOpener(&OpenNothing);
    Mounter mounter(7);
    EXPECT_FALSE(mounter.Exists(u"a"));
    EXPECT_FALSE(mounter.OpenDir(u""));
    EXPECT_FALSE(mounter.OpenFile(u"a"));
    EXPECT_EQ(mounter.Kind(u"a"), 137u);
    EXPECT_EQ(mounter.GetFreeSpace(), 0u);
    EXPECT_EQ(mounter.FullPath(u"a"), u"");
    EXPECT_FALSE(mounter.IsOurDriver());
    // Nothing came back, so every use tries again; MakeDirs does not mount.
    const int before = g_opens;
    EXPECT_FALSE(mounter.MakeDirs(u"a\\"));
    EXPECT_EQ(g_opens, before);
    mounter.Mount();
    EXPECT_EQ(g_opens, before + 1);
}

}  // namespace

#endif  // !_WIN32
