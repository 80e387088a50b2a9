#include "operations/native_batch.h"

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

bool DaNativeBatch::Execute() {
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

}  // namespace Operations
