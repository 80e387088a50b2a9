// The operation base, the engine commit, the report of pending operations
// and the reboot questions, over a recording fake of the command interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/callback_controller.h"
#include "operations/engine_commit.h"
#include "operations/operation_impl.h"
#include "operations/operation_report.h"
#include "operations/questions.h"
#include "processor/number_format.h"
#include "recording_engine.h"
#include "recording_interface.h"
#include "support/catalog_fixture.h"

using namespace Operations;
using namespace OperationsTest;

namespace {

// Gives one fixed answer to every question and keeps what was asked, so a test can check both how
// often and with which texts the user would be disturbed.
class AnsweringHandler : public MessageHandler {
public:
    explicit AnsweringHandler(uint32_t answer) : answer(answer) {}
    // An id it does not know must leave an empty entry, so that the asker does not go on with
    // whatever the entry held before.
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::Messenger>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Processor::Messenger>::Instance();
    }
    // Stores a copy, which stays readable after the asker's own record is gone.
    uint32_t Ask(QuestionRecord& question) override {
        asked.push_back(question);
        return answer;
    }
    uint32_t answer;
    std::vector<QuestionRecord> asked;
};

// Counts requests without restarting anything. Together with g_restarts it lets the tests tell a
// restart that was only requested from one that was carried out.
class CountingRebootHandler : public RebootHandler {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<RebootHandler>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override { return Processor::InterfaceMetaClass<RebootHandler>::Instance(); }
    void RequestReboot() override { ++requests; }
    int requests = 0;
};

// A global because the reboot function is a plain function pointer and has no object to count in.
// RestartScope sets it back to zero for each test.
int g_restarts = 0;
uint32_t CountRestart(bool) {
    ++g_restarts;
    return 0;
}

// Keeps the counting function in place of a real restart for the length of a test. The destructor
// takes it out again also when a failed ASSERT leaves the test early.
class RestartScope {
public:
    RestartScope() {
        g_restarts = 0;
        Processor::SetRebootFunction(&CountRestart);
    }
    ~RestartScope() { Processor::SetRebootFunction(nullptr); }
};

// Pending operations for the report: command 171 with 0 goes to the first,
// with 1 to the next; query 171 tells whether one is current.
class ReportInterface : public RecordingInterface {
public:
    struct Operation {
        int32_t code;
        uint64_t amount;
    };
    std::vector<Operation> operations;
    size_t cursor = 0;

    // Moves the cursor first and then passes the command on, so that the base still logs it. The
    // cursor is not held at the end of the list; Query checks the range instead.
    uint64_t Command(int32_t code, uint64_t argument) override {
        if (code == 171) cursor = argument == 0 ? 0 : cursor + 1;
        return RecordingInterface::Command(code, argument);
    }
    // Once the cursor is past the end, all three codes answer 0, and this is what ends a walk.
    // With two operations, query 171 answers 1 at cursor 0 and 1, and 0 at cursor 2.
    uint64_t Query(int32_t code) override {
        const bool current = cursor < operations.size();
        if (code == 171) return current ? 1 : 0;
        if (code == 314) return current ? uint64_t(operations[cursor].code) : 0;
        if (code == 315) return current ? operations[cursor].amount : 0;
        return RecordingInterface::Query(code);
    }
};

// Keeps only the log entries that begin with "c ", in their order. The tests can then fix the
// sequence of commands without depending on the queries made in between.
std::vector<std::string> Commands(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& call : calls)
        if (call.rfind("c ", 0) == 0) out.push_back(call);
    return out;
}

}  // namespace

