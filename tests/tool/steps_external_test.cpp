// The filter-driver, COM+/VSS and database steps end to end under Wine,
// against the stand-in setup components, COM+ catalog and SQL Server.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

#include "config/resource_stream.h"
#include "inst_supp/wine_registry.h"
#include "support/catalog_fixture.h"
#include "support/function_patch.h"
#include "tool/context.h"
#include "tool/steps_external.h"

using namespace TestReg;

namespace {

const wchar_t kHalvexKey[] = L"Software\\WztStandins\\Halvex";
const wchar_t kComPlusKey[] = L"Software\\WztStandins\\ComPlus";
const wchar_t kServerKey[] = L"Software\\WztStandins\\SqlServer";
const wchar_t kMounterClass[] = L"System\\CurrentControlSet\\Control\\Class\\{1860459D-4692-4825-B761-44A725991050}";
const wchar_t kVolumeClass[] = L"System\\CurrentControlSet\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}";
const wchar_t kReinstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Reinstall";
const wchar_t kSelfReg[] = L"SOFTWARE\\Microsoft\\COM3\\SelfReg";
const wchar_t kProviderClass[] =
    L"SOFTWARE\\Microsoft\\COM3\\SelfReg\\CLSID\\{79079D5C-EF20-4952-B9FC-CFD443B38641}";
const wchar_t kConnectionStrings[] = L"Software\\Corvane\\DVQ\\ConnectionStrings";

// The result ends in a backslash, so callers append a file name directly. A second backslash would
// break the exact comparison with the INF path in the log lines.
std::wstring TempFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = temp;
    if (folder.back() != L'\\')
        folder += L'\\';
    return folder;
}

// Folders the steps made under the temporary folder and left behind.
std::vector<std::wstring> LeftoverSetupFolders() {
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    // The pattern looks at the name alone, so a plain file with this prefix counts as a leftover
    // too.
    HANDLE search = FindFirstFileW((TempFolder() + L"wzt-setup-*").c_str(), &data);
    // No match is the outcome the tests hope for. It arrives as an invalid handle, which must not
    // reach FindClose.
    if (search == INVALID_HANDLE_VALUE)
        return found;
    // FindFirstFileW has already filled in the first match, so the entry is stored before the next
    // one is asked for.
    do
        found.push_back(data.cFileName);
    while (FindNextFileW(search, &data));
    FindClose(search);
    return found;
}

// Folders have attributes as well, so this is true for a folder of that name, not just for a file.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Registers a demand-start kernel driver, which nothing here starts, so only the registration
// matters. If the service is already there, CreateServiceW gives null and the existing entry
// serves the test just as well.
void CreateDriverService(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       L"System32\\drivers\\wzt-none.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// A service that can't be opened for whatever reason counts as absent. The handle is closed before
// the return, and its value is then only compared with null.
bool ServiceExists(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return service != nullptr;
}

// The argument array always has three entries, and the count decides whether the last is seen: 2
// stops after "--clean", 3 includes "--keep-frzcore". The strings are locals of this function, so
// the returned context must not depend on pointers to them.
Tool::CleanupContext MakeContext(bool keepFrzcore) {
    wchar_t program[] = L"cleanup.exe";
    wchar_t clean[] = L"--clean";
    wchar_t keep[] = L"--keep-frzcore";
    wchar_t* argv[] = {program, clean, keep};
    return Tool::CleanupContext(keepFrzcore ? 3 : 2, argv);
}

class StepsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        Testing::EnsureProductCatalog();
        ASSERT_EQ(RegisterServer(BuildPath(L"standins\\sqlado_standin.dll")), S_OK);
        ASSERT_EQ(RegisterServer(BuildPath(L"standins\\complus_standin.dll")), S_OK);
    }
    void SetUp() override {
        // Selected anew for every test, so the archive that MissingSetupProgramEndsTheStep swaps
        // in does not carry over.
        UseArchive(L"generated\\wzt_cleanup.zip");
        const std::wstring logs = TestLogFolder();
        halvexLog_ = logs + L"halvex.log";
        comLog_ = logs + L"complus.log";
        sqlLog_ = logs + L"sql.log";
        SetString(kHalvexKey, L"LogFile", halvexLog_);
        // Other tests set 3010 or 1603 here, and the value outlives them in the registry; each
        // test therefore starts from 0.
        SetDword(kHalvexKey, L"Result", 0);
        SetString(kComPlusKey, L"LogFile", comLog_);
        // The whole tree goes before "LogFile" is written, because the deletion would take that
        // value along. It also drops the databases an earlier test left behind.
        DeleteTree(kServerKey);
        SetString(kServerKey, L"LogFile", sqlLog_);
    }
    void TearDown() override {
        for (const std::wstring& log : {halvexLog_, comLog_, sqlLog_})
            DeleteFileW(log.c_str());
    }
    // The path is copied unit by unit from wchar_t to char16_t. Both are 16 bits wide on Windows,
    // so the text stays intact.
    static void UseArchive(const wchar_t* relative) {
        const std::wstring path = BuildPath(relative);
        reset_resources(std::u16string(path.begin(), path.end()));
    }

    std::wstring halvexLog_, comLog_, sqlLog_;
};

