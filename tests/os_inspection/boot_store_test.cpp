// The boot store over hive files made by the hive generator and hivexregedit
// (scripts/make_bcd.py), edits read back by hivexregedit.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "common/text.h"
#include "config/registry/raw_reg_key.h"
#include "file/posix_dir.h"
#include "image_support.h"
#include "os_inspection/vista_boot_store.h"

using namespace qzv;
using OsInspectionTest::Capture;
using OsInspectionTest::MakeTempDir;
using OsInspectionTest::RunShell;
using OsInspectionTest::ScriptDir;

namespace {

const char16_t kSeven[] = u"{11111111-1111-1111-1111-111111111111}";
const char16_t kLegacy[] = u"{22222222-2222-2222-2222-222222222222}";
const char16_t kUpper[] = u"{33333333-3333-3333-3333-333333333333}";
const std::string kManagerPath = "Objects\\{9dea862c-5cdd-4e70-acc1-f32b344d4795}\\Elements\\";

std::vector<std::string> g_trace;
// Installed as the log hook for records. It keeps the text as passed and drops the arguments, so
// Traced can look for fixed parts of a message but not for values filled into it.
void CaptureRecord(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
    g_trace.push_back(Common::Utf16ToUtf8(text ? text : u""));
}

// Tests edit their own copies of a generated store through a parser and read the file back with
// Stored, outside the code under test. Log text is collected in g_trace, and the log hooks found
// at the start are put back afterwards.
class BootStore : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        saved_hooks_ = Common::SetLogHooks(Common::LogHooks{nullptr, nullptr, &CaptureRecord});
    }
    void TearDown() override {
        Common::SetLogHooks(saved_hooks_);
        set_live_boot_store_opener(nullptr);
    }
    // A root folder made by make_bcd.py: each kind once per run, copied.
    std::string Make(const std::string& kind) {
        // Static, so the Python generator runs once for a kind in the whole run; an empty string
        // marks a kind not made yet.
        static std::map<std::string, std::string> made;
        std::string& cached = made[kind];
        if (cached.empty()) {
            cached = MakeTempDir();
            // EXPECT and not ASSERT: a fatal check returns without a value and does not compile in
            // a function that returns one.
            EXPECT_EQ(RunShell("python3 '" + ScriptDir() + "/make_bcd.py' '" + cached + "' " + kind), 0) << kind;
        }
        const std::string folder = MakeTempDir();
        // The trailing "/." copies the contents and not the folder itself. Working on a copy keeps
        // one test's edits out of the next.
        EXPECT_EQ(RunShell("cp -a '" + cached + "/.' '" + folder + "/'"), 0);
        return folder;
    }
    std::unique_ptr<nt_boot_parser> Parser(const std::string& folder, bool read_only,
                                           const boot_store_partition* partition = nullptr) {
        // Lives for the factory call alone; the parser is used after it is gone.
        posix_dir root(folder);
        return create_vista_boot_parser(&root, read_only, partition);
    }
    // "Element" (or another value) of an element as hivexregedit reads it:
    // "<type> <hex>", empty when absent.
    std::string Stored(const std::string& folder, const std::string& element_path, const char* value = "Element") {
        // One export per state of the file.
        const std::string hive = folder + "/Boot/BCD";
        // Modification time, with its fraction, and size. When one of them or the path differs
        // from the last call, the hive is exported again; otherwise several values are read from
        // one export.
        const std::string state = Capture("stat -c '%Y.%y %s' '" + hive + "'");
        if (state != exported_state_ || hive != exported_hive_) {
            exported_ = Capture("python3 '" + ScriptDir() + "/../../config/hive/hive_oracle.py' export '" + hive + "'");
            exported_state_ = state;
            exported_hive_ = hive;
        }
        const std::string& lines = exported_;
        // An exported value is one line: V, a space and the path, then value name, type and hex
        // bytes, set off by tabs. The tab before the name keeps "Element" from matching
        // "CorvaneElement". What is left, such as 3, tab, 0500000000000000, is returned with a
        // space for the tab.
        const std::string wanted = "V " + element_path + "\t" + value + "\t";
        const size_t at = lines.find(wanted);
        if (at == std::string::npos) return "";
        const size_t end = lines.find('\n', at);
        std::string rest = lines.substr(at + wanted.size(), end - at - wanted.size());
        const size_t tab = rest.find('\t');
        return rest.substr(0, tab) + " " + rest.substr(tab + 1);
    }
    // Looks through the records since g_trace was last cleared, so a test clears it before the
    // call whose message it wants.
    bool Traced(const std::string& part) const {
        for (const std::string& line : g_trace)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // Null when no entry has the id, and also when the parser has no store and so gives no
    // iterator.
    std::unique_ptr<nt_boot_entry> Find(nt_boot_parser& parser, const std::u16string& id) {
        auto it = parser.CreateIterator();
        for (; it && it->IsValid(); it->Next()) {
            auto entry = it->GetEntry();
            if (static_cast<vista_bmgr_entry_impl&>(*entry).Identifier() == id) return entry;
        }
        return nullptr;
    }
    Common::LogHooks saved_hooks_{};
    std::string exported_, exported_state_, exported_hive_;
};

