/*
 * Carries one file-system object at a time across two mounted partitions as a small state machine
 * driven by its result code. Execute sends a new object to BeforeExecute, which captures metadata
 * and makes the destination folder, then to Work, which does the step of its kind, and finally to
 * AfterExecute, which applies the metadata at the destination. The phases share the result code,
 * the flag that says a result was set during this step, and the captured metadata, so their order
 * matters. MakeMover picks the class from the source entry's kind and attributes, while hard links
 * come from a factory of their own.
 */
#include "da_api/split_merge/movers.h"

#include <new>

#include "common/error.h"

namespace parter_operation {

namespace {


struct security_request {   // "GRSQ": the answer is a buffer the caller frees with delete[]
    uint32_t tag;
    void* buffer;
    uint32_t size;
};

// Metadata requests may be refused by a file system; that is not a failure
// of the move.
void Drop(file_object& object) { Common::DropError(object.take_error()); }

}  // namespace

// Reaching the end is itself recorded as a failure carrying the end-of-file code, so an iterator
// that is still ok has not finished and gives false, as a null one does.
bool ListedToTheEnd(const i_dir::iterator* it) {
    return it && it->failed() && it->last_error().Code() == Common::kErrorEndOfFile;
}

MoverObjectBase::MoverObjectBase(Mounter& source, Mounter& destination, std::u16string sourceDirectory,
                                 std::u16string sourceName, std::u16string destinationDirectory,
                                 std::u16string destinationName)
    : source_(source),
      destination_(destination),
      sourceDirectory_(std::move(sourceDirectory)),
      sourceName_(std::move(sourceName)),
      destinationDirectory_(std::move(destinationDirectory)),
      destinationName_(std::move(destinationName)) {}

// Works on a copy so the stored directory stays as given; the source mounter adds its own
// separator.
std::u16string MoverObjectBase::SourceDir() {
    std::u16string dir = sourceDirectory_;
    source_.AppendSeparator(dir);
    return dir;
}

std::u16string MoverObjectBase::DestinationDir() {
    std::u16string dir = destinationDirectory_;
    destination_.AppendSeparator(dir);
    return dir;
}

// A folder object that came back but is not ok is treated like a missing one, so callers need only
// a null check and can return false at once, with the result already set.
std::unique_ptr<rio_dir> MoverObjectBase::OpenSourceFolder() {
    std::unique_ptr<rio_dir> dir = source_.OpenDir(SourceDir());
    if (dir && dir->ok()) return dir;
    SetResult(kMoverSourceDirFailed);
    return nullptr;
}

std::unique_ptr<rio_dir> MoverObjectBase::OpenDestinationFolder() {
    std::unique_ptr<rio_dir> dir = destination_.OpenDir(DestinationDir());
    if (dir && dir->ok()) return dir;
    SetResult(kMoverDestinationDirFailed);
    return nullptr;
}

// Moves the state straight to ready, so the next Execute runs Work and not BeforeExecute.
bool MoverObjectBase::Prepare() {
    result_ = kMoverReady;
    return true;
}

// Runs one phase and returns true while more steps remain. A plain move goes from result 1
// (BeforeExecute) to 0 (Work) to 2 (AfterExecute) and ends at 10, where the return is false. False
// therefore means a result was set or the phase stopped, and the caller has to read GetResult to
// tell success from failure.
bool MoverObjectBase::Execute() {
    resultSet_ = false;
    try {
        bool ok = false;
        if (result_ == kMoverNew) ok = BeforeExecute();
        else if (result_ == kMoverDataMoved) ok = AfterExecute();
        else ok = Work();
        return ok && !resultSet_;
    } catch (const Common::Error& error) {
        // A driver raised what it could not record: the object stays where
        // it was (a step deletes its source only after every check).
        Common::DropError(error);
    } catch (const std::bad_alloc&) {
    }
    // After an exception the mover must not look resumable. A throw in Work with result 0 becomes
    // 22, and so does a set code below 10, while a final code already set in this step, such as
    // 23, is kept.
    if (!resultSet_ || result_ < kMoverMoved) SetResult(kMoverSourceFailed);
    return false;
}

// Reads everything ApplyMetadata later needs, while the source entry still exists. The source's
// read-only bit is cleared here, but metadata_ keeps the full word, so the destination can still
// receive the bit.
void MoverObjectBase::CaptureMetadata(rio_dir& directory, i_dir::iterator& entry) {
    metadata_.writeTime = entry.write_time();
    metadata_.creationTime = entry.creation_time();
    metadata_.accessTime = entry.access_time();
    metadata_.attributes = entry.attributes();
    metadata_.mode = entry.mode();
    // Errors left by the reads above are taken off first, so the check after the control call
    // judges the security request alone.
    Drop(entry);
    if (metadata_.copySecurity) {
        security_request request{0x51535247, nullptr, 0};
        entry.control(&request);
        if (entry.take_error().IsEmpty() && request.buffer) {
            const uint8_t* bytes = static_cast<const uint8_t*>(request.buffer);
            metadata_.security.assign(bytes, bytes + request.size);
            delete[] bytes;
        }
    }
    directory.set_attributes(sourceName_.c_str(), metadata_.attributes & ~kAttributeReadOnly);
    Drop(directory);
}

// Only a missing destination folder or entry makes this fail; a file system that refuses a single
// property does not. A folder that cannot be opened gives result 20 here, not the 25 of
// OpenDestinationFolder.
bool MoverObjectBase::ApplyMetadata(bool atCreation) {
    std::unique_ptr<rio_dir> dir = destination_.OpenDir(DestinationDir());
    if (!dir || dir->failed()) {
        SetResult(kMoverNoDestinationEntry);
        return false;
    }
    std::unique_ptr<i_dir::iterator> entry(dir->iterate_name(destinationName_.c_str()));
    if (!entry || entry->failed() || dir->failed()) {
        Drop(*dir);
        SetResult(kMoverNoDestinationEntry);
        return false;
    }
    const uint32_t attributes = metadata_.attributes;
    if (atCreation) {
        // The all-ones word needs its own test because it would otherwise appear to have both bits
        // set. For example, 0x801 & 0x4800 leaves 0x800 and goes on to compression, while 0x1
        // leaves 0 and returns at once.
        if (attributes == kNoWord || !(attributes & (kAttributeEncrypted | kAttributeCompressed))) return true;
        // Encryption is requested from the parent folder by name; compression below is requested
        // from the opened object itself, hence the split between folder and file.
        if (attributes & kAttributeEncrypted) {
            encrypt_request request{kControlEncrypt, destinationName_.c_str(), 1};
            dir->control(&request);
            Drop(*dir);
        }
        if (attributes & kAttributeCompressed) {
            compression_request request{kControlCompression, 1};
            if (entry->kind() >= kKindDirectory) {
                std::unique_ptr<i_dir> sub(dir->open_dir(entry.get()));
                if (sub) {
                    sub->control(&request);
                    Drop(*sub);
                }
            } else {
                std::unique_ptr<rio_file> file(dir->open_file_for_update(entry.get(), false));
                if (file) {
                    file->control(&request);
                    Drop(*file);
                }
            }
            Drop(*dir);
        }
        dir->set_attributes(destinationName_.c_str(), attributes);
        Drop(*dir);
        return true;
    }
    // Times are set through an open file, so folders skip this. It comes before the attributes,
    // which may make the entry read-only.
    if (entry->kind() < kKindDirectory) {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(entry.get(), false));
        if (file) {
            set_file_times_request request{kControlSetFileTimes, metadata_.writeTime, metadata_.creationTime,
                                           metadata_.accessTime};
            file->control(&request);
            Drop(*file);
        }
        Drop(*dir);
    }
    if (attributes != kNoWord) {
        dir->set_attributes(destinationName_.c_str(), attributes);
        Drop(*dir);
    }
    // Mode, like attributes, uses the all-ones word for a file system that keeps none, and is then
    // left alone.
    if (metadata_.mode != kNoWord) {
        dir->set_posix_value(destinationName_.c_str(), metadata_.mode);
        Drop(*dir);
    }
    if (metadata_.copySecurity && !metadata_.security.empty()) {
        set_security_blocks_request request{kControlSetSecurityBlocks, destinationName_.c_str(),
                                            metadata_.security.data(), uint32_t(metadata_.security.size())};
        dir->control(&request);
        Drop(*dir);
    }
    return true;
}

