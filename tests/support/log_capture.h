// Collects the engine's log lines while a LogCapture lives, for tests that
// check what a case traces.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"

namespace Testing {

inline std::vector<std::string>* g_capturedLogLines = nullptr;
// Lines may come from threads of a library the engine drives.
inline std::mutex g_capturedLogMutex;

inline void CaptureLogLine(int, uint32_t, uint32_t, const char* text) {
    std::lock_guard<std::mutex> lock(g_capturedLogMutex);
    if (g_capturedLogLines) g_capturedLogLines->push_back(text);
}

class LogCapture {
public:
    LogCapture() : previous_(Fdisk::GetLogSink()) {
        std::lock_guard<std::mutex> lock(g_capturedLogMutex);
        g_capturedLogLines = &lines;
        Fdisk::SetLogSink(CaptureLogLine);
    }
    ~LogCapture() {
        Fdisk::SetLogSink(previous_);
        std::lock_guard<std::mutex> lock(g_capturedLogMutex);
        g_capturedLogLines = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when a line holds `text`.
    bool Contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(g_capturedLogMutex);
        for (const std::string& line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;

private:
    Fdisk::LogSinkFunction previous_;
};

}  // namespace Testing
