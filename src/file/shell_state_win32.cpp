// The process-wide shell state, item ID lists and the guarded shell calls
// of the shell namespace directory.
#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <cstring>

#include "file/nt_object.h"
#include "file/shell_dir.h"
#include "file/thread_value.h"

#define WZT_SOURCE_ID 0x00C01801

// ---- item ID lists -----------------------------------------------------------

item_list item_list_bytes(const ITEMIDLIST* list, size_t limit) {
    item_list out;
    if (!list) return out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(list);
    size_t at = 0;
    for (;;) {
        // Also catches an item whose size jumped past `limit`, because `at` is checked again
        // before the next size is read.
        if (at + 2 > limit) return item_list();
        const uint16_t size = uint16_t(bytes[at] | bytes[at + 1] << 8);
        if (size == 0) break;
        // A size includes its own two bytes, so 1 cannot be valid.
        if (size < 2) return item_list();
        at += size;
    }
    out.assign(bytes, bytes + at + 2);
    return out;
}

// The pointer refers to the storage of `list`, or to the static terminator when `list` is empty,
// so it must not outlive the list or a change to it.
const ITEMIDLIST* as_id_list(const item_list& list) {
    return list.empty() ? reinterpret_cast<const ITEMIDLIST*>(empty_item_list().data())
                        : reinterpret_cast<const ITEMIDLIST*>(list.data());
}

const item_list& empty_item_list() {
    static const item_list empty = {0, 0};
    return empty;
}

namespace {

// The offsets at which the items of `list` begin.
std::vector<size_t> item_offsets(const item_list& list) {
    std::vector<size_t> offsets;
    size_t at = 0;
    while (at + 2 <= list.size()) {
        const uint16_t size = uint16_t(list[at] | list[at + 1] << 8);
        // The terminator's size 0 ends the loop here. An item counts only if two more bytes follow
        // it, so a list that is cut off yields just its whole leading items.
        if (size < 2 || at + size + 2 > list.size()) break;
        offsets.push_back(at);
        at += size;
    }
    return offsets;
}

// `end` must be an item boundary within `list`; the callers pass values from item_offsets().
item_list terminated(const item_list& list, size_t end) {
    item_list out(list.begin(), list.begin() + end);
    out.push_back(0);
    out.push_back(0);
    return out;
}

}  // namespace

size_t item_count(const item_list& list) { return item_offsets(list).size(); }

