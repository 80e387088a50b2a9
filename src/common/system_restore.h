// System Restore: switching the monitoring of a drive and reading whether a
// drive is monitored (Windows).
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <string>

#include "common/error.h"

namespace Common {

// Error codes (category 0x14, no text; the HRESULT or Windows error
// travels as the cause where one is known).
enum : uint32_t {
    kErrorComInitialize = 0x1403E8,
    kErrorComSecurity = 0x1403E9,
    kErrorWmiLocator = 0x1403EA,
    kErrorWmiConnect = 0x1403EB,
    kErrorWmiClass = 0x1403EE,
    kErrorWmiMethod = 0x1403EF,
    kErrorWmiInParameters = 0x1403F0,
    kErrorWmiPutDrive = 0x1403F1,
    kErrorWmiExecute = 0x1403F2,
    kErrorWmiResult = 0x1403F3,
    kErrorRestoreNoDrive = 0x1407D0,
    kErrorRestoreKey = 0x1407D1,
    kErrorRestoreValue = 0x1407D2,
    kErrorDriveTableOpen = 0x1407D3,
    kErrorDriveTableRead = 0x1407D4,
    kErrorDriveTableFlags = 0x1407D5,
    kErrorRestoreResult = 0x1407D7,
};

// System Restore state of a drive.
enum : int { kRestoreOff = 0, kRestoreOn = 1, kRestoreUnknown = 2 };

// Switches System Restore for `drive` on or off through WMI; empty on
// success ("already on/off" included).
Error SetSystemRestore(const wchar_t* drive, bool switchOn);

// Whether System Restore monitors `drive` (a drive letter, a drive with
// colon and backslash or a volume name, compared without regard to case).
// The state is set to 0 first.
Error GetSystemRestoreState(int& state, const wchar_t* drive);

// Reading a UTF-16 text file character by character.
Error ReadUtf16Char(void* file, wchar_t& ch);
// Clears `text` (when given) and appends the characters before `delimiter`.
Error ReadUtf16Until(void* file, wchar_t delimiter, std::wstring* text);

// The two methods, for tests: the drive table of Windows XP and the client
// list of the system protection (Vista and later).
Error GetSystemRestoreStateXP(int& state, const wchar_t* drive);
Error GetSystemRestoreStateSpp(int& state, const wchar_t* drive);
// The decision of the client-list method over the value's data (a list of
// NUL-separated strings).
Error SystemRestoreStateFromClients(int& state, const wchar_t* drive, const std::wstring& clients);

}  // namespace Common

#endif  // _WIN32
