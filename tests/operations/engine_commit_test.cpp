// The engine commit's events: the progress states they report, the texts
// they format and log, the engine error they keep; and the interfaces the
// commit and the run's progress answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/engine_commit.h"
#include "operations/operation_impl.h"
#include "operations/operation_report.h"
#include "processor/error_format.h"
#include "processor/log.h"
#include "processor/log_level.h"
#include "recording_engine.h"
#include "recording_interface.h"
#include "support/catalog_fixture.h"

using namespace Operations;
using namespace OperationsTest;

namespace {

// Keeps a copy of each state it is handed, in order of arrival, so a test can look at the last one
// or count them. It answers only to the progress handler's interface id; the interface test
// further down relies on it not passing for a commit.
class StateRecorder : public Processor::ProgressHandler {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        // An id that is not answered must leave an empty entry behind, because that is how the
        // asker learns that the interface is missing.
        if (!Processor::AnswerInterface<Processor::ProgressHandler>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Processor::ProgressHandler>::Instance();
    }
    void HandleState(const Processor::ProgressState& state) override { states.push_back(state); }
    std::vector<Processor::ProgressState> states;
};

// Supplies fixed names in place of ones read from a disk, so the expected texts can be written out
// in full. Object 219 is named C: and every other id 1-2, which lets a test tell from the text
// which id was looked up.
class NamingDescriber : public ReportDescriber {
public:
    std::u16string PartitionType(uint8_t) override { return u"0x7 (NTFS)"; }
    std::u16string FileSystemName(uint32_t, uint32_t) override { return u"NTFS"; }
    std::u16string SystemName() override { return u""; }
    std::u16string VolumeLabel() override { return u"DATA"; }
    std::u16string PartitionName(uint64_t objectId) override { return objectId == 219 ? u"C:" : u"1-2"; }
};

// Installs a describer for the length of a scope. Only a pointer is passed on, so the describer
// has to be declared before the scope and thus outlive it. The destructor sets null rather than
// the describer that was there before, so nested scopes would leave the outer one without its
// names.
class DescriberScope {
public:
    explicit DescriberScope(ReportDescriber& d) { SetReportDescriberForTesting(&d); }
    ~DescriberScope() { SetReportDescriberForTesting(nullptr); }
};

// Global because the log hook is a plain function pointer with no context argument. The lines stay
// after a LogScope ends and are dropped when the next one begins.
std::vector<std::string> g_commitLines;
void KeepCommitLine(const char* line) { g_commitLines.push_back(line); }

// Captures the log for the length of a scope: the minimum level goes down to 0 and each line goes
// to g_commitLines. The destructor takes the hook out and restores the old level, so later tests
// log as before.
class LogScope {
public:
    LogScope() {
        g_commitLines.clear();
        // Read before the level is changed, or the destructor would restore 0 instead of the level
        // the scope found.
        previous_ = Processor::GetLogMinimumLevel();
        Processor::SetLogMinimumLevel(0);
        Processor::SetLogOutputHook(&KeepCommitLine);
    }
    ~LogScope() {
        Processor::SetLogOutputHook(nullptr);
        Processor::SetLogMinimumLevel(previous_);
    }
    // Matches part of a line, so whatever else the log puts around the text does not matter.
    bool Has(const std::string& text) const {
        for (const std::string& line : g_commitLines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    int32_t previous_ = 0;
};

// One pending operation of a code and an amount.
class OneOperation : public RecordingInterface {
public:
    size_t cursor = 0;
    bool exhausted = false;   // true: the operation is gone
    uint64_t Command(int32_t code, uint64_t argument) override {
        // Argument 0 rewinds to the first operation and any other argument steps on. The walk
        // therefore sees one operation: after the rewind the cursor is 0 and query 171 answers 1,
        // after one step it is 1 and the query answers 0. The command still goes to the base
        // class.
        if (code == 171) cursor = argument == 0 ? 0 : cursor + 1;
        return RecordingInterface::Command(code, argument);
    }
    uint64_t Query(int32_t code) override {
        // Setting exhausted ends the walk at once, wherever the cursor stands, as if nothing were
        // pending.
        if (code == 171) return !exhausted && cursor < 1 ? 1 : 0;
        // The operation's code, 16, which the commit is later told has started; the 800 below is
        // its amount, and comes back as the total in the progress test.
        if (code == 314) return 16;
        if (code == 315) return 800;
        return RecordingInterface::Query(code);
    }
};

// Makes a text comparable with plain literals: each UTF-16 unit outside ASCII becomes one question
// mark, so a surrogate pair gives two.
std::string NarrowCommit(const Processor::String& text) {
    std::string out;
    for (char16_t c : text.ToU16()) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Copies the item data into a string so that the tests can search it for a fragment without
// depending on its whole layout.
std::string Items(const Processor::ProgressState& state) { return std::string(state.items.begin(), state.items.end()); }

}  // namespace

// Drives the callback by hand, as the engine would, and checks both outputs of each event: the
// state handed to the recorder and the line written to the log.
TEST(EngineCommitEvents, LockingAndAnalysingPartitions) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    NamingDescriber names;
    DescriberScope describer(names);
    LogScope log;
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::AutoRef<StateRecorder> recorder(new StateRecorder());
    commit->AddHandler(recorder.Get());

    commit->AsCallback()->Message(219, 1, 3, 0);
    ASSERT_FALSE(recorder->states.empty());
    // A reference into the recorder's vector. It is good only until the next event adds a state,
    // so all checks on it come before the next message.
    const Processor::ProgressState& locking = recorder->states.back();
    EXPECT_EQ(NarrowCommit(locking.message), "Locking partition C:...");
    EXPECT_EQ(locking.total, 3u);
    EXPECT_EQ(locking.position, 1u);
    EXPECT_EQ(locking.textKind, 1u);
    EXPECT_TRUE(log.Has("Locking partition C:..."));

    commit->AsCallback()->Message(219, 3, 3, 0);
    // Step 3 of 3 ends the locking: the message goes back to the general progress text, and total
    // and position return to 0 instead of staying at 3 of 3.
    EXPECT_EQ(NarrowCommit(recorder->states.back().message), "Current operation progress:");
    EXPECT_EQ(recorder->states.back().total, 0u);
    EXPECT_EQ(recorder->states.back().position, 0u);

    commit->AsCallback()->ObjectNotify(221, 0, 2, 5);
    // Object 221 is not 219, so the describer names it 1-2.
    EXPECT_EQ(NarrowCommit(recorder->states.back().message), "Analyzing partition '1-2'...");
    EXPECT_EQ(recorder->states.back().state, 2u);
    EXPECT_TRUE(log.Has("Analyzing partition '1-2'..."));

    // Aborted: the events are ignored.
    const size_t seen = recorder->states.size();
    commit->Abort();
    commit->AsCallback()->Message(219, 1, 3, 0);
    // The count was taken before Abort, so this also shows that aborting reports no state of its
    // own.
    EXPECT_EQ(recorder->states.size(), seen);
}

// Follows one operation from the report to its progress. Begin comes first because it builds the
// report, and the start of command 16 and the step notices are then described from its single
// entry.
TEST(EngineCommitEvents, PendingOperationStartsAndDataProgress) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    NamingDescriber names;
    DescriberScope describer(names);
    LogScope log;
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::AutoRef<StateRecorder> recorder(new StateRecorder());
    commit->AddHandler(recorder.Get());
    EXPECT_EQ(commit->Begin(false), 0u);
    ASSERT_EQ(ReportOperationCount(), 1u);

