// The stored form of the engine work an operation prepared: one state
// script, captured from the command interface and replayed on whatever
// engine state is current.  An empty script holds nothing.
#pragma once

#include <cstdint>
#include <string>

#include "operations/script_engine.h"

namespace Operations {

class DaNativeBatch {
public:
    explicit DaNativeBatch(DaScriptEngine& engine) : engine_(engine) {}
    virtual ~DaNativeBatch() = default;

    // Writes a fresh script for `GetComputerId`; true when the writer
    // succeeded.
    bool CaptureScript();
    void SetScript(const std::string& text) { script_ = text; }
    // An empty batch writes a fresh script into `out` (and stays empty).
    bool GetScript(std::string& out);
    // Replays the script; an empty script succeeds untouched.  A failure is
    // logged (level 4) as the script-failure error, never thrown.
    bool Execute();

    // The computer whose state is captured; 0 here, the operation's own id
    // in operations.
    virtual uint32_t GetComputerId() { return 0; }

private:
    DaScriptEngine& engine_;
    std::string script_;
};

}  // namespace Operations
