// Windows-style directories over a driver's directory objects.
#define WZT_SOURCE_ID 0x00F50107

#include "fsdriver/windows_front.h"

#include <cstring>

#include "file/paths.h"
#include "fsdriver/objects.h"
#include "fsdriver/pumps.h"

namespace FsDriver {

namespace {

const char16_t kRootPath[] = u"C:\\";

const void* IdentifierBytes(const file_identifier* id) {
    auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) RaiseFileError(WZT_SITE(1), Common::kErrorOpenFailed);
    return named->data();
}

// Runs an operation in the common frame: out-of-memory handler, errors into
// the directory's last error, success clears it.
template <typename Result, typename Body>
Result Framed(file_object& object, Result none, Body body) {
    try {
        NewHandlerScope scope;
        Result result = body();
        object.clear_error();
        return result;
    } catch (const Common::Error& error) {
        object.set_error(error);
        return none;
    }
}

template <typename Body>
void FramedVoid(file_object& object, Body body) {
    Framed<int>(object, 0, [&] {
        body();
        return 0;
    });
}

}  // namespace

std::u16string ToDriverPath(const std::u16string& windowsPath) {
    if (windowsPath.size() <= 3) return u"/";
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
    : windows_dir(std::move(path)), driver_(&driver) {}

WindowsDirReference::~WindowsDirReference() = default;

DirectoryObject* WindowsDirReference::OpenDirectoryOfPath(const std::u16string& path) {
    if (path.empty() || path[0] != u'C') RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
    return driver_->ResolveDirectory(ToDriverPath(path));
}

WindowsDirReference::Resolved WindowsDirReference::ResolveEntry(const char16_t* name, uint32_t code) {
    std::u16string full;
    if (!name || !make_path(full, name, false) || full.empty()) RaiseFileError(WZT_SITE(3), code);
    if (full.back() == u'\\') full.pop_back();
    const size_t slash = full.rfind(u'\\');
    if (slash == std::u16string::npos) RaiseFileError(WZT_SITE(4), code);
    Resolved resolved;
    resolved.leaf = full.substr(slash + 1);
    resolved.directory = ReferencePtr<DirectoryObject>(OpenDirectoryOfPath(full.substr(0, slash + 1)));
    return resolved;
}

std::u16string WindowsDirReference::DriverPath(const char16_t* name, uint32_t code) const {
    std::u16string full;
    if (!name || !make_path(full, name, false) || full.empty() || full[0] != u'C') RaiseFileError(WZT_SITE(5), code);
    return ToDriverPath(full);
}

// ---- opening files ---------------------------------------------------------------------

FileReference* WindowsDirReference::OpenByName(const char16_t* name, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        return MakeFileReference(*driver_, entry.directory->OpenFile(entry.leaf), write, share);
    });
}

FileReference* WindowsDirReference::OpenById(const file_identifier* id, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        if (!id) RaiseFileError(WZT_SITE(6), Common::kErrorOpenFailed);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeFileReference(*driver_, directory->OpenFileByIdentifier(IdentifierBytes(id)), write, share);
    });
}

FileReference* WindowsDirReference::OpenAtIterator(iterator* entry, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        auto* reference = dynamic_cast<IteratorReference*>(entry);
        if (!reference || &reference->Driver() != driver_.Get() || !reference->Object())
            RaiseFileError(WZT_SITE(7), Common::kErrorOpenFailed);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeFileReference(*driver_, directory->OpenFileAtIterator(*reference->Object()), write, share);
    });
}

i_file* WindowsDirReference::open_file(const file_identifier* id, bool share) { return OpenById(id, share, false); }
i_file* WindowsDirReference::open_file(iterator* entry, bool share) { return OpenAtIterator(entry, share, false); }
i_file* WindowsDirReference::open_file(const char16_t* name, bool share) { return OpenByName(name, share, false); }
o_file* WindowsDirReference::open_file_for_write(const char16_t* name, bool share) { return OpenByName(name, share, true); }
ro_file* WindowsDirReference::open_file_for_write(const file_identifier* id, bool share) { return OpenById(id, share, true); }
ro_file* WindowsDirReference::open_file_for_write(iterator* entry, bool share) { return OpenAtIterator(entry, share, true); }
rio_file* WindowsDirReference::open_file_for_update(const file_identifier* id, bool share) { return OpenById(id, share, true); }
rio_file* WindowsDirReference::open_file_for_update(iterator* entry, bool share) { return OpenAtIterator(entry, share, true); }
rio_file* WindowsDirReference::open_file_for_update(const char16_t* name, bool share) { return OpenByName(name, share, true); }

