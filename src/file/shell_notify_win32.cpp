// Change notification of shell folders.
//
// The shell reports changes only as window messages, so one hidden window
// with its own message-loop thread serves the whole process.  Each
// subscriber gets one registration with a message number of its own; each
// watched folder registers with the shell against the window and that
// number.  Every shell event becomes a notice that one folder changed; a
// folder already queued (or being handled and not yet re-armed) is not
// queued twice.  Subscribers are called on the message-loop thread, never
// with the lock held.
#include <windows.h>
#include <shlobj.h>

#include <new>

#include "common/thread.h"
#include "file/change_watcher.h"
#include "file/shell_dir.h"

#define WZT_SOURCE_ID 0x00C01804

struct shell_notify_pending {
    item_list folder;
    bool dispatched;
    shell_notify_pending* next;
};

struct shell_notify_registration {
    UINT message;
    change_subscriber* subscriber;
    shell_notify_pending* pending;
    uint32_t users;
    shell_notify_registration* next;
};

namespace {

using register_fn = ULONG(WINAPI*)(HWND, int, LONG, UINT, int, const SHChangeNotifyEntry*);
using deregister_fn = BOOL(WINAPI*)(ULONG);
using lock_fn = HANDLE(WINAPI*)(HANDLE, DWORD, LPITEMIDLIST**, LONG*);
using unlock_fn = BOOL(WINAPI*)(HANDLE);

struct shell_functions {
    register_fn Register;
    deregister_fn Deregister;
    lock_fn Lock;
    unlock_fn Unlock;
};

const shell_functions& functions() {
    static const shell_functions f = [] {
        shell_functions out = {};
        HMODULE shell32 = ::GetModuleHandleA("shell32.dll");
        if (!shell32) shell32 = ::LoadLibraryA("shell32.dll");
        if (shell32) {
            out.Register = reinterpret_cast<register_fn>(
                reinterpret_cast<void*>(::GetProcAddress(shell32, MAKEINTRESOURCEA(2))));
            out.Deregister = reinterpret_cast<deregister_fn>(
                reinterpret_cast<void*>(::GetProcAddress(shell32, MAKEINTRESOURCEA(4))));
            out.Lock = reinterpret_cast<lock_fn>(
                reinterpret_cast<void*>(::GetProcAddress(shell32, "SHChangeNotification_Lock")));
            out.Unlock = reinterpret_cast<unlock_fn>(
                reinterpret_cast<void*>(::GetProcAddress(shell32, "SHChangeNotification_Unlock")));
        }
        return out;
    }();
    return f;
}

constexpr UINT kFirstMessage = WM_USER;   // 1024

// ---- the registry (all under the lock) -----------------------------------------

struct notify_lock {
    CRITICAL_SECTION section;
    notify_lock() { ::InitializeCriticalSection(&section); }
    ~notify_lock() { ::DeleteCriticalSection(&section); }
} g_lock;

struct scoped_lock {
    scoped_lock() { ::EnterCriticalSection(&g_lock.section); }
    ~scoped_lock() { ::LeaveCriticalSection(&g_lock.section); }
};

shell_notify_registration* g_registrations = nullptr;   // by message number
UINT g_highest_message = 0;
HWND g_window = nullptr;
HANDLE g_thread = nullptr;
bool g_dispatching = false;   // the message-loop thread's own
ATOM g_class = 0;

void free_registration(shell_notify_registration* r) {
    for (shell_notify_registration** at = &g_registrations; *at; at = &(*at)->next) {
        if (*at == r) {
            *at = r->next;
            break;
        }
    }
    while (r->pending) {
        shell_notify_pending* p = r->pending;
        r->pending = p->next;
        delete p;
    }
    if (r->subscriber) r->subscriber->release();
    delete r;
}

// Drops one use; the last frees the registration.
void drop_use(shell_notify_registration* r) {
    if (r->users > 0) --r->users;
    if (r->users == 0) free_registration(r);
}

bool is_registered(shell_notify_registration* r) {
    for (shell_notify_registration* at = g_registrations; at; at = at->next)
        if (at == r) return true;
    return false;
}

// ---- the window and its thread ---------------------------------------------------

// The folder an event is about: the parent of the item for events about an
// item inside a folder, the item itself for events about a folder, nothing
// for the others.
bool folder_of_event(LONG event, const item_list& item, item_list& folder) {
    switch (event) {
    case SHCNE_RENAMEITEM:
    case SHCNE_CREATE:
    case SHCNE_MKDIR:
    case SHCNE_RMDIR:
    case SHCNE_DRIVEADD:
    case SHCNE_UPDATEITEM:
    case SHCNE_DRIVEADDGUI:
    case SHCNE_RENAMEFOLDER:
        folder = item_list_parent(item);
        return true;
    case SHCNE_DELETE:
    case SHCNE_MEDIAINSERTED:
    case SHCNE_MEDIAREMOVED:
    case SHCNE_DRIVEREMOVED:
    case SHCNE_UPDATEDIR:
        folder = item;
        return true;
    default:
        return false;
    }
}

// Calls the subscribers of every pending folder not yet dispatched.
void dispatch_loop() {
    for (;;) {
        shell_notify_registration* r = nullptr;
        item_list folder;
        {
            scoped_lock lock;
            for (shell_notify_registration* at = g_registrations; at && !r; at = at->next) {
                for (shell_notify_pending* p = at->pending; p; p = p->next) {
                    if (!p->dispatched) {
                        r = at;
                        p->dispatched = true;
                        folder = p->folder;
                        ++r->users;
                        break;
                    }
                }
            }
            if (!r) return;
        }
        win32_shell_dir* desktop = desktop_shell_dir();
        IShellFolder* bound = nullptr;
        if (!desktop || FAILED(bind_folder(desktop->folder(), folder, &bound))) {
            scoped_lock lock;
            drop_use(r);
            continue;
        }
        {
            // The temporary directory shares the use taken above and drops it
            // when it goes.
            win32_shell_dir changed(bound, folder);
            shell_release(bound);
            changed.registration_ = r;
            g_dispatching = true;
            r->subscriber->notify(&changed);
            g_dispatching = false;
        }
    }
}

LRESULT CALLBACK notify_window_procedure(HWND window, UINT message, WPARAM first, LPARAM second) {
    if (message < kFirstMessage) return ::DefWindowProcA(window, message, first, second);
    const shell_functions& shell = functions();
    {
        scoped_lock lock;
        if (message > g_highest_message) goto default_handling;
        shell_notify_registration* r = nullptr;
        for (shell_notify_registration* at = g_registrations; at && at->message <= message; at = at->next)
            if (at->message == message) r = at;
        if (!r) return 0;

        LPITEMIDLIST* lists = nullptr;
        LONG event = 0;
        HANDLE locked = nullptr;
        if (shell.Lock) {
            locked = shell.Lock(reinterpret_cast<HANDLE>(first), DWORD(second), &lists, &event);
        } else {
            lists = reinterpret_cast<LPITEMIDLIST*>(first);
            event = LONG(second);
        }
        item_list folder;
        const bool has_folder =
            lists && lists[0] && folder_of_event(event & ~SHCNE_INTERRUPT, item_list_bytes(lists[0]), folder);
        if (shell.Unlock && locked) shell.Unlock(locked);
        if (!has_folder || folder.empty()) return 0;
        shell_notify_pending** tail = &r->pending;
        for (; *tail; tail = &(*tail)->next)
            if (item_lists_equal((*tail)->folder, folder)) return 0;
        auto* entry = new (std::nothrow) shell_notify_pending{folder, false, nullptr};
        if (!entry) return 0;
        *tail = entry;
        if (g_dispatching) return 0;
    }
    dispatch_loop();
    return 0;
default_handling:
    return ::DefWindowProcA(window, message, first, second);
}

unsigned __stdcall notify_thread(void* argument) {
    HANDLE ready = static_cast<HANDLE>(argument);
    HINSTANCE instance = ::GetModuleHandleA(nullptr);
    if (!g_class) {
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = notify_window_procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = "ShellNotificationProxy";
        g_class = ::RegisterClassA(&window_class);
        if (!g_class) return 0;
    }
    // A message-only window: never shown, not enumerated, and made without
    // a desktop (a service or a console without a display has none).
    HWND window = ::CreateWindowA("ShellNotificationProxy", "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, instance, nullptr);
    if (!window) return 0;
    g_window = window;
    ::SetEvent(ready);
    MSG message;
    for (;;) {
        const BOOL got = ::GetMessageA(&message, nullptr, 0, 0);
        if (got == 0) break;
        if (got == -1) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    return 0;
}

// Starts the window and its thread; false with the error when they cannot
// be had.  Under the lock.
bool start_window(file_object& dir) {
    if (g_window) return true;
    HANDLE ready = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ready) {
        dir.set_error(file_system_error(WZT_SITE(1), ::GetLastError(), Common::kErrorOpenFailed,
                                        "CreateEventA"));
        return false;
    }
    unsigned id = 0;
    g_thread = reinterpret_cast<HANDLE>(
        Common::ThreadCreationHook(nullptr, 0, notify_thread, ready, 0, &id));
    if (!g_thread) {
        ::CloseHandle(ready);
        dir.record(Common::kErrorOpenFailed);
        return false;
    }
    HANDLE both[2] = {ready, g_thread};
    const DWORD first = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    ::CloseHandle(ready);
    if (first != WAIT_OBJECT_0) {
        // The thread ended: the window could not be made.  The next
        // subscription tries again.
        ::CloseHandle(g_thread);
        g_thread = nullptr;
        dir.record(Common::kErrorOpenFailed);
        return false;
    }
    return true;
}

}  // namespace

// Called by the directory's destructor: ends its watching.
void drop_shell_registration(win32_shell_dir* dir) {
    if (dir->registration_) {
        scoped_lock lock;
        if (is_registered(dir->registration_)) drop_use(dir->registration_);
        dir->registration_ = nullptr;
    }
    if (dir->notify_handle_ != 0) {
        if (functions().Deregister) functions().Deregister(dir->notify_handle_);
        dir->notify_handle_ = 0;
    }
}

void win32_shell_dir::watch(change_subscriber* subscriber) {
    if (registration_) {
        scoped_lock lock;
        if (is_registered(registration_) && registration_->subscriber == subscriber && subscriber) {
            clear_error();
            return;
        }
    }
    drop_shell_registration(this);
    if (!subscriber) {
        clear_error();
        return;
    }
    const shell_functions& shell = functions();
    if (!shell.Register) {
        record(Common::kErrorOpenFailed);
        return;
    }
    shell_notify_registration* r = nullptr;
    {
        scoped_lock lock;
        if (!start_window(*this)) return;
        for (shell_notify_registration* at = g_registrations; at; at = at->next)
            if (at->subscriber == subscriber) r = at;
        if (!r) {
            // The smallest free number: walk while the numbers run on.
            UINT number = kFirstMessage;
            shell_notify_registration** at = &g_registrations;
            while (*at && (*at)->message == number) {
                ++number;
                at = &(*at)->next;
            }
            if (!*at && number > g_highest_message) g_highest_message = number;
            r = new (std::nothrow) shell_notify_registration{number, subscriber, nullptr, 0, *at};
            if (!r) {
                record(Common::kErrorNoMemory);
                return;
            }
            subscriber->add_ref();
            *at = r;
        }
        registration_ = r;
        ++r->users;
    }
    SHChangeNotifyEntry entry = {as_id_list(list()), FALSE};
    const int sources = SHCNRF_InterruptLevel | SHCNRF_ShellLevel | (shell.Lock ? SHCNRF_NewDelivery : 0);
    const ULONG handle = shell.Register(g_window, sources, 0x7FFFFFFF, r->message, 1, &entry);
    if (handle == 0) {
        scoped_lock lock;
        if (is_registered(r)) drop_use(r);
        registration_ = nullptr;
        record(Common::kErrorOpenFailed);
        return;
    }
    notify_handle_ = handle;
    clear_error();
}

void win32_shell_dir::rearm_watch() {
    if (!registration_) return;
    scoped_lock lock;
    if (!is_registered(registration_)) return;
    for (shell_notify_pending** at = &registration_->pending; *at; at = &(*at)->next) {
        if (item_lists_equal((*at)->folder, list())) {
            if ((*at)->dispatched) {
                shell_notify_pending* gone = *at;
                *at = gone->next;
                delete gone;
            }
            return;
        }
    }
}

// For tests: the message number of a directory's registration (0: none) and
// the number of registrations.
UINT shell_watch_message(const win32_shell_dir& dir) {
    scoped_lock lock;
    return dir.registration_ && is_registered(dir.registration_) ? dir.registration_->message : 0;
}

size_t shell_watch_registration_count() {
    scoped_lock lock;
    size_t n = 0;
    for (shell_notify_registration* at = g_registrations; at; at = at->next) ++n;
    return n;
}
