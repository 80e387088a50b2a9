/*
 * Maps program-files folder ids to their x86 counterparts on 64-bit builds and derives the
 * registry view flag and access mask, which stay zero until InitWow64View runs.
 */
#include "tool/wow64.h"

#include <windows.h>
#include <shlobj.h>

namespace Tool {

bool g_Wow64ViewFlag;
uint32_t g_Wow64ViewAccess;

int Wow64FolderId(int csidl) {
#ifdef _WIN64
    switch (csidl) {
    case CSIDL_PROGRAM_FILES: return CSIDL_PROGRAM_FILESX86;
    case CSIDL_PROGRAM_FILES_COMMON: return CSIDL_PROGRAM_FILES_COMMONX86;
    default: return csidl;
    }
#else
    return csidl;
#endif
}

void InitWow64View() {
    DWORD version = GetVersion();
    unsigned major = LOBYTE(LOWORD(version)), minor = HIBYTE(LOWORD(version));
    // Version 5.1 passes, 5.0 does not.
    g_Wow64ViewFlag = major > 5 || (major == 5 && minor >= 1);
    g_Wow64ViewAccess = g_Wow64ViewFlag ? KEY_WOW64_64KEY : 0;
}

}  // namespace Tool