// Needs the source entry to be present and creates the destination's parent folders. Metadata is
// captured before anything is made at the destination.
bool MoverObjectBase::BeforeExecute() {
    std::unique_ptr<rio_dir> dir = OpenSourceFolder();
    if (!dir) return false;
    std::unique_ptr<i_dir::iterator> entry(dir->iterate_name(sourceName_.c_str()));
    if (!entry || entry->failed() || dir->failed()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    CaptureMetadata(*dir, *entry);
    std::unique_ptr<rio_dir> target = destination_.MakeDirs(DestinationDir());
    if (!target || target->failed()) {
        SetResult(kMoverDestinationDirFailed);
        return false;
    }
    // Assigned directly, not through SetResult, because that would raise resultSet_ and make
    // Execute report the mover as ended. The other phase changes follow the same rule.
    result_ = kMoverReady;
    return true;
}

// Returns false on success too, since this is the last phase; result 10 marks the finished move
// and 20 a destination entry that was not found.
bool MoverObjectBase::AfterExecute() {
    if (ApplyMetadata(false)) SetResult(kMoverMoved);
    return false;
}

// ---- links and directories -------------------------------------------------------

bool MoverSymbolicLink::Work() {
    std::unique_ptr<rio_dir> dir = OpenSourceFolder();
    if (!dir) return false;
    std::unique_ptr<rio_dir> target = OpenDestinationFolder();
    if (!target) return false;
    std::unique_ptr<i_dir::iterator> entry(dir->iterate_name(sourceName_.c_str()));
    if (!entry || entry->failed() || dir->failed()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    const char16_t* link = entry->link_target();
    if (!link || entry->failed()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    // The text is copied so that it no longer depends on the iterator, which is released before
    // the source link is deleted.
    const std::u16string linkText = link;
    target->create_junction(destinationName_.c_str(), linkText.c_str(), kKindFileSymlink, 0);
    const Common::Error created = target->take_error();
    if (!created.IsEmpty() && created.GetCode() != Common::kErrorNotSupported) {
        SetResult(kMoverDestinationFailed);
        return false;
    }
    entry.reset();
    // A link may sit on a file entry or on a directory entry, as MakeMover accepts both, and each
    // needs its own delete call.
    if (source_.Kind(SourceDir(), sourceName_) < kKindDirectory) dir->delete_file(sourceName_.c_str());
    else dir->remove_dir(sourceName_.c_str());
    Drop(*dir);
    result_ = kMoverDataMoved;
    return true;
}

// Links the new name to firstLink_, resolved on the destination, so that first name must already
// have been moved. A file system without hard links gives 29 and other errors give 23; in both
// cases the source name is left in place.
bool MoverHardLink::Work() {
    std::unique_ptr<rio_dir> dir = OpenSourceFolder();
    if (!dir) return false;
    std::unique_ptr<rio_dir> target = OpenDestinationFolder();
    if (!target) return false;
    const std::u16string existing = destination_.FullPath(firstLink_);
    target->create_hard_link(destinationName_.c_str(), existing.c_str());
    const Common::Error linked = target->take_error();
    if (!linked.IsEmpty()) {
        SetResult(linked.GetCode() == Common::kErrorNotSupported ? kMoverLinkRefused : kMoverDestinationFailed);
        return false;
    }
    // The source name goes only once the new link exists.
    dir->delete_file(sourceName_.c_str());
    Drop(*dir);
    result_ = kMoverDataMoved;
    return true;
}

// The base step makes the parent folder and captures the metadata; this one then makes the folder
// itself, so it exists before its encryption and compression are requested.
bool MoverDirectory::BeforeExecute() {
    if (!MoverObjectBase::BeforeExecute()) return false;
    std::unique_ptr<rio_dir> made = destination_.MakeDirs(DestinationDir() + sourceName_);
    if (!made || made->failed()) {
        SetResult(kMoverDestinationDirFailed);
        return false;
    }
    made.reset();
    (void)ApplyMetadata(true);   // a missing entry shows again at the end
    // ApplyMetadata may have set result 20. Both the flag and the code are reset, or Execute would
    // end the mover here.
    resultSet_ = false;
    result_ = kMoverReady;
    return true;
}

namespace {

// Whether a listing of the folder shows nothing but its dot entries and
// ends at its last entry: a folder whose listing stops on an error may
// hold objects nobody could see.
bool ListedEmpty(rio_dir& parent, const std::u16string& name) {
    std::unique_ptr<i_dir> folder(parent.open_dir(name.c_str()));
    // A failed open may leave its error on the parent, which the caller goes on to use for the
    // removal.
    parent.clear_error();
    if (!folder || folder->failed()) return false;
    std::unique_ptr<i_dir::iterator> it(folder->iterate_all());
    for (; it && it->ok(); it->next()) {
        const char16_t* entry = it->name();
        const std::u16string text = entry ? entry : u"";
        if (it->ok() && text != u"." && text != u"..") return false;
    }
    return ListedToTheEnd(it.get());
}

}  // namespace

// Removes the source folder only if it is empty by now, so its contents have to move first. A
// folder that stays still goes on to AfterExecute and can end as moved.
bool MoverDirectory::Work() {
    std::unique_ptr<rio_dir> dir = OpenSourceFolder();
    if (!dir) return false;
    // A directory that still holds objects that did not move stays, and so
    // does one whose listing cannot prove it empty.
    if (ListedEmpty(*dir, sourceName_)) dir->remove_dir(sourceName_.c_str());
    Drop(*dir);
    result_ = kMoverDataMoved;
    return true;
}

// ---- the factory -------------------------------------------------------------------

std::unique_ptr<MoverObjectBase> MakeMover(Mounter& source, Mounter& destination, const std::u16string& sourceDirectory,
                                           const std::u16string& sourceName,
                                           const std::u16string& destinationDirectory,
                                           const std::u16string& destinationName) {
    std::u16string dir = sourceDirectory;
    source.AppendSeparator(dir);
    std::unique_ptr<i_dir::iterator> entry = source.Open(dir, sourceName);
    if (!entry || entry->failed()) return nullptr;
    uint32_t type = 0, attributes = kNoWord;
    try {
        // These reads can throw, and this runs outside Execute's handlers, so the error is turned
        // into a null mover here.
        type = entry->kind();
        attributes = entry->attributes();
    } catch (const Common::Error& error) {
        Common::DropError(error);
        return nullptr;
    }
    // A directory with the reparse bit is moved as a link, not as a folder: 0x400 & 0x400 is set,
    // while 0x800 & 0x400 is 0 and gives a MoverDirectory. The all-ones word is excluded because
    // it would always match.
    if (type == kKindFileSymlink || (type == kKindDirectory && attributes != kNoWord && (attributes & kAttributeReparse)))
        return std::make_unique<MoverSymbolicLink>(source, destination, sourceDirectory, sourceName,
                                                   destinationDirectory, destinationName);
    if (type == kKindDirectory)
        return std::make_unique<MoverDirectory>(source, destination, sourceDirectory, sourceName,
                                                destinationDirectory, destinationName);
    return std::make_unique<MoverFile>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                       destinationName);
}

// Does not look at the source, so unlike MakeMover it never returns null; a missing source entry
// shows up as result 22 in BeforeExecute.
std::unique_ptr<MoverObjectBase> MakeHardLinkMover(Mounter& source, Mounter& destination,
                                                   const std::u16string& sourceDirectory,
                                                   const std::u16string& sourceName,
                                                   const std::u16string& destinationDirectory,
                                                   const std::u16string& destinationName,
                                                   const std::u16string& firstLink) {
    return std::make_unique<MoverHardLink>(source, destination, sourceDirectory, sourceName, destinationDirectory,
                                           destinationName, firstLink);
}

}  // namespace parter_operation
