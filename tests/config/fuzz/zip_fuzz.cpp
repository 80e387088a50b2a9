// Fuzz target: the ZIP directory and its members over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "config/archive/memory_file.h"
#include "config/archive/zip_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* block = new uint8_t[size ? size : 1];
    if (size) std::memcpy(block, data, size);
    MemoryFile source(block, block + size);
    zip_file zip(&source);
    std::unique_ptr<zip_iterator> it(zip.iterate_all());
    if (!it) return 0;
    static uint8_t buffer[65536];
    for (int entries = 0; it->ok() && entries < 64; it->next(), ++entries) {
        std::unique_ptr<file_in_zip> member(zip.open_file(it.get(), false));
        if (!member) continue;
        // Read at most 1 MiB of each member: the sizes are the archive's claims.
        for (uint32_t total = 0; total < (1u << 20);) {
            uint32_t done = 0;
            member->read(buffer, sizeof buffer, &done);
            if (done == 0) break;
            total += done;
        }
        std::unique_ptr<zip_iterator> again(zip.find(it->name()));
    }
    return 0;
}