// Runs the mounter step on a fully seeded machine and checks what goes and what stays: the class
// key, the reinstall record with the exact description, the volume filter and two services go,
// while similar looking neighbours stay.
TEST_F(StepsTest, MounterDriverStep) {
    // The same records go into the 64-bit and the 32-bit view, because the step has to clean both.
    for (REGSAM view : {k64, k32}) {
        SetString(kMounterClass, L"Class", L"CorvaneArchive", view);
        SetString(std::wstring(kReinstall) + L"\\0001", L"DeviceDesc", L"Corvane Backup Archive Explorer", view);
        SetString(std::wstring(kReinstall) + L"\\0002", L"DeviceDesc", L"corvane backup archive explorer", view);
        SetString(std::wstring(kReinstall) + L"\\0003", L"DeviceDesc", L"Other device", view);
    }
    // "volsnap" is a neighbour in the same list. The step may take its own entry out but must
    // leave the rest of the value standing.
    SetMulti(kVolumeClass, L"UpperFilters", {L"pvmounter", L"volsnap"}, k64);
    CreateDriverService(L"pvmounter");
    CreateDriverService(L"pvfsfilter");
    // 3010 is the Windows code for success with a restart required. The step must treat it as a
    // success although it isn't 0.
    SetDword(kHalvexKey, L"Result", 3010);

    ASSERT_TRUE(Tool::UninstallMounterDriverStep());

    const std::string inf = Narrow(TempFolder()) + "pvmounter_nt2kdel.inf";
    // The list holds a single line: one uninstall call is made although the description was seeded
    // in both views.
    EXPECT_EQ(ReadLines(halvexLog_), std::vector<std::string>{"halvexapp /uninstall: /descr:\"Corvane Backup Archive "
                                                              "Explorer\" /instance:0 /inf-name:\"" + inf + "\" "});
    EXPECT_TRUE(FileExists(TempFolder() + L"pvmounter_nt2kdel.inf"));   // the INF copy stays
    for (REGSAM view : {k64, k32}) {
        SCOPED_TRACE(view);
        EXPECT_FALSE(KeyExists(kMounterClass, view));
        EXPECT_FALSE(KeyExists(std::wstring(kReinstall) + L"\\0001", view));
        EXPECT_TRUE(KeyExists(std::wstring(kReinstall) + L"\\0002", view));   // differs in case only
        EXPECT_TRUE(KeyExists(std::wstring(kReinstall) + L"\\0003", view));
    }
    EXPECT_EQ(GetMulti(kVolumeClass, L"UpperFilters", k64), std::vector<std::wstring>{L"volsnap"});
    // The stand-in applied the INF: both services are gone.
    EXPECT_FALSE(ServiceExists(L"pvmounter"));
    EXPECT_FALSE(ServiceExists(L"pvfsfilter"));
    // The components went into a private folder that is gone again, and
    // nothing was put into the current folder.
    EXPECT_TRUE(LeftoverSetupFolders().empty());
    // Extracting to a relative path would drop the components here, so the current folder is
    // checked by name.
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    EXPECT_FALSE(FileExists(std::wstring(current) + L"\\halvex.dll"));
    EXPECT_FALSE(FileExists(std::wstring(current) + L"\\halvexapp.exe"));
}