// The walk goes from the newest command back and ends once it has undone one that carries the
// mark. With 5, 7, 9, 9, 3 and mark 9 it removes 3 and the last 9 and leaves 5, 7, 9; the earlier
// 9 stays.
TEST(RollBackTo, UndoesBackToTheMarkAndTheMarkedCommandWhateverTheNeighboursCarry) {
    Testing::EnsureProductCatalog();
    struct Case {
        std::vector<uint64_t> pending;
        uint32_t mark;
        std::vector<uint64_t> left;
    } cases[] = {
        // Two equal neighbours before the mark are no stop.
        {{5, 7, 9, 9, 3}, 7, {5}},
        {{5, 7, 9, 9, 3}, 9, {5, 7, 9}},
        {{1, 2, 3}, 3, {1, 2}},
        // No command carries the mark: everything goes, and the walk ends.
        {{4, 6, 6}, 7, {}},
        {{}, 7, {}},
    };
    for (const Case& c : cases) {
        // Each case gets its own interface, since the log and the pending list would otherwise
        // carry over. The scope is declared after it and so ends before it.
        RecordingInterface da;
        InterfaceScope scope(da);
        RecordingEngine engine;
        Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
        da.pending = c.pending;
        operation->RollBackTo(c.mark);
        EXPECT_EQ(da.pending, c.left) << c.mark;
        const std::vector<std::string> commands = Commands(da.calls);
        // The same four commands are expected for every case, the empty list included, so their
        // number does not depend on how many entries are undone. The count is asserted first
        // because the lines below index into the list.
        ASSERT_EQ(commands.size(), 4u);
        EXPECT_EQ(commands[0], "c 88 190");
        EXPECT_EQ(commands[1], "c 190 0");
        EXPECT_EQ(commands[2], "c 87 190");
        EXPECT_EQ(commands[3], "c 20 0");
    }
}

// With nobody to ask, the ordinary question counts as accepted and the request goes to the reboot
// handler, if there is one. The counting function must stay untouched in every variant.
TEST(RebootQuestions, WithoutAMessageHandlerTheRestartIsRequestedButTheMachineNeverRestarted) {
    Testing::EnsureProductCatalog();
    RestartScope restarts;
    Processor::AutoRef<CountingRebootHandler> reboot(new CountingRebootHandler());
    EXPECT_TRUE(AskRebootQuestion(nullptr, reboot.Get(), true));
    EXPECT_EQ(reboot->requests, 1);
    EXPECT_EQ(g_restarts, 0);
    EXPECT_TRUE(AskRebootQuestion(nullptr, nullptr, true));
    EXPECT_EQ(g_restarts, 0);

    // The obligatory question behaves the other way without a message handler: it answers false
    // and sends no request, so the count stays at 1.
    EXPECT_FALSE(AskObligatoryRebootQuestion(nullptr, reboot.Get(), true));
    EXPECT_EQ(reboot->requests, 1);
    EXPECT_EQ(g_restarts, 0);
}

TEST(RebootQuestions, AnsweredQuestions) {
    Testing::EnsureProductCatalog();
    RestartScope restarts;
    Processor::AutoRef<CountingRebootHandler> reboot(new CountingRebootHandler());
    Processor::AutoRef<AnsweringHandler> yes(new AnsweringHandler(kAnswerYes));
    EXPECT_TRUE(AskRebootQuestion(yes.Get(), reboot.Get(), true));
    EXPECT_EQ(reboot->requests, 1);
    EXPECT_EQ(g_restarts, 1);
    ASSERT_EQ(yes->asked.size(), 1u);
    EXPECT_EQ(yes->asked[0].code, 0x000B03EBu);
    EXPECT_EQ(yes->asked[0].style, 0x20113u);
    EXPECT_EQ(yes->asked[0].heading, u"Restart is required.");
    EXPECT_EQ(yes->asked[0].details,
              u"A restart is required to complete this operation. Note that the operation will be canceled if you "
              u"choose not to reboot now.\n");
    EXPECT_EQ(yes->asked[0].caption, u"Operation Complete");
    // With false as the last argument a yes is still passed on as a request, which the count of 2
    // below shows, but no restart is carried out.
    EXPECT_TRUE(AskRebootQuestion(yes.Get(), reboot.Get(), false));
    EXPECT_EQ(g_restarts, 1);

    Processor::AutoRef<AnsweringHandler> no(new AnsweringHandler(kAnswerCancel));
    // A refusal returns false and reaches neither the handler nor the restart function: both
    // counts stay where the yes answers left them.
    EXPECT_FALSE(AskRebootQuestion(no.Get(), reboot.Get(), true));
    EXPECT_EQ(reboot->requests, 2);
    // The obligatory question only tells: any answer restarts.
    EXPECT_TRUE(AskObligatoryRebootQuestion(no.Get(), reboot.Get(), true));
    // The third request and the second restart come from the obligatory question, although the
    // handler answered with cancel.
    EXPECT_EQ(reboot->requests, 3);
    EXPECT_EQ(g_restarts, 2);
    ASSERT_EQ(no->asked.size(), 2u);
    EXPECT_EQ(no->asked[1].style, 0x113u);
    // This text lacks the warning that the operation will be canceled, since here the user has no
    // choice to refuse.
    EXPECT_EQ(no->asked[1].details, u"A restart is required to complete this operation.");
}

