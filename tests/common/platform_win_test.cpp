// Windows services of the platform layer, checked against Wine's own APIs.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_identity.h"
#include "common/impersonation.h"
#include "common/message_catalog.h"
#include "common/shared_library.h"
#include "common/system_restore.h"
#include "common/thread.h"
#include "support/catalog_fixture.h"

namespace {

// Passing TRUE has access checked against the process and not the impersonated user, so a thread
// can open its own token under a weak identity too. A failure to open counts as no token.
bool ThreadHasToken() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
    CloseHandle(token);
    return true;
}

// ---- threads and impersonation ----------------------------------------------------

uint32_t ReportToken(void* arg) {
    *static_cast<std::atomic<int>*>(arg) = ThreadHasToken() ? 1 : 0;
    return 9;
}

// The same routine runs twice, first created under a token and then without one; 1 and then 0 show
// that the new thread follows its creator and not a fixed identity.
TEST(ThreadWin, RoutineRunsUnderTheCreatorsToken) {
    ASSERT_TRUE(Common::IsWindowsNT());
    ASSERT_FALSE(ThreadHasToken());
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    ASSERT_TRUE(ThreadHasToken());
    std::atomic<int> seen{-1};
    {
        Common::Thread t(ReportToken, &seen);
        EXPECT_TRUE(ThreadHasToken());   // impersonating again after the constructor
        t.Join();
        EXPECT_EQ(t.GetExitCode(), 9);
    }
    EXPECT_EQ(seen.load(), 1);
    RevertToSelf();

    // Without impersonation the new thread has no token either.
    seen = -1;
    Common::Thread t(ReportToken, &seen);
    t.Join();
    EXPECT_EQ(seen.load(), 0);
}

// Says that its routine runs, so that it is never killed while starting up
// (with the loader's lock held, which would leave every later thread of
// the program waiting), then sleeps without taking a lock.
uint32_t SpinForever(void* running) {
    static_cast<std::atomic<bool>*>(running)->store(true);
    for (;;) Sleep(10);
}

// A killed thread returns no value, so its exit code is -1, the same as for a thread that was
// never made.
TEST(ThreadWin, TerminateKeepsExitCodeAndFreesTheRecord) {
    std::atomic<bool> running{false};
    Common::Thread t(SpinForever, &running);
    // Gives up after at most 6000 sleeps of 10 ms, so a thread that never starts fails the test
    // instead of hanging it.
    for (int waited = 0; !running && waited < 60000; waited += 10) Sleep(10);
    ASSERT_TRUE(running.load()) << "the thread's routine did not start within a minute";
    EXPECT_FALSE(t.Wait(20));
    EXPECT_TRUE(t.Terminate());
    EXPECT_TRUE(t.Wait(30000));   // a guard only: a terminated thread ends at once
    EXPECT_EQ(t.GetExitCode(), -1);
}

TEST(ThreadWin, HookFailureLeavesNoThreadAndKeepsIdentity) {
    const auto saved = Common::ThreadCreationHook;
    // The lambda takes the arguments of _beginthreadex and returns 0, which is how that function
    // reports failure.
    Common::ThreadCreationHook = [](void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*) -> uintptr_t {
        return 0;
    };
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    {
        std::atomic<int> seen{-1};
        // With no thread behind it the object still answers: id 0, a wait that succeeds at once, a
        // refused Terminate and exit code -1.
        Common::Thread t(ReportToken, &seen);
        EXPECT_EQ(t.GetId(), 0u);
        EXPECT_TRUE(t.Wait(0));
        EXPECT_FALSE(t.Terminate());
        EXPECT_EQ(t.GetExitCode(), -1);
        EXPECT_TRUE(ThreadHasToken());
    }
    RevertToSelf();
    // The hook is global, so without this line later threads of the program would fail to start
    // too.
    Common::ThreadCreationHook = saved;
}

