// File and iterator adapters.
#define WZT_SOURCE_ID 0x00F50106

#include "fsdriver/adapters.h"

#include <cstring>
#include <new>

namespace FsDriver {

namespace {

// Called by operator new when memory runs out. Raising here lets the Common::Error handlers below
// catch it, which std::bad_alloc would pass by.
void OutOfMemory() { RaiseFileError(WZT_SITE(1), Common::kErrorNoMemory); }

}  // namespace

// Scopes may nest: each one restores the handler it found.
NewHandlerScope::NewHandlerScope() : previous_(std::set_new_handler(OutOfMemory)) {}
NewHandlerScope::~NewHandlerScope() { std::set_new_handler(previous_); }

// ---- file adapter ------------------------------------------------------------------

FileReference::FileReference(FileSystemDriver& driver, FileObject* file, bool writeAccess, bool share)
    : driver_(&driver), file_(file), writeAccess_(writeAccess), share_(share) {
    // An unshared writer needs the file to itself, a shared writer refuses unshared opens, and an
    // unshared reader refuses writers. Under these rules both counts are non-zero only while one
    // unshared writer holds the file, which is what stops a shared reader. Example: after a shared
    // writer opens, a shared reader is admitted and an unshared reader refused.
    bool refused;
    if (writeAccess && !share) refused = file->openCount != 0;
    else if (writeAccess) refused = file->exclusiveCount != 0;
    else if (!share) refused = file->writerCount != 0;
    else refused = file->writerCount != 0 && file->exclusiveCount != 0;
    if (refused) RaiseFileError(WZT_SITE(2), Common::kErrorOpenFailed);
    // Counts change only after the check: a constructor that raises gets no destructor call to
    // undo them.
    ++file->openCount;
    // Only the step from 0 to 1 links the file, matching the destructor's unlink at the step back
    // to 0; a second writer must not link it again.
    if (writeAccess && file->writerCount++ == 0) driver.Writers().PushBack(file);
    if (!share) ++file->exclusiveCount;
}

FileReference::~FileReference() {
    NewHandlerScope scope;
    {
        DriverLock lock(*driver_);
        if (!share_) --file_->exclusiveCount;
        if (writeAccess_ && --file_->writerCount == 0) {
            driver_->Writers().Unlink(file_);
            try {
                file_->Flush();
            } catch (const Common::Error& error) {
                // Closing cannot report: the driver keeps the error.
                driver_->RecordWriteError(error);
            }
        }
        // The last open deletes the file object, after the flush and still under the lock.
        if (--file_->openCount == 0) delete file_;
    }
    // The block above has already left the lock. This may drop the last reference to the driver,
    // which must not go while its lock is held.
    driver_.Reset();
}

// Runs the body under the handler and the driver lock, and returns true only if it finished. Both
// are undone before the catch block runs. Exceptions other than Common::Error pass through.
template <typename Body>
bool FileReference::Frame(Body body) {
    if (failed()) return false;
    try {
        NewHandlerScope scope;
        DriverLock lock(*driver_);
        body();
        return true;
    } catch (const Common::Error& error) {
        // An error that is already set is kept, so the first failure is the one reported.
        if (ok()) set_error(error);
        return false;
    }
}

void FileReference::read(void* buffer, uint32_t length, uint32_t* done) {
    uint32_t count = 0;
    if (done) *done = 0;
    if (failed()) return;
    Frame([&] { file_->Read(buffer, int64_t(position_), length, count); });
    // The count is filled by reference, so bytes counted before a raised error still move the
    // position. From 100, a read of 50 that delivers 30 leaves it at 130.
    position_ += count;
    if (done) *done = count;
}

void FileReference::write(const void* buffer, uint32_t length, uint32_t* done) {
    uint32_t count = 0;
    if (done) *done = 0;
    if (failed()) return;
    // Frame would store every raised error, but a full disk must leave the file usable: 4096 bytes
    // asked with 1024 written gives a done count of 1024 and no error.
    try {
        NewHandlerScope scope;
        DriverLock lock(*driver_);
        file_->Write(buffer, int64_t(position_), length, count);
    } catch (const Common::Error& error) {
        // A full disk shows in the short count.
        if (error.GetCode() != Common::kErrorDiskFull && ok()) set_error(error);
    }
    position_ += count;
    if (done) *done = count;
}

void FileReference::flush() {
    // Acts on the whole driver, not just on this file object.
    Frame([&] { driver_->Dismount(); });
}

void FileReference::set_end(uint64_t size) {
    // The position moves to the new end only on success; after a refused resize it stays where it
    // was.
    if (Frame([&] { file_->SetSize(int64_t(size)); })) position_ = size;
}

uint64_t FileReference::size() {
    // Zero is also the answer on failure, so callers must check failed() to recognise an empty
    // file.
    uint64_t answer = 0;
    Frame([&] { answer = file_->GetSize(); });
    return answer;
}

uint64_t FileReference::seek_begin(uint64_t offset) {
    if (failed()) return 0;
    return position_ = offset;
}

uint64_t FileReference::seek_current(int64_t delta) {
    if (failed()) return 0;
    // Unsigned addition handles negative steps: 100 with a delta of -10 gives 90.
    return position_ += uint64_t(delta);
}

uint64_t FileReference::seek_end(int64_t delta) {
    if (failed()) return 0;
    const uint64_t end = size();
    // Checked again because size() may have just failed; its 0 would otherwise be taken for the
    // file's end.
    if (failed()) return 0;
    return position_ = end + uint64_t(delta);
}

void FileReference::control(void* request) {
    if (failed() || !request) return;
    // Every request must begin with the control_request layout, since the tag is read before the
    // real type is known.
    const uint32_t tag = static_cast<control_request*>(request)->tag;
    if (tag == kControlVolumeSector) {
        auto* answer = static_cast<volume_sector_request*>(request);
        Frame([&] {
            // Answers for the current position, so callers seek first. If the lookup raises,
            // neither field is changed.
            answer->sector = file_->GetSectorOfOffset(position_);
            answer->found = 0;
        });
        return;
    }
    // These two requests change the file without passing through write(), so the access check is
    // made here.
    if ((tag == kControlDefragment || tag == kControlSetFileTimes) && !writeAccess_) {
        record(Common::kErrorReadOnly);
        return;
    }
    Frame([&] { file_->Control(request); });
}

FileReference* MakeFileReference(FileSystemDriver& driver, FileObject* file, bool writeAccess, bool share) {
    try {
        return new FileReference(driver, file, writeAccess, share);
    } catch (...) {
        // A non-zero count means another reference holds the object and will delete it; a refused
        // second open must leave it alone.
        if (file->openCount == 0) delete file;
        throw;
    }
}

// ---- iterator adapter ----------------------------------------------------------------

IteratorReference::IteratorReference(FileSystemDriver& driver, std::unique_ptr<IteratorObject> iterator)
    : driver_(&driver), iterator_(std::move(iterator)) {
    // A null iterator is accepted and stands for a listing that has already ended.
    if (!iterator_) record(Common::kErrorEndOfFile);
}

IteratorReference::~IteratorReference() {
    if (iterator_) {
        NewHandlerScope scope;
        DriverLock lock(*driver_);
        // Reset by hand, because the member's own destruction would come after the lock is
        // released.
        iterator_.reset();
    }
}

// Returns `none` when the iterator has failed, has ended or raises in the body. That value can
// also be a real answer, so failed() tells them apart.
template <typename Result, typename Body>
Result IteratorReference::Query(Result none, Body body) {
    if (failed()) return none;
    if (!iterator_) {
        record(Common::kErrorEndOfFile);
        return none;
    }
    try {
        NewHandlerScope scope;
        DriverLock lock(*driver_);
        return body();
    } catch (const Common::Error& error) {
        if (ok()) set_error(error);
        return none;
    }
}

void IteratorReference::next() {
    if (failed()) return;
    if (!iterator_) {
        record(Common::kErrorEndOfFile);
        return;
    }
    try {
        NewHandlerScope scope;
        DriverLock lock(*driver_);
        if (!iterator_->Next()) {
            // The object is released as soon as the listing ends, while the lock is held; later
            // calls then find nothing to read.
            iterator_.reset();
            record(Common::kErrorEndOfFile);
        }
    } catch (const Common::Error& error) {
        {
            // Unwinding has released the first lock, so it is taken again to destroy the object.
            // Dropping it stops the listing from going on after an error.
            DriverLock lock(*driver_);
            iterator_.reset();
        }
        if (ok()) set_error(error);
    }
}

file_identifier* IteratorReference::identifier() {
    return Query<file_identifier*>(nullptr, [&] { return iterator_->GetIdentifier(); });
}
const char16_t* IteratorReference::name() {
    return Query<const char16_t*>(nullptr, [&] { return iterator_->GetName(); });
}
const char16_t* IteratorReference::short_name() {
    return Query<const char16_t*>(nullptr, [&] { return iterator_->GetShortName(); });
}
uint64_t IteratorReference::size() { return Query<uint64_t>(0, [&] { return iterator_->GetSize(); }); }
uint64_t IteratorReference::allocated_size() {
    return Query<uint64_t>(0, [&] { return iterator_->GetAllocatedSize(); });
}
uint32_t IteratorReference::kind() { return Query<uint32_t>(0, [&] { return iterator_->GetKind(); }); }
int64_t IteratorReference::write_time() { return Query<int64_t>(0, [&] { return iterator_->GetWriteTime(); }); }
int64_t IteratorReference::change_time() { return Query<int64_t>(0, [&] { return iterator_->GetChangeTime(); }); }
int64_t IteratorReference::creation_time() {
    return Query<int64_t>(0, [&] { return iterator_->GetCreationTime(); });
}
int64_t IteratorReference::access_time() { return Query<int64_t>(0, [&] { return iterator_->GetAccessTime(); }); }
uint32_t IteratorReference::attributes() {
    // All bits set marks "no answer" here and for mode, user and group, where 0 can be a real
    // value.
    return Query<uint32_t>(0xFFFFFFFF, [&] { return iterator_->GetAttributes(); });
}
uint32_t IteratorReference::mode() { return Query<uint32_t>(0xFFFFFFFF, [&] { return iterator_->GetMode(); }); }
bool IteratorReference::is_hidden() { return Query<bool>(false, [&] { return iterator_->IsHidden(); }); }
uint32_t IteratorReference::user_id() { return Query<uint32_t>(0xFFFFFFFF, [&] { return iterator_->GetUid(); }); }
uint32_t IteratorReference::group_id() { return Query<uint32_t>(0xFFFFFFFF, [&] { return iterator_->GetGid(); }); }
uint32_t IteratorReference::link_count() { return Query<uint32_t>(0, [&] { return iterator_->GetLinkCount(); }); }
uint32_t IteratorReference::device_major() {
    return Query<uint32_t>(0, [&] { return iterator_->GetDeviceMajor(); });
}
uint32_t IteratorReference::device_minor() {
    return Query<uint32_t>(0, [&] { return iterator_->GetDeviceMinor(); });
}
uint64_t IteratorReference::file_index() { return Query<uint64_t>(0, [&] { return iterator_->GetFileId(); }); }
const char16_t* IteratorReference::link_target() {
    return Query<const char16_t*>(nullptr, [&] { return iterator_->GetLinkTarget(); });
}

void IteratorReference::control(void* request) {
    if (failed()) return;
    if (request && static_cast<control_request*>(request)->tag == kControlSecurityBlocks) {
        // As every directory answers it: a new buffer that the caller frees
        // with delete[] (the iterator's own bytes go with the iterator).
        struct SecurityAnswer {
            // Must match the caller's request field by field, with the tag first as in
            // control_request.
            uint32_t tag;
            void* data;
            uint32_t size;
        };
        auto* answer = static_cast<SecurityAnswer*>(request);
        answer->data = nullptr;
        const void* held = nullptr;
        answer->size = Query<uint32_t>(0, [&] { return iterator_->GetSecurity(&held); });
        // Size and data are kept consistent: whenever no buffer is returned, the size is 0 as
        // well.
        if (answer->size == 0 || !held) {
            answer->size = 0;
            return;
        }
        auto* copy = new (std::nothrow) uint8_t[answer->size];
        if (!copy) {
            answer->size = 0;
            record(Common::kErrorNoMemory);
            return;
        }
        std::memcpy(copy, held, answer->size);
        answer->data = copy;
        return;
    }
    // A null request ends here too.
    record(Common::kErrorNotSupported);
}

IteratorReference* MakeIteratorReference(FileSystemDriver& driver, std::unique_ptr<IteratorObject> iterator) {
    return new IteratorReference(driver, std::move(iterator));
}

}  // namespace FsDriver
