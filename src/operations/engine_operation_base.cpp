/*
 * Tracks whether an operation is cancelled and brings the engine to the right computer before work
 * starts. The engine's cancel flag carries a cancel both ways, set by CancelEngine and read back
 * by IsCancelled, on which PrepareEngine bases its answer.
 */
#include "operations/engine_operation_base.h"

#include "operations/da_port.h"

namespace DaProcessor {

namespace {
// Option bit: open the local computer when the selection finds none.
constexpr uint32_t kDaOptionOpenLocal = 0x200;
constexpr uint64_t kEngineCancelled = 1;
}  // namespace

void EngineOperationBase::Cancel() {
    cancelRequested_ = true;
    CancelEngine();
}

bool EngineOperationBase::IsCancelled() {
    if (cancelRequested_) return true;
    // Until MarkStarted has run, a flag left in the engine by earlier work must not count against
    // this operation.
    if (!started_) return false;
    return CurrentDaPort().Query(DaCode::kCancelFlag) == kEngineCancelled;
}

void EngineOperationBase::CancelEngine() { CurrentDaPort().Command(DaCode::kCancelFlag, kEngineCancelled); }

bool EngineOperationBase::PrepareEngine() {
    DaCommandPort& port = CurrentDaPort();
    if (!port.IsInitialised()) port.Initialise(GetOpenFlags(), 0);
    if (computerId_ == 0) {
        port.Command(DaCode::kSelectLocalComputer, 0);
        if (port.Query(DaCode::kComputer) == 0 && (port.OpenFlags() & kDaOptionOpenLocal))
            port.Command(DaCode::kOpenLocal, 0);
    } else {
        port.Command(DaCode::kComputer, computerId_);
    }
    return !IsCancelled();
}

}  // namespace DaProcessor
