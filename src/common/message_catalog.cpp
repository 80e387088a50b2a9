#include "common/message_catalog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/layout.h"
#include "common/resource_hook.h"

namespace Common {

const char kMessageCatalogName[] = "wzt_cleanup.msg";

const void* g_MessageTable[kMessageCount];
const uint8_t* g_CatalogBegin;
const uint8_t* g_CatalogEnd;

namespace {

using Layout::ByteView;
using Layout::Le32;

// The catalog file: this header, one offset into the text block per entry,
// then the text block.  Each offset points at a NUL-terminated text, UTF-16
// for most entries and 8-bit for the narrow ones.
struct CatalogHeader {
    Le32 entryCount;
    Le32 textSize;   // bytes in the text block
};
static_assert(sizeof(CatalogHeader) == 8);
static_assert(offsetof(CatalogHeader, textSize) == 4);
using CatalogOffset = Le32;

const uint16_t kNarrowEntries[] = {545,  546,  2125, 2154, 2159, 2163, 2186, 2190, 2191, 2192,
                                   2221, 2265, 2687, 3158, 3159, 3161, 3162, 3168, 3170, 3171,
                                   3179, 3180, 3206, 3328, 3360, 3424, 3425, 3426, 3590};

// Does a NUL-terminated text of the entry's width start at `offset`?
bool HoldsText(ByteView block, uint32_t offset, bool narrow) {
    const std::optional<ByteView> text = block.From(offset);
    if (!text || text->Empty()) return false;
    if (narrow) return std::memchr(text->Data(), 0, text->Size()) != nullptr;
    if (offset % 2 != 0) return false;
    for (uint64_t at = 0; text->Has(at, 2); at += 2)
        if (text->Le16At(at) == 0) return true;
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
    std::unique_ptr<ResourceReader> stream(OpenResource(name));
    if (!stream) return false;

    CatalogHeader header;
    if (!stream->read(&header, sizeof header)) return false;
    const uint32_t count = header.entryCount;
    const uint32_t textSize = header.textSize;
    if (count != expectedCount) return false;

    const size_t offsetsSize = size_t(count) * sizeof(CatalogOffset);
    std::unique_ptr<uint8_t[]> offsetBytes(new (std::nothrow) uint8_t[offsetsSize ? offsetsSize : 1]);
    if (!offsetBytes || !stream->read(offsetBytes.get(), uint32_t(offsetsSize))) return false;
    const ByteView offsets(offsetBytes.get(), offsetsSize);
    auto offsetOf = [&offsets](uint32_t entry) {
        return offsets.Le32At(uint64_t(entry) * sizeof(CatalogOffset)).value_or(UINT32_MAX);
    };

    // A text block the resource cannot hold is refused before it is allocated.
    const uint64_t resourceSize = stream->size();
    if (resourceSize != UINT64_MAX && uint64_t(textSize) > resourceSize) return false;

    uint8_t* block = new (std::nothrow) uint8_t[textSize ? textSize : 1];
    if (!block) return false;
    std::unique_ptr<uint8_t[]> guard(block);
    if (!stream->read(block, textSize)) return false;

    // The file ends with the text block: anything behind it is not a catalog,
    // and so is a stream that fails for any reason other than its end.
    uint8_t extra;
    if (stream->read(&extra, 1) || stream->last_error().Code() != kErrorEndOfFile) return false;

    // Every offset must hold a text of its entry's width inside the block.
    const ByteView texts(block, textSize);
    for (uint32_t entry = 0; entry < count; ++entry)
        if (!HoldsText(texts, offsetOf(entry), IsNarrowMessage(entry))) return false;

    owner.Adopt(guard.release(), textSize);
    for (uint32_t entry = 0; entry < count; ++entry) table[entry] = block + offsetOf(entry);
    g_CatalogBegin = block;
    g_CatalogEnd = block + textSize;
    return true;
}

}  // namespace Common
