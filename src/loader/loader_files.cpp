// The read-only and read-write files of the loader directory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "loader/file_errors.h"
#include "loader/loader_dir.h"

#define WZT_SOURCE_ID 0x00B15102

namespace LoaderActivator {

namespace {

// Positions and recorded sizes are 32-bit; seeks and set_end compare their 64-bit arguments with
// this limit.
constexpr uint64_t kLow32 = 0xFFFFFFFFull;

// Reading and seeking, shared by both kinds of file.
class LoaderFileCore {
public:
    explicit LoaderFileCore(LoaderFileState state) : state_(std::move(state)) {}

    // Copies block by block through a scratch buffer, always from the first area copy. With
    // 512-byte blocks, 20 bytes at position 500 come as 12 from one block and 8 from the next. If
    // a block fails, *done and the position still count the pieces already delivered. Unlike
    // write, done must not be null.
    void Read(file_object& self, void* buffer, uint32_t length, uint32_t* done) {
        *done = 0;
        if (self.failed()) return;
        LoaderAreaCopy& copy = state_.copy0;
        const uint32_t block_size = copy.BlockSize();
        // Reading at or past the end delivers zero bytes without an error. The test also keeps the
        // subtraction below from wrapping.
        if (state_.position >= state_.size) return;
        uint32_t count = std::min<uint32_t>(length, state_.size - state_.position);
        std::vector<uint8_t> block(block_size);
        auto* out = static_cast<uint8_t*>(buffer);
        while (count > 0 && state_.position < state_.size) {
            // A file occupies consecutive logical blocks, so its block number follows from the
            // position alone.
            const uint32_t logical = state_.first_block + state_.position / block_size;
            Common::Error error = ReadLogicalBlocks(copy, block.data(), logical, 1);
            if (error.Code() != 0) {
                self.set_error(error);
                return;
            }
            const uint32_t offset = state_.position % block_size;
            const uint32_t piece = std::min(count, block_size - offset);
            std::memcpy(out + *done, block.data() + offset, piece);
            *done += piece;
            state_.position += piece;
            count -= piece;
        }
    }

    // A position past the end of the file is accepted; Read then delivers nothing and Write
    // applies its own space limit. A target above 32 bits records kErrorSeekFailed.
    uint64_t Seek(file_object& self, uint64_t target) {
        state_.position = uint32_t(target & kLow32);
        if (target > kLow32) self.record(Common::kErrorSeekFailed);
        return target;
    }

    LoaderFileState state_;
};

class LoaderRiFile final : public ri_file {
public:
    explicit LoaderRiFile(LoaderFileState state) : core_(std::move(state)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override { core_.Read(*this, buffer, length, done); }
    uint64_t seek_begin(uint64_t offset) override { return core_.Seek(*this, offset); }
    uint64_t seek_current(int64_t delta) override {
        // Negative deltas work through unsigned wraparound: position 100 with -30 gives 70. Going
        // below zero, as with -200, wraps to a huge value that Seek reports as an error.
        return core_.Seek(*this, uint64_t(core_.state_.position) + uint64_t(delta));
    }
    uint64_t seek_end(int64_t delta) override { return core_.Seek(*this, uint64_t(core_.state_.size) + uint64_t(delta)); }

private:
    LoaderFileCore core_;
};

class LoaderRioFile final : public rio_file {
public:
    explicit LoaderRioFile(LoaderFileState state) : core_(std::move(state)) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override { core_.Read(*this, buffer, length, done); }
    uint64_t seek_begin(uint64_t offset) override { return core_.Seek(*this, offset); }
    uint64_t seek_current(int64_t delta) override {
        return core_.Seek(*this, uint64_t(core_.state_.position) + uint64_t(delta));
    }
    uint64_t seek_end(int64_t delta) override { return core_.Seek(*this, uint64_t(core_.state_.size) + uint64_t(delta)); }

    // When Write throws, *done stays 0 even if some blocks were already written, and the file
    // position does not move. When space runs out, *done holds the bytes that fitted and the error
    // is set as well.
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        uint32_t written = 0;
        if (done) *done = 0;
        if (failed()) return;
        try {
            written = Write(static_cast<const uint8_t*>(buffer), length);
        } catch (const Common::Error& error) {
            set_error(error);
        }
        if (done) *done = written;
    }

