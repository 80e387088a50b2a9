// One progress bar over the phases of a split or merge.  The accumulator
// keeps the overall fraction done and the open steps, each with its weight;
// a range feeds one step and calls the client only when the scaled value
// grows.  The scaled value runs from 0 to 0x7FFFFFFF and never goes back.
#pragma once

#include <cstdint>
#include <list>

#include "da_api/state/da_callbacks.h"

namespace DaApi {

struct ProgressStep {
    uint64_t position = 0;
    uint64_t total = 0;
    double weight = 0.0;
};

class ProgressAccumulator {
public:
    using StepHandle = std::list<ProgressStep>::iterator;

    static constexpr uint32_t kScaledMaximum = 0x7FFFFFFF;

    // Appends a step {0, 0, weight}.
    StepHandle AddStep(double weight);
    // A new total spreads the fraction still missing evenly over every unit
    // of work still open; a position that grows on the same total advances
    // the fraction by its units times the step's weight.  Positions beyond
    // the total count as the total; a position that goes back changes
    // nothing.
    void UpdateStep(StepHandle step, uint64_t position, uint64_t total);
    // Reports the step as finished and drops it.
    void CompleteStep(StepHandle step);
    // The fraction scaled to 0..0x7FFFFFFF (anything outside clamps high).
    uint32_t GetScaledProgress() const;
    static uint32_t GetScaledMaximum() { return kScaledMaximum; }
    double Fraction() const { return fraction_; }

private:
    double fraction_ = 0.0;
    double scale_ = 0.0;
    std::list<ProgressStep> steps_;
};

// Feeds one step of an accumulator; its end completes the step.
class ProgressRange {
public:
    ProgressRange(ProgressAccumulator& accumulator, ProgressCallback callback, double weight);
    ~ProgressRange();
    ProgressRange(const ProgressRange&) = delete;
    ProgressRange& operator=(const ProgressRange&) = delete;

    // Updates the step and calls the client with the scaled value when it
    // grew, or on every report while it is still 0.
    void Report(uint32_t position, uint32_t total, int32_t w3 = 0, int32_t w4 = 0, int32_t w5 = 0, int32_t w6 = 0,
                int32_t w7 = 0, int32_t w8 = 0);

private:
    ProgressAccumulator& accumulator_;
    ProgressCallback callback_;
    uint32_t lastReported_ = 0;
    ProgressAccumulator::StepHandle step_;
};

// For the length of one engine call, every progress report of the command
// interface (the resizers' included) feeds one step of the accumulator.
// Redirects nest strictly; the end puts back the override found at the
// start.
class ProgressRedirect {
public:
    ProgressRedirect(ProgressAccumulator& accumulator, ProgressCallback callback, double weight);
    ~ProgressRedirect();
    ProgressRedirect(const ProgressRedirect&) = delete;
    ProgressRedirect& operator=(const ProgressRedirect&) = delete;

    // The override installed while a redirect is open; without a current
    // redirect it does nothing.
    static int32_t RedirectCallback(int32_t position, int32_t total, int32_t w3, int32_t w4, int32_t w5, int32_t w6,
                                    int32_t w7, int32_t w8);

private:
    ProgressRange range_;
    ProgressCallback saved_;
};

}  // namespace DaApi
