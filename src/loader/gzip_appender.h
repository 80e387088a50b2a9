// Continues a one-member gzip file without recompressing it.
//
// The old member is copied to the output byte for byte while it is
// decompressed once to learn the deflate state; the final-block bit of every
// old block is cleared in the copy, so the old blocks run straight into the
// new ones; a last byte of which only some bits were used is held back and
// its used bits start the new deflate data.  Everything then written to the
// appender joins the same member, whose trailer (CRC-32 and length over old
// and new data) is written on close.
#pragma once

#include <cstdint>
#include <memory>

#include "file/file_object.h"
#include "loader/gzip_output_file.h"

namespace LinuxEx {

class GzipAppender : public closable_o_file {
public:
    ~GzipAppender() override;

    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    void close() override;

    // Bytes of uncompressed data in the old member.
    uint64_t old_length() const { return old_length_; }

private:
    friend std::unique_ptr<GzipAppender> CreateGzipAppender(i_file* input, o_file* output,
                                                            int level);
    GzipAppender() = default;

    std::unique_ptr<o_gzip_file> continuation_;
    uint64_t old_length_ = 0;
};

// Copies and checks the whole old member of `input` into `output` and
// returns the appender that continues it at compression `level` (zlib's, -1
// for its default).  Throws Common::Error: 0x4000D for a member that is not
// exactly one valid gzip member (bad header, bad deflate data, wrong CRC or
// length, anything after the trailer), 0x40002 for a cut-off input, 0x40006
// when zlib has no memory, or the input's or output's own error.  A failure
// leaves a partly written output.
std::unique_ptr<GzipAppender> CreateGzipAppender(i_file* input, o_file* output, int level);

}  // namespace LinuxEx
