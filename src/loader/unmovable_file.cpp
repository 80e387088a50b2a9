/*
 * Creates, writes and deletes unmovable files through a SnapshotLibrary, presenting an open one as
 * an ordinary rio_file. The create and delete functions build a full path from a directory and a
 * name, call the library and turn a nonzero status into an NT status error. The file object keeps
 * its own position and size and hands the position to the library with each transfer.
 * DeleteRunningWindowsFile joins the plain deletion with the library's and only logs what fails.
 */
#include "loader/unmovable_file.h"

#include <cinttypes>
#include <memory>

#include "common/convert.h"
#include "common/log_text.h"
#include "os_inspection/trace.h"

#define WZT_SOURCE_ID 0x00B11301

namespace LoaderActivator {

namespace {

constexpr uint32_t kModeCreate = 0;

// The clean-up of the running Windows drops its failures; they are logged.
void LogFailure(const Common::Error& error) {
    if (!error.IsEmpty()) Common::LogError(Common::kLogDebug, error);
}

// Owns the handle but only borrows the library, which must outlive it. A failed call leaves an
// error pending, and transfers, flushes, resizing and control requests then do nothing until it is
// cleared, as size() and the seeks do.
class UnmovableFileImpl : public rio_file {
public:
    UnmovableFileImpl(SnapshotLibrary& library, uint32_t handle) : library_(library), handle_(handle) {}
    ~UnmovableFileImpl() override {
        const uint32_t status = library_.Close(handle_);
        // A destructor has no caller to hand an error to, so a failed close is only traced.
        if (status != 0) qzv_trace_printf("Unable to close unmovable file (KStatus = %lu)", static_cast<unsigned long>(status));
    }

    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed()) return;
        uint32_t got = 0;
        const uint32_t status = library_.Read(handle_, position_, length, buffer, &got);
        if (status != 0) {
            qzv_trace_printf("Unable to read unmovable file (KStatus = %lu, Pos = %" PRIu64 ", Size = %lu)",
                             static_cast<unsigned long>(status), position_, static_cast<unsigned long>(length));
            set_error(Common::MakeNtStatusError(status, WZT_SITE(1)));
            return;
        }
        // Only the bytes really read count: a request for 512 at position 4096 that yields 100
        // leaves the position at 4196.
        position_ += got;
        *done = got;
    }

    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed()) return;
        uint32_t put = 0;
        const uint32_t status = library_.Write(handle_, position_, length, buffer, &put);
        if (status != 0) {
            qzv_trace_printf("Unable to write unmovable file (KStatus = %lu, Pos = %" PRIu64 ", Size = %lu)",
                             static_cast<unsigned long>(status), position_, static_cast<unsigned long>(length));
            set_error(Common::MakeNtStatusError(status, WZT_SITE(2)));
            return;
        }
        position_ += put;
        // Writing past the end extends the recorded size, while overwriting leaves it alone: with
        // size 1000, 200 bytes written at 900 make it 1100, but at 0 it stays 1000.
        if (position_ > size_) size_ = position_;
        *done = put;
    }

    void flush() override {
        if (failed()) return;
        const uint32_t status = library_.Flush(handle_);
        if (status == 0) return;
        qzv_trace_printf("Unable to flush unmovable file (KStatus = %lu)", static_cast<unsigned long>(status));
        set_error(Common::MakeNtStatusError(status, WZT_SITE(3)));
    }

    // The position does not move, so after a cut it can lie beyond the new end.
    void set_end(uint64_t size) override {
        if (failed()) return;
        const uint32_t status = library_.SetSize(handle_, size);
        // The recorded size follows the request either way; a failure
        // stays pending.
        size_ = size;
        if (status == 0) return;
        qzv_trace_printf("Unable to set unmovable file size (KStatus = %lu, Size = %" PRIu64 ")",
                         static_cast<unsigned long>(status), size);
        set_error(Common::MakeNtStatusError(status, WZT_SITE(4)));
    }

    // Asking for the size drops a pending error, so take the error of an earlier write first. The
    // seeks do the same.
    uint64_t size() override {
        clear_error();
        return size_;
    }
    uint64_t rewind() override { return seek_begin(0); }
    uint64_t seek_begin(uint64_t offset) override {
        clear_error();
        return position_ = offset;
    }
    uint64_t seek_current(int64_t delta) override {
        clear_error();
        // The unsigned addition wraps, which makes negative deltas work: 1000 with a delta of -200
        // gives 800.
        return position_ += uint64_t(delta);
    }
    uint64_t seek_end(int64_t delta) override {
        clear_error();
        // Counts from the size recorded here, not from one asked of the library: size 1000 and
        // delta -512 give 488.
        return position_ = size_ + uint64_t(delta);
    }

    // Answers one request, the volume sector behind the current position, so the caller seeks
    // there first. Requests with another tag are ignored without an error, and the tag has to be
    // checked before the cast to the larger structure. On failure the answer is left as the caller
    // set it.
    void control(void* request) override {
        if (failed() || !request) return;
        if (static_cast<control_request*>(request)->tag != kControlVolumeSector) return;
        auto* answer = static_cast<volume_sector_request*>(request);
        uint64_t sector = 0;
        const uint32_t status = library_.GetSector(handle_, position_, &sector);
        if (status != 0) {
            qzv_trace_printf("Unable to get unmoveble file sector (KStatus = %lu, Pos = %" PRIu64 ")",
                             static_cast<unsigned long>(status), position_);
            set_error(Common::MakeNtStatusError(status, WZT_SITE(5)));
            return;
        }
        answer->sector = sector;
        answer->found = 1;   // counted from the data area
    }

