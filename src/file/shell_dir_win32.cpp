/*
 * Opens, names and compares folders of the shell namespace by pairing a bound IShellFolder with
 * its item list counted from the desktop. A child is reached through bind_folder when its list is
 * known, or through ParseDisplayName when there is a text, and the new directory gets the parent's
 * list joined with the child's. Whatever needs the file system, such as volume facts or
 * connections, takes path_text and reopens the folder under the Windows root through open_self.
 * Failures are recorded on the object that was asked, and opened directories belong to the caller.
 */
#include "file/shell_dir.h"

#include <cwctype>
#include <memory>
#include <new>

#include "file/nt_object.h"
#include "file/shell_iterator.h"
#include "file/thread_value.h"
#include "file/win32_dir.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01802

bool shell_path_from_list(const item_list& list, std::u16string& out);   // shell_state_win32.cpp
void drop_shell_registration(win32_shell_dir* dir);                      // shell_notify_win32.cpp

namespace {

// Parsing names of the form "::{class id}", which the desktop's ParseDisplayName understands. They
// are no file paths, and open_special_dir hands them to parse_from_desktop.
const char16_t kMyComputer[] = u"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}";
const char16_t kNetwork[] = u"::{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}";
const char16_t kNetworkNeighbourhood[] = u"::{208D2C60-3AEA-1069-A2D7-08002B30309D}";
const char16_t kDocuments[] = u"::{450D8FBA-AD25-11D0-98A8-0800361B1103}";

// The item list an identifier of this directory carries as its extra bytes.
bool identifier_items(const file_identifier* id, item_list& out) {
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named || !named->data()) return false;
    out = item_list_bytes(static_cast<const ITEMIDLIST*>(named->data()));
    return !out.empty();
}

// A letter, ':' and a backslash, or two backslashes.
bool is_file_system_path(const std::u16string& text) {
    // Leaves out "C:" and a bare pair of backslashes, and makes text[2] readable below. Namespace
    // names that start with "::" fail as well, since ':' is no letter.
    if (text.size() < 3) return false;
    if (text[0] == u'\\' && text[1] == u'\\') return true;
    const char16_t c = text[0];
    return ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z')) && text[1] == u':' &&
           text[2] == u'\\';
}

}  // namespace

// ---- construction ------------------------------------------------------------

win32_shell_dir::win32_shell_dir(IShellFolder* folder, item_list list)
    : folder_(folder), list_(list.size() >= 2 ? std::move(list) : empty_item_list()) {
    // The directory holds its own reference, so the caller still releases the one it has. A list
    // too short for a terminator has been replaced by the empty list, which keeps list_ readable
    // as an item list.
    if (folder_) folder_->AddRef();
}

win32_shell_dir::~win32_shell_dir() {
    drop_shell_registration(this);
    shell_release(folder_);
}

// ---- files: a shell folder opens none ------------------------------------------

i_file* win32_shell_dir::open_file(const file_identifier*, bool) {
    unsupported();
    return nullptr;
}
i_file* win32_shell_dir::open_file(i_dir::iterator*, bool) {
    unsupported();
    return nullptr;
}
i_file* win32_shell_dir::open_file(const char16_t*, bool) {
    unsupported();
    return nullptr;
}

// ---- directories ---------------------------------------------------------------

win32_shell_dir* win32_shell_dir::child_dir(const item_list& child) {
    IShellFolder* bound = nullptr;
    const HRESULT r = bind_folder(folder_, child, &bound);
    if (FAILED(r)) {
        set_error(shell_result_error(WZT_SITE(1), r));
        return nullptr;
    }
    // The child list counts from this folder and list_ from the desktop, so the join is again a
    // full list: two items here and one for the child give three.
    auto* dir = new (std::nothrow) win32_shell_dir(bound, item_list_join(list_, child));
    // bind_folder gave one reference and the constructor took a second. Giving up the first leaves
    // the new directory its own, and nothing stays behind when the allocation failed.
    shell_release(bound);
    if (!dir) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    clear_error();
    return dir;
}

i_dir* win32_shell_dir::open_dir(const file_identifier* id) {
    item_list child;
    if (!id) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (!identifier_items(id, child)) child = empty_item_list();
    return child_dir(child);
}