    commit->AsCallback()->Command(16);
    ASSERT_FALSE(recorder->states.empty());
    const Processor::ProgressState& started = recorder->states.back();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The number is the entry's place in the report counted from 1; the log line checked below
    // carries the title without number or markup.
    EXPECT_EQ(NarrowCommit(started.firstText).rfind("<bold>1. Deleting partition", 0), 0u) << NarrowCommit(started.firstText);
    EXPECT_NE(Items(started).find("xml_data_item_name"), std::string::npos);
    EXPECT_NE(Items(started).find("value=\"DATA\""), std::string::npos) << Items(started);
    EXPECT_TRUE(log.Has("Pending operation 16 started: 'Deleting partition'."));

    // A quarter of the current entry's weight (800, the only one).
    commit->AsCallback()->StepNotice(1, 4, 100, 0, 50, 0, 7, 1);
    const Processor::ProgressState& data = recorder->states.back();
    EXPECT_EQ(data.valueA, 800u);
    // Step 1 of 4 on an entry of weight 800 gives 800 * 1 / 4 = 200. As this is the only entry,
    // nothing is added for earlier ones and the whole run shows the same 200 of 800.
    EXPECT_EQ(data.valueB, 200u);
    EXPECT_EQ(data.total, 800u);
    EXPECT_EQ(data.position, 200u);
    // The last two arguments of the notice, 7 and 1, are the low and high halves of one 64-bit
    // number: 1 * 4294967296 + 7 = 4294967303. Losing the high half would show 7.
    EXPECT_NE(Items(data).find("4294967303"), std::string::npos) << Items(data);
    // No step count: position 0 of the entry, the offset as position.
    commit->AsCallback()->StepNotice(5, 0, 0, 0, 0, 0, 0, 0);
    // With a step count of 0 there is no fraction to take, so the value falls back from 200 to 0.
    EXPECT_EQ(recorder->states.back().valueB, 0u);

