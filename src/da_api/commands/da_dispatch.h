// Room commands/ (the highest): the command table, handlers, queries, object paths, disks, backup, lifetime.
//
// The command table: one row per command code with its keyword, what it
// needs selected and its handler.  Handlers fill in the result, and the
// canonical form under which the command is recorded when it differs.
#pragma once

#include <cstdint>
#include <vector>

#include "da_api/commands/path_commands.h"

namespace DaApi {

enum class Needs : uint8_t { kNothing, kComputer, kDisk, kPartition };

struct CommandCall {
    int32_t code = 0;
    uint64_t argument = 0;
    uint64_t result = 0;
    int32_t recordCode = 0;        // the canonical code (the code itself unless changed)
    uint64_t recordArgument = 0;
    bool leaveOut = false;         // the command asks not to be recorded
    std::vector<RecordedForm> alsoRecorded;  // further commands recorded after it
};

using CommandHandler = void (*)(CommandCall& call);

struct CommandRow {
    int32_t code;
    const char* keyword;
    Needs needs;
    CommandHandler handler;  // null: a keyword only (the query of that number)
};

// The row of a code; null for a code without one.
const CommandRow* FindCommandRow(int32_t code);
// The keyword of a command or query code (the state script's name); null
// for a code without one.
const char* DaApiKeyword(int32_t code);
// The code of a keyword; 0 when none.
int32_t DaApiCodeOfKeyword(const char* keyword);


}  // namespace DaApi
