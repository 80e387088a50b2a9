/*
 * Implements the entry iterators of the NT directory and the operations that create them. The find
 * iterator opens its search in the constructor and holds one current entry in find_data_; its
 * queries either read that record or go back to the entry by path, and owner, link target, link
 * count and file index are cached until next() moves on. Outcomes travel as the last error, so a
 * caller checks that before trusting a value. finish_iterator turns a failed iterator into null
 * and copies its error to the directory, while iterate_all does its own check so that an empty
 * listing still yields an iterator.
 */
#include "file/nt_iterator.h"

#include <winioctl.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "file/nt_object_guards.h"
#include "file/paths.h"
#include "file/wide_text_win32.h"

#define WZT_SOURCE_ID 0x00C01421

// ---- the find iterator -----------------------------------------------------

winnt_dir::iterator::iterator(winnt_dir& dir, const std::u16string& pattern) {
    network_ = is_unc_long(pattern);
    // The last backslash stays in the prefix so that a found name can be appended directly:
    // C:\dir\* gives C:\dir\. A pattern without a backslash gives an empty prefix.
    const size_t cut = pattern.rfind(u'\\');
    prefix_ = cut == std::u16string::npos ? std::u16string() : pattern.substr(0, cut + 1);
    if (!dir.admits_path(pattern)) {
        set_error(dir.last_error());
        // The constructor's outcome is read from the last error alone, so a refusal that came
        // without an error needs one recorded here.
        if (ok()) record(Common::kErrorOpenFailed);
        return;
    }
    DWORD error;
    {
        path_call_guard guard(pattern);
        find_ = ::FindFirstFileW(W(pattern), &find_data_);
        // Read before the guard goes out of scope, since anything run at that point could replace
        // the thread's last error.
        error = ::GetLastError();
    }
    if (find_ == INVALID_HANDLE_VALUE) {
        const bool listing = !pattern.empty() && pattern.back() == u'*';
        // Finds the parent of the searched directory: C:\a\b\* has the prefix C:\a\b\, which loses
        // its backslash and then its last element, leaving C:\a\. If access is denied and this
        // parent is a share path, the result is recorded as cancelled. A missing file means an
        // empty listing only for a pattern ending in a star.
        std::u16string parent = prefix_;
        if (!parent.empty()) parent.pop_back();
        parent.resize(last_element(parent));   // cut after the last separator
        if (error == ERROR_ACCESS_DENIED && !parent.empty() && is_share_path(parent))
            record(Common::kErrorCancelled);
        else if (error == ERROR_FILE_NOT_FOUND && listing)
            record(Common::kErrorEndOfFile);
        else
            set_error(file_call_error(WZT_SITE(1), error, Common::kErrorOpenFailed,
                                      "FindFirstFileW", pattern.c_str()));
        return;
    }
    // The search may start on a dot entry; next() then moves to the first real one, or records the
    // end of file if there is none.
    if (is_dot_entry()) next();
}

std::u16string winnt_dir::iterator::entry_path() const {
    return prefix_ + U(find_data_.cFileName);
}

void winnt_dir::iterator::next() {
    // A failed iterator does not move, so the end of the listing or an earlier error stays in
    // place until it is cleared.
    if (failed()) return;
    if (find_ == INVALID_HANDLE_VALUE) {
        record(Common::kErrorEndOfFile);
        return;
    }
    // These caches describe the entry being left; kept any longer, owner() would return the
    // previous entry's text. Pointers obtained from owner() and link_target() must not be used
    // after this point.
    owner_.clear();
    link_target_.clear();
    information_loaded_ = false;
    link_count_ = 1;
    file_index_ = 0;
    do {
        if (!::FindNextFileW(find_, &find_data_)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) {
                record(Common::kErrorEndOfFile);
            } else {
                Common::Error e = file_system_error(WZT_SITE(2), error, Common::kErrorReadFailed,
                                                    "FindNextFileW");
                set_error(e);
            }
            return;
        }
    } while (is_dot_entry());
}

