/*
 * Passes log calls and formatted characters on to hooks installed at run time. The narrow log
 * forms widen their text and go through the wide ones, which call their member of one shared
 * table. That table is a plain global without a lock, so install it before other threads log; the
 * character hook is separate and atomic.
 */
#include "common/log_text.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "common/convert.h"
#include "common/error.h"

namespace Common {

namespace {

LogHooks g_LogHooks = {nullptr, nullptr, nullptr};

// Stands for "no hook installed".
int PassThroughCharHook(int ch) { return ch; }

std::atomic<CharOutputHook> g_CharOutputHook{PassThroughCharHook};

}  // namespace

LogHooks SetLogHooks(const LogHooks& hooks) {
    const LogHooks previous = g_LogHooks;
    g_LogHooks = hooks;
    return previous;
}

void LogError(uint32_t level, const Error& error) noexcept {
    if (g_LogHooks.logError) {
        // An exception leaving a noexcept function ends the program, so whatever the hook throws
        // stops here.
        try {
            g_LogHooks.logError(level, error);
        } catch (...) {
        }
    }
}

void LogText(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text) noexcept {
    if (g_LogHooks.logText) {
        try {
            g_LogHooks.logText(level, code1, code2, text);
        } catch (...) {
        }
    }
}

void LogRecord(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text,
               const void* const* objects, uint32_t objectCount) noexcept {
    if (g_LogHooks.logRecord) {
        try {
            g_LogHooks.logRecord(level, code1, code2, text, objects, objectCount);
        } catch (...) {
        }
    }
}

char LogLevelLetter(uint32_t level) {
    switch (level) {
    case 1: return 'D';
    case 2: return 'I';
    case 3: return 'W';
    case 4:
    case 5: return 'E';
    default: return '?';
    }
}

void LogTextA(uint32_t level, uint32_t code1, uint32_t code2, const char* text) noexcept {
    try {
        const std::u16string wide = WideFromNarrow(text ? text : "");
        LogText(level, code1, code2, wide.c_str());
    } catch (...) {
    }
}

void LogRecordA(uint32_t level, uint32_t code1, uint32_t code2, const char* text,
                const void* const* objects, uint32_t objectCount) noexcept {
    try {
        const std::u16string wide = WideFromNarrow(text ? text : "");
        LogRecord(level, code1, code2, wide.c_str(), objects, objectCount);
    } catch (...) {
    }
}

CharOutputHook SetCharOutputHook(CharOutputHook hook) {
    // Null is stored as PassThroughCharHook, so the stored pointer is never null and can be called
    // or compared directly.
    CharOutputHook previous = g_CharOutputHook.exchange(hook ? hook : PassThroughCharHook);
    return previous == PassThroughCharHook ? nullptr : previous;
}

int PrintfToCharHook(const char* format, ...) {
    // Loaded once, so one call sends its characters to the same hook even if another is installed
    // meanwhile.
    const CharOutputHook hook = g_CharOutputHook.load();
    if (hook == PassThroughCharHook || !format) return 0;

    va_list args;
    va_start(args, format);
    va_list measure;
    // Measuring uses up a va_list, and the real formatting below needs args intact.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // With no length to go by, allow 1024 characters and let the second call decide.
    if (length < 0) length = 1024;

    char stackBuffer[200];
    std::unique_ptr<char[]> heapBuffer;
    char* buffer = stackBuffer;
    size_t size = sizeof stackBuffer;
    // 199 characters plus the NUL just fill stackBuffer; 200 need a heap buffer of 201.
    if (length >= 200) {
        heapBuffer.reset(new char[size_t(length) + 1]);
        buffer = heapBuffer.get();
        size = size_t(length) + 1;
    }
    const int written = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (written < 0) return -1;

    int handed = 0;
    for (const char* p = buffer; *p; ++p) {
        ++handed;
        // The cast keeps a char of 0xFF at 255 instead of -1, the stop value. A refused character
        // still counts: with "abc", a stop at 'b' returns 2.
        if (hook(static_cast<unsigned char>(*p)) == -1) break;
    }
    return handed;
}

}  // namespace Common