// Drops the terminator of `first` and keeps that of `second`: two 6-byte lists join to 10 bytes.
// Lists shorter than two bytes are replaced by the bare terminator, since `a.end() - 2` needs two
// bytes to step back over.
item_list item_list_join(const item_list& first, const item_list& second) {
    const item_list& a = first.size() >= 2 ? first : empty_item_list();
    const item_list& b = second.size() >= 2 ? second : empty_item_list();
    item_list out(a.begin(), a.end() - 2);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Cuts at the start of the last item. A single item starts at offset 0, so its parent is the bare
// terminator, the same result as for a list without items.
item_list item_list_parent(const item_list& list) {
    const std::vector<size_t> offsets = item_offsets(list);
    if (offsets.empty()) return empty_item_list();
    return terminated(list, offsets.back());
}

item_list item_list_last(const item_list& list) {
    const std::vector<size_t> offsets = item_offsets(list);
    if (offsets.empty()) return empty_item_list();
    return item_list(list.begin() + offsets.back(), list.end());
}

item_list item_list_head(const item_list& list, size_t count) {
    const std::vector<size_t> offsets = item_offsets(list);
    if (count >= offsets.size()) return list.size() >= 2 ? list : empty_item_list();
    // offsets[count] is where the first dropped item begins, so a count of 0 leaves only the
    // terminator.
    return terminated(list, offsets[count]);
}

// ---- the process-wide shell state --------------------------------------------

namespace {

using il_is_equal_fn = BOOL(WINAPI*)(LPCITEMIDLIST, LPCITEMIDLIST);
using get_path_fn = BOOL(WINAPI*)(LPCITEMIDLIST, LPWSTR);

struct shell_state {
    bool created;
    IMalloc* allocator;
    IShellFolder* desktop;
    bool ole_initialised;
    win32_shell_dir* desktop_dir;
    il_is_equal_fn ILIsEqual;
    get_path_fn SHGetPathFromIDListW;
};

shell_state g_shell = {};

// Run at process exit whether or not the state was made.
void release_shell_state() {
    // The directory goes before the folder it was made from, and both interfaces are released
    // before OLE is shut down. `created` stays true, so a later desktop_shell_dir() returns null
    // instead of building the state again.
    delete g_shell.desktop_dir;
    g_shell.desktop_dir = nullptr;
    if (g_shell.desktop) g_shell.desktop->Release();
    if (g_shell.allocator) g_shell.allocator->Release();
    g_shell.desktop = nullptr;
    g_shell.allocator = nullptr;
    if (g_shell.ole_initialised) ::OleUninitialize();
    g_shell.ole_initialised = false;
}

struct exit_registration {
    exit_registration() { std::atexit(release_shell_state); }
} g_exit_registration;

void create_shell_state() {
    // Set before the work, so a call to desktop_shell_dir() during creation does not recurse, and
    // a failed creation is not repeated.
    g_shell.created = true;
    // The state is the process's: it is made under the process's identity.
    HANDLE token = nullptr;
    // Fails when the thread has no token of its own; then there is nothing to revert or restore.
    // TRUE has the access check made against the process's identity, not the impersonated one.
    const bool impersonating =
        ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE,
                          TRUE, &token) != FALSE;
    if (impersonating) ::RevertToSelf();

    ::LoadLibraryA("shfolder.dll");
    HMODULE shell32 = ::GetModuleHandleA("shell32.dll");
    if (!shell32) shell32 = ::LoadLibraryA("shell32.dll");
    if (shell32) {
        g_shell.ILIsEqual = reinterpret_cast<il_is_equal_fn>(
            reinterpret_cast<void*>(::GetProcAddress(shell32, MAKEINTRESOURCEA(21))));
        g_shell.SHGetPathFromIDListW = reinterpret_cast<get_path_fn>(
            reinterpret_cast<void*>(::GetProcAddress(shell32, "SHGetPathFromIDListW")));
    }
    // S_FALSE, meaning already initialised on this thread, counts as success too and needs its
    // matching OleUninitialize().
    if (SUCCEEDED(::OleInitialize(nullptr))) g_shell.ole_initialised = true;
    if (FAILED(::SHGetMalloc(&g_shell.allocator))) g_shell.allocator = nullptr;
    if (FAILED(::SHGetDesktopFolder(&g_shell.desktop))) g_shell.desktop = nullptr;
    if (g_shell.allocator && g_shell.desktop)
        g_shell.desktop_dir = new (std::nothrow) win32_shell_dir(g_shell.desktop, empty_item_list());

    if (impersonating) {
        if (!::SetThreadToken(nullptr, token)) {
            // Going on under the process's identity is never right.
            ::CloseHandle(token);
            ::ExitThread(0);
        }
        ::CloseHandle(token);
    }
}

}  // namespace

// Null when the allocator or the desktop folder could not be had. The directory stays owned by the
// shell state, so callers must not delete it.
win32_shell_dir* desktop_shell_dir() {
    // Made without a lock by its first caller, during start-up.
    if (!g_shell.created) create_shell_state();
    return g_shell.desktop_dir;
}

IMalloc* shell_allocator() {
    // Called only for its side effect of creating the state.
    desktop_shell_dir();
    return g_shell.allocator;
}

bool item_lists_equal(const item_list& a, const item_list& b) {
    desktop_shell_dir();
    // Without the shell's comparison the lists are compared byte by byte. On both routes an empty
    // list counts as the bare terminator.
    if (g_shell.ILIsEqual) return g_shell.ILIsEqual(as_id_list(a), as_id_list(b)) != FALSE;
    const item_list& x = a.size() >= 2 ? a : empty_item_list();
    const item_list& y = b.size() >= 2 ? b : empty_item_list();
    return x == y;
}

// `out` is written only on success. A list that names no file system object has no path and gives
// false.
bool shell_path_from_list(const item_list& list, std::u16string& out) {
    desktop_shell_dir();
    wchar_t path[MAX_PATH] = {};
    if (g_shell.SHGetPathFromIDListW) {
        if (!g_shell.SHGetPathFromIDListW(as_id_list(list), path)) return false;
    } else {
        char narrow[MAX_PATH] = {};
        if (!::SHGetPathFromIDListA(as_id_list(list), narrow)) return false;
        if (!::MultiByteToWideChar(CP_ACP, 0, narrow, -1, path, MAX_PATH)) return false;
    }
    out = reinterpret_cast<const char16_t*>(path);
    return true;
}

