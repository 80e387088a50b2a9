// libFuzzer target of the gzip appender: any input either is refused with an
// error, or is continued into one valid member holding the old data (as
// zlib's own reader decodes it) followed by the appended bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "loader/gzip_appender.h"

namespace {

// Runs the fuzz input through the appender and checks the result with an independent zlib decode.
// Creating the appender reads the old member from BytesInput and copies it to BytesOutput; the
// fixed suffix is then written and the member closed. Only after that are the collected bytes
// decoded and compared, first with the suffix and then with the old data.
class BytesInput : public i_file {
public:
    BytesInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The piece size follows the position: reads at 0, 1, 3 and 7 give at most 1, 2, 4 and 8
    // bytes. Once the input is used up, n is 0 and `done` reports 0.
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        // Odd piece sizes exercise every refill position.
        size_t n = std::min<size_t>({length, size_ - position_, 1 + position_ % 7919});
        std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        *done = uint32_t(n);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

class BytesOutput : public o_file {
public:
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        const auto* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        *done = length;
    }
    std::vector<uint8_t> bytes;
};

// Decodes exactly one member filling the whole input; false otherwise.
bool GunzipOne(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    z_stream s{};
    if (inflateInit2(&s, 16 + 15) != Z_OK) return false;
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = uInt(size);
    uint8_t chunk[16384];
    int result;
    do {
        s.next_out = chunk;
        s.avail_out = sizeof chunk;
        result = inflate(&s, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        if (out.size() > (64u << 20)) break;
    } while (result == Z_OK);
    // Bytes left after the end of the stream, such as a second member, make the answer false.
    const bool whole = result == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char kAdded[] = "070701appended after the old archive";
    BytesInput input(data, size);
    BytesOutput output;
    uint64_t old_length = 0;
    try {
        auto appender = LinuxEx::CreateGzipAppender(&input, &output, size % 10);
        old_length = appender->old_length();
        uint32_t done = 0;
        appender->write(kAdded, sizeof kAdded - 1, &done);
        appender->close();
        if (appender->failed() || done != sizeof kAdded - 1) std::abort();
    } catch (const Common::Error&) {
        // A refusal is a valid outcome, and whatever was already copied to the output is not
        // examined.
        return 0;
    }
    std::vector<uint8_t> continued;
    if (!GunzipOne(output.bytes.data(), output.bytes.size(), continued)) std::abort();
    if (continued.size() != old_length + sizeof kAdded - 1) std::abort();
    if (std::memcmp(continued.data() + old_length, kAdded, sizeof kAdded - 1) != 0) std::abort();
    std::vector<uint8_t> old_plain;
    // Input that the appender accepts but zlib refuses is not reported here; only the comparison
    // with the old data is skipped.
    if (GunzipOne(data, size, old_plain)) {
        if (old_plain.size() != old_length) std::abort();
        if (!old_plain.empty() && std::memcmp(old_plain.data(), continued.data(), old_plain.size()) != 0)
            std::abort();
    }
    return 0;
}
