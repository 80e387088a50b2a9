/*
 * Lists directories through the ANSI find calls and presents every entry in wide form. The iterate
 * methods turn a request (all entries, a wide name, an identifier, the directory itself) into a
 * narrow path, then pick letter iterators at the root, a one-entry share iterator for a bare
 * share, or the find iterator. A found entry is held twice, as wide find data and as the narrow
 * name, so that an identifier can reopen it by the bytes the system gave. Errors start on the
 * iterator; finish_iterator moves them to the directory and returns null, while iterate_all lets
 * an ended listing through.
 */
#include <windows.h>

#include <cstring>
#include <new>

#include "file/nt_dir.h"
#include "file/nt_iterator.h"
#include "file/win9x_dir.h"
#include "windows/layer.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01441

// ---- the narrow file-call error --------------------------------------------

namespace {

// The base must stay the first member, because narrow_get_text_a casts a base pointer back to this
// type. The two text fields are read through ErrorTextReference together with their record, not as
// plain pointers.
struct narrow_call_record {
    Common::ErrorRecord base;
    uintptr_t function;
    uintptr_t filename;
};

void narrow_get_text(const Common::ErrorRecord* r, Common::WideString& out) {
    out.clear();
    const auto* s = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    if (s) out.assign(s);
}

const char* narrow_get_text_a(const Common::ErrorRecord* r, const char* name) {
    if (!name) return nullptr;
    const auto* c = reinterpret_cast<const narrow_call_record*>(r);
    if (std::strcmp(name, "function") == 0)
        return static_cast<const char*>(Common::ErrorTextReference(r, c->function));
    if (std::strcmp(name, "filename") == 0)
        return static_cast<const char*>(Common::ErrorTextReference(r, c->filename));
    return nullptr;
}

// These names must match the strings compared in narrow_get_text_a.
const char* narrow_parameter_names(const Common::ErrorRecord*) { return "function,filename"; }

const Common::ErrorRecordKind kNarrowCallKind = {
    Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize, narrow_get_text,
    Common::NoNumberParameter,     narrow_get_text_a,              Common::NoTextParameterW,
    narrow_parameter_names};


// Converts ANSI text into a wide buffer of `capacity` characters; 0 when
// nothing converts.
int to_wide(const char* text, wchar_t* out, int capacity) {
    // Length -1 converts the terminator too, so the count includes it: "A.TXT" gives 6 and an
    // empty text gives 1. Zero therefore means failure, for example a buffer that is too small,
    // and not an empty text.
    return ::MultiByteToWideChar(CP_ACP, 0, text, -1, out, capacity);
}

}  // namespace

Common::Error narrow_call_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                                uint32_t default_code, const char* function,
                                const char* filename) {
    // A Windows error without a mapping comes back as 0 and takes the caller's default code, so
    // that the record does not carry code 0 for a failed call.
    uint32_t code = map_windows_error(windows_error);
    if (code == 0) code = default_code;
    const Common::ErrorText texts[3] = {Common::ErrorText::Wide(file_error_text(code)),
                                        Common::ErrorText::Narrow(function),
                                        Common::ErrorText::Narrow(filename)};
    // Offsets pair with the texts above by index: text 0 is the message, 1 the function, 2 the
    // file name. Change both arrays and the count together.
    const size_t offsets[3] = {offsetof(Common::ErrorRecord, text),
                               offsetof(narrow_call_record, function),
                               offsetof(narrow_call_record, filename)};
    Common::Error e(Common::BuildErrorRecord(&kNarrowCallKind, site1, site2, code,
                                             sizeof(narrow_call_record), texts, offsets, 3));
    // Several Windows errors may share one mapped code; the cause keeps the exact number.
    e.AddWin32Cause(int32_t(windows_error));
    return e;
}

// ---- the find iterator -----------------------------------------------------

win9x_dir::iterator::iterator(win9x_dir& dir, const std::string& pattern) {
    // Set before the early returns, so it also holds on an iterator that failed.
    // `\\server\share\*` gives true, `C:\DIR\*` false.
    network_ = !pattern.empty() && pattern[0] == '\\';
    if (!dir.admits_path(pattern)) {
        set_error(dir.last_error());
        // A refusal that left no error on the directory must still make this iterator fail.
        if (ok()) record(Common::kErrorOpenFailed);
        return;
    }
    WIN32_FIND_DATAA entry;
    find_ = ::FindFirstFileA(pattern.c_str(), &entry);
    if (find_ == INVALID_HANDLE_VALUE) {
        // Read at once, before another call can replace the thread's last error.
        const DWORD error = ::GetLastError();
        // No match counts as the end of the listing. iterate_all depends on this code to tell an
        // empty directory from a real failure.
        if (error == ERROR_FILE_NOT_FOUND)
            record(Common::kErrorEndOfFile);
        else
            set_error(narrow_call_error(WZT_SITE(1), error, Common::kErrorOpenFailed,
                                        "FindFirstFileA", pattern.c_str()));
        return;
    }
    // FindFirstFileA has already delivered an entry. It is used if it converts and is not a dot
    // entry; otherwise next() looks for the first one that is.
    if (!take(entry) || skip_current()) next();
}

