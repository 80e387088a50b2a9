// The local computer on Windows and its physical drives over the raw disk
// library stand-in, which serves image files made by sfdisk (drives_wine.sh)
// as the machine's drives and logs every call: the log is the oracle of
// what the engine asked of the library.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/change_notice.h"
#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/vol_handler.h"
#include "engine/windows/disk_w.h"
#include "engine/windows/drive_errors.h"
#include "engine/windows/windows_computer.h"
#include "support/catalog_fixture.h"

namespace {

using namespace Engine;

// Sits below HKEY_LOCAL_MACHINE, so the account running the tests needs the right to write there.
const wchar_t kSettingsKey[] = L"Software\\WztStandins\\frzcore";

// The environment variable wins over the default folder. Characters are widened one by one, which
// is right for plain ASCII paths only.
std::wstring Folder() {
    const char* folder = std::getenv("WZT_DRIVES");
    std::string narrow = folder ? folder : "C:\\drives";
    return std::wstring(narrow.begin(), narrow.end());
}

std::wstring InFolder(const wchar_t* name) { return Folder() + L"\\" + name; }

// The reverse of the widening in Folder, with the same limit to ASCII; a wider character would
// lose its upper bits.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Opening at the end makes tellg return the size, after which the read starts again from 0. A file
// that cannot be opened gives an empty vector, so a log that does not exist yet counts as length
// 0.
std::vector<uint8_t> ReadFileBytes(const std::wstring& path) {
    std::ifstream in(Narrow(path), std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
}

// One drive of the stand-in: its image and the values of its settings key.
struct DriveSetting {
    std::wstring image;
    // Written as DWORDs under the drive's key by name; a name not listed here is left to the
    // library's default.
    std::map<std::wstring, DWORD> values;
    // Empty means that the registry value is not written at all; the same holds for secondName.
    std::wstring lockedBy;
    std::wstring secondName;
};

struct LibrarySetting {
    std::vector<DriveSetting> drives;
    // Values for the library as a whole, written beside the drives and not under one of them.
    std::map<std::wstring, DWORD> values;
};

void SetDword(HKEY key, const std::wstring& name, DWORD value) {
    RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// A REG_SZ size is in bytes and includes the terminator, hence the extra unit and the
// multiplication.
void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   DWORD((value.size() + 1) * sizeof(wchar_t)));
}

// Replaces the stand-in's settings; it reads them when the library starts.
void WriteSettings(const LibrarySetting& setting) {
    // The whole tree goes first, so that drives and values of an earlier test do not survive into
    // this one. On a first run there is nothing to delete, and the result does not matter.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
    HKEY key;
    // The ASSERT macros return without a value, which is why this function has to be void.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    SetText(key, L"Log", InFolder(L"frzcore.log"));
    for (const auto& v : setting.values) SetDword(key, v.first, v.second);
    for (size_t i = 0; i < setting.drives.size(); ++i) {
        HKEY drive;
        // Keys count from 0 while the library numbers its drives from 1: "Drives\0" is the drive
        // that tests open as number 1. Creating the key also creates "Drives" above it.
        const std::wstring name = L"Drives\\" + std::to_wstring(i);
        ASSERT_EQ(RegCreateKeyExW(key, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &drive, nullptr),
                  ERROR_SUCCESS);
        SetText(drive, L"Image", setting.drives[i].image);
        if (!setting.drives[i].lockedBy.empty()) SetText(drive, L"LockedBy", setting.drives[i].lockedBy);
        if (!setting.drives[i].secondName.empty()) SetText(drive, L"SecondName", setting.drives[i].secondName);
        for (const auto& v : setting.drives[i].values) SetDword(drive, v.first, v.second);
        RegCloseKey(drive);
    }
    RegCloseKey(key);
}

// A fresh copy of a checked-in image for a test that writes.
std::wstring WorkCopy(const wchar_t* image, const wchar_t* copy) {
    const std::wstring target = InFolder(copy);
    // FALSE lets the copy overwrite an existing file, so changes left by an earlier run are gone.
    CopyFileW(InFolder(image).c_str(), target.c_str(), FALSE);
    return target;
}

// An auto-reset event: one wait uses up the signal, and several signals before a wait merge into
// one. The counter below is therefore what tells how many changes came.
HANDLE g_changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
volatile LONG g_changes = 0;

int OnEngineChange() {
    // Counted before the event is set, so a waiter that wakes up already sees the new number.
    InterlockedIncrement(&g_changes);
    SetEvent(g_changed);
    return 0;
}

// The causes of an error, outermost first.
std::vector<Common::Error> Chain(const Common::Error& error) {
    std::vector<Common::Error> chain;
    // An empty error ends the chain. A drive that is offline, for example, gives two elements: the
    // failed opening, then the offline cause.
    for (Common::Error e = error; !e.IsEmpty(); e = e.GetCause()) chain.push_back(e);
    return chain;
}

// A test describes the library in a LibrarySetting, passes it to Open, works on the computer that
// comes back, and then reads the log through Log, CountCalls or FirstCall. The engine's state,
// hook and batch level are global, so SetUp and TearDown both put them back to a known start.
class DrivesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        ResetEngineState();
        EngineLock(kLockCreate);
        SetAutopartMode(false);
        ResetBatchLevel();
        BeginEndBatch(1);   // batching on at level 0: every change notice goes out at once
        SetChangeHook(OnEngineChange);
        InterlockedExchange(&g_changes, 0);
        // The log file is shared by the tests and keeps growing, so its present length marks where
        // this test's lines begin. Tests move the mark forward to leave out calls made during
        // start-up.
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    }

    void TearDown() override {
        // Computers are closed first, while the engine state they were created under still stands;
        // that state is reset last.
        CloseAllComputers();
        SetChangeHook(nullptr);
        ResetBatchLevel();
        SetAutopartMode(false);
        ResetEngineState();
    }

    // The stand-in's log lines written since the test began.
    std::vector<std::string> Log() const {
        const std::vector<uint8_t> bytes = ReadFileBytes(InFolder(L"frzcore.log"));
        // If the log has become shorter than the mark, min keeps the start within the data and the
        // result is empty.
        std::string text(bytes.begin() + std::min(bytes.size(), logStart_), bytes.end());
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // The file is read as raw bytes, so a Windows line ending leaves its carriage return
            // on the line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }

    // The name is matched together with its opening parenthesis, so a function whose name merely
    // begins the same way is not counted. Failed calls count too.
    size_t CountCalls(const std::string& function) const {
        size_t n = 0;
        for (const std::string& line : Log())
            if (line.compare(0, function.size() + 1, function + "(") == 0) ++n;
        return n;
    }

    // Index of the first log line of the call, or -1.
    long FirstCall(const std::string& function) const {
        // The index fits a vector taken from Log() with the same mark. Since -1 means not found,
        // callers check for it before they convert the result to size_t.
        const std::vector<std::string> lines = Log();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].compare(0, function.size() + 1, function + "(") == 0) return long(i);
        return -1;
    }

    // The settings must be written before the computer is created, because the library reads them
    // as it starts. A failed start still returns a computer, with the reason in its lastError.
    WindowsLocalComputer* Open(const LibrarySetting& setting, uint32_t openFlags = 0) {
        WriteSettings(setting);
        computer_ = CreateWindowsComputer(openFlags);
        return computer_;
    }

    static LibrarySetting OneDrive(const std::wstring& image) {
        LibrarySetting s;
        s.drives.push_back(DriveSetting{image, {}, {}});
        return s;
    }

    // Null when there is no computer, when its disk list is empty or when the first disk is not a
    // DiskW, so tests assert on the result before using it.
    DiskW* FirstDrive() const {
        return computer_ ? dynamic_cast<DiskW*>(computer_->disks.First()) : nullptr;
    }

    size_t logStart_ = 0;
    // Set back to null by tests that close the computer themselves, because the pointer is not to
    // be used after that.
    WindowsLocalComputer* computer_ = nullptr;
};

