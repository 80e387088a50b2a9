// Directory tree helpers over the abstract directories and files: making a
// chain of directories, removing a tree, copying one file into another.
//
// They work on any `rio_dir` and report the way the library does: through
// the last error of the object on which a failure happened, or, for the
// copies, as the returned error.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "file/file_object.h"

// Makes `dir` (borrowed) and every missing ancestor exist.  The outcome is
// `dir`'s last error; when nothing could be made it is the error of the
// first attempt to make `dir` itself.
void create_directories(rio_dir* dir);

// Removes everything below `dir` (borrowed) and, unless `keep_top` is set,
// `dir` itself.  Depth first; junctions, mount points and directory links
// are removed as links and never entered, `dir` itself included.  No attribute is changed, so a
// read-only file stays and with it every directory above it.  Failures stay
// as the last error of the directory object where they happened; the
// outcome of the final removal of `dir` is `dir`'s last error.
void remove_tree(rio_dir* dir, bool keep_top);

// Copies `input` to `output` from their current positions, 32768 bytes at a
// time, and sets `*count` to the bytes written.  The empty error is success;
// a failure of either file is moved out of that file into the result.
Common::Error copy_stream(i_file* input, o_file* output, uint64_t* count);
Common::Error copy_stream_counted(i_file* input, o_file* output);

// Writes `count` bytes; a short write without an error records 0x40004
// "The disk is full." on `output`.
void write_exact(o_file* output, const void* buffer, uint32_t count);
