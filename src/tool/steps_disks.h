// Steps 1 and 2: the boot-time recovery launcher is deactivated, the hidden
// backup partition's shell extension removed and the partition deleted when
// it holds nothing but the product's own entries.
#pragma once

#include "tool/context.h"

class i_dir;

namespace Tool {

// Loads the raw-disk library and, when it loaded, opens the command
// interface on the local computer; closes both on leaving.
class EngineScope {
public:
    EngineScope();
    ~EngineScope();
    EngineScope(const EngineScope&) = delete;
    EngineScope& operator=(const EngineScope&) = delete;
    bool Loaded() const { return loaded_; }

private:
    bool loaded_;
};

// The outcome word of a step: printed with a line end on every way out,
// unless it was cleared.
class ResultLine {
public:
    explicit ResultLine(const char16_t* text = nullptr) : text_(text) {}
    ~ResultLine();
    ResultLine(const ResultLine&) = delete;
    ResultLine& operator=(const ResultLine&) = delete;
    void Set(const char16_t* text) { text_ = text; }
    const char16_t* Text() const { return text_; }

private:
    const char16_t* text_;
};

// The two entries the product keeps in the hidden partition's root
// (compared whole and case-sensitively).
bool IsKvtOwnEntry(const char16_t* name);
// True when the root lists nothing but the product's own entries; else the
// line tells why ("Failed." when the root cannot be listed to its end).
bool IsKvtEmpty(i_dir* root, ResultLine& line);

// Step 1.
void DeactivateBtwkStep();
// Step 2 and its registry part (both views, the 64-bit one first).
void RemoveKvtShellExtension();
bool RemoveKvtStep(const CleanupContext& context);

}  // namespace Tool