// Low byte first, cut or filled with zeros to the given number of bytes: Hex(0x1FF, 8) gives
// "ff01000000000000".
std::string Hex(uint64_t value, int bytes) {
    std::string text;
    char part[4];
    for (int i = 0; i < bytes; ++i, value >>= 8) {
        std::snprintf(part, sizeof part, "%02x", unsigned(value & 0xFF));
        text += part;
    }
    return text;
}

// Two results are told apart: no parser at all when bootmgr is missing or empty or Boot\BCD is
// missing, and a parser whose iterator and default entry are null when the file is there but is no
// hive.
TEST_F(BootStore, WhatTheFactoryTakes) {
    EXPECT_FALSE(create_vista_boot_parser(nullptr, true));
    EXPECT_FALSE(Parser(Make("no-bootmgr"), true));
    EXPECT_FALSE(Parser(Make("empty-bootmgr"), true));
    const std::string none = MakeTempDir();
    RunShell("echo x > '" + none + "/bootmgr'");
    EXPECT_FALSE(Parser(none, true));   // no Boot\BCD
    auto parser = Parser(Make("store"), true);
    ASSERT_TRUE(parser);
    EXPECT_TRUE(dynamic_cast<vista_bmgr_parser_raw*>(parser.get()));
    EXPECT_EQ(parser->GetNumberingConvention(), 2);
    // A file that is no hive: still a parser, without a store.
    const std::string broken = Make("store");
    RunShell("head -c 8192 /dev/zero > '" + broken + "/Boot/BCD'");
    auto empty = Parser(broken, false);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->CreateIterator());
    EXPECT_FALSE(empty->GetDefaultEntry());
    EXPECT_FALSE(empty->SetTimeout(5));
}

