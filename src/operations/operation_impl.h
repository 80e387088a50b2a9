// The implementation base of engine operations.  An operation works on one
// computer of the partition engine: it prepares its work in the command
// interface's temporary mode, keeps it as a native batch with its state
// script, and applies it through an engine commit that reports progress,
// answers the engine's questions, asks about reboots and can be cancelled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "operations/callback_controller.h"
#include "operations/engine_commit.h"
#include "operations/native_batch.h"
#include "operations/operation_progress.h"
#include "processor/commit.h"

namespace Operations {

// Results of `Run`.  A reboot replaces done and failed, never cancelled.
enum OperationResult : uint32_t {
    kOperationDone = 0,
    kOperationFailed = 1,
    kOperationCancelled = 2,
    kOperationRebootRequired = 4,
};

// What the caller of `Prepare` offers: its commit's progress face (whose
// children and message handler the run joins) and its engine callback
// handler (the target of the run's commit).  Both may be empty.
struct OperationParent {
    Processor::AutoRef<Processor::ProgressCommit> commit;
    std::shared_ptr<CallbackHandler> handler;

    // An enclosing run's engine commit as the parent.
    static OperationParent OfCommit(EngineCommit* commit);
};

class OperationImpl;

// The callback an operation attaches while it drives the engine itself:
// the engine's lock errors are answered here when the operation handles
// them, everything else takes the delegator's defaults.
class OperationCallback final : public CallbackDelegator {
public:
    explicit OperationCallback(OperationImpl* operation) : operation_(operation) {}
    int LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                  const Common::Error& error) override;

private:
    OperationImpl* operation_;
};

// The run's progress as a child of its commit: folded into the caller's
// commit with the operation's weight.
class OperationProgressChild final : public Processor::ProgressHandler {
public:
    OperationProgressChild(Processor::AutoRef<Processor::ProgressCommit> parent, uint32_t weight);
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;
    void HandleState(const Processor::ProgressState& state) override { progress_.Report(state); }

private:
    Processor::AutoRef<Processor::ProgressCommit> parent_;
    OperationProgress progress_;
};

class OperationImpl : public DaNativeBatch {
public:
    explicit OperationImpl(DaScriptEngine& engine) : DaNativeBatch(engine) {}
    ~OperationImpl() override;

    // ---- the framework operation ----
    bool Prepare(const OperationParent& parent);
    uint32_t Run();
    void Finish();
    void Cancel();
    bool IsCancelled();
    // Appends the title; answers the text's length in UTF-16 units.
    size_t GetTitle(std::u16string& text);
    virtual uint32_t GetWeight() { return 1000; }
    // Passed to the reboot questions as the restart-now flag.
    virtual bool RestartNowFlag() { return true; }

    // ---- the engine operation ----
    virtual bool PrepareEngine();
    virtual bool HandlesLockErrors() { return true; }
    virtual uint32_t GetOpenFlags() { return 8; }
    void SetComputerId(uint32_t low, uint32_t high) { computerId_ = (uint64_t(high) << 32) | low; }
    bool CaptureBatch();
    bool ReplayBatch();
    virtual bool Apply(EngineCommit* commit);
    void CancelEngine();
    virtual void OnFinish() {}

    // ---- the class's own ----
    virtual bool Execute(EngineCommit* commit);
    uint32_t GetComputerId() override { return uint32_t(computerId_); }
    bool HasStatusText() const { return !statusText_.empty(); }
    uint32_t BeginCommit(EngineCommit* commit);
    virtual bool GetReportFlag() { return false; }
    // Undoes recorded commands back to the one whose argument is `mark`,
    // that one included.
    void RollBackTo(uint32_t mark);
    Processor::AutoRef<EngineCommit> GetCommit() const { return commit_; }

    // ---- the batch report counts ----
    void SetReportExtra(uint32_t count);
    uint32_t LastReportOperationCount();

private:
    bool cancelRequested_ = false;
    bool started_ = false;
    std::u16string statusText_;
    Processor::AutoRef<EngineCommit> commit_;
    Processor::AutoRef<OperationProgressChild> progress_;
    uint64_t computerId_ = 0;
};

}  // namespace Operations
