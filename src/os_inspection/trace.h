// The inspection trace: a running account, indented by nesting, of what the
// OS inspection looks at and why it gives up on an item.  Lines go to the
// program's log at the debug level; nothing here reaches the user.
//
// The nesting level and the line buffer are process-wide and unlocked:
// inspection runs on one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define QZV_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define QZV_PRINTF_LIKE(f, a)
#endif

// One line at the current indentation.
void qzv_trace_printf(const char* format, ...) QZV_PRINTF_LIKE(1, 2);

namespace qzv {

class computer_info;
class disk_info;
class partition_info;

// The log record of every trace line: level 1 (debug), message id 57.
constexpr uint32_t kTraceLogLevel = 1;
constexpr uint32_t kTraceMessageId = 57;
// The shared line buffer's size; longer lines are cut to 1,023 characters.
constexpr size_t kTraceLineBuffer = 1024;

// Writes its line with " begin" when made, indents what is written while it
// lives, and writes the same line with " end" when it goes.
class trace_scope {
public:
    explicit trace_scope(const char* format, ...) QZV_PRINTF_LIKE(2, 3);
    ~trace_scope();
    trace_scope(const trace_scope&) = delete;
    trace_scope& operator=(const trace_scope&) = delete;

private:
    std::string line_;   // with its indentation
};

// "Computer - local" / "Computer - archive".
std::string describe_computer(const computer_info& computer);
// "Disk BIOS num - %d".
std::string describe_disk(const disk_info& disk);
// "Partition num - %d" with the number in scheme 0.
std::string describe_partition(const partition_info& partition);

// The current nesting level (may go negative when scopes are closed more
// often than opened).
int trace_level();
// Back to level 0, for the reset of the inspection state between runs.
void reset_trace();

}  // namespace qzv
