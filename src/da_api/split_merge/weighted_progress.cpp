/*
 * Turns progress reports from nested engine calls into one growing fraction. A redirect catches
 * the engine's reports and hands them to its range, which updates its step in the accumulator and
 * passes the scaled result to the client. The accumulator must outlive its ranges, since their
 * destructors still write to it.
 */
#include "da_api/split_merge/weighted_progress.h"

namespace DaApi {

ProgressAccumulator::StepHandle ProgressAccumulator::AddStep(double weight) {
    ProgressStep step;
    step.weight = weight;
    return steps_.insert(steps_.end(), step);
}

void ProgressAccumulator::UpdateStep(StepHandle step, uint64_t position, uint64_t total) {
    if (position > total) position = total;
    if (total == step->total) {
        if (position > step->position) {
            fraction_ += double(position - step->position) * step->weight * scale_;
            step->position = position;
        }
        return;
    }
    // A changed total only rebases the step: the fraction stays put, and even a position that
    // jumped with it adds nothing.
    step->position = position;
    step->total = total;
    // Summed in floating point: totals of many steps may pass 2^64.
    double remaining = 0.0;
    for (ProgressStep& open : steps_) {
        if (open.position > open.total) open.position = open.total;
        remaining += double(open.total - open.position);
    }
    // With 0.5 done and 100 and 300 units open, the scale is 0.5 / 400 = 0.00125, so 100 units at
    // weight 1 add 0.125. With nothing open the old scale stays, which avoids dividing by zero.
    if (remaining != 0.0) scale_ = (1.0 - fraction_) / remaining;
}

void ProgressAccumulator::CompleteStep(StepHandle step) {
    // Passing the step's own total takes the same-total branch, so its unfinished units are
    // credited at the current scale before the erase invalidates the handle.
    UpdateStep(step, step->total, step->total);
    steps_.erase(step);
}

uint32_t ProgressAccumulator::GetScaledProgress() const {
    const double scaled = fraction_ * 2147483647.0;
    // Out of the 64-bit range (or negative) clamps to the maximum as well.
    if (!(scaled >= 0.0) || scaled >= 9223372036854775808.0) return kScaledMaximum;
    const uint64_t value = uint64_t(scaled);
    return value > kScaledMaximum ? kScaledMaximum : uint32_t(value);
}

ProgressRange::ProgressRange(ProgressAccumulator& accumulator, ProgressCallback callback, double weight)
    : accumulator_(accumulator), callback_(callback), step_(accumulator.AddStep(weight)) {}

ProgressRange::~ProgressRange() { accumulator_.CompleteStep(step_); }

void ProgressRange::Report(uint32_t position, uint32_t total, int32_t w3, int32_t w4, int32_t w5, int32_t w6,
                           int32_t w7, int32_t w8) {
    accumulator_.UpdateStep(step_, position, total);
    const uint32_t value = accumulator_.GetScaledProgress();
    if (value > lastReported_ || lastReported_ == 0) {
        if (callback_)
            (void)callback_(int32_t(value), int32_t(ProgressAccumulator::kScaledMaximum), w3, w4, w5, w6, w7, w8);
        lastReported_ = value;
    }
}

namespace {
// The override is a plain function without a context argument, so the open redirect is found
// through this static pointer.
ProgressRedirect*& CurrentRedirect() {
    static ProgressRedirect* current = nullptr;
    return current;
}
}  // namespace

ProgressRedirect::ProgressRedirect(ProgressAccumulator& accumulator, ProgressCallback callback, double weight)
    : range_(accumulator, callback, weight), saved_(DaApiGetProgressOverride()) {
    CurrentRedirect() = this;
    DaApiSetProgressOverride(&ProgressRedirect::RedirectCallback);
}

ProgressRedirect::~ProgressRedirect() {
    DaApiSetProgressOverride(saved_);
    CurrentRedirect() = nullptr;
}

int32_t ProgressRedirect::RedirectCallback(int32_t position, int32_t total, int32_t w3, int32_t w4, int32_t w5,
                                           int32_t w6, int32_t w7, int32_t w8) {
    // A negative position turns into a huge unsigned one and is then cut to the total.
    if (ProgressRedirect* current = CurrentRedirect())
        current->range_.Report(uint32_t(position), uint32_t(total), w3, w4, w5, w6, w7, w8);
    return 0;
}

}  // namespace DaApi
