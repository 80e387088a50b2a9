// The offline registry vocabulary over a SYSTEM hive made by the hive
// generator and hivexregedit; writes read back by hivexregedit.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "common/text.h"
#include "config/registry/raw_reg_key.h"
#include "file/posix_dir.h"
#include "image_support.h"
#include "os_inspection/offline_registry.h"

using namespace qzv;
using OsInspectionTest::Capture;
using OsInspectionTest::MakeTempDir;
using OsInspectionTest::RunShell;
using OsInspectionTest::ScriptDir;

namespace {

// Every test shares this list through the log hook, so a test empties it just before the call
// whose records it wants to count.
std::vector<std::string> g_offlineTrace;
void CaptureOfflineRecord(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
    g_offlineTrace.push_back(Common::Utf16ToUtf8(text ? text : u""));
}

// Current is 2, so ControlSet002 is the set in use. The hex data is UTF-16LE: 41,00,62,00,00,00 is
// "Ab" with its NUL. Short has the DWORD type but holds only two bytes.
const char kSystem[] =
    "Windows Registry Editor Version 5.00\n\n"
    "[\\Select]\n\"Current\"=dword:00000002\n\"Text\"=hex(1):32,00,00,00\n\n"
    "[\\ControlSet001]\n\n"
    "[\\ControlSet002]\n\n"
    "[\\ControlSet002\\Control]\n"
    "\"Name\"=hex(1):41,00,62,00,00,00\n"
    "\"List\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"
    "\"Path\"=hex(2):25,00,58,00,25,00,00,00\n"
    "\"Number\"=dword:00000007\n"
    "\"Short\"=hex(4):07,00\n\n";

// Each test works on its own copy of the hive, so values written or retyped by one test cannot
// reach another.
class OfflineRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        g_offlineTrace.clear();
        // The old hooks are saved before any assertion can leave SetUp, because TearDown still
        // runs after a fatal failure here and puts saved_hooks_ back.
        saved_hooks_ = Common::SetLogHooks(Common::LogHooks{nullptr, nullptr, &CaptureOfflineRecord});
        // The hive is made once per run and copied for each test.
        static const std::string made = [] {
            const std::string folder = MakeTempDir();
            const std::string tools = ScriptDir() + "/../../config/hive";
            // The temporary stream is closed at the end of this statement, so the whole text is on
            // disk before the merge command reads it.
            std::ofstream(folder + "/system.reg") << kSystem;
            const bool ok =
                RunShell("python3 '" + tools + "/make_hives.py' empty '" + folder + "/SYSTEM' --minor 5") == 0 &&
                RunShell("python3 '" + tools + "/hive_oracle.py' merge '" + folder + "/SYSTEM' '" + folder +
                         "/system.reg'") == 0;
            // An empty name marks failure. The static keeps that result, so later tests in the run
            // also stop at the assertion below without running the tools again.
            return ok ? folder : std::string();
        }();
        ASSERT_FALSE(made.empty()) << "the SYSTEM hive could not be made";
        folder_ = MakeTempDir();
        ASSERT_EQ(RunShell("cp '" + made + "/SYSTEM' '" + folder_ + "/SYSTEM'"), 0);
    }
    void TearDown() override { Common::SetLogHooks(saved_hooks_); }
    // The folder object lives only for this call, while the returned key goes on being used after
    // it is gone.
    std::unique_ptr<Fdisk::RegKey> Open(bool read_only = false) {
        posix_dir folder(folder_);
        return RawRegKey::Open(&folder, u"SYSTEM", read_only);
    }
    // Reads the hive file through a separate tool, so writes are checked without the code under
    // test. The tests close their writable key first.
    std::string Exported() {
        return Capture("python3 '" + ScriptDir() + "/../../config/hive/hive_oracle.py' export '" + folder_ + "/SYSTEM'");
    }
    std::string folder_;
    Common::LogHooks saved_hooks_{};
};