bool win9x_dir::iterator::take(const WIN32_FIND_DATAA& entry) {
    // The fixed part (attributes, times, sizes, the reserved words) has the
    // same layout in both forms.
    constexpr size_t kFixedPart = offsetof(WIN32_FIND_DATAA, cFileName);
    // 4 bytes of attributes, 24 of three times, 8 of size and 8 reserved make 44. The copy below
    // is only right while both forms agree on this.
    static_assert(kFixedPart == 44 && offsetof(WIN32_FIND_DATAW, cFileName) == 44,
                  "find data layout");
    std::memcpy(&find_data_, &entry, kFixedPart);
    // An entry without a short name still passes, since converting an empty text returns 1.
    const bool converted =
        to_wide(entry.cFileName, find_data_.cFileName, MAX_PATH) != 0 &&
        to_wide(entry.cAlternateFileName, find_data_.cAlternateFileName, 14) != 0;
    if (!converted) {
        // No half-converted entry may remain; the empty narrow name also makes skip_current()
        // true.
        find_data_ = WIN32_FIND_DATAW{};
        narrow_name_.clear();
        return false;
    }
    narrow_name_ = entry.cFileName;
    return true;
}

bool win9x_dir::iterator::skip_current() const {
    return narrow_name_.empty() || is_dot_entry();
}

void win9x_dir::iterator::next() {
    if (failed()) return;
    if (find_ == INVALID_HANDLE_VALUE) {
        record(Common::kErrorEndOfFile);
        return;
    }
    WIN32_FIND_DATAA entry;
    // take() has to run first, because skip_current() tests the name it stored.
    do {
        if (!::FindNextFileA(find_, &entry)) {
            // The normal end of a listing comes this way too: FindNextFileA fails with
            // ERROR_NO_MORE_FILES and the mapping decides the code.
            set_error(narrow_call_error(WZT_SITE(2), ::GetLastError(), Common::kErrorReadFailed,
                                        "FindNextFileA", ""));
            return;
        }
    } while (!take(entry) || skip_current());
}