// The answer of the message handler is translated into the callback's result: 0x200 gives 5, 0x400
// gives 2 and 0x800 gives 3. Other answers, 0 included, fall back to 1.
TEST(EngineCommit, DiskAccessQuestionsAnswer) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    struct Case {
        uint32_t answer;
        int result;
    } cases[] = {{0x200, 5}, {0x400, 2}, {0x800, 3}, {0x100, 1}, {0, 1}};
    for (const Case& c : cases) {
        Processor::AutoRef<EngineCommit> commit(new EngineCommit());
        Processor::AutoRef<AnsweringHandler> handler(new AnsweringHandler(c.answer));
        commit->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
        // 0x100000063 is 2^32 + 99. Cut to 32 bits it shows as 99 in the text below; all 64 bits
        // would read 4294967395.
        EXPECT_EQ(commit->AsCallback()->Confirm(7, 3, 0x100000063ull, 0, Common::Error()), c.result) << c.answer;
        ASSERT_EQ(handler->asked.size(), 1u);
        EXPECT_EQ(handler->asked[0].code, 0x000101F4u);
        EXPECT_EQ(handler->asked[0].style, 0x20E11u);
        EXPECT_EQ(handler->asked[0].heading, u"Failed to write data to the disk.");
        // The sector as 32 bits; no disk has number 7.
        EXPECT_EQ(handler->asked[0].details, u"Failed to write to sector '99' of hard disk '0'.");
    }
    // Without a message handler nobody can be asked, and the result is the same 1 as for an answer
    // that is not known.
    Processor::AutoRef<EngineCommit> alone(new EngineCommit());
    EXPECT_EQ(alone->AsCallback()->Confirm(1, 2, 0, 0, Common::Error()), 1);
}

// The states have a rank: a fresh commit answers 5, an error code turns that into 6, and an abort
// gives 4 although the error code is still set.
TEST(EngineCommit, ResultStates) {
    Testing::EnsureProductCatalog();
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    EXPECT_EQ(commit->GetResultState(), 5u);
    commit->SetErrorCode(0x70003);
    EXPECT_EQ(commit->GetResultState(), 6u);
    commit->Abort();
    EXPECT_EQ(commit->GetResultState(), 4u);
    // Abort does not stay inside the commit: it also raises flag 150 in the command interface.
    EXPECT_EQ(da.answers[150], 1u);
    // The interface's flag is lowered by hand, so that the checks after ResetCommit see what the
    // commit itself has forgotten: the abort and the error code.
    da.answers[150] = 0;
    commit->ResetCommit();
    EXPECT_EQ(commit->GetResultState(), 5u);
    EXPECT_EQ(commit->GetErrorCode(), 0u);
}

