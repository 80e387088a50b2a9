// Whole-file reads from a mounted folder, bounded for untrusted volumes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class i_dir;

namespace qzv {

// Files larger than this are not read whole.
constexpr uint64_t kWholeFileLimit = 1000000;

// The file's size in bytes; 0 when it cannot be opened.
uint64_t file_size_in_folder(i_dir& folder, const std::u16string& name);
// The whole file when it has 1 to 1,000,000 bytes and reads completely;
// false (and `bytes` empty) otherwise.
bool read_whole_file(i_dir& folder, const std::u16string& name, std::string& bytes);

}  // namespace qzv