TEST(ThreadWin, PriorityLevels) {
    HANDLE self = GetCurrentThread();
    // Level 2 is normal; 4 and -1 lie outside the levels 0 to 3 and also end up as normal, with
    // the call still reporting success.
    for (int level : {2, 4, -1}) {
        EXPECT_TRUE(Common::SetThreadPriorityLevel(self, level));
        EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL) << level;
    }
    EXPECT_TRUE(Common::SetThreadPriorityLevel(self, 1));
    EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_BELOW_NORMAL);
    EXPECT_EQ(Common::GetThreadPriorityLevel(self), 1);
    // The system's own call sets the priority here, so reading is checked apart from setting: idle
    // is 0, below normal 1, normal 2 and time critical 3.
    SetThreadPriority(self, THREAD_PRIORITY_IDLE);
    EXPECT_EQ(Common::GetThreadPriorityLevel(self), 0);
    SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(Common::GetThreadPriorityLevel(self), 2);
    SetThreadPriority(self, THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_EQ(Common::GetThreadPriorityLevel(self), 3);
    SetThreadPriority(self, THREAD_PRIORITY_NORMAL);
}

TEST(ImpersonationScope, NullTokenRunsAsProcessAndRestores) {
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    {
        // A null token means running as the process itself: the scope drops the token the thread
        // had, and its destructor puts it back.
        Common::ImpersonationScope scope(nullptr, MAXIMUM_ALLOWED);
        EXPECT_FALSE(ThreadHasToken());
        EXPECT_EQ(Common::OpenCurrentThreadToken(TOKEN_QUERY), nullptr);
    }
    EXPECT_TRUE(ThreadHasToken());
    // Also when the code inside throws.
    try {
        // Unwinding runs the scope's destructor before the handler is entered, so the token is
        // back by the time of the check below.
        Common::ImpersonationScope scope(nullptr, MAXIMUM_ALLOWED);
        throw 42;
    } catch (int) {
    }
    EXPECT_TRUE(ThreadHasToken());
    RevertToSelf();
}

TEST(ImpersonationScope, GivenTokenIsTakenOn) {
    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation));
    // The open handle keeps the token alive after RevertToSelf has taken it off the thread, so the
    // scope can be given a token that the thread no longer has.
    HANDLE token = Common::OpenCurrentThreadToken(MAXIMUM_ALLOWED);
    ASSERT_NE(token, nullptr);
    RevertToSelf();
    ASSERT_FALSE(ThreadHasToken());
    {
        Common::ImpersonationScope scope(token, MAXIMUM_ALLOWED);
        EXPECT_TRUE(ThreadHasToken());
    }
    EXPECT_FALSE(ThreadHasToken());
    CloseHandle(token);
}

TEST(ImpersonationScope, BadTokenThrowsImpersonateError) {
    try {
        // When a constructor throws, the object's destructor does not run, so the constructor
        // itself has to leave the thread without a token, as the check after the handler demands.
        Common::ImpersonationScope scope(reinterpret_cast<HANDLE>(uintptr_t(0x1234)), MAXIMUM_ALLOWED);
        FAIL() << "no error";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), Common::kErrorImpersonate);
        EXPECT_FALSE(e.GetCause().IsEmpty());
    }
    EXPECT_FALSE(ThreadHasToken());
}

// ---- shared libraries ----------------------------------------------------------------

TEST(SharedLibrary, MissingLibraryThrowsCodeOneWithPathAndCause) {
    Testing::EnsureProductCatalog();
    const std::u16string path = u"C:\\nowhere\\wzt_missing_library.dll";
    try {
        Common::SharedLibrary::Load(path);
        FAIL() << "loaded";
    } catch (const Common::Error& e) {
        EXPECT_EQ(e.GetCode(), 1u);
        EXPECT_EQ(e.GetText(), u"Cannot load the dynamic library.");
        ASSERT_NE(e.GetTextW("token"), nullptr);
        EXPECT_EQ(std::u16string(e.GetTextW("token")), path);
        EXPECT_STREQ(e.ParameterNames(), "token");
        const Common::Error cause = e.GetCause();
        EXPECT_EQ(cause.GetCode(), uint32_t(Common::kErrorSystem));
        const uint64_t system = cause.GetNumber("code");
        // Both are Win32 errors wrapped as HRESULT values: 0x7E is 126, module not found, and 3 is
        // path not found. Either fits, since the folder is missing as well as the file.
        EXPECT_TRUE(system == 0x8007007Eu || system == 0x80070003u) << std::hex << system;
    }
}

