// The state script's vocabulary: the name of every numbered command and
// query, and the names of the file-system kinds of commands 111 and 120.
// One table drives both the writer and the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Operations {

struct DaCommandName {
    int32_t code;
    const char* name;
};

// The whole numbered command and query space, by ascending code.
extern const DaCommandName DaCommandNames[];
extern const size_t kDaCommandNameCount;

struct DaFileSystemName {
    uint32_t kind;
    const char* name;
};

// Looked up in this order: by kind the first match wins.
extern const DaFileSystemName DaFileSystemNames[];
extern const size_t kDaFileSystemNameCount;

// A code that no command or query carries, the reader's "unknown".
constexpr int32_t kUnknownCommandCode = 0;
// A file-system name missing from the table.
constexpr uint32_t kUnknownFileSystemKind = 0xFFFFFFFF;

// The code of a name; 0 ("unknown") for a name missing from the table.
int32_t DaCommandCodeOfName(std::string_view name);
// The name of a code; null for a code without a name.
const char* DaCommandNameOfCode(int32_t code);

uint32_t DaFileSystemKindOfName(std::string_view name);
// Null for a kind without a name.
const char* DaFileSystemNameOfKind(uint32_t kind);

}  // namespace Operations
