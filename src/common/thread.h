// Threads that run under their creator's security identity, priority
// levels and thread-local slots.
#pragma once

#include <cstdint>

namespace Common {

// The routine of a thread: takes the argument, returns a 32-bit result.
using ThreadRoutine = uint32_t (*)(void* argument);

// Priority levels.
enum : int { kPriorityIdle = 0, kPriorityBelowNormal = 1, kPriorityNormal = 2, kPriorityAboveNormal = 3 };

class ThreadAccessor {
public:
    virtual ~ThreadAccessor();
    // Waits up to `milliseconds`; false only when the time ran out.
    virtual bool Wait(uint32_t milliseconds) = 0;
    virtual void Join() = 0;
    // Kills the thread (exit status -1); true when it was killed.
    virtual bool Terminate() = 0;
    virtual uint32_t GetId() const = 0;
    virtual bool SetPriority(int level) = 0;
    virtual int GetPriority() const = 0;
    // The routine's result; -1 while it runs or when it never ran.
    virtual int32_t GetExitCode() const = 0;
};

struct ThreadStartRecord;

// Starts `routine(argument)` at once on a new thread.  On Windows NT the
// creator's impersonation token is carried over: the routine runs under it,
// or not at all when the new thread cannot take it on.  When no thread could
// be started the id is 0, the exit code -1, and waits return at once.
// Destroying the object leaves a running thread running.
class Thread : public ThreadAccessor {
public:
    Thread(ThreadRoutine routine, void* argument);
    ~Thread() override;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Wait(uint32_t milliseconds) override;
    void Join() override;
    // Natively a thread cannot be killed safely: false, nothing done.
    bool Terminate() override;
    uint32_t GetId() const override;
    bool SetPriority(int level) override;
    int GetPriority() const override;
    int32_t GetExitCode() const override;

private:
    ThreadStartRecord* record_;
};

// ---- thread-local slots -----------------------------------------------------------

// Clean-up function of a slot: called with a thread's non-null value when
// that thread ends.  Only the slot most recently allocated with a function
// has one.
using TlsCleanup = void (*)(void* value);
constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;

uint32_t TlsSlotAlloc(TlsCleanup cleanup);   // kTlsOutOfIndexes on failure
bool TlsSlotFree(uint32_t slot);
void* TlsSlotGet(uint32_t slot);
bool TlsSlotSet(uint32_t slot, void* value);

#ifdef _WIN32
// ---- Windows ------------------------------------------------------------------------

// True when the top bit of the system version word is clear.
bool IsWindowsNT();

// The process-wide thread-creation hook, with the runtime's _beginthreadex
// signature; initially _beginthreadex itself.
using ThreadCreationHookFn = uintptr_t (*)(void* security, unsigned stackSize,
                                           unsigned(__stdcall* start)(void*), void* argument,
                                           unsigned flags, unsigned* threadId);
extern ThreadCreationHookFn ThreadCreationHook;

// Level 0 idle, 1 below normal, 3 above normal, anything else normal.
bool SetThreadPriorityLevel(void* thread, int level);
// Below -14: 0; -14 to -1: 1; 0: 2; above 0: 3.
int GetThreadPriorityLevel(void* thread);
#endif

}  // namespace Common
