/*
 * Restarts or shuts down the machine by the means each Windows family offers, and moves or deletes
 * files at once or at the next restart. ScheduleMoveOrDelete tries the operation directly unless
 * the flags forbid it; what is left over goes to MoveFileExW on the NT family, or to a line in
 * WININIT.INI on the 9x family. A process-wide count places each new line behind the earlier ones.
 */
#include "winsys/reboot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winsys/security.h"
#include "winsys/wow64.h"
#include "winsys/nine_x_win32.h"

namespace Tool {

namespace {

// Raised before AddWininitLine runs, so it already includes the line being added.
LONG g_DelayedOperations = 0;

bool RestartIsSuppressed() {
    const char* value = std::getenv("WZT_TEST_NO_RESTART");
    return value && std::strcmp(value, "1") == 0;
}

std::string ShortPathA(const std::string& path) {
    if (path.empty()) return std::string();
    char buffer[512];
    DWORD n = GetShortPathNameA(path.c_str(), buffer, sizeof buffer);
    // A path without a short form (not there yet) is written as given.
    if (n == 0 || n >= sizeof buffer) return path;
    return std::string(buffer, n);
}

std::string Narrow(const std::wstring& text) {
    char buffer[261] = {};
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer, 260, nullptr, nullptr);
    return buffer;
}

// Adds "destination=source" to the [Rename] section of WININIT.INI, behind
// the entries this process added before.
void AddWininitLine(const std::string& source, const std::string& destination, bool directory) {
    char windows[512];
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    if (n == 0 || n >= sizeof windows) return;
    std::string ini = std::string(windows) + "\\WININIT.INI";
    std::string temp = ini.substr(0, ini.size() - 1) + "$";
    // A deletion has no destination and is written as NUL, or DIRNUL for a directory: source
    // C:\OLD.TXT alone gives "NUL=C:\OLD.TXT".
    std::string line = (destination.empty() ? std::string(directory ? "DIRNUL" : "NUL") : ShortPathA(destination)) +
                       "=" + ShortPathA(source) + "\n";
    FILE* in = std::fopen(ini.c_str(), "r");
    FILE* out = std::fopen(temp.c_str(), "w");
    if (!out) {
        if (in) std::fclose(in);
        return;
    }
    char buffer[1024];
    if (in) {
        bool section = false;
        while (std::fgets(buffer, sizeof buffer, in)) {
            if (!*buffer) continue;
            std::fputs(buffer, out);
            if (_stricmp(buffer, "[Rename]\n") == 0) { section = true; break; }
        }
        if (!section) std::fputs("\n[Rename]\n", out);
        // Copies the lines this process added earlier, so that the new one follows them. On the
        // third operation the count is 3, i takes the values 1 and 2, and two lines are copied
        // before the new one is written.
        for (LONG i = 1; i < g_DelayedOperations && std::fgets(buffer, sizeof buffer, in); ++i)
            if (*buffer) std::fputs(buffer, out);
        std::fputs(line.c_str(), out);
        while (std::fgets(buffer, sizeof buffer, in))
            if (*buffer) std::fputs(buffer, out);
        std::fclose(in);
    } else {
        std::fputs("[Rename]\n", out);
        std::fputs(line.c_str(), out);
    }
    std::fclose(out);
    // MoveFileA does not replace an existing file, so the old one has to go first; both streams
    // are closed by now because an open file could block the delete or the move.
    DeleteFileA(ini.c_str());
    MoveFileA(temp.c_str(), ini.c_str());
}

}  // namespace