TEST(SharedLibrary, LoadLooksUpAndTellsTheSystemsPath) {
    auto lib = Common::SharedLibrary::Load(u"kernel32.dll");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib->GetSymbol("GetTickCount"), reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "GetTickCount")));
    EXPECT_EQ(lib->GetSymbol("NoSuchExportAnywhere"), nullptr);
    wchar_t expected[MAX_PATH];
    const DWORD n = GetModuleFileNameW(GetModuleHandleW(L"kernel32"), expected, MAX_PATH);
    EXPECT_EQ(lib->GetPath(), std::u16string(reinterpret_cast<const char16_t*>(expected), n));
    EXPECT_NE(lib->GetPath(), u"kernel32.dll");
}

// The loader counts references to a module. The test needs one that nothing else holds, since only
// then does giving up the single reference taken by Load make the lookup fail.
TEST(SharedLibrary, DestroyingUnloadsOnce) {
    // A library that the process has not loaded yet.
    ASSERT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
    {
        auto lib = Common::SharedLibrary::Load(u"msimg32.dll");
        EXPECT_NE(GetModuleHandleW(L"msimg32.dll"), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(L"msimg32.dll"), nullptr);
}

// ---- host identity ---------------------------------------------------------------------

TEST(HostIdentity, ComputerNameMatchesTheSystem) {
    std::wstring name;
    Common::GetComputerFullName(name);
    EXPECT_FALSE(name.empty());
    wchar_t expected[300];
    DWORD size = 300;
    ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, expected, &size));
    EXPECT_EQ(name, std::wstring(expected, size));
}

TEST(HostIdentity, ResolvesLiteralAddresses) {
    std::vector<Common::SocketAddress> list;
    // Windows gives one result without hints; Wine one per socket type, all
    // of them the same address.
    ASSERT_TRUE(Common::ResolveHostAddresses(list, "127.0.0.1", 0, 0, 0, 80));
    ASSERT_GE(list.size(), 1u);
    for (const auto& a : list) {
        sockaddr_in sin;
        ASSERT_EQ(a.length, sizeof sin);
        std::memcpy(&sin, a.data, sizeof sin);
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(ntohs(sin.sin_port), 80);
        EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_TRUE(Common::IsLoopbackAddress(a));
    }
    // Family, type and protocol together leave one result. The list still held the earlier ones,
    // so a size of 1 also shows that the call replaces them and does not append.
    ASSERT_TRUE(Common::ResolveHostAddresses(list, "127.0.0.1", AF_INET, SOCK_STREAM, IPPROTO_TCP, 80));
    EXPECT_EQ(list.size(), 1u);

    EXPECT_FALSE(Common::ResolveHostAddresses(list, "", 0, 0, 0, 0));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(Common::ResolveHostAddresses(list, nullptr, 0, 0, 0, 0));

    ASSERT_TRUE(Common::ResolveHostAddresses(list, "::1", AF_INET6, SOCK_STREAM, 0, 0));
    EXPECT_TRUE(Common::IsLoopbackAddress(list[0]));

    Common::HostAddress a("10.1.2.3", AF_INET);
    EXPECT_EQ(a.address.length, sizeof(sockaddr_in));
    EXPECT_FALSE(Common::IsLoopbackAddress(a.address));
}

TEST(HostIdentity, InterfacesLeaveLoopbackOut) {
    std::vector<Common::NetworkInterface> list;
    ASSERT_TRUE(Common::EnumNetworkInterfaces(list, Common::kInterfaceFriendlyNames));
    for (const auto& nic : list) {
        EXPECT_FALSE(nic.addresses.empty());
        for (const auto& a : nic.addresses) EXPECT_FALSE(Common::IsLoopbackAddress(a));
    }
}