file_identifier* win9x_dir::iterator::identifier() {
    if (!answers()) return nullptr;
    // The size includes the terminator, because iterate_identifier appends these bytes as a C
    // string.
    auto* id = new (std::nothrow)
        the_identifier(U(find_data_.cFileName), narrow_name_.c_str(), narrow_name_.size() + 1);
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

uint32_t win9x_dir::iterator::kind() {
    if (!answers()) return 0;
    return (find_data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? kKindDirectory : kKindFile;
}

// ---- the share iterator ----------------------------------------------------

win9x_dir::share_iterator::share_iterator(const std::string& share_path) {
    // `\\server\data` gives "data"; the share iterator answers from the path text alone and makes
    // no find call.
    const size_t cut = share_path.rfind('\\');
    narrow_name_ = cut == std::string::npos ? share_path : share_path.substr(cut + 1);
    wchar_t wide[MAX_PATH] = {};
    if (to_wide(narrow_name_.c_str(), wide, MAX_PATH) == 0) {
        record(Common::kErrorOpenFailed);
        return;
    }
    name_ = U(wide);
}

void win9x_dir::share_iterator::next() { not_supported(); }

file_identifier* win9x_dir::share_iterator::identifier() {
    if (failed()) return nullptr;
    auto* id = new (std::nothrow)
        the_identifier(name_.c_str(), narrow_name_.c_str(), narrow_name_.size() + 1);
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

const char16_t* win9x_dir::share_iterator::name() { return failed() ? nullptr : name_.c_str(); }

// ---- the directory operations that make iterators --------------------------

i_dir::iterator* win9x_dir::finish_iterator(i_dir::iterator* it) {
    // Takes ownership of the iterator. A null one means its allocation failed, so callers pass the
    // result of new unchecked.
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // Copied before the delete below. An iterator that has merely ended also counts as failed
    // here, so a name that is not found gives null with the end-of-file error.
    set_error(it->last_error());
    if (failed()) {
        delete it;
        return nullptr;
    }
    return it;
}

namespace {

// \\server\share: two backslashes, then exactly one more.
bool is_narrow_share_path(const std::string& path) {
    // The shortest match is `\\a\b`, five characters.
    if (path.size() < 5 || path[0] != '\\' || path[1] != '\\') return false;
    // In `\\srv\data` the search from 2 finds index 5. An empty server, `\\srv\` without a share
    // and `\\srv\data\x` are all refused.
    const size_t first = path.find('\\', 2);
    return first != std::string::npos && first > 2 && first + 1 < path.size() &&
           path.find('\\', first + 1) == std::string::npos;
}

}  // namespace

i_dir::iterator* win9x_dir::iterate_narrow(const std::string& pattern) {
    if (is_narrow_share_path(pattern))
        return finish_iterator(new (std::nothrow) share_iterator(pattern));
    return finish_iterator(new (std::nothrow) iterator(*this, pattern));
}

i_dir::iterator* win9x_dir::iterate_all() {
    if (is_root()) {
        i_dir::iterator* letters = drive_iterator();
        if (letters) {
            letters->next();
            clear_error();
        }
        return letters;
    }
    std::string pattern;
    if (!own_narrow_path(pattern)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // The star, like the narrow name in iterate_identifier, is appended directly, so
    // own_narrow_path must supply the trailing separator.
    pattern += '*';
    // finish_iterator is not used here, because it would delete an iterator that has ended.
    auto* it = new (std::nothrow) iterator(*this, pattern);
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // An empty directory gives an iterator that has ended.
    if (it->failed() && it->last_error().Code() != Common::kErrorEndOfFile) {
        set_error(it->take_error());
        delete it;
        return nullptr;
    }
    clear_error();
    return it;
}

i_dir::iterator* win9x_dir::iterate_name(const char16_t* name) {
    if (!name || !is_valid_name(name)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (is_root()) {
        auto* letters = new (std::nothrow) letter_iterator();
        // Only the first character counts at the root: "C:" seeks 'C'.
        if (letters) letters->seek_letter(name[0]);
        return finish_iterator(letters);
    }
    std::string path;
    if (!narrow_path(name, path)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_narrow(path);
}

i_dir::iterator* win9x_dir::iterate_identifier(const file_identifier* id) {
    // A null identifier and one of another type both give null here.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (is_root()) {
        auto* letters = new (std::nothrow) letter_iterator();
        if (letters) letters->seek_letter(named->name()[0]);
        return finish_iterator(letters);
    }
    std::string pattern;
    if (!own_narrow_path(pattern)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // The stored bytes are preferred, since converting the wide name back to ANSI need not
    // reproduce them. `C:\DIR\` and "A.TXT" give `C:\DIR\A.TXT`.
    if (const char* narrow = static_cast<const char*>(named->data())) {
        pattern += narrow;
    } else {
        // An identifier made elsewhere carries no narrow name: the wide
        // name is converted as any name would be.
        std::string full;
        if (!narrow_path(named->name(), full)) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        // narrow_path returns a whole path, so it replaces the directory part instead of being
        // added to it.
        pattern = full;
    }
    // MAX_PATH (260) counts the terminator, so 259 characters is the longest pattern accepted.
    if (pattern.size() >= MAX_PATH) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_narrow(pattern);
}

i_dir::iterator* win9x_dir::iterate_self() {
    if (is_root()) {
        auto* root = new (std::nothrow) winnt_dir::root_iterator();
        if (!root) record(Common::kErrorNoMemory);
        return root;
    }
    // Three characters is a drive root such as `C:\`, which is described by its letter.
    if (path_.size() == 3) {
        auto* letters = new (std::nothrow) letter_iterator();
        if (letters) letters->seek_letter(path_[0]);
        return finish_iterator(letters);
    }
    std::string path;
    if (!narrow_path(u".", path)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_narrow(path);
}

// ---- the family's root directory -------------------------------------------

win32_dir* make_family_root_dir(bool nt_family) {
    // The narrow directory is also chosen on the NT family when the active layer is the 9x one.
    const bool narrow_layer = dynamic_cast<Windows::Layer9x*>(&Windows::Layer()) != nullptr;
    if (!nt_family || narrow_layer) return new (std::nothrow) win9x_dir(std::u16string());
    return make_nt_root_dir(true);
}
