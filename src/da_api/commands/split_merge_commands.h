// What the command entries need of split and merge besides their handlers
// (da_handlers.h): the result-block queries (the ownership of block
// arguments is the pending list's, da_pending.h).
#pragma once

#include <cstdint>

namespace DaApi {

// Queries 79 (merge) and 92 (split): a new copy of the operation's result
// block, which the caller frees (DaApiFreeBlock); error 6 and 0 without one.
uint64_t SplitMergeResultQuery(int32_t code);

}  // namespace DaApi
