// Write-only gzip output (RFC 1952 around raw RFC 1951 deflate data).
//
// `o_gzip_file` compresses what is written to it into an output file: either
// a fresh gzip member (header written at construction), or the continuation
// of a deflate stream somebody else began (the gzip appender hands over its
// stream, the CRC-32 so far and the count of bytes already in the member).
// Closing finishes the deflate stream and writes the 8-byte trailer.
//
// Errors follow the o_file convention: recorded as the last error, never
// thrown; once an error is pending every write does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <zlib.h>

#include "file/file_object.h"

namespace LinuxEx {

// An output file whose close operation ends what was written (a compressed
// member, an archive).  The ramdisk appender closes its output this way.
class closable_o_file : public o_file {
public:
    virtual void close() = 0;
};

// Frees a deflate stream that was initialised.
struct DeflateStreamDeleter {
    void operator()(z_stream* stream) const;
};
using DeflateStream = std::unique_ptr<z_stream, DeflateStreamDeleter>;

class o_gzip_file : public closable_o_file {
public:
    // A fresh member at `level` (zlib's, -1 for its default): the 10-byte
    // header is written at once.  A failure is left as the last error.
    o_gzip_file(o_file* output, int level);
    // Continues `stream` (raw deflate, already initialised, total_in holding
    // the member's uncompressed length so far) with `crc` the CRC-32 of that
    // data; writes no header.
    o_gzip_file(o_file* output, DeflateStream stream, uint32_t crc);
    ~o_gzip_file() override;

    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    // Ends the deflate stream, writes the trailer and flushes the output.
    void close() override;

    bool finished() const { return finished_; }

private:
    void deflate_into_output(const uint8_t* data, uint32_t length);

    o_file* output_;
    DeflateStream stream_;
    std::vector<uint8_t> buffer_;
    uint32_t crc_ = 0;
    bool finish_requested_ = false;
    bool finished_ = false;
};

}  // namespace LinuxEx