    // The report holds no entry with code 351; this command has a text of its own instead of a
    // numbered title.
    commit->AsCallback()->Command(351);
    EXPECT_EQ(NarrowCommit(recorder->states.back().firstText), "Synchronizing with the operating system...");
    commit->Close();
    // The report is shared by the whole process and not held by the commit, so Close has to empty
    // it or the next test would find this entry.
    EXPECT_TRUE(OperationReportEntries().empty());
}

// Two notices with different arguments give two different log texts for the same partition. The
// first also shows that the code is kept and turns the result state to 6 until the commit is
// reset.
TEST(EngineCommitEvents, ErrorNoticeKeepsTheCodeAndLogsTheTexts) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    NamingDescriber names;
    DescriberScope describer(names);
    LogScope log;
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    commit->AsCallback()->ErrorNotice(7, 219, 16, Common::Error(1, 2, 0x70004), 0);
    EXPECT_EQ(commit->GetErrorCode(), 0x70004u);
    EXPECT_EQ(commit->GetResultState(), 6u);
    EXPECT_TRUE(log.Has("Operation with partition 'C:' was terminated.")) << (g_commitLines.empty() ? "" : g_commitLines[0]);
    // Dropped so that the next checks can be met only by lines of the second notice.
    g_commitLines.clear();
    commit->AsCallback()->ErrorNotice(7, 219, 31, Common::Error(1, 2, 0x70003), 1);
    EXPECT_TRUE(log.Has("Check error code")) << (g_commitLines.empty() ? "" : g_commitLines[0]);
    EXPECT_TRUE(log.Has("'Read error.' on partition 'C:'.")) << (g_commitLines.empty() ? "" : g_commitLines[0]);
    commit->ResetCommit();
    EXPECT_EQ(commit->GetResultState(), 5u);
}

// Nothing answers query 48 here, so the check ends before any call is recorded. The disk tests
// below set that answer to 1 to get past this point.
TEST(EngineCommitEvents, MachineWithoutAComputerIsNotCheckedFurther) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    EXPECT_FALSE(commit->CheckMachine(Common::Error(), true));
    EXPECT_TRUE(da.calls.empty());
}

// Asks for each interface starting from the commit's framework face, the pointer a caller would
// hold, and pins the numeric ids, since interfaces are found by these numbers.
TEST(CommitInterfaces, IdsAndParents) {
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::Commit* face = commit->AsCommit();
    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::ProgressHandler>(face));
    EXPECT_TRUE(Processor::QueryInterfaceAs<Processor::ProgressCommit>(face));
    EXPECT_TRUE(Processor::QueryInterfaceAs<RebootHandler>(face));
    Processor::AutoRef<StateRecorder> plain(new StateRecorder());
    // The recorder answers the progress handler's id alone, so asking it for a commit has to come
    // back empty.
    EXPECT_FALSE(Processor::QueryInterfaceAs<Processor::Commit>(plain.Get()));
    EXPECT_EQ(Processor::ProgressHandler::kInterfaceId, 0x9CC50610u);
    EXPECT_EQ(Processor::ProgressCommit::kInterfaceId, 0xA0A78610u);
    EXPECT_EQ(Processor::Commit::kInterfaceId, 0xACF68610u);
    EXPECT_EQ(Processor::Progress::kInterfaceId, 0xA2584A10u);
    EXPECT_EQ(RebootHandler::kInterfaceId, 0xA0A680F2u);
    // Asking without a message handler answers 0.
    QuestionRecord question;
    EXPECT_EQ(commit->Ask(question), 0u);
}