// 1603 is the Windows Installer code for a fatal error. The step must then return false and leave
// the class key alone, yet still remove its private folder.
TEST_F(StepsTest, MounterDriverStepStopsOnAFailedUninstall) {
    SetString(kMounterClass, L"Class", L"CorvaneArchive", k64);
    SetDword(kHalvexKey, L"Result", 1603);
    EXPECT_FALSE(Tool::UninstallMounterDriverStep());
    EXPECT_TRUE(KeyExists(kMounterClass, k64));
    EXPECT_TRUE(LeftoverSetupFolders().empty());
    // The step kept this key on purpose, so the test has to remove it itself. TearDown does not
    // touch it.
    DeleteTree(kMounterClass, k64);
}

// Uses an archive that lacks the setup program. The step must give up before it calls anything,
// which the empty log shows, and before it touches the registry.
TEST_F(StepsTest, MissingSetupProgramEndsTheStep) {
    UseArchive(L"tests\\inst_supp\\no_setup_program.zip");
    SetString(kMounterClass, L"Class", L"CorvaneArchive", k64);
    EXPECT_FALSE(Tool::UninstallMounterDriverStep());
    EXPECT_TRUE(ReadLines(halvexLog_).empty());
    EXPECT_TRUE(KeyExists(kMounterClass, k64));
    EXPECT_TRUE(LeftoverSetupFolders().empty());   // halvex.dll was deleted again
    DeleteTree(kMounterClass, k64);
}

// Seeds one provider class and the entries its values lead to. The "ProgID" text names the sibling
// key Frz.VssProvider.1, "VersionIndependentProgID" names Frz.VssProvider, and the "AppID" value
// names a key under SelfReg\AppID. Other.Component and AppID\Unrelated have no link to the class
// and serve as the control group.
void SeedSelfReg(REGSAM view) {
    SetString(kProviderClass, L"AppID", L"{AAAA0000-0000-0000-0000-000000000001}", view);
    SetString(std::wstring(kProviderClass) + L"\\ProgID", nullptr, L"Frz.VssProvider.1", view);
    SetString(std::wstring(kProviderClass) + L"\\VersionIndependentProgID", nullptr, L"Frz.VssProvider", view);
    SetString(std::wstring(kProviderClass) + L"\\InprocServer32", nullptr, L"frzcorevss.dll", view);
    SetString(std::wstring(kSelfReg) + L"\\Frz.VssProvider.1", L"x", L"1", view);
    SetString(std::wstring(kSelfReg) + L"\\Frz.VssProvider", L"x", L"1", view);
    SetString(std::wstring(kSelfReg) + L"\\Other.Component", L"x", L"1", view);
    // The class gets no "TypeLib" sub-key, so nothing leads from it to this entry. The snapshot
    // test relies on that when it expects the entry to survive.
    SetString(std::wstring(kSelfReg) + L"\\TypeLib\\{BBBB0000-0000-0000-0000-000000000002}", L"x", L"1", view);
    SetString(std::wstring(kSelfReg) + L"\\AppID\\{AAAA0000-0000-0000-0000-000000000001}", L"x", L"1", view);
    SetString(std::wstring(kSelfReg) + L"\\AppID\\FrzVssProvider.DLL", L"x", L"1", view);
    SetString(std::wstring(kSelfReg) + L"\\AppID\\Unrelated", L"x", L"1", view);
}

