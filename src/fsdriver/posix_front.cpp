// POSIX-style directories over a driver's directory objects.
#define WZT_SOURCE_ID 0x00F50109

#include "fsdriver/posix_front.h"

#include "fsdriver/objects.h"
#include "fsdriver/pumps.h"
#include "fsdriver/windows_front.h"

namespace FsDriver {

// Turns path strings into directory operations on a driver. ResolvePosixPath folds a name into an
// absolute path component by component; DriverPath applies it to the object's own path, and
// ResolveEntry splits the result into a parent directory and a leaf. A PosixDirReference stores
// the path, not an open directory, so operations look the directory up again when they run. Those
// that work on directory objects here take the DriverLock first, while directory removal and link
// creation hand a full path to the driver.
void ResolvePosixPath(std::u16string& base, const std::u16string& name) {
    size_t position = 0;
    if (!name.empty() && name[0] == u'/') {
        base = u"/";
        position = 1;
    }
    // Runs one round past the last separator: "a/" gives "a" and then an empty component, which is
    // skipped. An empty name leaves base as it was.
    while (position <= name.size()) {
        size_t end = name.find(u'/', position);
        if (end == std::u16string::npos) end = name.size();
        const std::u16string component = name.substr(position, end - position);
        position = end + 1;
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            const size_t slash = base.rfind(u'/');
            // Cutting at the last slash takes "/a/b" to "/a"; for "/a" that slash is at 0, and
            // base becomes the root instead of an empty string.
            if (slash == std::u16string::npos || slash == 0) base = u"/"; else base.resize(slash);
            continue;
        }
        if (base != u"/") base += u'/';
        base += component;
    }
}

bool IsPosixName(const char16_t* name) {
    if (!name || !*name) return false;
    const std::u16string text = name;
    return text != u"." && text != u".." && text.find(u'/') == std::u16string::npos;
}

int PosixPathRelation(const std::u16string& mine, const std::u16string& other) {
    const size_t p = mine.size(), q = other.size();
    if (q < p) return 2;
    // A match must end at a component border: "/a" against "/ab" finds no slash at index 1 or 2
    // and is unrelated, while "/a/b" has one at 2. The test at p - 1 lets the root through, whose
    // only character is the slash. Checking p < q first keeps other[p] inside the text.
    if (p < q && p > 0 && other[p - 1] != u'/' && other[p] != u'/') return 2;
    if (other.compare(0, p, mine) != 0) return 2;
    return p == q ? 0 : 1;
}

rio_dir* FileSystemDriverPosix::OpenRoot() { return new PosixDirReference(*this, u"/"); }
rio_dir* FileSystemDriverPosix::OpenPath(const char16_t* path) { return new PosixDirReference(*this, path ? path : u"/"); }

PosixDirReference::PosixDirReference(FileSystemDriver& driver, std::u16string path)
    : DriverDirectory(driver), path_(std::move(path)) {}

PosixDirReference::~PosixDirReference() = default;

// Raises the caller's code for a null or empty name, so each operation reports its own kind of
// failure. A name starting with "/" replaces the object's path; any other is applied to it.
std::u16string PosixDirReference::DriverPath(const char16_t* name, uint32_t code) const {
    if (!name || !*name) RaiseFileError(WZT_SITE(2), code);
    std::u16string full = path_;
    ResolvePosixPath(full, name);
    return full;
}

DirectoryObject* PosixDirReference::OpenOwnDirectory() { return driver_->ResolveDirectory(path_); }

// Needs the driver lock, which the callers here hold until the result is dropped. In "/a" the name
// "b/c" gives leaf "c" and parent "/a/b". For "/c" the slash is at 0, and the parent must be "/"
// since the text before it is empty.
PosixDirReference::Resolved PosixDirReference::ResolveEntry(const char16_t* name, uint32_t code) {
    const std::u16string full = DriverPath(name, code);
    const size_t slash = full.rfind(u'/');
    Resolved resolved;
    resolved.leaf = full.substr(slash + 1);
    const std::u16string parent = slash == 0 ? u"/" : full.substr(0, slash);
    resolved.directory = ReferencePtr<DirectoryObject>(driver_->ResolveDirectory(parent));
    return resolved;
}

