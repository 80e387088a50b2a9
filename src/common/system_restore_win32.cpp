/*
 * Switches System Restore for a drive through the WMI class SystemRestore and reads whether a
 * drive is monitored. Reading picks its source by the major Windows version: below 6 it parses the
 * drive table file, otherwise a client list in the registry. Both readers look for an entry that
 * matches the drive and test bit 0x08 of a two-digit hexadecimal field in it. Failures travel back
 * as an Error with a site, a code and, where one is known, the system's own error as cause, while
 * the state goes through a reference parameter.
 */
#include "common/system_restore.h"

#include "common/layout.h"

#include <windows.h>
#include <objbase.h>
#include <wbemcli.h>

#include <vector>

#include "common/convert.h"

#define WZT_SOURCE_ID 0x00C01111

namespace Common {

namespace {

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
const CLSID kClsidWbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
// {DC12A687-737F-11CF-884D-00AA004B2E24}
const IID kIidWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

// WZT_SITE expands to both site arguments, so a call shows one argument fewer than this parameter
// list.
Error HResultError(uint32_t site1, uint32_t site2, uint32_t code, HRESULT hr) {
    Error e(site1, site2, code);
    e.AddHResultCause(uint32_t(hr));
    return e;
}

Error Win32Error(uint32_t site1, uint32_t site2, uint32_t code, DWORD err) {
    Error e(site1, site2, code);
    e.AddWin32Cause(int32_t(err));
    return e;
}

// The 64-bit view word: KEY_WOW64_64KEY on Windows 5.1 and later.
REGSAM View64() {
    // GetVersion packs the major number into the low byte and the minor into the next one: a low
    // word of 0x0105 is version 5.1. The flag makes a 32-bit process read the 64-bit registry
    // instead of its redirected view.
    const DWORD v = GetVersion();
    const unsigned major = LOBYTE(LOWORD(v)), minor = HIBYTE(LOWORD(v));
    return (major > 5 || (major == 5 && minor >= 1)) ? KEY_WOW64_64KEY : 0;
}

// Compares without regard to case by folding copies of both texts. The casts rely on wchar_t being
// 16 bits on Windows, and a must not be null.
bool SameText(const wchar_t* a, const std::wstring& b) {
    std::u16string x(reinterpret_cast<const char16_t*>(a)), y(reinterpret_cast<const char16_t*>(b.c_str()));
    if (x.size() != y.size()) return false;
    ToUpperCase(x);
    ToUpperCase(y);
    return x == y;
}

// Clearing the pointer makes a repeated release harmless, which both the retry loop and the common
// cleanup of SetSystemRestore depend on.
template <typename T>
void ReleaseCom(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

}  // namespace

// ---- switching ------------------------------------------------------------------

Error SetSystemRestore(const wchar_t* drive, bool switchOn) {
    if (!drive || !*drive) return Error(WZT_SITE(1), kErrorRestoreNoDrive);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Returns without CoUninitialize, since a failed initialisation must not be balanced. S_FALSE
    // (already initialised on this thread) is a success and does reach the CoUninitialize at the
    // end.
    if (FAILED(hr)) return HResultError(WZT_SITE(2), kErrorComInitialize, hr);

    // Everything the cleanup touches gets a null or empty value before the first step that can
    // fail, so the cleanup can run whatever point was reached.
    Error result;
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IWbemClassObject* classObject = nullptr;
    IWbemClassObject* signature = nullptr;
    IWbemClassObject* input = nullptr;
    IWbemClassObject* output = nullptr;
    VARIANT driveValue, returnValue;
    VariantInit(&driveValue);
    VariantInit(&returnValue);
    BSTR nameSpace = SysAllocString(L"ROOT\\default");
    BSTR className = SysAllocString(L"SystemRestore");
    BSTR methodName = SysAllocString(switchOn ? L"Enable" : L"Disable");

    // The block runs once; break serves as the jump to the cleanup below. A new step has to leave
    // by break and not by return, or it would leak the interfaces and the COM initialisation.
    do {
        if (!nameSpace || !className || !methodName) {
            result = Error(WZT_SITE(3), kErrorOutOfMemory);
            break;
        }
        hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        // Security can be set only once per process. RPC_E_TOO_LATE means that it is already in
        // place, and the call goes on with those settings.
        if (FAILED(hr) && hr != RPC_E_TOO_LATE) {
            result = HResultError(WZT_SITE(4), kErrorComSecurity, hr);
            break;
        }
        hr = CoCreateInstance(kClsidWbemLocator, nullptr, CLSCTX_INPROC_SERVER, kIidWbemLocator,
                              reinterpret_cast<void**>(&locator));
        if (FAILED(hr)) {
            result = HResultError(WZT_SITE(5), kErrorWmiLocator, hr);
            break;
        }
        hr = locator->ConnectServer(nameSpace, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
        if (FAILED(hr)) {
            result = HResultError(WZT_SITE(6), kErrorWmiConnect, hr);
            break;
        }
        hr = services->GetObject(className, 0, nullptr, &classObject, nullptr);
        if (FAILED(hr) || !classObject) {
            result = HResultError(WZT_SITE(7), kErrorWmiClass, hr);
            break;
        }
        hr = classObject->GetMethod(methodName, 0, &signature, nullptr);
        if (FAILED(hr) || !signature) {
            result = HResultError(WZT_SITE(8), kErrorWmiMethod, hr);
            break;
        }
        // GetMethod delivers only the description of the input parameters; the values have to be
        // put into an instance spawned from it.
        hr = signature->SpawnInstance(0, &input);
        if (FAILED(hr) || !input) {
            result = HResultError(WZT_SITE(9), kErrorWmiInParameters, hr);
            break;
        }
        driveValue.vt = VT_BSTR;
        // The variant owns this string, and the VariantClear in the cleanup frees it.
        driveValue.bstrVal = SysAllocString(drive);
        hr = input->Put(L"Drive", 0, &driveValue, 0);
        if (FAILED(hr)) {
            result = HResultError(WZT_SITE(10), kErrorWmiPutDrive, hr);
            break;
        }
        // 1717 (the interface is unknown: the service is still starting) is
        // retried 15 times at one-second intervals.
        for (int retries = 0;; ++retries) {
            // A retry must drop the results of the attempt before it, because ExecMethod
            // overwrites the pointer without releasing it.
            ReleaseCom(output);
            VariantClear(&returnValue);
            hr = services->ExecMethod(className, methodName, 0, nullptr, input, &output, nullptr);
            if (FAILED(hr) || !output) {
                result = HResultError(WZT_SITE(11), kErrorWmiExecute, hr);
                // This break and the ones below leave only the retry loop; control then falls out
                // of the outer block into the cleanup.
                break;
            }
            hr = output->Get(L"ReturnValue", 0, &returnValue, nullptr, nullptr);
            if (FAILED(hr)) {
                result = HResultError(WZT_SITE(12), kErrorWmiResult, hr);
                break;
            }
            if (returnValue.vt != VT_I4) {
                result = Error(WZT_SITE(13), kErrorRestoreResult);
                break;
            }
            const LONG value = returnValue.lVal;
            // Each "already" code counts as success in its own direction only: 1056 when switching
            // on, 1058 when switching off. The other way round it is reported as an error.
            if (value == 0 || (switchOn && value == 1056) || (!switchOn && value == 1058)) break;
            // With retries running from 0 to 14, up to 16 calls are made and the caller can be
            // blocked for 15 seconds or more. A 1717 from the last call is reported like any other
            // error.
            if (value == 1717 && retries < 15) {
                Sleep(1000);
                continue;
            }
            result = Win32Error(WZT_SITE(14), kErrorRestoreResult, DWORD(value));
            break;
        }
    } while (false);

    // The interfaces have to be released before CoUninitialize, which may unload the code behind
    // them.
    ReleaseCom(output);
    ReleaseCom(input);
    ReleaseCom(signature);
    ReleaseCom(classObject);
    ReleaseCom(services);
    ReleaseCom(locator);
    VariantClear(&returnValue);
    VariantClear(&driveValue);
    SysFreeString(methodName);
    SysFreeString(className);
    SysFreeString(nameSpace);
    CoUninitialize();
    return result;
}

// ---- reading the state -----------------------------------------------------------

Error GetSystemRestoreState(int& state, const wchar_t* drive) {
    state = kRestoreOff;
    if (!drive || !*drive) return Error(WZT_SITE(20), kErrorRestoreNoDrive);
    // The low byte of the version is the major number, so 5.1 takes the drive table and 6.0 the
    // client list.
    if (LOBYTE(LOWORD(GetVersion())) < 6) return GetSystemRestoreStateXP(state, drive);
    return GetSystemRestoreStateSpp(state, drive);
}

Error ReadUtf16Char(void* file, wchar_t& ch) {
    Layout::Le16 unit;   // the file is UTF-16LE
    DWORD read = 0;
    if (!ReadFile(static_cast<HANDLE>(file), &unit, sizeof unit, &read, nullptr))
        return Win32Error(WZT_SITE(21), kErrorDriveTableRead, GetLastError());
    // At the end of the file ReadFile succeeds with 0 bytes, and an odd last byte gives 1. Both
    // become an error without a cause, so callers notice the end of the file as an error.
    if (read < sizeof unit) return Error(WZT_SITE(22), kErrorDriveTableRead);
    ch = wchar_t(uint16_t(unit));
    return Error();
}

Error ReadUtf16Until(void* file, wchar_t delimiter, std::wstring* text) {
    if (text) text->clear();
    for (;;) {
        wchar_t ch = 0;
        Error e = ReadUtf16Char(file, ch);
        if (!e.IsEmpty()) return e;
        // The delimiter is consumed but not stored, so the next read starts right behind it.
        if (ch == delimiter) return Error();
        if (text) text->push_back(ch);
    }
}

Error GetSystemRestoreStateXP(int& state, const wchar_t* drive) {
    state = kRestoreOff;
    if (!drive || !*drive) return Error(WZT_SITE(30), kErrorRestoreNoDrive);
    wchar_t windows[MAX_PATH + 1];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH + 1);
    // On success the result is the length without the terminator; a larger value is the size that
    // would have been needed.
    if (n == 0 || n > MAX_PATH) return Win32Error(WZT_SITE(31), kErrorRestoreNoDrive, GetLastError());

    HKEY key;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SystemRestore\\Cfg",
                            0, KEY_READ | View64(), &key);
    if (rc != ERROR_SUCCESS) return Win32Error(WZT_SITE(32), kErrorRestoreKey, DWORD(rc));
    wchar_t guid[264] = {};
    DWORD size = sizeof guid, type = 0;
    rc = RegQueryValueExW(key, L"MachineGuid", nullptr, &type, reinterpret_cast<BYTE*>(guid), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Win32Error(WZT_SITE(33), kErrorRestoreValue, DWORD(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Error(WZT_SITE(34), kErrorRestoreValue);
    // Registry strings need not end with a terminator. The zero-filled buffer covers shorter
    // values, and this line covers one that fills all 264 characters.
    guid[263] = L'\0';

    std::wstring path = L"\\\\?\\";
    // Only the drive letter of the Windows directory is used: C:\WINDOWS leads to the table under
    // C:\System Volume Information.
    path += windows[0];
    path += L":\\System Volume Information\\_restore";
    path += guid;
    path += L"\\drivetable.txt";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            // A missing table is an answer and not a failure: the state is unknown and the error
            // stays empty.
            state = kRestoreUnknown;
            return Error();
        }
        return Win32Error(WZT_SITE(35), kErrorDriveTableOpen, err);
    }

    Error result;
    state = kRestoreUnknown;
    for (;;) {
        // A line is read as a first name up to the slash, a second name up to a space, then the
        // flags up to the next space. Either name may match the drive.
        std::wstring first, second;
        if (!ReadUtf16Until(file, L'/', &first).IsEmpty() || !ReadUtf16Until(file, L' ', &second).IsEmpty())
            break;   // the table ended before a matching line: state unknown
        if (!SameText(drive, first) && !SameText(drive, second)) {
            // The rest of the line must be skipped, or its remainder would be read as the first
            // name of the next one.
            if (!ReadUtf16Until(file, L'\n', nullptr).IsEmpty()) break;
            continue;
        }
        std::wstring flags;
        // Once a line has matched, a table that ends inside the flags is an error, unlike one that
        // ends before any match.
        result = ReadUtf16Until(file, L' ', &flags);
        if (!result.IsEmpty()) {
            state = kRestoreOff;
            break;
        }
        // Hexadecimal, at most two digits.
        const std::u16string digits(reinterpret_cast<const char16_t*>(flags.c_str()), flags.size() < 2 ? flags.size() : 2);
        uint64_t value = 0;
        if (!ParseNumberW(value, digits.c_str(), 16)) {
            state = kRestoreOff;
            result = Error(WZT_SITE(36), kErrorDriveTableFlags);
            break;
        }
        // Flags of "1C" give 0x1C, which contains 0x08, so the drive is on; "14" gives 0x14, which
        // does not, so it is off.
        state = (value & 0x08) ? kRestoreOn : kRestoreOff;
        break;
    }
    CloseHandle(file);
    return result;
}

Error SystemRestoreStateFromClients(int& state, const wchar_t* drive, const std::wstring& clients) {
    state = kRestoreOff;
    size_t start = 0;
    while (start < clients.size()) {
        size_t end = clients.find(L'\0', start);
        // The last string may lack its terminator and then runs to the end of the data.
        if (end == std::wstring::npos) end = clients.size();
        const std::wstring entry = clients.substr(start, end - start);
        start = end + 1;
        // Empty strings, such as the one made by the list's closing NUL, are skipped and do not
        // end the search.
        if (entry.empty()) continue;

        const std::wstring volume = entry.substr(0, entry.find(L':'));
        std::wstring drivePart;
        // Searching from the end picks the last pair of brackets, so brackets earlier in the entry
        // do no harm.
        const size_t open = entry.rfind(L'('), close = entry.rfind(L')');
        // The drive part must hold the letter and its escaped colon ("C%3A").
        if (open != std::wstring::npos && close != std::wstring::npos && close > open && close - open >= 5)
            drivePart = entry.substr(open + 1, close - open - 1);

        const bool letterMatches = !drivePart.empty() && SameText(drive, drivePart.substr(0, 1));
        if (!letterMatches && !SameText(drive, volume)) continue;

        // An entry can match by volume name and still have no usable drive part. That is an error,
        // and the check also keeps the two characters read at offset 2 inside the string.
        if (drivePart.size() < 4) return Error(WZT_SITE(40), kErrorRestoreValue);
        const std::u16string digits(reinterpret_cast<const char16_t*>(drivePart.c_str()) + 2, 2);
        uint64_t value = 0;
        if (!ParseNumberW(value, digits.c_str(), 16)) return Error(WZT_SITE(41), kErrorRestoreValue);
        // For a drive part of "C%3A" the digits are "3A", and 0x3A contains 0x08, so the drive is
        // on.
        state = (value & 0x08) ? kRestoreOn : kRestoreOff;
        return Error();
    }
    // No entry matched: the drive is not monitored, which is reported as off without an error.
    return Error();
}

Error GetSystemRestoreStateSpp(int& state, const wchar_t* drive) {
    state = kRestoreOff;
    if (!drive || !*drive) return Error(WZT_SITE(50), kErrorRestoreNoDrive);
    HKEY key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SPP\\Clients", 0,
                            KEY_READ | View64(), &key);
    if (rc != ERROR_SUCCESS) return Win32Error(WZT_SITE(51), kErrorRestoreKey, DWORD(rc));
    static const wchar_t kValue[] = L"{09F7EDC5-294E-4180-AF6A-FB0E6A0E9513}";
    DWORD size = 0, type = 0;
    rc = RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size);
    // Without the value there is no client list, so the drive counts as off and not as failed.
    if (rc == ERROR_FILE_NOT_FOUND) {
        RegCloseKey(key);
        return Error();
    }
    // The two extra characters make up for the rounding of an odd byte size and keep the buffer
    // non-empty: 5 bytes give 4 characters, or 8 bytes.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (rc == ERROR_SUCCESS) {
        DWORD got = size;
        // If the value grew since its size was asked for, this call fails and the error is
        // returned below.
        rc = RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
        size = got;
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Win32Error(WZT_SITE(52), kErrorRestoreValue, DWORD(rc));
    // The length is passed explicitly because the data contains NULs between its strings; without
    // it the text would end at the first one.
    return SystemRestoreStateFromClients(state, drive, std::wstring(data.data(), size / sizeof(wchar_t)));
}

}  // namespace Common
