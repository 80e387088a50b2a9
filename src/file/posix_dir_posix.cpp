/*
 * Maps directory operations onto POSIX calls for one host folder. A name passes entry_path, which
 * joins it to path_ or records an error; the system call follows, and its outcome is either stored
 * as an error or clears the earlier one. Operations that return nothing report failure through
 * that stored error alone. Iterators hold their own error: the full listing takes all names at
 * construction and looks up an entry's details when it moves there. Requests by identifier are
 * answered as unsupported.
 */
#include "file/posix_dir.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "common/text.h"
#include "file/posix_file.h"

#define WZT_SOURCE_ID 0x00C01215

namespace {

// The errno value comes in as a parameter, so it is read at the call site before other calls can
// change it. A number without a mapping (0) falls back to the operation's own code.
Common::Error host_error(int error_number, uint32_t default_code, const char* function) {
    uint32_t code = map_errno(error_number);
    if (code == 0) code = default_code;
    return file_function_error(WZT_SITE(1), code, file_error_text(code), function);
}

// The entries of a folder, read at once (without "." and "..").
class posix_dir_iterator : public i_dir::iterator {
public:
    posix_dir_iterator(const std::string& path) : path_(path) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) {
            // The failure stays in the iterator: iterate_all still returns an object, and its
            // accessors answer null or 0.
            set_error(host_error(errno, Common::kErrorOpenFailed, "opendir"));
            return;
        }
        while (dirent* entry = ::readdir(dir)) {
            // Copied at once, since the next readdir may reuse the entry's storage.
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            names_.push_back(name);
        }
        ::closedir(dir);
        settle();
    }
    void next() override {
        if (failed()) return;
        ++at_;
        settle();
    }
    file_identifier* identifier() override { return failed() ? nullptr : new the_identifier(name()); }
    // The text lives in current_, so a pointer from here is good only until next() moves on.
    const char16_t* name() override { return failed() ? nullptr : current_.c_str(); }
    uint64_t size() override { return failed() ? 0 : uint64_t(stat_.st_size); }
    uint32_t kind() override {
        if (failed()) return 0;
        return S_ISDIR(stat_.st_mode) ? uint32_t(kKindDirectory) : uint32_t(kKindFile);
    }

private:
    void settle() {
        if (at_ >= names_.size()) {
            // Running off the end is recorded as an error, which turns the accessors to null or 0
            // and stops next(). An empty folder gets here from the constructor.
            record(Common::kErrorEndOfFile);
            return;
        }
        current_ = Common::Utf8ToUtf16(names_[at_]);
        // stat follows symbolic links, so a link to a folder counts as a directory. When it fails,
        // for example on a dangling link, the zeroed record gives size 0 and kind file.
        if (::stat((path_ + "/" + names_[at_]).c_str(), &stat_) != 0) stat_ = {};
    }
    std::string path_;
    std::vector<std::string> names_;
    size_t at_ = 0;
    std::u16string current_;
    struct stat stat_ = {};
};

// The directory itself, as the one entry of an iterator.
class posix_self_iterator : public i_dir::iterator {
public:
    explicit posix_self_iterator(const std::string& path) {
        const size_t slash = path.find_last_of('/');
        name_ = Common::Utf8ToUtf16(slash == std::string::npos ? path : path.substr(slash + 1));
    }
    void next() override { record(Common::kErrorEndOfFile); }
    file_identifier* identifier() override { return failed() ? nullptr : new the_identifier(name_.c_str()); }
    const char16_t* name() override { return failed() ? nullptr : name_.c_str(); }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return failed() ? 0u : uint32_t(kKindDirectory); }

private:
    std::u16string name_;
};

}  // namespace

// path_text_ is built from path_, not from the moved-from parameter, which works because path_ is
// declared first.
posix_dir::posix_dir(std::string path) : path_(std::move(path)), path_text_(Common::Utf8ToUtf16(path_)) {}

const char16_t* posix_dir::path_text() { return path_text_.c_str(); }

bool posix_dir::entry_path(const char16_t* name, std::string& out) {
    const std::u16string entry = name ? name : u"";
    bool valid = !entry.empty() && entry != u"." && entry != u"..";
    // Without a slash the joined path can only name an entry directly in this folder: "a" in
    // "/srv/data" becomes "/srv/data/a".
    for (char16_t c : entry)
        if (c == u'/' || c == 0) valid = false;
    if (!valid) {
        record(Common::kErrorNotFound);
        return false;
    }
    out = path_ + "/" + Common::Utf16ToUtf8(entry);
    return true;
}

rio_file* posix_dir::open_mode(const char16_t* name, int mode) {
    std::string path;
    if (!entry_path(name, path)) return nullptr;
    Common::Error error;
    posix_file* file = posix_file::open(path, posix_file::open_mode(mode), &error);
    if (!file) {
        set_error(error);
        return nullptr;
    }
    clear_error();
    return file;
}

