// Stand-in setup library: "UninstallDriver" logs its arguments, applies the
// removal INF and answers the configured result.
#include <windows.h>

#include <string>

#include "inf_removal.h"

// Logs the call before applying the INF, so the arguments are on record even if that step fails. A
// failure there is only logged; the caller gets ConfiguredResult either way.
extern "C" __declspec(dllexport) DWORD WINAPI UninstallDriver(const char* description, unsigned short instance,
                                                             const wchar_t* infName, BYTE logSwitch) {
    std::wstring line = L"UninstallDriver descr=";
    if (description) {
        line += L'"';
        for (const char* p = description; *p; ++p)
            line += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        line += L'"';
    } else {
        line += L"(null)";
    }
    line += L" instance=" + std::to_wstring(instance);
    line += L" inf=\"" + std::wstring(infName ? infName : L"") + L"\"";
    line += L" log=" + std::to_wstring(logSwitch);
    Halvex::LogLine(line);
    // A null name skips the INF and logs ERROR_INVALID_PARAMETER.
    const DWORD applied = infName ? Halvex::ApplyRemovalInf(infName) : ERROR_INVALID_PARAMETER;
    if (applied != ERROR_SUCCESS)
        Halvex::LogLine(L"inf not applied: " + std::to_wstring(applied));
    return Halvex::ConfiguredResult();
}
