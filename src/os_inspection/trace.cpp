// The inspection trace.
#include "os_inspection/trace.h"

#include <cstdarg>
#include <cstdio>

#include "common/log_text.h"
#include "os_inspection/model.h"

namespace qzv {
namespace {

// Every FormatLine call overwrites this buffer, so a caller that needs the text longer copies it
// into a string.
char g_line[kTraceLineBuffer];
int g_level = 0;

// Changes the level by `delta`, then formats the line into the shared
// buffer, indented by two spaces per level.
const char* FormatLine(int delta, const char* format, va_list args) {
    g_level += delta;
    g_line[0] = '\0';
    if (!format) return g_line;
    size_t used = 0;
    // A negative level indents by nothing. The bound stops at 1,022 characters of indentation,
    // which leaves room for the terminator even at extreme depth.
    for (int i = 0; i < g_level && used + 2 < sizeof(g_line); ++i) {
        g_line[used++] = ' ';
        g_line[used++] = ' ';
    }
    g_line[used] = '\0';
    std::vsnprintf(g_line + used, sizeof(g_line) - used, format, args);
    return g_line;
}

void Emit(const std::string& text) {
    Common::LogRecordA(kTraceLogLevel, kTraceMessageId, 0, text.c_str(), nullptr, 0);
}

std::string Describe(const char* format, long value) {
    char buffer[kTraceLineBuffer];
    std::snprintf(buffer, sizeof(buffer), format, value);
    return buffer;
}

}  // namespace

// The text is copied into `line_` because scopes opened inside this one reuse the shared buffer.
// The level rises only after the " begin" line, so that line stands at the outer indentation.
trace_scope::trace_scope(const char* format, ...) {
    va_list args;
    va_start(args, format);
    line_ = FormatLine(0, format, args);
    va_end(args);
    Emit(line_ + " begin");
    ++g_level;
}

// `line_` already carries its indentation and is not formatted again, so " end" lines up with "
// begin" whatever the level is by now.
trace_scope::~trace_scope() {
    --g_level;
    if (!line_.empty()) Emit(line_ + " end");
}

std::string describe_computer(const computer_info& computer) {
    return std::string("Computer - ") + (computer.IsLocal() ? "local" : "archive");
}

std::string describe_disk(const disk_info& disk) { return Describe("Disk BIOS num - %ld", long(disk.GetBiosNumber())); }

std::string describe_partition(const partition_info& partition) {
    return Describe("Partition num - %ld", long(partition.GetNumber(0)));
}

int trace_level() { return g_level; }
// A scope still alive at the reset lowers the level to -1 when it goes.
void reset_trace() { g_level = 0; }

}  // namespace qzv

void qzv_trace_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = qzv::FormatLine(0, format, args);
    va_end(args);
    qzv::Emit(line);
}