// The share flag has no effect in this class, nor has the security source given to create_file and
// create_dir.
i_file* posix_dir::open_file(const char16_t* name, bool) { return open_mode(name, posix_file::kRead); }
rio_file* posix_dir::open_file_for_update(const char16_t* name, bool) { return open_mode(name, posix_file::kUpdate); }
rio_file* posix_dir::create_file(const char16_t* name, bool, security_source*) {
    return open_mode(name, posix_file::kCreate);
}

rio_dir* posix_dir::open_dir(const char16_t* name) {
    std::string path;
    if (name && std::u16string(name) == u".") {
        path = path_;
    } else if (!entry_path(name, path)) {
        return nullptr;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        set_error(host_error(errno, Common::kErrorOpenFailed, "stat"));
        return nullptr;
    }
    // A plain file of that name is reported as not found.
    if (!S_ISDIR(info.st_mode)) {
        record(Common::kErrorNotFound);
        return nullptr;
    }
    clear_error();
    return new posix_dir(path);
}

void posix_dir::create_dir(const char16_t* name, security_source*) {
    std::string path;
    if (!entry_path(name, path)) return;
    // The process's umask takes bits off 0777.
    if (::mkdir(path.c_str(), 0777) != 0) {
        set_error(host_error(errno, Common::kErrorCreateFailed, "mkdir"));
        return;
    }
    clear_error();
}

void posix_dir::remove_dir(const char16_t* name) {
    std::string path;
    if (!entry_path(name, path)) return;
    // rmdir takes only an empty folder; one that still has entries stays and the error is stored.
    if (::rmdir(path.c_str()) != 0) {
        set_error(host_error(errno, Common::kErrorDeleteFailed, "rmdir"));
        return;
    }
    clear_error();
}

void posix_dir::delete_file(const char16_t* name) {
    std::string path;
    if (!entry_path(name, path)) return;
    // Removes a symbolic link itself, not its target.
    if (::unlink(path.c_str()) != 0) {
        set_error(host_error(errno, Common::kErrorDeleteFailed, "unlink"));
        return;
    }
    clear_error();
}

void posix_dir::move(const char16_t* source, const char16_t* target) {
    std::string from;
    std::string to;
    if (!entry_path(source, from) || !entry_path(target, to)) return;
    // Both names lie in this folder. rename replaces an existing target file without an error.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set_error(host_error(errno, Common::kErrorRenameFailed, "rename"));
        return;
    }
    clear_error();
}

i_dir::iterator* posix_dir::iterate_all() {
    clear_error();
    return new posix_dir_iterator(path_);
}

i_file* posix_dir::open_file(const file_identifier*, bool) { return unsupported_null<i_file>(); }
// A finished iterator gives a null name, which entry_path refuses as not found; a null iterator is
// answered as unsupported.
i_file* posix_dir::open_file(iterator* entry, bool share) {
    return entry ? open_file(entry->name(), share) : unsupported_null<i_file>();
}
i_dir* posix_dir::open_dir(const file_identifier*) { return unsupported_null<i_dir>(); }
i_dir* posix_dir::open_dir(iterator* entry) { return entry ? open_dir(entry->name()) : unsupported_null<i_dir>(); }
rio_dir* posix_dir::open_parent_dir(const char16_t**) { return unsupported_null<rio_dir>(); }
i_dir::iterator* posix_dir::iterate_identifier(const file_identifier*) { return unsupported_null<iterator>(); }
i_dir::iterator* posix_dir::iterate_name(const char16_t*) { return unsupported_null<iterator>(); }
i_dir::iterator* posix_dir::iterate_self() {
    struct stat info;
    if (::stat(path_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        set_error(host_error(errno ? errno : ENOTDIR, Common::kErrorNotFound, "stat"));
        return nullptr;
    }
    clear_error();
    return new posix_self_iterator(path_);
}
int posix_dir::relation(i_dir*) { return 2; }
int posix_dir::compare_names(const file_identifier*, const file_identifier*) { return 0; }
// Opening for write goes through the update mode, so both succeed and fail alike.
o_file* posix_dir::open_file_for_write(const char16_t* name, bool share) { return open_file_for_update(name, share); }
ro_file* posix_dir::open_file_for_write(const file_identifier*, bool) { return unsupported_null<ro_file>(); }
ro_file* posix_dir::open_file_for_write(iterator* entry, bool share) {
    return entry ? open_file_for_update(entry->name(), share) : unsupported_null<ro_file>();
}
rio_file* posix_dir::open_file_for_update(const file_identifier*, bool) { return unsupported_null<rio_file>(); }
rio_file* posix_dir::open_file_for_update(iterator* entry, bool share) {
    return entry ? open_file_for_update(entry->name(), share) : unsupported_null<rio_file>();
}
