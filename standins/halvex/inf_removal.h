// What the stand-in setup components do with a driver-removal INF file.
#pragma once

#include <windows.h>

#include <string>

namespace Halvex {

// Applies the INF's DefaultInstall section of this build's architecture
// (its DelReg lines) and its .Services section (DelService lines).  Returns
// a Windows error code.
DWORD ApplyRemovalInf(const std::wstring& infPath);

// The result configured for the next call (HKLM\Software\WztStandins\Halvex,
// DWORD "Result"), 0 when there is none.
DWORD ConfiguredResult();

// Appends one line to the log named by that key's "LogFile" value.
void LogLine(const std::wstring& line);

}  // namespace Halvex