// ---- start-up ------------------------------------------------------------------

TEST_F(DrivesTest, InitFlagsFollowTheOpenFlags) {
    const struct {
        uint32_t openFlags;
        const char* initFlags;
    } cases[] = {{0x881, "flags=0x50"}, {0x3810, "flags=0x90"}, {0x40, "flags=0x30"}, {0x0, "flags=0x90"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.openFlags);
        // Each case starts the library again; without moving the mark, FirstCall would keep
        // finding the first case's initialisation.
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        // The partition-record bit is masked out because passing it would also switch on automatic
        // partitioning, as SecondStartOnlyRepeatsTheAutopartSwitch shows.
        Open(LibrarySetting(), c.openFlags & ~kOpenPartitionRecord);
        ASSERT_NE(computer_, nullptr);
        EXPECT_TRUE(computer_->lastError.IsEmpty());
        const std::vector<std::string> log = Log();
        const long init = FirstCall("sbInitLibEx");
        ASSERT_GE(init, 0);
        EXPECT_EQ(log[size_t(init)], std::string("sbInitLibEx(") + c.initFlags + ") = 0x0");
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, NativeLibrarySetsTheComputer) {
    Open(LibrarySetting());
    ASSERT_NE(computer_, nullptr);
    EXPECT_EQ(computer_->startupStage, uint32_t(kStageNotificationsRegistered));
    EXPECT_EQ(computer_->online, 1);
    EXPECT_EQ(computer_->currentView, 7u);
    EXPECT_EQ(computer_->clientWord, 2u);
    // These bits add up to 0x3FAB. The comparison covers the low 14 bits exactly, so 0x4, 0x10 and
    // 0x40 must be clear as well; higher bits are not looked at.
    const uint32_t wanted = 0x1 | 0x2 | 0x8 | 0x20 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 | 0x1000 | 0x2000;
    EXPECT_EQ(computer_->openFlags & 0x3FFF, wanted);
    EXPECT_EQ(GetLibraryVersion(), 141);
    EXPECT_EQ(CountCalls("sbAddNotification"), 1u);
}

TEST_F(DrivesTest, EmulatingLibraryFlags) {
    LibrarySetting s;
    s.values[L"FlagsA"] = 0x5;   // not online, first state byte
    s.values[L"FlagsB"] = 0x5;   // not native, bit 2
    Open(s);
    ASSERT_NE(computer_, nullptr);
    EXPECT_TRUE(computer_->lastError.IsEmpty());
    EXPECT_EQ(computer_->online, 0);
    EXPECT_EQ(computer_->stateBytes[0], 1);
    EXPECT_EQ(computer_->currentView, 3u);
    // Adds up to 0x1199. Compared with the native library, 0x10 appears, while 0x2, 0x20, 0x200,
    // 0x400, 0x800 and 0x2000 are gone.
    const uint32_t wanted = 0x1 | 0x8 | 0x10 | 0x80 | 0x100 | 0x1000;
    EXPECT_EQ(computer_->openFlags & 0x3FFF, wanted);
}

TEST_F(DrivesTest, EmulationModeIsRefusedUnlessAsked) {
    LibrarySetting s;
    s.values[L"FlagsA"] = 0x2;
    Open(s, 0);
    ASSERT_NE(computer_, nullptr);
    EXPECT_EQ(computer_->lastError.GetCode(), uint32_t(kErrLibraryEmulation));
    // The start stops right after the library is initialised, so its drives are never listed.
    EXPECT_EQ(computer_->startupStage, uint32_t(kStageLibraryInitialised));
    EXPECT_EQ(CountCalls("sbGetDrives"), 0u);
    CloseAllComputers();
    computer_ = nullptr;
    // Each of the three open flags is enough by itself to accept the same library and carry the
    // start through to its last stage.
    for (uint32_t asked : {0x01u, 0x40u, 0x80u}) {
        SCOPED_TRACE(asked);
        Open(s, asked);
        EXPECT_TRUE(computer_->lastError.IsEmpty());
        EXPECT_EQ(computer_->startupStage, uint32_t(kStageNotificationsRegistered));
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, SecondStartOnlyRepeatsTheAutopartSwitch) {
    Open(OneDrive(InFolder(L"mbr.img")), kOpenPartitionRecord);
    ASSERT_NE(computer_, nullptr);
    EXPECT_TRUE(IsAutopartMode());
    EXPECT_TRUE(computer_->StartPlatform(kOpenPartitionRecord).IsEmpty());
    EXPECT_EQ(CountCalls("sbInitLibEx"), 1u);
    // After both starts the library has been initialised once and the notification added once,
    // while the global flags have been set twice.
    EXPECT_EQ(CountCalls("sbSetGlobalFlags"), 2u);
    EXPECT_EQ(CountCalls("sbAddNotification"), 1u);
    // Re-reading in automatic-partitioning mode asks nothing of the library.
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    EXPECT_TRUE(drive->OpInt(kIoInvalidate, 0, nullptr, 1).IsEmpty());
    EXPECT_EQ(CountCalls("sbInvalidateDrive"), 0u);
}

// ---- drives ---------------------------------------------------------------------

// The tables the model reads equal what sfdisk reports for the image.
TEST_F(DrivesTest, TablesEqualSfdisk) {
    Open(OneDrive(InFolder(L"mbr.img")));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->GetDeviceNumber(), 1u);
    EXPECT_EQ(drive->GetPosition(), 1u);
    EXPECT_EQ(drive->GetSectorSize(), 512u);
    // The image holds 131072 sectors of 512 bytes, which is 64 MiB, and the last one is counted
    // from 0.
    EXPECT_EQ(drive->GetLastSector(), 131071u);

    std::ifstream expected(Narrow(InFolder(L"mbr_expected.txt")));
    std::vector<std::string> want;
    for (std::string line; std::getline(expected, line);)
        if (!line.empty()) want.push_back(line);
    // A missing file would leave the list empty; stopping here names that cause instead of
    // reporting a difference in the tables.
    ASSERT_FALSE(want.empty());

    // Lines come from two places, so both are checked: "primary" from the raw entries of the root
    // table, "partition" from the holders the model built. Start and count are decimal and the
    // type is hexadecimal, as in the expected file.
    std::vector<std::string> got;
    ASSERT_NE(drive->root, nullptr);
    for (const TableEntry& e : drive->root->entries) {
        if (e.Empty()) continue;
        std::ostringstream line;
        // Without the cast to unsigned, a byte-sized type would be printed as a character.
        line << "primary " << uint32_t(e.raw.start) << " " << uint32_t(e.raw.count) << " " << std::hex
             << unsigned(e.raw.type);
        got.push_back(line.str());
    }
    for (Holder* h = drive->holders.First(); h; h = HolderList::Next(h)) {
        if (!h->IsPartition()) continue;
        std::ostringstream line;
        line << "partition " << h->start << " " << h->length << " " << std::hex << unsigned(h->GetType());
        got.push_back(line.str());
    }
    // Sorted so that only the contents count, not the order in which tables and holders are
    // walked.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(DrivesTest, DriveInformationErrors) {
    // Flags of 0x1 describe a usable drive. Adding 0x80 makes it offline, while adding 0x40 or
    // clearing 0x1 makes it skipped; the other two cases fail on geometry and on size.
    const struct {
        const wchar_t* image;
        const wchar_t* name;
        DWORD value;
        uint32_t code;
    } cases[] = {
        {L"small.img", L"Flags", 0x81, kErrDriveOffline},
        {L"small.img", L"SectorsPerTrack", 0, kErrDriveTrackZero},
        {L"empty.img", L"Flags", 0x1, kErrDriveSizeZero},
        {L"small.img", L"Flags", 0x0, kErrDriveSkipped},
        {L"small.img", L"Flags", 0x41, kErrDriveSkipped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " " + std::to_string(c.value));
        LibrarySetting s = OneDrive(InFolder(c.image));
        s.drives[0].values[c.name] = c.value;
        Open(s);
        ASSERT_NE(computer_, nullptr);
        EXPECT_EQ(computer_->disks.First(), nullptr);
        Disk* disk = nullptr;
        // The start leaves such a drive out of the disk list, so it is opened again directly to
        // get at the error: the general failure to open outside, the specific reason as its cause.
        const Common::Error error = computer_->SbOpenDisk(1, disk);
        EXPECT_EQ(disk, nullptr);
        const std::vector<Common::Error> chain = Chain(error);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0].GetCode(), uint32_t(kErrDriveOpen));
        EXPECT_EQ(chain[1].GetCode(), c.code);
        EXPECT_FALSE(chain[1].GetText().empty());
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, DriveInformationFlagAndSecondNameReachTheDiskQueries) {
    const struct {
        DWORD flags;
        const wchar_t* secondName;
        bool flag400;
        const char16_t* serial;
    } cases[] = {
        {0x401, L"WD-SERIAL-42", true, u"WD-SERIAL-42"},
        {0x1, L"", false, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        LibrarySetting s = OneDrive(InFolder(L"small.img"));
        s.drives[0].values[L"Flags"] = c.flags;
        // An empty name is not written to the registry, so the second case covers a library
        // without the value, and the serial number comes out empty.
        s.drives[0].secondName = c.secondName;
        Open(s);
        // Asked as any disk, as the command interface asks.
        const Disk* disk = FirstDrive();
        ASSERT_NE(disk, nullptr);
        EXPECT_EQ(disk->HasDriveInfoFlag400(), c.flag400);
        EXPECT_EQ(disk->HardwareSerial(), std::u16string(c.serial));
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, GeometryIsCapped) {
    LibrarySetting s = OneDrive(InFolder(L"small.img"));
    s.drives[0].values[L"Heads"] = 300;
    s.drives[0].values[L"SectorsPerTrack"] = 80;
    Open(s);
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    // Partition table CHS fields have 8 bits for the head and 6 for the sector, so 300 heads
    // become 255 and 80 sectors become 63.
    EXPECT_EQ(drive->GetGeometry().head, 255);
    EXPECT_EQ(drive->GetGeometry().sector, 63);
}

TEST_F(DrivesTest, BiosLimitBoundsOnlyTheChsPart) {
    // 64 MiB at 16 heads and 63 sectors needs 130 cylinders; at 2 heads and
    // 32 sectors 2048, beyond the BIOS's 1024.
    LibrarySetting s = OneDrive(InFolder(L"mbr.img"));
    s.drives[0].values[L"Heads"] = 2;
    s.drives[0].values[L"SectorsPerTrack"] = 32;
    Open(s);
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->BiosNumber(), 0x80);
    // Equals 65535, the last sector that cylinders 0 to 1023 can reach with 64 sectors each. The
    // disk goes on to 131071, so part of it lies beyond CHS.
    EXPECT_EQ(drive->chsLastSector, 1024u * 2 * 32 - 1);
    EXPECT_EQ(drive->GetLastSector(), 131071u);
    // 131071 / 64 gives 2047: the geometry keeps the real cylinder and is not cut off at the BIOS
    // limit.
    EXPECT_EQ(drive->GetGeometry().cylinder, 131071u / 64);
    EXPECT_TRUE(drive->beyondChs);
}

TEST_F(DrivesTest, WriteLandsAndPastTheEndIsRefused) {
    const std::wstring image = WorkCopy(L"small.img", L"write.img");
    Open(OneDrive(image));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    // The expected image is patched in memory at bytes 51200 to 51711, sector 100. Comparing the
    // entire file then proves that no other byte moved.
    std::vector<uint8_t> want = ReadFileBytes(image);
    std::vector<uint8_t> sector(512, 0xAB);
    ASSERT_TRUE(drive->Io(Fdisk::kIoWrite, 100, sector.data(), 1).IsEmpty());
    std::fill(want.begin() + 100 * 512, want.begin() + 101 * 512, 0xAB);
    EXPECT_TRUE(ReadFileBytes(image) == want);

    std::vector<uint8_t> two(1024, 0x5A);
    const uint64_t last = drive->GetLastSector();
    ASSERT_EQ(last, 16383u);
    // Two sectors from 16383, the last one, so only the first of them exists. The cause carries
    // the library's own status, and the image must stay as it was: not even the sector that fits
    // is written.
    const Common::Error error = drive->OpInt(Fdisk::kIoWrite, last, two.data(), 2);
    const std::vector<Common::Error> chain = Chain(error);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0].GetCode(), uint32_t(kErrDriveWrite));
    EXPECT_EQ(chain[1].GetCode(), uint32_t(Common::kErrorNtStatus));
    EXPECT_EQ(chain[1].GetNumber("code"), uint64_t(Frz::kStatusIoError));
    EXPECT_TRUE(ReadFileBytes(image) == want);

    // A missing buffer is reported before a missing handle would matter, with separate codes for
    // reading and writing.
    EXPECT_EQ(drive->OpInt(Fdisk::kIoRead, 0, nullptr, 1).GetCode(), uint32_t(kErrDriveReadNoBuffer));
    EXPECT_EQ(drive->OpInt(Fdisk::kIoWrite, 0, nullptr, 1).GetCode(), uint32_t(kErrDriveWriteNoBuffer));
    EXPECT_EQ(drive->OpInt(9, 0, sector.data(), 1).GetCode(), uint32_t(kErrDriveUnknownOperation));
    // The library has no flush of a drive: a flush has nothing to do.
    EXPECT_TRUE(drive->OpInt(Fdisk::kIoFlush, 0, nullptr, 0).IsEmpty());
    // Closing sets the device number to 0. After that reading, writing and invalidating each fail
    // with a code of their own, although the buffers are valid.
    ASSERT_TRUE(drive->CloseDevice().IsEmpty());
    EXPECT_EQ(drive->GetDeviceNumber(), 0u);
    EXPECT_EQ(drive->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), uint32_t(kErrDriveReadNoHandle));
    EXPECT_EQ(drive->OpInt(Fdisk::kIoWrite, 0, sector.data(), 1).GetCode(), uint32_t(kErrDriveWriteNoHandle));
    EXPECT_EQ(drive->OpInt(kIoInvalidate, 0, nullptr, 1).GetCode(), uint32_t(kErrDriveInvalidateNoHandle));
}

