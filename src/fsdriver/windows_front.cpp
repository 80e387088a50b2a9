// Windows-style directories over a driver's directory objects.
#define WZT_SOURCE_ID 0x00F50107

#include "fsdriver/windows_front.h"

#include "file/paths.h"
#include "fsdriver/objects.h"
#include "fsdriver/pumps.h"

namespace FsDriver {

namespace {

// The base for relative paths in OpenPath and the fallback in open_dir. Its final backslash
// matters: the size tests below count on the root being exactly three characters long.
const char16_t kRootPath[] = u"C:\\";

}  // namespace

std::u16string ToDriverPath(const std::u16string& windowsPath) {
    // Three characters or fewer is the root. The test also protects the substr below, whose start
    // of 2 and length of size minus 3 need a longer text.
    if (windowsPath.size() <= 3) return u"/";
    // Cuts off the drive and colon in front and one character at the end. "C:\BOOT\GRUB\" has 13
    // characters, so 10 are taken from index 2, giving "\BOOT\GRUB". The last character goes
    // without a look, so the path must end in a backslash; "C:\A" would come out as "/".
    std::u16string path = windowsPath.substr(2, windowsPath.size() - 3);
    for (char16_t& c : path)
        if (c == u'\\') c = u'/';
    return path;
}

rio_dir* FileSystemDriverWindows::OpenRoot() { return new WindowsDirReference(*this, kRootPath); }

rio_dir* FileSystemDriverWindows::OpenPath(const char16_t* path) {
    std::u16string full;
    if (!make_full_path(kRootPath, full, path, false)) return nullptr;
    return new WindowsDirReference(*this, full);
}

WindowsDirReference::WindowsDirReference(FileSystemDriver& driver, std::u16string path)
    : DriverDirectory(driver, std::move(path)) {}

WindowsDirReference::~WindowsDirReference() = default;

// Turns a directory path with a final backslash into the driver's object. The drive test is for a
// capital C alone. Callers here wrap the result at once in a ReferencePtr, which holds a reference
// while they use it.
DirectoryObject* WindowsDirReference::OpenDirectoryOfPath(const std::u16string& path) {
    if (path.empty() || path[0] != u'C') RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
    return driver_->ResolveDirectory(ToDriverPath(path));
}

// Splits a name into its parent directory and last part: "C:\BOOT\GRUB\" loses its final
// backslash, then yields the leaf "GRUB" and the directory "C:\BOOT\". The root becomes "C:", has
// no backslash left and is refused. Bad names raise the caller's code, so each operation reports
// its own kind of failure.
WindowsDirReference::Resolved WindowsDirReference::ResolveEntry(const char16_t* name, uint32_t code) {
    std::u16string full;
    if (!name || !make_path(full, name, false) || full.empty()) RaiseFileError(WZT_SITE(3), code);
    if (full.back() == u'\\') full.pop_back();
    const size_t slash = full.rfind(u'\\');
    if (slash == std::u16string::npos) RaiseFileError(WZT_SITE(4), code);
    Resolved resolved;
    resolved.leaf = full.substr(slash + 1);
    // The backslash stays on the parent path because ToDriverPath drops the last character.
    resolved.directory = ReferencePtr<DirectoryObject>(OpenDirectoryOfPath(full.substr(0, slash + 1)));
    return resolved;
}

// Works on text alone and opens nothing. It tests the drive itself, since its result goes to the
// driver without passing through OpenDirectoryOfPath.
std::u16string WindowsDirReference::DriverPath(const char16_t* name, uint32_t code) const {
    std::u16string full;
    if (!name || !make_path(full, name, false) || full.empty() || full[0] != u'C') RaiseFileError(WZT_SITE(5), code);
    return ToDriverPath(full);
}

// ---- files ---------------------------------------------------------------------------------

rio_file* WindowsDirReference::create_unbuffered_file(const char16_t* name) {
    // The error is recorded and null returned instead of raising, because no Framed wrapper stands
    // around this method to catch an exception.
    if (!name || !is_valid_name(name)) {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    return create_file(name, false, nullptr);
}

// ---- directories ---------------------------------------------------------------------------

rio_dir* WindowsDirReference::open_dir(const char16_t* name) {
    std::u16string full;
    if (!name || !make_path(full, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // An empty result opens the root; this also makes the look at the first character below valid.
    if (full.empty()) full = kRootPath;
    if (full[0] != u'C') {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    // Drops an error left by an earlier call, so that success is not mistaken for failure. The
    // directory is not looked up, so a missing one shows only when the new handle is used.
    clear_error();
    return new WindowsDirReference(*driver_, full);
}

i_dir::iterator* WindowsDirReference::iterate_name(const char16_t* name) {
    return Framed<iterator*>(*this, nullptr, [&] {
        std::u16string full;
        if (!name || !is_valid_name(name) || !make_path(full, name, false) || full.empty())
            RaiseFileError(WZT_SITE(9), Common::kErrorOpenFailed);
        if (full.back() == u'\\') full.pop_back();
        // Without a backslash rfind gives npos, and npos plus one wraps to 0, so the whole text is
        // the leaf. The leaf is then looked up in this handle's own directory.
        const std::u16string leaf = full.substr(full.rfind(u'\\') + 1);
        // Declared before the directory reference: destructors run in reverse order, so the
        // reference is given back while the lock is still held.
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeIteratorReference(*driver_, directory->OpenIteratorAtName(leaf));
    });
}

i_dir::iterator* WindowsDirReference::iterate_self() {
    // The shortest path below the root, such as "C:\A\", has five characters. The root has no
    // parent to be listed in, so it gets an iterator of its own and the driver is not asked.
    if (path().size() <= 4) {
        clear_error();
        return new RootSelfIterator(u"C:");
    }
    return Framed<iterator*>(*this, nullptr, [&] {
        // Finds this directory as an entry of its parent: "C:\BOOT\GRUB\" becomes the parent
        // "C:\BOOT\" and the name "GRUB".
        std::u16string own = path();
        own.pop_back();
        const size_t slash = own.rfind(u'\\');
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> parent(OpenDirectoryOfPath(own.substr(0, slash + 1)));
        return MakeIteratorReference(*driver_, parent->OpenIteratorAtName(own.substr(slash + 1)));
    });
}

// Answers 0 for the same directory, 1 when the other lies below this one, and 2 otherwise, also
// when the other is a parent of this one.
int WindowsDirReference::relation(i_dir* other) {
    if (!other) return 2;
    if (other == this) return 0;
    const char16_t* otherText = other->path_text();
    std::u16string mine = path();
    std::u16string theirs = otherText ? otherText : u"";
    driver_->NormalizeName(mine);
    driver_->NormalizeName(theirs);
    // A plain prefix test is enough because directory paths end in a backslash: "C:\BOOT\" is no
    // prefix of "C:\BOOTX\".
    if (theirs.size() < mine.size() || theirs.compare(0, mine.size(), mine) != 0) return 2;
    return theirs.size() == mine.size() ? 0 : 1;
}

// ---- changes ------------------------------------------------------------------------------------

void WindowsDirReference::remove_dir(const char16_t* name) {
    FramedVoid(*this, [&] {
        std::u16string full;
        // Refuses the root before the driver is asked to remove anything.
        if (!name || !make_path(full, name, false) || full.size() <= 4) RaiseFileError(WZT_SITE(11), Common::kErrorDeleteFailed);
        driver_->RemoveDirectoryPath(DriverPath(name, Common::kErrorDeleteFailed));
    });
}

void WindowsDirReference::set_attributes(const char16_t* name, uint32_t attributes) {
    FramedVoid(*this, [&] {
        // Taken before ResolveEntry, which already opens a directory through the driver.
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        entry.directory->SetAttributes(entry.leaf, attributes);
    });
}

void WindowsDirReference::control(void* request) {
    if (!request) {
        record(Common::kErrorNotSupported);
        return;
    }
    FramedVoid(*this, [&] {
        // Held over the whole switch, as BackupEntry and RestoreEntry must be called with the
        // driver lock held.
        DriverLock lock(*driver_);
        switch (static_cast<control_request*>(request)->tag) {
        case kControlNocacheDir:
            static_cast<nocache_dir_request*>(request)->dir = this;
            return;
        case kControlMakeSpecial:
            // Only a handle on "C:\" itself, three characters, may pass this request on.
            if (path().size() != 3) RaiseFileError(WZT_SITE(12), Common::kErrorNotSupported);
            driver_->Control(request);
            return;
        case kControlSetShortName: {
            auto* names = static_cast<::short_name_request*>(request);
            if (!names->name || !names->short_name || !is_valid_name(names->name) || !is_valid_name(names->short_name))
                RaiseFileError(WZT_SITE(13), Common::kErrorRenameFailed);
            std::u16string full;
            if (!make_path(full, names->name, false) || full.empty()) RaiseFileError(WZT_SITE(14), Common::kErrorRenameFailed);
            if (full.back() == u'\\') full.pop_back();
            ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
            directory->SetShortName(full.substr(full.rfind(u'\\') + 1), names->short_name);
            // Cached paths may have been resolved through the old short name, so they are dropped
            // after the change.
            driver_->ClearPathCache();
            return;
        }
        case kControlSetSecurityBlocks: {
            auto* security = static_cast<set_security_blocks_request*>(request);
            Resolved entry = ResolveEntry(security->name, Common::kErrorOpenFailed);
            entry.directory->SetSecurity(entry.leaf, security->block, security->size);
            return;
        }
        case kControlBackup: {
            auto* backup = static_cast<backup_request*>(request);
            std::unique_ptr<IteratorObject> iterator;
            ReferencePtr<DirectoryObject> directory;
            // Three ways to choose the entry: an identifier is looked up in this directory; the
            // root is passed without an iterator, having no parent; any other directory is found
            // by name in its parent.
            if (backup->identifier) {
                directory = ReferencePtr<DirectoryObject>(OpenDirectoryOfPath(path()));
                iterator = directory->OpenIteratorAtIdentifier(IdentifierBytes(backup->identifier));
            } else if (path().size() <= 3) {
                directory = ReferencePtr<DirectoryObject>(OpenDirectoryOfPath(path()));
            } else {
                std::u16string own = path();
                own.pop_back();
                const size_t slash = own.rfind(u'\\');
                directory = ReferencePtr<DirectoryObject>(OpenDirectoryOfPath(own.substr(0, slash + 1)));
                iterator = directory->OpenIteratorAtName(own.substr(slash + 1));
            }
            // The iterator and the directory reference live until the call returns, which matters
            // because the pump lets go of the driver lock while the caller's streams work.
            BackupEntry(*driver_, *directory, iterator.get(), *backup);
            return;
        }
        case kControlRestore: {
            auto* restore = static_cast<restore_request*>(request);
            std::u16string full;
            if (!restore->name || !is_valid_name(restore->name) || !make_path(full, restore->name, false))
                RaiseFileError(WZT_SITE(15), Common::kErrorNotFound);
            if (full.back() == u'\\') full.pop_back();
            // The restored entry goes into this handle's own directory; only the last part of the
            // full path is used as its name.
            ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
            RestoreEntry(*driver_, *directory, full.substr(full.rfind(u'\\') + 1), *restore);
            return;
        }
        default:
            driver_->Control(request);
        }
    });
}

}  // namespace FsDriver
