// The stored form of the engine work an operation prepared: one state
// script, captured from the command interface and replayed on whatever
// engine state is current.  An empty script holds nothing.
#pragma once

#include <cstdint>
#include <string>

#include "operations/script_engine.h"

namespace DaProcessor {
class Commit;
}

namespace Operations {

// The class's own virtual operations are declared in their slot order; the
// operation base replaces some of them and keeps the others.
class DaNativeBatch {
public:
    explicit DaNativeBatch(DaScriptEngine& engine) : engine_(engine) {}
    virtual ~DaNativeBatch() = default;

    // Slot 0: no meaning is attached to it; it answers 0.
    virtual uint32_t Reserved() { return 0; }
    // Slot 1: replays the script; an empty script succeeds untouched.  A
    // failure is logged (level 4) as the script-failure error, never
    // thrown.  The batch itself does not use the commit.
    virtual bool Execute(DaProcessor::Commit* commit);
    // Slot 2: the command interface applies the pending commands to the
    // disks with the boot-record restore watching.  Always true: how the
    // work went is in the engine's error word and its events.
    virtual bool RestoreBootRecords();
    // Slot 3: the computer whose state is captured; 0 here, the operation's
    // own id in operations.
    virtual uint32_t GetComputerId() { return 0; }

    // Writes a fresh script for `GetComputerId`; true when the writer
    // succeeded.
    bool CaptureScript();
    void SetScript(const std::string& text) { script_ = text; }
    // An empty batch writes a fresh script into `out` (and stays empty).
    bool GetScript(std::string& out);

private:
    DaScriptEngine& engine_;
    std::string script_;
};

}  // namespace Operations
