// The installation registry repair over a fake old and new layout: hives made
// by the hive generator and hivexregedit --merge, the repaired hives exported
// by hivexregedit and compared with the expected .reg text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "common/text.h"
#include "config/registry/raw_reg_key.h"
#include "fake_model.h"
#include "file/posix_dir.h"
#include "image_support.h"
#include "os_inspection/live_hives.h"
#include "os_inspection/registry_repair.h"

using namespace qzv;
using OsInspectionTest::Capture;
using OsInspectionTest::FakeDisk;
using OsInspectionTest::FakeMachine;
using OsInspectionTest::FakePartition;
using OsInspectionTest::MakeTempDir;
using OsInspectionTest::RunShell;
using OsInspectionTest::ScriptDir;

namespace {

// ---- .reg text -------------------------------------------------------------------

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, "%02x", unsigned(uint8_t(bytes[i])));
        if (i) out += ",";
        out += two;
    }
    return out;
}
// A text value as the hive holds it: UTF-16LE with one NUL.
std::string Sz(const std::string& name, const std::string& text) {
    std::string bytes;
    for (char c : text) bytes += std::string{c, '\0'};
    bytes += std::string(2, '\0');
    return "\"" + name + "\"=hex(1):" + Hex(bytes) + "\n";
}
std::string Dw(const std::string& name, uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return "\"" + name + "\"=dword:" + text + "\n";
}
std::string Bin(const std::string& name, const std::string& bytes) {
    std::string escaped;
    for (char c : name) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return "\"" + escaped + "\"=hex:" + Hex(bytes) + "\n";
}
std::string Key(const std::string& path) { return "\n[\\" + path + "]\n"; }
std::string Le32(uint32_t v) {
    std::string b;
    for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
    return b;
}
std::string Le64(uint64_t v) { return Le32(uint32_t(v)) + Le32(uint32_t(v >> 32)); }
std::string Basic(uint32_t signature, uint64_t byte_offset) { return Le32(signature) + Le64(byte_offset); }
std::string Dmio(const Guid16& guid) { return "DMIO:ID:" + std::string(guid.begin(), guid.end()); }

const char kClass[] = "ControlSet00%d\\Control\\Class\\{71A27CDD-812A-11D0-BEC7-08002BE2092F}";
const char kDriverOf[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}\\";

std::string ClassKey(int set) {
    char text[128];
    std::snprintf(text, sizeof text, kClass, set);
    return text;
}
std::string VolumeKey(int set, const std::string& instance) {
    return "ControlSet00" + std::to_string(set) + "\\Enum\\STORAGE\\Volume\\" + instance;
}
std::string Instance(const std::string& driver_number, const std::string& label) {
    return Sz("Driver", kDriverOf + driver_number) + Sz("Label", label);
}

// GUIDs in their on-disk layout and as the instance names print them.
const Guid16 kOldDynamic = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kOldDynamicName[] = "1&3735c57b&0&LDM#{33221100-5544-7766-8899-aabbccddeeff}";
const Guid16 kNewDynamic = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10};
const char kNewDynamicName[] = "1&3735c57b&0&LDM#{04030201-0605-0807-090a-0b0c0d0e0f10}";
const Guid16 kGroup = {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xC0, 0xC1,
                       0xD0, 0xD1, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5};
const char kGroupText[] = "a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5";

std::string BasicName(const char* fields) { return std::string("1&30a96598&0&") + fields; }

FakePartition Part(uint64_t id, uint64_t origin, uint64_t start, uint64_t size, const Guid16& guid = Guid16{}) {
    FakePartition p;
    p.id = id;
    p.originId = origin;
    p.start = start;
    p.size = size;
    p.guid = guid;
    p.fileSystem = kFsNtfs;
    return p;
}
FakeDisk Disk(uint64_t id, uint32_t signature, std::vector<FakePartition> partitions) {
    FakeDisk d;
    d.id = id;
    d.signature = signature;
    d.partitions = std::move(partitions);
    return d;
}


