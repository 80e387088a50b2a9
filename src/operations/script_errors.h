// Results of reading a state script and the texts of engine errors.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace Operations {

enum DaScriptError : int {
    kDaScriptOk = 0,
    kDaScriptNoComputer = 1,
    kDaScriptMultipleComputers = 2,
    kDaScriptInconsistent = 3,
    kDaScriptNullText = 4,
    kDaScriptBadVersion = 5,
    kDaScriptDiskNotFound = 6,
    kDaScriptPartitionNotFound = 7,
    kDaScriptUnexpectedEnd = 8,
    kDaScriptFileSystemError = 9,
    kDaScriptCorrupted = 10,
    kDaScriptNoLock = 11,
};

// The message text of a script error; empty for 0 and codes outside 1-11.
std::u16string FormatDaScriptError(int code);

// The text of an engine error: empty for no error, the table's text for the
// engine codes that have one, else the error's own text or "Unknown error
// while resizing.".
std::u16string DaEngineErrorText(const Common::Error& error);

}  // namespace Operations