// Covers both ways through the step: refused by the option, then a full run that has to clean the
// filter list, the service, the SelfReg records and the restart list.
TEST_F(StepsTest, SnapshotDriverStep) {
    // With "--keep-frzcore" nothing is extracted or called.
    EXPECT_FALSE(Tool::UninstallSnapshotDriverStep(MakeContext(true)));
    EXPECT_TRUE(ReadLines(halvexLog_).empty());

    SetDword(L"Software\\Corvane\\frzman", L"Build", 1, k64);
    CreateDriverService(L"frzman");
    SetMulti(kVolumeClass, L"UpperFilters", {L"frzman", L"volsnap"}, k64);
    for (REGSAM view : {k64, k32})
        SeedSelfReg(view);
    // Kept in a variable because the expected paths further down are built from the same context
    // that the step receives.
    const Tool::CleanupContext context = MakeContext(false);

    ASSERT_TRUE(Tool::UninstallSnapshotDriverStep(context));

    const std::string inf = Narrow(TempFolder()) + "frzman_nt2kdel.inf";
    // Unlike the mounter step, which leaves a halvexapp command line in the log, this one leaves a
    // call to UninstallDriver, with no description and with log=0.
    EXPECT_EQ(ReadLines(halvexLog_),
              std::vector<std::string>{"UninstallDriver descr=(null) instance=0 inf=\"" + inf + "\" log=0"});
    EXPECT_EQ(GetMulti(kVolumeClass, L"UpperFilters", k64), std::vector<std::wstring>{L"volsnap"});
    EXPECT_FALSE(ServiceExists(L"frzman"));
    // The three delayed deletions are on the restart list.
    const std::vector<std::wstring> pending =
        GetMulti(L"System\\CurrentControlSet\\Control\\Session Manager", L"PendingFileRenameOperations");
    auto scheduled = [&](const std::wstring& path) {
        return std::any_of(pending.begin(), pending.end(),
                           [&](const std::wstring& p) { return p == L"\\??\\" + path; });
    };
    EXPECT_TRUE(scheduled(context.brandCommonFilesFolder + L"\\FrzCore\\frzcore.dll"));
    EXPECT_TRUE(scheduled(context.brandCommonFilesFolder + L"\\FrzCore"));
    EXPECT_TRUE(scheduled(context.brandCommonFilesFolder));
    // The SelfReg records went in both views; without a "TypeLib" sub-key
    // the type library entry stays, and so does everything unrelated.
    for (REGSAM view : {k64, k32}) {
        SCOPED_TRACE(view);
        EXPECT_FALSE(KeyExists(kProviderClass, view));
        EXPECT_FALSE(KeyExists(std::wstring(kSelfReg) + L"\\Frz.VssProvider.1", view));
        EXPECT_FALSE(KeyExists(std::wstring(kSelfReg) + L"\\Frz.VssProvider", view));
        EXPECT_FALSE(KeyExists(std::wstring(kSelfReg) + L"\\AppID\\{AAAA0000-0000-0000-0000-000000000001}", view));
        EXPECT_FALSE(KeyExists(std::wstring(kSelfReg) + L"\\AppID\\FrzVssProvider.DLL", view));
        EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\TypeLib\\{BBBB0000-0000-0000-0000-000000000002}", view));
        EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\TypeLib", view));
        EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\AppID\\Unrelated", view));
        EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\Other.Component", view));
    }
    EXPECT_TRUE(LeftoverSetupFolders().empty());
}

// Calls the removal routine directly, without the rest of the snapshot step. The provider class
// has to go, while a neighbour under SelfReg\AppID and one directly under SelfReg must both
// survive.
TEST_F(StepsTest, BlankSelfRegNamesDeleteNothingElse) {
    SetString(kProviderClass, L"AppID", L"", k64);
    SetString(std::wstring(kProviderClass) + L"\\ProgID", nullptr, L"", k64);
    SetString(std::wstring(kSelfReg) + L"\\AppID\\Unrelated", L"x", L"1", k64);
    SetString(std::wstring(kSelfReg) + L"\\Kept", L"x", L"1", k64);
    Tool::RemoveVssProviderRegistration();
    EXPECT_FALSE(KeyExists(kProviderClass, k64));
    EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\AppID\\Unrelated", k64));
    EXPECT_TRUE(KeyExists(std::wstring(kSelfReg) + L"\\Kept", k64));
}

// The list holds the name twice in the exact spelling, at positions 1 and 3, and once in lower
// case at position 2. Only position 1 may go, which pins down both the exact comparison and the
// stop after the first hit.
TEST_F(StepsTest, ComPlusStepRemovesTheFirstApplicationOnly) {
    SetMulti(kComPlusKey, L"Applications", {L"Other", L"Corvane VSS Provider", L"corvane vss provider",
                                            L"Corvane VSS Provider"});
    // The context carries "--keep-frzcore", and the removal is expected all the same: that option
    // does not hold this step back.
    Tool::UnregisterVssProviderStep(MakeContext(true));
    EXPECT_EQ(GetMulti(kComPlusKey, L"Applications"),
              (std::vector<std::wstring>{L"Other", L"corvane vss provider", L"Corvane VSS Provider"}));
    // Positions count from 0, so "Remove 1" is the second entry, right after "Other".
    EXPECT_EQ(ReadLines(comLog_),
              (std::vector<std::string>{"GetCollection Applications", "Populate", "Remove 1", "SaveChanges 1"}));

    // Without the application nothing is removed or saved.
    SetMulti(kComPlusKey, L"Applications", {L"Other"});
    // Without this the four lines of the first run would precede the two expected from the second.
    DeleteFileW(comLog_.c_str());
    Tool::UnregisterVssProviderStep(MakeContext(true));
    EXPECT_EQ(ReadLines(comLog_), (std::vector<std::string>{"GetCollection Applications", "Populate"}));
    EXPECT_EQ(GetMulti(kComPlusKey, L"Applications"), std::vector<std::wstring>{L"Other"});
}