TEST_F(BootStore, EntriesAndTheirDevices) {
    auto parser = Parser(Make("store"), true);
    ASSERT_TRUE(parser);
    std::vector<std::u16string> names;
    for (auto it = parser->CreateIterator(); it->IsValid(); it->Next()) names.push_back(it->GetEntry()->GetDescription());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Windows 7", u"Earlier Windows", u"Upper", u"Windows Boot Manager"}));

    auto seven = Find(*parser, kSeven);
    ASSERT_TRUE(seven);
    EXPECT_TRUE(seven->IsNtLoaderEntry());
    EXPECT_FALSE(seven->IsLegacyLoaderEntry());
    EXPECT_FALSE(seven->IsDosPathEntry());
    EXPECT_EQ(seven->GetBootSectorFile(), u"");
    EXPECT_EQ(seven->GetSystemRoot(), u"Windows");
    uint32_t value = 0;
    uint64_t start = 0;
    EXPECT_FALSE(seven->GetOsBiosDisk(value));
    EXPECT_FALSE(seven->SetLoaderBiosDisk(0x80));
    ASSERT_TRUE(seven->GetOsDiskSignature(value));
    EXPECT_EQ(value, 0x12345678u);
    ASSERT_TRUE(seven->GetOsPartitionStart(start));
    // The record holds bytes and the getter answers sectors: 0x20000200 / 512 is 0x100001.
    EXPECT_EQ(start, 0x20000200u / 512);
    EXPECT_FALSE(seven->GetOsPartitionNumber(value));   // kind 6
    ASSERT_TRUE(seven->GetLoaderPartitionStart(start));
    EXPECT_EQ(start, 2048u);
    // 88 record bytes (0..87 with the fields written over) and the root.
    const std::string path = seven->GetLoaderPath();
    EXPECT_EQ(path.size(), 176u + 8u);
    // The generator fills the record with each byte's own index; kind, location and signature are
    // then written over it, so bytes the fields do not cover can be recognised.
    EXPECT_EQ(path.substr(0, 8), "00010203");
    // Digit 32 is byte 16, the kind; digit 112 is byte 56, the signature 0x12345678 low byte
    // first.
    EXPECT_EQ(path.substr(32, 8), "06000000");
    EXPECT_EQ(path.substr(112, 8), "78563412");
    EXPECT_EQ(path.substr(176), "\\Windows");

    auto legacy = Find(*parser, kLegacy);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->IsLegacyLoaderEntry());
    EXPECT_FALSE(legacy->IsNtLoaderEntry());
    // A record of kind 2 names the partition by number, so a start cannot be read from it; kind 6
    // is the reverse.
    EXPECT_FALSE(legacy->GetLoaderPartitionStart(start));   // kind 2
    ASSERT_TRUE(legacy->GetLoaderPartitionNumber(value));
    EXPECT_EQ(value, 3u);
    ASSERT_TRUE(legacy->GetLoaderDiskSignature(value));
    EXPECT_EQ(value, 0x0BADCAFEu);
    EXPECT_FALSE(legacy->GetOsDiskSignature(value));        // no OS device
    EXPECT_EQ(legacy->GetLoaderPath(), "");

    auto upper = Find(*parser, kUpper);
    ASSERT_TRUE(upper);
    EXPECT_TRUE(upper->IsNtLoaderEntry());                  // the alternative path, in any case
    ASSERT_TRUE(upper->GetOsPartitionStart(start));
    // 0x100100 is 2048 sectors and 256 bytes, so 2048 is expected.
    EXPECT_EQ(start, 0x100100u / 512);                      // the whole sectors below it
    EXPECT_EQ(upper->GetLoaderPath().substr(176), "Windows");

    auto standard = parser->GetDefaultEntry();
    ASSERT_TRUE(standard);
    EXPECT_EQ(standard->GetDescription(), u"Windows 7");
}

