// libFuzzer target: the PE version reader over arbitrary images.
#include <cstdint>

#include "os_inspection/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qzv::pe_memory_source source(Common::Layout::ByteView(data, size));
    qzv::file_version version;
    (void)qzv::read_pe_file_version(source, version);
    return 0;
}
