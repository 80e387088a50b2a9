/*
 * Carries an engine operation from preparation to its result code. Prepare builds a new commit,
 * joins it to the caller's progress, messages and callbacks, and replays the stored script; Run
 * begins that commit and applies the pending commands; Finish detaches it. Prepare must come
 * first, because Run without a commit does no work and starts out as failed. The result is pieced
 * together from the commit's abort state and error code, the operation's cancel state and the
 * engine's reboot flags.
 */
#include "operations/operation_impl.h"

#include "operations/da_interface.h"
#include "operations/operation_report.h"
#include "operations/questions.h"

namespace Operations {

namespace {

enum : int32_t {
    kCmdFlush = 20,
    kCmdPop = 87,
    kCmdPush = 88,
    kCmdTemporary = 190,
    kQueryHistoryLength = 279,
    kQueryRebootAfter = 310,
    kQueryObligatoryRebootAfter = 312,
};
constexpr int kLockErrorHandled = 4;

}  // namespace

// The two faces are asked for separately, so a parent may supply either one without the other.
OperationParent OperationParent::Of(Processor::Interface* parent) {
    OperationParent offered;
    offered.commit = Processor::QueryInterfaceAs<Processor::ProgressCommit>(parent);
    offered.handler = Processor::QueryInterfaceAs<CallbackHandler>(parent);
    return offered;
}

OperationParent OperationParent::OfCommit(EngineCommit* commit) {
    OperationParent parent;
    if (commit) {
        parent.commit.Attach(commit->AsProgressCommit());
        parent.handler.Attach(commit->AsHandler());
    }
    return parent;
}

int OperationCallback::LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                                 const Common::Error& error) {
    // Answering here keeps the lock error from reaching the delegator's default handling.
    if (operation_ && operation_->HandlesLockErrors()) return kLockErrorHandled;
    return CallbackDelegator::LockError(objectId, flags, openFiles, error);
}

// The lambda looks the parent up again whenever progress needs it, rather than keeping a pointer
// that could outlive the caller's commit.
OperationProgressChild::OperationProgressChild(Processor::ProgressHandler* parent, uint32_t weight)
    : parent_(static_cast<Processor::RefObject*>(this), parent),
      progress_([this] { return parent_.Get(); }, weight) {}

void OperationProgressChild::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    if (!Processor::AnswerInterface<Processor::ProgressHandler>(this, id, out)) out = Processor::InterfaceEntry();
}

Processor::MetaClass* OperationProgressChild::GetMetaClass() {
    return Processor::InterfaceMetaClass<Processor::ProgressHandler>::Instance();
}

OperationImpl::~OperationImpl() {
    progress_.Reset();
    commit_.Reset();
}

void OperationImpl::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    if (Processor::AnswerInterface<DaProcessor::DaNativeBatch>(this, id, out)) return;
    if (Processor::AnswerInterface<DaProcessor::Operation>(this, id, out)) return;
    if (Processor::AnswerInterface<Processor::BatchDummyInterface>(this, id, out)) return;
    out = Processor::InterfaceEntry();
}

Processor::MetaClass* OperationImpl::GetMetaClass() {
    return Processor::InterfaceMetaClass<DaProcessor::Operation>::Instance();
}

bool OperationImpl::Prepare(Processor::Interface* parent) { return Prepare(OperationParent::Of(parent)); }

bool OperationImpl::Prepare(const OperationParent& parent) {
    statusText_.clear();
    // Must come before PrepareEngine, which ends by testing IsCancelled: a cancel request left
    // from an earlier run would otherwise make this preparation fail.
    MarkStarted();
    Processor::AutoRef<OperationProgressChild> progress(
        new OperationProgressChild(parent.commit.Get(), uint32_t(GetWeight())));
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    commit_ = commit;
    // The commit stays attached after Prepare returns, also when it returns false; Finish is what
    // detaches it.
    commit->Attach();
    commit->AddHandler(progress.Get());
    commit->SetTarget(parent.handler.Get());
    if (parent.commit) commit->SetMessenger(parent.commit->GetMessenger());
    progress_ = progress;
    return Execute(commit->AsDaCommit());
}

// The callback is attached for the length of this call, so both ways out detach it. The replay is
// called by its qualified name, since a plain Execute would call this method again.
bool OperationImpl::Execute(DaProcessor::Commit* commit) {
    Processor::AutoRef<OperationCallback> callback(new OperationCallback(this));
    callback->Attach();
    if (!PrepareEngine()) {
        callback->Detach();
        return false;
    }
    const bool replayed = Operations::DaNativeBatch::Execute(commit);
    callback->Detach();
    return replayed;
}

int32_t OperationImpl::Run(Processor::Interface*) {
    // A second reference keeps the commit alive through the run, even if commit_ is replaced
    // meanwhile.
    Processor::AutoRef<EngineCommit> commit = commit_;
    DaProcessor::DaCommandPort& da = CurrentPort();
    int32_t result = kOperationFailed;
    if (commit) {
        (void)BeginCommit(commit.Get());   // the engine commit's start always answers 0
        // Beginning the commit can already abort it; the work is then skipped and the result stays
        // failed.
        if (!commit->IsAborted()) {
            result = Apply(commit->AsCommit()) ? kOperationDone : kOperationFailed;
            // An engine error overrules a successful Apply, whose answer tells just whether the
            // operation was cancelled.
            if (commit->GetErrorCode() != 0) result = kOperationFailed;
        }
        commit->Close();
        // Placed before the reboot test so that a cancelled run is not reported as needing a
        // reboot. A commit aborted after the work was done still counts as done.
        if (result != kOperationDone && commit->IsAborted()) return kOperationCancelled;
    }
    if (da.Query(kQueryRebootAfter) != 0 || da.Query(kQueryObligatoryRebootAfter) != 0) {
        return kOperationRebootRequired;
    }
    return result;
}

