// libFuzzer target of the PE machine reader: any bytes as a file.  The
// answer is one of the four kinds, and an answer other than "unknown" needs
// "MZ" at the start and "PE\0\0" where byte 60 points.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/archive/memory_file.h"
#include "loader/pe_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    if (size) file->write(data, uint32_t(size), &done);
    file->seek_begin(0);
    const auto kind = LoaderActivator::GetPeMachineKind(*file);
    if (uint32_t(kind) > 3) std::abort();
    if (kind != LoaderActivator::PeMachineKind::kUnknown) {
        if (size < 64 || data[0] != 'M' || data[1] != 'Z') std::abort();
        uint32_t offset = 0;
        std::memcpy(&offset, data + 60, 4);   // little-endian hosts only run the fuzzers
        if (offset < 64 || size_t(offset) + 24 > size || std::memcmp(data + offset, "PE\0\0", 4) != 0) std::abort();
    }
    return 0;
}
