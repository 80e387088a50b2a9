// Registry primitives of the cleanup steps: deleting keys and key trees in a
// chosen WOW64 view, reading a machine string, and the list actions the steps
// apply to every name of a list.  All return Windows error codes.
#pragma once

#include <windows.h>

#include <list>
#include <set>
#include <string>
#include <vector>

#include "winsys/text_lists.h"

namespace Tool {

inline const wchar_t* WinText(const WText& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline WText FromWin(const wchar_t* text) { return text ? WText(reinterpret_cast<const char16_t*>(text)) : WText(); }
inline WText FromWin(const std::wstring& text) { return WText(text.begin(), text.end()); }

// Deletes one key without sub-keys in the given view (RegDeleteKeyExW when the
// system has it, else RegDeleteKeyW).  `viaAdvapi32Dll` picks the look-up of
// "advapi32.dll" (explicit views) over that of "Advapi32" (current view).
LONG DeleteRegistryKeyInView(HKEY parent, const wchar_t* name, REGSAM view, bool viaAdvapi32Dll = true);

// Deletes the key and everything below it, taking ownership and rewriting
// its DACL when the plain deletion is refused.  Leading backslashes of the
// name are dropped; a blank name is refused with ERROR_INVALID_PARAMETER: it
// would address the parent itself.  Returns the
// error of the last deletion attempt or of a failed open.
LONG DeleteRegistryTree(HKEY parent, const wchar_t* name, REGSAM view);

// Reads a string value under HKEY_LOCAL_MACHINE into 264 units (the last one
// always 0 afterwards).
LONG ReadMachineString(const char* subKey, const wchar_t* valueName, wchar_t (&out)[264]);

// ---- list actions ----------------------------------------------------------

struct DeleteKeyTreeEach {
    HKEY key;
    void operator()(const WText& name) const;
};

struct DeleteValueEach {
    HKEY key;
    void operator()(const WText& name) const;
    void operator()(const std::wstring& name) const;
};

struct DeleteKeyEach {
    HKEY parent;
    void operator()(const WText& name) const;
};

struct InsertPrefixedEach {
    WText prefix;
    std::set<WText>* target;
    void operator()(const WText& name) const { target->insert(prefix + name); }
};

}  // namespace Tool