i_dir* win32_shell_dir::open_dir(i_dir::iterator* entry) {
    auto* it = dynamic_cast<win32_shell_dir::iterator*>(entry);
    if (!it || it->failed()) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return child_dir(it->child());
}

// Lets `folder` turn the text into a child list, binds that and builds the directory. `base` has
// to be the list of `folder` itself: the parsed items are relative to it, and another base would
// give a directory whose list and folder disagree.
win32_shell_dir* win32_shell_dir::parse_from(IShellFolder* folder, const item_list& base,
                                             const std::u16string& name, bool) {
    std::u16string text = name;
    ITEMIDLIST* parsed = nullptr;
    ULONG eaten = 0;
    HRESULT r = shell_call([&] {
        return folder->ParseDisplayName(shell_owner_window(), nullptr, const_cast<wchar_t*>(W(text)),
                                        &eaten, &parsed, nullptr);
    });
    if (FAILED(r) || !parsed) {
        set_error(shell_result_error(WZT_SITE(2), FAILED(r) ? r : E_FAIL));
        return nullptr;
    }
    // The shell allocated the list, so it is copied and given back to the shell's allocator at
    // once, ahead of the returns that follow.
    const item_list child = item_list_bytes(parsed);
    shell_allocator()->Free(parsed);
    IShellFolder* bound = nullptr;
    r = bind_folder(folder, child, &bound);
    if (FAILED(r)) {
        set_error(shell_result_error(WZT_SITE(3), r));
        return nullptr;
    }
    auto* dir = new (std::nothrow) win32_shell_dir(bound, item_list_join(base, child));
    shell_release(bound);
    if (!dir) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    clear_error();
    return dir;
}

win32_shell_dir* win32_shell_dir::parse_from_desktop(const std::u16string& name) {
    win32_shell_dir* desktop = desktop_shell_dir();
    if (!desktop) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return parse_from(desktop->folder(), empty_item_list(), name, false);
}

// Tells four kinds of name apart: "." and "..", answered from the item list; a name in a folder
// without a file system path, parsed from the desktop; and a name in a file system folder, which
// is opened as a Win32 directory first and then mapped back to items.
i_dir* win32_shell_dir::open_dir(const char16_t* name) {
    if (!name) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const std::u16string text = name;
    if (text == u".") {
        auto* same = new (std::nothrow) win32_shell_dir(folder_, list_);
        if (!same) record(Common::kErrorNoMemory);
        else clear_error();
        return same;
    }
    if (text == u"..") {
        if (item_count(list_) == 0) {
            auto* desktop = new (std::nothrow) win32_shell_dir(folder_, list_);
            if (!desktop) record(Common::kErrorNoMemory);
            else clear_error();
            return desktop;
        }
        win32_shell_dir* desktop = desktop_shell_dir();
        if (!desktop) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        const item_list parent = item_list_parent(list_);
        IShellFolder* bound = nullptr;
        const HRESULT r = bind_folder(desktop->folder(), parent, &bound);
        if (FAILED(r)) {
            set_error(shell_result_error(WZT_SITE(4), r));
            return nullptr;
        }
        auto* dir = new (std::nothrow) win32_shell_dir(bound, parent);
        shell_release(bound);
        if (!dir) record(Common::kErrorNoMemory);
        else clear_error();
        return dir;
    }
    const char16_t* own = path_text();
    // Without a path of its own the folder does not serve as the base: the name is parsed from the
    // desktop, so a relative name is not looked up among this folder's items.
    if (!own || !*own) return parse_from_desktop(text);
    // A folder in the file system: the name is opened there first, then the
    // result is found again in the namespace.
    std::unique_ptr<i_dir> self(open_self());
    if (!self) return nullptr;
    std::unique_ptr<i_dir> opened(self->open_dir(name));
    if (!opened) {
        set_error(self->last_error());
        return nullptr;
    }
    const char16_t* opened_path = opened->path_text();
    std::u16string full = opened_path ? opened_path : u"";
    // Relation 1 means that the opened folder lies below this one, so the rest of its path can be
    // parsed here and the new list keeps this one as its front. With "C:\Data\" as base and
    // "C:\Data\Logs\" opened, rest is "Logs\" and then "Logs".
    if (self->relation(opened.get()) == 1) {
        const std::u16string base = self->path_text() ? self->path_text() : u"";
        std::u16string rest = full.substr(base.size());
        if (!rest.empty() && rest.back() == u'\\') rest.pop_back();
        if (rest.empty()) return open_dir(u".");
        return parse_from(folder_, list_, rest, true);
    }
    // Drops the closing backslash but leaves a drive root alone: "C:\Temp\" becomes "C:\Temp",
    // while "C:\" has just three characters and stays.
    if (full.size() > 3 && full.back() == u'\\') full.pop_back();
    return parse_from_desktop(full);
}

