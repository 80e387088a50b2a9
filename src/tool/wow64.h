// How this program sees a 64-bit machine.
//
// The tool is a 32-bit program at heart: on 64-bit Windows it runs under
// WOW64, where the folders it asks for are the "(x86)" ones.  A build for
// x86_64 must look where that program looks, so every folder request goes
// through here.
#pragma once

#include <cstdint>

namespace Tool {

// The folder id that a 32-bit process gets for `csidl` (unchanged on a
// 32-bit build).
int Wow64FolderId(int csidl);

// Set when Windows is 5.1 or later: registry access masks of the helpers
// then carry KEY_WOW64_64KEY (0x100) for the 64-bit pass.
extern bool g_Wow64ViewFlag;
extern uint32_t g_Wow64ViewAccess;

void InitWow64View();

}  // namespace Tool