TEST_F(OfflineRegistry, CurrentControlSetAndTypedReads) {
    auto root = Open();
    ASSERT_TRUE(root);
    std::unique_ptr<Fdisk::RegKey> set;
    ASSERT_TRUE(open_current_control_set(*root, set).IsEmpty());
    EXPECT_EQ(set->GetName(), u"ControlSet002");

    uint32_t number = 0;
    EXPECT_TRUE(read_dword_value(*set, u"Control", u"Number", number).IsEmpty());
    EXPECT_EQ(number, 7u);
    std::u16string text;
    EXPECT_TRUE(read_string_value(*set, u"Control", u"Name", text).IsEmpty());
    EXPECT_EQ(text, u"Ab");
    EXPECT_TRUE(read_string_value(*set, u"Control", u"List", text).IsEmpty());
    // The length is given because a plain literal would end at its first NUL: a, NUL, b, NUL, NUL
    // makes 5 units.
    EXPECT_EQ(text, std::u16string(u"a\0b\0\0", 5));   // with its NUL separators
    EXPECT_TRUE(read_string_value(*set, u"Control", u"Path", text).IsEmpty());
    // The expandable text comes back as stored, with %X% not replaced.
    EXPECT_EQ(text, u"%X%");
    std::unique_ptr<Fdisk::RegKey> control = set->OpenKey(u"Control");
    EXPECT_TRUE(read_dword_value(*control, u"", u"Number", number).IsEmpty());   // the key itself

    struct Case {
        const char16_t* subkey;
        const char16_t* name;
        bool dword;
        uint32_t code;
        const char* trace;
    };
    // The rows tell three failures apart: a value of the wrong type for the reader, a value
    // missing from an existing key, and a missing key, where the trace names the key and not the
    // value.
    const Case failures[] = {
        {u"Control", u"Number", false, kErrorRegistryValueType, "Number registry value type is not desired"},
        {u"Control", u"Name", true, kErrorRegistryValueType, "Name registry value type is not desired"},
        {u"Control", u"Missing", true, kErrorRegistryValueOpen, "Unable to open Missing registry value"},
        {u"Control", u"Missing", false, kErrorRegistryValueOpen, "Unable to open Missing registry value"},
        {u"Nowhere", u"Number", true, kErrorRegistryKeyOpen, "Unable to open Nowhere registry key"},
    };
    for (const Case& c : failures) {
        g_offlineTrace.clear();
        // Both outputs get marker values, since a failed read must leave the caller's variable as
        // it was.
        number = 99;
        text = u"kept";
        const Common::Error error = c.dword ? read_dword_value(*set, c.subkey, c.name, number)
                                            : read_string_value(*set, c.subkey, c.name, text);
        EXPECT_EQ(error.Code(), c.code) << c.trace;
        EXPECT_EQ(number, 99u);
        EXPECT_EQ(text, u"kept");
        // This must stop the test on a wrong count, as the next line indexes the first record.
        ASSERT_EQ(g_offlineTrace.size(), 1u) << c.trace;
        EXPECT_NE(g_offlineTrace[0].find(c.trace), std::string::npos) << g_offlineTrace[0];
    }
    // A DW of 2 bytes reads offline from its first 4 bytes.
    EXPECT_TRUE(read_dword_value(*set, u"Control", u"Short", number).IsEmpty());
    // The loop left 99 in number, so 7 can only come from this read of the bytes 07,00.
    EXPECT_EQ(number, 7u);
}

TEST_F(OfflineRegistry, ControlSetThatIsNotThere) {
    {
        // The block closes the writable key before the external merge changes the same file.
        auto root = Open();
        // Writing text over the DWORD changes the value's type as well, which makes the lookup of
        // Current fail with the type error. The merge further down makes it a DWORD again, now 3,
        // a set that does not exist.
        ASSERT_TRUE(write_string_value(*root, u"Select", u"Current", u"x", kValueString).IsEmpty());
        std::unique_ptr<Fdisk::RegKey> set;
        EXPECT_EQ(open_current_control_set(*root, set).Code(), kErrorRegistryValueType);
        EXPECT_FALSE(set);
    }
    std::ofstream(folder_ + "/more.reg") << "Windows Registry Editor Version 5.00\n\n"
                                            "[\\Select]\n\"Current\"=dword:00000003\n\n";
    ASSERT_EQ(RunShell("python3 '" + ScriptDir() + "/../../config/hive/hive_oracle.py' merge '" + folder_ +
                       "/SYSTEM' '" + folder_ + "/more.reg'"),
              0);
    auto root = Open(true);
    std::unique_ptr<Fdisk::RegKey> set;
    g_offlineTrace.clear();
    EXPECT_EQ(open_current_control_set(*root, set).Code(), kErrorRegistryKeyOpen);
    ASSERT_EQ(g_offlineTrace.size(), 1u);
    EXPECT_NE(g_offlineTrace[0].find("Unable to open ControlSet003 registry key"), std::string::npos);
}