TEST_F(StepsTest, RegsvrRunsFromTheSystemFolder) {
    // A missing library: regsvr32 runs, fails silently, and the call reports
    // only whether it could be started.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // 0 means that the program was started. The failure of regsvr32 to find the library does not
    // show in the result.
    EXPECT_EQ(Tool::UnregisterComServer(system, L"\"C:\\nowhere\\missing.dll\""), 0u);
    // The folder does not exist, so there is no regsvr32 in it to start, and the result is an
    // error.
    EXPECT_NE(Tool::UnregisterComServer(L"C:\\no-such-folder", L"\"C:\\nowhere\\missing.dll\""), 0u);
}

// Takes the name from the machine itself, so the test holds on whatever host runs it. The short
// name, in either case, and the usual aliases are local; a foreign name, no name and a qualified
// name are not.
TEST_F(StepsTest, IsLocalServer) {
    wchar_t name[256] = {};
    DWORD length = 256;
    GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length);
    std::u16string full(name, name + length);
    // Cuts at the first dot. Without a dot, find gives npos and substr keeps the whole name.
    std::u16string shortName = full.substr(0, full.find(u'.'));
    std::u16string upper = shortName;
    for (char16_t& c : upper)
        c = static_cast<char16_t>(towupper(c));
    EXPECT_TRUE(Tool::IsLocalServer(u"(LOCAL)"));
    EXPECT_TRUE(Tool::IsLocalServer(u"."));
    EXPECT_TRUE(Tool::IsLocalServer(shortName));
    EXPECT_TRUE(Tool::IsLocalServer(upper));
    EXPECT_FALSE(Tool::IsLocalServer(u"remote-sql"));
    EXPECT_FALSE(Tool::IsLocalServer(u""));
    // The host label matches, but a dotted name is refused as a whole and not shortened first.
    EXPECT_FALSE(Tool::IsLocalServer(shortName + u".example.org"));
}

// A cluster node: its physical name differs from the name of the virtual
// server it hosts.  While the test patches GetComputerNameExW, the system
// answers these two names.
BOOL WINAPI ClusterNodeComputerName(COMPUTER_NAME_FORMAT type, LPWSTR buffer, LPDWORD size) {
    // The two "physical" short forms give NODE7, and every format not listed falls through to the
    // virtual name. Code that asks for the wrong kind of name therefore gets SQLVIRT and fails the
    // test.
    const wchar_t* name = type == ComputerNamePhysicalDnsFullyQualified ? L"NODE7.cluster.example"
                          : type == ComputerNameDnsFullyQualified       ? L"SQLVIRT.cluster.example"
                          : type == ComputerNamePhysicalNetBIOS || type == ComputerNamePhysicalDnsHostname
                              ? L"NODE7"
                              : L"SQLVIRT";
    const DWORD length = DWORD(wcslen(name));
    // Follows the contract of the real function. The buffer needs room for the terminator: NODE7
    // has 5 characters, so a size of 5 fails and reports 6. On success the size comes back without
    // the terminator, as 5.
    if (!buffer || *size <= length) {
        *size = length + 1;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    wcscpy(buffer, name);
    *size = length;
    return TRUE;
}

// Proves that the physical name decides, which an ordinary machine can't show because its physical
// and DNS names normally agree.
TEST_F(StepsTest, IsLocalServerUsesThePhysicalName) {
    Testing::FunctionPatch patch(L"kernel32", "GetComputerNameExW",
                                 reinterpret_cast<const void*>(&ClusterNodeComputerName));
    ASSERT_TRUE(patch.Active());
    wchar_t check[64];
    DWORD length = 64;
    // Calls the function once from the test to see that the patch really diverts it. Otherwise the
    // negative checks below could pass on the host's own name.
    ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, check, &length));
    ASSERT_EQ(std::wstring(check), L"NODE7.cluster.example");
    EXPECT_TRUE(Tool::IsLocalServer(u"node7"));
    EXPECT_TRUE(Tool::IsLocalServer(u"Node7"));
    EXPECT_FALSE(Tool::IsLocalServer(u"sqlvirt"));   // the virtual server may live on another node
    // Apart from case this is exactly the full name the patched function gives, and it is still
    // refused: only the short name counts.
    EXPECT_FALSE(Tool::IsLocalServer(u"node7.cluster.example"));
    EXPECT_TRUE(Tool::IsLocalServer(u"(Local)"));
}

