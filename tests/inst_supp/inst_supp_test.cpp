// The installer-support library under Wine: its log, the setup components'
// arguments and results, and its registry procedures.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "inst_supp/inst_drv/inst_drv.h"
#include "inst_supp/inst_drv/log_file.h"
#include "support/function_patch.h"
#include "wine_registry.h"

using namespace TestReg;

namespace {

const wchar_t kHalvexKey[] = L"Software\\WztStandins\\Halvex";
const wchar_t kVolumeClass[] = L"System\\CurrentControlSet\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}";
const wchar_t kDiskClass[] = L"System\\CurrentControlSet\\Control\\Class\\{4d36e967-e325-11ce-bfc1-08002be10318}";

class InstSuppTest : public testing::Test {
protected:
    void SetUp() override {
        // TestLogFolder empties the folder on each call, so it is called once here and its result
        // serves both files.
        const std::wstring folder = TestLogFolder();
        logPath_ = folder + L"halvex.log";
        SetString(kHalvexKey, L"LogFile", logPath_);
        // The registry value survives from the test before, which may have left 1603 or another
        // failure code in it.
        SetDword(kHalvexKey, L"Result", 0);
        InstSupp::SetSetupDllPath(BuildPath(L"standins\\setup"));
        infPath_ = folder + L"empty_test.inf";
        WriteFileBytes(infPath_, "[Version]\r\nSignature = \"$CHICAGO$\"\r\n\r\n[DefaultInstall.ntamd64]\r\nWzt = 1\r\n\r\n"
                                 "[DefaultInstall.ntamd64.Services]\r\nWzt = 1\r\n");
    }
    void TearDown() override {
        DeleteFileW(logPath_.c_str());
        InstSupp::SetSetupDllPath(std::wstring());
    }
    std::vector<std::string> StandinLog() { return ReadLines(logPath_); }