// .reg text whose every key is preceded by its parents (hivexregedit makes
// a key only below an existing one).
std::string WithParents(const std::string& reg) {
    std::istringstream in(reg);
    std::set<std::string> made;
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.size() > 3 && line[0] == '[' && line.back() == ']') {
            const std::string path = line.substr(2, line.size() - 3);
            for (size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
                const std::string parent = path.substr(0, at);
                if (made.insert(parent).second) out += "[\\" + parent + "]\n\n";
            }
            made.insert(path);
        }
        out += line + "\n";
    }
    return out;
}

// Blocks (a key line and its value lines) sorted, and the values in each.
std::string SortedExport(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::vector<std::string>> blocks;
    std::string line, pending;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!pending.empty()) {
            line = pending + line;
            pending.clear();
        }
        if (!line.empty() && line.back() == '\\' && line[0] != '[') {
            pending = line.substr(0, line.size() - 1);
            continue;
        }
        if (line.empty() || line.rfind("Windows Registry Editor", 0) == 0) continue;
        if (line[0] == '[') blocks.emplace_back();
        if (blocks.empty()) blocks.emplace_back();
        blocks.back().push_back(line);
    }
    for (auto& block : blocks)
        if (block.size() > 1) std::sort(block.begin() + 1, block.end());
    std::sort(blocks.begin(), blocks.end());
    std::string out;
    for (const auto& block : blocks)
        for (const std::string& l : block) out += l + "\n";
    return out;
}

// The lines only one of two exports holds, for a readable failure.
std::string LineDifference(const std::string& actual, const std::string& expected) {
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    const std::multiset<std::string> a = lines(actual), e = lines(expected);
    std::string out;
    for (const std::string& line : a)
        if (!e.count(line)) out += "+ " + line + "\n";
    for (const std::string& line : e)
        if (!a.count(line)) out += "- " + line + "\n";
    return out;
}

std::vector<std::string> g_trace;
void CaptureRecord(uint32_t, uint32_t, uint32_t, const char16_t* text, const void* const*, uint32_t) {
    g_trace.push_back(Common::Utf16ToUtf8(text ? text : u""));
}

int g_live_opened = 0;
std::string g_live_folder;
std::unique_ptr<Fdisk::RegKey> OpenTestLiveHive(const std::u16string& name) {
    ++g_live_opened;
    posix_dir folder(g_live_folder);
    return RawRegKey::Open(&folder, name, false);
}
std::u16string RunningFromC() { return u"C:\\WINDOWS\\"; }