rio_file* WindowsDirReference::create_file(const char16_t* name, bool share, security_source*) {
    return Framed<rio_file*>(*this, nullptr, [&]() -> rio_file* {
        DriverLock lock(*driver_);
        try {
            Resolved entry = ResolveEntry(name, Common::kErrorCreateFailed);
            return MakeFileReference(*driver_, entry.directory->CreateFile(entry.leaf), true, share);
        } catch (const Common::Error& error) {
            // A missing parent directory is a failed creation.
            if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(8), Common::kErrorCreateFailed);
            throw;
        }
    });
}

rio_file* WindowsDirReference::create_unbuffered_file(const char16_t* name) {
    if (!name || !is_valid_name(name)) {
        record(Common::kErrorNotSupported);
        return nullptr;
    }
    return create_file(name, false, nullptr);
}

uint32_t WindowsDirReference::sector_size() { return driver_->SectorSize(); }

// ---- directories ---------------------------------------------------------------------------

rio_dir* WindowsDirReference::open_dir(const char16_t* name) {
    std::u16string full;
    if (!name || !make_path(full, name, false)) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    if (full.empty()) full = kRootPath;
    if (full[0] != u'C') {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    clear_error();
    return new WindowsDirReference(*driver_, full);
}

i_dir* WindowsDirReference::open_dir(iterator* entry) {
    const char16_t* name = entry && entry->ok() ? entry->name() : nullptr;
    if (!name) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return open_dir(name);
}

i_dir::iterator* WindowsDirReference::iterate_identifier(const file_identifier* id) {
    if (!id) {
        record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return Framed<iterator*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeIteratorReference(*driver_, directory->OpenIteratorAtIdentifier(IdentifierBytes(id)));
    });
}

i_dir::iterator* WindowsDirReference::iterate_name(const char16_t* name) {
    return Framed<iterator*>(*this, nullptr, [&] {
        std::u16string full;
        if (!name || !is_valid_name(name) || !make_path(full, name, false) || full.empty())
            RaiseFileError(WZT_SITE(9), Common::kErrorOpenFailed);
        if (full.back() == u'\\') full.pop_back();
        const std::u16string leaf = full.substr(full.rfind(u'\\') + 1);
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeIteratorReference(*driver_, directory->OpenIteratorAtName(leaf));
    });
}

i_dir::iterator* WindowsDirReference::iterate_all() {
    return Framed<iterator*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
        return MakeIteratorReference(*driver_, directory->OpenIterator());
    });
}

i_dir::iterator* WindowsDirReference::iterate_self() {
    if (path().size() <= 4) {
        clear_error();
        return new WindowsRootSelfIterator;
    }
    return Framed<iterator*>(*this, nullptr, [&] {
        std::u16string own = path();
        own.pop_back();
        const size_t slash = own.rfind(u'\\');
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> parent(OpenDirectoryOfPath(own.substr(0, slash + 1)));
        return MakeIteratorReference(*driver_, parent->OpenIteratorAtName(own.substr(slash + 1)));
    });
}

int WindowsDirReference::relation(i_dir* other) {
    if (!other) return 2;
    if (other == this) return 0;
    const char16_t* otherText = other->path_text();
    std::u16string mine = path();
    std::u16string theirs = otherText ? otherText : u"";
    driver_->NormalizeName(mine);
    driver_->NormalizeName(theirs);
    if (theirs.size() < mine.size() || theirs.compare(0, mine.size(), mine) != 0) return 2;
    return theirs.size() == mine.size() ? 0 : 1;
}

