// The commands and queries that select and name objects by object path:
// commands 95 (computer), 96 (disk), 97 (partition) and 189 (all three from
// one path), and the queries of the same numbers.  The dispatcher calls
// these with the command's argument; they set the context's selection and
// error word and tell how the command is to be recorded, so that a replay
// selects by number or id and does not depend on names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DaApi {

enum PathCode : int32_t {
    kCmdPathComputer = 95,
    kCmdPathDisk = 96,
    kCmdPathPartition = 97,
    kCmdPathAny = 189,
};

// Codes a selection by path is recorded as.
enum PathRecordCode : int32_t {
    kCmdArchivePoint = 45,
    kCmdComputer = 48,
    kCmdDisk = 61,
    kCmdPartitionId = 74,
};

// One command of the pending-command list.
struct RecordedForm {
    int32_t code = 0;
    uint64_t argument = 0;

    bool operator==(const RecordedForm& other) const { return code == other.code && argument == other.argument; }
};

// Runs command 95, 96, 97 or 189 with `argument`, the address of a
// zero-terminated UTF-16 path (0: no path).  Sets the selection and the
// error word (19, 3 or 7 when a level is not found; 25, 26 or 27 when the
// path went on or the match was uncertain).  `recordAs` receives the
// commands the pending-command list takes in its place, in order (none for
// 189).
void RunPathSelection(int32_t code, uint64_t argument, std::vector<RecordedForm>* recordAs);

// Queries 95, 96, 97 and 189: the object path of the current computer (with
// the current archive point), disk, partition, or the narrowest of them;
// nothing when it cannot be named or nothing is selected.
std::optional<std::u16string> QuerySelectionPath(int32_t code);

}  // namespace DaApi
