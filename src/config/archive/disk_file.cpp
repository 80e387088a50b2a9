/*
 * Implements the archive layer's reader and writer over C runtime streams, each object owning its
 * FILE. Failures are recorded in the object, and transfers, seeks and size queries on a failed
 * object then do nothing. Written data may sit in the runtime's buffer, so a write error can
 * surface as late as flush() or close().
 */
#include "config/archive/disk_file.h"

#include <cstdlib>
#include <new>

#include "common/large_file.h"

#define WZT_SOURCE_ID 0x00C04103

disk_input_file* disk_input_file::open(const std::u16string& path) {
    std::FILE* f = Common::LargeFile::Open(path, "rb");
    if (!f) return nullptr;
    auto* file = new (std::nothrow) disk_input_file(f);
    // No object took ownership of the stream, so it must be closed here.
    if (!file) std::fclose(f);
    return file;
}

disk_input_file::~disk_input_file() { std::fclose(file_); }

void disk_input_file::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed() || length == 0) return;
    size_t n = std::fread(buffer, 1, length, file_);
    *done = uint32_t(n);
    // A short count alone is no error: asking for 100 bytes with 30 left gives `done` = 30 and an
    // intact object. The runtime's flag is cleared, while the failure lives on in the object.
    if (n < length && std::ferror(file_)) {
        std::clearerr(file_);
        cfg::record_error(*this, cfg::file_error(WZT_SITE(1), Common::kErrorReadFailed));
    }
}

uint64_t disk_input_file::seek(int64_t offset, int whence) {
    if (failed()) return 0;
    // A failed seek and a failed position query both end up as -1.
    int64_t at = Common::LargeFile::Seek(file_, offset, whence) ? Common::LargeFile::Tell(file_) : -1;
    if (at < 0) {
        cfg::record_error(*this, cfg::file_error(WZT_SITE(2), Common::kErrorSeekFailed));
        return 0;
    }
    return uint64_t(at);
}

uint64_t disk_input_file::seek_begin(uint64_t offset) {
    // Larger offsets would turn negative in the cast to int64_t.
    if (offset > uint64_t(INT64_MAX)) {
        cfg::record_error(*this, cfg::file_error(WZT_SITE(7), Common::kErrorSeekFailed));
        return 0;
    }
    return seek(int64_t(offset), SEEK_SET);
}
uint64_t disk_input_file::seek_current(int64_t delta) { return seek(delta, SEEK_CUR); }
uint64_t disk_input_file::seek_end(int64_t delta) { return seek(delta, SEEK_END); }

uint64_t disk_input_file::size() {
    if (failed()) return 0;
    int64_t end = Common::LargeFile::Size(file_);
    if (end < 0) {
        cfg::record_error(*this, cfg::file_error(WZT_SITE(3), Common::kErrorSeekFailed));
        return 0;
    }
    return uint64_t(end);
}

disk_output_file* disk_output_file::create(const std::u16string& path) {
    std::FILE* f = Common::LargeFile::Open(path, "wb");
    if (!f) return nullptr;
    auto* file = new (std::nothrow) disk_output_file(f);
    if (!file) std::fclose(f);
    return file;
}

disk_output_file::~disk_output_file() {
    // Closes a stream that close() has not, but reports no result; call close() first when the
    // outcome matters.
    if (file_) std::fclose(file_);
}

void disk_output_file::write(const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed() || !file_ || length == 0) return;
    size_t n = std::fwrite(buffer, 1, length, file_);
    *done = uint32_t(n);
    if (n < length) cfg::record_error(*this, cfg::file_error(WZT_SITE(4), Common::kErrorWriteFailed));
}

void disk_output_file::flush() {
    if (failed() || !file_) return;
    if (std::fflush(file_) != 0)
        cfg::record_error(*this, cfg::file_error(WZT_SITE(5), Common::kErrorWriteFailed));
}

bool disk_output_file::close() {
    if (!file_) return ok();
    bool good = std::fflush(file_) == 0;
    // fclose stands first in the expression so that it runs even after a failed flush.
    good = std::fclose(file_) == 0 && good;
    // Keeps the destructor from closing twice, and makes later writes do nothing with `done` = 0.
    file_ = nullptr;
    // An error recorded earlier is kept rather than replaced.
    if (!good && ok()) cfg::record_error(*this, cfg::file_error(WZT_SITE(6), Common::kErrorWriteFailed));
    return ok();
}
