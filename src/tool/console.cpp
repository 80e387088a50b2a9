/*
 * Converts text to OEM code page bytes on standard output and asks yes or no questions. The text
 * operators meet in WriteOem, which writes through the C runtime's buffer, so a prompt may stay
 * unseen until Flush or endl runs. AskYesNo waits for a key, or takes one byte of redirected
 * input.
 */
#include "tool/console.h"

#include <windows.h>
#include <conio.h>
#include <cstdio>
#include <cwctype>
#include <vector>

namespace Tool {

Console wout;

namespace {

void WriteOem(const wchar_t* text, int length) {
    if (length <= 0) return;
    // The first call only measures. With an explicit length no terminator is counted or written.
    int need = WideCharToMultiByte(CP_OEMCP, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return;
    std::vector<char> bytes(static_cast<size_t>(need));
    WideCharToMultiByte(CP_OEMCP, 0, text, length, bytes.data(), need, nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// GetConsoleMode fails for a file or a pipe, which is how redirection shows.
bool InputIsConsole() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

Console& Console::operator<<(const wchar_t* text) {
    if (text) WriteOem(text, int(wcslen(text)));
    return *this;
}

Console& Console::operator<<(const std::u16string& text) {
    WriteOem(reinterpret_cast<const wchar_t*>(text.c_str()), int(text.size()));
    return *this;
}

Console& Console::operator<<(const char* text) {
    if (!text || !*text) return *this;
    int n = int(strlen(text));
    std::vector<wchar_t> wide(static_cast<size_t>(n));
    // One unit per character, as a stream widens characters one at a time.
    for (int i = 0; i < n; ++i)
        if (MultiByteToWideChar(CP_OEMCP, 0, text + i, 1, &wide[size_t(i)], 1) != 1)
            wide[size_t(i)] = L'?';
    WriteOem(wide.data(), n);
    return *this;
}

void Console::Flush() { std::fflush(stdout); }

Console& endl(Console& console) {
    console << L"\n";
    console.Flush();
    return console;
}

bool AskYesNo() {
    wint_t key;
    if (InputIsConsole()) {
        // Keys typed before the question do not answer it.
        while (_kbhit()) _getch();
        key = _getwche();
    } else {
        // Redirected input: the answer is the next character of the input.
        char c = 0;
        DWORD got = 0;
        // At the end of a file ReadFile succeeds with got at 0, so the count is tested too; no
        // character counts as no.
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) || got != 1) c = 0;
        wchar_t w = 0;
        if (c) MultiByteToWideChar(CP_OEMCP, 0, &c, 1, &w, 1);
        key = w;
        // Unlike _getwche, ReadFile does not echo what it read.
        if (w) {
            wchar_t shown[2] = {w, 0};
            wout << shown;
        }
    }
    key = std::towupper(key);
    wout << endl;
    return key == L'Y';
}

}  // namespace Tool