// The identifier holds the bare name without its directory, so it has to be resolved against a
// directory, as iterate_identifier does. The iterator keeps no pointer to it; the caller owns it.
file_identifier* winnt_dir::iterator::identifier() {
    if (!answers()) return nullptr;
    auto* id = new (std::nothrow) the_identifier(U(find_data_.cFileName));
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

uint32_t winnt_dir::iterator::kind() {
    if (!answers()) return 0;
    // For a reparse point, Windows puts the reparse tag into dwReserved0; for other entries the
    // field has no meaning, and find_entry_kind ignores it.
    return find_entry_kind(find_data_.dwFileAttributes, find_data_.dwReserved0);
}

uint64_t winnt_dir::iterator::allocated_size() {
    if (!answers()) return 0;
    const std::u16string path = entry_path();
    DWORD high = 0, low;
    DWORD error;
    {
        path_call_guard guard(path);
        low = ::GetCompressedFileSizeW(W(path), &high);
        error = ::GetLastError();
    }
    // INVALID_FILE_SIZE is also a valid low half: 0x1FFFFFFFF bytes come back as high 1 and low
    // 0xFFFFFFFF. Only the last error tells the two apart; on a real failure the logical size is
    // the answer.
    if (low == INVALID_FILE_SIZE && error != NO_ERROR) return size();
    return (uint64_t(high) << 32) | low;
}

// Fetches link count and file index in one open, as the find data has neither. Success is
// remembered, so link_count() followed by file_index() opens the entry once.
void winnt_dir::iterator::load_file_information() {
    if (information_loaded_) return;
    const std::u16string path = entry_path();
    HANDLE handle;
    DWORD error;
    {
        path_call_guard guard(path);
        // Backup semantics are required to open a directory, and the reparse flag makes the link
        // itself answer instead of its target. Asking only for attributes, with full sharing,
        // avoids conflicts with programs that have the file open.
        handle = ::CreateFileW(W(path), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        error = ::GetLastError();
    }
    if (handle == INVALID_HANDLE_VALUE) {
        set_error(file_call_error(WZT_SITE(3), error, Common::kErrorOpenFailed, "OpenFileW",
                                  path.c_str()));
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle, &info)) {
        link_count_ = info.nNumberOfLinks;
        file_index_ = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        information_loaded_ = true;
    } else {
        set_error(file_call_error(WZT_SITE(4), ::GetLastError(), Common::kErrorNotSupported,
                                  "GetFileInformationByHandleW", path.c_str()));
    }
    ::CloseHandle(handle);
}

uint32_t winnt_dir::iterator::link_count() {
    if (!answers()) return 1;
    load_file_information();
    // If loading fails, the caller gets 1, the count of a file with a single name, and the error
    // remains set on the iterator.
    return ok() ? link_count_ : 1;
}

uint64_t winnt_dir::iterator::file_index() {
    if (!answers()) return 0;
    load_file_information();
    return ok() ? file_index_ : 0;
}

// Gives the owner as a SID string of the form S-1-5-..., not as an account name. The pointer
// refers to owner_ and lasts until next() or the iterator's end.
const char16_t* winnt_dir::iterator::owner() {
    if (!answers()) return nullptr;
    if (!owner_.empty()) return owner_.c_str();
    const std::u16string path = entry_path();
    std::unique_ptr<uint8_t[]> descriptor;
    {
        path_call_guard guard(path);
        DWORD needed = 0;
        // Called without a buffer to learn the size, so ERROR_INSUFFICIENT_BUFFER is the expected
        // result and any other failure is real.
        if (!::GetFileSecurityW(W(path), OWNER_SECURITY_INFORMATION, nullptr, 0, &needed) &&
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            set_error(file_call_error(WZT_SITE(5), ::GetLastError(), Common::kErrorAccessDenied,
                                      "GetFileSecurityW", path.c_str()));
            return nullptr;
        }
        descriptor.reset(new (std::nothrow) uint8_t[needed ? needed : 1]);
        if (!descriptor) {
            record(Common::kErrorNoMemory);
            return nullptr;
        }
        if (!::GetFileSecurityW(W(path), OWNER_SECURITY_INFORMATION, descriptor.get(), needed,
                                &needed)) {
            set_error(file_call_error(WZT_SITE(6), ::GetLastError(), Common::kErrorAccessDenied,
                                      "GetFileSecurityW", path.c_str()));
            return nullptr;
        }
    }
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    // The call can succeed with a null sid when the descriptor has no owner. A sid that is found
    // points into descriptor, which therefore has to live until the conversion below is done.
    if (!::GetSecurityDescriptorOwner(descriptor.get(), &sid, &defaulted) || !sid) {
        set_error(file_call_error(WZT_SITE(7), ::GetLastError(), Common::kErrorAccessDenied,
                                  "GetSecurityDescriptorOwner", path.c_str()));
        return nullptr;
    }
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text) || !text) {
        record(Common::kErrorAccessDenied);
        return nullptr;
    }
    owner_ = U(text);
    ::LocalFree(text);
    return owner_.c_str();
}

