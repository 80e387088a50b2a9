// Windows tests: while an instance lives, a system function's first bytes
// jump to a stand-in of the test's own, so code that calls the function
// (through its import table or an address looked up at run time) sees the
// machine the test describes.  x86_64 only; the stand-in must not call the
// function it replaces.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace Testing {

class FunctionPatch {
public:
    FunctionPatch(const wchar_t* module, const char* function, const void* replacement) {
#if defined(_M_X64) || defined(__x86_64__)
        HMODULE handle = GetModuleHandleW(module);
        target_ = handle ? reinterpret_cast<unsigned char*>(reinterpret_cast<void*>(GetProcAddress(handle, function)))
                         : nullptr;
        if (!target_)
            return;
        unsigned char jump[kSize] = {0x48, 0xB8};   // mov rax, imm64; jmp rax
        const uint64_t to = reinterpret_cast<uint64_t>(replacement);
        std::memcpy(jump + 2, &to, 8);
        jump[10] = 0xFF;
        jump[11] = 0xE0;
        DWORD old = 0;
        if (!VirtualProtect(target_, kSize, PAGE_EXECUTE_READWRITE, &old)) {
            target_ = nullptr;
            return;
        }
        std::memcpy(saved_, target_, kSize);
        std::memcpy(target_, jump, kSize);
        FlushInstructionCache(GetCurrentProcess(), target_, kSize);
#else
        (void)module;
        (void)function;
        (void)replacement;
#endif
    }
    ~FunctionPatch() {
        if (!target_)
            return;
        std::memcpy(target_, saved_, kSize);
        FlushInstructionCache(GetCurrentProcess(), target_, kSize);
    }
    FunctionPatch(const FunctionPatch&) = delete;
    FunctionPatch& operator=(const FunctionPatch&) = delete;

    bool Active() const { return target_ != nullptr; }

private:
    static constexpr size_t kSize = 12;
    unsigned char* target_ = nullptr;
    unsigned char saved_[kSize] = {};
};

}  // namespace Testing
