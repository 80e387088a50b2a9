// How each recorded command's argument stands in the script.  The same
// table drives the writer and the reader.
#pragma once

#include <cstdint>
#include <string>

#include "operations/script_engine.h"

namespace Operations {

enum class DaArgumentEncoding {
    kNone,             // codes 1 to 42: no argument
    kWordArray,        // 44: 32-bit count N, then N words, as letter-hex
    kText,             // a UTF-16 text as letter-hex
    kByteBlock,        // a block whose first 32-bit word is its length
    kCommandName,      // a command code by its name
    kFileSystemName,   // a file-system kind by its name
    kNumber,           // the 64-bit argument in decimal
};

DaArgumentEncoding DaArgumentEncodingOf(int32_t code);

// Appends the argument of a recorded command (pointer arguments are read
// from the addresses the command interface holds).
void AppendDaArgument(std::string& out, int32_t code, uint64_t argument);

// Decodes an argument token; buffers go to the engine, which keeps them
// with the recorded command.  Answers 0, or 10 when a count or length in
// the token does not fit the token.
int DecodeDaArgument(const std::string& token, int32_t code, DaScriptEngine& engine, uint64_t& argument);

}  // namespace Operations
