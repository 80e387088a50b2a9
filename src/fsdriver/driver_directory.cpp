// The operations both front ends' directories share.
#define WZT_SOURCE_ID 0x00F5010A

#include "fsdriver/driver_directory.h"

#include <cstring>

namespace FsDriver {

// Opens, creates, lists, moves and deletes entries of a driver's directory for both front ends,
// and returns file and iterator references tied to that driver. A typical operation runs inside
// Framed, takes the DriverLock, gets a directory object from ResolveEntry or OpenOwnDirectory, and
// wraps what that object opens with MakeFileReference or MakeIteratorReference. A Common::Error
// raised on that path unwinds to Framed, which stores it as the handle's last error and returns
// the fallback value. Checks made before the frame call record themselves. The open_file family
// only picks a write flag and funnels into OpenByName, OpenById or OpenAtIterator.
const void* IdentifierBytes(const file_identifier* id) {
    auto* named = dynamic_cast<const the_identifier*>(id);
    if (!named) RaiseFileError(WZT_SITE(1), Common::kErrorOpenFailed);
    return named->data();
}

template <typename PlatformDir>
FileReference* DriverDirectory<PlatformDir>::OpenByName(const char16_t* name, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        // Declared before the resolved entry, so the directory reference is dropped while the
        // driver is still locked; on an error both are gone before Framed stores it.
        DriverLock lock(*driver_);
        Resolved entry = ResolveEntry(name, Common::kErrorOpenFailed);
        // MakeFileReference takes write before share, the reverse of this method's own parameters;
        // both are bool, so a swap would compile silently.
        return MakeFileReference(*driver_, entry.directory->OpenFile(entry.leaf), write, share);
    });
}

template <typename PlatformDir>
FileReference* DriverDirectory<PlatformDir>::OpenById(const file_identifier* id, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        if (!id) RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenOwnDirectory());
        // IdentifierBytes raises for an identifier of a foreign type, so nothing is opened in that
        // case.
        return MakeFileReference(*driver_, directory->OpenFileByIdentifier(IdentifierBytes(id)), write, share);
    });
}

template <typename PlatformDir>
FileReference* DriverDirectory<PlatformDir>::OpenAtIterator(i_dir::iterator* entry, bool share, bool write) {
    return Framed<FileReference*>(*this, nullptr, [&] {
        // Only an iterator of this same driver points into its directories.
        auto* reference = dynamic_cast<IteratorReference*>(entry);
        // A null entry also ends here, because dynamic_cast turns it into a null reference. The
        // driver comparison must come before Object() is used below, since the position it holds
        // has meaning only to the driver that made it.
        if (!reference || &reference->Driver() != driver_.Get() || !reference->Object())
            RaiseFileError(WZT_SITE(3), Common::kErrorOpenFailed);
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenOwnDirectory());
        return MakeFileReference(*driver_, directory->OpenFileAtIterator(*reference->Object()), write, share);
    });
}

template <typename PlatformDir>
i_file* DriverDirectory<PlatformDir>::open_file(const file_identifier* id, bool share) {
    return OpenById(id, share, false);
}
template <typename PlatformDir>
i_file* DriverDirectory<PlatformDir>::open_file(i_dir::iterator* entry, bool share) {
    return OpenAtIterator(entry, share, false);
}
template <typename PlatformDir>
i_file* DriverDirectory<PlatformDir>::open_file(const char16_t* name, bool share) {
    return OpenByName(name, share, false);
}
template <typename PlatformDir>
o_file* DriverDirectory<PlatformDir>::open_file_for_write(const char16_t* name, bool share) {
    return OpenByName(name, share, true);
}
template <typename PlatformDir>
ro_file* DriverDirectory<PlatformDir>::open_file_for_write(const file_identifier* id, bool share) {
    return OpenById(id, share, true);
}
template <typename PlatformDir>
ro_file* DriverDirectory<PlatformDir>::open_file_for_write(i_dir::iterator* entry, bool share) {
    return OpenAtIterator(entry, share, true);
}
// Opening for update and opening for write both pass write as true; they differ only in the
// interface through which the caller sees the FileReference.
template <typename PlatformDir>
rio_file* DriverDirectory<PlatformDir>::open_file_for_update(const file_identifier* id, bool share) {
    return OpenById(id, share, true);
}
template <typename PlatformDir>
rio_file* DriverDirectory<PlatformDir>::open_file_for_update(i_dir::iterator* entry, bool share) {
    return OpenAtIterator(entry, share, true);
}
template <typename PlatformDir>
rio_file* DriverDirectory<PlatformDir>::open_file_for_update(const char16_t* name, bool share) {
    return OpenByName(name, share, true);
}

template <typename PlatformDir>
rio_file* DriverDirectory<PlatformDir>::create_file(const char16_t* name, bool share, security_source*) {
    return Framed<rio_file*>(*this, nullptr, [&]() -> rio_file* {
        DriverLock lock(*driver_);
        // The try block sits inside the lock and covers both the lookup and the creation, so a
        // not-found error from either becomes a creation failure. Other codes are rethrown
        // unchanged for Framed to store.
        try {
            Resolved entry = ResolveEntry(name, Common::kErrorCreateFailed);
            return MakeFileReference(*driver_, entry.directory->CreateFile(entry.leaf), true, share);
        } catch (const Common::Error& error) {
            // A missing parent directory is a failed creation.
            if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(4), Common::kErrorCreateFailed);
            throw;
        }
    });
}

// Runs without a frame, so this method itself neither clears nor sets the last error.
template <typename PlatformDir>
uint32_t DriverDirectory<PlatformDir>::sector_size() {
    return driver_->SectorSize();
}