// Opens the folder part and, if that succeeds, moves *path on to the last name. For
// "C:\Data\a.txt" cut is 7, "C:\Data\" is opened and *path points at "a.txt"; a name without a
// separator opens this folder and leaves *path as it was.
i_dir* win32_shell_dir::open_parent_dir(const char16_t** path) {
    if (!path || !*path) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const std::u16string text = *path;
    const size_t cut = text.find_last_of(u"/\\:");
    if (cut == std::u16string::npos) return open_dir(u".");
    i_dir* dir = open_dir(text.substr(0, cut + 1).c_str());
    if (dir) *path += cut + 1;
    return dir;
}

// Gives the same folder as a Win32 directory, new and owned by the caller. It fails for folders
// without a file system path, and the reason is then recorded on this object.
i_dir* win32_shell_dir::open_self() {
    const char16_t* text = path_text();
    win32_dir* root = windows_root_dir();
    if (!text || !*text || !root) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    i_dir* dir = root->open_dir(text);
    if (!dir) {
        set_error(root->last_error());
        return nullptr;
    }
    clear_error();
    return dir;
}

// ---- special folders -------------------------------------------------------------

namespace {

using get_folder_path_fn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);

int csidl_of(uint32_t kind) {
    switch (kind) {
    case kKindCommonAppData: return CSIDL_COMMON_APPDATA;   // 35
    case kKindAppData: return CSIDL_APPDATA;                // 26
    case kKindLocalAppData: return CSIDL_LOCAL_APPDATA;     // 28
    case kKindDesktop: return CSIDL_DESKTOPDIRECTORY;       // 16
    default: return -1;
    }
}

BOOL CALLBACK first_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR found) {
    *reinterpret_cast<WORD*>(found) = language;
    return FALSE;
}

// String 3 of the string-table block 1 of `module` in `language`.
bool table_string(HMODULE module, WORD language, std::u16string& out) {
    HRSRC found = ::FindResourceExW(module, reinterpret_cast<LPCWSTR>(RT_STRING), MAKEINTRESOURCEW(1), language);
    if (!found) return false;
    HGLOBAL loaded = ::LoadResource(module, found);
    const auto* at = loaded ? static_cast<const WORD*>(::LockResource(loaded)) : nullptr;
    const DWORD size = ::SizeofResource(module, found) / 2;
    if (!at) return false;
    DWORD position = 0;
    // A block holds 16 strings, each a length word followed by that many UTF-16 units without a
    // terminator, so string 3 is reached by stepping over those before it. With lengths 0, 0 and 5
    // the positions after them are 1, 2 and 8, and the length of string 3 stands at word 8. Both
    // checks keep a damaged resource from being read past its end.
    for (int index = 0; index < 16; ++index) {
        if (position >= size) return false;
        const WORD length = at[position++];
        if (position + length > size) return false;
        if (index == 3) {
            out.assign(reinterpret_cast<const char16_t*>(at + position), length);
            return !out.empty();
        }
        position += length;
    }
    return false;
}

// The name of the common application-data folder as the system's folder
// library spells it, in the shell's language.
bool common_app_data_name(std::u16string& out) {
    HMODULE shfolder = ::LoadLibraryA("shfolder.dll");
    HMODULE shell32 = ::GetModuleHandleA("shell32.dll");
    if (!shfolder) return false;
    WORD language = 0;
    bool found = false;
    if (shell32) {
        WORD first = 0xFFFF;
        ::EnumResourceLanguagesW(shell32, reinterpret_cast<LPCWSTR>(RT_VERSION), MAKEINTRESOURCEW(1),
                                 reinterpret_cast<ENUMRESLANGPROCW>(first_language),
                                 reinterpret_cast<LONG_PTR>(&first));
        if (first != 0xFFFF) {
            language = first;
            found = true;
        }
    }
    if (!found) language = ::GetSystemDefaultLangID();
    return table_string(shfolder, language, out) || table_string(shfolder, 1033, out);
}

}  // namespace

