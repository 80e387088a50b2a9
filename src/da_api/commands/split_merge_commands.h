// What the command entries need of split and merge besides their handlers
// (da_handlers.h): the result-block queries and the ownership of block
// arguments.
#pragma once

#include <cstdint>

namespace DaApi {

// Queries 79 (merge) and 92 (split): a new copy of the operation's result
// block, which the caller frees (DaApiFreeBlock); error 6 and 0 without one.
uint64_t SplitMergeResultQuery(int32_t code);

// Commands whose argument is a block the interface owns once it has it
// (79, 92): freed with the recorded command, or at once when not recorded.
bool ArgumentIsBlock(int32_t code);
void FreeBlockArgument(int32_t code, uint64_t argument);

}  // namespace DaApi
