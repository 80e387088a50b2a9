// The installer-support log: one plain-text file per process, written only
// while the library's log switch is on.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace InstSupp {

class LogFile {
public:
    // Creates the log on first use, enters its lock and returns it.  Every
    // line begins here and ends with EndLine.
    static LogFile& Instance();

    void Indent();
    void SourcePrefix(const char* source, int line);   // "%hs(%d) : "
    void TimePrefix();                                  // "[%d:%d:%d] "
    // Formats the message, writes CR LF and leaves the lock.
    void EndLine(const char* format, ...);

    // The log's own printf dialect (see the .cpp); appends to `out`.
    static void Format(std::string& out, const char* format, va_list args);
    static std::string FormatText(const char* format, ...);
    void Write(const void* bytes, size_t count);

    ~LogFile();

private:
    LogFile();
    void Open();

    FILE* file_ = nullptr;
    CRITICAL_SECTION lock_;
};

// The folder of the log file, ending with "\"; computed once.
const std::wstring& GetLogFolder();

// The file name of a log started at `time` by the module `moduleName`
// ("tool.exe_5-3-2024_9-7-3.log"); without a module name only the time part.
std::wstring LogFileName(const std::wstring& moduleName, const SYSTEMTIME& time);

}  // namespace InstSupp
