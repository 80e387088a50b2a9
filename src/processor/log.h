// The framework log: records whose level reaches the process-wide minimum
// become one console line each: level letter, code in 8 hexadecimal digits,
// ":" and the text with its markup removed.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "processor/log_level.h"
#include "processor/string.h"

namespace Processor {

class Variant;

// One named parameter of a record.
struct LogParameter {
    const char* name;
    uint32_t type;   // 0 int32, 1 uint32, 2 date, 3 double, 4 UTF-16 text, 5 int64,
                     // 6 uint64, 7 narrow text, 8 byte (bool), 10 bytes and count
    union {
        int32_t i32;
        uint32_t u32;
        double dbl;
        const char16_t* wide;
        struct {
            uint32_t low;
            uint32_t high;
        } words;
        const char* narrow;
        uint8_t byte;
        struct {
            const void* data;
            uint32_t count;
        } bytes;
    } value;
};

void LogText(int32_t level, uint16_t category, uint16_t number, const char16_t* text);
void LogRecord(int32_t level, uint16_t category, uint16_t number, const char16_t* text,
               const LogParameter* parameters, uint32_t count);
void Log(int32_t level, const Common::Error& error);
void LogIfEnabled(int32_t level, const Common::Error& error);
void LogFormatted(int32_t level, uint16_t category, uint16_t number, const String& pattern,
                  const Variant* arguments, int32_t count);
void LogTextA(int32_t level, uint16_t category, uint16_t number, const char* text);
void LogRecordA(int32_t level, uint16_t category, uint16_t number, const char* text,
                const LogParameter* parameters, uint32_t count);

const char* LogLevelLetter(int32_t level);

// The console line for an ANSI text (letter, code, ":", text without markup,
// line feed), before the OEM conversion.
std::string BuildLogLine(int32_t level, uint16_t category, uint16_t number, const char* ansiText);

// Where finished lines go: by default the platform's character output
// (nothing is written while it has no hook); tests may take them here.
using LogOutputHook = void (*)(const char* line);
void SetLogOutputHook(LogOutputHook hook);

// Routes the platform layer's log calls (Common::LogText and its kin) here;
// done at start-up whenever the log is part of the program.
void InstallLogHooks();

// Platform conversions of the text sink.
std::string LogTextToAnsi(const char16_t* text);
void LogAnsiToOem(std::string& line);

}  // namespace Processor
