// Stored backup streams are untrusted: the splitter and the checker must
// answer every input with a result, never read past it, and a stream the
// splitter copies whole must come out byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/backup_stream.h"

namespace {

class input_file : public ri_file {
public:
    input_file(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed()) return;
        const size_t n = position_ < size_ ? std::min<size_t>(length, size_ - position_) : 0;
        if (n) std::memcpy(buffer, data_ + position_, n);
        position_ += n;
        *done = uint32_t(n);
    }
    uint64_t seek_begin(uint64_t offset) override { return position_ = offset; }
    uint64_t seek_current(int64_t delta) override { return position_ += uint64_t(delta); }
    uint64_t seek_end(int64_t delta) override { return position_ = size_ + uint64_t(delta); }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;
};

class collector : public file_backup_stream {
public:
    void write(const block& data) override {
        if (data->length() > data->capacity()) std::abort();
        bytes.insert(bytes.end(), data->data(), data->data() + data->length());
    }
    std::vector<uint8_t> bytes;
};

class counter : public ChunkNTBackupStreamCallback {
public:
    bool OnChunk(uint64_t count) override {
        seen += count;
        return true;
    }
    uint64_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        input_file input(data, size);
        collector both;
        counter chunks;
        Common::Error e = split_backup_streams(&input, &both, &both, &chunks);
        if (e.IsEmpty() && both.bytes != std::vector<uint8_t>(data, data + size)) std::abort();
        if (chunks.seen != both.bytes.size()) std::abort();
    }
    for (uint32_t flags : {uint32_t(kBackupNoDataStreams), uint32_t(kBackupDataOnly)}) {
        input_file input(data, size);
        collector out;
        Common::Error e = split_backup_streams_by_flags(&out, &input, flags, nullptr);
        if (out.bytes.size() > size) std::abort();
        (void)e;
    }
    // The checker judges the same bytes alike whether they come whole or in
    // pieces.
    backup_stream_checker whole, pieces;
    Common::Error a = whole.feed(data, size);
    if (a.IsEmpty()) a = whole.finish();
    Common::Error b;
    for (size_t at = 0; at < size && b.IsEmpty(); at += 7)
        b = pieces.feed(data + at, std::min<size_t>(7, size - at));
    if (b.IsEmpty()) b = pieces.finish();
    if (a.IsEmpty() != b.IsEmpty()) std::abort();
    // A stream the checker accepts, the splitter copies whole.
    if (a.IsEmpty()) {
        input_file input(data, size);
        collector both;
        if (!split_backup_streams(&input, &both, &both, nullptr).IsEmpty()) std::abort();
    }
    return 0;
}