// A partition's volume is deleted only once its table entry is written,
// and locked before: on a drive that refuses writes the partition stays on
// the disk and the library is never asked to delete its volume.
TEST_F(DrivesTest, DeleteRemovesTheVolumeOnlyAfterTheTableWrite) {
    struct Case {
        const char* name;
        DWORD readOnly;
        size_t deletions;
    };
    for (const Case& c : {Case{"written", 0, 1}, Case{"the table write fails", 1, 0}}) {
        SCOPED_TRACE(c.name);
        // Called by hand so that each case gets a fresh engine and a new log mark; the matching
        // TearDown ends the loop body.
        SetUp();
        const std::wstring image = WorkCopy(L"mbr.img", L"delete.img");
        const std::vector<uint8_t> before = ReadFileBytes(image);
        LibrarySetting setting = OneDrive(image);
        setting.drives[0].values[L"ReadOnly"] = c.readOnly;
        Open(setting);
        DiskW* drive = FirstDrive();
        ASSERT_NE(drive, nullptr);
        PartitionHolder* fat = nullptr;
        // Finds the FAT partition by its first sector, 2048, because the position in the holder
        // list is not fixed by this test.
        for (Holder* h = drive->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition() && h->start == 2048) fat = static_cast<PartitionHolder*>(h);
        ASSERT_NE(fat, nullptr);
        ASSERT_NE(fat->GetVolume(), nullptr);
        // Without an open volume handle there would be nothing to delete, and the check for zero
        // deletions would pass for the wrong reason.
        ASSERT_NE(fat->GetVolume()->GetVolumeHandle(), 0u);
        // Start-up calls are left out, so FirstCall finds the ones the deletion makes.
        logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
        const Common::Error error = DeletePartition(fat, true, false, nullptr, false);
        EXPECT_EQ(error.IsEmpty(), c.deletions == 1);
        EXPECT_EQ(CountCalls("sbDeleteVolume"), c.deletions);
        if (c.deletions != 0) {
            // Expected order: table write, volume lock, volume deletion. Checking that the write
            // was found comes first because -1 would satisfy the "greater than" below.
            const long write = FirstCall("sbWriteDrive"), lock = FirstCall("sbLockVolume");
            const long deletion = FirstCall("sbDeleteVolume");
            EXPECT_GE(write, 0);
            EXPECT_GT(lock, write);
            EXPECT_GT(deletion, lock);
            EXPECT_FALSE(ReadFileBytes(image) == before);
        } else {
            // Both the table and the rest of the image stay byte for byte the same when the write
            // is refused.
            EXPECT_TRUE(ReadFileBytes(image) == before);
        }
        TearDown();
    }
}

