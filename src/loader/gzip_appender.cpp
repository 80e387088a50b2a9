#include "loader/gzip_appender.h"

#include <algorithm>
#include <new>
#include <vector>

#include <zlib.h>

#include "loader/file_errors.h"

#define WZT_SOURCE_ID 0x00B16202

namespace LinuxEx {

namespace {

constexpr uint32_t kPipeBufferSize = 32 * 1024;
constexpr uint32_t kWindowSize = 32 * 1024;   // deflate's largest distance
constexpr int kRawDeflateWindowBits = -15;
constexpr int kMemoryLevel = 8;

// inflate's data_type while it stops with Z_BLOCK (zlib.h): the count of
// unused bits in the last byte taken, 64 while in the last block, 128 when it
// stopped right after a block's end.
constexpr int kSpareBitsMask = 0x1F;
constexpr int kAtBlockBoundary = 128;

// Gzip header flags (RFC 1952, 2.3.1).
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xE0;

[[noreturn]] void Corrupt(uint32_t site1, uint32_t site2) {
    throw FileError(site1, site2, Common::kErrorCorrupted);
}

// The appender's input side: bytes are consumed from a 32 KiB buffer; each
// refill first passes every consumed byte on to the output (while passing
// is on), so the output receives the input unchanged except where bytes were
// edited in the buffer before being passed.
class BufferedPipe {
public:
    BufferedPipe(i_file* input, o_file* pass_through)
        : input_(input), pass_through_(pass_through), buffer_(kPipeBufferSize) {}

    uint8_t* data() { return buffer_.data(); }
    uint32_t count() const { return count_; }
    uint32_t position() const { return position_; }
    uint32_t passed() const { return passed_; }
    void set_position(uint32_t position) { position_ = position; }

    // Passes the consumed rest of the buffer on and reads the next piece;
    // false at the end of the input.
    bool Refill() {
        position_ = count_;
        PassUpTo(count_);
        uint32_t got = 0;
        input_->read(buffer_.data(), kPipeBufferSize, &got);
        if (input_->failed()) throw input_->last_error();
        count_ = std::min(got, kPipeBufferSize);
        position_ = 0;
        passed_ = 0;
        return count_ != 0;
    }

    uint8_t NextByte() {
        if (position_ == count_ && !Refill()) throw FileError(WZT_SITE(1), Common::kErrorEndOfFile);
        return buffer_[position_++];
    }
    uint32_t ReadLe16() {
        uint32_t low = NextByte();
        return low | uint32_t(NextByte()) << 8;
    }
    uint32_t ReadLe32() {
        uint32_t low = ReadLe16();
        return low | ReadLe16() << 16;
    }

    // Writes buffer bytes [passed, end) to the output while passing is on.
    void PassUpTo(uint32_t end) {
        if (pass_through_ && end > passed_) {
            uint32_t length = end - passed_;
            uint32_t done = 0;
            pass_through_->write(buffer_.data() + passed_, length, &done);
            if (pass_through_->failed()) throw pass_through_->last_error();
            if (done != length) throw FileError(WZT_SITE(2), Common::kErrorDiskFull);
        }
        passed_ = std::max(passed_, end);
    }
    void StopPassing() { pass_through_ = nullptr; }

