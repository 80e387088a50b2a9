// The Windows API's wide texts as the UTF-16 texts of the rest of the system
// and back: on Windows both are UTF-16 code units.
#pragma once

#include <string>

inline const char16_t* U(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
inline const wchar_t* W(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
inline const wchar_t* W(const std::u16string& text) { return W(text.c_str()); }