class RegistryRepair : public ::testing::Test {
protected:
    void SetUp() override {
        g_trace.clear();
        g_live_opened = 0;
        saved_hooks_ = Common::SetLogHooks(Common::LogHooks{nullptr, nullptr, &CaptureRecord});
        saved_seam_ = set_live_registry_seam(live_registry_seam{&OpenTestLiveHive, &RunningFromC});
        root_ = MakeTempDir();
        config_ = root_ + "/WINDOWS/SYSTEM32/CONFIG";
        ASSERT_EQ(RunShell("mkdir -p '" + config_ + "'"), 0);
        OsInspectionTest::WriteHostFile(root_ + "/WINDOWS/bootstat.dat", std::string(16, '\x20'));
    }
    void TearDown() override {
        set_live_registry_seam(saved_seam_);
        Common::SetLogHooks(saved_hooks_);
    }
    // A hive file made from .reg text: a copy of an empty hive from the
    // generator (made once per run), filled by hivexregedit --merge.
    static void MakeHive(const std::string& path, const std::string& reg) {
        static const std::string empty = [] {
            const std::string made = MakeTempDir() + "/empty";
            const std::string tools = ScriptDir() + "/../../config/hive";
            return RunShell("python3 '" + tools + "/make_hives.py' empty '" + made + "' --minor 5") == 0
                       ? made
                       : std::string();
        }();
        ASSERT_FALSE(empty.empty()) << "the hive generator failed";
        std::filesystem::copy_file(empty, path, std::filesystem::copy_options::overwrite_existing);
        std::ofstream(path + ".reg") << "Windows Registry Editor Version 5.00\n" << WithParents(reg) << "\n";
        ASSERT_EQ(RunShell("hivexregedit --merge '" + path + "' --prefix '\\' '" + path + ".reg'"), 0) << reg;
    }
    // hivexregedit --export, keys and the values of each key in sorted order.
    static std::string Export(const std::string& path) {
        const std::string text =
            Capture("PERL_UNICODE=SO LC_ALL=C.UTF-8 hivexregedit --export '" + path + "' '\\'");
        return SortedExport(text);
    }
    // The export of `path` against the export of a hive made from `reg`.
    void ExpectHive(const std::string& path, const std::string& reg) {
        const std::string expected_path = MakeTempDir() + "/expected";
        MakeHive(expected_path, reg);
        const std::string expected = Export(expected_path);
        ASSERT_FALSE(expected.empty());
        const std::string actual = Export(path);
        EXPECT_EQ(actual, expected) << LineDifference(actual, expected);
    }
    std::string BootStatus() {
        std::ifstream in(root_ + "/WINDOWS/bootstat.dat", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    Common::Error Repair(const std::shared_ptr<FakeMachine>& old_machine, const std::shared_ptr<FakeMachine>& machine,
                         size_t disk, size_t partition, partition_mapping_kind kind, bool caller_flag) {
        auto new_computer = OsInspectionTest::MakeComputer(machine);
        auto old_computer = OsInspectionTest::MakeComputer(old_machine);
        auto n = OsInspectionTest::MakePartition(machine, 0, disk, partition);
        auto n_disk = n->GetDisk();
        posix_dir root(root_);
        installation_repair in;
        in.newComputer = new_computer.get();
        in.oldComputer = old_computer.get();
        in.partition = n.get();
        in.disk = n_disk.get();
        in.mapping = kind;
        in.root = &root;
        in.systemRoot = u"WINDOWS";
        in.callerFlag = caller_flag;
        return RepairInstallation(in);
    }
    bool TraceHas(const std::string& text) const {
        for (const std::string& line : g_trace)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    std::string root_, config_;
    Common::LogHooks saved_hooks_{};
    live_registry_seam saved_seam_{};
};

// ---- a restored layout: copies moved, basic to dynamic and back ------------------------

// Old layout: disk 0x1234ABCD with C: (63, 2000 sectors), D: (4096, 8192),
// E: (16384, 4096); the easy-volume disk with F:, a dynamic volume.
std::shared_ptr<FakeMachine> OldLayout() {
    auto m = std::make_shared<FakeMachine>();
    m->computers.resize(1);
    m->computers[0].local = false;
    m->computers[0].disks = {
        Disk(10, 0x1234ABCD, {Part(101, 0, 63, 2000), Part(102, 0, 4096, 8192), Part(103, 0, 16384, 4096)}),
        Disk(20, 0, {Part(201, 0, 0, 4096, kOldDynamic)}),
    };
    return m;
}

// New layout: restored copies on disk 0x5555AAAA (C: in place, D: moved to
// 10240, F: now basic at 20480) and E: restored onto a dynamic volume.
std::shared_ptr<FakeMachine> RestoredLayout() {
    auto m = std::make_shared<FakeMachine>();
    m->computers.resize(1);
    m->computers[0].parameterGuid = kGroup;
    m->computers[0].parameterText = "WinDg0";
    m->computers[0].disks = {
        Disk(30, 0x5555AAAA, {Part(301, 101, 63, 2000), Part(302, 102, 10240, 8192), Part(304, 201, 20480, 4096)}),
        Disk(40, 0, {Part(401, 103, 0, 4096, kNewDynamic)}),
    };
    m->computers[0].disks[0].partitions[0].currentLetter = 'D';   // not the running system's C:
    return m;
}

const char kC[] = "Signature1234ABCDOffset7E00LengthFA000";
const char kD[] = "Signature1234ABCDOffset200000Length400000";
const char kShort[] = "Signature1234ABCDOffset200000Length100000";   // D:'s start, another length
const char kE[] = "Signature1234ABCDOffset800000Length200000";

std::string ClassKeys(int set, bool with_zero) {
    std::string reg;
    if (with_zero) reg += Key(ClassKey(set) + "\\0000") + Sz("Class", "Volume") + Dw("Flags", 5);
    reg += Key(ClassKey(set) + "\\0003") + Dw("Flags", 3);
    reg += Key(ClassKey(set) + "\\Properties") + Dw("Security", 1);
    return reg;
}

std::string RestoredSystemCommon() {
    std::string reg = Key("Select") + Dw("Current", 1);
    reg += ClassKeys(1, true);
    reg += Key(VolumeKey(1, BasicName(kC))) + Instance("0000", "c");
    reg += Key(VolumeKey(1, BasicName(kD))) + Instance("0001", "d");
    reg += Key(VolumeKey(1, BasicName(kShort))) + Instance("0002", "short");
    reg += Key(VolumeKey(1, BasicName(kE))) + Instance("0003", "e");
    reg += Key(VolumeKey(1, kOldDynamicName)) + Instance("0003", "f");
    reg += Key("ControlSet001\\Services\\dmboot") + Dw("Start", 1);
    return reg;
}

std::string RestoredMounted(bool repaired) {
    std::string reg = Key("MountedDevices");
    reg += Bin("\\DosDevices\\C:", repaired ? Basic(0x5555AAAA, 0x7E00) : Basic(0x1234ABCD, 0x7E00));
    reg += Bin("\\DosDevices\\D:", repaired ? Basic(0x5555AAAA, 0x500000) : Basic(0x1234ABCD, 0x200000));
    reg += Bin("\\DosDevices\\E:", repaired ? Dmio(kNewDynamic) : Basic(0x1234ABCD, 0x800000));
    reg += Bin("\\DosDevices\\F:", repaired ? Basic(0x5555AAAA, 0xA00000) : Dmio(kOldDynamic));
    // Another disk's record and a record of another length stay as they are.
    reg += Bin("\\DosDevices\\G:", Basic(0x99999999, 0x7E00));
    reg += Bin("\\??\\Volume{11111111-2222-3333-4444-555555555555}", std::string(16, '\x42'));
    return reg;
}

std::string RestoredSystem() { return RestoredSystemCommon() + RestoredMounted(false); }

std::string RestoredSystemRepaired() {
    std::string reg = RestoredSystemCommon() + RestoredMounted(true);
    // D: and C: renamed (in the hive's order of names), each with a class
    // instance copied from "0000" after the largest number, "0003".  E:,
    // now on a dynamic volume, and the instance whose length is not D:'s
    // keep their names.
    reg += Key(ClassKey(1) + "\\0004") + Sz("Class", "Volume") + Dw("Flags", 5);
    reg += Key(ClassKey(1) + "\\0005") + Sz("Class", "Volume") + Dw("Flags", 5);
    reg += Key(VolumeKey(1, BasicName("Signature5555AAAAOffset500000Length400000"))) + Instance("0004", "d");
    reg += Key(VolumeKey(1, BasicName("Signature5555AAAAOffset7E00LengthFA000"))) + Instance("0005", "c");
    // F:, now a basic partition, gets an instance cloned from the first
    // instance, the template.
    reg += Key(ClassKey(1) + "\\0006") + Sz("Class", "Volume") + Dw("Flags", 5);
    reg += Key(VolumeKey(1, BasicName("Signature5555AAAAOffsetA00000Length200000"))) + Instance("0006", "short");
    // The computer's dynamic disk group.
    reg += Key("ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group") + Sz("ID", kGroupText) +
           Sz("Name", "WinDg0");
    return reg;
}

const char kSoftware[] = "Corvane\\Tarvex2";

TEST_F(RegistryRepair, RestoredCopiesMovedAndBetweenBasicAndDynamic) {
    MakeHive(config_ + "/system", RestoredSystem());
    MakeHive(config_ + "/software", Key(kSoftware) + Sz("Version", "2"));
    EXPECT_TRUE(Repair(OldLayout(), RestoredLayout(), 0, 0, partition_mapping_kind::kRestoredCopy, true).IsEmpty());
    ExpectHive(config_ + "/system", RestoredSystemRepaired());
    ExpectHive(config_ + "/software", Key(kSoftware) + Sz("Version", "2") + Dw("BareMetal", 1));
    EXPECT_EQ(BootStatus(), std::string(10, '\x20') + "\x01\x01" + std::string(4, '\x20'));
    EXPECT_EQ(g_live_opened, 0);
}

// A disk that does not count in 512-byte sectors is refused: no record or
// instance naming a partition on it changes; the others still do.
TEST_F(RegistryRepair, DisksOfOtherSectorSizesAreSkipped) {
    MakeHive(config_ + "/system", RestoredSystem());
    MakeHive(config_ + "/software", Key(kSoftware) + Sz("Version", "2"));
    auto layout = RestoredLayout();
    layout->computers[0].disks[0].sectorSize = 4096;
    EXPECT_TRUE(Repair(OldLayout(), layout, 0, 0, partition_mapping_kind::kRestoredCopy, false).IsEmpty());
    std::string reg = RestoredSystemCommon();
    reg += Key("MountedDevices");
    reg += Bin("\\DosDevices\\C:", Basic(0x1234ABCD, 0x7E00));
    reg += Bin("\\DosDevices\\D:", Basic(0x1234ABCD, 0x200000));
    reg += Bin("\\DosDevices\\E:", Dmio(kNewDynamic));
    reg += Bin("\\DosDevices\\F:", Dmio(kOldDynamic));
    reg += Bin("\\DosDevices\\G:", Basic(0x99999999, 0x7E00));
    reg += Bin("\\??\\Volume{11111111-2222-3333-4444-555555555555}", std::string(16, '\x42'));
    reg += Key("ControlSet001\\Services\\dmio\\Boot Info\\Primary Disk Group") + Sz("ID", kGroupText) +
           Sz("Name", "WinDg0");
    ExpectHive(config_ + "/system", reg);
}

// ---- the same partitions, the system on a dynamic volume ----------------------------------

std::shared_ptr<FakeMachine> DynamicOld() {
    auto m = std::make_shared<FakeMachine>();
    m->computers.resize(1);
    m->computers[0].disks = {
        Disk(10, 0x1234ABCD, {Part(102, 0, 4096, 8192)}),
        Disk(20, 0, {Part(201, 0, 0, 4096, kOldDynamic)}),
    };
    return m;
}

// D: moved to 6144 on the same disk; the system volume stays.
std::shared_ptr<FakeMachine> DynamicNew() {
    auto m = std::make_shared<FakeMachine>();
    m->computers.resize(1);
    m->computers[0].parameterGuid = kGroup;
    m->computers[0].parameterText = "Dg";
    m->computers[0].disks = {
        Disk(10, 0x1234ABCD, {Part(102, 0, 6144, 8192)}),
        Disk(20, 0, {Part(201, 0, 0, 4096, kOldDynamic)}),
    };
    return m;
}

std::string DynamicSystem(bool repaired) {
    std::string reg = Key("Select") + Dw("Current", 2);
    reg += Key("ControlSet001\\Services\\dmboot") + Dw("Start", 1);   // not the current set
    reg += ClassKeys(2, false);
    reg += Key(VolumeKey(2, BasicName(kD))) + Instance("0001", "d");
    reg += Key(VolumeKey(2, kOldDynamicName)) + Instance("0002", "c");
    reg += Key("ControlSet002\\Services\\dmboot") + Dw("Start", repaired ? 0 : 1) + Dw("Type", 1);
    reg += Key("MountedDevices");
    reg += Bin("\\DosDevices\\C:", Dmio(kOldDynamic));
    reg += Bin("\\DosDevices\\D:", Basic(0x1234ABCD, repaired ? 0x300000 : 0x200000));
    if (repaired) {
        // Without class instance "0000" no class key is made, yet the new
        // instance names the next number.
        reg += Key(VolumeKey(2, BasicName("Signature1234ABCDOffset300000Length400000"))) + Instance("0004", "d");
        reg += Key("ControlSet002\\Services\\dmio\\Boot Info\\Primary Disk Group") + Sz("ID", kGroupText) +
               Sz("Name", "Dg");
    }
    return reg;
}

TEST_F(RegistryRepair, SamePartitionsWithTheSystemOnADynamicVolume) {
    MakeHive(config_ + "/system", DynamicSystem(false));
    MakeHive(config_ + "/software", Key(kSoftware) + Sz("Version", "2"));
    // The workspace's caller flag is clear: no bare-metal mark.
    EXPECT_TRUE(Repair(DynamicOld(), DynamicNew(), 1, 0, partition_mapping_kind::kSamePartition, false).IsEmpty());
    ExpectHive(config_ + "/system", DynamicSystem(true));
    ExpectHive(config_ + "/software", Key(kSoftware) + Sz("Version", "2"));
}

TEST_F(RegistryRepair, NothingWithoutTheSoftwareHive) {
    MakeHive(config_ + "/system", RestoredSystem());
    const std::string before = Export(config_ + "/system");
    EXPECT_TRUE(Repair(OldLayout(), RestoredLayout(), 0, 0, partition_mapping_kind::kRestoredCopy, true).IsEmpty());
    EXPECT_EQ(Export(config_ + "/system"), before);
    EXPECT_EQ(BootStatus(), std::string(16, '\x20'));
}

// ---- hives the running system holds -------------------------------------------------------

// The hive files are no hives (as when Windows holds them open and a copy is
// read): the running system's registry stands in only for the running
// installation.
TEST_F(RegistryRepair, LiveHivesOnlyForTheRunningInstallation) {
    OsInspectionTest::WriteHostFile(config_ + "/system", std::string(8192, 'x'));
    OsInspectionTest::WriteHostFile(config_ + "/software", std::string(8192, 'x'));
    g_live_folder = MakeTempDir();
    MakeHive(g_live_folder + "/system", RestoredSystem());
    MakeHive(g_live_folder + "/software", Key(kSoftware) + Sz("Version", "2"));
    const std::string before = Export(g_live_folder + "/system");

    // The installation on D: is not the running C:\WINDOWS.
    EXPECT_TRUE(Repair(OldLayout(), RestoredLayout(), 0, 0, partition_mapping_kind::kRestoredCopy, true).IsEmpty());
    EXPECT_EQ(g_live_opened, 0);
    EXPECT_EQ(Export(g_live_folder + "/system"), before);
    EXPECT_TRUE(TraceHas("Registry system of the running system skipped: the installation is not the running one"));
    EXPECT_TRUE(TraceHas("Registry software of the running system skipped"));

    // The same installation on C: is the running one.
    auto running = RestoredLayout();
    running->computers[0].disks[0].partitions[0].currentLetter = 'c';
    EXPECT_TRUE(Repair(OldLayout(), running, 0, 0, partition_mapping_kind::kRestoredCopy, true).IsEmpty());
    EXPECT_EQ(g_live_opened, 2);
    ExpectHive(g_live_folder + "/system", RestoredSystemRepaired());
    ExpectHive(g_live_folder + "/software", Key(kSoftware) + Sz("Version", "2") + Dw("BareMetal", 1));
}

}  // namespace