HWND shell_owner_window() { return reinterpret_cast<HWND>(owner_window_value().get()); }

// ---- shell calls -------------------------------------------------------------

Common::Error shell_result_error(uint32_t site1, uint32_t site2, HRESULT result) {
    uint32_t code = Common::kErrorOpenFailed;
    // Only this facility carries a Windows error code in its low 16 bits: 0x80070005 yields 5 for
    // mapping. Other results, and codes that map to 0, keep the general open error; the full
    // HRESULT is attached as the cause either way.
    if (HRESULT_FACILITY(result) == FACILITY_WIN32) {
        const uint32_t mapped = map_windows_error(HRESULT_CODE(result));
        if (mapped) code = mapped;
    }
    Common::Error e(site1, site2, code, file_error_text(code));
    e.AddHResultCause(uint32_t(result));
    return e;
}

// On success `*out` holds a reference the caller must release; on failure it is null.
HRESULT bind_folder(IShellFolder* folder, const item_list& child, IShellFolder** out) {
    *out = nullptr;
    if (!folder) return E_POINTER;
    // A list without items means the folder itself. The added reference lets the caller release it
    // just like a newly bound one.
    if (item_count(child) == 0) {
        folder->AddRef();
        *out = folder;
        return S_OK;
    }
    void* bound = nullptr;
    auto bind = [&] {
        return shell_call([&] {
            return folder->BindToObject(as_id_list(child), nullptr, IID_IShellFolder, &bound);
        });
    };
    HRESULT r = bind();
    // The thread has not initialised COM, so the call is repeated once with COM initialised around
    // it.
    if (r == CO_E_NOTINITIALIZED) {
        ::CoInitialize(nullptr);
        r = bind();
        ::CoUninitialize();
    }
    // Turns success without an object into a failure, so callers may rely on a non-null `*out`
    // after success.
    if (SUCCEEDED(r) && !bound) r = E_NOINTERFACE;
    if (SUCCEEDED(r)) *out = static_cast<IShellFolder*>(bound);
    return r;
}

// Consumes `answer`: a string the shell allocated is freed here and its pointer cleared. `item`
// must be the item the name was asked for, because an offset answer points into its bytes.
std::u16string strret_text(STRRET& answer, const ITEMIDLIST* item) {
    std::u16string text;
    switch (answer.uType) {
    case STRRET_WSTR:
        if (answer.pOleStr) {
            text = reinterpret_cast<const char16_t*>(answer.pOleStr);
            if (IMalloc* allocator = shell_allocator())
                allocator->Free(answer.pOleStr);
            else
                ::CoTaskMemFree(answer.pOleStr);
            answer.pOleStr = nullptr;
        }
        break;
    case STRRET_OFFSET: {
        const char* at = reinterpret_cast<const char*>(item) + answer.uOffset;
        wchar_t wide[MAX_PATH] = {};
        // The count of -1 converts the terminating zero too. A name that does not fit in MAX_PATH
        // fails to convert and leaves the text empty.
        if (::MultiByteToWideChar(CP_ACP, 0, at, -1, wide, MAX_PATH))
            text = reinterpret_cast<const char16_t*>(wide);
        break;
    }
    case STRRET_CSTR: {
        wchar_t wide[MAX_PATH] = {};
        if (::MultiByteToWideChar(CP_ACP, 0, answer.cStr, -1, wide, MAX_PATH))
            text = reinterpret_cast<const char16_t*>(wide);
        break;
    }
    default:
        break;
    }
    return text;
}

// `result`, if given, receives the HRESULT on success as well as on failure. True does not promise
// a name: `out` is empty when the answer could not be converted.
bool display_name_of(IShellFolder* folder, const ITEMIDLIST* item, DWORD flags,
                     std::u16string& out, HRESULT* result) {
    out.clear();
    STRRET answer = {};
    const HRESULT r =
        folder ? shell_call([&] { return folder->GetDisplayNameOf(item, flags, &answer); }) : E_POINTER;
    if (result) *result = r;
    if (FAILED(r)) return false;
    out = strret_text(answer, item);
    return true;
}
