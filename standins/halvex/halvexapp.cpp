// Stand-in setup program: "/uninstall:" with "/descr:", "/instance:" and
// "/inf-name:" logs its command line, applies the removal INF and exits with
// the configured result.
#include <windows.h>

#include <string>

#include "inf_removal.h"

namespace {

// The text of `option` up to the next blank, or between double quotes.
std::wstring OptionValue(const std::wstring& arguments, const std::wstring& option) {
    size_t at = arguments.find(option);
    if (at == std::wstring::npos)
        return std::wstring();
    at += option.size();
    if (at < arguments.size() && arguments[at] == L'"') {
        const size_t end = arguments.find(L'"', at + 1);
        return arguments.substr(at + 1, end == std::wstring::npos ? std::wstring::npos : end - at - 1);
    }
    const size_t end = arguments.find(L' ', at);
    return arguments.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

// The command line behind the program's (quoted or bare) name.
std::wstring ArgumentText() {
    const std::wstring line = GetCommandLineW();
    size_t i = 0;
    if (!line.empty() && line[0] == L'"') {
        i = line.find(L'"', 1);
        i = i == std::wstring::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != L' ')
            ++i;
    }
    if (i < line.size() && line[i] == L' ')
        ++i;
    return line.substr(i);
}

}  // namespace

int wmain() {
    const std::wstring arguments = ArgumentText();
    Halvex::LogLine(L"halvexapp " + arguments);
    if (arguments.compare(0, 11, L"/uninstall:") != 0)
        return ERROR_INVALID_PARAMETER;
    const std::wstring inf = OptionValue(arguments, L"/inf-name:");
    const DWORD applied = Halvex::ApplyRemovalInf(inf);
    if (applied != ERROR_SUCCESS)
        Halvex::LogLine(L"inf not applied: " + std::to_wstring(applied));
    return static_cast<int>(Halvex::ConfiguredResult());
}
