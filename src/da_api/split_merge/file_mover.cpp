// The file mover: copies a file's data in chunks of 7 MiB, one chunk per
// step, and deletes the source once the copy is flushed.  When even the two
// partitions' free space together cannot hold a second copy, the source is
// eaten from its end (each step frees a chunk at the source) and the
// destination's blocks are put back in order in place afterwards.
#include <cstring>
#include <new>
#include <vector>

#include "common/error.h"
#include "da_api/split_merge/movers.h"

#ifdef GetFreeSpace
#undef GetFreeSpace
#endif

namespace parter_operation {

namespace {

std::vector<uint8_t>& MoveBuffer(int which) {
    static std::vector<uint8_t> buffers[2];
    std::vector<uint8_t>& buffer = buffers[which];
    if (buffer.size() != MoverFile::kChunk) buffer.assign(MoverFile::kChunk, 0);
    return buffer;
}

void ReleaseBuffers() {
    for (int i = 0; i < 2; ++i) std::vector<uint8_t>().swap(MoveBuffer(i));
}

// Whole reads and writes: false on a short transfer (the error is taken).
bool ReadAt(rio_file& file, uint64_t offset, uint8_t* buffer, uint32_t length) {
    file.seek_begin(offset);
    if (file.failed()) {
        Common::DropError(file.take_error());
        return false;
    }
    uint32_t done = 0;
    file.read(buffer, length, &done);
    Common::Error error = file.take_error();
    return error.IsEmpty() && done == length;
}

bool WriteAt(rio_file& file, uint64_t offset, const uint8_t* buffer, uint32_t length, Common::Error* failure = nullptr) {
    file.seek_begin(offset);
    if (file.failed()) {
        Common::Error error = file.take_error();
        if (failure) *failure = error;
        return false;
    }
    uint32_t done = 0;
    file.write(buffer, length, &done);
    Common::Error error = file.take_error();
    if (failure) *failure = error;
    return error.IsEmpty() && done == length;
}

// A write that came short for lack of room (or without saying why) asks for
// room; any other write failure is the destination's.
bool LackOfRoom(const Common::Error& error) {
    return error.IsEmpty() || error.GetCode() == Common::kErrorDiskFull;
}

}  // namespace

void FreeMoveBuffers() { ReleaseBuffers(); }

bool MoverFile::MakeDurable(rio_file& target) {
    target.flush();
    Common::Error flushed = target.take_error();
    if (flushed.IsEmpty()) return true;
    Common::DropError(flushed);   // the entry state carries the failure
    SetResult(kMoverDestinationFailed);
    return false;
}

bool MoverFile::Execute() {
    const bool more = MoverObjectBase::Execute();
    // Every code from 11 on ends the mover in failure.
    if (GetResult() >= kMoverNoRoom && createdDestination_ && !sourceTouched_) RemoveOwnCopy();
    return more;
}

void MoverFile::GiveUp() {
    if (createdDestination_ && !sourceTouched_) RemoveOwnCopy();
}

void MoverFile::RemoveOwnCopy() {
    createdDestination_ = false;
    try {
        std::unique_ptr<rio_dir> target = destination_.OpenDir(DestinationDir());
        if (!target || target->failed()) return;
        target->delete_file(destinationName_.c_str());
        // A copy that cannot be removed stays beside the whole source; the
        // entry's state already says the object did not move.
        Common::DropError(target->take_error());
    } catch (const Common::Error& error) {
        Common::DropError(error);
    } catch (const std::bad_alloc&) {
    }
}

bool MoverFile::CreateDestination() {
    std::unique_ptr<rio_dir> target = destination_.MakeDirs(DestinationDir());
    if (!target || target->failed()) {
        SetResult(kMoverDestinationDirFailed);
        return false;
    }
    std::unique_ptr<rio_file> file(target->create_file(destinationName_.c_str(), false, nullptr));
    // Made or half made, the name is the mover's own from here on.
    createdDestination_ = true;
    if (!file || file->failed() || target->failed()) {
        Common::DropError(target->take_error());
        SetResult(kMoverDestinationFailed);
        return false;
    }
    return true;
}

bool MoverFile::BeforeExecute() {
    if (!MoverObjectBase::BeforeExecute()) return false;
    std::unique_ptr<rio_dir> sourceDir = OpenSourceFolder();
    if (!sourceDir) return false;
    std::unique_ptr<rio_dir> target = destination_.MakeDirs(DestinationDir());
    if (!target || target->failed()) {
        SetResult(kMoverDestinationDirFailed);
        return false;
    }
    std::unique_ptr<rio_file> source(sourceDir->open_file_for_update(sourceName_.c_str(), false));
    if (!source || source->failed() || sourceDir->failed()) {
        SetResult(kMoverSourceFailed);
        return false;
    }

    uint64_t total = 0, free = 0, sourceFree = 0;
    sourceDir->free_space(&total, &free, &sourceFree);
    if (!sourceDir->take_error().IsEmpty()) sourceFree = 0;
    sourceFree = sourceFree <= kSourceHeldBack ? 0 : sourceFree - kSourceHeldBack;
    const uint64_t destinationFree = destination_.GetFreeSpace();
    fileSize_ = source->size();
    if (source->failed()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    const double need = (reservePercent_ + 100.0) / 100.0 * double(fileSize_);
    const uint64_t pooled = sourceFree > ~destinationFree ? ~uint64_t(0) : sourceFree + destinationFree;
    if (need <= double(destinationFree)) {
        result_ = kMoverReady;
    } else if (pooled < kChunk) {
        SetResult(kMoverNoRoom);
        return false;
    } else if (need <= double(pooled)) {
        result_ = kMoverNeedResize;
    } else {
        twoPhase_ = true;
        result_ = kMoverReady;
    }

    // An entry of that name at the destination is someone else's: it is
    // never replaced, and the source stays.
    std::unique_ptr<i_dir::iterator> existing(target->iterate_name(destinationName_.c_str()));
    const bool present = existing && existing->ok() && target->ok();
    existing.reset();
    target->clear_error();
    if (present) {
        SetResult(kMoverDestinationFailed);
        return false;
    }
    target.reset();
    if (!CreateDestination()) return false;
    (void)ApplyMetadata(true);   // a missing entry shows again at the end
    resultSet_ = false;
    sourceConsumed_ = false;
    return true;
}

bool MoverFile::Work() {
    std::unique_ptr<rio_dir> sourceDir = OpenSourceFolder();
    if (!sourceDir) return false;
    std::unique_ptr<rio_dir> targetDir = OpenDestinationFolder();
    if (!targetDir) return false;
    std::unique_ptr<rio_file> source(sourceDir->open_file_for_update(sourceName_.c_str(), false));
    const bool sourceOk = source && source->ok() && sourceDir->ok();
    sourceDir->clear_error();
    if (!sourceOk) {
        source.reset();
        if (!(twoPhase_ && sourceConsumed_)) {
            SetResult(kMoverSourceFailed);
            return false;
        }
    }
    std::unique_ptr<rio_file> target = destination_.OpenFile(DestinationDir(), destinationName_);
    if (!target || target->failed()) {
        SetResult(kMoverDestinationFailed);
        return false;
    }
    if (!twoPhase_) return NormalMode(*sourceDir, source, *target);
    if (!sourceConsumed_) return ConsumeSource(*sourceDir, source, *target);
    source.reset();
    return Reorder(*target);
}

bool MoverFile::NormalMode(rio_dir& sourceDir, std::unique_ptr<rio_file>& sourceFile, rio_file& target) {
    rio_file& source = *sourceFile;
    const uint64_t position = target.size();
    const uint64_t sourceSize = source.size();
    if (source.failed() || target.failed() || position > sourceSize) {
        SetResult(source.failed() ? kMoverSourceFailed : kMoverDestinationFailed);
        return false;
    }
    const uint32_t chunk = sourceSize - position < kChunk ? uint32_t(sourceSize - position) : kChunk;
    uint8_t* buffer = MoveBuffer(0).data();
    if (chunk != 0 && !ReadAt(source, position, buffer, chunk)) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    Common::Error failure;
    if (chunk != 0 && !WriteAt(target, position, buffer, chunk, &failure)) {
        if (!LackOfRoom(failure)) {
            target.set_end(position);
            Common::DropError(target.take_error());
            SetResult(kMoverDestinationFailed);
            return false;
        }
        if (result_ == kMoverNeedResize) {
            // No room even after the resize: start over in two-phase mode
            // with the mover's own file made anew, empty.
            twoPhase_ = true;
            target.set_end(0);
            Common::DropError(target.take_error());
            if (!MakeDurable(target)) return false;
            result_ = kMoverReady;
            return true;
        }
        target.set_end(position);
        if (!target.take_error().IsEmpty()) {
            SetResult(kMoverDestinationFailed);
            return false;
        }
        result_ = kMoverNeedResize;
        return true;
    }
    moved_ += chunk;
    const uint64_t targetSize = target.size();
    if (target.failed()) {
        SetResult(kMoverDestinationFailed);
        return false;
    }
    if (targetSize != sourceSize) {
        result_ = kMoverReady;
        return true;
    }
    // The source goes only once its copy is on the destination volume.
    if (!MakeDurable(target)) return false;
    sourceFile.reset();
    sourceTouched_ = true;
    sourceDir.delete_file(sourceName_.c_str());
    if (!sourceDir.take_error().IsEmpty()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    result_ = kMoverDataMoved;
    return true;
}

bool MoverFile::ConsumeSource(rio_dir& sourceDir, std::unique_ptr<rio_file>& sourceFile, rio_file& target) {
    rio_file* source = sourceFile.get();
    if (!source) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    const uint64_t sourceSize = source->size();
    const uint64_t targetSize = target.size();
    if (source->failed() || target.failed()) {
        SetResult(source->failed() ? kMoverSourceFailed : kMoverDestinationFailed);
        return false;
    }
    const uint32_t chunk = sourceSize < kChunk ? uint32_t(sourceSize) : kChunk;
    const uint64_t from = sourceSize - chunk;
    bool appended = false;
    if (destination_.GetFreeSpace() >= chunk) {
        uint8_t* buffer = MoveBuffer(0).data();
        if (chunk != 0 && !ReadAt(*source, from, buffer, chunk)) {
            SetResult(kMoverSourceFailed);
            return false;
        }
        Common::Error failure;
        appended = chunk == 0 || WriteAt(target, targetSize, buffer, chunk, &failure);
        if (!appended) {
            target.set_end(targetSize);
            Common::DropError(target.take_error());
            if (!LackOfRoom(failure)) {
                SetResult(kMoverDestinationFailed);
                return false;
            }
        }
    }
    if (!appended) {
        if (result_ == kMoverNeedResize) {
            SetResult(kMoverNoRoom);
            return false;
        }
        result_ = kMoverNeedResize;
        return true;
    }
    // The source is cut only once the chunk is on the destination volume.
    if (!MakeDurable(target)) return false;
    moved_ += chunk / 2;
    sourceTouched_ = true;
    source->set_end(from);
    if (!source->take_error().IsEmpty()) {
        SetResult(kMoverSourceFailed);
        return false;
    }
    if (from == 0) {
        reorderOffset_ = 0;
        sourceConsumed_ = true;
        sourceFile.reset();
        sourceDir.delete_file(sourceName_.c_str());
        Common::DropError(sourceDir.take_error());   // an empty source left behind loses nothing
    }
    result_ = kMoverReady;
    return true;
}

bool MoverFile::Reorder(rio_file& target) {
    constexpr uint64_t B = kChunk;
    const uint64_t size = target.size();
    if (target.failed()) {
        SetResult(kMoverReorderFailed);
        return false;
    }
    // A file shorter than one block is whole and in order after phase 1.
    if (size < B) {
        moved_ = fileSize_;
        result_ = kMoverDataMoved;
        return true;
    }
    uint8_t* first = MoveBuffer(0).data();
    uint8_t* second = MoveBuffer(1).data();
    const uint64_t off = reorderOffset_;
    const uint64_t n = (size - B) / (2 * B);
    const uint64_t k = off / B;
    const uint64_t r = size % B;
    const bool middle = size - (2 * n + 2) * B < B;
    uint64_t readBytes = 0;
    auto fail = [&] {
        SetResult(kMoverReorderFailed);
        return false;
    };
    if (!ReadAt(target, off, first, uint32_t(B))) return fail();
    readBytes += B;
    if (off == 0) {
        if (r != 0) {
            if (!ReadAt(target, size - r, second, uint32_t(r))) return fail();
            readBytes += r;
            if (!WriteAt(target, 0, second, uint32_t(r))) return fail();
        }
    } else if (!WriteAt(target, off - B + r, second, uint32_t(B))) {
        return fail();
    }
    if (k < n || middle) {
        if (!ReadAt(target, size - r - off - B, second, uint32_t(B))) return fail();
        readBytes += B;
    }
    if (!WriteAt(target, size - off - B, first, uint32_t(B))) return fail();
    reorderOffset_ = off + B;
    moved_ += readBytes / 2;
    if (n <= k) {
        if (middle && !WriteAt(target, reorderOffset_ - B + r, second, uint32_t(B))) return fail();
        if (!MakeDurable(target)) return false;
        moved_ = fileSize_;
        result_ = kMoverDataMoved;
        return true;
    }
    result_ = kMoverReady;
    return true;
}

}  // namespace parter_operation