// The library takes 32-bit counts: a request of 2^32 sectors or more is
// refused before any call, rather than moving a part of it.
TEST_F(DrivesTest, CountsBeyond32BitsAreRefusedBeforeTheCall) {
    Open(OneDrive(InFolder(L"mbr.img")));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    std::vector<uint8_t> buffer(512);
    // Opening the drive has already read its tables, so the counts are compared with these and not
    // with zero.
    const size_t readsBefore = CountCalls("sbReadDrive");
    const size_t writesBefore = CountCalls("sbWriteDrive");
    // Cut to 32 bits these become 0 and 1. The second would look like a successful transfer of one
    // sector, which even fits the buffer, so it must be refused and not shortened.
    for (uint64_t count : {uint64_t(1) << 32, (uint64_t(1) << 32) + 1}) {
        const Common::Error read = drive->OpInt(Fdisk::kIoRead, 0, buffer.data(), count);
        ASSERT_EQ(read.GetCode(), uint32_t(kErrDriveRead));
        EXPECT_EQ(read.GetCause().GetCode(), uint32_t(kErrDriveTransferTooLarge));
        const Common::Error write = drive->OpInt(Fdisk::kIoWrite, 0, buffer.data(), count);
        ASSERT_EQ(write.GetCode(), uint32_t(kErrDriveWrite));
        EXPECT_EQ(write.GetCause().GetCode(), uint32_t(kErrDriveTransferTooLarge));
    }
    EXPECT_EQ(CountCalls("sbReadDrive"), readsBefore);
    EXPECT_EQ(CountCalls("sbWriteDrive"), writesBefore);
}