i_dir* win32_shell_dir::special_folder_path(uint32_t kind) {
    static get_folder_path_fn get_folder_path = [] {
        HMODULE shfolder = ::LoadLibraryA("shfolder.dll");
        return shfolder ? reinterpret_cast<get_folder_path_fn>(
                              reinterpret_cast<void*>(::GetProcAddress(shfolder, "SHGetFolderPathW")))
                        : nullptr;
    }();
    if (!get_folder_path) {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    wchar_t path[MAX_PATH] = {};
    if (SUCCEEDED(get_folder_path(nullptr, csidl_of(kind) | CSIDL_FLAG_CREATE, nullptr, 0, path)))
        return open_dir(reinterpret_cast<const char16_t*>(path));

    // The common application-data folder under "All Users\", whatever was
    // asked for.
    wchar_t profile[MAX_PATH + 1] = {};
    const DWORD n = ::ExpandEnvironmentStringsW(L"%USERPROFILE%", profile, MAX_PATH + 1);
    // A count above the buffer size means that the text did not fit. An unset variable is left
    // unexpanded, and is caught below because it holds no separator.
    if (n == 0 || n > MAX_PATH + 1) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    std::u16string text = reinterpret_cast<const char16_t*>(profile);
    size_t cut = std::u16string::npos;
    // Finds the last separator that is not followed by a slash or backslash, so in a run the last
    // one counts. "C:\Users\name" gives cut 8, and the text becomes "C:\Users\" and then
    // "C:\Users\All Users\".
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool separator = c == u':' || c == u'\\' || c == u'/';
        const bool next_separator = i + 1 < text.size() && (text[i + 1] == u'\\' || text[i + 1] == u'/');
        if (separator && !next_separator) cut = i;
    }
    // The 11 are the ten characters of "All Users\" and the terminator.
    if (cut == std::u16string::npos || cut + 1 + 11 > MAX_PATH) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    text.resize(cut + 1);
    text += u"All Users\\";
    std::u16string name;
    if (!common_app_data_name(name) || text.size() + name.size() >= MAX_PATH) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    text += name;
    if (i_dir* dir = open_dir(text.c_str())) return dir;
    ::CreateDirectoryW(W(text), nullptr);
    return open_dir(text.c_str());
}

i_dir* win32_shell_dir::open_special_dir(uint32_t kind) {
    switch (kind) {
    case kKindAllDrives:
        return parse_from_desktop(kMyComputer);
    case kKindNetworkPlaces: {
        if (win32_shell_dir* dir = parse_from_desktop(kNetwork)) return dir;
        return parse_from_desktop(kNetworkNeighbourhood);
    }
    case kKindDocuments:
        return parse_from_desktop(kDocuments);
    case kKindCommonAppData:
    case kKindAppData:
    case kKindLocalAppData:
    case kKindDesktop:
        return special_folder_path(kind);
    default:
        unsupported();
        return nullptr;
    }
}

// ---- the folder's path -------------------------------------------------------------

