// The file version of a Windows kernel image, read from its version
// resource.  Every read goes through one bounded window over the file, so a
// damaged or hostile image gives failure, never a read outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/layout.h"

class i_dir;
class i_file;

namespace qzv {

// Random access to the image's bytes.
class pe_byte_source {
public:
    virtual ~pe_byte_source() = default;
    // Exactly `count` bytes at `offset`; false when they cannot all be read.
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
};

// Over bytes in memory.
class pe_memory_source : public pe_byte_source {
public:
    explicit pe_memory_source(Common::Layout::ByteView bytes) : bytes_(bytes) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t count) override;

private:
    Common::Layout::ByteView bytes_;
};

// Over an open file that can seek.
class pe_file_source : public pe_byte_source {
public:
    explicit pe_file_source(i_file& file) : file_(file) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t count) override;

private:
    i_file& file_;
};

struct file_version {
    uint32_t major = 0;
    uint32_t minor = 0;
};

// The major and minor file version (the high and low halves of the fixed
// file information's most significant version word).
bool read_pe_file_version(pe_byte_source& source, file_version& version);
// The version of "system32\ntoskrnl.exe" below `systemRoot` in a mounted root.
bool read_kernel_version(i_dir& root, const std::u16string& systemRoot, file_version& version);

}  // namespace qzv