TEST_F(DrivesTest, ProbeAfterSectorZeroInvalidatesOnce) {
    const std::wstring image = WorkCopy(L"mbr.img", L"probe.img");
    Open(OneDrive(image));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    std::vector<uint8_t> mbr(512);
    // A read of sector 0 leaves nothing for Probe to do.
    ASSERT_TRUE(drive->Io(Fdisk::kIoRead, 0, mbr.data(), 1).IsEmpty());
    drive->Probe();
    EXPECT_EQ(CountCalls("sbInvalidateDrive"), 0u);
    // The same bytes are written back, so it is the write itself, not a change in content, that
    // makes the next Probe invalidate. The second Probe finds nothing pending.
    ASSERT_TRUE(drive->Io(Fdisk::kIoWrite, 0, mbr.data(), 1).IsEmpty());
    drive->Probe();
    drive->Probe();
    EXPECT_EQ(CountCalls("sbInvalidateDrive"), 1u);
}

// With the library's layout mode (flags B bit 2 on a native library) a
// re-read tells the library every table entry, from the MBR down through the
// extended tables, and writes the tables again.
TEST_F(DrivesTest, ReReadTellsTheLayout) {
    const std::wstring image = WorkCopy(L"mbr.img", L"layout.img");
    const std::vector<uint8_t> before = ReadFileBytes(image);
    LibrarySetting s = OneDrive(image);
    s.values[L"FlagsB"] = 0x4;
    Open(s);
    ASSERT_NE(computer_, nullptr);
    // Open was given no flags here; the bit comes from the flags the library reports.
    ASSERT_TRUE(computer_->openFlags & kOpenPartitionRecord);
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    ASSERT_TRUE(drive->OpInt(kIoInvalidate, 0, nullptr, 1).IsEmpty());
    const std::vector<std::string> log = Log();
    const long call = FirstCall("sbInvalidateDrive");
    ASSERT_GE(call, 0);
    ASSERT_LT(size_t(call) + 1, log.size());
    // The MBR (FAT, the hidden type, the extended container, one empty
    // entry), then each extended table: its logical partition and the link.
    const std::string empty = " 0/0/0/0x0/0x0 0/0/0/0x0/0x0";
    // Offsets and lengths are in bytes, followed by a sector number relative to the table. The
    // first entry starts at 1048576 / 512 = 2048 and is 20971520 / 512 = 40960 sectors long. The
    // first logical partition is at sector 65536, which is 2048 past its table at 63488. The 12
    // entries are three tables of four.
    EXPECT_EQ(log[size_t(call) + 1],
              "  layout 12: 1048576/20971520/2048/0xC/0x0 22020096/10485760/43008/0xBC/0x0"
              " 32505856/33554432/63488/0x5/0x0 0/0/0/0x0/0x0"
              " 33554432/10485760/2048/0x7/0x0 44040192/11534336/22528/0x5/0x0" + empty +
              " 45088768/10485760/2048/0x83/0x0 0/0/0/0x0/0x0" + empty);
    // The three tables were written again with the same entries (types,
    // starts and counts; the engine computes the CHS fields itself).
    std::vector<std::string> writes;
    // Keeps successful writes only and cuts out the text between the first two commas, the sector
    // written to. The values stay strings, so they are also sorted as strings.
    for (size_t i = size_t(call); i < log.size(); ++i)
        if (log[i].rfind("sbWriteDrive(", 0) == 0 && log[i].find(") = 0x0") != std::string::npos)
            writes.push_back(log[i].substr(log[i].find(", ") + 2, log[i].find(", ", log[i].find(", ") + 2) -
                                                                       log[i].find(", ") - 2));
    std::sort(writes.begin(), writes.end());
    EXPECT_EQ(writes, (std::vector<std::string>{"0", "63488", "86016"}));
    const std::vector<uint8_t> after = ReadFileBytes(image);
    ASSERT_EQ(after.size(), before.size());
    for (uint64_t table : {uint64_t(0), uint64_t(63488), uint64_t(86016)}) {
        for (size_t entry = 0; entry < 4; ++entry) {
            // The table begins at byte 446 of its sector with 16 bytes per entry. Byte 4 of an
            // entry is the type and bytes 8 to 15 hold start and count. For the second entry of
            // the table at 63488 this is 32505856 + 446 + 16 = 32506318.
            const size_t at = size_t(table * 512 + 446 + entry * 16);
            EXPECT_EQ(after[at + 4], before[at + 4]) << table << " " << entry;
            EXPECT_TRUE(std::equal(after.begin() + at + 8, after.begin() + at + 16, before.begin() + at + 8))
                << table << " " << entry;
        }
        EXPECT_EQ(after[table * 512 + 510], 0x55);
        EXPECT_EQ(after[table * 512 + 511], 0xAA);
    }
}

TEST_F(DrivesTest, ForeignLockHandsOutItsOwner) {
    LibrarySetting s = OneDrive(InFolder(L"mbr.img"));
    s.drives[0].lockedBy = L"OtherTool";
    Open(s);
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    // The name goes in as the owner to register and comes back as whoever holds the lock, so a
    // caller's string is overwritten.
    std::u16string owner = u"Cleanup";
    bool owned = false;
    const Common::Error error = drive->LockDevice(owner, owned);
    ASSERT_EQ(error.GetCode(), uint32_t(kErrDriveLock));
    EXPECT_EQ(error.GetCause().GetNumber("code"), uint64_t(Frz::kStatusAlreadyLocked));
    EXPECT_TRUE(owned);
    EXPECT_EQ(owner, u"OtherTool");
    const long lock = FirstCall("sbLockDrive");
    ASSERT_GE(lock, 0);
    // The log must show the caller's own name, which proves it was passed on before the owner's
    // name replaced it.
    EXPECT_NE(Log()[size_t(lock)].find(", 2, \"Cleanup\")"), std::string::npos);
}