// Weights equal the amounts while the sum is small: 700 and 800 stay as they are, with a total of
// 1500. Amounts of 1000 and 1500 add up to 2500 and are halved to 500 and 750, so the total is
// 1250 and the proportion is kept.
TEST(OperationReport, WeightsAndTitles) {
    Testing::EnsureProductCatalog();
    struct Case {
        std::vector<uint64_t> amounts;
        std::vector<uint32_t> weights;
        uint32_t total;
    } cases[] = {
        {{400, 600}, {400, 600}, 1000},
        {{700, 800}, {700, 800}, 1500},
        {{1000, 1500}, {500, 750}, 1250},
    };
    for (const Case& c : cases) {
        ReportInterface da;
        InterfaceScope scope(da);
        for (uint64_t amount : c.amounts) da.operations.push_back({16, amount});
        // The report is read from the interface into state shared by the free functions checked
        // below. It has to be built before any of them is asked.
        BuildOperationReport(0, false);
        ASSERT_EQ(OperationReportEntries().size(), c.amounts.size());
        EXPECT_EQ(ReportOperationCount(), c.amounts.size());
        for (size_t i = 0; i < c.weights.size(); ++i) {
            EXPECT_EQ(OperationReportEntries()[i].weight, c.weights[i]);
            EXPECT_EQ(OperationReportEntries()[i].title, u"Deleting partition");
            EXPECT_EQ(OperationReportEntries()[i].code, 16);
        }
        EXPECT_EQ(ReportTotalWeight(), c.total);
        // The cursor walks the entries, its offset the weights before.
        EXPECT_EQ(ReportCursorCode(), 0);
        // The cursor starts before the first entry, where its code is 0, so one step is needed to
        // reach entry 0. For weights 400 and 600 the offsets are then 0 after the first step and
        // 400 after the second.
        StepReportCursor();
        EXPECT_EQ(ReportCursorOffset(), 0u);
        StepReportCursor();
        EXPECT_EQ(ReportCursorOffset(), c.weights[0]);
        EXPECT_EQ(ReportCursorWeight(), c.weights[1]);
        StepReportCursor();   // at the end: nothing
        EXPECT_EQ(ReportCursorPosition(), 2u);
        // One step back must land on the first entry with offset 0. Had the step at the end moved
        // the cursor on, this would reach only the second entry.
        StepReportCursorBack();
        EXPECT_EQ(ReportCursorOffset(), 0u);
        // The report outlives the interface of this case, so it is emptied before the next one is
        // built.
        ClearOperationReport();
    }
}

TEST(OperationReport, EmptyWalkStillBracketsTheCommands) {
    Testing::EnsureProductCatalog();
    ReportInterface da;
    InterfaceScope scope(da);
    // The build only looks: a selection session (query 6 answers 0, so no
    // archive point is saved) brackets the walk.
    const std::vector<std::string> sessionEntry = {"c 88 187", "c 88 48",  "c 88 61",  "c 88 181",
                                                   "c 88 73",  "c 88 173", "c 88 185", "c 88 182"};
    // Puts the expected walk between the opening commands and the closing of 187. Only the middle
    // part differs between the two kinds of build.
    auto inSession = [&](std::vector<std::string> walk) {
        std::vector<std::string> all = sessionEntry;
        all.insert(all.end(), walk.begin(), walk.end());
        all.push_back("c 87 187");
        return all;
    };
    // The walk asks for the first operation with "c 171 0" and finds none, so no "c 171 1"
    // follows. The settings made before the walk must still be taken back after it.
    BuildOperationReport(0, false);
    EXPECT_EQ(Commands(da.calls), inSession({"c 88 168", "c 168 0", "c 170 1", "c 171 0", "c 170 0", "c 87 168"}));
    EXPECT_EQ(ReportOperationCount(), 0u);
    EXPECT_EQ(ReportTotalWeight(), 0u);
    // Without this the second comparison would also see the commands of the first build.
    da.calls.clear();
    // With true the walk is bracketed by command 145 with 1 and 0, in place of the commands 168
    // and 170 of the other form.
    BuildOperationReport(0, true);
    EXPECT_EQ(Commands(da.calls), inSession({"c 145 1", "c 171 0", "c 145 0"}));
}

