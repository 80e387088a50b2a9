// The delay-load helper's interface (the toolchain's header has no include
// guard, so every file takes it through this one).
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <delayimp.h>

#include <cstdint>

extern "C" IMAGE_DOS_HEADER __ImageBase;

// The image's base address, hidden from the compiler's object-size tracking
// (the headers behind the DOS header are not part of that object).
inline const unsigned char* ImageBaseAddress() {
    uintptr_t base = reinterpret_cast<uintptr_t>(&__ImageBase);
    asm("" : "+r"(base));
    return reinterpret_cast<const unsigned char*>(base);
}
#endif