    // True when no byte is left in the buffer or the input.
    bool AtEnd() { return position_ == count_ && !Refill(); }

private:
    i_file* input_;
    o_file* pass_through_;
    std::vector<uint8_t> buffer_;
    uint32_t count_ = 0;
    uint32_t position_ = 0;
    uint32_t passed_ = 0;
};

// Checks and skips the member header (RFC 1952, 2.3).  The header is passed
// on unchanged, so a header CRC that does not match would make the output
// unreadable: such a member is refused.
void ReadGzipHeader(BufferedPipe& pipe) {
    uLong crc = crc32(0L, Z_NULL, 0);
    auto next = [&pipe, &crc]() {
        const uint8_t byte = pipe.NextByte();
        crc = crc32(crc, &byte, 1);
        return byte;
    };
    auto skip = [&next](uint32_t bytes) {
        for (uint32_t i = 0; i < bytes; ++i) (void)next();
    };
    if (next() != 0x1F || next() != 0x8B || next() != 8) Corrupt(WZT_SITE(3));
    const uint8_t flags = next();
    if (flags & kFlagsReserved) Corrupt(WZT_SITE(4));
    skip(6);   // modification time, extra flags, operating system
    if (flags & kFlagExtra) {
        const uint32_t low = next();
        skip(low | uint32_t(next()) << 8);
    }
    if (flags & kFlagName)
        while (next() != 0) {
        }
    if (flags & kFlagComment)
        while (next() != 0) {
        }
    if (flags & kFlagHeaderCrc) {
        // The low half of the CRC-32 of every header byte before it.
        const uint32_t stored = pipe.ReadLe16();
        if (stored != (crc & 0xFFFF)) Corrupt(WZT_SITE(20));
    }
}

struct InflateStream {
    z_stream stream{};
    bool initialised = false;
    ~InflateStream() {
        if (initialised) inflateEnd(&stream);
    }
};

// What decompressing the old member taught.
struct OldMemberState {
    std::vector<uint8_t> window;   // the last (up to) 32 KiB of its data, in order
    uint32_t crc = 0;
    uint64_t length = 0;
    bool has_held_byte = false;    // its last byte was only partly used
    uint8_t held_byte = 0;
    int held_used_bits = 0;
};

// Reads the block-final bit at `byte`/`bit` and clears it in the buffer, so
// the copy passed on does not end the stream there.
bool TakeFinalBit(uint8_t& byte, int bit) {
    const uint8_t mask = uint8_t(1u << bit);
    bool final_block = (byte & mask) != 0;
    byte = uint8_t(byte & ~mask);
    return final_block;
}

// Decompresses the deflate data of the member once, passing it on with the
// final-block bits cleared; stops after the old last block.
OldMemberState InflateOldMember(BufferedPipe& pipe) {
    InflateStream inflater;
    if (inflateInit2(&inflater.stream, kRawDeflateWindowBits) != Z_OK)
        throw FileError(WZT_SITE(5), Common::kErrorNoMemory);
    inflater.initialised = true;
    z_stream& s = inflater.stream;

    OldMemberState state;
    std::vector<uint8_t> window(kWindowSize);
    uint32_t window_position = 0;
    bool wrapped = false;
    state.crc = uint32_t(crc32(0L, Z_NULL, 0));

    if (pipe.position() == pipe.count() && !pipe.Refill())
        throw FileError(WZT_SITE(6), Common::kErrorEndOfFile);
    // The first block's header starts the first byte.
    bool in_last_block = TakeFinalBit(pipe.data()[pipe.position()], 0);
    s.next_in = pipe.data() + pipe.position();
    s.avail_in = pipe.count() - pipe.position();

    bool wants_input = false;
    int spare_bits = 0;
    for (;;) {
        // New input only when inflate stopped with room left for output:
        // then every bit it holds belongs to bytes still in the buffer, so a
        // byte with a block boundary inside can still be edited.
        if (s.avail_in == 0 && wants_input) {
            if (!pipe.Refill()) throw FileError(WZT_SITE(7), Common::kErrorEndOfFile);
            s.next_in = pipe.data();
            s.avail_in = pipe.count();
        }
        if (window_position == kWindowSize) {
            window_position = 0;
            wrapped = true;
        }
        s.next_out = window.data() + window_position;
        s.avail_out = kWindowSize - window_position;
        const uint32_t room = s.avail_out;
        const int result = inflate(&s, Z_BLOCK);
        if (result == Z_MEM_ERROR) throw FileError(WZT_SITE(8), Common::kErrorNoMemory);
        // The old data never ends the stream for inflate (its final bits are
        // cleared before they are read, or ended by us below), so anything
        // but progress or a pause for input is bad data.
        if (result != Z_OK && result != Z_BUF_ERROR) Corrupt(WZT_SITE(9));
        const uint32_t produced = room - s.avail_out;
        if (produced) state.crc = uint32_t(crc32(state.crc, window.data() + window_position, produced));
        window_position += produced;
        state.length += produced;
        pipe.set_position(uint32_t(s.next_in - pipe.data()));
        wants_input = s.avail_out != 0;

        if (!(s.data_type & kAtBlockBoundary)) continue;
        spare_bits = s.data_type & kSpareBitsMask;
        if (spare_bits > 8) Corrupt(WZT_SITE(10));
        if (in_last_block) break;
        if (spare_bits == 0) {
            // The next block starts with the next byte, not yet read.
            if (s.avail_in == 0) {
                if (!pipe.Refill()) throw FileError(WZT_SITE(11), Common::kErrorEndOfFile);
                s.next_in = pipe.data();
                s.avail_in = pipe.count();
            }
            in_last_block = TakeFinalBit(s.next_in[0], 0);
        } else {
            // The next block starts inside the last byte taken, which is
            // still in the buffer (see the refill rule above).
            const uint32_t taken = pipe.position();
            if (taken == 0 || taken - 1 < pipe.passed()) Corrupt(WZT_SITE(12));
            in_last_block = TakeFinalBit(pipe.data()[taken - 1], 8 - spare_bits);
        }
    }

    // The old data ends inside or at the end of the last byte taken.
    uint32_t end = pipe.position();
    if (spare_bits > 0) {
        if (end == 0 || end - 1 < pipe.passed()) Corrupt(WZT_SITE(13));
        state.has_held_byte = true;
        state.held_byte = pipe.data()[end - 1];
        state.held_used_bits = 8 - spare_bits;
        pipe.PassUpTo(end - 1);
    } else {
        pipe.PassUpTo(end);
    }
    pipe.StopPassing();

    if (wrapped) {
        std::rotate(window.begin(), window.begin() + window_position, window.end());
        state.window = std::move(window);
    } else {
        window.resize(window_position);
        state.window = std::move(window);
    }
    return state;
}

}  // namespace

GzipAppender::~GzipAppender() = default;

void GzipAppender::write(const void* buffer, uint32_t length, uint32_t* done) {
    if (done) *done = 0;
    if (failed()) return;
    continuation_->write(buffer, length, done);
    if (continuation_->failed()) set_error(continuation_->take_error());
}

void GzipAppender::close() {
    if (failed()) return;
    continuation_->close();
    if (continuation_->failed()) set_error(continuation_->take_error());
}

std::unique_ptr<GzipAppender> CreateGzipAppender(i_file* input, o_file* output, int level) {
    BufferedPipe pipe(input, output);
    ReadGzipHeader(pipe);
    OldMemberState old = InflateOldMember(pipe);

    // The old trailer: CRC-32 and length modulo 2^32 of the data, then the
    // end of the input (a second member is not continued).
    const uint32_t stored_crc = pipe.ReadLe32();
    const uint32_t stored_length = pipe.ReadLe32();
    if (stored_crc != old.crc || stored_length != uint32_t(old.length)) Corrupt(WZT_SITE(14));
    if (!pipe.AtEnd()) Corrupt(WZT_SITE(15));

    DeflateStream stream(new (std::nothrow) z_stream{});
    if (!stream) throw FileError(WZT_SITE(16), Common::kErrorNoMemory);
    if (deflateInit2(stream.get(), level, Z_DEFLATED, kRawDeflateWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream.release();   // not initialised: no deflateEnd
        throw FileError(WZT_SITE(17), Common::kErrorNoMemory);
    }
    if (!old.window.empty() &&
        deflateSetDictionary(stream.get(), old.window.data(), uInt(old.window.size())) != Z_OK)
        throw FileError(WZT_SITE(18), Common::kErrorNoMemory);
    // After the dictionary, which counts itself as input in newer zlib.
    stream->total_in = uLong(old.length);
    if (old.has_held_byte) {
        const int value = old.held_byte & ((1 << old.held_used_bits) - 1);
        if (deflatePrime(stream.get(), old.held_used_bits, value) != Z_OK)
            throw FileError(WZT_SITE(19), Common::kErrorNoMemory);
    }

    std::unique_ptr<GzipAppender> appender(new GzipAppender());
    appender->old_length_ = old.length;
    appender->continuation_ = std::make_unique<o_gzip_file>(output, std::move(stream), old.crc);
    return appender;
}

}  // namespace LinuxEx
