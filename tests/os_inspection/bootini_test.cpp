// boot.ini parser and editor over a text in memory: entry decoding, line
// rewrites, the saved default and time-out, the walk's rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "os_inspection/bootini.h"

using namespace qzv;

namespace {

// Runs the boot.ini parser against a string, so that a test can compare the complete text after an
// edit byte for byte. A test fills a MemoryFile, Parser wraps it in a MemoryStore for the code
// under test, and Entries walks the entry lines. The store works on the test's own MemoryFile, so
// edits show up there at once, along with the number of write attempts. That count separates an
// edit refused before writing from one whose write failed.
struct MemoryFile {
    std::string text;
    std::string loader;
    bool hasLoader = false;
    int writes = 0;
    bool failWrites = false;
};

// Holds a reference, not a copy: the MemoryFile must outlive the parser that owns this store. The
// tests ensure this by declaring the file first.
class MemoryStore : public bootini_store {
public:
    explicit MemoryStore(MemoryFile& file) : file_(file) {}
    bool Read(std::string& text) override {
        text = file_.text;
        return true;
    }
    bool Write(const std::string& text) override {
        // Counted before the failure check, so a failed write is still an attempt, while the text
        // keeps its old content.
        ++file_.writes;
        if (file_.failWrites) return false;
        file_.text = text;
        return true;
    }
    bool ReadLoader(std::string& bytes) override {
        // The bytes are handed over even when the answer is false, so a caller has to go by the
        // result and not by the string.
        bytes = file_.loader;
        return file_.hasLoader;
    }

private:
    MemoryFile& file_;
};

std::unique_ptr<nt_boot_parser> Parser(MemoryFile& file) {
    return create_bootini_parser(std::make_unique<MemoryStore>(file));
}

// Walks the iterator to its end and also checks that GetEntry gives null there. The entries are
// owned by the returned vector and outlive the iterator, so tests can edit one entry after another
// once the walk is over.
std::vector<std::unique_ptr<nt_boot_entry>> Entries(nt_boot_parser& parser) {
    std::vector<std::unique_ptr<nt_boot_entry>> entries;
    std::unique_ptr<nt_boot_iterator> it = parser.CreateIterator();
    for (; it->IsValid(); it->Next()) entries.push_back(it->GetEntry());
    EXPECT_EQ(it->GetEntry(), nullptr);
    return entries;
}

// Mixed-case paths, options and a drive path line in one text. Tests compare against it after a
// restore to show that the original bytes, letter case included, come back.
const char kXpText[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /noexecute=optin /fastdetect\r\n"
    "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r\n";

}  // namespace

TEST(BootIni, EntryOfAnUpperCaseArcPath) {
    MemoryFile file;
    file.text = "[operating systems]\r\nMULTI(0)DISK(0)RDISK(0)PARTITION(2)\\WINNT=\"Windows 2000\" /fastdetect\r\n";
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    nt_boot_entry& entry = *entries[0];
    // The path is lower-cased when read, while the description keeps its case.
    EXPECT_EQ(entry.GetLoaderPath(), "multi(0)disk(0)rdisk(0)partition(2)\\winnt");
    EXPECT_EQ(entry.GetSystemRoot(), u"winnt");
    EXPECT_EQ(entry.GetDescription(), u"Windows 2000");
    uint32_t value = 0;
    ASSERT_TRUE(entry.GetOsBiosDisk(value));
    // rdisk counts hard disks from 0 and BIOS numbers start at 0x80, so rdisk(0) reads as 0x80.
    EXPECT_EQ(value, 0x80u);
    ASSERT_TRUE(entry.GetOsPartitionNumber(value));
    EXPECT_EQ(value, 2u);
    EXPECT_TRUE(entry.IsNtLoaderEntry());
    EXPECT_FALSE(entry.IsDosPathEntry());
    EXPECT_FALSE(entry.GetOsDiskSignature(value));
    // The setter writes the whole lower-cased path back, so MULTI, DISK and WINNT change case
    // although just the partition number was set. Title and options stay as they were.
    ASSERT_TRUE(entry.SetOsPartitionNumber(3));
    EXPECT_EQ(file.text,
              "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(3)\\winnt=\"Windows 2000\" /fastdetect\r\n");
}

TEST(BootIni, LoaderDeviceAndStartOperationsAnswerFalse) {
    MemoryFile file;
    file.text = kXpText;
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    ASSERT_EQ(entries.size(), 2u);
    nt_boot_entry& entry = *entries[0];
    // 7 is a marker: the checks at the end show that getters answering false leave their output
    // argument alone.
    uint32_t value = 7;
    uint64_t start = 7;
    EXPECT_FALSE(entry.GetLoaderBiosDisk(value));
    EXPECT_FALSE(entry.SetLoaderBiosDisk(0x81));
    EXPECT_FALSE(entry.GetLoaderDiskSignature(value));
    EXPECT_FALSE(entry.SetLoaderDiskSignature(1));
    EXPECT_FALSE(entry.GetOsPartitionStart(start));
    EXPECT_FALSE(entry.SetOsPartitionStart(63));
    EXPECT_FALSE(entry.GetLoaderPartitionStart(start));
    EXPECT_FALSE(entry.SetLoaderPartitionStart(63));
    EXPECT_FALSE(entry.GetLoaderPartitionNumber(value));
    EXPECT_FALSE(entry.SetLoaderPartitionNumber(1));
    EXPECT_FALSE(entry.IsLegacyLoaderEntry());
    EXPECT_FALSE(parser->SetBootOnceEntry(entry));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(file.writes, 0);
}

TEST(BootIni, DrivePathEntries) {
    struct Case {
        const char* line;
        const char16_t* bootSectorFile;
        bool dosPath;
        const char16_t* systemRoot;
    };
    // A bare root stands for bootsect.dos in that root, and a longer path names the boot sector
    // file itself. Without the backslash the line is no drive path, yet its text still comes back
    // as the system root. An empty line counts as an entry with empty values.
    const Case cases[] = {
        {"C:\\=\"Windows 98\"", u"c:\\bootsect.dos", true, u"c:\\"},
        {"C:\\BOOTSECT.W98=\"Windows 98\"", u"c:\\bootsect.w98", true, u"c:\\bootsect.w98"},
        {"C:=\"No backslash\"", u"", false, u"c:"},
        {"", u"", false, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        MemoryFile file;
        file.text = std::string("[operating systems]\n") + c.line + "\n";
        auto parser = Parser(file);
        auto entries = Entries(*parser);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->GetBootSectorFile(), c.bootSectorFile);
        EXPECT_EQ(entries[0]->IsDosPathEntry(), c.dosPath);
        EXPECT_FALSE(entries[0]->IsNtLoaderEntry());
        EXPECT_EQ(entries[0]->GetSystemRoot(), c.systemRoot);
    }
}

TEST(BootIni, SignatureEntries) {
    MemoryFile file;
    file.text = "[operating systems]\nsignature(8b4c3f2e)disk(0)rdisk(1)partition(1)\\WINDOWS=\"XP\" /fastdetect\n";
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    ASSERT_EQ(entries.size(), 1u);
    uint32_t value = 0;
    EXPECT_TRUE(entries[0]->IsNtLoaderEntry());
    ASSERT_TRUE(entries[0]->GetOsDiskSignature(value));
    // The signature is read as hexadecimal, without a 0x prefix in the file.
    EXPECT_EQ(value, 0x8B4C3F2Eu);
    ASSERT_TRUE(entries[0]->GetOsBiosDisk(value));
    // rdisk(1) gives 0x80 + 1 = 0x81; the signature in front does not change how the disk number
    // is read.
    EXPECT_EQ(value, 0x81u);
    ASSERT_TRUE(entries[0]->SetOsDiskSignature(0x1234ABCD));
    // Signature digits are written in upper case while the rest of the path turns to lower case.
    EXPECT_EQ(file.text, "[operating systems]\nsignature(1234ABCD)disk(0)rdisk(1)partition(1)\\windows=\"XP\" /fastdetect\n");
    // A BIOS number below the first hard disk has no rdisk form.
    const int writes = file.writes;
    EXPECT_FALSE(entries[0]->SetOsBiosDisk(0x7F));
    EXPECT_EQ(file.writes, writes);
    // A path without the component is refused without a write.
    MemoryFile plain;
    plain.text = "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\n";
    auto other = Parser(plain);
    auto more = Entries(*other);
    EXPECT_FALSE(more[0]->SetOsDiskSignature(1));
    EXPECT_EQ(plain.writes, 0);
    // Half a signature path is no NT loader entry.
    MemoryFile half;
    // This path lacks both disk() and partition(), so having a signature and an rdisk is not
    // enough.
    half.text = "[operating systems]\nsignature(1)rdisk(0)\\WINDOWS=\"XP\"\n";
    auto third = Parser(half);
    EXPECT_FALSE(Entries(*third)[0]->IsNtLoaderEntry());
}

TEST(BootIni, TwoSettersInARowKeepOptionsAndQuote) {
    MemoryFile file;
    // The numbers are picked to grow: rdisk(9) to rdisk(10) and partition(1) to partition(12) add
    // one character each. The default line stands above the entry and grows too, so the first edit
    // moves the start of the entry's line as well as its quote. The second setter has to work from
    // the moved positions.
    file.text = "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(9)partition(1)\\WINDOWS\r\n"
                "[operating systems]\r\nmulti(0)disk(0)rdisk(9)partition(1)\\WINDOWS=\"XP\" /fastdetect /noguiboot\r\n";
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    // 0x80 + 10 is written as rdisk(10), in decimal.
    ASSERT_TRUE(entries[0]->SetOsBiosDisk(0x80 + 10));
    ASSERT_TRUE(entries[0]->SetOsPartitionNumber(12));
    EXPECT_EQ(file.text,
              "[boot loader]\r\ndefault=multi(0)disk(0)rdisk(10)partition(12)\\windows\r\n"
              "[operating systems]\r\nmulti(0)disk(0)rdisk(10)partition(12)\\windows=\"XP\" /fastdetect /noguiboot\r\n");
    // The default followed the entry it named.
    auto fresh = parser->GetDefaultEntry();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->GetLoaderPath(), "multi(0)disk(0)rdisk(10)partition(12)\\windows");
}

