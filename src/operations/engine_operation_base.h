// What every engine operation does before its own work: bring the command
// interface up, select its computer, and keep the cancel state (a caller's
// request, and once started the engine's own cancel flag).  The operations
// that commit recorded engine work build their commit on top of this.
#pragma once

#include <cstdint>

#include "operations/operation_interfaces.h"

namespace DaProcessor {

class EngineOperationBase : public Operation {
public:
    // The flags the command interface is initialised with when nobody has.
    static constexpr uint32_t kDefaultOpenFlags = 8;

    void Cancel() override;
    // True after `Cancel`; once started, also while the engine's cancel flag
    // (query 150) is 1.
    bool IsCancelled() override;

    bool PrepareEngine() override;
    bool HandlesLockErrors() override { return true; }
    uint32_t GetOpenFlags() override { return kDefaultOpenFlags; }
    void SetComputerId(uint32_t low, uint32_t high) override { computerId_ = (uint64_t(high) << 32) | low; }
    void CancelEngine() override;

    uint64_t GetComputerId64() const { return computerId_; }

protected:
    // A new run: no cancel request, and the engine's flag counts from now.
    void MarkStarted() {
        cancelRequested_ = false;
        started_ = true;
    }

private:
    bool cancelRequested_ = false;
    bool started_ = false;
    uint64_t computerId_ = 0;   // 0: the local computer
};

}  // namespace DaProcessor