TEST_F(OfflineRegistry, WritesInEveryTextKind) {
    {
        // The key is destroyed at the end of this block, before Exported reads the file.
        auto root = Open();
        ASSERT_TRUE(root);
        EXPECT_TRUE(write_string_value(*root, u"ControlSet001", u"S", u"ab", kValueString).IsEmpty());
        EXPECT_TRUE(
            write_string_value(*root, u"ControlSet001", u"M", std::u16string(u"a\0b\0\0", 5), kValueMultiString)
                .IsEmpty());
        EXPECT_TRUE(write_string_value(*root, u"ControlSet001", u"E", u"%Y%", kValueExpandString).IsEmpty());
        // Only the three text kinds are accepted; other named kinds and numbers such as 6 and -1
        // give a write error and one record.
        for (int refused : {int(kValueDword), int(kValueQword), int(kValueBinary), 6, -1}) {
            g_offlineTrace.clear();
            EXPECT_EQ(write_string_value(*root, u"ControlSet001", u"N", u"1", refused).Code(), kErrorRegistryValueWrite);
            ASSERT_EQ(g_offlineTrace.size(), 1u);
            EXPECT_NE(g_offlineTrace[0].find("Unable to write N registry value"), std::string::npos);
        }
        // A missing key is reported and not created by the write.
        EXPECT_EQ(write_string_value(*root, u"Nowhere", u"S", u"x", kValueString).Code(), kErrorRegistryKeyOpen);
    }
    const std::string lines = Exported();
    // The writer adds the ending NUL to single strings: "ab" is stored as 6 bytes. The
    // multi-string below is stored as given, its 5 units making 10 bytes.
    EXPECT_NE(lines.find("V ControlSet001\tS\t1\t610062000000\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("V ControlSet001\tM\t7\t61000000620000000000\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("V ControlSet001\tE\t2\t2500590025000000\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\tN\t"), std::string::npos) << lines;

    auto read_only = Open(true);
    g_offlineTrace.clear();
    EXPECT_EQ(write_string_value(*read_only, u"ControlSet001", u"S", u"zz", kValueString).Code(),
              kErrorRegistryValueWrite);
    EXPECT_EQ(g_offlineTrace.size(), 1u);
}

TEST(MultiStringList, Operations) {
    // The 19 units include the second NUL after beta, which is the empty entry that cuts off
    // gamma.
    multi_string_list list(std::u16string(u"Alpha\0beta\0\0gamma\0\0", 19));
    ASSERT_EQ(list.Count(), 2u);   // ends at the first empty entry
    EXPECT_EQ(list.FindEqual(u"BETA", 0), 1);
    EXPECT_EQ(list.FindEqual(u"alpha", 1), -1);
    // A start index equal to the count finds nothing and is not an error.
    EXPECT_EQ(list.FindEqual(u"alpha", 2), -1);
    EXPECT_EQ(list.FindEqual(u"alpha", 0), 0);
    size_t offset = 0;
    // The offset is read as the place to start within an entry and written back as the place of
    // the match: "ta" is at 2 in "beta".
    EXPECT_EQ(list.FindContaining(u"TA", offset, 0), 1);
    EXPECT_EQ(offset, 2u);
    offset = 0;
    EXPECT_EQ(list.FindContaining(u"HA", offset, 0), 0);
    EXPECT_EQ(offset, 3u);
    offset = 4;   // the same offset for every entry
    EXPECT_EQ(list.FindContaining(u"a", offset, 0), 0);
    EXPECT_EQ(offset, 4u);
    offset = 5;
    // Offset 5 is the end of "Alpha" and past the end of "beta", so neither entry can match.
    EXPECT_EQ(list.FindContaining(u"a", offset, 0), -1);
    offset = 0;
    EXPECT_EQ(list.FindContaining(u"a", offset, 2), -1);

    list.Insert(u"Delta", 10);   // past the end: appended
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_EQ(list.FindEqual(u"DELTA", 0), 2);
    list.Insert(u"First", 0);
    EXPECT_EQ(list.Entry(0), u"First");
    EXPECT_EQ(list.FindEqual(u"first", 0), 0);
    // The count is cut to what is left: of First, Alpha, beta, Delta only the last two go, though
    // 5 were asked for.
    list.Erase(2, 5);            // from index 2 to the end
    EXPECT_EQ(list.Count(), 2u);
    list.Erase(2, 1);            // nothing at the count
    list.Erase(0, 0);            // nothing for 0 entries
    // Each entry carries its NUL and one more ends the list: 6 + 6 + 1 = 13 units. An empty list
    // joins to that last NUL alone.
    EXPECT_EQ(list.Join(), std::u16string(u"First\0Alpha\0\0", 13));
    EXPECT_EQ(multi_string_list(u"").Join(), std::u16string(1, u'\0'));
    // Folding touches ASCII letters only.
    multi_string_list wide(std::u16string(u"\u00C4x\0", 3));
    EXPECT_EQ(wide.FindEqual(u"\u00C4X", 0), 0);
    // U+00E4 is the small form of U+00C4, yet they stay different, while x and X matched above.
    EXPECT_EQ(wide.FindEqual(u"\u00E4x", 0), -1);
}

}  // namespace