const char16_t* win32_shell_dir::path_text() {
    if (path_known_) return path_.c_str();
    std::u16string text;
    IShellLinkW* link = nullptr;
    IShellLinkA* link_a = nullptr;
    if (SUCCEEDED(shell_call([&] {
            return folder_->QueryInterface(IID_IShellLinkW, reinterpret_cast<void**>(&link));
        })) && link) {
        wchar_t target[MAX_PATH] = {};
        if (SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0)))
            text = reinterpret_cast<const char16_t*>(target);
        shell_release(link);
    } else if (SUCCEEDED(shell_call([&] {
                   return folder_->QueryInterface(IID_IShellLinkA, reinterpret_cast<void**>(&link_a));
               })) && link_a) {
        char target[MAX_PATH] = {};
        wchar_t wide[MAX_PATH] = {};
        if (SUCCEEDED(link_a->GetPath(target, MAX_PATH, nullptr, 0)) &&
            ::MultiByteToWideChar(CP_ACP, 0, target, -1, wide, MAX_PATH))
            text = reinterpret_cast<const char16_t*>(wide);
        shell_release(link_a);
    }
    if (text.empty() && item_count(list_) != 0) shell_path_from_list(list_, text);
    if (text.empty() && item_count(list_) != 0) {
        IShellFolder* parent = nullptr;
        win32_shell_dir* desktop = desktop_shell_dir();
        if (desktop && SUCCEEDED(bind_folder(desktop->folder(), item_list_parent(list_), &parent))) {
            std::u16string parsing;
            if (display_name_of(parent, as_id_list(item_list_last(list_)), SHGDN_FORPARSING, parsing) &&
                parsing.size() > 2 && parsing[0] == u'\\' && parsing[1] == u'\\')
                text = parsing;
            shell_release(parent);
        }
    }
    // Comes before the test, which wants three characters: "C:" turns into "C:\" and passes, while
    // a "::{...}" name is cleared.
    if (!text.empty() && text.back() != u'\\') text += u'\\';
    if (!is_file_system_path(text)) text.clear();
    path_ = text;
    path_known_ = true;
    return path_.c_str();
}

// ---- comparisons and locations -------------------------------------------------------

int win32_shell_dir::relation(i_dir* other) {
    if (!other) return 2;
    const void* data = other->location_data(nullptr, false);
    if (!data) return 2;
    const item_list theirs = item_list_bytes(static_cast<const ITEMIDLIST*>(data));
    const size_t mine = item_count(list_);
    const size_t count = item_count(theirs);
    if (mine < count) return item_lists_equal(list_, item_list_head(theirs, mine)) ? 1 : 2;
    if (mine > count) return 2;
    return item_lists_equal(list_, theirs) ? 0 : 2;
}

int win32_shell_dir::compare_names(const file_identifier* a, const file_identifier* b) {
    item_list first, second;
    if (!identifier_items(a, first)) first = empty_item_list();
    if (!identifier_items(b, second)) second = empty_item_list();
    const HRESULT r =
        shell_call([&] { return folder_->CompareIDs(0, as_id_list(first), as_id_list(second)); });
    // CompareIDs packs a signed order into the low 16 bits, and the cast to short brings the sign
    // back: 0xFFFF becomes -1.
    return int(short(HRESULT_CODE(r)));
}

// With an identifier the answer lies in scratch_ and holds until the next such call; without one
// it points into list_. own_only asks for the items without this folder's list in front, so for
// the folder itself there is nothing to give.
const void* win32_shell_dir::location_data(const file_identifier* id, bool own_only) {
    if (id) {
        item_list items;
        if (!identifier_items(id, items)) return nullptr;
        scratch_ = own_only ? items : item_list_join(list_, items);
        return scratch_.data();
    }
    return own_only ? nullptr : list_.data();
}

// Splits a full list into folder and last item: the folder is bound from the desktop, and the item
// becomes an identifier in it. On success the caller owns both.
dir_and_identifier win32_shell_dir::locate(const void* location) {
    const item_list full = item_list_bytes(static_cast<const ITEMIDLIST*>(location));
    win32_shell_dir* desktop = desktop_shell_dir();
    if (full.empty() || !desktop) {
        record(Common::kErrorOpenFailed);
        return {nullptr, nullptr};
    }
    const item_list parent = item_list_parent(full);
    IShellFolder* bound = nullptr;
    const HRESULT r = bind_folder(desktop->folder(), parent, &bound);
    if (FAILED(r)) {
        set_error(shell_result_error(WZT_SITE(5), r));
        return {nullptr, nullptr};
    }
    auto* dir = new (std::nothrow) win32_shell_dir(bound, parent);
    shell_release(bound);
    const item_list last = item_list_last(full);
    // Passed as absolute to keep the folder's list out: open_dir and location_data take an
    // identifier's items as starting at the folder and put the list in front themselves.
    file_identifier* id =
        dir ? dir->make_identifier(as_id_list(last), true) : nullptr;
    if (!dir || !id) {
        delete dir;
        record(Common::kErrorNoMemory);
        return {nullptr, nullptr};
    }
    clear_error();
    return {dir, id};
}

