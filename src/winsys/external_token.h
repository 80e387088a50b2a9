// The per-thread current token of external callers.
#pragma once

namespace Connectivity {

// A counted token object; the accessor needs only these two operations.
class ExternalToken {
public:
    // Drops one reference.
    virtual void Release() = 0;
    // A new reference to the same object.
    virtual ExternalToken* NewReference() = 0;

protected:
    ~ExternalToken() = default;
};

// Sets, clears and reads the calling thread's current token; every thread
// sees only the token it set itself.
class ExternalTokenAccessor {
public:
    virtual ~ExternalTokenAccessor();
    // Takes over the reference that comes with `token`, releasing the token
    // held before.
    virtual void SetToken(ExternalToken* token) = 0;
    // Releases the token held, if any.
    virtual void ClearToken() = 0;
    // A new reference to the thread's token, or null.
    virtual ExternalToken* GetToken() = 0;
};

// Start-up: allocates the thread-local slot and builds the process-wide
// accessor; false when no slot could be had.  Exit: destroys the accessor,
// then frees the slot.  A token left in a slot when a thread ends is not
// released.
bool StartExternalTokenAccessor();
void StopExternalTokenAccessor();
// The process-wide accessor; null outside start-up and exit.
ExternalTokenAccessor* ExternalTokenAccessorInstance();

}  // namespace Connectivity