    // Records a new size in the table entries; no block is added or freed
    // and the open file keeps the size it was opened with.
    void set_end(uint64_t size) override {
        if (failed()) return;
        if (size > kLow32) {
            record(Common::kErrorNotSupported);
            return;
        }
        try {
            LoaderAreaCopy& first = PassTarget();
            SetEntrySize(first, core_.state_.first_block, uint32_t(size));
            if (core_.state_.copy1) {
                // Comparing addresses finds whichever copy PassTarget did not choose, so both
                // tables receive the size, in the same order as a write pass.
                LoaderAreaCopy& other = &first == &core_.state_.copy0 ? *core_.state_.copy1 : core_.state_.copy0;
                SetEntrySize(other, core_.state_.first_block, uint32_t(size));
            }
        } catch (const Common::Error& error) {
            set_error(error);
        }
    }

private:
    // The copy a write pass goes to: with two copies the one whose index
    // sector stands at the higher pair index, so the copy the loader reads
    // first is changed last.
    LoaderAreaCopy& PassTarget() {
        LoaderFileState& s = core_.state_;
        if (!s.copy1) return s.copy0;
        std::optional<CopyPosition> first = FindCopyPosition(s.location, s.copy0);
        std::optional<CopyPosition> second = FindCopyPosition(s.location, *s.copy1);
        // If either position is unknown, or the first copy is not at the lower index, the first
        // copy is the target.
        if (first && second && first->pair_index < second->pair_index) return *s.copy1;
        return s.copy0;
    }

    // Works from a local position and leaves s.position alone, so a second pass covers the same
    // range. With 512-byte blocks, 600 bytes at position 500 split into 12, 512 and 76.
    uint32_t WritePass(LoaderAreaCopy& target, const uint8_t* data, uint32_t count) {
        LoaderFileState& s = core_.state_;
        const uint32_t block_size = target.BlockSize();
        std::vector<uint8_t> block(block_size);
        uint32_t written = 0;
        uint32_t position = s.position;
        while (written < count) {
            const uint32_t logical = s.first_block + position / block_size;
            const uint32_t offset = position % block_size;
            const uint32_t piece = std::min(count - written, block_size - offset);
            Common::Error error;
            if (offset == 0 && piece == block_size) {
                error = WriteLogicalBlocks(target, data + written, logical, 1);
            } else {
                // A partly covered block is read from the same copy first, so the bytes around the
                // new piece are kept.
                error = ReadLogicalBlocks(target, block.data(), logical, 1);
                if (error.Code() == 0) {
                    std::memcpy(block.data() + offset, data + written, piece);
                    error = WriteLogicalBlocks(target, block.data(), logical, 1);
                }
            }
            if (error.Code() != 0) throw error;
            written += piece;
            position += piece;
        }
        // The entry grows only after all the data is in place. s.size still holds the old value
        // during both passes, so each copy's table gets the update.
        if (position > s.size) SetEntrySize(target, s.first_block, position);
        return written;
    }

    uint32_t Write(const uint8_t* data, uint32_t length) {
        LoaderFileState& s = core_.state_;
        const uint32_t block_size = s.copy0.BlockSize();
        // Space is the recorded size rounded up to whole blocks: size 1000 with 512-byte blocks
        // gives 1024. Writing 50 bytes at 1000 is therefore cut to 24 and ends with
        // kErrorDiskFull, and a file of size 0 has no room at all.
        const uint64_t allocated = (uint64_t(s.size) + block_size - 1) / block_size * block_size;
        uint32_t count = length;
        bool short_of_space = false;
        if (uint64_t(s.position) + count > allocated) {
            count = s.position >= allocated ? 0 : uint32_t(allocated - s.position);
            short_of_space = true;
        }
        const int passes = s.copy1 ? 2 : 1;
        uint32_t written = 0;
        for (int pass = 0; pass < passes; ++pass) {
            // The target is asked for anew in each pass, because the choice depends on s.location,
            // which SwitchCopies is given between them.
            written = WritePass(PassTarget(), data, count);
            if (pass == 0 && passes == 2) {
                // Runs once the first target holds the complete data and before the other copy is
                // touched. If the boot sector cannot be written, the throw leaves that other copy
                // unchanged.
                SwitchCopies(s.location);
                Common::Error error = WriteLoaderBootSector(s.location, false);
                if (error.Code() != 0) throw error;
            }
        }
        const uint32_t end = s.position + written;
        s.position = end;
        s.size = std::max(s.size, end);
        // Recorded last, so the part that fits is written and counted before the caller sees the
        // error.
        if (short_of_space) record(Common::kErrorDiskFull);
        return written;
    }

    LoaderFileCore core_;
};

}  // namespace

ri_file* NewLoaderRiFile(LoaderFileState state) { return new LoaderRiFile(std::move(state)); }
rio_file* NewLoaderRioFile(LoaderFileState state) { return new LoaderRioFile(std::move(state)); }

}  // namespace LoaderActivator