// Uses nothing but the entry's name, which is looked up again in this directory. Unlike
// OpenAtIterator it does not require an iterator of the same driver: an entry called "a" from
// elsewhere opens this directory's own "a".
template <typename PlatformDir>
i_dir* DriverDirectory<PlatformDir>::open_dir(i_dir::iterator* entry) {
    const char16_t* name = entry && entry->ok() ? entry->name() : nullptr;
    if (!name) {
        this->record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return this->open_dir(name);
}

template <typename PlatformDir>
i_dir::iterator* DriverDirectory<PlatformDir>::iterate_identifier(const file_identifier* id) {
    // Null is recorded by hand because the frame has not been entered yet; an identifier of the
    // wrong type is caught later by IdentifierBytes inside it.
    if (!id) {
        this->record(Common::kErrorOpenFailed);
        return nullptr;
    }
    return Framed<i_dir::iterator*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenOwnDirectory());
        return MakeIteratorReference(*driver_, directory->OpenIteratorAtIdentifier(IdentifierBytes(id)));
    });
}

template <typename PlatformDir>
i_dir::iterator* DriverDirectory<PlatformDir>::iterate_all() {
    return Framed<i_dir::iterator*>(*this, nullptr, [&] {
        DriverLock lock(*driver_);
        ReferencePtr<DirectoryObject> directory(OpenOwnDirectory());
        return MakeIteratorReference(*driver_, directory->OpenIterator());
    });
}

// Returns 1 when either side is null, of a foreign type or without data, and gives the same 1 with
// the arguments swapped. Read that result as "not the same name", not as an ordering.
template <typename PlatformDir>
int DriverDirectory<PlatformDir>::compare_names(const file_identifier* a, const file_identifier* b) {
    auto* first = dynamic_cast<const the_identifier*>(a);
    auto* second = dynamic_cast<const the_identifier*>(b);
    if (!first || !second || !first->data() || !second->data()) return 1;
    return driver_->CompareNames(first->data(), second->data());
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    uint64_t t = 0, f = 0, a = 0;
    // The bool result is the only way to tell here whether GetSpace finished, since Framed
    // swallows the error after storing it.
    const bool done = Framed<bool>(*this, false, [&] {
        DriverLock lock(*driver_);
        driver_->GetSpace(t, f, a);
        return true;
    });
    // Clears values GetSpace may have written before failing, so callers see three zeros and not a
    // partial answer. Null output pointers are skipped below.
    if (!done) t = f = a = 0;
    if (total) *total = t;
    if (free) *free = f;
    if (available) *available = a;
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::volume_label(char16_t* buffer, uint32_t size) {
    if (!IsVolumeRoot()) {
        this->record(Common::kErrorNotSupported);
        if (size && buffer) buffer[0] = 0;
        return;
    }
    // An empty buffer at the root counts as success, and leaving here keeps size - 1 below from
    // wrapping around.
    if (size == 0 || !buffer) {
        this->clear_error();
        return;
    }
    // Terminated before the driver is asked, so a failure leaves an empty string in the buffer.
    buffer[0] = 0;
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        std::u16string label = driver_->GetLabel();
        // The size counts char16_t units including the terminator. With size 4 the label "BACKUP"
        // is cut to "BAC", and the copy moves 4 units, 8 bytes.
        if (label.size() > size - 1) label.resize(size - 1);
        std::memcpy(buffer, label.c_str(), (label.size() + 1) * sizeof(char16_t));
    });
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::delete_file(const char16_t* name) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        // The delete code covers only a name that cannot be resolved; an error raised by
        // DeleteFile keeps its own code.
        Resolved entry = ResolveEntry(name, Common::kErrorDeleteFailed);
        entry.directory->DeleteFile(entry.leaf);
    });
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::move(const char16_t* source, const char16_t* target) {
    FramedVoid(*this, [&] {
        // Both names are converted before MovePath starts, so a bad source or target fails with
        // nothing moved. No DriverLock is taken at this level, unlike in delete_file.
        driver_->MovePath(DriverPath(source, Common::kErrorRenameFailed), DriverPath(target, Common::kErrorRenameFailed));
    });
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::create_hard_link(const char16_t* new_name, const char16_t* existing) {
    FramedVoid(*this, [&] {
        // The new name goes first and the existing one second, in this method's parameters and in
        // LinkPath alike.
        driver_->LinkPath(DriverPath(new_name, Common::kErrorCreateFailed), DriverPath(existing, Common::kErrorCreateFailed));
    });
}

template <typename PlatformDir>
void DriverDirectory<PlatformDir>::create_dir(const char16_t* name, security_source*) {
    FramedVoid(*this, [&] {
        DriverLock lock(*driver_);
        // Follows the same translation as create_file: not found becomes a creation failure, with
        // a separate site number to tell the two apart.
        try {
            Resolved entry = ResolveEntry(name, Common::kErrorCreateFailed);
            entry.directory->CreateDirectory(entry.leaf);
        } catch (const Common::Error& error) {
            if (error.GetCode() == Common::kErrorNotFound) RaiseFileError(WZT_SITE(5), Common::kErrorCreateFailed);
            throw;
        }
    });
}

// The iterator stays on its single entry, so name() still gives the root afterwards. When ok() is
// already false nothing is recorded, and the earlier state is kept.
void RootSelfIterator::next() {
    if (ok()) record(Common::kErrorNotSupported);
}

// Each call makes a new identifier with no data behind it, which compare_names reports as 1 even
// against another root identifier.
file_identifier* RootSelfIterator::identifier() { return new the_identifier(nullptr); }

// The two front ends.
template class DriverDirectory<rio_dir>;
// The template bodies are defined in this source file, so a further front end needs its own
// instantiation here or its methods will not link.
template class DriverDirectory<windows_dir>;

}  // namespace FsDriver