    std::wstring logPath_;
    std::wstring infPath_;
};

TEST(LogFormatTest, Conversions) {
    using InstSupp::LogFile;
    EXPECT_EQ(LogFile::FormatText("a%%b%qc"), "abc");   // dropped, no argument taken
    // 4000000000 does not fit a signed 32-bit integer, so this fails if %u is ever handled like
    // %d.
    EXPECT_EQ(LogFile::FormatText("%d|%u|%x|%c", -5, 4000000000u, 255u, 'A'), "-5|4000000000|ff|A");
    // The h prefix keeps the low 16 bits: 65535 is 0xFFFF, which reads as -1 when signed and as
    // 65535 when unsigned.
    EXPECT_EQ(LogFile::FormatText("%hd|%hu", 65535, 65535), "-1|65535");
    EXPECT_EQ(LogFile::FormatText("%I64d|%I64u", -3LL, 18446744073709551615ULL), "-3|18446744073709551615");
    // A null pointer of either width prints as 'null' with its quotes, while real text is printed
    // without quotes.
    EXPECT_EQ(LogFile::FormatText("%s|%hs|%ls|%S", static_cast<const char*>(nullptr), "n",
                                  static_cast<const wchar_t*>(nullptr), L"w"),
              "'null'|n|'null'|w");
    EXPECT_EQ(LogFile::FormatText("end%"), "end");
    EXPECT_EQ(LogFile::FormatText("  %s = %u", "Version", 5u), "  Version = 5");
    // %e puts the system's message for the code in quotes and adds the code in hex. The wording
    // depends on the system, so only the frame around it is checked.
    const std::string e = LogFile::FormatText("%e", 2u);
    EXPECT_EQ(e.front(), '\'');
    EXPECT_NE(e.find("' - [0x2]"), std::string::npos) << e;
    // System messages normally end in CR LF, which would break the log line if it were kept.
    EXPECT_EQ(e.find('\r'), std::string::npos);
    // Bit 29 is set in this code, which Windows reserves for application-defined errors, so there
    // is no system text and the bracketed code stands alone.
    EXPECT_EQ(LogFile::FormatText("%e", 0xE0001234u), "[0xe0001234]");
}

TEST(LogFormatTest, FileName) {
    // SYSTEMTIME runs year, month, day of week, day, so the 2 is Tuesday and the 5 is the day: 5
    // March 2024, 09:07:03. The name puts the day first and pads nothing with zeros.
    SYSTEMTIME t = {2024, 3, 2, 5, 9, 7, 3, 0};
    EXPECT_EQ(InstSupp::LogFileName(L"tool.exe", t), L"tool.exe_5-3-2024_9-7-3.log");
    // With an empty program name the joining underscore goes too.
    EXPECT_EQ(InstSupp::LogFileName(L"", t), L"5-3-2024_9-7-3.log");
}

// Builds the path without creating it. The probe's log can be looked for here because the common
// application data folder is the same for both processes.
std::wstring LogFolder() {
    wchar_t base[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
    return std::wstring(base) + L"\\Corvane\\Stowline\\";
}

// Runs first in a fresh prefix: nothing in this process turns the log on.
TEST(LogFileTest, SwitchedOffWritesNothingThenTheProbeWritesOneLog) {
    wchar_t base[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
    const std::wstring maker = std::wstring(base) + L"\\Corvane";
    // Mode 0 makes the call below fail with 87, ERROR_INVALID_PARAMETER, before any setup
    // component is started.
    InstSupp::SetModeWord(0);
    EXPECT_EQ(InstSupp::UninstallDriver(nullptr, 0, L"C:\\none.inf", false), 87u);
    // With logging off not even the parent folder may appear. This can be checked only before the
    // probe runs, since the probe creates it.
    EXPECT_EQ(GetFileAttributesW(maker.c_str()), INVALID_FILE_ATTRIBUTES);

    // The probe program turns the log on, writes two records and exits.
    std::wstring command = L"\"" + ProgramFolder() + L"inst_supp_log_probe.exe\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to its command line, so it gets the string's own buffer and not a
    // constant. The path in it is quoted in case the folder has spaces.
    ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    // The closing banner is written as the probe ends, so reading before its exit could miss the
    // last line.
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    WIN32_FIND_DATAW found;
    // The rest of the name is the time of the probe's run, which is not known here, hence the
    // wildcard.
    HANDLE search = FindFirstFileW((LogFolder() + L"inst_supp_log_probe.exe_*.log").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE) << "no log in " << Narrow(LogFolder());
    FindClose(search);
    const std::string bytes = ReadFileBytes(LogFolder() + found.cFileName);
    // The first LF must sit right after the CR of the first CR LF pair, so a bare LF on the first
    // line fails.
    EXPECT_EQ(bytes.find('\n'), bytes.find("\r\n") + 1);   // CR LF line ends
    const std::vector<std::string> lines = ReadLines(LogFolder() + found.cFileName);
    // Guards the fixed indexes up to 6 and the begin() + 7 below.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines.front(), "====================== LOG OPEN ======================");
    EXPECT_EQ(lines.back(), "====================== LOG CLOSE =====================");
    // The first record: a blank line, the source and time, the start, the
    // parameters and the result, and a closing blank line.
    EXPECT_EQ(lines[1], " ");
    // The source line and the time change from build to build and run to run, so only the fixed
    // fragments are compared.
    EXPECT_NE(lines[2].find("inst_drv_win32.cpp("), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(") : ["), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].back(), ' ');
    EXPECT_EQ(lines[3], " Procedure Started: \"GetVersionedDriverService\"");
    EXPECT_EQ(lines[4], " with next parameters:");
    EXPECT_EQ(lines[5], "   ShortDriverName = frzman");
    EXPECT_EQ(lines[6], "   Version = 5");
    // From here on the lines are looked up by content, not position, so further lines between them
    // do no harm.
    std::vector<std::string> rest(lines.begin() + 7, lines.end());
    // Compares whole lines, so the leading spaces in the expected texts count.
    auto has = [&](const std::string& line) {
        for (const std::string& l : rest)
            if (l == line)
                return true;
        return false;
    };
    EXPECT_TRUE(has(" Procedure \"GetVersionedDriverService\" was returned with value frzman5"));
    EXPECT_TRUE(has(" Procedure Started: \"UninstallDriver\""));
    EXPECT_TRUE(has("   DeviceDescription = 'null'"));
    EXPECT_TRUE(has("   Instance = 7"));
    EXPECT_TRUE(has("   InfName = C:\\probe.inf"));
    EXPECT_TRUE(has("   OutInfName = C:\\probe.inf"));
    // 3 is the mode word the probe sets; the log shows it as read, although UninstallDriver then
    // refuses it with 87.
    EXPECT_TRUE(has(" Procedure \"GetMode\" was returned with value 3"));
    EXPECT_TRUE(has(" Procedure \"UninstallDriver\" was returned with value 87"));
}

TEST_F(InstSuppTest, SetupProgramArgumentsAndResults) {
    InstSupp::SetHalvexAppMode();
    struct Case {
        DWORD exitCode;
        DWORD expected;
    };
    // Wine now and then fails to bring up a new process (CreateProcessW then
    // fails with ERROR_INTERNAL_ERROR before the program ran a line), and the
    // library rightly reports that failure.  Such a call, seen in the stand-in
    // program's log as never having run, is made once more.
    auto uninstall = [&](const char* description, uint16_t instance) {
        const size_t before = StandinLog().size();
        DWORD result = InstSupp::UninstallDriver(description, instance, infPath_, false);
        // Both conditions are needed: if the program did run and itself ended with this code, the
        // count has grown and the call is not repeated.
        if (result == ERROR_INTERNAL_ERROR && StandinLog().size() == before)
            result = InstSupp::UninstallDriver(description, instance, infPath_, false);
        return result;
    };
    // In this mode an exit code of 259 is turned into 0, while 3010 (restart required) and 5 come
    // back unchanged. The library mode test below expects 259 to stay 259.
    for (Case c : {Case{0, 0}, Case{259, 0}, Case{3010, 3010}, Case{5, 5}}) {
        SetDword(kHalvexKey, L"Result", c.exitCode);
        const DWORD result = uninstall("Corvane Backup Archive Explorer", 0);
        EXPECT_EQ(result, c.expected) << c.exitCode;
        // 3010 counts as success: the work is done and only a restart is outstanding.
        EXPECT_EQ(InstSupp::IsUninstallSuccess(result), c.expected == 0 || c.expected == 3010);
    }
    const std::vector<std::string> log = StandinLog();
    ASSERT_FALSE(log.empty());
    // The first line belongs to the run with exit code 0. Each argument is followed by a space,
    // the last one included, so the line ends in one.
    EXPECT_EQ(log[0], "halvexapp /uninstall: /descr:\"Corvane Backup Archive Explorer\" /instance:0 /inf-name:\"" +
                          Narrow(infPath_) + "\" ");
    // Without a description the whole "/descr:" part is left out.
    uninstall(nullptr, 12);
    EXPECT_EQ(StandinLog().back(), "halvexapp /uninstall: /instance:12 /inf-name:\"" + Narrow(infPath_) + "\" ");
}

TEST_F(InstSuppTest, SetupLibraryArgumentsAndResults) {
    InstSupp::SetSetupDllMode();
    for (DWORD code : {0u, 259u, 3010u, 1603u}) {
        SetDword(kHalvexKey, L"Result", code);
        const DWORD result = InstSupp::UninstallDriver("Desc", 3, infPath_, false);
        EXPECT_EQ(result, code);   // passed through unchanged
        // 259 counts as success here even though it is not turned into 0.
        EXPECT_EQ(InstSupp::IsUninstallSuccess(result), code != 1603u);
    }
    // The final log=0 is the false passed as the last argument.
    EXPECT_EQ(StandinLog().front(), "UninstallDriver descr=\"Desc\" instance=3 inf=\"" + Narrow(infPath_) + "\" log=0");
}

TEST_F(InstSuppTest, UnknownModesStartNothing) {
    for (uint32_t mode : {0u, 3u}) {
        InstSupp::SetModeWord(mode);
        EXPECT_EQ(InstSupp::UninstallDriver("x", 0, infPath_, false), 87u);
    }
    EXPECT_TRUE(StandinLog().empty());
    // The loop leaves mode word 3 behind in the library, so a valid mode is set before other tests
    // run.
    InstSupp::SetSetupDllMode();
}

TEST_F(InstSuppTest, MounterFilterRemovesTheFirstEntryAndAnswers3010) {
    // The name stands in the list twice in different case. The match ignores case but stops after
    // one hit, so PVMOUNTER goes and the later pvmounter stays.
    SetMulti(kVolumeClass, L"UpperFilters", {L"PVMOUNTER", L"volsnap", L"pvmounter"}, k64);
    InstSupp::SetHalvexAppMode();
    EXPECT_EQ(InstSupp::UninstallMounterFilter(infPath_, false), 3010u);
    EXPECT_EQ(GetMulti(kVolumeClass, L"UpperFilters", k64), (std::vector<std::wstring>{L"volsnap", L"pvmounter"}));
    SetDword(kHalvexKey, L"Result", 1603);
    // A failure of the setup component takes precedence over the restart code.
    EXPECT_EQ(InstSupp::UninstallMounterFilter(infPath_, false), 1603u);
}

TEST_F(InstSuppTest, SnapshotFilter) {
    const std::wstring product = L"Software\\Corvane\\frzman";
    const std::wstring service = L"System\\CurrentControlSet\\Services\\frzman";
    // A product key left by an earlier run would defeat the first half of the test, which needs it
    // absent.
    DeleteTree(product, k64);
    // Unlike the mounter filter, the snapshot filter is removed wherever it occurs, so both
    // spellings must go and volsnap alone remains.
    SetMulti(kVolumeClass, L"UpperFilters", {L"frzman", L"volsnap", L"FRZMAN"}, k64);
    SetMulti(kDiskClass, L"LowerFilters", {L"frzman"}, k64);
    InstSupp::SetSetupDllMode();
    // Without the product key nothing else happens.
    EXPECT_EQ(InstSupp::UninstallSnapshotFilter(infPath_, false), 2u);
    // The missing product key is noticed before the filter lists are touched, so all three entries
    // are still there.
    EXPECT_EQ(GetMulti(kVolumeClass, L"UpperFilters", k64).size(), 3u);
    EXPECT_TRUE(StandinLog().empty());

    // Writing Build creates the product key, which lets the next call go ahead.
    SetDword(product, L"Build", 77, k64);
    SetDword(service, L"Start", 0);
    EXPECT_EQ(InstSupp::UninstallSnapshotFilter(infPath_, false), 0u);
    EXPECT_FALSE(KeyExists(product, k64));
    EXPECT_EQ(GetMulti(kVolumeClass, L"UpperFilters", k64), std::vector<std::wstring>{L"volsnap"});
    EXPECT_TRUE(GetMulti(kDiskClass, L"LowerFilters", k64).empty());
    // Start was seeded with 0, so reading 4 (disabled) proves a write, and DeleteFlag 1 marks the
    // service for deletion.
    DWORD start = 0, flag = 0;
    EXPECT_TRUE(GetDword(service, L"Start", start));
    EXPECT_TRUE(GetDword(service, L"DeleteFlag", flag));
    EXPECT_EQ(start, 4u);
    EXPECT_EQ(flag, 1u);
    // The filter removal passes no description and instance 0 to the setup library.
    EXPECT_EQ(StandinLog().front(), "UninstallDriver descr=(null) instance=0 inf=\"" + Narrow(infPath_) + "\" log=0");
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring pending = L"\\??\\" + std::wstring(windows) + L"\\System32\\drivers\\frzman.sys";
    const std::vector<std::wstring> renames =
        GetMulti(L"System\\CurrentControlSet\\Control\\Session Manager", L"PendingFileRenameOperations");
    // Other entries may be in this system-wide list, so only the presence of the driver is
    // checked.
    EXPECT_NE(std::find(renames.begin(), renames.end(), pending), renames.end());
}

TEST(InstSuppRegistryTest, StringListsAndPendingRenames) {
    const char key[] = "Software\\WztTest\\Lists";
    const std::wstring wkey = L"Software\\WztTest\\Lists";
    // With the last argument false, removing b takes out B and b alike and keeps the order of the
    // rest: a, c.
    SetMulti(wkey, L"L", {L"a", L"B", L"b", L"c"});
    EXPECT_EQ(InstSupp::RemoveFromStringList(HKEY_LOCAL_MACHINE, key, "L", "b", false), 0u);
    EXPECT_EQ(GetMulti(wkey, L"L"), (std::vector<std::wstring>{L"a", L"c"}));
    // Nothing to remove is success: no such entry, no such value, no such key and, further down, a
    // value that is not a list all give 0.
    EXPECT_EQ(InstSupp::RemoveFromStringList(HKEY_LOCAL_MACHINE, key, "L", "zz", true), 0u);
    EXPECT_EQ(InstSupp::RemoveFromStringList(HKEY_LOCAL_MACHINE, key, "Missing", "a", true), 0u);
    EXPECT_EQ(InstSupp::RemoveFromStringList(HKEY_LOCAL_MACHINE, "Software\\WztTest\\None", "L", "a", true), 0u);
    SetDword(wkey, L"D", 3);
    EXPECT_EQ(InstSupp::RemoveFromStringList(HKEY_LOCAL_MACHINE, key, "D", "a", true), 0u);

    const wchar_t* wk = wkey.c_str();
    // Entries go in pairs of source and target, and an empty target means delete at the next
    // start. The value P does not exist yet, so this call creates it.
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wk, L"P", L"\\??\\C:\\x", L""), 0u);
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wk, L"P", L"\\??\\C:\\y", L"\\??\\C:\\z"), 0u);
    // The same pair again adds nothing, so the list below has four strings and not six.
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wk, L"P", L"\\??\\C:\\x", L""), 0u);
    EXPECT_EQ(GetMulti(wkey, L"P"),
              (std::vector<std::wstring>{L"\\??\\C:\\x", L"", L"\\??\\C:\\y", L"\\??\\C:\\z"}));
    // Adding is stricter than removing: on the REG_DWORD value D it fails with 13,
    // ERROR_INVALID_DATA, where the removal above gave 0.
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wk, L"D", L"a", L""), 13u);
}