TEST(BootIni, EditsOfOneEntryLeaveTheOthersLines) {
    MemoryFile file;
    file.text = kXpText;
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    ASSERT_EQ(entries.size(), 2u);
    // Going from 1 to 10 and then to 2 makes the text longer and then shorter again. The default
    // line and the first entry both change length, so the second entry's line moves by two
    // characters and back.
    ASSERT_TRUE(entries[0]->SetOsPartitionNumber(10));
    ASSERT_TRUE(entries[0]->SetOsPartitionNumber(2));
    EXPECT_EQ(entries[1]->GetDescription(), u"Recovery Console");
    // The second entry's line record moved with the edits of the first.
    EXPECT_FALSE(entries[1]->SetOsPartitionNumber(4));
    const std::string expected =
        "[boot loader]\r\n"
        "timeout=30\r\n"
        "default=multi(0)disk(0)rdisk(0)partition(2)\\windows\r\n"
        "[operating systems]\r\n"
        "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"Microsoft Windows XP Professional\" /noexecute=optin /fastdetect\r\n"
        "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r\n";
    EXPECT_EQ(file.text, expected);
}

TEST(BootIni, DefaultAndTimeoutSaveAndRestore) {
    MemoryFile file;
    file.text = kXpText;
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    // The old default is kept word for word, capitals included, in a line right below the new one.
    // The new default is the entry's lower-cased loader path. Keeping the old text unchanged is
    // what lets the restore give back identical bytes.
    ASSERT_TRUE(parser->SetDefaultEntrySaved(*entries[1]));
    ASSERT_TRUE(parser->SetTimeoutSaved(5));
    EXPECT_EQ(file.text,
              "[boot loader]\r\n"
              "timeout=5\r\n"
              "corvanetimeout=30\r\n"
              "default=c:\\cmdcons\\bootsect.dat\r\n"
              "corvanedefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
              "[operating systems]\r\n"
              "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /noexecute=optin /fastdetect\r\n"
              "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\r\n");
    // The lower-case default still finds the upper-case CMDCONS line, since paths are compared
    // without regard to case.
    auto current = parser->GetDefaultEntry();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->GetDescription(), u"Recovery Console");
    ASSERT_TRUE(parser->RestoreDefaultEntry());
    ASSERT_TRUE(parser->RestoreTimeout());
    EXPECT_EQ(file.text, kXpText);
    // A second restore finds no saved copy.
    const int writes = file.writes;
    // The first restore removed the saved lines, so this one answers false before it reaches the
    // store.
    EXPECT_FALSE(parser->RestoreDefaultEntry());
    EXPECT_FALSE(parser->RestoreTimeout());
    EXPECT_EQ(file.writes, writes);
}