// Edits three entries through one parser, closes it and compares whole records, so a setter that
// touched bytes beside its own field would be noticed.
TEST_F(BootStore, DeviceRecordsWrittenBack) {
    const std::string folder = Make("store");
    const std::string seven = "Objects\\" + Common::Utf16ToUtf8(kSeven) + "\\Elements\\";
    const std::string upper = "Objects\\" + Common::Utf16ToUtf8(kUpper) + "\\Elements\\";
    {
        auto parser = Parser(folder, false);
        ASSERT_TRUE(parser);
        auto entry = Find(*parser, kSeven);
        EXPECT_TRUE(entry->SetOsDiskSignature(0xA1B2C3D4));
        EXPECT_FALSE(entry->SetOsPartitionNumber(4));      // kind 6
        auto shifted = Find(*parser, kUpper);
        uint64_t start = 0;
        ASSERT_TRUE(shifted->GetOsPartitionStart(start));
        // Writing back the start just read is not neutral here: 2048 sectors become 0x100000
        // bytes, and the 0x100 left over is lost.
        EXPECT_TRUE(shifted->SetOsPartitionStart(start));  // an exact multiple of 512 now
        auto legacy = Find(*parser, kLegacy);
        EXPECT_TRUE(legacy->SetLoaderPartitionNumber(7));
        EXPECT_FALSE(legacy->SetOsDiskSignature(1));       // no OS device
    }
    std::string expected;
    for (int i = 0; i < 88; ++i) expected += Hex(uint64_t(i), 1);
    // Takes the offset in bytes and doubles it for the digits; the replaced part is as long as the
    // new one, so the record keeps its length.
    auto with = [](std::string record, size_t offset, const std::string& bytes) {
        record.replace(offset * 2, bytes.size(), bytes);
        return record;
    };
    // The 96-byte value is cut to the 88 bytes of the record.
    EXPECT_EQ(Stored(folder, seven + "21000001"),
              "3 " + with(with(with(expected, 16, Hex(6, 4)), 32, Hex(0x20000200, 8)), 56, Hex(0xA1B2C3D4, 4)));
    EXPECT_EQ(Stored(folder, upper + "21000001"),
              "3 " + with(with(with(expected, 16, Hex(6, 4)), 32, Hex(0x100000, 8)), 56, Hex(0x12345678, 4)));
    const std::string legacy = "Objects\\" + Common::Utf16ToUtf8(kLegacy) + "\\Elements\\";
    // A partition number takes four bytes at 32, not eight like a start: bytes 36 to 39 keep their
    // filling, 24 25 26 27.
    EXPECT_EQ(Stored(folder, legacy + "11000001"),
              "3 " + with(with(with(expected, 16, Hex(2, 4)), 32, Hex(7, 4)), 56, Hex(0x0BADCAFE, 4)));
}

TEST_F(BootStore, DefaultEntrySavedAndRestored) {
    const std::string folder = Make("store");
    const std::string element = kManagerPath + "23000003";
    // Type 1 is a registry string: UTF-16 with the low byte first, its terminating null included.
    const auto text = [](const std::u16string& id) {
        std::string hex;
        for (char16_t c : id + u'\0') hex += Hex(c, 2);
        return "1 " + hex;
    };
    {
        auto parser = Parser(folder, false);
        ASSERT_TRUE(parser);
        auto legacy = Find(*parser, kLegacy);
        auto upper = Find(*parser, kUpper);
        EXPECT_FALSE(parser->RestoreDefaultEntry());       // nothing saved
        // The default goes from kSeven to kLegacy, and the copy is kSeven; the next call makes the
        // default kUpper and overwrites the copy with kLegacy.
        ASSERT_TRUE(parser->SetDefaultEntrySaved(*legacy));
        ASSERT_TRUE(parser->SetDefaultEntrySaved(*upper)); // keeps only the default before this call
        EXPECT_EQ(static_cast<vista_bmgr_entry_impl&>(*parser->GetDefaultEntry()).Identifier(), kUpper);
    }
    EXPECT_EQ(Stored(folder, element), text(kUpper));
    EXPECT_EQ(Stored(folder, element, "CorvaneElement"), text(kLegacy));
    {
        auto parser = Parser(folder, false);
        // Restoring uses up the copy, so the second call finds nothing and answers false. The
        // default is now kLegacy, the last one saved, and not the kSeven the store began with.
        EXPECT_TRUE(parser->RestoreDefaultEntry());
        EXPECT_FALSE(parser->RestoreDefaultEntry());
        EXPECT_EQ(static_cast<vista_bmgr_entry_impl&>(*parser->GetDefaultEntry()).Identifier(), kLegacy);
        EXPECT_TRUE(parser->SetBootOnceEntry(*Find(*parser, kSeven)));
    }
    EXPECT_EQ(Stored(folder, element), text(kLegacy));
    EXPECT_EQ(Stored(folder, element, "CorvaneElement"), "");
    std::string sequence;
    // Type 7 is a list of strings: one null ends the id and a second one ends the list.
    for (char16_t c : std::u16string(kSeven) + u'\0' + u'\0') sequence += Hex(c, 2);
    EXPECT_EQ(Stored(folder, kManagerPath + "24000002"), "7 " + sequence);
}

