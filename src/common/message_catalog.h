// The message catalog: 3593 numbered texts loaded once at start-up.
//
// Code names a message by its entry number and reads the table slot each time
// it needs the text.  Most entries are UTF-16 texts; a few are 8-bit texts.
#pragma once

#include <cstdint>

#include "common/catalog_entries.h"

namespace Common {

class i_stream;

constexpr uint32_t kMessageCount = 3593;
extern const char kMessageCatalogName[];   // "wzt_cleanup.msg"

// One text pointer per entry; null until the catalog is loaded.
extern const void* g_MessageTable[kMessageCount];
// The loaded text block: [begin, end).  Both null until loaded.  An error
// whose text lies inside refers to it instead of copying it.
extern const uint8_t* g_CatalogBegin;
extern const uint8_t* g_CatalogEnd;

inline const char16_t* MessageText(uint32_t entry) {
    return static_cast<const char16_t*>(g_MessageTable[entry]);
}
inline const char* MessageTextA(uint32_t entry) {
    return static_cast<const char*>(g_MessageTable[entry]);
}

// Owns the text block for the life of the process.
class MessageCatalog {
public:
    MessageCatalog() = default;
    // Start-up form: loads kMessageCatalogName or ends the process at once.
    struct LoadAtStartup {};
    explicit MessageCatalog(LoadAtStartup);
    ~MessageCatalog();
    MessageCatalog(const MessageCatalog&) = delete;
    MessageCatalog& operator=(const MessageCatalog&) = delete;

    void Adopt(uint8_t* block, uint32_t size);
    void Release();   // forgets the block and clears the published bounds

private:
    uint8_t* block_ = nullptr;
};

// Reads the catalog `name` through the resource-open hook into `table`.
// Fails on a missing stream, a count other than `expectedCount`, a short
// read, data beyond the text block, or offsets that do not hold a text of
// the entry's width inside the block.
bool LoadMessageCatalog(const char* name, const void** table, uint32_t expectedCount,
                        MessageCatalog& owner);

// Is `entry` one of the 8-bit entries?
bool IsNarrowMessage(uint32_t entry);

}  // namespace Common

// The branding string `name` of the resource archive (see
// config/archive/branding.h); null when there is none.
const char16_t* GetBrandingString(const char* name);