TEST(BootIni, SavingWithoutACurrentValue) {
    MemoryFile file;
    file.text = "[boot loader]\ncorvanedefault=old\ntimeout=3\n[operating systems]\nC:\\=\"DOS\"\n";
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    // There is no default line to replace, so the answer is false. The text changes all the same:
    // the stale saved copy is dropped, so a later restore cannot bring back "old".
    EXPECT_FALSE(parser->SetDefaultEntrySaved(*entries[0]));
    EXPECT_EQ(file.text, "[boot loader]\ntimeout=3\n[operating systems]\nC:\\=\"DOS\"\n");
    EXPECT_EQ(parser->GetDefaultEntry(), nullptr);
}

TEST(BootIni, RestoreTimeoutWithoutSavedCopyWritesNothing) {
    MemoryFile file;
    file.text = kXpText;
    auto parser = Parser(file);
    // kXpText holds live values but no saved ones; the live values must stay untouched and no
    // write may be attempted.
    EXPECT_FALSE(parser->RestoreTimeout());
    EXPECT_FALSE(parser->RestoreDefaultEntry());
    EXPECT_EQ(file.writes, 0);
    EXPECT_EQ(file.text, kXpText);
}

TEST(BootIni, SetTimeoutChangesEveryLineAndAFailedWriteAnswersFalse) {
    MemoryFile file;
    // Heading and key match in any letter case, and both timeout lines are changed. Spaces around
    // the equals sign and after the number survive.
    file.text = "[Boot Loader]\ntimeout = 30 \nTIMEOUT=30\n[operating systems]\n";
    auto parser = Parser(file);
    ASSERT_TRUE(parser->SetTimeout(7));
    EXPECT_EQ(file.text, "[Boot Loader]\ntimeout = 7 \nTIMEOUT=7\n[operating systems]\n");
    // A false answer therefore does not always mean a failed write; a value already in place gives
    // it too.
    EXPECT_FALSE(parser->SetTimeout(7));   // nothing changes
    file.failWrites = true;
    EXPECT_FALSE(parser->SetTimeout(9));
    // The refused 9 never reaches the file, which still holds 7.
    EXPECT_EQ(file.text, "[Boot Loader]\ntimeout = 7 \nTIMEOUT=7\n[operating systems]\n");
}

