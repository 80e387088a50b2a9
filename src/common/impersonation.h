// Running code under another security identity (Windows).
#pragma once

#ifdef _WIN32

#include <cstdint>

namespace Common {

// Error codes of the impersonation scope (category 0x14, no text; the
// Windows error travels as the cause).
enum : uint32_t {
    kErrorOpenThreadToken = 0x141771,
    kErrorImpersonate = 0x141772,
    kErrorRevertToSelf = 0x141773,
};

// Opens the calling thread's token (opening as self).  Null when the thread
// has none; any other failure is logged at level 1 and thrown as
// kErrorOpenThreadToken.
void* OpenCurrentThreadToken(uint32_t desiredAccess);

// Between construction and destruction the calling thread runs under `token`
// (null: the process's own identity); afterwards its earlier token, if any,
// is in force again.  The constructor throws Common::Error (logged first);
// the destructor never throws.
class ImpersonationScope {
public:
    ImpersonationScope(void* token, uint32_t desiredAccess);
    ~ImpersonationScope();
    ImpersonationScope(const ImpersonationScope&) = delete;
    ImpersonationScope& operator=(const ImpersonationScope&) = delete;

private:
    void* saved_;   // the thread token in force when the scope began, or null
};

}  // namespace Common

#endif  // _WIN32