const char16_t* winnt_dir::iterator::link_target() {
    if (!answers()) return nullptr;
    const DWORD attributes = find_data_.dwFileAttributes;
    const uint32_t tag = find_data_.dwReserved0;
    // Matches find_entry_kind, which also treats an offline reparse point as a plain entry. The
    // tag is tested only after the attribute, because without it the field says nothing.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT) || (attributes & FILE_ATTRIBUTE_OFFLINE) ||
        (tag != kReparseTagMountPoint && tag != kReparseTagSymlink)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (!link_target_.empty()) return link_target_.c_str();
    const std::u16string path = entry_path();
    HANDLE handle;
    DWORD error;
    {
        path_call_guard guard(path);
        // Reading reparse data needs no access right, hence the 0. Without
        // FILE_FLAG_OPEN_REPARSE_POINT the open would follow the link and reach the target
        // instead.
        handle = ::CreateFileW(W(path), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        error = ::GetLastError();
    }
    if (handle == INVALID_HANDLE_VALUE) {
        set_error(file_call_error(WZT_SITE(8), error, Common::kErrorOpenFailed,
                                  "OpenReparsePointW", path.c_str()));
        return nullptr;
    }
    std::vector<uint8_t> buffer(kReparseBufferSize, 0);
    DWORD returned = 0;
    const BOOL done = ::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                        DWORD(buffer.size()), &returned, nullptr);
    error = ::GetLastError();
    ::CloseHandle(handle);
    if (!done) {
        set_error(file_call_error(WZT_SITE(9), error, Common::kErrorOpenFailed,
                                  "FSCTL_GET_REPARSE_POINT", path.c_str()));
        return nullptr;
    }
    std::u16string text;
    // Passes the count of bytes returned, not the buffer size, so the zeroed rest of the buffer is
    // not parsed as data.
    if (!reparse_link_target(buffer.data(), returned, text)) {
        link_target_.clear();
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    link_target_ = text;
    return link_target_.c_str();
}

void winnt_dir::iterator::control(void* request) {
    if (!request || static_cast<control_request*>(request)->tag != kControlSecurityBlocks) {
        win32_dir::iterator::control(request);
        return;
    }
    // Without a current entry the request is left unwritten. Past this point block and size are
    // reset first, so running out of memory leaves null and 0.
    if (!answers()) return;
    auto* r = static_cast<security_blocks_request*>(request);
    r->block = nullptr;
    r->size = 0;
    const std::u16string path = entry_path();
    file_security_blocks blocks;
    {
        path_call_guard guard(path);
        blocks.read_from(path.c_str());
    }
    uint32_t size = 0;
    uint8_t* block = blocks.serialise(&size);
    if (!block) {
        record(Common::kErrorNoMemory);
        return;
    }
    // Ownership of the new[] buffer passes to the caller here.
    r->block = block;
    r->size = size;
}

// ---- single-entry iterators ------------------------------------------------

winnt_dir::share_iterator::share_iterator(const std::u16string& share_path) {
    // Keeps the share's own name: \\srv\docs gives docs.
    const size_t cut = share_path.rfind(u'\\');
    name_ = cut == std::u16string::npos ? share_path : share_path.substr(cut + 1);
}

void winnt_dir::share_iterator::next() { not_supported(); }

file_identifier* winnt_dir::share_iterator::identifier() {
    if (failed()) return nullptr;
    auto* id = new (std::nothrow) the_identifier(name_.c_str());
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

const char16_t* winnt_dir::share_iterator::name() { return failed() ? nullptr : name_.c_str(); }

void winnt_dir::volume_self_iterator::next() {
    // The one entry is current from construction, so the first step already ends the iteration;
    // afterwards name() is null and kind() is 0.
    if (ok()) record(Common::kErrorEndOfFile);
}

file_identifier* winnt_dir::volume_self_iterator::identifier() {
    if (failed()) return nullptr;
    auto* id = new (std::nothrow) the_identifier(name_.c_str());
    if (!id) record(Common::kErrorNoMemory);
    return id;
}

void winnt_dir::root_iterator::next() {
    if (ok()) record(Common::kErrorEndOfFile);
}

// ---- the directory operations that make iterators --------------------------

i_dir::iterator* winnt_dir::finish_iterator(i_dir::iterator* it) {
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // Copied on success too, so an older error of the directory does not survive a successful
    // call. This function owns the iterator and deletes it on failure.
    set_error(it->last_error());
    if (failed()) {
        delete it;
        return nullptr;
    }
    return it;
}

i_dir::iterator* winnt_dir::iterate_long_path(const std::u16string& path) {
    if (is_share_path(path)) return finish_iterator(new (std::nothrow) share_iterator(path));
    return finish_iterator(new (std::nothrow) iterator(*this, path));
}

i_dir::iterator* winnt_dir::iterate_all() {
    if (is_root()) {
        i_dir::iterator* letters = drive_iterator();
        if (letters) {
            // The drive iterator is moved once before it is handed out. If that step fails, the
            // error is left on the iterator, while the directory's own is cleared.
            letters->next();
            clear_error();
        }
        return letters;
    }
    std::u16string pattern;
    if (!own_long_path(pattern)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    pattern += u'*';
    auto* it = new (std::nothrow) iterator(*this, pattern);
    if (!it) {
        record(Common::kErrorNoMemory);
        return nullptr;
    }
    // An empty directory is a valid listing: the iterator is returned with the end of file still
    // set on it. finish_iterator would delete it.
    if (it->failed() && it->last_error().Code() != Common::kErrorEndOfFile) {
        set_error(it->take_error());
        delete it;
        return nullptr;
    }
    clear_error();
    return it;
}

i_dir::iterator* winnt_dir::iterate_name(const char16_t* name) {
    if (!name || !is_valid_name(name)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (is_root()) {
        auto* letters = new (std::nothrow) letter_iterator();
        // At the root only the first character of the name selects the drive.
        if (letters) letters->seek_letter(name[0]);
        return finish_iterator(letters);
    }
    std::u16string path;
    if (!long_path(path, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_long_path(path);
}

i_dir::iterator* winnt_dir::iterate_identifier(const file_identifier* id) {
    // The cast yields null both for a null id and for an identifier of another class, so one test
    // covers both.
    const auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const char16_t* name = named->name();
    if (is_root()) {
        auto* letters = new (std::nothrow) letter_iterator();
        if (letters) letters->seek_letter(name[0]);
        return finish_iterator(letters);
    }
    std::u16string path;
    if (!long_path(path, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_long_path(path);
}

i_dir::iterator* winnt_dir::iterate_self() {
    if (is_root()) {
        auto* root = new (std::nothrow) root_iterator();
        if (!root) record(Common::kErrorNoMemory);
        return root;
    }
    if (path_.size() == 3) {
        auto* letters = new (std::nothrow) letter_iterator();
        if (letters) letters->seek_letter(path_[0]);
        return finish_iterator(letters);
    }
    if (path_.compare(0, 4, u"\\\\?\\") == 0 && path_.find(u'\\', 4) == path_.size() - 1) {
        UINT type;
        {
            path_call_guard guard(path_);
            type = ::GetDriveTypeW(W(path_));
        }
        if (type == DRIVE_NO_ROOT_DIR) {
            record(Common::kErrorNotFound);
            return nullptr;
        }
        // Removes the four leading characters and the closing backslash, five in all, leaving
        // Volume{GUID}.
        return finish_iterator(new (std::nothrow) volume_self_iterator(
            path_.substr(4, path_.size() - 5), drive_type_kind(type)));
    }
    std::u16string path;
    if (!long_path(path, u".", false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return iterate_long_path(path);
}