// The title has two sources: the report of the pending operations while there is no status text,
// and the status text once CaptureBatch has stored one.
TEST(OperationTitle, StatusTextOrTheReport) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    NamingDescriber names;
    DescriberScope describer(names);
    RecordingEngine engine;
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    Processor::String text(u"before");
    operation->GetTitle(text);
    const std::string title = NarrowCommit(text);
    // The title is appended to what the string already holds, with a line feed between. The empty
    // string further down gets no such line feed and begins directly with the title.
    EXPECT_EQ(title.rfind("before\n<bold>1. Deleting partition", 0), 0u) << title;
    EXPECT_EQ(title.back(), '\n');
    EXPECT_FALSE(operation->HasStatusText());
    // The captured title becomes the status text, appended as it is.
    EXPECT_TRUE(operation->CaptureBatch());
    EXPECT_TRUE(operation->HasStatusText());
    Processor::String again;
    operation->GetTitle(again);
    EXPECT_EQ(NarrowCommit(again).rfind("<bold>1. Deleting partition", 0), 0u);
}

TEST(OperationTitle, CaptureKeepsAStatusTextAlreadySet) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    NamingDescriber names;
    DescriberScope describer(names);
    RecordingEngine engine;
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    ASSERT_TRUE(operation->CaptureBatch());
    Processor::String captured;
    operation->GetTitle(captured);
    ASSERT_EQ(NarrowCommit(captured).rfind("<bold>1. Deleting partition", 0), 0u);
    // The engine's pending operations are gone now; a second capture keeps
    // the title the batch was captured with rather than describing them anew.
    da.exhausted = true;
    // With exhausted set, a title built now would describe no operation. Equality with the first
    // title therefore shows that the stored one was kept.
    EXPECT_TRUE(operation->CaptureBatch());
    EXPECT_TRUE(operation->HasStatusText());
    Processor::String again;
    operation->GetTitle(again);
    EXPECT_EQ(NarrowCommit(again), NarrowCommit(captured));
}

namespace {

// A commit in the caller's role that can report its own destruction. The flag is not owned and
// must outlive the commit; tests that do not follow its lifetime pass none.
class ParentCommit : public Processor::CommitImpl {
public:
    explicit ParentCommit(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    ~ParentCommit() override {
        if (destroyed_) *destroyed_ = true;
    }

private:
    bool* destroyed_;
};

// A child of the caller's commit that, on the first state the caller's
// commit reports itself, makes the run report its own progress: the run's
// progress then arrives while the caller's report is still running.
class NestingRecorder : public StateRecorder {
public:
    // Set by the test once the operation is prepared, and used for one nested report only.
    Processor::AutoRef<EngineCommit> run;
    void HandleState(const Processor::ProgressState& state) override {
        // Recorded before the nested report, so the caller's state is at index 0 and the run's at
        // index 1.
        StateRecorder::HandleState(state);
        if (!run) return;
        // The local reference keeps the commit alive while the member is cleared. Clearing must
        // come before the nested report, which enters this method again: with the member still
        // set, each report would start another without end.
        Processor::AutoRef<EngineCommit> nested = run;
        run.Reset();
        Processor::ProgressState progress;
        progress.SetValueA(4);
        progress.SetValueB(1);
        nested->ReportProgress(progress);
    }
};

}  // namespace

// Checks how the run's progress is handed on: scaled to thousandths and given to the handlers of
// the caller's commit.
TEST(OperationProgressChild, RunProgressReachesTheCallersChildren) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    Processor::AutoRef<ParentCommit> parent(new ParentCommit());
    Processor::AutoRef<StateRecorder> recorder(new StateRecorder());
    parent->AddHandler(recorder.Get());
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    ASSERT_TRUE(operation->Prepare(static_cast<Processor::Commit*>(parent.Get())));
    Processor::ProgressState state;
    state.SetValueA(4);
    state.SetValueB(1);
    operation->GetCommit()->ReportProgress(state);
    ASSERT_EQ(recorder->states.size(), 1u);
    // Only the scaled value is passed on; the run's own total of 4 is not in the mask.
    EXPECT_EQ(recorder->states.back().mask, uint32_t(Processor::kProgressValueB));
    // 1 of 4 in thousandths is 1000 * 1 / 4 = 250.
    EXPECT_EQ(recorder->states.back().valueB, 250u);
    // Handed to the caller's children, not stored as the caller's own.
    Processor::ProgressState question;
    question.mask = Processor::kProgressValueB;
    EXPECT_FALSE(parent->GetChangedState(question));
    operation->Finish();
}

