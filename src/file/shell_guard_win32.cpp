// The structured-exception guard around calls into shell objects.  Shell
// extensions run inside those calls; one that faults must fail the call,
// not end the program.
//
// The guard is one function with a scope of its own in the system's
// exception tables (x86-64).  The 32-bit build has no such scopes from this
// compiler and calls without the guard.
#include <windows.h>
#include <excpt.h>

#include "file/shell_dir.h"

namespace {

#if defined(__x86_64__)
__thread DWORD t_exception_code;

extern "C" LONG shell_guard_filter(EXCEPTION_POINTERS* pointers, void*) {
    t_exception_code = pointers->ExceptionRecord->ExceptionCode;
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

}  // namespace

extern "C" __attribute__((noinline)) HRESULT shell_guarded_call(HRESULT (*call)(void*),
                                                                void* context) {
#if defined(__x86_64__)
    volatile HRESULT result = E_FAIL;
    t_exception_code = 0;
    __try1(shell_guard_filter)
    result = call(context);
    __except1
    if (t_exception_code != 0) {
        // The exception code is the result; it must read as a failure.
        return HRESULT(t_exception_code | 0x80000000u);
    }
    return result;
#else
    return call(context);
#endif
}
