// Test-side helpers of the ramdisk tests: gzip members made with zlib (with
// chosen header fields), a full decoder that counts members, and output
// files in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <zlib.h>

#include "config/archive/memory_file.h"
#include "loader/gzip_output_file.h"

namespace LoaderTesting {

using Bytes = std::vector<uint8_t>;

inline void PutLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

struct MemberOptions {
    int level = 6;
    std::string name;      // FNAME when not empty
    std::string comment;   // FCOMMENT when not empty
    std::string extra;     // FEXTRA when not empty
    int flush_every = 0;   // a full flush (byte boundary) every n bytes
};

// One gzip member of `data` (RFC 1952) made by zlib's raw deflate.
inline Bytes MakeGzipMember(const Bytes& data, const MemberOptions& options = {}) {
    Bytes out = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    uint8_t flags = 0;
    if (!options.extra.empty()) {
        flags |= 4;
        out.push_back(uint8_t(options.extra.size()));
        out.push_back(uint8_t(options.extra.size() >> 8));
        out.insert(out.end(), options.extra.begin(), options.extra.end());
    }
    if (!options.name.empty()) {
        flags |= 8;
        out.insert(out.end(), options.name.begin(), options.name.end());
        out.push_back(0);
    }
    if (!options.comment.empty()) {
        flags |= 16;
        out.insert(out.end(), options.comment.begin(), options.comment.end());
        out.push_back(0);
    }
    out[3] = flags;
    z_stream s{};
    deflateInit2(&s, options.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    uint8_t chunk[4096];
    size_t position = 0;
    for (;;) {
        size_t step = data.size() - position;
        if (options.flush_every > 0 && step > size_t(options.flush_every)) step = size_t(options.flush_every);
        const bool last = position + step == data.size();
        s.next_in = const_cast<Bytef*>(data.data() + position);
        s.avail_in = uInt(step);
        position += step;
        int flush = last ? Z_FINISH : (options.flush_every > 0 ? Z_FULL_FLUSH : Z_NO_FLUSH);
        int result;
        do {
            s.next_out = chunk;
            s.avail_out = sizeof chunk;
            result = deflate(&s, flush);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        } while (s.avail_out == 0);
        if (last && result == Z_STREAM_END) break;
    }
    deflateEnd(&s);
    PutLe32(out, uint32_t(crc32(0, data.data(), uInt(data.size()))));
    PutLe32(out, uint32_t(data.size()));
    return out;
}

// Decompresses every member of a gzip file with zlib's own gzip reader;
// `members` receives their count.  False on any error.
inline bool GunzipAll(const Bytes& gz, Bytes& out, int& members) {
    out.clear();
    members = 0;
    size_t offset = 0;
    while (offset < gz.size()) {
        z_stream s{};
        if (inflateInit2(&s, 16 + 15) != Z_OK) return false;
        s.next_in = const_cast<Bytef*>(gz.data() + offset);
        s.avail_in = uInt(gz.size() - offset);
        uint8_t chunk[4096];
        int result;
        do {
            s.next_out = chunk;
            s.avail_out = sizeof chunk;
            result = inflate(&s, Z_NO_FLUSH);
            out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
        } while (result == Z_OK);
        offset = gz.size() - s.avail_in;
        inflateEnd(&s);
        if (result != Z_STREAM_END) return false;
        ++members;
    }
    return members > 0;
}

inline Bytes PseudoRandomText(size_t length, uint32_t seed) {
    // Words from a small alphabet: compressible, with long matches.
    Bytes out;
    out.reserve(length);
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < length) {
        x = x * 1103515245u + 12345u;
        out.push_back(uint8_t('a' + (x >> 16) % 7));
        if ((x >> 8) % 5 == 0 && out.size() < length) out.push_back(' ');
    }
    return out;
}

// A memory file used as an input (`ri_file`) over given bytes.
inline Common::MemoryFile* MemoryInput(const Bytes& bytes) {
    Common::MemoryFile* file = Common::MemoryFile::Create();
    uint32_t done = 0;
    if (!bytes.empty()) file->write(bytes.data(), uint32_t(bytes.size()), &done);
    file->rewind();
    return file;
}

inline Bytes Contents(Common::MemoryFile& file) {
    const uint64_t size = file.size();
    const uint8_t* data = file.data();
    return data ? Bytes(data, data + size) : Bytes();
}

// An output in memory whose close only counts.
class MemoryOutput : public LinuxEx::closable_o_file {
public:
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        if (done) *done = 0;
        if (failed()) return;
        if (fail_after_bytes >= 0 && int64_t(bytes.size()) + length > fail_after_bytes) {
            record(Common::kErrorWriteFailed);
            return;
        }
        const auto* p = static_cast<const uint8_t*>(buffer);
        bytes.insert(bytes.end(), p, p + length);
        if (done) *done = length;
    }
    void close() override { ++closes; }
    Bytes bytes;
    int closes = 0;
    int64_t fail_after_bytes = -1;
};

}  // namespace LoaderTesting