// Applies the pending commands, then puts the reboot questions the engine's flags call for.
// Without a commit there is nobody to ask, and the questions are left out.
bool OperationImpl::Apply(Processor::Commit* commit) {
    DaProcessor::DaCommandPort& da = CurrentPort();
    // How the work went is in the engine's error word and its events (the
    // commit keeps the engine error), not in this result.
    (void)RestoreBootRecords();
    // Any commit the caller gives is asked for its message handler and its
    // reboot handler face, whether or not it is an engine commit.
    bool declined = false;
    if (commit && da.Query(kQueryRebootAfter) != 0) {
        Processor::AutoRef<Processor::Messenger> messenger = commit->GetMessenger();
        Processor::AutoRef<RebootHandler> reboot = Processor::QueryInterfaceAs<RebootHandler>(commit);
        if (!AskRebootQuestion(messenger.Get(), reboot.Get(), RestartsNow())) declined = true;
    }
    // Tested independently of the first question: with both flags set both are asked, even after
    // the first was declined.
    if (commit && da.Query(kQueryObligatoryRebootAfter) != 0) {
        Processor::AutoRef<Processor::Messenger> messenger = commit->GetMessenger();
        Processor::AutoRef<RebootHandler> reboot = Processor::QueryInterfaceAs<RebootHandler>(commit);
        if (!AskObligatoryRebootQuestion(messenger.Get(), reboot.Get(), RestartsNow())) declined = true;
    }
    // Cancel sets the request that IsCancelled reads on the next line, so a declined reboot makes
    // Apply answer false.
    if (declined) Cancel();
    return !IsCancelled();
}

void OperationImpl::Finish() {
    OnFinish();
    // Without an earlier Prepare there is no commit, and Finish does no more than call OnFinish.
    if (commit_) {
        if (progress_) commit_->RemoveHandler(progress_.Get());
        commit_->Detach();
    }
}

// A stored status text is used as it stands; otherwise the title is built from the report, one
// line per entry.
int32_t OperationImpl::GetTitle(Processor::String& text) {
    if (!statusText_.empty()) {
        text.append(Processor::String(statusText_));
        return text.length();
    }
    // Character 10 is a line feed, which parts the report from text the caller already had.
    if (!text.isEmpty()) text.append(char16_t(10));
    // The report is shared outside this object, so entries of an earlier build are cleared before
    // the new one.
    ClearOperationReport();
    BuildOperationReport(0, GetReportFlag());
    for (const OperationReportEntry& entry : OperationReportEntries()) {
        text.append(Processor::String(entry.text));
        text.append(char16_t(10));
    }
    return text.length();
}

bool OperationImpl::CaptureBatch() {
    // A status text already set is the title and stays as it is: a batch
    // replayed from its script is described by what it was captured with.
    Processor::String title;
    // Storing the title makes later GetTitle calls return it without building the report again,
    // until Prepare or ReplayBatch clears it.
    GetTitle(title);
    statusText_ = title.ToU16();
    return CaptureScript();
}

bool OperationImpl::ReplayBatch() {
    statusText_.clear();
    // The qualified call goes straight to the batch, so neither PrepareEngine nor the operation's
    // callback takes part, unlike in Execute.
    return Operations::DaNativeBatch::Execute(commit_ ? commit_->AsDaCommit() : nullptr);
}

uint32_t OperationImpl::BeginCommit(DaProcessor::Commit* commit) { return commit->Begin(GetReportFlag()); }

void OperationImpl::RollBackTo(uint32_t mark) {
    DaProcessor::DaCommandPort& da = CurrentPort();
    DaPendingCommands& pending = CurrentDaPendingCommands();
    // The temporary setting is pushed, held at 0 during the undo walk and popped afterwards. The
    // loop leaves by break, not return, so the pop is reached.
    da.Command(kCmdPush, kCmdTemporary);
    da.Command(kCmdTemporary, 0);
    // One recorded command at a time, back to the one carrying the mark,
    // which goes too.  Equal arguments of neighbours mean nothing here: the
    // walk ends at the mark or when nothing is left to undo.
    while (da.Query(kQueryHistoryLength) != 0) {
        // Read before the undo, which removes the command carrying the argument. With arguments 5,
        // 7 and 9 recorded in that order and mark 7, the walk undoes 9, then 7, and leaves 5. A
        // mark that is not found lets the walk undo everything it can.
        const bool atMark = pending.NewestPendingArgument() == uint64_t(mark);
        if (!pending.UndoOne() || atMark) break;
    }
    da.Command(kCmdPop, kCmdTemporary);
    da.Command(kCmdFlush, 0);
}

void OperationImpl::SetExtraCount(uint32_t count) { SetReportExtraCount(count); }
uint32_t OperationImpl::GetOperationCount() { return ReportOperationCount(); }

}  // namespace Operations
