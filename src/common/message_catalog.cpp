#include "common/message_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "config/resources.h"

namespace Common {

const char kMessageCatalogName[] = "wzt_cleanup.msg";

const void* g_MessageTable[kMessageCount];
const uint8_t* g_CatalogBegin;
const uint8_t* g_CatalogEnd;

namespace {

const uint16_t kNarrowEntries[] = {545,  546,  2125, 2154, 2159, 2163, 2186, 2190, 2191, 2192,
                                   2221, 2265, 2687, 3158, 3159, 3161, 3162, 3168, 3170, 3171,
                                   3179, 3180, 3206, 3328, 3360, 3424, 3425, 3426, 3590};

// Does a NUL-terminated text of the entry's width start at `offset`?
bool HoldsText(const uint8_t* block, uint32_t size, uint32_t offset, bool narrow) {
    if (offset >= size) return false;
    if (narrow) return std::memchr(block + offset, 0, size - offset) != nullptr;
    if (offset % 2 != 0) return false;
    for (uint32_t at = offset; at + 1 < size; at += 2)
        if (block[at] == 0 && block[at + 1] == 0) return true;
    return false;
}

}  // namespace

bool IsNarrowMessage(uint32_t entry) {
    return std::binary_search(std::begin(kNarrowEntries), std::end(kNarrowEntries), entry);
}

MessageCatalog::MessageCatalog(LoadAtStartup) {
    if (!LoadMessageCatalog(kMessageCatalogName, g_MessageTable, kMessageCount, *this))
        std::abort();
}

MessageCatalog::~MessageCatalog() { Release(); }

void MessageCatalog::Adopt(uint8_t* block, uint32_t size) {
    Release();
    block_ = block;
    (void)size;
}

void MessageCatalog::Release() {
    if (block_ && g_CatalogBegin == block_) {
        g_CatalogBegin = nullptr;
        g_CatalogEnd = nullptr;
        std::fill(std::begin(g_MessageTable), std::end(g_MessageTable), nullptr);
    }
    delete[] block_;
    block_ = nullptr;
}

bool LoadMessageCatalog(const char* name, const void** table, uint32_t expectedCount,
                        MessageCatalog& owner) {
    std::unique_ptr<resource_stream> stream(g_ResourceOpenHook(name));
    if (!stream) return false;

    uint8_t header[8];
    if (!stream->read(header, sizeof header)) return false;
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    const uint32_t count = le32(header);
    const uint32_t textSize = le32(header + 4);
    if (count != expectedCount) return false;

    std::unique_ptr<uint8_t[]> offsets(new (std::nothrow) uint8_t[size_t(count) * 4]);
    if (!offsets || !stream->read(offsets.get(), count * 4)) return false;

    uint8_t* block = new (std::nothrow) uint8_t[textSize ? textSize : 1];
    if (!block) return false;
    std::unique_ptr<uint8_t[]> guard(block);
    if (!stream->read(block, textSize)) return false;

    // The file ends with the text block: anything behind it is not a catalog,
    // and so is a stream that fails for any reason other than its end.
    uint8_t extra;
    if (stream->read(&extra, 1) || stream->last_error().Code() != kErrorEndOfFile) return false;

    // Every offset must hold a text of its entry's width inside the block.
    for (uint32_t i = 0; i < count; ++i)
        if (!HoldsText(block, textSize, le32(offsets.get() + 4 * i), IsNarrowMessage(i)))
            return false;

    owner.Adopt(guard.release(), textSize);
    for (uint32_t i = 0; i < count; ++i) table[i] = block + le32(offsets.get() + 4 * i);
    g_CatalogBegin = block;
    g_CatalogEnd = block + textSize;
    return true;
}

}  // namespace Common
