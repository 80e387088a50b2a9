// Files in memory: a growable read-write file and a read-only file over an
// owned block.  Positions are signed and seeks store any value; reading or
// writing at a position outside the contents does nothing.
#pragma once

#include <cstdint>

#include "config/archive/file_streams.h"

namespace Common {

// A growable read-write file in memory, at most 1 GiB.
class MemoryFile : public rio_file {
public:
    // A new empty file at position 0; null when it cannot be allocated.
    static MemoryFile* Create();
    // The contents; null while the file is empty.
    virtual const uint8_t* data() const = 0;
    // Cuts or extends the contents (zero bytes) to `size`, at most 1 GiB; the
    // position stays.  A negative or larger size records a write error.
    virtual void set_size(int64_t size) = 0;
};

}  // namespace Common

// A read-only file over a memory block it owns (freed with delete[]).
class MemoryFile : public ri_file {
public:
    // Takes ownership of [begin, end).
    MemoryFile(uint8_t* begin, uint8_t* end);
    ~MemoryFile() override;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    uint64_t rewind() override {
        position_ = 0;
        return 0;
    }
    uint64_t size() override { return uint64_t(size_); }
    uint64_t seek_begin(uint64_t offset) override { return uint64_t(position_ = int64_t(offset)); }
    uint64_t seek_current(int64_t delta) override {
        return uint64_t(position_ = int64_t(uint64_t(position_) + uint64_t(delta)));
    }
    uint64_t seek_end(int64_t delta) override { return uint64_t(position_ = int64_t(uint64_t(size_) + uint64_t(delta))); }

private:
    uint8_t* block_;
    int64_t size_;
    int64_t position_ = 0;
};