rio_file* PosixDirReference::create_unbuffered_file(const char16_t* name) {
    if (!IsPosixName(name)) {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    return create_file(name, false, nullptr);
}


i_dir* PosixDirReference::open_dir(const file_identifier* id) {
    auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_dir(named->name());
}

// Only builds the new path; whether that directory exists shows when a later operation resolves
// it.
rio_dir* PosixDirReference::open_dir(const char16_t* name) {
    if (!name || !*name) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    std::u16string full = path_;
    ResolvePosixPath(full, name);
    clear_error();
    return new PosixDirReference(*driver_, full);
}

rio_dir* PosixDirReference::open_parent_dir(const char16_t** text) {
    if (!text || !*text) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    const std::u16string given = *text;
    const size_t slash = given.rfind(u'/');
    if (slash == std::u16string::npos) {
        clear_error();
        return new PosixDirReference(*driver_, path_);
    }
    // The slash stays in the part passed on, so "/x" opens "/" and not an empty name, which
    // open_dir would refuse. For "a/b/c" the parent is "a/b/" and the caller's pointer moves on by
    // 4 to "c".
    rio_dir* parent = open_dir(given.substr(0, slash + 1).c_str());
    if (parent) *text += slash + 1;
    return parent;
}

i_dir::iterator* PosixDirReference::iterate_name(const char16_t* name) {
    if (!IsPosixName(name)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return Framed<iterator*>(*this, nullptr, [&] {
        // Declared before the directory reference so that it is released after it: dropping a last
        // reference runs the DirectoryObject destructor, which changes the driver's LRU list and
        // count.
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(driver_->ResolveDirectory(path_));
        return MakeIteratorReference(*driver_, directory->OpenIteratorAtName(name));
    });
}

i_dir::iterator* PosixDirReference::iterate_self() {
    // The root has no entry in a parent directory to open an iterator on, so RootSelfIterator
    // answers for it.
    if (path_.size() <= 1) {
        clear_error();
        return new RootSelfIterator(u"/");
    }
    return Framed<iterator*>(*this, nullptr, [&] {
        const size_t slash = path_.rfind(u'/');
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> parent(driver_->ResolveDirectory(slash == 0 ? u"/" : path_.substr(0, slash)));
        return MakeIteratorReference(*driver_, parent->OpenIteratorAtName(path_.substr(slash + 1)));
    });
}

const char16_t* PosixDirReference::path_text() {
    if (path_ == u"/") return path_.c_str();
    // Built on first use and kept in the object, because the caller gets a bare pointer. path_
    // does not change after construction, so the copy stays right.
    if (pathWithSlash_.empty()) pathWithSlash_ = path_ + u"/";
    return pathWithSlash_.c_str();
}

int PosixDirReference::relation(i_dir* other) {
    if (!other) return 2;
    if (other == this) return 0;
    auto* posix = dynamic_cast<PosixDirReference*>(other);
    // Paths compare only within one driver; the same text on another volume names a different
    // directory.
    if (!posix || &posix->Driver() != driver_.Get()) return 2;
    return PosixPathRelation(path_, posix->Path());
}

void PosixDirReference::create_junction(const char16_t* name, const char16_t* target, uint32_t, uint32_t) {
    FramedVoid(*this, [&] {
        if (!target || !*target) RaiseFileError(WZT_SITE(6), Common::kErrorCreateFailed);
        // Only the link's own name is resolved; the target text goes to the driver as given, so a
        // relative target stays relative.
        driver_->SymlinkPath(DriverPath(name, Common::kErrorCreateFailed), target);
    });
}

void PosixDirReference::remove_dir(const char16_t* name) {
    FramedVoid(*this, [&] { driver_->RemoveDirectoryPath(DriverPath(name, Common::kErrorDeleteFailed)); });
}

void PosixDirReference::set_posix_value(const char16_t* name, uint32_t mode) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        entry.directory->SetMode(entry.leaf, mode);
    });
}

void PosixDirReference::set_posix_pair(const char16_t* name, uint32_t uid, uint32_t gid) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        entry.directory->SetOwner(entry.leaf, uid, gid);
    });
}

void PosixDirReference::create_posix_node(const char16_t* name, uint32_t kind, uint32_t mode, uint32_t major,
                                          uint32_t minor) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        entry.directory->CreateDeviceNode(entry.leaf, kind, mode, major, minor);
    });
}

void PosixDirReference::control(void* request) {
    if (!request) {
        record(Common::kErrorNotSupported);
        return;
    }
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        switch (static_cast<control_request*>(request)->tag) {
        case kControlNocacheDir:
            static_cast<nocache_dir_request*>(request)->dir = this;
            return;
        case kControlRestore: {
            auto* restore = static_cast<restore_request*>(request);
            // The entry is restored directly into this directory, so a path is refused here,
            // unlike in the security and entry time requests.
            if (!IsPosixName(restore->name)) RaiseFileError(WZT_SITE(8), Common::kErrorNotFound);
            ReferencePtr<DirectoryObject> directory(driver_->ResolveDirectory(path_));
            RestoreEntry(*driver_, *directory, restore->name, *restore);
            return;
        }
        case kControlSetSecurityBlocks: {
            auto* security = static_cast<set_security_blocks_request*>(request);
            Resolved entry = ResolveEntry(security->name, Common::kErrorOpenFailed);
            entry.directory->SetSecurity(entry.leaf, security->block, security->size);
            return;
        }
        case kControlSetEntryTimes: {
            auto* times = static_cast<entry_times_request*>(request);
            Resolved entry = ResolveEntry(times->path, Common::kErrorOpenFailed);
            entry.directory->SetTimes(entry.leaf, times->modification, times->creation, times->access);
            return;
        }
        case kControlBackup: {
            auto* backup = static_cast<backup_request*>(request);
            std::unique_ptr<IteratorObject> iterator;
            ReferencePtr<DirectoryObject> directory;
            // An identifier picks an entry of this directory. Without one the directory itself is
            // meant: the root goes with a null iterator, any other directory through its entry in
            // the parent, so "/a/b" opens "b" in "/a".
            if (backup->identifier) {
                directory = ReferencePtr<DirectoryObject>(driver_->ResolveDirectory(path_));
                iterator = directory->OpenIteratorAtIdentifier(IdentifierBytes(backup->identifier));
            } else if (path_.size() <= 1) {
                directory = ReferencePtr<DirectoryObject>(driver_->ResolveDirectory(path_));
            } else {
                const size_t slash = path_.rfind(u'/');
                directory = ReferencePtr<DirectoryObject>(driver_->ResolveDirectory(slash == 0 ? u"/" : path_.substr(0, slash)));
                iterator = directory->OpenIteratorAtName(path_.substr(slash + 1));
            }
            BackupEntry(*driver_, *directory, iterator.get(), *backup);
            return;
        }
        default:
            driver_->Control(request);
        }
    });
}

}  // namespace FsDriver
