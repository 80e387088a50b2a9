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

// True when this process sees a 64-bit Windows through WOW64, as the 32-bit
// program does there; an x86_64 build on 64-bit Windows always answers true.
bool RunsUnderWow64();

// The registry view switch of the two-pass steps: set selects the 64-bit
// view.  Not locked; only the main thread's steps touch it.
extern bool RegistryView;

// The view bit of an operation that follows the switch: 0x100 while it is
// set, 0x200 while it is clear.
uint32_t CurrentViewFlags();

// The view bits of a registry access made without an explicit view: what
// the 32-bit program gets by default (its own 32-bit view under WOW64).
// 0 on a 32-bit build, where the system chooses the same view.
uint32_t DefaultViewFlags();

// The security of a registry key named as the security functions name it
// ("MACHINE\\SOFTWARE\\..."), in the view the 32-bit program sees by that
// name (its own 32-bit view under WOW64).  Windows error codes.
uint32_t SetNamedKeySecurity(const wchar_t* objectName, uint32_t securityInformation, void* owner, void* dacl);
// The key's DACL: `descriptor` is freed by the caller with LocalFree.
uint32_t GetNamedKeyDacl(const wchar_t* objectName, void** descriptor, void** dacl);

// File-system redirection of WOW64 switched off for the calling thread while
// it lives, so that a path names what it says (the System folder is not
// turned into SysWOW64); the previous state comes back on destruction.
// Does nothing where there is no WOW64 redirection (x86_64 builds included).
class FileSystemRedirectionOff {
public:
    FileSystemRedirectionOff();
    ~FileSystemRedirectionOff();
    FileSystemRedirectionOff(const FileSystemRedirectionOff&) = delete;
    FileSystemRedirectionOff& operator=(const FileSystemRedirectionOff&) = delete;

private:
    void* old_ = nullptr;
    bool off_ = false;
};

// Explicit view bits as a caller gave them; 0 ("the default view") becomes
// DefaultViewFlags().
uint32_t ExplicitViewFlags(uint32_t flags);

}  // namespace Tool
