// The configuration tree over a host folder: mount points, configuration
// files checked by xmllint and an independent reader, write-back merges
// with a second process, refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/text.h"
#include "config/tree/config_dirs.h"
#include "config/tree/reg_key_impl.h"
#include "file/posix_dir.h"
#include "support/catalog_fixture.h"

using namespace Common;
using namespace Common::ConfigTree;

namespace {

// Runs the configuration tree over a fresh host folder for each test and checks the files it
// leaves. Opening Software\Corvane under the local machine root gives a mount point whose children
// are stored as .config files, while the current user root keeps its own files in a hidden folder.
// Changes reach the disk when keys are released or flushed, so tests drop their handles before
// reading a file. Reading back goes through xmllint and a Python script, or through a newly opened
// tree.
constexpr uint32_t kLocalMachine = 0x80000002;
constexpr uint32_t kCurrentUser = 0x80000001;

// Collects standard output alone. The status is the raw one from pclose, not an exit code; 0 still
// means that the command exited normally with 0.
std::string Capture(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

class ConfigFiles : public ::testing::Test {
protected:
    // The folder carries the test's name and is emptied first, so files from an earlier run cannot
    // influence the result.
    void SetUp() override {
        Testing::EnsureProductCatalog();
        dir = std::string(WZT_TREE_WORK) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str());
    }
    // The folder object ends with this call while the key lives on, so the tree must not refer to
    // it after opening.
    std::unique_ptr<RegKey> Root(uint32_t root = kLocalMachine) {
        posix_dir folder(dir);
        std::unique_ptr<RegKey> key;
        EXPECT_EQ(OpenConfigRegKeyDefault(key, root, &folder).Code(), 0u);
        return key;
    }
    // Each call opens a tree of its own, and the root key is released on return, so the mount
    // point has to keep alive what it needs.
    std::unique_ptr<RegKey> Mount() {
        auto root = Root();
        std::unique_ptr<RegKey> mount;
        EXPECT_EQ(root->OpenKey(u"Software\\Corvane", mount).Code(), 0u);
        return mount;
    }
    // An existing key is opened rather than refused, so this also serves to reach a key whose
    // presence is uncertain.
    static std::unique_ptr<RegKey> Create(RegKey& parent, const std::u16string& name) {
        std::unique_ptr<RegKey> key;
        EXPECT_EQ(parent.CreateKey(name, key, 0).Code(), 0u);
        return key;
    }
    // GetValue hands out a value for a name not yet present, so one path covers both adding and
    // overwriting.
    static void Set(RegKey& key, const std::u16string& name, const RegValueData& data) {
        std::unique_ptr<RegValue> value;
        ASSERT_EQ(key.GetValue(name, value).Code(), 0u);
        ASSERT_EQ(value->Set(data, false).Code(), 0u);
    }
    std::string Read(const std::string& file, int* status = nullptr) {
        return Capture("python3 '" WZT_TREE_SCRIPTS "/read_config.py' '" + dir + "/" + file + "'", status);
    }
    std::string dir;
};

TEST_F(ConfigFiles, FilesAsAnOutsideReaderSeesThem) {
    {
        // The enclosing block matters: its end releases every key, and that writes the files
        // examined below.
        auto mount = Mount();
        ASSERT_TRUE(mount);
        struct stat info;
        EXPECT_EQ(stat((dir + "/etc/Corvane").c_str(), &info), 0);   // made at the opening
        auto settings = Create(*mount, u"Settings");
        Set(*settings, u"b", std::u16string(u"say \"hi\" & <go>"));
        Set(*settings, u"a", uint32_t(42));
        Set(*settings, u"list", std::vector<std::u16string>{u"x", u"y"});
        Set(*settings, u"quad", ~uint64_t(0));
        Set(*settings, u"bytes", std::vector<uint8_t>{0, 1, 0xFF});
        // A key below Settings gets no file of its own; it is stored nested inside
        // Settings.config.
        auto sub = Create(*settings, u"Sub");
        Set(*sub, u"inner", std::u16string(u"\u00e4\u4e00"));
        Create(*settings, u"Alpha");
        // A key without values or subkeys must still leave a file behind.
        Create(*mount, u"Untouched");
    }
    EXPECT_EQ(std::system(("xmllint --noout '" + dir + "/etc/Corvane/Settings.config'").c_str()), 0);
    int status = 0;
    // The lines come in name order although b was set before a, and Sub was made before Alpha. The
    // bytes 0, 1, 0xFF print as 0001ff, and the line break between list entries prints as a
    // backslash and n.
    EXPECT_EQ(Read("etc/Corvane/Settings.config", &status),
              "R Settings\n"
              "V \ta\tTdword\t42\n"
              "V \tb\tTString\tsay \"hi\" & <go>\n"
              "V \tbytes\tTBinaryValue\t0001ff\n"
              "V \tlist\tTMultiString\tx\\ny\n"
              "V \tquad\tTqword\t18446744073709551615\n"
              "K Alpha\n"
              "K Sub\n"
              "V Sub\tinner\tTString\t\u00e4\u4e00\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Read("etc/Corvane/Untouched.config"), "R Untouched\n");

    // Read back through a new tree.
    auto mount = Mount();
    std::unique_ptr<RegKey> settings;
    // Paths and value names match without regard to case: the key was created as Settings\Sub and
    // the value as inner.
    ASSERT_EQ(mount->OpenKey(u"settings\\SUB", settings).Code(), 0u);
    std::unique_ptr<RegValue> value;
    ASSERT_EQ(settings->FindValue(u"INNER", value).Code(), 0u);
    RegValueData data;
    ASSERT_EQ(value->Get(data, false).Code(), 0u);
    EXPECT_EQ(std::get<0>(data), u"\u00e4\u4e00");
}

TEST_F(ConfigFiles, MountPointsListWhatTheFoldersHold) {
    // Prepares a subfolder, two files that differ just in the case of their extension, and a file
    // for the current user root.
    std::system(("mkdir -p '" + dir + "/etc/Corvane/Policies' '" + dir + "/.Corvane' && touch '" + dir +
                 "/etc/Corvane/Settings.config' '" + dir + "/etc/Corvane/Settings.CONFIG' '" + dir +
                 "/.Corvane/.hkcu_Foo.config'")
                    .c_str());
    auto mount = Mount();
    std::vector<std::u16string> names;
    for (auto it = mount->GetKeys(); it->IsValid(); it->Next()) {
        auto key = it->GetKey();
        std::u16string name;
        if (key) {
            EXPECT_EQ(key->GetName(name).Code(), 0u);
        }
        // A null key adds an empty name, so a failed entry shows up in the comparison instead of
        // vanishing.
        names.push_back(name);
    }
    // Directory order is not defined, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    // The folder gives Policies and Settings.config gives Settings. The extension is matched by
    // exact case, so Settings.CONFIG keeps its full name.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Policies", u"Settings", u"Settings.CONFIG"}));

    auto user = Root(kCurrentUser);
    ASSERT_TRUE(user);
    std::unique_ptr<RegKey> foo;
    // The stored name .hkcu_Foo.config loses its prefix and extension to become Foo, which is then
    // found as foo.
    EXPECT_EQ(user->OpenKey(u"foo", foo).Code(), 0u);
    Create(*user, u"Bar");
    // Both handles go before the check, since the file for Bar appears when the tree is written.
    user.reset();
    foo.reset();
    struct stat info;
    EXPECT_EQ(stat((dir + "/.Corvane/.hkcu_Bar.config").c_str(), &info), 0);
}

TEST_F(ConfigFiles, Refusals) {
    auto root = Root();
    std::unique_ptr<RegKey> key;
    // The root has a fixed set of components: it neither adds new ones nor deletes those it has.
    EXPECT_EQ(root->CreateKey(u"Other", key, 0).Code(), 0xBE0060u);
    EXPECT_EQ(root->CreateKey(u"software", key, 0).Code(), 0u);   // opens the component
    EXPECT_EQ(root->DeleteKey(u"Software").Code(), 0xBE0060u);
    auto mount = Mount();
    std::unique_ptr<RegValue> value;
    // A mount point stands for a folder, so it holds keys but no values.
    EXPECT_EQ(mount->GetValue(u"v", value).Code(), 0xBE0060u);
    // Key names become file names: only plain entry names.
    for (const char16_t* name : {u"..", u".", u"a/b", u"../escape"}) {
        Error e = mount->CreateKey(name, key, 0);
        EXPECT_EQ(e.Code(), 0xBE0080u) << Utf16ToUtf8(name);
        EXPECT_EQ(e.GetText(), u"The specified registry subkey path is invalid.");
    }
    // The explicit length keeps the embedded NUL; without it the string would end after a and be a
    // valid name.
    EXPECT_EQ(mount->CreateKey(std::u16string(u"a\0b", 3), key, 0).Code(), 0xBE0080u);
    posix_dir folder(dir);
    // Any root besides the two constants above must be refused here, as must a null folder, with
    // the same code.
    EXPECT_EQ(OpenConfigRegKeyDefault(key, 0x80000005, &folder).Code(), 0xBE0061u);
    EXPECT_EQ(OpenConfigRegKeyDefault(key, kLocalMachine, nullptr).Code(), 0xBE0061u);
}

TEST_F(ConfigFiles, FailuresReachTheCaller) {
    // Folders that bear the names of configuration files make both writing and deleting them fail.
    std::system(("mkdir -p '" + dir + "/etc/Corvane/Stuck.config' '" + dir + "/etc/Corvane/Dir.config'").c_str());
    auto mount = Mount();
    auto stuck = Create(*mount, u"Stuck");   // the "file" is a folder
    Set(*stuck, u"v", uint32_t(1));
    // Flushing the mount point also writes the keys below it, so the failure of Stuck comes back
    // from this call.
    EXPECT_NE(static_cast<RegKeyImpl&>(*mount).Flush().Code(), 0u);
    // A file that cannot be deleted is reported.
    EXPECT_NE(mount->DeleteKey(u"Dir").Code(), 0u);
    // Stuck is still unwritten at this point, yet flushing Fine by itself succeeds: one bad file
    // does not block another.
    auto fine = Create(*mount, u"Fine");
    Set(*fine, u"v", uint32_t(2));
    EXPECT_EQ(static_cast<RegKeyImpl&>(*fine).Flush().Code(), 0u);
    EXPECT_NE(Read("etc/Corvane/Fine.config").find("Tdword\t2"), std::string::npos);
    stuck.reset();   // its release logs the failure again
}

// Another process changes the file between this key's opening and release.
TEST_F(ConfigFiles, WriteBackMergesWithAnotherWriter) {
    {
        auto mount = Mount();
        auto k = Create(*mount, u"K");
        Set(*k, u"Y", std::u16string(u"y0"));
        Set(*k, u"Z", std::u16string(u"z0"));
        Set(*k, u"W", std::u16string(u"w0"));
        auto gone = Create(*k, u"Gone");
        Set(*gone, u"g", std::u16string(u"g0"));
    }
    // This tree starts from the first state of the file and stays open while the other process
    // rewrites it.
    auto mount = Mount();
    std::unique_ptr<RegKey> k;
    ASSERT_EQ(mount->OpenKey(u"K", k).Code(), 0u);
    std::unique_ptr<RegValue> z;
    // Reading Z is not a change, so the other process's deletion of Z must survive the write-back.
    ASSERT_EQ(k->FindValue(u"Z", z).Code(), 0u);   // only read here
    z.reset();

    // The child opens a separate tree, works on the same file and counts its failed calls. There
    // are ten checks, so the count fits in an exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        {
            // The inner block releases the child's keys, and so writes the file, before _exit,
            // which runs no destructors.
            posix_dir folder(dir);
            std::unique_ptr<RegKey> root;
            std::unique_ptr<RegKey> other;
            failures += OpenConfigRegKeyDefault(root, kLocalMachine, &folder).Code() != 0;
            failures += root->OpenKey(u"Software\\Corvane\\K", other).Code() != 0;
            std::unique_ptr<RegValue> value;
            failures += other->GetValue(u"X", value).Code() != 0;
            failures += value->Set(std::u16string(u"x-other"), false).Code() != 0;
            failures += other->GetValue(u"Y", value).Code() != 0;
            failures += value->Set(std::u16string(u"y-other"), false).Code() != 0;
            failures += other->GetValue(u"W", value).Code() != 0;
            failures += value->Set(std::u16string(u"w-other"), false).Code() != 0;
            value.reset();
            failures += other->DeleteValue(u"Z").Code() != 0;
            failures += other->DeleteKey(u"Gone").Code() != 0;
        }
        // With a normal return the child would also release its copies of the parent's keys and
        // carry on running the test program.
        _exit(failures);
    }
    int status = 0;
    // Waiting fixes the order: the other writer's file is complete before this process makes its
    // own changes.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    Set(*k, u"Y", std::u16string(u"y-mine"));
    ASSERT_EQ(k->DeleteValue(u"W").Code(), 0u);
    std::unique_ptr<RegKey> gone;
    // Gone still opens because this tree has its earlier state, although the file no longer
    // contains it.
    ASSERT_EQ(k->OpenKey(u"Gone", gone).Code(), 0u);
    Set(*gone, u"g", std::u16string(u"g-mine"));
    gone.reset();
    k.reset();
    mount.reset();
    // Merging goes by entry. X comes from the other writer. Y was set by both and the later write
    // wins. Z is gone because it was merely read here, and W because it was deleted here after the
    // other's change. The deletion of Gone beats the later change to the value inside it.
    EXPECT_EQ(Read("etc/Corvane/K.config"),
              "R K\n"
              "V \tX\tTString\tx-other\n"
              "V \tY\tTString\ty-mine\n");
}

}  // namespace