// Returns the value's data as stored, terminators included, which GetMulti would split or drop. A
// missing key or value gives an empty string.
std::wstring RawValue(const std::wstring& key, const wchar_t* name) {
    HKEY h;
    std::wstring data;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
        return data;
    DWORD size = 0;
    // The first query asks only for the size in bytes, so that the string can be sized before the
    // second one fills it.
    if (RegQueryValueExW(h, name, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size / sizeof(wchar_t));
        RegQueryValueExW(h, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&data[0]), &size);
    }
    RegCloseKey(h);
    return data;
}

// Another program's pending rename with characters no ANSI code page holds
// stays as it was, unit for unit, and our own non-ASCII path goes in whole.
TEST(InstSuppRegistryTest, PendingRenamesKeepOtherProgramsTextAndTakeWidePaths) {
    const std::wstring wkey = L"Software\\WztTest\\Renames";
    // One full pair, source and target, followed by the list's final terminator. It is joined from
    // pieces because a literal turned into a string stops at its first zero.
    const std::wstring theirs = std::wstring(L"\\??\\C:\\\u0420\u0430\u0431\u043e\u0442\u0430\\\u65e5\u672c.tmp") +
                                L'\0' + L"\\??\\C:\\\u0420\u0430\u0431\u043e\u0442\u0430\\\u65e5\u672c.dll" + L'\0' +
                                L'\0';
    SetBinary(wkey, L"P", REG_MULTI_SZ, theirs.data(), DWORD(theirs.size() * sizeof(wchar_t)));
    const std::wstring ours = L"\\??\\C:\\W\u00efnd\u014d\u0175s\\System32\\drivers\\frzman.sys";
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wkey.c_str(), L"P", ours.c_str(), L""), 0u);
    // The old final terminator is cut off before appending. The three zeros then end our source,
    // stand for its empty target, and end the list.
    const std::wstring expected = theirs.substr(0, theirs.size() - 1) + ours + L'\0' + L'\0' + L'\0';
    EXPECT_EQ(RawValue(wkey, L"P"), expected);
    // Added once.
    EXPECT_EQ(InstSupp::AddPendingFileRename(HKEY_LOCAL_MACHINE, wkey.c_str(), L"P", ours.c_str(), L""), 0u);
    EXPECT_EQ(RawValue(wkey, L"P"), expected);
}