int WindowsDirReference::compare_names(const file_identifier* a, const file_identifier* b) {
    auto* first = dynamic_cast<const the_identifier*>(a);
    auto* second = dynamic_cast<const the_identifier*>(b);
    if (!first || !second || !first->data() || !second->data()) return 1;
    return driver_->CompareNames(first->data(), second->data());
}

void WindowsDirReference::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    uint64_t t = 0, f = 0, a = 0;
    const bool done = Framed<bool>(*this, false, [&] {
        DriverLock lock(*driver_);
        driver_->GetSpace(t, f, a);
        return true;
    });
    if (!done) t = f = a = 0;
    if (total) *total = t;
    if (free) *free = f;
    if (available) *available = a;
}

void WindowsDirReference::volume_label(char16_t* buffer, uint32_t size) {
    if (path().size() != 3) {
        record(Common::kErrorNotSupported);
        if (size && buffer) buffer[0] = 0;
        return;
    }
    if (size == 0 || !buffer) {
        clear_error();
        return;
    }
    buffer[0] = 0;
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        std::u16string label = driver_->GetLabel();
        if (label.size() > size - 1) label.resize(size - 1);
        std::memcpy(buffer, label.c_str(), (label.size() + 1) * sizeof(char16_t));
    });
}

// ---- changes ------------------------------------------------------------------------------------

void WindowsDirReference::delete_file(const char16_t* name) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorDeleteFailed);
        entry.directory->DeleteFile(entry.leaf);
    });
}

void WindowsDirReference::move(const char16_t* source, const char16_t* target) {
    FramedVoid(*this, [&] {
        driver_->MovePath(DriverPath(source, Common::kErrorRenameFailed), DriverPath(target, Common::kErrorRenameFailed));
    });
}

void WindowsDirReference::create_hard_link(const char16_t* new_name, const char16_t* existing) {
    FramedVoid(*this, [&] {
        driver_->LinkPath(DriverPath(new_name, Common::kErrorCreateFailed), DriverPath(existing, Common::kErrorCreateFailed));
    });
}

void WindowsDirReference::create_dir(const char16_t* name, security_source*) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        try {
            Resolved entry = ResolveEntry(name, Common::kErrorCreateFailed);
            entry.directory->CreateDirectory(entry.leaf);
        } catch (const Common::Error& error) {
            if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(10), Common::kErrorCreateFailed);
            throw;
        }
    });
}

void WindowsDirReference::remove_dir(const char16_t* name) {
    FramedVoid(*this, [&] {
        std::u16string full;
        if (!name || !make_path(full, name, false) || full.size() <= 4) RaiseFileError(WZT_SITE(11), Common::kErrorDeleteFailed);
        driver_->RemoveDirectoryPath(DriverPath(name, Common::kErrorDeleteFailed));
    });
}

void WindowsDirReference::set_attributes(const char16_t* name, uint32_t attributes) {
    FramedVoid(*this, [&] {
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
        DriverLock lock(*driver_);
        switch (static_cast<control_request*>(request)->tag) {
        case kControlNocacheDir:
            static_cast<nocache_dir_request*>(request)->dir = this;
            return;
        case kControlMakeSpecial:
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
            BackupEntry(*driver_, *directory, iterator.get(), *backup);
            return;
        }
        case kControlRestore: {
            auto* restore = static_cast<restore_request*>(request);
            std::u16string full;
            if (!restore->name || !is_valid_name(restore->name) || !make_path(full, restore->name, false))
                RaiseFileError(WZT_SITE(15), Common::kErrorNotFound);
            if (full.back() == u'\\') full.pop_back();
            ReferencePtr<DirectoryObject> directory(OpenDirectoryOfPath(path()));
            RestoreEntry(*driver_, *directory, full.substr(full.rfind(u'\\') + 1), *restore);
            return;
        }
        default:
            driver_->Control(request);
        }
    });
}

// ---- the root's own entry ----------------------------------------------------------------------

void WindowsRootSelfIterator::next() {
    if (ok()) record(Common::kErrorNotSupported);
}

file_identifier* WindowsRootSelfIterator::identifier() { return new the_identifier(nullptr); }

}  // namespace FsDriver
