/*
 * Reports directory changes to subscribers from watcher threads, one thread for a block of slots,
 * started once a slot is armed. The exported calls run under the registry lock, and a change to
 * slots the watcher waits on is put between pause and resume, which take the block's semaphore
 * from the watcher and hand it back. A watcher holds that semaphore while it waits, gives it up
 * around notify, and afterwards takes the lock first and the semaphore second. When the last used
 * slot is freed, the whole chain and its threads end.
 */
#include "file/change_watcher.h"

#include <windows.h>
#include <process.h>

#include <cstring>
#include <new>

#include "common/sync.h"
#include "file/nt_dir.h"

#define WZT_SOURCE_ID 0x00C01241

namespace {

// With the wake event this makes 64 handles, the most that WaitForMultipleObjects accepts in one
// call.
constexpr uint32_t kSlotsPerBlock = 63;

struct watch_slot {
    bool armed;
    HANDLE handle;   // null: free; INVALID_HANDLE_VALUE: closed while a notification runs
    winnt_dir* dir;
    change_subscriber* subscriber;
    // One use for the subscription and one more while a notification runs: 1 when idle, 2 during
    // notify. At 0 the slot is freed.
    uint32_t uses;
};

struct watch_block {
    watch_block* next;
    uint32_t used;
    uint32_t armed;
    watch_slot slots[kSlotsPerBlock];
    HANDLE semaphore;   // held by the watcher while it waits
    HANDLE wake;        // manual reset, made on demand
    HANDLE thread;
    DWORD thread_id;
    bool stop;
};

// Blocks are appended at the end and removed all together, because a block's place in the chain is
// part of its slots' watch numbers.
watch_block* g_head = nullptr;
uint32_t g_used = 0;

// Serialises every change of the registry and the end of every notification.
Common::CriticalSection& registry_lock() {
    // Allocated and not freed, so that the lock still exists for a watcher running while static
    // objects are destroyed.
    static Common::CriticalSection* lock = new Common::CriticalSection();
    return *lock;
}

bool on_watcher(const watch_block* b) { return b->thread_id == ::GetCurrentThreadId(); }

// The event breaks the watcher's wait, the watcher releases the semaphore, and this thread then
// holds it until resume. On the watcher itself nothing is done, since it would wait for its own
// release.
void pause(watch_block* b) {
    if (!b->thread || on_watcher(b)) return;
    ::SetEvent(b->wake);
    ::WaitForSingleObject(b->semaphore, INFINITE);
    ::ResetEvent(b->wake);
}

unsigned __stdcall watcher_main(void* argument);

// Undoes pause, or starts a thread when the block has an armed slot and no watcher yet. A failed
// start leaves `thread` null, so the next resume of the block tries again.
void resume(watch_block* b) {
    if (b->thread) {
        if (!on_watcher(b)) ::ReleaseSemaphore(b->semaphore, 1, nullptr);
        return;
    }
    if (b->armed == 0) return;
    if (!b->wake) {
        b->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!b->wake) return;
    }
    unsigned id = 0;
    // The runtime's own thread start: the watcher is the library's, not
    // the program's.
    const uintptr_t thread = _beginthreadex(nullptr, 0, watcher_main, b, 0, &id);
    if (thread) {
        b->thread = reinterpret_cast<HANDLE>(thread);
        b->thread_id = id;
    }
}

// The slot of a watch number and its block; null when there is none.
watch_slot* find_slot(uint32_t number, watch_block** block) {
    if (number == 0) return nullptr;
    // Number 68 gives index 67; one step along the chain leaves 4, the fifth slot of the second
    // block. The slot found may be free, so callers test its handle.
    uint32_t index = number - 1;
    watch_block* b = g_head;
    while (b && index >= kSlotsPerBlock) {
        index -= kSlotsPerBlock;
        b = b->next;
    }
    if (!b) return nullptr;
    *block = b;
    return &b->slots[index];
}

void delete_block(watch_block* b) {
    if (b->semaphore) ::CloseHandle(b->semaphore);
    if (b->wake) ::CloseHandle(b->wake);
    delete b;
}

// Ends every block of the chain once the last subscription has ended.
void free_chain() {
    watch_block* b = g_head;
    g_head = nullptr;
    while (b) {
        // Read first, because the block may be deleted below, here or by its own thread.
        watch_block* next = b->next;
        if (!b->thread) {
            delete_block(b);
        } else {
            pause(b);
            HANDLE thread = b->thread;
            // A watcher that ended the last subscription itself must not wait for its own end; it
            // sees `stop` at its next loop test and leaves.
            const bool self = on_watcher(b);
            b->thread = nullptr;
            b->stop = true;
            if (!self) {
                ::ReleaseSemaphore(b->semaphore, 1, nullptr);
                ::WaitForSingleObject(thread, INFINITE);
            }
            ::CloseHandle(thread);   // the thread deletes its block
        }
        b = next;
    }
}