TEST(BootIni, WalkSkipsCommentsAndStopsAtTheNextHeading) {
    MemoryFile file;
    // Comment lines yield no entry, before the first one as well as at the top. The blank line
    // between the two systems does yield one, and the [other] heading ends the walk, so C:\X is
    // not seen: three entries in total.
    file.text = "; head comment\n[operating systems]\n  ; first comment\n; second\nC:\\=\"DOS\"\n\n"
                "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\n[other]\nC:\\X=\"no\"\n";
    auto parser = Parser(file);
    auto entries = Entries(*parser);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]->GetDescription(), u"DOS");
    EXPECT_FALSE(entries[1]->IsNtLoaderEntry());
    EXPECT_FALSE(entries[1]->IsDosPathEntry());
    EXPECT_EQ(entries[1]->GetLoaderPath(), "");
    EXPECT_TRUE(entries[2]->IsNtLoaderEntry());
}

TEST(BootIni, TextsWithoutSectionOrFinalLineEnd) {
    {
        MemoryFile file;
        file.text = "[boot loader]\ndefault=x\n";
        auto parser = Parser(file);
        // Without an [operating systems] heading the walk is over before it starts, and default=x
        // has no entry to match.
        EXPECT_FALSE(parser->CreateIterator()->IsValid());
        EXPECT_EQ(parser->GetDefaultEntry(), nullptr);
    }
    {
        MemoryFile file;
        // Line ends are mixed here, and the last line ends in a space and a lone carriage return.
        // Neither spoils the description, and the edit leaves both as they are.
        file.text = "[boot loader]\ntimeout=1\r\n[operating systems]\r\nC:\\=\"DOS\" \r";
        auto parser = Parser(file);
        auto entries = Entries(*parser);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->GetDescription(), u"DOS");
        ASSERT_TRUE(parser->SetTimeoutSaved(2));
        EXPECT_EQ(file.text, "[boot loader]\ntimeout=2\r\ncorvanetimeout=1\r\n[operating systems]\r\nC:\\=\"DOS\" \r");
    }
    {
        // The saved copy of a last line without a line end gets a line of its own.
        MemoryFile file;
        file.text = "[boot loader]\ntimeout=4";
        auto parser = Parser(file);
        ASSERT_TRUE(parser->SetTimeoutSaved(2));
        // The added break is a carriage return and line feed although the heading ends in a line
        // feed alone. The last line still has no line end, and the restore takes the added break
        // away again.
        EXPECT_EQ(file.text, "[boot loader]\ntimeout=2\r\ncorvanetimeout=4");
        ASSERT_TRUE(parser->RestoreTimeout());
        EXPECT_EQ(file.text, "[boot loader]\ntimeout=4");
    }
}

