// The native batch's state script: the text form of the engine work an
// operation prepared.  The state section names the computers, disks and
// partitions the recorded commands refer to (with the ids they use, the
// locks and the open file systems); the command section lists the recorded
// commands by name.  The writer and the reader here are the format's only
// definition and stay symmetric.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "operations/script_engine.h"

namespace Operations {

// Appends the state section; 0, 2 (changes on several computers) or 3
// (verification mismatch).
int WriteDaStateScript(std::string& text, uint32_t computerId, DaScriptEngine& engine);
// Appends the whole script: the state section, "trace", the command
// section and "commit"; the state writer's non-zero result, else 0.
int WriteDaCommandScript(std::string& text, uint32_t computerId, DaScriptEngine& engine);

// Reads a script and applies it; 0 or a script error code.  `error`
// receives the engine error behind code 9 and is otherwise empty.  A null
// text (the batch has no text at all) gives 4.
int ReadDaStateScript(const char* text, size_t length, DaScriptEngine& engine, Common::Error& error);

}  // namespace Operations