TEST_F(BootStore, TimeoutSavedAndRestored) {
    const std::string folder = Make("store");
    const std::string element = kManagerPath + "25000004";
    {
        auto parser = Parser(folder, false);
        ASSERT_TRUE(parser->SetTimeoutSaved(5));
    }
    EXPECT_EQ(Stored(folder, element), "3 " + Hex(5, 8));
    EXPECT_EQ(Stored(folder, element, "CorvaneElement"), "3 " + Hex(30, 8));
    {
        auto parser = Parser(folder, false);
        EXPECT_TRUE(parser->RestoreTimeout());
        EXPECT_FALSE(parser->RestoreTimeout());
        // Above 255, so that more than the lowest byte is checked. A plain SetTimeout leaves no
        // copy behind.
        EXPECT_TRUE(parser->SetTimeout(0x1FF));
    }
    EXPECT_EQ(Stored(folder, element), "3 " + Hex(0x1FF, 8));
    EXPECT_EQ(Stored(folder, element, "CorvaneElement"), "");
}

// Entries can still be listed without the boot manager's object, but default, boot-once and
// timeout are its elements, so their calls answer false or null.
TEST_F(BootStore, NoBootManagerNoParserOperation) {
    auto parser = Parser(Make("no-manager"), false);
    ASSERT_TRUE(parser);
    auto it = parser->CreateIterator();
    ASSERT_TRUE(it);
    auto entry = it->GetEntry();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(parser->GetDefaultEntry());
    EXPECT_FALSE(parser->SetDefaultEntry(*entry));
    EXPECT_FALSE(parser->SetDefaultEntrySaved(*entry));
    EXPECT_FALSE(parser->SetBootOnceEntry(*entry));
    EXPECT_FALSE(parser->RestoreDefaultEntry());
    EXPECT_FALSE(parser->SetTimeout(1));
    EXPECT_FALSE(parser->SetTimeoutSaved(1));
    EXPECT_FALSE(parser->RestoreTimeout());
}

// A restore whose copy cannot be stored leaves the current and the saved
// value as they were and answers false.
TEST_F(BootStore, FailedRestoreKeepsBothValues) {
    const std::string folder = Make("store");
    {
        auto parser = Parser(folder, false);
        // Makes the copies that the read-only parser is then asked to restore; without them it
        // would answer false for having nothing to restore.
        ASSERT_TRUE(parser->SetDefaultEntrySaved(*Find(*parser, kLegacy)));
        ASSERT_TRUE(parser->SetTimeoutSaved(9));
    }
    const std::string before_default = Stored(folder, kManagerPath + "23000003");
    const std::string before_timeout = Stored(folder, kManagerPath + "25000004");
    {
        auto parser = Parser(folder, true);   // a store that refuses every change
        ASSERT_TRUE(parser);
        EXPECT_FALSE(parser->RestoreDefaultEntry());
        EXPECT_FALSE(parser->RestoreTimeout());
    }
    EXPECT_EQ(Stored(folder, kManagerPath + "23000003"), before_default);
    EXPECT_NE(Stored(folder, kManagerPath + "23000003", "CorvaneElement"), "");
    EXPECT_EQ(Stored(folder, kManagerPath + "25000004"), before_timeout);
    EXPECT_EQ(Stored(folder, kManagerPath + "25000004", "CorvaneElement"), "3 " + Hex(30, 8));
}

// A store whose "Element" values refuse every write, over a writable hive:
// the restore's copy fails while removals go through.
class RefusingValue : public Fdisk::RegValue {
public:
    explicit RefusingValue(std::unique_ptr<Fdisk::RegValue> inner) : inner_(std::move(inner)) {}
    Fdisk::NamedVars::Var Get(bool expand) override { return inner_->Get(expand); }
    // Refuses by name: "Element" cannot be written, while "CorvaneElement" is passed on, so a
    // restore fails at the step that puts the copy back.
    bool Set(const Fdisk::NamedVars::Var& value) override {
        return inner_->GetName() == u"Element" ? false : inner_->Set(value);
    }
    std::u16string GetName() override { return inner_->GetName(); }

private:
    std::unique_ptr<Fdisk::RegValue> inner_;
};

