// The engine commit: the framework commit through which one run of an
// operation applies its prepared work.  While its callback is attached at
// the callback controller it turns the engine's events into progress
// states, questions to the user and log lines, and remembers the engine
// error that ended the work and whether the run was aborted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "operations/callback_controller.h"
#include "operations/engine_commit_interface.h"
#include "operations/questions.h"
#include "processor/commit.h"

namespace Operations {

// Result states of a finished commit.
enum CommitResultState : uint32_t { kCommitDone = 5, kCommitAborted = 4, kCommitEngineError = 6 };

// The framework commit with the engine commit's face on top, and an engine
// callback delegator created with no target: while attached at the
// callback controller it handles six of the engine's events itself (the
// work's progress, questions and errors) and forwards the others to its
// target, the handler of the caller.  The object answers the callback's
// family first (callback, handler, reboot handler), then
// `DaProcessor::Commit` with the framework commit's interfaces behind it,
// then the framework commit's own (progress, messenger).  Every operation
// of the framework commit is declared here once, so that it behaves alike
// on both commit faces.
class EngineCommit : public Processor::CommitImpl,
                     public DaProcessor::CallbackDelegator,
                     public DaProcessor::Commit {
public:
    EngineCommit();
    ~EngineCommit() override;

    // Starts the commit: an enclosing run's commit (the callback's target)
    // does the work itself; otherwise the report of the pending operations
    // is built and the callback attached when no handler is current.
    uint32_t Begin(bool walkFlag) override;
    uint64_t GetErrorCode() override;
    void SetErrorCode(uint64_t code) override;
    // Whether the engine can work on the selected computer; when it cannot,
    // the user is told why (and the computer closed with `closeComputer`).
    bool CheckMachine(const Common::Error& error, bool closeComputer) override;
    bool GetErrorTexts(std::u16string& heading, std::u16string& details, const Common::Error& error) override;
    uint32_t GetResultState();
    // The framework commit's result state is this commit's: 4 aborted,
    // 6 ended by an engine error, 5 done.
    uint32_t CompletionState() override { return GetResultState(); }
    bool ResetCommit();

    // The framework commit's face, as seen through `DaProcessor::Commit`
    // too.
    Processor::Commit* AsCommit() { return static_cast<Processor::CommitImpl*>(this); }
    Processor::ProgressCommit* AsProgressCommit() { return AsCommit(); }
    void HandleState(const Processor::ProgressState& record) override { CommitImpl::HandleState(record); }
    void OnAbort() override { CommitImpl::OnAbort(); }
    bool GetChangedState(Processor::ProgressState& question) override { return CommitImpl::GetChangedState(question); }
    void ReportState(const Processor::ProgressState& record) override { CommitImpl::ReportState(record); }
    uint32_t CurrentStamp() override { return CommitImpl::CurrentStamp(); }
    Processor::AutoRef<Processor::Messenger> GetMessenger() override { return CommitImpl::GetMessenger(); }
    void SetMessenger(const Processor::AutoRef<Processor::Messenger>& m) override { CommitImpl::SetMessenger(m); }
    uint32_t ForwardToMessenger(uint32_t value) override { return CommitImpl::ForwardToMessenger(value); }
    void AddHandler(Processor::ProgressHandler* handler) override { CommitImpl::AddHandler(handler); }
    void RemoveHandler(Processor::ProgressHandler* handler) override { CommitImpl::RemoveHandler(handler); }

    // Processor::Commit: the query answers true; the second operation is
    // the close.
    bool Confirm() override { return true; }
    void Settle() override { Close(); }
    void Close();
    void Abort() override;
    bool IsAborted() override;

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // The engine events the commit handles itself; the other events, the
    // reboot request and the callback's registration are the delegator's.
    int Confirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                const Common::Error& error) override;
    void Message(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) override;
    void ObjectNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) override;
    uint64_t Command(uint32_t code) override;
    void ErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode, const Common::Error& error,
                     uint8_t check) override;
    int32_t StepNotice(int32_t done, int32_t all, int32_t processedLow, int32_t processedHigh, int32_t savedLow,
                       int32_t savedHigh, int32_t dedupLow, int32_t dedupHigh) override;

    // The commit's engine callback face (the object itself).
    DaProcessor::Callback* AsCallback() { return static_cast<DaProcessor::Callback*>(this); }
    DaProcessor::Commit* AsDaCommit() { return static_cast<DaProcessor::Commit*>(this); }
    // Applies a state to the commit's progress (and its children).
    void ReportProgress(const Processor::ProgressState& state);
    // Hands a question to the commit's message handler; 0 without one.
    uint32_t Ask(QuestionRecord& question);

    // The six events, with their arguments as the commit reads them.
    int OnConfirm(uint32_t diskNumber, uint32_t kind, uint64_t sector, const Common::Error& error);
    void OnMessage(uint32_t objectId, uint32_t position, uint32_t total);
    void OnObjectNotify(uint64_t object, uint64_t position, uint64_t total);
    uint64_t OnCommand(uint32_t code);
    void OnErrorNotice(uint32_t a, uint32_t objectId, uint32_t codeWord, const Common::Error& error, uint8_t check);
    int32_t OnStepNotice(uint32_t done, uint32_t all, uint64_t processed, uint64_t saved, uint64_t deduped);

private:
    enum Flag : uint32_t { kAborted = 1, kCallbackAttached = 2 };
    void DetachWhenAttached();

    // Read and changed under the framework commit's own lock, the one its
    // progress reports hold, so that a flag never changes in the middle of
    // a report.
    uint32_t flags_ = 0;
    uint64_t errorCode_ = 0;
};

// The partition's position in its computer's disk list, from 1; 0 when no
// disk has the number.
uint32_t DiskPositionOfNumber(uint32_t diskNumber);

}  // namespace Operations