TEST(OperationProgressChild, RunProgressArrivesWhileTheCallerReports) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    Processor::AutoRef<ParentCommit> parent(new ParentCommit());
    Processor::AutoRef<NestingRecorder> recorder(new NestingRecorder());
    parent->AddHandler(recorder.Get());
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    ASSERT_TRUE(operation->Prepare(static_cast<Processor::Commit*>(parent.Get())));
    recorder->run = operation->GetCommit();
    Processor::ProgressState own;
    own.SetMessage(Processor::String(u"caller"));
    parent->ReportState(own);
    // Both states arrived, so the nested report was neither dropped nor held up by the one still
    // running.
    ASSERT_EQ(recorder->states.size(), 2u);
    EXPECT_EQ(recorder->states[1].valueB, 250u);
    operation->Finish();
}

TEST(OperationProgressChild, TheRunDoesNotKeepItsCallerAlive) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    // Declared before the commit that writes to it, so it is still there when the destructor runs.
    bool destroyed = false;
    Processor::AutoRef<ParentCommit> parent(new ParentCommit(&destroyed));
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    ASSERT_TRUE(operation->Prepare(static_cast<Processor::Commit*>(parent.Get())));
    // Gives up the test's own reference. The destructor can run here only if neither the operation
    // nor its run holds another.
    parent.Reset();
    EXPECT_TRUE(destroyed);
    // The run's progress now goes nowhere.
    Processor::ProgressState state;
    state.SetValueA(4);
    state.SetValueB(1);
    // No expectation follows: the call itself is the test, since the caller it would have reported
    // to has already been destroyed.
    operation->GetCommit()->ReportProgress(state);
    operation->Finish();
}

TEST(EngineCommitBegin, AnEnclosingRunsCommitDoesTheWork) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> outer(new EngineCommit());
    Processor::AutoRef<EngineCommit> inner(new EngineCommit());
    // Links the inner callback to the outer one; this link is what makes Begin on the inner commit
    // act on the outer.
    inner->AsCallback()->SetTarget(outer->AsCallback());
    EXPECT_EQ(inner->Begin(false), 0u);
    // The outer commit built the report and attached its own callback.
    EXPECT_EQ(ReportOperationCount(), 1u);
    EXPECT_TRUE(outer->AsCallback()->IsAttached());
    EXPECT_FALSE(inner->AsCallback()->IsAttached());
    // Closed on the outer commit because that is the one whose callback was attached; the inner
    // has nothing to detach.
    outer->Close();
    EXPECT_FALSE(outer->AsCallback()->IsAttached());
}

TEST(OperationCallback, LockErrorsAreAnsweredWhileTheOperationDrivesTheEngine) {
    RecordingInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    Processor::AutoRef<OperationCallback> callback(new OperationCallback(operation.Get()));
    // The same lock error is answered 4 when the callback has an operation and 1 when it was made
    // with none.
    EXPECT_EQ(callback->LockError(219, 1, {}, Common::Error()), 4);
    Processor::AutoRef<OperationCallback> orphan(new OperationCallback(nullptr));
    EXPECT_EQ(orphan->LockError(219, 1, {}, Common::Error()), 1);   // the delegator's default
}

namespace {

// Disks walked by commands 61 (with 0: before the first) and 161 (next);
// query 259 answers each disk's unsupported code.
class DiskWalk : public RecordingInterface {
public:
    // One code for each disk in walking order, 0 for a disk that is supported. Disks are numbered
    // from 1, so disk n has the code at index n - 1.
    std::vector<uint64_t> unsupported;
    size_t at = 0;   // 0: before the first disk
    uint64_t Command(int32_t code, uint64_t argument) override {
        if (code == 61 && argument == 0) at = 0;
        if (code == 161) ++at;
        return RecordingInterface::Command(code, argument);
    }
    uint64_t Query(int32_t code) override {
        // The disk's number doubles as its handle, and 0 means no disk. With codes 66 and 5, a
        // rewind gives 0, the first step disk 1 with 66, the second disk 2 with 5, and the third 0
        // again, which ends the walk.
        if (code == 61) return at >= 1 && at <= unsupported.size() ? at : 0;
        if (code == 259) return at >= 1 && at <= unsupported.size() ? unsupported[at - 1] : 0;
        return RecordingInterface::Query(code);
    }
};

// Stands in for the user: keeps a copy of each question and answers 0. Like the state recorder, it
// answers a single interface id.
class Recorder : public MessageHandler {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::Messenger>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Processor::Messenger>::Instance();
    }
    uint32_t Ask(QuestionRecord& question) override {
        asked.push_back(question);
        return 0;
    }
    std::vector<QuestionRecord> asked;
};

}  // namespace

