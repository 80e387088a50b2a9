/*
 * Compresses the bytes written to it into one gzip member, pushing each piece through a single
 * zlib stream and a 32 KiB buffer into an output it does not own. One constructor starts with a
 * header, the other takes over a running stream; from there both share the same write and close
 * path, with the CRC-32 taken over the uncompressed bytes. Closing runs an empty write in finish
 * mode and then adds the trailer, so it must follow the last write. The output has to outlive the
 * object, whose destructor may still write to it.
 */
#include "loader/gzip_output_file.h"

#include <chrono>
#include <cstring>
#include <new>

#include "loader/file_errors.h"

#define WZT_SOURCE_ID 0x00B16201

namespace LinuxEx {

namespace {

constexpr uint32_t kBufferSize = 32 * 1024;
// A negative value makes zlib emit raw deflate data without its own wrapper, since the header and
// trailer are written here; 15 stands for a 32 KiB window.
constexpr int kOutputWindowBits = -15;
constexpr int kOutputMemoryLevel = 8;

// The fixed part of a gzip member header (RFC 1952, 2.3).
constexpr uint8_t kGzipId1 = 0x1F;
constexpr uint8_t kGzipId2 = 0x8B;
constexpr uint8_t kMethodDeflate = 8;
constexpr uint8_t kExtraFlagsDefault = 2;
constexpr uint8_t kOsUnix = 3;

// Stores the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

}  // namespace

void DeflateStreamDeleter::operator()(z_stream* stream) const {
    if (!stream) return;
    deflateEnd(stream);
    delete stream;
}

o_gzip_file::o_gzip_file(o_file* output, int level) : output_(output) {
    buffer_.resize(kBufferSize);
    crc_ = uint32_t(crc32(0L, Z_NULL, 0));
    auto* stream = new (std::nothrow) z_stream{};
    if (!stream) {
        set_error(FileError(WZT_SITE(1), Common::kErrorNoMemory));
        return;
    }
    if (deflateInit2(stream, level, Z_DEFLATED, kOutputWindowBits, kOutputMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // Deleted plainly, because the deleter of stream_ would call deflateEnd on a stream that
        // was not initialised; stream_ takes ownership only after success.
        delete stream;
        set_error(FileError(WZT_SITE(2), Common::kErrorNoMemory));
        return;
    }
    stream_.reset(stream);
    uint8_t header[10] = {kGzipId1, kGzipId2, kMethodDeflate, 0};
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    put_le32(header + 4, uint32_t(now));
    header[8] = kExtraFlagsDefault;
    header[9] = kOsUnix;
    uint32_t done = 0;
    output_->write(header, sizeof header, &done);
    if (output_->failed() || done != sizeof header)
        set_error(output_->failed() ? output_->last_error()
                                    : FileError(WZT_SITE(3), Common::kErrorDiskFull));
}

o_gzip_file::o_gzip_file(o_file* output, DeflateStream stream, uint32_t crc)
    : output_(output), stream_(std::move(stream)), crc_(crc) {
    buffer_.resize(kBufferSize);
    if (!stream_) set_error(FileError(WZT_SITE(4), Common::kErrorNoMemory));
}

o_gzip_file::~o_gzip_file() {
    // An error in this close is lost with the object, so a caller that needs the outcome calls
    // close itself.
    if (!finished_ && ok()) close();
}

void o_gzip_file::deflate_into_output(const uint8_t* data, uint32_t length) {
    z_stream* s = stream_.get();
    s->next_in = const_cast<Bytef*>(data);
    s->avail_in = length;
    const int flush = finish_requested_ ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
        s->next_out = buffer_.data();
        s->avail_out = kBufferSize;
        int result = deflate(s, flush);
        // Z_BUF_ERROR only means no progress was possible, as when the previous round filled the
        // buffer exactly and nothing is left; this round then produces 0 bytes and the loop ends.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            set_error(FileError(WZT_SITE(5), Common::kErrorNoMemory));
            return;
        }
        uint32_t produced = kBufferSize - s->avail_out;
        if (produced != 0) {
            uint32_t written = 0;
            output_->write(buffer_.data(), produced, &written);
            if (output_->failed() || written != produced) {
                set_error(output_->failed() ? output_->last_error()
                                            : FileError(WZT_SITE(6), Common::kErrorDiskFull));
                return;
            }
        }
        // A full buffer may hide more output; an ended stream has none.
        if (s->avail_out != 0 || result == Z_STREAM_END) return;
    }
}

void o_gzip_file::write(const void* buffer, uint32_t length, uint32_t* done) {
    if (done) *done = 0;
    if (failed()) return;
    if (finished_) {
        set_error(FileError(WZT_SITE(7), Common::kErrorEndOfFile));
        return;
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    // For a null buffer crc32 returns its start value, so without the length test the empty write
    // made by close would wipe the sum.
    if (length != 0) crc_ = uint32_t(crc32(crc_, data, length));
    deflate_into_output(data, length);
    if (failed()) return;
    if (done) *done = length;
    if (finish_requested_) finished_ = true;
}

void o_gzip_file::close() {
    if (finish_requested_ || failed()) return;
    // Set before the write so that deflate gets Z_FINISH; it also makes a second close return at
    // once.
    finish_requested_ = true;
    uint32_t done = 0;
    write(nullptr, 0, &done);
    if (failed()) return;
    uint8_t trailer[8];
    // For a continued member total_in already includes the old data: 1000 old and 24 new bytes
    // give a length of 1024.
    put_le32(trailer, crc_);
    // The member length is taken modulo 2^32 (RFC 1952, ISIZE).
    put_le32(trailer + 4, uint32_t(stream_->total_in));
    uint32_t written = 0;
    output_->write(trailer, sizeof trailer, &written);
    if (output_->failed() || written != sizeof trailer) {
        set_error(output_->failed() ? output_->last_error()
                                    : FileError(WZT_SITE(8), Common::kErrorDiskFull));
        return;
    }
    output_->flush();
    if (output_->failed()) set_error(output_->last_error());
}

}  // namespace LinuxEx
