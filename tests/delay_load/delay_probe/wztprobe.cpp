// A small library for the delay-load tests: one function that exists, while
// the program's import library also names one that does not and an ordinal
// that the library does not export.
#include <windows.h>

extern "C" __declspec(dllexport) int __stdcall probe_answer() { return 42; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
