// Commits and progress state: stamps, questions, elapsed time, the item
// tree, handlers with copy-then-call, abort and the messenger.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/xml/xml_node.h"
#include "processor/commit.h"

using namespace Processor;

namespace {

constexpr uint32_t kAsk = 0xFFFF;   // every field

class Keeper : public ProgressCommitImpl {};
class TestCommit : public CommitImpl {};

class RecordingHandler : public ProgressHandler {
public:
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<ProgressHandler>(this, id, out)) out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return InterfaceMetaClass<ProgressHandler>::Instance(); }
    void HandleState(const ProgressState& record) override {
        // Noted before the record is altered below, otherwise `seen` would hold 9999.
        seen.push_back(record.position);
        // Changes to its own copy must not reach the next handler.
        const_cast<ProgressState&>(record).position = 9999;
        // The record carries 9999 by now, so a nested report that got through would show in the
        // commit's position.
        if (reportBack) reportBack->ReportState(record);
    }
    void OnAbort() override { ++aborts; }
    std::vector<uint32_t> seen;
    int aborts = 0;
    // A plain pointer without a reference. Null means the handler doesn't report back.
    ProgressCommit* reportBack = nullptr;
};

class EchoMessenger : public Messenger {
public:
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<Messenger>(this, id, out)) out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return InterfaceMetaClass<Messenger>::Instance(); }
    // The result differs from the input, so a forwarded call can be told from an echoed argument:
    // 3 gives 7.
    uint32_t Deliver(uint32_t value) override { return value * 2 + 1; }
};

// Builds a query: the mask holds the wanted fields and the modifier bits, and the stamp is the
// last one the asker has seen.
ProgressState Question(uint32_t mask, uint32_t stamp) {
    ProgressState q;
    q.mask = mask;
    q.stamp = stamp;
    return q;
}

std::string ItemsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(ProgressCommit, FirstRecordAlwaysAdvancesTheCounter) {
    AutoRef<Keeper> keeper(new Keeper());
    EXPECT_EQ(keeper->CurrentStamp(), 0u);
    // Even a record with no fields moves the counter from 0 to 1 the first time. A second empty
    // record changes nothing and leaves it at 1.
    keeper->ApplyState(ProgressState(), false);
    EXPECT_EQ(keeper->CurrentStamp(), 1u);
    keeper->ApplyState(ProgressState(), false);
    EXPECT_EQ(keeper->CurrentStamp(), 1u);
    ProgressState q = Question(kAsk | kProgressChangedOnly, 0);
    EXPECT_FALSE(keeper->GetChangedState(q));
    EXPECT_EQ(q.mask, uint32_t(kProgressChangedOnly));   // never-changed fields are cleared
}

TEST(ProgressCommit, WatchersReceiveWhatChangedSinceTheirStamp) {
    AutoRef<Keeper> keeper(new Keeper());
    ProgressState r;
    r.SetTotal(100);
    r.SetPosition(10);
    // This report gives total and position stamp 1. The next one moves the position alone to stamp
    // 2.
    keeper->ReportState(r);
    ProgressState p;
    p.SetPosition(20);
    keeper->ReportState(p);

    ProgressState q = Question(kProgressTotal | kProgressPosition | kProgressChangedOnly, 0);
    ASSERT_TRUE(keeper->GetChangedState(q));
    // Field bits lie in the low 16 bits. The modifier bits above them stay in the mask, so they
    // are cut off before comparing.
    EXPECT_EQ(q.mask & 0xFFFF, uint32_t(kProgressTotal | kProgressPosition));
    EXPECT_EQ(q.total, 100u);
    EXPECT_EQ(q.position, 20u);
    // The answer carries the current stamp, which the watcher sends with its next question.
    EXPECT_EQ(q.stamp, 2u);

    // Nothing is newer than stamp 2, so the call answers false.
    ProgressState again = Question(kProgressTotal | kProgressPosition | kProgressChangedOnly, 2);
    EXPECT_FALSE(keeper->GetChangedState(again));

    ProgressState p30;
    p30.SetPosition(30);
    keeper->ReportState(p30);
    ProgressState third = Question(kProgressTotal | kProgressPosition | kProgressChangedOnly, 2);
    ASSERT_TRUE(keeper->GetChangedState(third));
    // Only the position has a stamp above 2. The total still has stamp 1 and is left out.
    EXPECT_EQ(third.mask & 0xFFFF, uint32_t(kProgressPosition));
    EXPECT_EQ(third.position, 30u);
    EXPECT_EQ(third.stamp, 3u);

    // Every requested field, whatever its stamp.
    for (uint32_t modifiers : {uint32_t(kProgressChangedOnly | kProgressAllAgain), 0u}) {
        // Stamp 3 is already the current one, so comparing stamps would give no field. Both arrive
        // because all are asked for again, or because changes alone were not requested.
        ProgressState all = Question(kProgressTotal | kProgressPosition | modifiers, 3);
        ASSERT_TRUE(keeper->GetChangedState(all));
        EXPECT_EQ(all.mask & 0xFFFF, uint32_t(kProgressTotal | kProgressPosition));
        EXPECT_EQ(all.stamp, 3u);
    }

    // An unchanged value leaves its stamp alone.
    ProgressState same;
    // The stored position is 30 already, and the counter moves for real changes only.
    same.SetPosition(30);
    keeper->ReportState(same);
    EXPECT_EQ(keeper->CurrentStamp(), 3u);
}