private:
    SnapshotLibrary& library_;
    uint32_t handle_;
    uint64_t position_ = 0;
    uint64_t size_ = 0;
};

}  // namespace

SnapshotLibrary::~SnapshotLibrary() = default;

// Opening the parent moves `last` to the final component of `name`, which is then appended to the
// parent's own path. A parent "C:\boot" and "a.bin" give "C:\boot\a.bin"; a parent "C:\" already
// ends in a separator and gets no second one. An empty result means the parent could not be
// opened.
std::u16string UnmovableFilePath(i_dir& dir, const std::u16string& name) {
    const char16_t* last = name.c_str();
    std::unique_ptr<i_dir> holder(dir.open_parent_dir(&last));
    if (!holder) {
        Common::DropError(dir.take_error());   // the empty path says it
        return std::u16string();
    }
    const char16_t* text = holder->path_text();
    std::u16string path = text ? text : u"";
    if (!path.empty() && !holder->is_separator(path.back())) path += holder->separator();
    return path + last;
}

Common::Error CreateUnmovableFile(SnapshotLibrary& library, i_dir& dir, const std::u16string& name,
                                  std::shared_ptr<rio_file>& file) {
    // Cleared first, so that after a failure the caller holds no file rather than an earlier one.
    file.reset();
    uint32_t handle = 0;
    const uint32_t status = library.Create(UnmovableFilePath(dir, name), kModeCreate, &handle);
    if (status != 0) {
        qzv_trace_printf("Unable to create unmovable file (KStatus = %lu, FileName = %s)",
                         static_cast<unsigned long>(status), Common::NarrowFromWide(name.c_str()).c_str());
        return Common::MakeNtStatusError(status, WZT_SITE(6));
    }
    // From here the file object owns the handle and closes it when the last reference goes.
    file = std::make_shared<UnmovableFileImpl>(library, handle);
    return Common::Error();
}

Common::Error DeleteUnmovableFile(SnapshotLibrary& library, i_dir& dir, const std::u16string& name) {
    const uint32_t status = library.Delete(UnmovableFilePath(dir, name));
    if (status == 0) return Common::Error();
    qzv_trace_printf("Unable to delete unmovable file (KStatus = %lu, FileName = %s)",
                     static_cast<unsigned long>(status), Common::NarrowFromWide(name.c_str()).c_str());
    return Common::MakeNtStatusError(status, WZT_SITE(7));
}

// Each step runs whatever the one before it gave, and its error is taken at once so that it is
// logged separately. The caller gets no result.
void DeleteRunningWindowsFile(rio_dir& folder, SnapshotLibrary* library, const std::u16string& path) {
    // A read-only, hidden or system file is not deleted as it stands.
    folder.set_attributes(path.c_str(), 0);
    LogFailure(folder.take_error());   // the deletion below says whether it mattered
    folder.delete_file(path.c_str());
    LogFailure(folder.take_error());   // the library may still delete it
    // Also runs after a successful deletion, since the library is asked separately to delete the
    // file under its full path; a null library skips this step.
    if (library) LogFailure(DeleteUnmovableFile(*library, folder, path));
}

}  // namespace LoaderActivator