// No message handler is set, so a needed reboot cannot be asked about and is reported to the
// caller as a result. The order is Prepare, Run, Finish, and the restart function must not be
// called on the way.
TEST(OperationRun, RebootAfterTheCommitAnswersFour) {
    Testing::EnsureProductCatalog();
    RestartScope restarts;
    struct Case {
        uint64_t rebootAfter;
        int32_t result;
    } cases[] = {{0, kOperationDone}, {1, kOperationRebootRequired}};
    for (const Case& c : cases) {
        ReportInterface da;
        InterfaceScope scope(da);
        da.optionWord = 0x200;
        RecordingEngine engine;
        Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
        EXPECT_FALSE(operation->IsCancelled());
        ASSERT_TRUE(operation->Prepare(OperationParent()));
        // The local computer, opened because none was found.
        const std::vector<std::string> prepared = Commands(da.calls);
        ASSERT_GE(prepared.size(), 2u);
        EXPECT_EQ(prepared[0], "c 7 0");
        EXPECT_EQ(prepared[1], "c 24 0");
        // Query 310 tells after the commit whether a reboot is needed: 0 ends the run as done, 1
        // as reboot required. The commit itself runs once in both cases.
        da.answers[310] = c.rebootAfter;
        EXPECT_EQ(operation->Run(nullptr), c.result);
        EXPECT_EQ(da.commits, 1);
        operation->Finish();
        EXPECT_EQ(g_restarts, 0);
        // After Finish no handler of the run may stay registered. A controller that does not exist
        // meets this as well as one with an empty list, hence the test for null before the call.
        std::shared_ptr<CallbackController> controller = GetCallbackController(false);
        EXPECT_TRUE(!controller || controller->IsHandlerListEmpty());
    }
}

TEST(OperationRun, CancelledBeforeStartAndDeclinedReboot) {
    Testing::EnsureProductCatalog();
    RestartScope restarts;
    ReportInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    // A cancel given before Prepare does not last: Prepare begins a new run and clears it. To stop
    // a run, the cancel has to come after Prepare.
    operation->Cancel();
    EXPECT_TRUE(operation->IsCancelled());
    da.answers[150] = 0;   // the engine's flag is its own business
    ASSERT_TRUE(operation->Prepare(OperationParent()));
    EXPECT_FALSE(operation->IsCancelled());

    // A declined reboot cancels the operation: the run answers 2.
    Processor::AutoRef<AnsweringHandler> no(new AnsweringHandler(kAnswerCancel));
    // The handler makes the difference to the test before: the same answer 1 to query 310 now
    // leads to a question, and its refusal turns the result from reboot required into cancelled.
    operation->GetCommit()->SetMessenger(Processor::AutoRef<Processor::Messenger>(no));
    da.answers[310] = 1;
    EXPECT_EQ(operation->Run(nullptr), kOperationCancelled);
    EXPECT_EQ(no->asked.size(), 1u);
    operation->Finish();
}

namespace {

// A caller's own framework commit, no engine commit, with a reboot handler
// face of its own.
class CallersCommit : public Processor::CommitImpl, public RebootHandler {
public:
    // Answers its own reboot handler face first and leaves the rest to CommitImpl. Without that
    // second step the faces of the framework commit could no longer be found through a query.
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (Processor::AnswerInterface<RebootHandler>(this, id, out)) return;
        Processor::CommitImpl::QueryInterface(out, id);
    }
    void RequestReboot() override { ++requests; }
    int requests = 0;
};

}  // namespace