// Forwards to the key it owns and wraps the keys and named values it hands out, so that the
// refusal also holds further down the tree. Values listed through GetValues come unwrapped and are
// not refused.
class RefusingKey : public Fdisk::RegKey {
public:
    explicit RefusingKey(std::unique_ptr<Fdisk::RegKey> inner) : inner_(std::move(inner)) {}
    static std::unique_ptr<Fdisk::RegKey> Wrap(std::unique_ptr<Fdisk::RegKey> key) {
        return key ? std::make_unique<RefusingKey>(std::move(key)) : nullptr;
    }
    class Keys : public Fdisk::RegKey::KeyIterator {
    public:
        explicit Keys(std::unique_ptr<KeyIterator> inner) : inner_(std::move(inner)) {}
        void Prev() override { inner_->Prev(); }
        void Next() override { inner_->Next(); }
        bool IsValid() override { return inner_->IsValid(); }
        std::unique_ptr<Fdisk::RegKey> GetKey() override { return Wrap(inner_->GetKey()); }

    private:
        std::unique_ptr<KeyIterator> inner_;
    };
    std::u16string GetName() override { return inner_->GetName(); }
    std::unique_ptr<ValueIterator> GetValues() override { return inner_->GetValues(); }
    std::unique_ptr<KeyIterator> GetKeys() override { return std::make_unique<Keys>(inner_->GetKeys()); }
    std::unique_ptr<Fdisk::RegValue> GetValue(const std::u16string& name) override {
        return std::make_unique<RefusingValue>(inner_->GetValue(name));
    }
    std::unique_ptr<Fdisk::RegValue> FindValue(const std::u16string& name) override { return GetValue(name); }
    void DeleteValue(const std::u16string& name) override { inner_->DeleteValue(name); }
    std::unique_ptr<Fdisk::RegKey> CreateKey(const std::u16string& name, uint32_t unused) override {
        return Wrap(inner_->CreateKey(name, unused));
    }
    std::unique_ptr<Fdisk::RegKey> OpenKey(const std::u16string& name) override { return Wrap(inner_->OpenKey(name)); }
    void DeleteKey(const std::u16string& name) override { inner_->DeleteKey(name); }
    void ForceDeleteKey(const std::u16string& name, uint32_t view) override { inner_->ForceDeleteKey(name, view); }

private:
    std::unique_ptr<Fdisk::RegKey> inner_;
};

// A read-only store stops every change; here a removal would succeed. A restore that deleted the
// copy before, or in spite of, the failed write would lose the old value, and the comparisons with
// CorvaneElement would show it.
TEST_F(BootStore, FailedRestoreOfAWritableStoreLosesNothing) {
    const std::string folder = Make("store");
    {
        auto parser = Parser(folder, false);
        ASSERT_TRUE(parser->SetDefaultEntrySaved(*Find(*parser, kLegacy)));
        ASSERT_TRUE(parser->SetTimeoutSaved(9));
    }
    const std::string before_default = Stored(folder, kManagerPath + "23000003");
    const std::string saved_default = Stored(folder, kManagerPath + "23000003", "CorvaneElement");
    {
        posix_dir boot(folder + "/Boot");
        // Built directly on the wrapped root, because the factory opens the hive itself and would
        // leave no place for the wrapper.
        vista_bmgr_parser_base parser(RefusingKey::Wrap(RawRegKey::Open(&boot, u"BCD", false)));
        EXPECT_FALSE(parser.RestoreDefaultEntry());
        EXPECT_FALSE(parser.RestoreTimeout());
    }
    EXPECT_EQ(Stored(folder, kManagerPath + "23000003"), before_default);
    EXPECT_EQ(Stored(folder, kManagerPath + "23000003", "CorvaneElement"), saved_default);
    EXPECT_EQ(Stored(folder, kManagerPath + "25000004"), "3 " + Hex(9, 8));
    EXPECT_EQ(Stored(folder, kManagerPath + "25000004", "CorvaneElement"), "3 " + Hex(30, 8));
}