// A library that reports an owner of fewer than 2 bytes names no one (the
// terminator alone needs 2); otherwise the last unit becomes the terminator.
TEST_F(DrivesTest, OwnerSizeBelowOneUnitNamesNoOne) {
    // Sizes are in bytes, two per unit. Size 2 is the terminator alone: owned, but with an empty
    // name. Size 6 leaves two characters, "Ot", and size 20 the full nine.
    const struct {
        DWORD size;
        bool owned;
        const char16_t* owner;
    } cases[] = {{0, false, u""}, {1, false, u""}, {2, true, u""}, {6, true, u"Ot"}, {20, true, u"OtherTool"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        LibrarySetting s = OneDrive(InFolder(L"mbr.img"));
        s.drives[0].lockedBy = L"OtherTool";
        s.drives[0].values[L"OwnerSize"] = c.size;
        Open(s);
        DiskW* drive = FirstDrive();
        ASSERT_NE(drive, nullptr);
        std::u16string owner = u"Cleanup";
        // Starts as the opposite of the expected answer, so a call that left it alone would fail.
        bool owned = !c.owned;
        EXPECT_EQ(drive->LockDevice(owner, owned).GetCode(), uint32_t(kErrDriveLock));
        EXPECT_EQ(owned, c.owned);
        EXPECT_EQ(owner, std::u16string(c.owner));
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, OwnLockAndUnlock) {
    Open(OneDrive(InFolder(L"mbr.img")));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    std::u16string owner = u"Cleanup";
    bool owned = true;
    EXPECT_TRUE(drive->LockDevice(owner, owned).IsEmpty());
    // Our own success means no foreign owner: the flag is cleared and the name emptied, although
    // both went in filled.
    EXPECT_FALSE(owned);
    EXPECT_TRUE(owner.empty());
    EXPECT_TRUE(drive->UnlockDevice().IsEmpty());
    // The first unlock gave the lock back, so a second one is an error and not a silent success.
    EXPECT_EQ(drive->UnlockDevice().GetCode(), uint32_t(kErrDriveUnlock));
}

TEST_F(DrivesTest, LetterThatNeedsARestart) {
    for (DWORD letterStatus : {DWORD(0), DWORD(Frz::kStatusRestartNeeded)}) {
        SCOPED_TRACE(letterStatus);
        LibrarySetting s = OneDrive(InFolder(L"mbr.img"));
        s.values[L"LetterStatus"] = letterStatus;
        Open(s);
        DiskW* drive = FirstDrive();
        ASSERT_NE(drive, nullptr);
        // Starts wrong for each case. Both statuses count as success; the restart status only sets
        // the flag.
        bool restart = letterStatus == 0;
        EXPECT_TRUE(drive->AssignLetterToRange(2048, 40960, 'Q', restart).IsEmpty());
        EXPECT_EQ(restart, letterStatus != 0);
        CloseAllComputers();
        computer_ = nullptr;
    }
}

TEST_F(DrivesTest, FreshMbrAndHiddenDrive) {
    const std::wstring image = WorkCopy(L"small.img", L"fresh.img");
    Open(OneDrive(image));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    ASSERT_TRUE(drive->StartFreshMbr().IsEmpty());
    const std::vector<uint8_t> bytes = ReadFileBytes(image);
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(bytes[510], 0x55);
    EXPECT_EQ(bytes[511], 0xAA);
    // Bytes 446 to 509 are the four partition entries, 64 bytes in all, and a new table has none
    // in use.
    for (size_t i = 446; i < 510; ++i) ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_FALSE(drive->IsRemoved());
    // The drive counts as removed from here on, and the computer's first state byte reads 1.
    EXPECT_TRUE(drive->Disable().IsEmpty());
    EXPECT_EQ(computer_->stateBytes[0], 1);
    EXPECT_TRUE(drive->IsRemoved());
}

// ---- volumes ---------------------------------------------------------------------

TEST_F(DrivesTest, VolumeCountAndAbsentVolume) {
    Open(OneDrive(InFolder(L"mbr.img")));
    uint32_t count = 0;
    ASSERT_TRUE(computer_->SbGetVolumeCnt(count).IsEmpty());
    EXPECT_EQ(count, 2u);   // the FAT and the NTFS partitions
    // An invalid pointer that is never followed: it only shows that the call sets it to null. An
    // absent volume is no error, so callers have to test the pointer as well as the result.
    VolHandler* handler = reinterpret_cast<VolHandler*>(1);
    EXPECT_TRUE(computer_->SbOpenVolume(99, handler).IsEmpty());
    EXPECT_EQ(handler, nullptr);
    uint32_t mask = 0;
    EXPECT_TRUE(computer_->SbGetFreeLetters(mask).IsEmpty());
    // Bit 0 stands for A, so 0x03FFFFF8 is D to Z. Taking out bits 3 and 4 leaves 0x03FFFFE0, the
    // letters F to Z.
    EXPECT_EQ(mask, 0x03FFFFF8u & ~0x18u);   // D and E taken
}

// The reserved partition never becomes a volume handler; a data volume
// opens with its size from the library.
TEST_F(DrivesTest, ReservedVolumeIsDroppedAndDataVolumeOpens) {
    Open(OneDrive(InFolder(L"gpt.img")));
    ASSERT_NE(computer_, nullptr);
    // Only the calls below count (the computer's own refresh opened volumes too).
    logStart_ = ReadFileBytes(InFolder(L"frzcore.log")).size();
    uint32_t count = 0;
    ASSERT_TRUE(computer_->SbGetVolumeCnt(count).IsEmpty());
    ASSERT_EQ(count, 2u);
    // The count includes the reserved volume, yet opening it succeeds with no handler, so a loop
    // over the count must expect gaps.
    VolHandler* reserved = reinterpret_cast<VolHandler*>(1);
    ASSERT_TRUE(computer_->SbOpenVolume(1, reserved).IsEmpty());
    EXPECT_EQ(reserved, nullptr);
    VolHandler* data = nullptr;
    ASSERT_TRUE(computer_->SbOpenVolume(2, data).IsEmpty());
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->GetDeviceNumber(), 2u);
    EXPECT_EQ(data->GetSectorCount(), 16384u);
    EXPECT_EQ(data->GetSectorSize(), 512u);
    data->Release();
    // Both volume handles went back to the library.
    std::vector<std::string> opened, closed;
    for (const std::string& line : Log()) {
        const size_t arrow = line.find(" -> ");
        // The handle is the text between the arrow and the closing parenthesis; for sbClose it is
        // everything after the 8 characters "sbClose(".
        if (line.rfind("sbOpenVolume(", 0) == 0 && arrow != std::string::npos)
            opened.push_back(line.substr(arrow + 4, line.find(')') - arrow - 4));
        if (line.rfind("sbClose(", 0) == 0) closed.push_back(line.substr(8, line.find(')') - 8));
    }
    ASSERT_EQ(opened.size(), 2u);
    // Covers the reserved volume too: its library handle must be closed although no handler was
    // given out.
    for (const std::string& handle : opened)
        EXPECT_NE(std::find(closed.begin(), closed.end(), handle), closed.end()) << handle;

    // A handler made directly, without opening a volume, holds no library handle and reports 0.
    VolHandler* unopened = computer_->CreateVolHandler();
    ASSERT_NE(unopened, nullptr);
    EXPECT_EQ(unopened->GetVolumeHandle(), 0u);
    unopened->Release();
}

// The pseudo-disk of easy volumes waits for the library to show the volume
// an easy-volume holder describes, and attaches it.
TEST_F(DrivesTest, EasyVolumeDiskFindsTheVolume) {
    Open(OneDrive(InFolder(L"gpt.img")));
    DiskW* drive = FirstDrive();
    ASSERT_NE(drive, nullptr);
    // The caller owns the disk this returns.
    std::unique_ptr<DiskEasyVol> pseudo(computer_->CreateEasyVolDisk());
    ASSERT_NE(pseudo, nullptr);
    EXPECT_TRUE(pseudo->IsEasyVolDisk());
    EXPECT_NE(dynamic_cast<WinDiskEasyVol*>(pseudo.get()), nullptr);
    EXPECT_EQ(pseudo->GetComputer(), static_cast<Computer*>(computer_));
    EXPECT_TRUE(pseudo->OpInt(kIoProbe, 0, nullptr, 1).IsEmpty());
    std::vector<uint8_t> sector(512);
    // The pseudo-disk accepts a probe but has no sectors of its own, so even a valid read is
    // refused.
    EXPECT_EQ(pseudo->OpInt(Fdisk::kIoRead, 0, sector.data(), 1).GetCode(), uint32_t(kErrEasyVolAccess));

    // The data volume as the library shows it.
    VolHandler* handler = nullptr;
    ASSERT_TRUE(computer_->SbOpenVolume(2, handler).IsEmpty());
    ASSERT_NE(handler, nullptr);
    std::vector<uint8_t> guid;
    ASSERT_TRUE(handler->VolGetSysGuid(guid).IsEmpty());
    ASSERT_EQ(guid.size(), 16u);
    std::vector<VolumeLocation> reported;
    uint32_t kind = 99;
    ASSERT_TRUE(handler->VolGetLocations(reported, kind).IsEmpty());
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].deviceNumber, 1u);   // the library's drive number
    EXPECT_EQ(kind, uint32_t(kVolumeOrdinary));

    // A holder made from the opened handler takes its letter and GUID.
    {
        // The holder gets a reference of its own; the test keeps the one from SbOpenVolume and
        // releases it after this block.
        handler->AddRef();
        HolderEasyVol opened(pseudo.get(), reported, handler);
        EXPECT_EQ(opened.length, 16384u);
        EXPECT_EQ(opened.GetLetter(), 'D');
        ASSERT_NE(opened.GetVolumeGuid(), nullptr);
        EXPECT_EQ(std::memcmp(opened.GetVolumeGuid(), guid.data(), 16), 0);
        EXPECT_TRUE(opened.IsVolumeHolder());
        EXPECT_FALSE(opened.IsTableMember());
        EXPECT_EQ(opened.GetType(), 0);
        // K is set and remembered, M only set. KeepState(true) brings the remembered K back, while
        // KeepState(false) remembers the current letter, here N.
        opened.SetLetterThrough('K');
        opened.SetLetter('M');
        opened.KeepState(true);
        EXPECT_EQ(opened.GetLetter(), 'K');
        opened.SetLetter('N');
        opened.KeepState(false);
        EXPECT_EQ(opened.RememberedLetter(), 'N');
        const uint32_t references = handler->References();
        opened.stale = 1;
        // The clone shares the volume handler and adds one reference. It also takes over the id,
        // the stale mark and the remembered letter.
        std::unique_ptr<Holder> copy(opened.Clone());
        EXPECT_EQ(handler->References(), references + 1);
        EXPECT_EQ(copy->GetVolume(), handler);
        EXPECT_EQ(copy->GetId(), opened.GetId());
        EXPECT_EQ(copy->stale, 1);
        EXPECT_EQ(static_cast<HolderEasyVol*>(copy.get())->RememberedLetter(), 'N');
    }
    handler->Release();

    // The engine core's description of it: extents by the model's disk.
    VolumeLocation extent;
    // The engine names the disk by the model's own number, whereas the location reported above
    // carries the library's drive number.
    extent.diskNumber = uint32_t(drive->GetNumber());
    extent.firstSector = 34816;
    extent.sectorCount = 16384;
    // Built from a description alone, so it has no handler until Refresh finds the matching
    // volume.
    HolderEasyVol wanted(pseudo.get(), {extent}, 16384, guid.data(), 0);
    EXPECT_EQ(wanted.GetVolume(), nullptr);
    ASSERT_TRUE(pseudo->Refresh(wanted).IsEmpty());
    ASSERT_NE(wanted.GetVolume(), nullptr);
    EXPECT_EQ(wanted.GetVolume()->GetDeviceNumber(), 2u);

    // A volume never shown: 40 enumerations, then the wait gives up.
    SetEasyVolumeWaitPause(1);
    std::vector<uint8_t> otherGuid = guid;
    // Flipping the bits of one byte guarantees a different GUID. The extent still matches an
    // existing volume, so the extent alone must not be enough to attach it.
    otherGuid[0] ^= 0xFF;
    HolderEasyVol missing(pseudo.get(), {extent}, 16384, otherGuid.data(), 0);
    const size_t countsBefore = CountCalls("sbGetVolumes");
    const Common::Error timedOut = pseudo->Refresh(missing);
    // The pause goes back to 1000 directly after the wait, before any check, so later waits are
    // not affected.
    SetEasyVolumeWaitPause(1000);
    EXPECT_EQ(timedOut.GetCode(), 0x100156u);
    EXPECT_EQ(CountCalls("sbGetVolumes") - countsBefore, 40u);
    EXPECT_EQ(missing.GetVolume(), nullptr);
}