// The statements one connection string leads to: its OPEN, USE [master],
// the DROP and, after a 3701 answer, the question whether the database
// still exists.
std::vector<std::string> DropLines(const std::wstring& s, bool asksForId) {
    // 16 is the length of "Initial Catalog=", so the name starts right behind it and runs to the
    // next semicolon. For "...;Initial Catalog=Dvq;..." this gives Dvq and the line DROP DATABASE
    // [Dvq]. The string must contain that part, closed by a semicolon.
    const size_t at = s.find(L"Initial Catalog=") + 16;
    const std::string db = Narrow(s.substr(at, s.find(L';', at) - at));
    std::vector<std::string> lines = {"OPEN " + Narrow(s), "EXEC USE [master]", "EXEC DROP DATABASE [" + db + "]"};
    if (asksForId)
        lines.push_back("QUERY SELECT DB_ID(N'" + db + "')");
    return lines;
}

// Reads the names straight from HKEY_LOCAL_MACHINE in the given view. A missing key gives an empty
// list, just like a key without values, so the test uses KeyExists where the difference matters.
std::vector<std::wstring> ValueNames(const std::wstring& key, REGSAM view) {
    std::vector<std::wstring> names;
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &h) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // RegEnumValueW overwrites the length with that of the name it found, so it is set back to
        // the full buffer size in each round.
        DWORD length = 256;
        if (RegEnumValueW(h, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    RegCloseKey(h);
    // The registry promises no order for its values. Sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the step twice. The first run meets databases that can be dropped, are missing, in use,
// denied, remote, or reached by other credentials; the second finishes what the first had to keep.
TEST_F(StepsTest, DatabasesStep) {
    // Each sub-key stands for an existing database, and its disappearance for a successful DROP.
    // Missing gets no key, which is what makes it missing.
    for (const wchar_t* db : {L"Dvq", L"Second", L"Remote", L"Sql"})
        SetDword(std::wstring(kServerKey) + L"\\Databases\\" + db, L"InUse", 0);
    SetDword(std::wstring(kServerKey) + L"\\Databases\\Busy", L"InUse", 1);
    SetDword(std::wstring(kServerKey) + L"\\Databases\\Denied", L"DropDenied", 1);
    wchar_t name[256] = {};
    DWORD length = 256;
    GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, name, &length);
    std::wstring shortName(name, length);
    // The connection string of Second uses the machine's own short name, so it counts as local
    // without an alias.
    shortName = shortName.substr(0, shortName.find(L'.'));

    const std::wstring p = L"Provider=SQLOLEDB;";
    const std::wstring local = p + L"Data Source=(LOCAL)\\DVQ;Initial Catalog=Dvq;Integrated Security=SSPI;";
    const std::wstring busy = p + L"Data Source=.;Initial Catalog=Busy;Integrated Security=SSPI;";
    const std::wstring denied = p + L"Data Source=(local);Initial Catalog=Denied;Integrated Security=SSPI;";
    const std::wstring missing = p + L"Data Source=.;Initial Catalog=Missing;Integrated Security=SSPI;";
    const std::wstring second = p + L"Data Source=" + shortName + L";Initial Catalog=Second;Integrated Security=SSPI;";
    const std::wstring strings64[] = {
        local,
        p + L"Data Source=remote-sql\\DVQ;Initial Catalog=Remote;Integrated Security=SSPI;",
        missing,
        busy,
        denied,
    };
    const std::wstring strings32[] = {
        local,   // the same string in both views drops once
        second,
        p + L"Data Source=.;Initial Catalog=Sql;User Id=sa;Password=secret;",
        p + L"Data Source=.;Initial Catalog=Lower;Integrated Security=sspi;",
        busy,    // kept in both views
    };
    // The counter runs on across both arrays, so value names are unique over the two views: 0 to 4
    // in the 64-bit view, 5 to 9 in the 32-bit one. Busy is therefore 3 and 9, and Denied is 4,
    // the names expected to survive.
    int n = 0;
    for (const std::wstring& s : strings64)
        SetString(kConnectionStrings, std::to_wstring(n++).c_str(), s, k64);
    for (const std::wstring& s : strings32)
        SetString(kConnectionStrings, std::to_wstring(n++).c_str(), s, k32);
    // A value that isn't text and an empty text lead to no statement, yet both have to go with the
    // rest of the key.
    SetDword(kConnectionStrings, L"NotText", 1, k32);
    SetString(kConnectionStrings, L"Empty", L"", k32);

    testing::internal::CaptureStdout();
    Tool::CleanConnectionStringsStep();
    const std::string printed = testing::internal::GetCapturedStdout();

    // Each local string with Windows authentication, once, in sorted order;
    // only a 3701 answer makes the step ask whether the database is gone.
    std::set<std::wstring> sorted = {local, missing, busy, denied, second};
    std::vector<std::string> expected;
    // The set removes duplicates and sorts by character code. All strings agree up to the data
    // source, where "(" comes before "." and "." before letters, and "(LOCAL)" comes before
    // "(local)". The order is thus Dvq, Denied, Busy, Missing, Second. Lower is absent because its
    // "sspi" is in lower case.
    for (const std::wstring& s : sorted) {
        // Missing and Denied both get the 3701 answer, and only the follow-up question tells them
        // apart. Busy is refused for another reason, so no question follows.
        const std::vector<std::string> lines = DropLines(s, s == missing || s == denied);
        expected.insert(expected.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(ReadLines(sqlLog_), expected);

    // A busy database, and one this login may not drop (3701 while the
    // server still knows it), are reported; a missing one counts as done.
    EXPECT_NE(printed.find("Unable to drop database Busy on . - "), std::string::npos) << printed;
    EXPECT_NE(printed.find("Unable to drop database Denied on (local) - "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Missing"), std::string::npos) << printed;

    const std::wstring dbs = std::wstring(kServerKey) + L"\\Databases\\";
    EXPECT_FALSE(KeyExists(dbs + L"Dvq"));
    EXPECT_FALSE(KeyExists(dbs + L"Second"));
    EXPECT_TRUE(KeyExists(dbs + L"Busy"));     // refused: in use, reported, the step went on
    EXPECT_TRUE(KeyExists(dbs + L"Denied"));   // refused: no permission
    EXPECT_TRUE(KeyExists(dbs + L"Remote"));   // another machine
    EXPECT_TRUE(KeyExists(dbs + L"Sql"));      // not Windows authentication
    // The strings of the two survivors stay, in the views that held them;
    // everything else in the key went.
    EXPECT_EQ(ValueNames(kConnectionStrings, k64), (std::vector<std::wstring>{L"3", L"4"}));
    EXPECT_EQ(ValueNames(kConnectionStrings, k32), (std::vector<std::wstring>{L"9"}));

    // Once the database is free and the permission granted, a second run
    // finds the kept strings and finishes the work.
    SetDword(dbs + L"Busy", L"InUse", 0);
    SetDword(dbs + L"Denied", L"DropDenied", 0);
    // Starts the log afresh, so that the comparison below sees the second run alone.
    DeleteFileW(sqlLog_.c_str());
    testing::internal::CaptureStdout();
    Tool::CleanConnectionStringsStep();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    expected = DropLines(denied, false);   // "(local)" sorts before "."
    const std::vector<std::string> busyLines = DropLines(busy, false);
    expected.insert(expected.end(), busyLines.begin(), busyLines.end());
    // Three values were kept, but Busy is the same string in both views, so two drops are enough.
    // Both succeed at once, hence no DB_ID question.
    EXPECT_EQ(ReadLines(sqlLog_), expected);
    EXPECT_FALSE(KeyExists(dbs + L"Busy"));
    EXPECT_FALSE(KeyExists(dbs + L"Denied"));
    // With no string left to keep, the key itself is gone from both views, not just its values.
    EXPECT_FALSE(KeyExists(kConnectionStrings, k64));
    EXPECT_FALSE(KeyExists(kConnectionStrings, k32));
}

}  // namespace