TEST(BootIni, NumberingConventionFromTheLoaderVersion) {
    struct Case {
        bool hasLoader;
        const char* bytes;
        int convention;
    };
    // The text is found in any letter case and at any position, and the major version decides: 4
    // and 5 give Nt4, 3 gives Nt3. Version 6, a text cut off after the V and an absent loader all
    // give Other.
    const Case cases[] = {
        {true, "xxOS Loader V5.1yy", kNumberingNt4},
        {true, "os loader v4.00", kNumberingNt4},
        {true, "OS LOADER V3.51", kNumberingNt3},
        {true, "OS Loader V6", kNumberingOther},
        {true, "OS Loader V", kNumberingOther},
        {false, "", kNumberingOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        MemoryFile file;
        file.loader = c.bytes;
        file.hasLoader = c.hasLoader;
        EXPECT_EQ(Parser(file)->GetNumberingConvention(), c.convention);
    }
}

TEST(BootIni, DefaultEntryMatchesWithoutRegardToCase) {
    // Key, spacing and path all differ in form from the entry line, and the matching entry comes
    // second, so taking the first entry by mistake would return DOS.
    MemoryFile file;
    file.text = "[boot loader]\nDEFAULT = MULTI(0)DISK(0)RDISK(0)PARTITION(1)\\windows\n"
                "[operating systems]\nC:\\=\"DOS\"\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\n";
    auto parser = Parser(file);
    auto entry = parser->GetDefaultEntry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->GetDescription(), u"XP");
}