// ---- notifications ------------------------------------------------------------

bool WaitForChanges(LONG count) {
    // Tests the counter and uses the event only to wake up, so merged signals lose nothing. The
    // count is absolute, which means g_changes has to be reset beforehand; the 30 seconds apply to
    // each wait, not to the whole.
    while (g_changes < count)
        if (WaitForSingleObject(g_changed, 30000) != WAIT_OBJECT_0) return false;
    return true;
}

TEST_F(DrivesTest, NotificationsBecomeChangeNotes) {
    Open(OneDrive(InFolder(L"mbr.img")));
    ASSERT_EQ(computer_->startupStage, uint32_t(kStageNotificationsRegistered));
    // Notes and flags are shared with the notification side, so they are cleared, and later read,
    // under the engine lock.
    EngineLock(kLockEnter);
    computer_->changeNotes.DeleteAll();
    computer_->changeFlags = 0;
    EngineLock(kLockLeave);
    InterlockedExchange(&g_changes, 0);

    // Each notice is awaited before the next is sent, which fixes the order of the notes and keeps
    // the changes from merging.
    ASSERT_TRUE(computer_->NotifyDiskRangeChanged(1, 2048, 40960).IsEmpty());
    ASSERT_TRUE(WaitForChanges(1));
    ASSERT_TRUE(computer_->NotifyVolumeChanged(7).IsEmpty());
    ASSERT_TRUE(WaitForChanges(2));
    ASSERT_TRUE(computer_->NotifyDisksChanged().IsEmpty());
    ASSERT_TRUE(WaitForChanges(3));
    ASSERT_TRUE(computer_->NotifyVolumesChanged().IsEmpty());
    ASSERT_TRUE(WaitForChanges(4));

    EngineLock(kLockEnter);
    std::vector<std::string> notes;
    for (ChangeNote* n = computer_->changeNotes.First(); n; n = ChangeNoteList::Next(n))
        notes.push_back(std::to_string(n->device) + ":" + std::to_string(n->volume) + ":" + std::to_string(n->start) +
                        ":" + std::to_string(n->length));
    const uint32_t flags = computer_->changeFlags;
    EngineLock(kLockLeave);
    // Each note reads device:volume:start:length. The disk range has volume 0 and the volume
    // notice has device 0. The two general notices leave no note, only their bits in the flags.
    EXPECT_EQ(notes, (std::vector<std::string>{"1:0:2048:40960", "0:7:0:0"}));
    EXPECT_EQ(flags, uint32_t(kDisksChanged | kVolumesChanged));
    EXPECT_EQ(CountCalls("sbNotify"), 4u);

    // A record of any other size is no notification.
    Frz::Notification odd{};
    // Type and argument are valid, so the wrong size alone is the reason to ignore the record. A
    // null pointer is ignored in the same way.
    odd.size = 519;
    odd.type = Frz::kNotifyDiskChanged;
    odd.argument = 1;
    const LONG before = g_changes;
    LocalComputerWithWindowsImpl::OnNotification(&odd);
    LocalComputerWithWindowsImpl::OnNotification(nullptr);
    EXPECT_EQ(g_changes, before);
    EngineLock(kLockEnter);
    size_t count = 0;
    for (ChangeNote* n = computer_->changeNotes.First(); n; n = ChangeNoteList::Next(n)) ++count;
    EngineLock(kLockLeave);
    EXPECT_EQ(count, 2u);
}