// Frees a slot whose last use has ended.
void free_slot(watch_block* b, watch_slot& s) {
    if (s.subscriber) s.subscriber->release();
    // Zeroing makes the handle null, the mark by which subscribe finds a free slot.
    std::memset(&s, 0, sizeof s);
    --b->used;
    --g_used;
}

uint32_t subscribe(HANDLE handle, winnt_dir* dir, change_subscriber* subscriber) {
    uint32_t passed = 0;
    watch_block* b = g_head;
    watch_block* last = nullptr;
    while (b && b->used >= kSlotsPerBlock) {
        last = b;
        b = b->next;
        ++passed;
    }
    if (!b) {
        b = new (std::nothrow) watch_block;
        if (b) {
            std::memset(b, 0, sizeof *b);
            // The count starts at 1 so that the first watcher can take it at once; a block without
            // a thread is changed without pausing.
            b->semaphore = ::CreateSemaphoreW(nullptr, 1, 0x7FFFFFFF, nullptr);
            if (!b->semaphore) {
                delete b;
                b = nullptr;
            }
        }
        // The handle was given up to the registry with the call, so it is closed although nothing
        // was subscribed.
        if (!b) {
            ::FindCloseChangeNotification(handle);
            return 0;
        }
        if (last)
            last->next = b;
        else
            g_head = b;
    }
    // The search ends inside the block: `used` is below 63 and a used slot's handle is not null.
    // INVALID_HANDLE_VALUE counts as used, so a slot with a running notification is not given out
    // again.
    uint32_t index = 0;
    while (b->slots[index].handle) ++index;
    pause(b);
    // This reference belongs to the slot; free_slot or replace gives it back.
    subscriber->add_ref();
    watch_slot& s = b->slots[index];
    s.armed = true;
    s.handle = handle;
    s.dir = dir;
    s.subscriber = subscriber;
    s.uses = 1;
    ++b->used;
    ++b->armed;
    ++g_used;
    resume(b);
    // One full block passed and index 4 give 63 + 4 + 1 = 68. Counting from 1 keeps 0 free to mean
    // failure.
    return kSlotsPerBlock * passed + index + 1;
}

// Swaps directory and subscriber without touching `armed`: a subscription that has already
// reported stays silent until it is re-armed.
uint32_t replace(uint32_t number, winnt_dir* dir, change_subscriber* subscriber) {
    watch_block* b = nullptr;
    watch_slot* s = find_slot(number, &b);
    if (!s || !s->handle || s->handle == INVALID_HANDLE_VALUE) return 0;
    pause(b);
    // Taken before the old reference is released, so that replacing a subscriber by itself cannot
    // drop its count to 0.
    subscriber->add_ref();
    change_subscriber* old = s->subscriber;
    s->dir = dir;
    s->subscriber = subscriber;
    if (old) old->release();
    resume(b);
    return number;
}

