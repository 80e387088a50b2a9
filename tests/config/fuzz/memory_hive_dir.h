// A directory of one file held in memory, for the fuzz targets that open
// registry hives from fuzzer bytes: every name opens the same bytes, and a
// writer changes them in place.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "file/file_object.h"

namespace FuzzSupport {

// One file's bytes, shared by every object opened on it.
class shared_bytes_file : public rio_file {
public:
    explicit shared_bytes_file(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        // Once an error is recorded, nothing more is delivered. The count is zeroed before this
        // test, so the caller doesn't see a stale number.
        if (failed()) return;
        // Seeks don't check their target, so the position may lie past the end. Comparing first
        // keeps the subtraction from wrapping: with 10 bytes, position 8 and length 4 give 2,
        // position 12 gives 0.
        const uint64_t n = position_ < bytes_->size() ? std::min<uint64_t>(length, bytes_->size() - position_) : 0;
        if (n) std::memcpy(buffer, bytes_->data() + position_, size_t(n));
        position_ += n;
        *done = uint32_t(n);
    }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed()) return;
        // A write ending exactly at 64 MiB passes. One that would end later records disk full,
        // stores nothing and leaves the count at 0.
        if (position_ + length > (64u << 20)) {   // keeps a runaway writer bounded
            record(Common::kErrorDiskFull);
            return;
        }
        // Growing fills any gap left by a seek with zeros: 10 bytes, position 20 and length 4 make
        // 24 bytes, of which 10 to 19 are zero. The vector may move its storage here, so data() is
        // fetched again for the copy.
        if (bytes_->size() < position_ + length) bytes_->resize(size_t(position_ + length));
        std::memcpy(bytes_->data() + position_, buffer, length);
        position_ += length;
        *done = length;
    }
    uint64_t seek_begin(uint64_t offset) override { return position_ = offset; }
    // A negative delta works through unsigned wrap-around: from position 10, a delta of -4 gives
    // 6.
    uint64_t seek_current(int64_t delta) override { return position_ += uint64_t(delta); }
    uint64_t seek_end(int64_t delta) override { return position_ = bytes_->size() + uint64_t(delta); }
    // Besides cutting or zero-extending the shared bytes, this moves the position to the new end,
    // so a following write appends.
    void set_end(uint64_t size) override {
        if (size > (64u << 20)) {
            record(Common::kErrorDiskFull);
            return;
        }
        bytes_->resize(size_t(size));
        position_ = size;
    }

private:
    std::shared_ptr<std::vector<uint8_t>> bytes_;
    uint64_t position_ = 0;
};

// Opening by name ignores the name and makes a new object with its own position over the shared
// vector, so bytes written through one object are seen by the others. Opening by identifier or
// iterator, iterating and creating files give null, and the calls that would change the directory
// do nothing. None of these records an error.
class one_file_dir : public rio_dir {
public:
    using rio_dir::open_dir;
    using rio_dir::open_file;
    using rio_dir::open_file_for_write;
    explicit one_file_dir(std::shared_ptr<std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}

    rio_file* open_file_for_update(const char16_t*, bool) override { return new shared_bytes_file(bytes_); }
    i_file* open_file(const char16_t*, bool) override { return new shared_bytes_file(bytes_); }
    rio_dir* open_dir(const char16_t*) override { return new one_file_dir(bytes_); }

    i_file* open_file(const file_identifier*, bool) override { return nullptr; }
    i_file* open_file(iterator*, bool) override { return nullptr; }
    i_dir* open_dir(const file_identifier*) override { return nullptr; }
    i_dir* open_dir(iterator*) override { return nullptr; }
    rio_dir* open_parent_dir(const char16_t**) override { return nullptr; }
    iterator* iterate_identifier(const file_identifier*) override { return nullptr; }
    iterator* iterate_name(const char16_t*) override { return nullptr; }
    iterator* iterate_all() override { return nullptr; }
    iterator* iterate_self() override { return nullptr; }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
    o_file* open_file_for_write(const char16_t*, bool) override { return nullptr; }
    void delete_file(const char16_t*) override {}
    void move(const char16_t*, const char16_t*) override {}
    void create_dir(const char16_t*, security_source*) override {}
    void remove_dir(const char16_t*) override {}
    ro_file* open_file_for_write(const file_identifier*, bool) override { return nullptr; }
    ro_file* open_file_for_write(iterator*, bool) override { return nullptr; }
    rio_file* open_file_for_update(const file_identifier*, bool) override { return nullptr; }
    rio_file* open_file_for_update(iterator*, bool) override { return nullptr; }
    rio_file* create_file(const char16_t*, bool, security_source*) override { return nullptr; }

private:
    std::shared_ptr<std::vector<uint8_t>> bytes_;
};

}  // namespace FuzzSupport