// ---- System Restore ----------------------------------------------------------------------

TEST(SystemRestore, NoDriveIsAnError) {
    // A start value that is no valid state shows that the call sets the state to 0 even when it
    // returns an error.
    int state = 7;
    EXPECT_EQ(Common::GetSystemRestoreState(state, nullptr).GetCode(), Common::kErrorRestoreNoDrive);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(Common::GetSystemRestoreState(state, L"").GetCode(), Common::kErrorRestoreNoDrive);
    EXPECT_EQ(Common::SetSystemRestore(nullptr, true).GetCode(), Common::kErrorRestoreNoDrive);
}

TEST(SystemRestore, ClientListDecisions) {
    const std::wstring clients(L"\\\\?\\Volume{1111}\\:(C%3A)\0"
                               L"\\\\?\\Volume{2222}\\:(D%30)\0"
                               L"\\\\?\\Volume{3333}\\:(E%3X)\0",
                               3 * 26);
    struct Case { const wchar_t* drive; uint32_t code; int state; };
    // The text in parentheses is percent-encoded: C%3A decodes to C: and counts as monitored, D%30
    // decodes to D0 and does not, and E%3X is no valid hex and gives an error. That error touches
    // only its own drive: F, which is not listed, gets 0 without one. Letters and volume names
    // both match without regard to case.
    const Case cases[] = {
        {L"C", 0, 1},
        {L"c", 0, 1},
        {L"D", 0, 0},
        {L"\\\\?\\Volume{2222}\\", 0, 0},
        {L"\\\\?\\VOLUME{1111}\\", 0, 1},
        {L"F", 0, 0},
        {L"E", Common::kErrorRestoreValue, 0},
    };
    for (const Case& c : cases) {
        int state = 9;
        const Common::Error e = Common::SystemRestoreStateFromClients(state, c.drive, clients);
        EXPECT_EQ(e.GetCode(), c.code) << c.drive;
        EXPECT_EQ(state, c.state) << c.drive;
    }
}