// The snapshot filter on a machine whose Windows folder has a name outside
// the ANSI code page: the driver file is scheduled under its real path.
const wchar_t kOddWindows[] = L"C:\\W\u00efnd\u014d\u0175s";

// Keeps the contract of the function it replaces: the length without the terminator on success, or
// the needed size with it when the buffer is too small. The path has 10 characters, so a size of
// 10 returns 11 and a size of 11 returns 10.
UINT WINAPI OddWindowsDirectory(LPWSTR buffer, UINT size) {
    const UINT length = UINT(wcslen(kOddWindows));
    if (!buffer || size <= length)
        return length + 1;
    wcscpy(buffer, kOddWindows);
    return length;
}

TEST_F(InstSuppTest, SnapshotFilterSchedulesTheDriverUnderAWideWindowsFolder) {
    const std::wstring product = L"Software\\Corvane\\frzman";
    const std::wstring service = L"System\\CurrentControlSet\\Services\\frzman";
    const std::wstring renames = L"System\\CurrentControlSet\\Control\\Session Manager";
    // A deletion entry: the source, its empty target and the end of the list, one zero each.
    const std::wstring theirs = std::wstring(L"\\??\\C:\\\u0394\u03b5\u03b4\\\u4e2d.tmp") + L'\0' + L'\0' + L'\0';
    SetBinary(renames, L"PendingFileRenameOperations", REG_MULTI_SZ, theirs.data(),
              DWORD(theirs.size() * sizeof(wchar_t)));
    SetDword(product, L"Build", 77, k64);
    SetDword(service, L"Start", 0);
    InstSupp::SetSetupDllMode();
    {
        // The patch lives only in this block, so just the call under test sees the odd folder.
        Testing::FunctionPatch patch(L"kernel32", "GetWindowsDirectoryW",
                                     reinterpret_cast<const void*>(&OddWindowsDirectory));
        // Without a working patch the real Windows folder would be used and the test would say
        // nothing about wide paths.
        ASSERT_TRUE(patch.Active());
        EXPECT_EQ(InstSupp::UninstallSnapshotFilter(infPath_, false), 0u);
    }
    const std::wstring driver = std::wstring(L"\\??\\") + kOddWindows + L"\\System32\\drivers\\frzman.sys";
    EXPECT_EQ(RawValue(renames, L"PendingFileRenameOperations"),
              theirs.substr(0, theirs.size() - 1) + driver + L'\0' + L'\0' + L'\0');
}

