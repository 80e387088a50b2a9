/*
 * Opens files and folders by name, identifier or iterator entry, answers queries about found
 * entries and drive letters, and holds the process-wide root and current directory. The
 * file-opening calls come down to a name passed to open_kind, which takes its flags from
 * open_parameters, the handle from the derived class's create_handle and the file object from
 * wrap_handle. A refused open returns null and leaves its error in the directory object. The root
 * comes from a factory that has to be registered before it can be made, and the current directory
 * and program path are then obtained through that root.
 */
#include "file/win32_dir.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "windows/layer.h"

#define WZT_SOURCE_ID 0x00C01231

namespace {

const char16_t* as_u16(const wchar_t* text) { return reinterpret_cast<const char16_t*>(text); }
const wchar_t* as_w(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

// The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
// undefined.
int64_t time_of(const FILETIME& ft) {
    return filetime_to_time((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

root_dir_factory g_root_factory = nullptr;
shell_dir_source g_shell_source = nullptr;

}  // namespace

// ---- opening files ---------------------------------------------------------

win32_file* win32_dir::open_kind(const char16_t* name, win32_open_kind kind, bool share,
                                 security_source* security) {
    if (!name) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    win32_open_parameters p = open_parameters(kind, share);
    HANDLE handle = create_handle(name, security, p.access, p.share, p.disposition, p.flags);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;   // create_handle recorded why
    // The new file object owns the handle from here on. If it cannot be allocated, wrap_handle
    // closes the handle and records the error in this directory, so there is nothing left to undo.
    win32_file* file = wrap_handle(handle, kind, sector_size_, *this);
    if (file) clear_error();
    return file;
}

// Reduces an iterator's current entry to a name for the open calls. The pointer is passed on
// uncopied, so the iterator must stay on its entry until the open has used it.
const char16_t* win32_dir::entry_name(i_dir::iterator* entry) {
    if (!entry || entry->failed()) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const char16_t* name = entry->name();
    if (!name) record(Common::kErrorOpenFailed);
    return name;
}

i_file* win32_dir::open_file(const char16_t* name, bool share) {
    return open_kind(name, win32_open_kind::read, share, nullptr);
}

i_file* win32_dir::open_file(const file_identifier* id, bool share) {
    // The cast gives null both for a null id and for an identifier of another class, so the one
    // test below covers both.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_file(named->name(), share);
}

i_file* win32_dir::open_file(i_dir::iterator* entry, bool share) {
    const char16_t* name = entry_name(entry);
    return name ? open_file(name, share) : nullptr;
}

o_file* win32_dir::open_file_for_write(const char16_t* name, bool share) {
    return open_kind(name, win32_open_kind::write, share, nullptr);
}

ro_file* win32_dir::open_file_for_write(const file_identifier* id, bool share) {
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // Calls open_kind directly because the overload taking a name returns an o_file, while this
    // one has to return a ro_file.
    return open_kind(named->name(), win32_open_kind::write, share, nullptr);
}

ro_file* win32_dir::open_file_for_write(i_dir::iterator* entry, bool share) {
    const char16_t* name = entry_name(entry);
    return name ? open_kind(name, win32_open_kind::write, share, nullptr) : nullptr;
}

rio_file* win32_dir::open_file_for_update(const char16_t* name, bool share) {
    return open_kind(name, win32_open_kind::update, share, nullptr);
}

rio_file* win32_dir::open_file_for_update(const file_identifier* id, bool share) {
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_file_for_update(named->name(), share);
}

rio_file* win32_dir::open_file_for_update(i_dir::iterator* entry, bool share) {
    const char16_t* name = entry_name(entry);
    return name ? open_file_for_update(name, share) : nullptr;
}

rio_file* win32_dir::create_file(const char16_t* name, bool share, security_source* security) {
    return open_kind(name, win32_open_kind::create, share, security);
}

rio_file* win32_dir::create_unbuffered_file(const char16_t* name) {
    // Unbuffered transfers work in whole sectors, so a sector size must have been stored through
    // remember_sector_size beforehand; while it is still 0 the request is refused.
    if (sector_size_ == 0 || !is_valid_name(name)) {
        unsupported();
        return nullptr;
    }
    return open_kind(name, win32_open_kind::unbuffered, false, nullptr);
}

// ---- directories -----------------------------------------------------------

rio_dir* win32_dir::open_dir(const char16_t* name) { return open_path(name); }

i_dir* win32_dir::open_dir(i_dir::iterator* entry) {
    const char16_t* name = entry_name(entry);
    return name ? open_dir(name) : nullptr;
}

i_dir* win32_dir::open_special_dir(uint32_t kind) {
    if (kind == kKindAllDrives) return open_dir(u"C:\\..");
    if (kind == kKindCommonAppData || kind == kKindAppData || kind == kKindLocalAppData) {
        i_dir* shell = g_shell_source ? g_shell_source() : nullptr;
        if (!shell) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        i_dir* folder = shell->open_special_dir(kind);
        if (!folder) {
            set_error(shell->last_error());
            return nullptr;
        }
        const char16_t* text = folder->path_text();
        // The text is copied because the folder object it was obtained from is deleted on the next
        // line.
        std::u16string path = text ? text : u"";
        delete folder;
        if (path.empty()) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        rio_dir* root = open_dir(u"C:\\..");
        if (!root) return nullptr;
        i_dir* result = root->open_dir(path.c_str());
        // The error is taken over before root is deleted, and also on success, so this object's
        // state matches the outcome of the inner open.
        set_error(root->last_error());
        delete root;
        return result;
    }
    unsupported();
    return nullptr;
}

// Gives 0 for the same directory, 1 when the other path is longer and begins with this one, and 2
// otherwise. An empty path_ is a prefix of any text, so a non-empty other path then gives 1 and an
// empty or null one gives 0.
int win32_dir::relation(i_dir* other) {
    if (!other) return 2;
    if (other == static_cast<i_dir*>(this)) return 0;
    const char16_t* text = other->path_text();
    if (!text) return path_.empty() ? 0 : 2;
    size_t length = std::char_traits<char16_t>::length(text);
    if (!path_.empty()) {
        // The length is tested first so that names_equal is not asked to compare more characters
        // than the other text has.
        if (length < path_.size() || !names_equal(text, path_.c_str(), path_.size())) return 2;
    }
    return length > path_.size() ? 1 : 0;
}

void win32_dir::control(void* request) {
    if (!request) {
        unsupported();
        return;
    }
    switch (static_cast<control_request*>(request)->tag) {
    case kControlConnect: {
        auto* r = static_cast<connect_request*>(request);
        // The owner window is the calling thread's; none has been set here,
        // so the connection is made without asking the user.
        HWND owner = nullptr;
        if (r->sub_path) {
            // A connection to a sub-path is made through a temporary directory object, whose error
            // is copied here before it is deleted.
            win32_dir* dir = open_path(r->sub_path);
            if (!dir) return;
            dir->connect(as_w(r->user), as_w(r->password), owner);
            set_error(dir->last_error());
            delete dir;
        } else {
            connect(as_w(r->user), as_w(r->password), owner);
        }
        return;
    }
    case kControlPathText:
        // The answer travels back in the request's sub_path field, as a pointer that is not copied
        // here.
        static_cast<connect_request*>(request)->sub_path = path_text();
        clear_error();
        return;
    case kControlNocacheDir:
        static_cast<nocache_dir_request*>(request)->dir = this;
        clear_error();
        return;
    default:
        unsupported();
        return;
    }
}

i_dir::iterator* win32_dir::drive_iterator() {
    auto* it = new (std::nothrow) letter_iterator();
    if (!it) record(Common::kErrorNoMemory);
    return it;
}

// ---- find iterator base ----------------------------------------------------

win32_dir::iterator::~iterator() {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
}

// The queries from here on fall back to neutral values when there is no current entry: null, 0,
// UINT32_MAX for the attributes, and true for is_hidden.
const char16_t* win32_dir::iterator::name() {
    return answers() ? as_u16(find_data_.cFileName) : nullptr;
}

const char16_t* win32_dir::iterator::short_name() {
    if (!answers() || find_data_.cAlternateFileName[0] == 0) return nullptr;
    return as_u16(find_data_.cAlternateFileName);
}

uint64_t win32_dir::iterator::size() {
    if (!answers()) return 0;
    return (uint64_t(find_data_.nFileSizeHigh) << 32) | find_data_.nFileSizeLow;
}

int64_t win32_dir::iterator::write_time() {
    return answers() ? time_of(find_data_.ftLastWriteTime) : 0;
}

int64_t win32_dir::iterator::creation_time() {
    return answers() ? time_of(find_data_.ftCreationTime) : 0;
}

int64_t win32_dir::iterator::access_time() {
    return answers() ? time_of(find_data_.ftLastAccessTime) : 0;
}

uint32_t win32_dir::iterator::attributes() {
    return answers() ? uint32_t(find_data_.dwFileAttributes) : UINT32_MAX;
}

bool win32_dir::iterator::is_hidden() {
    return answers() ? (find_data_.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) != 0 : true;
}

uint32_t win32_dir::iterator::entry_class() { return network_ ? 2 : 1; }

bool win32_dir::iterator::is_dot_entry() const {
    // Reads the find data without asking answers(). The constructor zeroes that data, so the
    // result is false before a first find. A name such as "..." or ".a" is not a dot entry.
    const wchar_t* n = find_data_.cFileName;
    return n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0));
}

// ---- drive letters ---------------------------------------------------------

win32_dir::letter_iterator::letter_iterator() : letter_iterator(uint32_t(::GetLogicalDrives())) {}

win32_dir::letter_iterator::letter_iterator(uint32_t mask) : mask_(mask) {
    // Starting one character before "A" lets the first next() test "A" itself.
    text_[0] = char16_t(u'A' - 1);
    text_[1] = u':';
    text_[2] = 0;
}

void win32_dir::letter_iterator::next() {
    if (failed()) return;
    kind_ = 0;
    // With mask 0xC, bits 2 and 3, the calls stop at "C", then "D", and the following one runs
    // past "Z" and records the end. After that next() does nothing until seek_letter finds a drive
    // and clears the error.
    while (text_[0] < u'Z') {
        ++text_[0];
        if (mask_ & (1u << (text_[0] - u'A'))) return;
    }
    text_[0] = char16_t(u'Z' + 1);
    record(Common::kErrorEndOfFile);
}

file_identifier* win32_dir::letter_iterator::identifier() {
    if (failed() || text_[0] < u'A' || text_[0] > u'Z') return nullptr;
    const char narrow[3] = {char(text_[0]), ':', 0};
    return new (std::nothrow) the_identifier(text_, narrow, sizeof narrow);
}

const char16_t* win32_dir::letter_iterator::name() {
    if (failed() || text_[0] < u'A' || text_[0] > u'Z') return nullptr;
    return text_;
}

uint64_t win32_dir::letter_iterator::size() { return 0; }

uint32_t win32_dir::letter_iterator::kind() {
    if (failed() || text_[0] < u'A' || text_[0] > u'Z') return 0;
    // The drive type is asked once per position; next() and seek_letter reset kind_ to 0 to force
    // a new query.
    if (kind_ == 0) {
        const char root[4] = {char(text_[0]), ':', '\\', 0};
        kind_ = drive_type_kind(::GetDriveTypeA(root));
    }
    return kind_;
}

uint32_t win32_dir::letter_iterator::entry_class() { return 2; }

void win32_dir::letter_iterator::seek_letter(char16_t letter) {
    // Clearing bit 0x20 turns "c" (0x63) into "C" (0x43). Other characters may change too, so the
    // range test below runs on the result, and it comes before the shift to keep the bit number
    // within 0 to 25.
    letter = char16_t(letter & ~0x20);
    text_[0] = letter;
    kind_ = 0;
    if (letter < u'A' || letter > u'Z' || !(mask_ & (1u << (letter - u'A'))))
        record(Common::kErrorEndOfFile);
    else
        clear_error();
}

// ---- process-wide directories ----------------------------------------------

void set_root_dir_factory(root_dir_factory factory) { g_root_factory = factory; }

void set_shell_dir_source(shell_dir_source source) { g_shell_source = source; }

win32_dir* windows_root_dir() {
    // Made on first use, during start-up on the main thread.
    static win32_dir* root = nullptr;
    static bool tried = false;
    // A call made before a factory is registered returns null without setting tried, so a later
    // call can still succeed. Once the factory has run, its result is kept, even if null.
    if (!tried && g_root_factory) {
        tried = true;
        ::SetErrorMode(SEM_FAILCRITICALERRORS);
        // The top bit of GetVersion is clear on the NT family and set on 9x.
        bool nt = ::GetVersion() < 0x80000000u;
        if (!nt) ::SetFileApisToANSI();
        root = g_root_factory(nt);
    }
    return root;
}

i_dir* current_dir() {
    static i_dir* current = nullptr;
    if (current) return current;
    win32_dir* root = windows_root_dir();
    if (!root) return nullptr;
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = Windows::Layer().GetCurrentDirectory(MAX_PATH + 1, path);
    // A return above MAX_PATH is the size that would have been needed, and the buffer then holds
    // no usable path. The Windows directory is tried next, and "." last.
    if (n == 0 || n > MAX_PATH) {
        n = Windows::Layer().GetWindowsDirectory(path, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH) path[0] = 0;
    }
    current = path[0] ? root->open_dir(as_u16(path)) : nullptr;
    if (!current) current = root->open_dir(u".");
    return current;
}

const wchar_t* module_file_name() {
    static wchar_t path[MAX_PATH + 1];
    static bool done = false;
    if (!done) {
        win32_dir* root = windows_root_dir();
        if (root) {
            root->program_path(path, MAX_PATH + 1);
            // Set only once a root exists, so an earlier call returns an empty text and the next
            // one tries again.
            done = true;
        }
    }
    return path;
}