TEST(SystemRestore, ClientListFromTheRegistry) {
    HKEY key;
    // Creates the key, or opens it if it is there. The 64-bit view is asked for so that a 32-bit
    // build is not redirected to another key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients", 0,
                              nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    int state = 5;
    EXPECT_TRUE(Common::GetSystemRestoreStateSpp(state, L"C").IsEmpty());
    EXPECT_EQ(state, 0);   // no client value: not monitored
    // A REG_MULTI_SZ value is a run of terminated strings closed by an empty one, and its size is
    // given in bytes, which sizeof yields with the terminators included.
    const wchar_t value[] = L"\\\\?\\Volume{abcd}\\:(C%3A)\0\0";
    ASSERT_EQ(RegSetValueExW(key, L"{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(value), sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(Common::GetSystemRestoreStateSpp(state, L"C").IsEmpty());
    EXPECT_EQ(state, 1);
    EXPECT_TRUE(Common::GetSystemRestoreStateSpp(state, L"D").IsEmpty());
    EXPECT_EQ(state, 0);
}

std::wstring WindowsDriveLetter() {
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    return std::wstring(1, windows[0]);
}

// Writes two bytes per character and no byte order mark, replacing an older file. A failed ASSERT
// leaves only this function, so the caller goes on; the macro also needs a void return type.
void WriteUtf16File(const std::wstring& path, const std::wstring& text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written;
    WriteFile(f, text.data(), DWORD(text.size() * 2), &written, nullptr);
    CloseHandle(f);
}

TEST(SystemRestore, DriveTableOfWindowsXp) {
    int state = 0;
    // No configuration key.
    EXPECT_EQ(Common::GetSystemRestoreStateXP(state, L"C:\\").GetCode(), Common::kErrorRestoreKey);

    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore\\Cfg",
                              0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The same identifier goes into the registry and into the folder's name below, which ties the
    // drive table to this machine's configuration key.
    const wchar_t guid[] = L"{5AE0F2C4-0F41-4E2C-8A02-6B1A1D3C4E5F}";
    RegSetValueExW(key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(guid), sizeof guid);
    RegCloseKey(key);

    // No drive table yet: state unknown.
    EXPECT_TRUE(Common::GetSystemRestoreStateXP(state, L"C:\\").IsEmpty());
    EXPECT_EQ(state, 2);

    const std::wstring root = WindowsDriveLetter() + L":\\System Volume Information";
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring folder = root + L"\\_restore" + guid;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    // A line holds the drive, a slash, the volume name and then the flags. Read as hexadecimal, 1b
    // and 13 differ only in bit 0x08, and C with 1b gives 1 while D with 13 gives 0; zz is no
    // number and gives an error.
    WriteUtf16File(folder + L"\\drivetable.txt",
                   L"C:\\/\\\\?\\Volume{aaaa}\\ 1b 0 x\r\n"
                   L"D:\\/\\\\?\\Volume{bbbb}\\ 13 0 x\r\n"
                   L"E:\\/\\\\?\\Volume{cccc}\\ zz 0 x\r\n");
    struct Case { const wchar_t* drive; uint32_t code; int state; };
    // F has no line in the table, and here that means unknown (2), while a drive missing from the
    // client list counts as not monitored (0).
    const Case cases[] = {
        {L"C:\\", 0, 1},
        {L"c:\\", 0, 1},
        {L"\\\\?\\Volume{bbbb}\\", 0, 0},
        {L"D:\\", 0, 0},
        {L"E:\\", Common::kErrorDriveTableFlags, 0},
        {L"F:\\", 0, 2},
    };
    for (const Case& c : cases) {
        state = 9;
        EXPECT_EQ(Common::GetSystemRestoreStateXP(state, c.drive).GetCode(), c.code) << c.drive;
        EXPECT_EQ(state, c.state) << c.drive;
    }
}

TEST(SystemRestore, Utf16Reading) {
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    GetTempFileNameW(dir, L"wzt", 0, path);
    WriteUtf16File(path, L"ab/cd");
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::wstring text = L"junk";
    // The separator is read but not stored, so this call gives ab and leaves the file position at
    // cd. The old content of the string is replaced.
    EXPECT_TRUE(Common::ReadUtf16Until(f, L'/', &text).IsEmpty());
    EXPECT_EQ(text, L"ab");
    // This call meets the end of the file before a separator: it returns the read error but still
    // hands over cd, and the error has no cause.
    const Common::Error end = Common::ReadUtf16Until(f, L'/', &text);
    EXPECT_EQ(end.GetCode(), Common::kErrorDriveTableRead);
    EXPECT_TRUE(end.GetCause().IsEmpty());
    EXPECT_EQ(text, L"cd");
    // The handle shares reading only, so the file could not be opened for writing again while this
    // one is open.
    CloseHandle(f);

    // An odd byte at the end is a character cut short.
    HANDLE w = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written;
    WriteFile(w, "a", 1, &written, nullptr);
    CloseHandle(w);
    f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    wchar_t ch;
    EXPECT_EQ(Common::ReadUtf16Char(f, ch).GetCode(), Common::kErrorDriveTableRead);
    CloseHandle(f);
    DeleteFileW(path);
}

TEST(SystemRestore, SwitchingGivesSuccessOrATableCode) {
    // Wine's WMI may or may not know the class; either way the result is
    // empty or one of the codes of the table.
    const Common::Error e = Common::SetSystemRestore(L"C:\\", true);
    // An empty error has code 0. The range below takes in both its ends, twelve codes in all, and
    // one more code lies outside it.
    const uint32_t code = e.GetCode();
    EXPECT_TRUE(code == 0 || (code >= 0x1403E8 && code <= 0x1403F3) || code == 0x1407D7) << std::hex << code;
}

}  // namespace
