// Whether the program runs on Windows 95, 98 or Me.
#pragma once

#include <windows.h>

namespace Tool {

inline bool IsNineX() { return (GetVersion() & 0x80000000u) != 0; }

}  // namespace Tool
