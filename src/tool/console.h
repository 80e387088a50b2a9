// The tool's console: wide text written in the OEM code page to the standard
// output, whose text mode turns every line feed into a line end.
#pragma once

#include <string>

namespace Tool {

class Console {
public:
    Console& operator<<(const wchar_t* text);
    Console& operator<<(const std::wstring& text) { return *this << text.c_str(); }
    Console& operator<<(const std::u16string& text);
    // Narrow texts: each character widened through the OEM code page.
    Console& operator<<(const char* text);
    Console& operator<<(Console& (*manipulator)(Console&)) { return manipulator(*this); }

    void Flush();
};

// A line feed followed by a flush.
Console& endl(Console& console);

// The wide standard output stream of the tool.
extern Console wout;

// Reads one key after discarding the keys already waiting, shows it, prints
// a line end and answers whether it was Y or y.
bool AskYesNo();

}  // namespace Tool
