// The system random source on Windows: CryptGenRandom of a verification-only
// context, set up once under the process's own identity.
#include "common/guid.h"

#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <mutex>

#include "common/error.h"
#include "common/impersonation.h"

namespace Common {

namespace {

using AcquireContextFn = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
using GenRandomFn = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*);

struct RandomSource {
    HCRYPTPROV provider = 0;
    GenRandomFn genRandom = nullptr;
};

RandomSource g_Source;
std::atomic<bool> g_SystemUnavailable{false};

void AcquireProvider() {
    HMODULE advapi = LoadLibraryW(L"advapi32.dll");
    if (!advapi) return;
    auto acquire = reinterpret_cast<AcquireContextFn>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "CryptAcquireContextA")));
    auto gen = reinterpret_cast<GenRandomFn>(reinterpret_cast<void*>(GetProcAddress(advapi, "CryptGenRandom")));
    HCRYPTPROV provider = 0;
    if (acquire && gen && acquire(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        g_Source.provider = provider;
        g_Source.genRandom = gen;
    } else {
        FreeLibrary(advapi);
    }
}

void SetUp() {
    try {
        ImpersonationScope scope(nullptr, MAXIMUM_ALLOWED);
        AcquireProvider();
        SeedFallbackRandom();
    } catch (const Error&) {
        // The scope could not be entered: no system source, the fallback
        // generator still gets its seed.
        SeedFallbackRandom();
    }
}

}  // namespace

bool GenerateRandomBytes(void* buffer, size_t count, bool strict) {
    static std::once_flag setUp;
    std::call_once(setUp, SetUp);
    if (!g_SystemUnavailable.load() && g_Source.genRandom && count <= 0xFFFFFFFFu &&
        g_Source.genRandom(g_Source.provider, DWORD(count), static_cast<BYTE*>(buffer)))
        return true;
    if (strict) return false;
    FillFallbackRandom(buffer, count);
    return true;
}

void SetSystemRandomUnavailableForTesting(bool unavailable) { g_SystemUnavailable = unavailable; }

}  // namespace Common
