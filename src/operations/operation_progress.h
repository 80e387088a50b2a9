// Folds the progress of one operation run into the progress of the
// caller's commit: the run's own position runs from 0 to the operation's
// weight of the parent's range, step totals and positions pass through.
#pragma once

#include <cstdint>
#include <functional>

#include "processor/commit.h"

namespace Operations {

// The fields of a run's progress record, by their bits.
enum OperationProgressField : uint32_t {
    kRunTotal = Processor::kProgressValueA,
    kRunPosition = Processor::kProgressValueB,
    kRunStepTotal = Processor::kProgressTotal,
    kRunStepPosition = Processor::kProgressPosition,
    kRunOperationText = Processor::kProgressFirstText,
    kRunStepText = Processor::kProgressMessage,
    kRunStateWord = Processor::kProgressTextKind,
    kRunNamedValues = Processor::kProgressItems,
};

class OperationProgress {
public:
    // Yields the parent's progress handler for one report, or null once the
    // parent is gone (or when there never was one).
    using Parent = std::function<Processor::AutoRef<Processor::ProgressHandler>()>;
    OperationProgress(Parent parent, uint32_t weight) : parent_(std::move(parent)), weight_(weight) {}

    // Folds the record and hands it to the parent's handler, which passes it
    // on to the parent's children; without a parent nothing happens.
    void Report(const Processor::ProgressState& state);
    // The folded record, without reporting it.
    Processor::ProgressState Fold(const Processor::ProgressState& state);

private:
    Parent parent_;
    uint32_t weight_;
    uint32_t savedStepTotal_ = 0;
    uint32_t savedTotal_ = 0;
    uint32_t savedPosition_ = 0;
};

}  // namespace Operations