// Apply looks for the message handler and the reboot handler on the commit it is given, even if
// that is no engine commit. A yes gives one request and one restart; a cancel gives neither, makes
// Apply return false and leaves the operation cancelled.
TEST(OperationApply, AnyGivenCommitIsAskedForItsHandlersBeforeTheReboot) {
    Testing::EnsureProductCatalog();
    RestartScope restarts;
    struct Case {
        uint32_t answer;
        bool applied;
        int requests;
    } cases[] = {{kAnswerYes, true, 1}, {kAnswerCancel, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // RestartScope spans both cases, so the count is reset here. Otherwise the cancel case
        // would still see the 1 left by the yes case.
        g_restarts = 0;
        ReportInterface da;
        InterfaceScope scope(da);
        RecordingEngine engine;
        Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
        Processor::AutoRef<CallersCommit> commit(new CallersCommit());
        Processor::AutoRef<AnsweringHandler> handler(new AnsweringHandler(c.answer));
        commit->SetMessenger(Processor::AutoRef<Processor::Messenger>(handler));
        da.answers[310] = 1;
        Processor::AutoRef<DaProcessor::Operation> face = Processor::QueryInterfaceAs<DaProcessor::Operation>(
            static_cast<Processor::BatchDummyInterface*>(operation.Get()));
        EXPECT_EQ(face->Apply(static_cast<Processor::Commit*>(commit.Get())), c.applied);
        // The commit has run in the refused case too, because the question is asked only after it.
        EXPECT_EQ(da.commits, 1);
        ASSERT_EQ(handler->asked.size(), 1u);
        EXPECT_EQ(handler->asked[0].heading, u"Restart is required.");
        EXPECT_EQ(commit->requests, c.requests);
        EXPECT_EQ(g_restarts, c.applied ? 1 : 0);
        EXPECT_EQ(operation->IsCancelled(), !c.applied);
    }
}

namespace {

// An operation that records its boot-record restores instead of running
// the command interface's commit.
class RecordingRestore : public OperationImpl {
public:
    explicit RecordingRestore(DaScriptEngine& engine) : OperationImpl(engine) {}
    bool RestoreBootRecords() override {
        ++restores;
        return false;   // the result is not used
    }
    int restores = 0;
};

}  // namespace

// Apply must call RestoreBootRecords virtually, so that a derived class can replace it. The
// override counts the call, and the interface's commit count shows that the batch's own version
// was not run besides.
TEST(OperationApply, TheBootRecordRestoreIsTheClasssOwnOperation) {
    Testing::EnsureProductCatalog();
    ReportInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    Processor::AutoRef<RecordingRestore> operation(new RecordingRestore(engine));
    Processor::AutoRef<DaProcessor::Operation> face = Processor::QueryInterfaceAs<DaProcessor::Operation>(
        static_cast<Processor::BatchDummyInterface*>(operation.Get()));
    // Apply answers true although the override returned false, and it accepts a null commit.
    EXPECT_TRUE(face->Apply(nullptr));
    EXPECT_EQ(operation->restores, 1);
    EXPECT_EQ(da.commits, 0);   // replaced: the command interface's commit did not run

    // The batch's own: the commit with the restore, true; slot 0 answers 0.
    Processor::AutoRef<OperationImpl> plain(new OperationImpl(engine));
    // Called through the base to show that the plain operation reaches the batch's own restore.
    // The commit count goes from the 0 checked above to 1.
    Operations::DaNativeBatch& batch = *plain;
    EXPECT_TRUE(batch.RestoreBootRecords());
    EXPECT_EQ(da.commits, 1);
    EXPECT_EQ(batch.Reserved(), 0u);
    plain->SetComputerId(0x12345678, 1);
    // The id was set on the operation and is read back through the batch, so both must work on one
    // value.
    EXPECT_EQ(batch.GetComputerId(), 0x12345678u);
}

// A nested run finds the handler of the run around it by querying the commit it is handed, and
// keeps it as the target of its own commit. This lasts from Prepare to Finish.
TEST(OperationPrepare, TheCallersEngineHandlerBecomesTheCommitsTarget) {
    Testing::EnsureProductCatalog();
    ReportInterface da;
    InterfaceScope scope(da);
    RecordingEngine engine;
    // An enclosing run's engine commit offers its progress and its handler
    // face, found through its query.
    Processor::AutoRef<EngineCommit> outer(new EngineCommit());
    const OperationParent offered = OperationParent::Of(outer->AsCommit());
    EXPECT_EQ(offered.handler.Get(), outer->AsHandler());
    EXPECT_TRUE(offered.commit);
    Processor::AutoRef<OperationImpl> operation(new OperationImpl(engine));
    // Another face of the outer commit is passed than the one given to OperationParent::Of above.
    // The handler found must be the same, whichever face the caller holds.
    ASSERT_TRUE(operation->Prepare(static_cast<Processor::Commit*>(outer->AsDaCommit())));
    EXPECT_EQ(operation->GetCommit()->GetTarget().Get(), outer->AsHandler());
    EXPECT_TRUE(operation->GetCommit()->IsAttached());
    operation->Finish();
    // Finish has to undo the attachment made by Prepare; the same operation is prepared again
    // below.
    EXPECT_FALSE(operation->GetCommit()->IsAttached());

    // A framework commit that is no engine callback offers no handler.
    Processor::AutoRef<Processor::CommitImpl> plain(new Processor::CommitImpl());
    EXPECT_FALSE(OperationParent::Of(static_cast<Processor::Commit*>(plain.Get())).handler);
    ASSERT_TRUE(operation->Prepare(static_cast<Processor::Commit*>(plain.Get())));
    // The target of the first run must be gone as well, or this run would still report to the
    // outer commit although its caller offers no handler.
    EXPECT_FALSE(operation->GetCommit()->GetTarget());
    operation->Finish();
    // A null commit is allowed and gives a parent without a handler.
    EXPECT_FALSE(OperationParent::Of(nullptr).handler);
}

// The commit can be reached through several base classes, and casts along different paths could
// give different addresses. The test fixes that each id leads to the one callback face and not to
// a second copy of the same interface.
TEST(EngineCommitFace, TheCallbacksFamilyIsAnsweredFirstWithOneCallbackFace) {
    RecordingInterface da;
    InterfaceScope scope(da);
    Processor::AutoRef<EngineCommit> commit(new EngineCommit());
    DaProcessor::Callback* callback = commit->AsCallback();
    // The expected pointers all start from the callback, so a query answered from another base of
    // the commit would show up as a different address.
    struct Face {
        uint32_t id;
        Processor::Interface* expected;
    } faces[] = {
        {0x92070464, Processor::AsInterface(callback)},
        {0xA0A00464, Processor::AsInterface(static_cast<CallbackHandler*>(callback))},
        {0xA0A680F2, Processor::AsInterface(static_cast<Processor::RebootHandler*>(callback))},
    };
    for (const Face& face : faces) {
        SCOPED_TRACE(face.id);
        Processor::InterfaceEntry entry;
        commit->QueryInterface(entry, face.id);
        // An empty entry would have no pointer or meta class to check, so the test stops here in
        // that case.
        ASSERT_FALSE(entry.IsEmpty());
        EXPECT_EQ(entry.Pointer(), face.expected);
        // The entry must also carry the meta class of the id that was asked for, not that of a
        // more derived face.
        EXPECT_EQ(entry.Meta()->GetInterfaceId(), face.id);
    }
    // The engine commit's face and its callback are one object's.
    Processor::AutoRef<DaProcessor::Commit> own = Processor::QueryInterfaceAs<DaProcessor::Commit>(commit->AsHandler());
    EXPECT_EQ(own.Get(), commit->AsDaCommit());
    EXPECT_EQ(Processor::QueryInterfaceAs<DaProcessor::Callback>(own).Get(), callback);
    // A plain cast gives the same pointer as the query above, so code that casts and code that
    // queries work on the same face.
    EXPECT_EQ(static_cast<DaProcessor::Callback*>(own.Get()), callback);
}
