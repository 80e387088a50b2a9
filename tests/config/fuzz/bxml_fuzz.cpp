// Fuzz target: the binary XML readers (both versions), then the writers over
// whatever tree was read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes = "BXML";
    bytes.append(reinterpret_cast<const char*>(data), size);
    auto* block = new uint8_t[bytes.size()];
    std::memcpy(block, bytes.data(), bytes.size());
    MemoryFile input(block, block + bytes.size());
    xml_document doc;
    int line = 0, column = 0;
    doc.load(input, &line, &column);
    if (doc.root()) {
        std::unique_ptr<Common::MemoryFile> out(Common::MemoryFile::Create());
        doc.save(*out, xml_document::kIndent);
        doc.save(*out, xml_document::kBinary);
    }
    return 0;
}