DWORD ShutdownSystem(bool force, bool reboot) {
    if (RestartIsSuppressed()) {
        std::fprintf(stderr, "%s requested (force %d); suppressed by WZT_TEST_NO_RESTART\n",
                     reboot ? "restart" : "shutdown", force ? 1 : 0);
        std::fflush(stderr);
        return 0;
    }
    if (IsNineX()) {
        char command[] = "rundll32 shell32.dll,SHExitWindowsEx 1";
        // sizeof counts the terminating zero, so size - 2 is the index of the last character; the
        // command then ends in 2 (EWX_REBOOT) instead of 1 (EWX_SHUTDOWN).
        if (reboot) command[sizeof command - 2] = '2';
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info = {};
        if (!CreateProcessA(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return GetLastError();
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        return 0;
    }
    if (!SetPrivilege("SeShutdownPrivilege", nullptr, true)) return GetLastError();
    HKEY miniNt = nullptr;
    // The MiniNT key marks Windows PE, where the request goes straight to NtShutdownSystem: 1
    // restarts, 2 powers off. If ntdll cannot be loaded, the ordinary call below is tried.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, KEY_READ | DefaultViewFlags(), &miniNt) ==
        ERROR_SUCCESS) {
        RegCloseKey(miniNt);
        if (HMODULE ntdll = LoadLibraryA("ntdll.dll")) {
            typedef LONG(NTAPI * ShutdownFn)(ULONG);
            auto shutdown = reinterpret_cast<ShutdownFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtShutdownSystem")));
            if (shutdown) shutdown(reboot ? 1 : 2);
            FreeLibrary(ntdll);
            return 0;
        }
    }
    if (InitiateSystemShutdownA(nullptr, nullptr, 0, force, reboot)) return 0;
    // A locked machine can turn down an unforced request, which is then repeated with force; even
    // force = false can therefore close programs with unsaved data.
    if (GetLastError() == ERROR_MACHINE_LOCKED && !force && InitiateSystemShutdownA(nullptr, nullptr, 0, TRUE, reboot))
        return 0;
    return GetLastError();
}

DWORD RebootSystem(bool force) { return ShutdownSystem(force, true); }

bool ScheduleMoveOrDelete(const wchar_t* sourceIn, const wchar_t* destinationIn, DWORD flags) {
    std::wstring source = sourceIn ? sourceIn : L"";
    std::wstring destination = destinationIn ? destinationIn : L"";
    // A leading quote is taken to have a partner at the end, so both characters go; a lone quote
    // leaves an empty name. The destination is used as given.
    if (!source.empty() && source[0] == L'"') source = source.size() >= 2 ? source.substr(1, source.size() - 2) : L"";
    const bool directory = (flags & kScheduleDirectory) != 0;
    if ((flags & kScheduleSourceMustExist) && GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    const bool nineX = IsNineX();
    std::string sourceA, destinationA;
    if (nineX) {
        sourceA = Narrow(source);
        destinationA = Narrow(destination);
    }
    if (!(flags & kScheduleOnlyAtRestart)) {
        if (nineX) {
            auto remove = [&](const std::string& path) {
                return directory ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
            };
            if (destinationA.empty()) {
                if (remove(sourceA)) return true;
            } else {
                remove(destinationA);
                if (MoveFileA(sourceA.c_str(), destinationA.c_str())) return true;
            }
        } else {
            auto remove = [&](const std::wstring& path) {
                return directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
            };
            if (destination.empty()) {
                if (remove(source)) return true;
            } else {
                // MoveFileW does not replace an existing target, so it is removed first; the
                // result is ignored because there may be nothing to remove.
                remove(destination);
                if (MoveFileW(source.c_str(), destination.c_str())) return true;
            }
        }
    }
    ++g_DelayedOperations;
    // A null destination asks for deletion at the restart. Directories go without
    // MOVEFILE_REPLACE_EXISTING, which Windows does not allow for them.
    if (!nineX)
        return MoveFileExW(source.c_str(), destination.empty() ? nullptr : destination.c_str(),
                           MOVEFILE_DELAY_UNTIL_REBOOT | (directory ? 0 : MOVEFILE_REPLACE_EXISTING)) != 0;
    AddWininitLine(sourceA, destinationA, directory);
    return true;
}

}  // namespace Tool