TEST(ProgressCommit, ElapsedTimeNeedsValueBAndAStartTime) {
    AutoRef<Keeper> keeper(new Keeper());
    ProgressState r;
    r.SetValueB(1);
    keeper->ReportState(r);
    ProgressState q = Question(kProgressValueB | kProgressElapsed, 0);
    keeper->GetChangedState(q);
    // The elapsed bit is cleared in the answer, which tells the asker that the field holds no
    // value.
    EXPECT_FALSE(q.mask & kProgressElapsed);   // no start time yet

    ProgressState start;
    // Starts 100 seconds in the past, so the elapsed time is at least 100. The upper bound of 200
    // leaves room for a slow run.
    start.SetStartTime(int64_t(std::time(nullptr)) - 100);
    keeper->ReportState(start);
    ProgressState withB = Question(kProgressValueB | kProgressElapsed, 0);
    keeper->GetChangedState(withB);
    ASSERT_TRUE(withB.mask & kProgressElapsed);
    EXPECT_GE(withB.elapsed, 100);
    EXPECT_LE(withB.elapsed, 200);

    // The start time is known by now, but the question doesn't ask for value B, so elapsed is
    // still withheld.
    ProgressState withoutB = Question(kProgressElapsed | kProgressStartTime, 0);
    keeper->GetChangedState(withoutB);
    EXPECT_FALSE(withoutB.mask & kProgressElapsed);
}

TEST(ProgressCommit, FinishedStateRestartsTheStamps) {
    AutoRef<Keeper> keeper(new Keeper());
    ProgressState r;
    r.SetPosition(1);
    keeper->ReportState(r);
    r.SetPosition(2);
    keeper->ReportState(r);
    EXPECT_EQ(keeper->CurrentStamp(), 2u);
    ProgressState done;
    // Reporting state 5 puts the counter back to 0, where another change would have moved it from
    // 2 to 3.
    done.SetState(5);
    keeper->ReportState(done);
    EXPECT_EQ(keeper->CurrentStamp(), 0u);
}

TEST(ProgressCommit, SimpleReports) {
    AutoRef<Keeper> keeper(new Keeper());
    SimpleProgress report;
    // With mask 3 both the percentage and the text are taken over. The percentage becomes position
    // 42 of a total of 100, and the text becomes the message with text kind 2.
    report.mask = 3;
    report.percent = 42;
    report.text = String(u"Copying");
    EXPECT_TRUE(keeper->Report(report));
    ProgressState q = Question(kAsk, 0);
    ASSERT_TRUE(keeper->GetChangedState(q));
    EXPECT_EQ(q.mask & 0xFFFF, uint32_t(kProgressMessage | kProgressTextKind | kProgressTotal | kProgressPosition));
    EXPECT_EQ(q.message, String(u"Copying"));
    EXPECT_EQ(q.textKind, 2u);
    EXPECT_EQ(q.total, 100u);
    EXPECT_EQ(q.position, 42u);
}

TEST(ProgressCommit, ItemTree) {
    ProgressState record;
    xml_node a("xml_data_bytes_processed");
    a.set_attribute("value", u"1");
    xml_node b("xml_data_item_name");
    b.set_attribute("value", u"disk");
    xml_node a2("xml_data_bytes_processed");
    a2.set_attribute("value", u"2");
    ProgressCommitImpl::SetItemValue(record, a);
    ProgressCommitImpl::SetItemValue(record, b);
    // Replaces the element added first, because both have the same name. The new one goes to the
    // end, so the item name now comes before it.
    ProgressCommitImpl::SetItemValue(record, a2);
    EXPECT_TRUE(record.mask & kProgressItems);
    std::string text = ItemsText(record.items);
    ASSERT_GE(text.size(), 3u);
    // The stored bytes start with the UTF-8 byte order mark, ahead of the XML declaration.
    EXPECT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_NE(text.find("<?xml"), std::string::npos);
    // One element of each name, the later one last.
    size_t item = text.find("xml_data_item_name");
    size_t bytes = text.find("xml_data_bytes_processed");
    EXPECT_LT(item, bytes);
    // Searches on from the first hit, so a leftover second element of that name would be found.
    EXPECT_EQ(text.find("xml_data_bytes_processed", bytes + 1), std::string::npos);
    EXPECT_NE(text.find("value=\"2\""), std::string::npos);
    EXPECT_EQ(text.find("value=\"1\""), std::string::npos);

    // Applied records merge item by item into the stored tree.
    AutoRef<Keeper> keeper(new Keeper());
    keeper->ReportState(record);
    ProgressState more;
    xml_node c("xml_data_bytes_saved");
    c.set_attribute("value", u"7");
    ProgressCommitImpl::SetItemValue(more, c);
    keeper->ReportState(more);
    ProgressState q = Question(kProgressItems | kProgressChangedOnly, 0);
    ASSERT_TRUE(keeper->GetChangedState(q));
    std::string stored = ItemsText(q.items);
    // The second report carried just the saved bytes, so finding the item name shows that the tree
    // was merged and not replaced.
    EXPECT_NE(stored.find("xml_data_item_name"), std::string::npos);
    EXPECT_NE(stored.find("xml_data_bytes_saved"), std::string::npos);

    // Bytes that do not parse are an empty tree.
    ProgressState broken;
    // An unfinished tag is no valid XML. Setting an item then starts a new tree under a fresh
    // root.
    broken.items = {'<', 'x'};
    ProgressCommitImpl::SetItemValue(broken, c);
    std::string repaired = ItemsText(broken.items);
    EXPECT_NE(repaired.find("progress_state_root"), std::string::npos);
    EXPECT_NE(repaired.find("xml_data_bytes_saved"), std::string::npos);
}

