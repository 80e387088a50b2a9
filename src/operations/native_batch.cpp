#include "operations/native_batch.h"

#include "operations/da_interface.h"
#include "operations/script_failure.h"
#include "operations/state_script.h"
#include "processor/log.h"

namespace Operations {

namespace {
constexpr int32_t kLogLevelError = 4;
}

bool DaNativeBatch::CaptureScript() {
    script_.clear();
    return WriteDaCommandScript(script_, GetComputerId(), engine_) == 0;
}

bool DaNativeBatch::GetScript(std::string& out) {
    if (script_.empty()) {
        out.clear();
        return WriteDaCommandScript(out, GetComputerId(), engine_) == 0;
    }
    out = script_;
    return true;
}

bool DaNativeBatch::Execute(DaProcessor::Commit*) {
    if (script_.empty()) {
        return true;
    }
    Common::Error engineError;
    const int result = ReadDaStateScript(script_.c_str(), script_.size(), engine_, engineError);
    if (result == 0) {
        return true;
    }
    Processor::Log(kLogLevelError, ScriptFailureError(result, engineError));
    return false;
}

bool DaNativeBatch::RestoreBootRecords() {
    // A failed boot-record fix-up has been logged by the restore itself,
    // and the commands' outcome reaches the caller through the engine's
    // error word and events: the error is not the batch's result.
    Common::DropError(CurrentDaPendingCommands().CommitWithBootRestore());
    return true;
}

}  // namespace Operations
