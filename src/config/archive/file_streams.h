// The file kinds the archive and XML layers work with, as the file library
// defines them, and two exact-transfer helpers.  Every object keeps the
// last-error convention of file_object: failures are recorded, never thrown.
#pragma once

#include <cstdint>

#include "file/file_object.h"

// A sequential input whose size is known; rewind() goes back to position 0
// or records "not supported".
class sized_input_file : public si_file {};
// A positioned input (seeks answer the new position).
using random_input_file = ri_file;
// A sequential output.
using output_file = o_file;
// A positioned file that is read and written.
using random_io_file = rio_file;

namespace cfg {

// Reads exactly `length` bytes; a short read of a file that did not fail
// records 0x40002 "The end of the file has been reached.".  False when fewer
// bytes came or the file is failed.
bool read_exact(i_file& file, void* buffer, uint32_t length);
// Writes exactly `length` bytes; a short write records 0x40004 "The disk is full.".
bool write_exact(o_file& file, const void* buffer, uint32_t length);

// Records `error` as the last error of `object`.
void record_error(file_object& object, const Common::Error& error);
// The error of a file-library code with its catalog text (0x40001 and the
// like); the sites are the caller's.
Common::Error file_error(uint32_t site1, uint32_t site2, uint32_t code);

}  // namespace cfg