TEST(Commit, HandlersGetFreshCopiesAndReentryIsDropped) {
    AutoRef<TestCommit> commit(new TestCommit());
    AutoRef<RecordingHandler> first(new RecordingHandler());
    AutoRef<RecordingHandler> second(new RecordingHandler());
    Commit* c = commit.Get();
    c->AddHandler(first.Get());
    c->AddHandler(second.Get());
    c->AddHandler(first.Get());   // once only
    first->reportBack = c;        // reports back from inside the notification
    ProgressState r;
    r.SetPosition(5);
    // The first handler notes 5, overwrites its copy with 9999 and reports back from inside the
    // call. The second must still see 5, and each is called once although the first was added
    // twice.
    c->ReportState(r);
    EXPECT_EQ(first->seen, std::vector<uint32_t>{5});
    EXPECT_EQ(second->seen, std::vector<uint32_t>{5});
    // The report made from inside the notification was dropped.
    ProgressState q = Question(kProgressPosition, 0);
    ASSERT_TRUE(c->GetChangedState(q));
    EXPECT_EQ(q.position, 5u);

    c->RemoveHandler(second.Get());
    r.SetPosition(6);
    c->ReportState(r);
    // The removed handler keeps its single entry, while the first one receives the second report.
    EXPECT_EQ(second->seen.size(), 1u);
    EXPECT_EQ(first->seen.size(), 2u);

    EXPECT_FALSE(c->IsAborted());
    c->Abort();
    // A repeated abort reaches the handlers again, hence the count of 2. The aborted flag just
    // stays set.
    c->Abort();
    EXPECT_TRUE(c->IsAborted());
    EXPECT_EQ(first->aborts, 2);
    EXPECT_EQ(second->aborts, 0);
    EXPECT_TRUE(c->Confirm());
    // Confirming leaves the completion state at 5, the same value that resets the stamps when it
    // is reported as a state.
    EXPECT_EQ(commit->CompletionState(), 5u);
    // Both links between handler and commit are undone before the references go out of scope.
    first->reportBack = nullptr;
    c->RemoveHandler(first.Get());
}

TEST(Commit, MessengerAndInterfaces) {
    AutoRef<TestCommit> commit(new TestCommit());
    Commit* c = commit.Get();
    // Without a messenger the call gives 0, and the commit does not offer the messenger interface
    // either.
    EXPECT_EQ(c->ForwardToMessenger(3), 0u);
    InterfaceEntry none;
    c->QueryInterface(none, Messenger::kInterfaceId);
    EXPECT_TRUE(none.IsEmpty());

    AutoRef<EchoMessenger> messenger(new EchoMessenger());
    c->SetMessenger(AutoRef<Messenger>(messenger));
    EXPECT_EQ(c->ForwardToMessenger(3), 7u);
    EXPECT_EQ(c->GetMessenger().Get(), static_cast<Messenger*>(messenger.Get()));
    InterfaceEntry found;
    c->QueryInterface(found, Messenger::kInterfaceId);
    // The entry must point to the messenger itself: the commit passes this interface on instead of
    // implementing it.
    EXPECT_EQ(found.Pointer(), AsInterface<Messenger>(messenger.Get()));
    // These interfaces belong to the commit itself and are answered whether or not a messenger is
    // set.
    for (uint32_t id : {Commit::kInterfaceId, ProgressCommit::kInterfaceId, ProgressHandler::kInterfaceId,
                        Progress::kInterfaceId}) {
        InterfaceEntry e;
        c->QueryInterface(e, id);
        EXPECT_FALSE(e.IsEmpty()) << std::hex << id;
    }
    InterfaceEntry other;
    c->QueryInterface(other, 0x12345678);
    EXPECT_TRUE(other.IsEmpty());
    // An empty reference detaches the messenger.
    c->SetMessenger(AutoRef<Messenger>());
}