file_identifier* win32_shell_dir::make_identifier(const ITEMIDLIST* list, bool absolute) {
    const item_list items = item_list_bytes(list);
    const item_list bytes = absolute ? items : item_list_join(list_, items);
    auto* id = new (std::nothrow) the_identifier(nullptr, bytes.data(), bytes.size());
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

// ---- volume facts through the file system ---------------------------------------------

uint32_t win32_shell_dir::volume_kind() {
    std::unique_ptr<i_dir> self(open_self());
    return self ? self->volume_kind() : uint32_t(kKindUnknownDrive);
}

void win32_shell_dir::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    std::unique_ptr<i_dir> self(open_self());
    if (!self) return;
    self->free_space(total, free, available);
    set_error(self->last_error());
}

// ---- links ---------------------------------------------------------------------------

dir_and_identifier win32_shell_dir::resolve_link(const file_identifier* id, bool resolve) {
    item_list child;
    if (!id || !identifier_items(id, child)) return i_dir::resolve_link(id, resolve);
    const ITEMIDLIST* item = as_id_list(child);
    // Goes in as the question and comes back as the answer: the bit is still set if the item is a
    // link.
    SFGAOF flags = SFGAO_LINK;
    if (FAILED(shell_call([&] { return folder_->GetAttributesOf(1, &item, &flags); })) ||
        !(flags & SFGAO_LINK))
        return i_dir::resolve_link(id, resolve);
    IShellLinkW* link = nullptr;
    void* object = nullptr;
    if (SUCCEEDED(shell_call([&] {
            return folder_->GetUIObjectOf(shell_owner_window(), 1, &item, IID_IShellLinkW, nullptr,
                                          &object);
        })) && object) {
        link = static_cast<IShellLinkW*>(object);
    } else {
        // When the folder gives no link object, the link file is loaded by its parsing name into a
        // fresh one.
        std::u16string parsing;
        IPersistFile* file = nullptr;
        if (display_name_of(folder_, item, SHGDN_FORPARSING, parsing) &&
            SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkW, reinterpret_cast<void**>(&link))) &&
            link) {
            if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) && file) {
                if (FAILED(file->Load(W(parsing), STGM_READ))) {
                    shell_release(link);
                    link = nullptr;
                }
                shell_release(file);
            }
        }
    }
    if (!link) return i_dir::resolve_link(id, resolve);
    ITEMIDLIST* target = nullptr;
    if (resolve) {
        link->Resolve(shell_owner_window(), 0);
        wchar_t path[MAX_PATH] = {};
        // The path is preferred after Resolve, which may have found the target in a new place;
        // without a path, target stays null and the list stored in the link is used below.
        if (SUCCEEDED(link->GetPath(path, MAX_PATH, nullptr, 0)) && path[0]) {
            win32_shell_dir* desktop = desktop_shell_dir();
            ULONG eaten = 0;
            if (desktop)
                shell_call([&] {
                    return desktop->folder()->ParseDisplayName(shell_owner_window(), nullptr, path,
                                                               &eaten, &target, nullptr);
                });
        }
    }
    if (!target) link->GetIDList(&target);
    shell_release(link);
    if (!target) return i_dir::resolve_link(id, resolve);
    const item_list full = item_list_bytes(target);
    shell_allocator()->Free(target);
    return locate(full.data());
}

// ---- control requests ---------------------------------------------------------------

void win32_shell_dir::control(void* request) {
    if (!request) {
        unsupported();
        return;
    }
    switch (static_cast<control_request*>(request)->tag) {
    case kControlConnect: {
        auto* r = static_cast<connect_request*>(request);
        // A folder outside the file system passes a request with a sub_path on to the Windows
        // root; without one, the error that open_self recorded stands.
        std::unique_ptr<i_dir> target(open_self());
        if (!target && r->sub_path) {
            win32_dir* root = windows_root_dir();
            if (root) target.reset(root->open_dir(u"."));
        }
        if (!target) return;
        target->control(request);
        set_error(target->last_error());
        return;
    }
    case kControlPathText:
        // The text belongs to this directory, so the pointer must not be used after the directory
        // is gone.
        static_cast<connect_request*>(request)->sub_path = path_text();
        clear_error();
        return;
    default:
        i_dir::control(request);
        return;
    }
}
