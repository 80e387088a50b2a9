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
#include "operations/engine_operation_base.h"
#include "operations/operation_progress.h"
#include "processor/commit.h"

namespace Operations {

// Results of `Run`.  A reboot replaces done and failed, never cancelled.
enum OperationResult : int32_t {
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
    Processor::AutoRef<CallbackHandler> handler;

    // What a framework object offers, asked through its `QueryInterface`;
    // null offers nothing.
    static OperationParent Of(Processor::Interface* parent);
    // An enclosing run's engine commit as the parent.
    static OperationParent OfCommit(EngineCommit* commit);
};

// The callback an operation attaches while it drives the engine itself:
// the engine's lock errors are answered here when the operation handles
// them, everything else takes the delegator's defaults (it has no target).
// It holds the operation's engine face for as long as it lives.
class OperationCallback final : public CallbackDelegator {
public:
    explicit OperationCallback(DaProcessor::Operation* operation) { operation_.Attach(operation); }
    int LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                  const Common::Error& error) override;

private:
    Processor::AutoRef<DaProcessor::Operation> operation_;
};

// The run's progress as a child of its commit: folded with the operation's
// weight and handed to the progress handler of the caller's commit, which
// passes it on to that commit's children.  The caller's commit is bound
// weakly: a run does not keep its caller alive, and once the caller is gone
// the run's progress goes nowhere.
class OperationProgressChild final : public Processor::ProgressHandler {
public:
    // `parent` may be null.
    OperationProgressChild(Processor::ProgressHandler* parent, uint32_t weight);
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;
    void HandleState(const Processor::ProgressState& state) override { progress_.Report(state); }

private:
    Processor::MemberRefPtr<Processor::ProgressHandler, Processor::GC::kWeakEdge> parent_;
    OperationProgress progress_;
};

// The object answers, in this order, the script batch's face, the engine
// operation's face (with the framework operation behind it) and the report
// counts' face.  The batch is the first base: the class's own virtual
// operations continue the batch's.
class OperationImpl : public Operations::DaNativeBatch,
                      public DaProcessor::EngineOperationBase,
                      public Processor::BatchDummyInterface,
                      public DaProcessor::DaNativeBatch {
public:
    explicit OperationImpl(DaScriptEngine& engine) : Operations::DaNativeBatch(engine) {}
    ~OperationImpl() override;

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // ---- the framework operation ----
    // `parent` may offer a progress commit (whose children and message
    // handler the run joins); an engine commit of an enclosing run also
    // becomes the target of this run's engine events.
    bool Prepare(Processor::Interface* parent) override;
    bool Prepare(const OperationParent& parent);
    int32_t Run(Processor::Interface* argument) override;
    void Finish() override;
    // Appends the title; answers the text's length in UTF-16 units.
    int32_t GetTitle(Processor::String& text) override;

    // ---- the engine operation ----
    bool CaptureBatch() override;
    bool ReplayBatch() override;
    bool Apply(Processor::Commit* commit) override;

    // ---- the class's own, in slot order (slots 0 and 2 are the batch's) ----
    // Slot 1: with the operation's callback attached, `PrepareEngine`, then
    // the batch's replay.
    bool Execute(DaProcessor::Commit* commit) override;
    // Slot 3: the low 32 bits of the computer id.
    uint32_t GetComputerId() override { return uint32_t(GetComputerId64()); }
    virtual bool HasStatusText() const { return !statusText_.empty(); }
    // The commit's start with `GetReportFlag`, and its result.
    virtual uint32_t BeginCommit(DaProcessor::Commit* commit);
    virtual bool GetReportFlag() { return false; }
    // Undoes recorded commands back to the one whose argument is `mark`,
    // that one included.
    virtual void RollBackTo(uint32_t mark);
    virtual Processor::AutoRef<EngineCommit> GetCommit() const { return commit_; }

    // ---- the script batch ----
    bool CaptureScript() override { return Operations::DaNativeBatch::CaptureScript(); }
    void SetScript(const std::string& text) override { Operations::DaNativeBatch::SetScript(text); }
    bool GetScript(std::string& out) override { return Operations::DaNativeBatch::GetScript(out); }

    // ---- the report counts ----
    void SetExtraCount(uint32_t count) override;
    uint32_t GetOperationCount() override;

private:
    std::u16string statusText_;
    Processor::AutoRef<EngineCommit> commit_;
    Processor::AutoRef<OperationProgressChild> progress_;
};

}  // namespace Operations