// One usable disk is enough. A disk with code 66 counts as usable only with option 0x10, so codes
// 66 and 5 pass with the option and fail without it, while 5 and 0 pass through the second disk.
// Without a usable disk one question is asked, its text depending on whether there were disks at
// all.
TEST(EngineCommitMachine, UnsupportedDisksAndTheOptionForCode66) {
    Testing::EnsureProductCatalog();
    struct Case {
        std::vector<uint64_t> unsupported;
        uint32_t options;
        bool usable;
    } cases[] = {
        {{66, 5}, 0x10, true},
        {{66, 5}, 0, false},
        {{5, 0}, 0, true},
        {{}, 0, false},
    };
    for (const Case& c : cases) {
        DiskWalk da;
        InterfaceScope scope(da);
        // Says that a computer is selected; without it the check would end before looking at the
        // disks.
        da.answers[48] = 1;
        da.answers[260] = c.unsupported.size();
        da.optionWord = c.options;
        da.unsupported = c.unsupported;
        Processor::AutoRef<EngineCommit> commit(new EngineCommit());
        Processor::AutoRef<Recorder> handler(new Recorder());
        commit->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
        EXPECT_EQ(commit->CheckMachine(Common::Error(), true), c.usable);
        if (c.usable) {
            EXPECT_TRUE(handler->asked.empty());
            continue;
        }
        ASSERT_EQ(handler->asked.size(), 1u);
        EXPECT_EQ(handler->asked[0].code, 0x000101F4u);
        EXPECT_EQ(handler->asked[0].style, 0x31u);
        EXPECT_EQ(handler->asked[0].heading,
                  c.unsupported.empty() ? u"Corvane Stowline 10 has not found any hard disk drive."
                                        : u"Corvane Stowline 10 has detected unsupported hard disk drives. Corvane "
                                          u"Stowline 10 does not support Windows Dynamic Disks, EZ-Drives, etc.");
        bool closed = false;
        // Looks through all recorded calls, because the place of command 33 in the sequence is not
        // part of what is tested.
        for (const std::string& call : da.calls) closed = closed || call == "c 33 0";
        EXPECT_TRUE(closed);
    }
    // A locked module: its own texts.
    RecordingInterface da;
    InterfaceScope scope(da);
    da.answers[48] = 1;
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::AutoRef<Recorder> handler(new Recorder());
    commit->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
    // An error passed in decides the result by itself: the question is about access to the disks
    // and has another style than the one for missing disks.
    EXPECT_FALSE(commit->CheckMachine(Common::Error(1, 2, 0x100154), false));
    ASSERT_EQ(handler->asked.size(), 1u);
    EXPECT_EQ(handler->asked[0].heading, u"Cannot get access to the disks.");
    EXPECT_EQ(handler->asked[0].style, 0x22u);
}

namespace {

// Converts one chosen face to the common base. The commit has several faces, each with its own
// base address, so callers first cast to the face they mean.
Processor::Interface* AsPlainInterface(Processor::Interface* face) { return face; }

// Records the question as its base does, then gives the answer set by the test, 0 unless changed.
class AnsweringRecorder : public Recorder {
public:
    uint32_t Ask(QuestionRecord& question) override {
        Recorder::Ask(question);
        return answer;
    }
    uint32_t answer = 0;
};

}  // namespace

// Checks the pointer as well as the id: each face must come back at its own address, since a right
// id with the address of another face would send calls to the wrong methods.
TEST(EngineCommitFace, AnsweredThroughTheFrameworkQueryInItsOrder) {
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    DaProcessor::Commit* own = commit.Get();
    // The reboot handler first, then the engine commit with the framework
    // commit and its progress faces behind it, then the framework commit's
    // own progress face.
    struct Face {
        uint32_t id;
        Processor::Interface* expected;
    } faces[] = {
        {0xA0A680F2, AsPlainInterface(static_cast<RebootHandler*>(commit.Get()))},
        {0xACF68464, Processor::AsInterface(own)},
        {0xACF68610, AsPlainInterface(static_cast<Processor::Commit*>(own))},
        {0xA0A78610, AsPlainInterface(static_cast<Processor::ProgressCommit*>(own))},
        {0x9CC50610, AsPlainInterface(static_cast<Processor::ProgressHandler*>(own))},
        {0xA2584A10, AsPlainInterface(static_cast<Processor::Progress*>(commit.Get()))},
    };
    for (const Face& face : faces) {
        // Puts the id into the failure message, as the checks are the same for all faces.
        SCOPED_TRACE(face.id);
        Processor::InterfaceEntry entry;
        commit->QueryInterface(entry, face.id);
        ASSERT_FALSE(entry.IsEmpty());
        EXPECT_EQ(entry.Pointer(), face.expected);
        EXPECT_EQ(entry.Meta()->GetInterfaceId(), face.id);
    }
    EXPECT_EQ(commit->GetMetaClass()->GetInterfaceId(), 0xACF68464u);
    // From the framework commit's face, and back.
    Processor::AutoRef<DaProcessor::Commit> face = Processor::QueryInterfaceAs<DaProcessor::Commit>(commit->AsCommit());
    // Going to the framework face and back has to end at the same object, not at a copy or a
    // wrapper.
    EXPECT_EQ(face.Get(), own);
    EXPECT_TRUE(Processor::QueryInterfaceAs<RebootHandler>(face));
    // A plain framework commit is no engine commit.
    Processor::AutoRef<Processor::CommitImpl> plain(new Processor::CommitImpl());
    EXPECT_FALSE(Processor::QueryInterfaceAs<DaProcessor::Commit>(static_cast<Processor::Commit*>(plain.Get())));
}

