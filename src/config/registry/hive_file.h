// One open registry hive file: its cells read, allocated, freed and written.
//
// Cells that lie in the file are read from it and changed in it at once;
// every cell allocated since the opening lives in bins in memory until the
// hive is committed.  The file is framed the way the format intends: before
// the first byte of the file changes, the base block is written with its
// primary sequence number raised (a reader then sees a hive in the middle of
// a change); a commit writes the new bins, flushes, and only then writes the
// base block with both sequence numbers equal, the bins size and the
// checksum, and flushes again.  A hive whose sequence numbers differ is
// opened for reading only.
//
// Nothing here raises: operations answer false, 0 or none; the routines that
// open a hive and the commit return their errors as values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "config/registry/hive_layout.h"
#include "file/file_object.h"

namespace Common {

class hive_provider {
public:
    // Takes ownership of both objects; `file` must be writable (a rio_file)
    // unless `read_only` is set.
    hive_provider(i_dir* directory, ri_file* file, bool read_only);
    ~hive_provider();
    hive_provider(const hive_provider&) = delete;
    hive_provider& operator=(const hive_provider&) = delete;

    // Validates the base block and, for a writable hive, sets the file's
    // length to what the base block covers.  False with `why` set (to
    // "The registry is inconsistent.") on any failure.
    bool check_base_block(uint64_t& root_cell, Error& why);

    // With `raw` false, `offset` is a cell reference and the range starts at
    // the cell's content; with `raw` true it is a file position.
    bool read_cell(uint64_t offset, void* buffer, uint64_t length, bool raw);
    bool write_cell(uint64_t offset, const void* buffer, uint64_t length, bool raw,
                    bool to_file = false);
    // A new cell of at least `length` content bytes in a bin in memory; its
    // content (zeroed view of exactly `length` bytes) and its reference, or
    // an empty view and 0 when nothing was allocated (a read-only hive,
    // a hive at its size limit, memory exhausted).
    Layout::MutableByteView allocate_cell(uint32_t length, uint64_t& cell_offset);
    bool free_cell(uint64_t cell_offset);
    // The content bytes of the allocated cell at `cell_offset`, 0 when the
    // reference names no allocated cell.
    uint32_t cell_capacity(uint64_t cell_offset);

    uint64_t file_length(bool whole);
    uint32_t minor_version() const { return minor_version_; }
    bool read_only() const { return read_only_; }
    // True when the file's sequence numbers differed at the opening.
    bool was_half_written() const { return half_written_; }

    // Writes the bins in memory and the base block that covers them; the
    // first error, none when the hive is consistent in the file afterwards
    // (or nothing had changed).  The destructor commits when changes are
    // pending and logs a failure.
    Error commit();
    bool has_pending_changes() const { return marked_ || !bins_.empty(); }

    // A cell that would end beyond this distance into its bin starts a new bin.
    static constexpr uint32_t kBinFillLimit = 3584;
    // Lets no bin grow the hive beyond `hive_end` (a hive offset); tests use
    // it to make allocations fail.
    void limit_growth(uint64_t hive_end) { growth_limit_ = hive_end; }

private:
    struct bin {
        uint64_t offset;   // hive offset
        std::vector<uint8_t> bytes;
    };

    bool add_bin(uint32_t pages);
    bool reuse_last_bin();
    bool copy_memory(uint64_t position, uint8_t* out, const uint8_t* in, uint64_t length);
    bool file_read(uint64_t position, void* buffer, uint64_t length);
    bool file_write(uint64_t position, const void* buffer, uint64_t length);
    bool file_flush();
    // Writes the base block marked as in change, once, before the file's
    // first change.
    bool mark_changing();
    void seal_base_block(bool consistent);
    void remember(const Error& error);

    std::unique_ptr<i_dir> directory_;
    std::unique_ptr<ri_file> file_;
    rio_file* writable_ = nullptr;   // the same object when writable
    uint32_t minor_version_ = 0;
    bool read_only_;
    bool last_bin_reused_ = false;
    bool half_written_ = false;
    bool marked_ = false;            // the base block in the file says "in change"
    std::vector<bin> bins_;
    uint32_t fill_offset_ = 0;
    Hive::BaseBlock base_{};
    Error first_error_;              // first failure since the last commit
    uint64_t growth_limit_ = Hive::kLastReference - 1;
};

// A second, independently owned object for the same directory; null for a
// null directory or when the directory cannot open itself (its last error
// then says why).
i_dir* reopen_dir(i_dir* directory);

// Opens the hive file `name` in `directory`, for reading only or for reading
// and writing; on failure an empty pointer and the reason in `error`.  A
// hive left half-written (sequence numbers differ) opens only for reading.
std::shared_ptr<hive_provider> open_hive(i_dir* directory, const std::u16string& name,
                                         uint64_t& root_cell, bool read_only, Error& error);

// The checksum of a base block's first 508 bytes.
uint32_t hive_checksum(const Hive::BaseBlock& block);

}  // namespace Common
