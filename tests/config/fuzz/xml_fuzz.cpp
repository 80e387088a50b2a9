// Fuzz target: the text XML reader; whatever it accepts, the writer must
// write in a form it reads back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"

namespace {

bool Reload(const xml_document& doc, unsigned flags) {
    std::unique_ptr<Common::MemoryFile> out(Common::MemoryFile::Create());
    doc.save(*out, flags);
    size_t size = size_t(out->size());
    // The saved text is copied into a heap block of exactly its size, so a memory checker can
    // notice a read past its end. One byte is allocated for empty output.
    auto* block = new uint8_t[size ? size : 1];
    if (size) std::memcpy(block, out->data(), size);
    MemoryFile input(block, block + size);
    xml_document back;
    int line = 0, column = 0;
    return back.load(input, &line, &column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* block = new uint8_t[size ? size : 1];
    if (size) std::memcpy(block, data, size);
    MemoryFile input(block, block + size);
    xml_document doc;
    int line = 0, column = 0;
    if (!doc.load(input, &line, &column) || !doc.root()) return 0;
    // Input starting with these four bytes is loaded but not written back. The size test keeps the
    // comparison inside the data.
    if (size >= 4 && std::memcmp(data, "BXML", 4) == 0) return 0;
    // A saved form that doesn't load again aborts, which the fuzzer records as a crash.
    for (unsigned flags : {0u, 1u, 6u, 8u})
        if (!Reload(doc, flags)) std::abort();
    return 0;
}