// Makes its calls through the interface found by query and checks many of the effects on the
// commit itself, so a slot that leads to the wrong method shows up. The steps build on each other:
// the error code set early is still there when the abort is checked.
TEST(EngineCommitFace, SlotsAnswerAsTheCommit) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::AutoRef<DaProcessor::Commit> face = Processor::QueryInterfaceAs<DaProcessor::Commit>(commit->AsCommit());
    ASSERT_TRUE(face);

    // Begin builds the report, attaches the callback when no handler is
    // current and answers 0.
    EXPECT_EQ(face->Begin(false), 0u);
    EXPECT_EQ(ReportOperationCount(), 1u);
    EXPECT_TRUE(commit->AsCallback()->IsAttached());

    // The engine error code, and the result states 5, 6 and 4.
    EXPECT_EQ(face->GetErrorCode(), 0u);
    EXPECT_EQ(commit->GetResultState(), 5u);
    face->SetErrorCode(0x100070004ull);
    // The code is wider than 32 bits; cut to 32 it would read back as 0x70004.
    EXPECT_EQ(face->GetErrorCode(), 0x100070004ull);
    EXPECT_EQ(commit->GetResultState(), 6u);

    // The error texts: with a code, the heading and the framework's text;
    // without, both emptied; always true.
    std::u16string heading = u"x", details = u"y";
    const Common::Error error(1, 2, 0x100154, u"The module is locked.");
    EXPECT_TRUE(face->GetErrorTexts(heading, details, error));
    EXPECT_EQ(heading, u"Failed to open (initialize) the machine.");
    EXPECT_EQ(details, Processor::ErrorFullText(error).ToU16());
    EXPECT_FALSE(details.empty());
    EXPECT_TRUE(face->GetErrorTexts(heading, details, Common::Error()));
    EXPECT_TRUE(heading.empty());
    EXPECT_TRUE(details.empty());

    // No computer selected: false, and nothing asked of the engine.
    da.calls.clear();
    EXPECT_FALSE(face->CheckMachine(Common::Error(), true));
    EXPECT_TRUE(da.calls.empty());

    // The framework commit's operations behind this face are the commit's.
    Processor::AutoRef<StateRecorder> recorder(new StateRecorder());
    face->AddHandler(recorder.Get());
    Processor::ProgressState state;
    state.SetPosition(3);
    face->ReportState(state);
    ASSERT_EQ(recorder->states.size(), 1u);
    EXPECT_EQ(recorder->states[0].position, 3u);
    face->RemoveHandler(recorder.Get());
    face->ReportState(state);
    // Still one state: the second report did not reach the removed handler.
    EXPECT_EQ(recorder->states.size(), 1u);
    Processor::AutoRef<AnsweringRecorder> handler(new AnsweringRecorder());
    face->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
    EXPECT_EQ(commit->AsCommit()->GetMessenger().Get(), static_cast<Processor::Messenger*>(handler.Get()));
    EXPECT_TRUE(face->Confirm());
    EXPECT_FALSE(face->IsAborted());
    face->Abort();
    EXPECT_TRUE(face->IsAborted());
    EXPECT_TRUE(commit->AsCommit()->IsAborted());
    // Abort also sets the engine's value 150 to 1, so the engine side sees the abort as well as
    // the commit.
    EXPECT_EQ(da.answers[150], 1u);
    // An abort outranks an error: the state is 4 although the error code set above had made it 6.
    EXPECT_EQ(commit->GetResultState(), 4u);
    EXPECT_FALSE(commit->AsCallback()->IsAttached());
    // Closing through the face empties the report.
    face->Settle();
    EXPECT_TRUE(OperationReportEntries().empty());
}