// With the platform's volumes attached to the partitions (the disk steps'
// open flags), every volume handle too is closed before the library ends:
// none is left to a close after it.
TEST_F(DrivesTest, VolumeHandlesAreClosedBeforeTheLibraryEnds) {
    Open(OneDrive(InFolder(L"mbr.img")), 0x881);
    ASSERT_NE(computer_, nullptr);
    computer_->Close();
    computer_ = nullptr;
    const std::vector<std::string> log = Log();
    const long done = FirstCall("sbDoneLib");
    ASSERT_GE(done, 0);
    std::vector<std::string> opened, closedBefore;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& line = log[i];
        // The arrow precedes the handle an open call returned. Failed opens are left out, as they
        // have nothing to close.
        const size_t arrow = line.find(" -> ");
        if ((line.rfind("sbOpenVolume(", 0) == 0 || line.rfind("sbOpenDrive(", 0) == 0) && arrow != std::string::npos &&
            line.find(") = 0x0") != std::string::npos)
            opened.push_back(line.substr(arrow + 4, line.find(')') - arrow - 4));
        if (line.rfind("sbClose(", 0) == 0) {
            EXPECT_LT(long(i), done) << line;
            if (line.find(") = 0x0") != std::string::npos) closedBefore.push_back(line.substr(8, line.find(')') - 8));
        }
    }
    // Makes sure that volumes were opened at all; otherwise the comparison below would cover
    // drives only.
    EXPECT_GT(CountCalls("sbOpenVolume"), 0u);
    std::sort(opened.begin(), opened.end());
    std::sort(closedBefore.begin(), closedBefore.end());
    // Both lists keep repeated values, so equality means every handle was closed as many times as
    // it was opened.
    EXPECT_EQ(opened, closedBefore);
}

TEST_F(DrivesTest, CloseRemovesTheNotificationBeforeEndingTheLibrary) {
    LibrarySetting s = OneDrive(InFolder(L"mbr.img"));
    s.drives.push_back(DriveSetting{InFolder(L"small.img"), {}, {}});
    Open(s);
    ASSERT_NE(computer_, nullptr);
    size_t disks = 0;
    for (Disk* d = computer_->disks.First(); d; d = DiskList::Next(d)) ++disks;
    EXPECT_EQ(disks, 2u);
    computer_->Close();
    computer_ = nullptr;
    const std::vector<std::string> log = Log();
    const long removed = FirstCall("sbRemoveNotification");
    const long done = FirstCall("sbDoneLib");
    ASSERT_GE(removed, 0);
    ASSERT_GE(done, 0);
    // Notification has to be removed, and successfully, while the library is still running.
    EXPECT_LT(removed, done);
    EXPECT_NE(log[size_t(removed)].find(") = 0x0"), std::string::npos);
    // Every drive handle opened is closed before the library ends.
    std::vector<std::string> opened, closed;
    for (size_t i = 0; i < log.size(); ++i) {
        const std::string& line = log[i];
        const size_t arrow = line.find(" -> ");
        if (line.rfind("sbOpenDrive(", 0) == 0 && arrow != std::string::npos)
            opened.push_back(line.substr(arrow + 4, line.find(')') - arrow - 4));
        if (line.rfind("sbClose(", 0) == 0 && long(i) < done && line.find(") = 0x0") != std::string::npos)
            closed.push_back(line.substr(8, line.find(')') - 8));
    }
    std::sort(opened.begin(), opened.end());
    std::sort(closed.begin(), closed.end());
    EXPECT_EQ(opened.size(), 2u);
    // (The volumes' handles are closed there too.)
    EXPECT_TRUE(std::includes(closed.begin(), closed.end(), opened.begin(), opened.end()));
}

// Started from a folder without the library: binding it fails inside the
// delay-load helper, whose exception becomes the cause.
TEST(LibraryMissing, StartFailsWithTheBindingException) {
    // Does not use the fixture, so it prepares the engine itself and writes no library settings.
    Testing::EnsureProductCatalog();
    ResetEngineState();
    EngineLock(kLockCreate);
    WindowsLocalComputer* computer = CreateWindowsComputer(0);
    ASSERT_NE(computer, nullptr);
    const Common::Error error = computer->lastError;
    EXPECT_EQ(error.GetCode(), uint32_t(kErrLibraryLoad));
    EXPECT_EQ(error.GetCause().GetCode(), uint32_t(Common::kErrorSystem));
    // The delay-load helper's code for a module that was not found: the low part, 0x7E, is the
    // Windows error 126.
    EXPECT_EQ(error.GetCause().GetNumber("code"), 0xC06D007Eu);
    // The stage never gets past loading and no disks are listed, yet the computer exists and can
    // be closed normally.
    EXPECT_EQ(computer->startupStage, uint32_t(kStageLoading));
    EXPECT_EQ(computer->disks.First(), nullptr);
    CloseAllComputers();
    ResetEngineState();
}

}  // namespace