void unsubscribe(uint32_t number) {
    watch_block* b = nullptr;
    watch_slot* s = find_slot(number, &b);
    // Unlike replace and rearm, this accepts a slot whose handle is already INVALID_HANDLE_VALUE,
    // because the running notification's use may still have to be ended.
    if (!s || !s->handle) return;
    bool paused = false;
    if (s->armed) {
        pause(b);
        paused = true;
        s->armed = false;
        --b->armed;
    }
    if (s->handle != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(s->handle);
    if (--s->uses > 0)
        s->handle = INVALID_HANDLE_VALUE;   // a notification still runs on it
    else
        free_slot(b, *s);
    if (paused) resume(b);
    // The resume above has to come first: free_chain pauses the block again, and a second pause
    // without a release in between would wait forever.
    if (g_used == 0) free_chain();
}

void rearm(uint32_t number) {
    watch_block* b = nullptr;
    watch_slot* s = find_slot(number, &b);
    if (!s || !s->handle || s->handle == INVALID_HANDLE_VALUE || s->armed) return;
    pause(b);
    s->armed = true;
    ++b->armed;
    ::FindNextChangeNotification(s->handle);
    resume(b);
}

unsigned __stdcall watcher_main(void* argument) {
    auto* b = static_cast<watch_block*>(argument);
    ::WaitForSingleObject(b->semaphore, INFINITE);
    while (!b->stop) {
        HANDLE handles[kSlotsPerBlock + 1];
        uint32_t slot_of[kSlotsPerBlock + 1];
        DWORD count = 0;
        // The wait answers with the lowest signalled index, so a pausing thread goes before a
        // change that is signalled at the same time.
        handles[count++] = b->wake;
        for (uint32_t i = 0; i < kSlotsPerBlock; ++i) {
            const watch_slot& s = b->slots[i];
            if (s.armed && s.handle && s.handle != INVALID_HANDLE_VALUE) {
                slot_of[count] = i;
                handles[count++] = s.handle;
            }
        }
        const DWORD fired = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        // Index 0 is the wake event and WAIT_FAILED lies above the range; both go on to the
        // hand-over below. WAIT_OBJECT_0 + 2 means the slot stored in slot_of[2].
        if (fired > WAIT_OBJECT_0 && fired < WAIT_OBJECT_0 + count) {
            watch_slot& s = b->slots[slot_of[fired - WAIT_OBJECT_0]];
            --b->armed;
            s.armed = false;
            winnt_dir* dir = s.dir;
            change_subscriber* subscriber = s.subscriber;
            // The slot's own reference may go during notify, by a replace for instance, so the
            // call holds one of its own.
            subscriber->add_ref();
            const uint32_t number = dir->watch_number();
            rio_dir* opened = dir->open_dir(u".");
            winnt_dir* fresh = dynamic_cast<winnt_dir*>(opened);
            if (fresh) {
                ++s.uses;
                // With the number set, the subscriber can re-arm or end the subscription through
                // the object it receives.
                fresh->set_watch_number(number);
                ::ReleaseSemaphore(b->semaphore, 1, nullptr);
                subscriber->notify(fresh);
                subscriber->release();
                // Lock before semaphore, the order of the pausing threads. The other way round, a
                // thread holding the lock in pause and this one would wait for each other.
                registry_lock().Enter();
                ::WaitForSingleObject(b->semaphore, INFINITE);
                if (fresh->watch_number() != 0 && s.uses > 1) {
                    // The notification's use ends; destroying the fresh
                    // object must not end the subscription.
                    --s.uses;
                    fresh->set_watch_number(0);
                } else if (fresh->watch_number() == 0 && s.handle == INVALID_HANDLE_VALUE &&
                           s.uses == 1) {
                    // Unsubscribed through the fresh object during the
                    // notification: the slot's last use is this one.
                    s.uses = 0;
                    free_slot(b, s);
                    if (g_used == 0) free_chain();
                }
                delete fresh;
                registry_lock().Leave();
                continue;
            }
            // The slot is already disarmed, so it reports nothing more until it is re-armed.
            delete opened;
            subscriber->release();
        }
        // Woken (or the directory could not be opened again): let a
        // pausing thread make its change.
        ::ReleaseSemaphore(b->semaphore, 1, nullptr);
        ::WaitForSingleObject(b->semaphore, INFINITE);
    }
    delete_block(b);
    return 0;
}

}  // namespace

// ---- the entry point -------------------------------------------------------

uint32_t change_registry(uint32_t number, void* handle, winnt_dir* dir,
                         change_subscriber* subscriber) {
    Common::CriticalSectionLock lock(registry_lock());
    if (number == 0) {
        if (handle && dir && subscriber) return subscribe(handle, dir, subscriber);
        if (handle) ::FindCloseChangeNotification(handle);
        return 0;
    }
    if (!handle && dir && subscriber) return replace(number, dir, subscriber);
    if (handle) ::FindCloseChangeNotification(handle);
    unsubscribe(number);
    return 0;
}

uint32_t subscribe_change(void* handle, winnt_dir* dir, change_subscriber* subscriber) {
    return change_registry(0, handle, dir, subscriber);
}

uint32_t replace_subscriber(uint32_t number, winnt_dir* dir, change_subscriber* subscriber) {
    return change_registry(number, nullptr, dir, subscriber);
}

void unsubscribe_change(uint32_t number) { change_registry(number, nullptr, nullptr, nullptr); }

void rearm_change(uint32_t number) {
    Common::CriticalSectionLock lock(registry_lock());
    rearm(number);
}

size_t change_watch_block_count() {
    Common::CriticalSectionLock lock(registry_lock());
    size_t n = 0;
    for (watch_block* b = g_head; b; b = b->next) ++n;
    return n;
}

size_t change_watch_thread_count() {
    Common::CriticalSectionLock lock(registry_lock());
    size_t n = 0;
    for (watch_block* b = g_head; b; b = b->next)
        if (b->thread) ++n;
    return n;
}

uint32_t change_watch_used_count() {
    Common::CriticalSectionLock lock(registry_lock());
    return g_used;
}

// ---- the directory's side --------------------------------------------------

void winnt_dir::watch(change_subscriber* subscriber) {
    if (!subscriber) {
        if (watch_id_ != 0) unsubscribe_change(watch_id_);
        watch_id_ = 0;
        clear_error();
        return;
    }
    uint32_t number;
    // A first watch opens a change handle; later ones on the same object keep the number and
    // exchange the subscriber.
    if (watch_id_ == 0) {
        if (path_.empty()) {
            record(Common::kErrorOpenFailed);
            return;
        }
        HANDLE handle = change_handle();
        if (!handle) return;
        number = subscribe_change(handle, this, subscriber);
    } else {
        number = replace_subscriber(watch_id_, this, subscriber);
    }
    if (number == 0) {
        record(Common::kErrorReadFailed);
        return;
    }
    watch_id_ = number;
    clear_error();
}

void winnt_dir::rearm_watch() {
    if (watch_id_ != 0) rearm_change(watch_id_);
}
