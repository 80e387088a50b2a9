// Access to the program's resources: loose files beside the program first,
// then the members of the resource archive.
#pragma once

#include <cstdint>

#include "common/error.h"

class i_file;

// A stream that reads exactly the number of bytes asked for: a short read
// records 0x40002 "End of file has been encountered." as its last error.
class resource_stream {
public:
    explicit resource_stream(i_file* file) : file_(file) {}   // takes ownership
    ~resource_stream();
    resource_stream(const resource_stream&) = delete;
    resource_stream& operator=(const resource_stream&) = delete;

    bool read(void* buffer, uint32_t length);
    const Common::Error& last_error() const { return error_; }

private:
    i_file* file_;
    Common::Error error_;
};

// Opens `name` (widened byte by byte): a loose file of that name beside the
// program, else the member of the resource archive.  Null when neither exists.
// After the first call it remembers whether a loose file was found; when none
// was, later calls go straight to the archive.
resource_stream* open_resource_stream_narrow(const char* name);

// The process-wide resource-open hook; the message catalog loader opens its
// file through it.  Tests may point it elsewhere.
using ResourceOpenHook = resource_stream* (*)(const char* name);
extern ResourceOpenHook g_ResourceOpenHook;
