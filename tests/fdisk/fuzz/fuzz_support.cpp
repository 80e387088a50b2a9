// What the fuzzed readers need of the platform layer beyond its error and
// GUID code: an empty message catalog (texts stay null).
#include "common/message_catalog.h"

namespace Common {
const void* g_MessageTable[kMessageCount] = {};
const uint8_t* g_CatalogBegin = nullptr;
const uint8_t* g_CatalogEnd = nullptr;
}  // namespace Common