TEST(InstSuppRegistryTest, InstalledVersion) {
    const std::wstring product = L"Software\\Corvane\\wztdrv";
    const std::wstring service = L"System\\CurrentControlSet\\Services\\wztdrv";
    // 0 means neither the service nor the product key is there, so this must come before either is
    // created.
    EXPECT_EQ(InstSupp::GetInstalledDriverVersion("wztdrv"), 0u);
    SetDword(service, L"Start", 3);
    // A service without a usable Build value is installed but of unknown version, reported as
    // 0xFFFFFFFF.
    EXPECT_EQ(InstSupp::GetInstalledDriverVersion("wztdrv"), 0xFFFFFFFFu);
    const uint64_t wide = 9;
    SetBinary(product, L"Build", REG_QWORD, &wide, sizeof wide, k64);
    EXPECT_EQ(InstSupp::GetInstalledDriverVersion("wztdrv"), 0xFFFFFFFFu);   // not a 4-byte REG_DWORD
    // Overwrites the REG_QWORD of the same name, and the version becomes readable.
    SetDword(product, L"Build", 12, k64);
    EXPECT_EQ(InstSupp::GetInstalledDriverVersion("wztdrv"), 12u);
    // Version 0 asks for the installed one, here 12, while 0xFFFFFFFF yields the plain name
    // without a number.
    EXPECT_EQ(InstSupp::GetVersionedDriverService("wztdrv", 0, false), "wztdrv12");
    EXPECT_EQ(InstSupp::GetVersionedDriverService("wztdrv", 0xFFFFFFFF, false), "wztdrv");
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    // With a version the file is named after the second argument, wzbin12.sys; without one it is
    // named after the service, wztdrv.sys.
    EXPECT_EQ(InstSupp::GetVersionedDriverBinary("wztdrv", "wzbin", 0, false),
              std::wstring(windows) + L"\\System32\\drivers\\wzbin12.sys");
    EXPECT_EQ(InstSupp::GetVersionedDriverBinary("wztdrv", "wzbin", 0xFFFFFFFF, false),
              std::wstring(windows) + L"\\System32\\drivers\\wztdrv.sys");
}

TEST(InstSuppRegistryTest, ReplaceInTextFile) {
    const std::wstring source = TestLogFolder() + L"replace_src.inf";
    const std::wstring target = source + L".tmp";
    // Two matches touch each other, and the last word has no quotes and must stay as it is.
    WriteFileBytes(source, "a \"frzman\" b \"frzman\"\"frzman\" frzman");
    // The replacement contains the searched text itself, so the search has to go on behind what
    // was inserted or it would never end.
    EXPECT_EQ(InstSupp::ReplaceInTextFile(source, target, "\"frzman\"", "\"frzman\"1\""), 0u);
    EXPECT_EQ(ReadFileBytes(target), "a \"frzman\"1\" b \"frzman\"1\"\"frzman\"1\" frzman");
    EXPECT_EQ(InstSupp::ReplaceInTextFile(source + L".missing", target, "a", "b"), 2u);
    DeleteFileW(source.c_str());
    DeleteFileW(target.c_str());
}

}  // namespace
