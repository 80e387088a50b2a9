// Change notification of the running system's directories.
//
// A subscriber is told, on a watcher thread of the library, each time the
// system reports a change in a watched directory, and receives a fresh
// directory object for it (destroyed by the watcher after the call).  A
// subscription reports once per arming: call `rearm_watch` on the directory
// to hear of the next change.  Subscribers are never called with the
// registry's lock or a watcher's semaphore held, so they may watch, re-arm
// or end subscriptions from inside `notify`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "file/file_object.h"

class change_subscriber {
public:
    // The fresh directory object is the watcher's; do not keep it.
    virtual void notify(i_dir* dir) = 0;

    void add_ref() { count_.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

protected:
    change_subscriber() = default;
    virtual ~change_subscriber();

private:
    std::atomic<int32_t> count_{1};
};

#ifdef _WIN32
class winnt_dir;

// The registry of watched directories.  One entry point tells the cases
// apart by its arguments: number 0 with all three objects subscribes, a
// number with no handle and both objects replaces the subscriber, a number
// otherwise unsubscribes.  A change handle it does not keep is closed.
uint32_t change_registry(uint32_t number, void* handle, winnt_dir* dir,
                         change_subscriber* subscriber);
// The 1-based watch number, 0 on failure.
uint32_t subscribe_change(void* handle, winnt_dir* dir, change_subscriber* subscriber);
// `number` when that slot is in use, else 0.
uint32_t replace_subscriber(uint32_t number, winnt_dir* dir, change_subscriber* subscriber);
void unsubscribe_change(uint32_t number);
// Asks for the next report of an unarmed subscription.
void rearm_change(uint32_t number);

// For tests: the blocks of 63 slots in the chain, the watcher threads
// running, and the slots in use over all blocks.
size_t change_watch_block_count();
size_t change_watch_thread_count();
uint32_t change_watch_used_count();
#endif
