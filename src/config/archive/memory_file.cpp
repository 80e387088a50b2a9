/*
 * Keeps file contents in memory and serves them through the stream calls. The growable file stores
 * its bytes in a string, while the read-only one walks a block that it frees itself. Each has one
 * signed position that seeks move freely and that is checked only when data is transferred.
 * Transfers are cut to what fits, report the count through `done` and move the position by that
 * count. In the growable file a recorded error stops later reads, writes and size changes.
 */
#include "config/archive/memory_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#define WZT_SOURCE_ID 0x00C04102

namespace {

constexpr int64_t kMemoryFileLimit = 0x40000000;   // 1 GiB

class MemoryFileImpl final : public Common::MemoryFile {
public:
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed() || length == 0 || position_ < 0 || position_ >= int64_t(contents_.size())) return;
        uint64_t n = std::min<uint64_t>(length, contents_.size() - uint64_t(position_));
        std::memcpy(buffer, contents_.data() + position_, size_t(n));
        position_ += int64_t(n);
        *done = uint32_t(n);
    }
    // The pointer holds only until the next write or size change, since growing the string may
    // move its bytes.
    const uint8_t* data() const override {
        return contents_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(contents_.data());
    }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed() || length == 0 || position_ < 0 || position_ >= kMemoryFileLimit) return;
        // A write that crosses the limit is shortened without an error: at position 0x3FFFFFFE, 5
        // bytes asked store 2.
        uint64_t n = std::min<uint64_t>(length, uint64_t(kMemoryFileLimit - position_));
        try {
            size_t end = size_t(position_) + size_t(n);
            // A write past the end fills the gap with zeros: 3 bytes at position 10 of a 4-byte
            // file give size 13, with bytes 4 to 9 zero.
            if (contents_.size() < end) contents_.resize(end, '\0');
            std::memcpy(&contents_[size_t(position_)], buffer, size_t(n));
        } catch (const std::bad_alloc&) {
            cfg::record_error(*this, cfg::file_error(WZT_SITE(1), Common::kErrorNoMemory));
            return;
        }
        position_ += int64_t(n);
        *done = uint32_t(n);
    }
    void flush() override {}
    void set_end(uint64_t size) override {
        if (failed()) return;
        if (size > uint64_t(kMemoryFileLimit)) {
            cfg::record_error(*this, cfg::file_error(WZT_SITE(4), Common::kErrorWriteFailed));
            return;
        }
        set_size(int64_t(size));
        // set_size() records its own failure, and the position then stays where it was.
        if (ok()) position_ = int64_t(size);
    }
    void set_size(int64_t size) override {
        if (failed() || size == int64_t(contents_.size())) return;
        if (size < 0 || size > kMemoryFileLimit) {
            cfg::record_error(*this, cfg::file_error(WZT_SITE(2), Common::kErrorWriteFailed));
            return;
        }
        try {
            contents_.resize(size_t(size), '\0');
        } catch (const std::bad_alloc&) {
            cfg::record_error(*this, cfg::file_error(WZT_SITE(3), Common::kErrorNoMemory));
        }
    }
    uint64_t rewind() override {
        position_ = 0;
        return 0;
    }
    uint64_t size() override { return contents_.size(); }
    uint64_t seek_begin(uint64_t offset) override { return uint64_t(position_ = int64_t(offset)); }
    uint64_t seek_current(int64_t delta) override {
        // The sum is unsigned because signed overflow is undefined. From position 4, a delta of -6
        // stores -2, which reads and writes then refuse.
        return uint64_t(position_ = int64_t(uint64_t(position_) + uint64_t(delta)));
    }
    uint64_t seek_end(int64_t delta) override {
        return uint64_t(position_ = int64_t(uint64_t(contents_.size()) + uint64_t(delta)));
    }

private:
    std::string contents_;
    int64_t position_ = 0;
};

}  // namespace

Common::MemoryFile* Common::MemoryFile::Create() { return new (std::nothrow) MemoryFileImpl(); }

MemoryFile::MemoryFile(uint8_t* begin, uint8_t* end) : block_(begin), size_(end - begin) {}

MemoryFile::~MemoryFile() { delete[] block_; }

void MemoryFile::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed() || position_ < 0 || position_ >= size_) return;
    // With 10 bytes in the block and position 8, a request for 5 delivers 2.
    int64_t n = std::min<int64_t>(length, size_ - position_);
    std::memcpy(buffer, block_ + position_, size_t(n));
    position_ += n;
    *done = uint32_t(n);
}