// The handler's answer is translated into the engine's: 0x200 gives 5, 0x400 gives 2 and 0x800
// gives 3, while 0x100 and 0 both give 1.
TEST(EngineCommitFace, DiskAccessAnswersThroughTheFacesMessageHandler) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    struct Case {
        uint32_t answer;
        int result;
    } cases[] = {{0x200, 5}, {0x400, 2}, {0x800, 3}, {0x100, 1}, {0, 1}};
    for (const Case& c : cases) {
        // A new commit and handler for each answer, so nothing kept from one case can affect the
        // next and exactly one question is expected.
        Processor::AutoRef<EngineCommit> commit(new EngineCommit());
        Processor::AutoRef<DaProcessor::Commit> face =
            Processor::QueryInterfaceAs<DaProcessor::Commit>(commit->AsCommit());
        Processor::AutoRef<AnsweringRecorder> handler(new AnsweringRecorder());
        handler->answer = c.answer;
        face->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
        EXPECT_EQ(commit->AsCallback()->Confirm(2, 2, 40, 0, Common::Error()), c.result) << c.answer;
        ASSERT_EQ(handler->asked.size(), 1u);
        EXPECT_EQ(handler->asked[0].heading, u"Failed to read data from the disk.");
        // The 40 and the 0 in the text are the third and fourth arguments of Confirm.
        EXPECT_EQ(handler->asked[0].details, u"Failed to read from sector '40' of hard disk '0'.");
    }
}

TEST(EngineCommitFace, BeginOfAnInnerCommitIsTheEnclosingCommitsThroughTheFace) {
    Testing::EnsureProductCatalog();
    OneOperation da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> outer(new EngineCommit());
    Processor::AutoRef<EngineCommit> inner(new EngineCommit());
    inner->AsCallback()->SetTarget(outer->AsCallback());
    Processor::AutoRef<DaProcessor::Commit> face = Processor::QueryInterfaceAs<DaProcessor::Commit>(inner->AsCommit());
    EXPECT_EQ(face->Begin(false), 0u);
    EXPECT_TRUE(outer->AsCallback()->IsAttached());
    EXPECT_FALSE(inner->AsCallback()->IsAttached());
    outer->Close();
}

// Reads the state through the framework's base class, to show that code knowing only that class
// gets the engine commit's states: 5 at rest, 6 with an error, 4 once aborted even though the
// error is still set.
TEST(EngineCommitFace, TheFrameworkCommitsResultStateIsTheEngineCommits) {
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    Processor::CommitImpl* framework = commit.Get();
    EXPECT_EQ(framework->CompletionState(), 5u);
    commit->SetErrorCode(0x70004);
    EXPECT_EQ(framework->CompletionState(), 6u);
    commit->Abort();
    EXPECT_EQ(framework->CompletionState(), 4u);
    // Abort leaves this answer at 1. It is put back to 0 by hand so that the engine no longer
    // shows an abort when the state is read after the reset.
    da.answers[150] = 0;
    commit->ResetCommit();
    EXPECT_EQ(framework->CompletionState(), 5u);
}

TEST(EngineCommitFace, MetaClassKindsAreTheFrameworkCommitsChainThenTheCallbacks) {
    std::vector<uint32_t> kinds;
    // Captures nothing, so that it can be passed as a plain function; the vector travels through
    // the context pointer instead. Returning false lets the walk go on to the next base.
    auto visit = [](void* context, Processor::Interface*, Processor::MetaClass* meta) {
        static_cast<std::vector<uint32_t>*>(context)->push_back(meta->GetInterfaceId());
        return false;
    };
    Processor::MetaClass* meta = Processor::InterfaceMetaClass<DaProcessor::Commit>::Instance();
    EXPECT_EQ(meta->GetInterfaceId(), 0xACF68464u);
    // No object is needed, as only the classes are looked at, so the walk starts from a null
    // pointer.
    meta->ForEachBase(nullptr, visit, &kinds);
    // The framework commit's chain, then the engine callback with its
    // handler and its reboot handler.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0xACF68610u, 0xA0A78610u, 0x9CC50610u, 0u, 0x92070464u, 0xA0A00464u, 0u,
                                            0xA0A680F2u, 0u}));
}
