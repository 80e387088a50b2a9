/*
 * Rescales the progress records of a run to the operation's weight and passes the result to the
 * parent's handler, remembering the last totals because a later record may carry only a position.
 */
#include "operations/operation_progress.h"

namespace Operations {

Processor::ProgressState OperationProgress::Fold(const Processor::ProgressState& state) {
    Processor::ProgressState out;
    if (state.mask & kRunStepTotal) {
        savedStepTotal_ = state.total;
        out.SetTotal(state.total);
    }
    // The total must be saved before the position below is scaled, as one record may carry both;
    // it is not passed on.
    if (state.mask & kRunTotal) {
        savedTotal_ = state.valueA;
    }
    if (state.mask & kRunPosition) {
        savedPosition_ = state.valueB;
        if (savedTotal_ != 0) {
            // Position 50 of 200 with weight 1000 gives 250.
            const double scaled = double(savedPosition_) * double(weight_) / double(savedTotal_);
            out.SetValueB(static_cast<uint32_t>(static_cast<uint64_t>(scaled)));
        }
    }
    // A position other than 0 is dropped until a nonzero step total is known.
    if (state.mask & kRunStepPosition) {
        if (state.position == 0) {
            out.SetPosition(0);
        } else if (savedStepTotal_ != 0) {
            out.SetPosition(state.position);
        }
    }
    if (state.mask & kRunOperationText) {
        out.SetFirstText(state.firstText);
    }
    if (state.mask & kRunStepText) {
        out.SetMessage(state.message);
    }
    if (state.mask & kRunStateWord) {
        out.SetTextKind(state.textKind);
    }
    if (state.mask & kRunNamedValues) {
        out.items = state.items;
        out.mask |= kRunNamedValues;
    }
    return out;
}

void OperationProgress::Report(const Processor::ProgressState& state) {
    // The reference keeps the parent alive for the report.
    const Processor::AutoRef<Processor::ProgressHandler> parent =
        parent_ ? parent_() : Processor::AutoRef<Processor::ProgressHandler>();
    if (!parent) {
        return;
    }
    const Processor::ProgressState out = Fold(state);
    if (out.mask != 0) {
        parent->HandleState(out);
    }
}

}  // namespace Operations
