// Narrow forms of the framework's log calls, level letters and the
// character-output printf.
//
// The object framework owns the log sinks.  This layer only forwards to it
// through the hooks below, which it installs at start-up; until then (and in
// programs without the framework) every log call here does nothing.
#pragma once

#include <cstdint>

namespace Common {

class Error;

// Log levels.
enum : uint32_t { kLogDebug = 1, kLogInfo = 2, kLogWarning = 3, kLogError = 4, kLogFatal = 5 };

struct LogHooks {
    void (*logError)(uint32_t level, const Error& error);
    void (*logText)(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text);
    void (*logRecord)(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text,
                      const void* const* objects, uint32_t objectCount);
};

// Installs the framework's entry points (null members: that call does
// nothing); returns the previous set.
LogHooks SetLogHooks(const LogHooks& hooks);

// Forwarders; never raise.
void LogError(uint32_t level, const Error& error) noexcept;
void LogText(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text) noexcept;
void LogRecord(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text,
               const void* const* objects, uint32_t objectCount) noexcept;

// 'D' for 1, 'I' for 2, 'W' for 3, 'E' for 4 and 5, '?' otherwise.
char LogLevelLetter(uint32_t level);

// The narrow forms: the text is widened byte by byte.
void LogTextA(uint32_t level, uint32_t code1, uint32_t code2, const char* text) noexcept;
void LogRecordA(uint32_t level, uint32_t code1, uint32_t code2, const char* text,
                const void* const* objects, uint32_t objectCount) noexcept;

// Character output hook: takes one character and returns it, or -1 to stop.
using CharOutputHook = int (*)(int ch);
// Installs `hook` (null: back to no hook); returns the previous one, null when
// none was installed.
CharOutputHook SetCharOutputHook(CharOutputHook hook);

// printf-style output handed character by character to the output hook.
// Returns the number of characters handed over, 0 when no hook is installed,
// -1 when formatting fails.
int PrintfToCharHook(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

}  // namespace Common