// ---- the running system's store ----------------------------------------------

std::string g_live_folder;   // the folder whose Boot\BCD plays the running system's store
// Reads g_live_folder at the time of the call, so a test can swap the store or, with an empty
// name, make the opening fail without installing another opener.
std::unique_ptr<Fdisk::RegKey> OpenTestLiveStore(bool read_only) {
    if (g_live_folder.empty()) return nullptr;
    posix_dir boot(g_live_folder + "/Boot");
    return RawRegKey::Open(&boot, u"BCD", read_only);
}

// The partition's own store is held open by the running system: the live
// store stands in only when its boot manager starts from this partition.
TEST_F(BootStore, LiveStoreOnlyForItsOwnPartition) {
    const std::string held = Make("locked");
    g_live_folder = Make("store");
    set_live_boot_store_opener(&OpenTestLiveStore);

    const boot_store_partition own{0x12345678, 2048, 0};
    for (bool read_only : {true, false}) {
        auto parser = Parser(held, read_only, &own);
        ASSERT_TRUE(parser) << read_only;
        EXPECT_TRUE(dynamic_cast<vista_bmgr_parser_win32*>(parser.get()));
        auto standard = parser->GetDefaultEntry();
        ASSERT_TRUE(standard);
        EXPECT_EQ(standard->GetDescription(), u"Windows 7");
    }

    struct Case {
        const char* what;
        boot_store_partition partition;
    };
    const Case others[] = {
        {"another start", {0x12345678, 4096, 0}},
        {"another disk", {0x12345679, 2048, 0}},
    };
    for (const Case& other : others) {
        g_trace.clear();
        EXPECT_FALSE(Parser(held, false, &other.partition)) << other.what;
        EXPECT_FALSE(Parser(held, true, &other.partition)) << other.what;
        EXPECT_TRUE(Traced("its boot manager is not on this partition")) << other.what;
    }
    g_trace.clear();
    // Without a partition there is nothing to compare, so the live store is refused although it
    // would open.
    EXPECT_FALSE(Parser(held, false));
    EXPECT_TRUE(Traced("the partition is not known"));
    g_live_folder.clear();
    g_trace.clear();
    EXPECT_FALSE(Parser(held, false, &own));
    EXPECT_TRUE(Traced("does not open"));
}

TEST_F(BootStore, DeviceRecordNamesAPartition) {
    BootDeviceRecord record{};
    record.kind = kDeviceByStart;
    record.location_low = 0x00100000;
    record.location_high = 1;
    record.disk_signature = 0xCAFE;
    // The two halves make one byte position, 0x100100000, which is sector 8390656.
    const uint64_t sectors = ((uint64_t(1) << 32) | 0x00100000) / 512;
    EXPECT_TRUE(device_record_names(record, {0xCAFE, sectors, 0}));
    EXPECT_FALSE(device_record_names(record, {0xCAFE, sectors + 1, 0}));
    EXPECT_FALSE(device_record_names(record, {0xCAFF, sectors, 0}));
    // One byte past a sector boundary: the match has to be exact here, whereas GetOsPartitionStart
    // rounds down.
    record.location_low = 0x00100001;   // no whole sector
    EXPECT_FALSE(device_record_names(record, {0xCAFE, sectors, 0}));
    // location_high is still 1 from above and does not spoil the match: a number is compared with
    // location_low alone, and the partition's start is not looked at.
    record.kind = kDeviceByNumber;
    record.location_low = 2;
    EXPECT_TRUE(device_record_names(record, {0xCAFE, 0, 2}));
    EXPECT_FALSE(device_record_names(record, {0xCAFE, 0, 3}));
    // A kind that is neither of the two names no partition, even when number and signature fit.
    record.kind = 5;
    EXPECT_FALSE(device_record_names(record, {0xCAFE, 0, 2}));
}

}  // namespace
