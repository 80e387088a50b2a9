// The progress callback with an injected recording context and with the
// substitute, the substitute's answers, and the fold of a run's progress.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "operations/operation_progress.h"
#include "operations/operational_context.h"
#include "processor/object.h"

using namespace Operations;

namespace {

// Replaces only the publishing step of the substitute context, so the remaining answers stay those
// of FakeContext. The fields are copied out of the state because the reference is only certain to
// be valid during the call.
class RecordingContext : public ZRB::FakeContext {
public:
    RecordingContext() : FakeContext(u"", u"", u"") {}
    struct Publication {
        uint32_t id;
        uint32_t percent;
        std::u16string text;
        std::vector<uint8_t> data;
    };
    std::vector<Publication> published;
    // Left at its default it carries code 0, which the callback returns as success. A test sets it
    // to see another code travel back.
    Common::Error answer;
    Common::Error PublishProgress(const SharedProgressState& state) override {
        published.push_back({state.Id(), state.Percent(), state.Text(), state.Data()});
        return answer;
    }
};

// Hands out one fixed context, which it does not own, and counts the lookups. A null context makes
// the callback fall back on the substitute.
class FixedAccessor : public Core::OperationalContextAccessor {
public:
    explicit FixedAccessor(Core::OperationalContext* context) : context_(context) {}
    Core::OperationalContext* GetContext() override {
        ++asked;
        return context_;
    }
    int asked = 0;

private:
    Core::OperationalContext* context_;
};

// Writes fixed bytes when asked; remembers whether every block it was
// handed was empty.
class BytesWriter : public Progress::DataWriter {
public:
    explicit BytesWriter(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    void WriteData(std::vector<uint8_t>& block) override {
        ++asked;
        // Once false it stays false, so one check after several updates covers all of them.
        handedEmpty = handedEmpty && block.empty();
        // Appends instead of assigning: had a block been reused, a second update would publish 1,
        // 2, 3, 1, 2, 3 and not just 1, 2, 3.
        block.insert(block.end(), bytes_.begin(), bytes_.end());
    }
    int asked = 0;
    bool handedEmpty = true;

private:
    std::vector<uint8_t> bytes_;
};

TEST(ProgressCallback, ReachesTheContextOnce) {
    RecordingContext context;
    FixedAccessor accessor(&context);
    Processor::AutoRef<Progress::ProgressCallback> callback = CreateProgressCallback(100, accessor);
    ASSERT_TRUE(callback);
    EXPECT_EQ(accessor.asked, 1);
    EXPECT_EQ(callback->UpdateProgress(100, Processor::String()), 0);
    ASSERT_EQ(context.published.size(), 1u);
    EXPECT_EQ(context.published[0].id, 100u);
    EXPECT_EQ(context.published[0].percent, 100u);
    EXPECT_EQ(context.published[0].text, u"");

    BytesWriter nothing({});
    callback->UpdateData(&nothing);
    EXPECT_EQ(nothing.asked, 1);
    EXPECT_EQ(context.published.size(), 1u);   // a writer that writes nothing publishes nothing
    // A null writer is accepted and, like a writer without bytes, leaves the number of
    // publications unchanged.
    callback->UpdateData(nullptr);
    EXPECT_EQ(context.published.size(), 1u);
    BytesWriter three({1, 2, 3});
    callback->UpdateData(&three);
    ASSERT_EQ(context.published.size(), 2u);
    EXPECT_EQ(context.published[1].data, (std::vector<uint8_t>{1, 2, 3}));
    // Each update hands the writer an empty block.
    callback->UpdateData(&three);
    ASSERT_EQ(context.published.size(), 3u);
    EXPECT_EQ(context.published[2].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(three.handedEmpty);
    EXPECT_EQ(accessor.asked, 1);   // looked up once, at construction
}

// The progress update answers what the context answers; the text reaches it
// as wide text.
TEST(ProgressCallback, ProgressUpdateAnswersTheContextsAnswer) {
    RecordingContext context;
    // The third argument is the code that UpdateProgress is expected to return as its plain
    // integer result.
    context.answer = Common::Error(1, 2, 0x7F0001, u"stop");
    FixedAccessor accessor(&context);
    Processor::AutoRef<Progress::ProgressCallback> callback = CreateProgressCallback(7, accessor);
    EXPECT_EQ(callback->UpdateProgress(42, Processor::String(u"Removing the loader")), 0x7F0001);
    ASSERT_EQ(context.published.size(), 1u);
    EXPECT_EQ(context.published[0].id, 7u);
    EXPECT_EQ(context.published[0].percent, 42u);
    EXPECT_EQ(context.published[0].text, u"Removing the loader");
}

// An operation receives its argument as a plain framework interface and
// asks it for the progress callback: the callback must answer, share its
// count with the reference it hands out, and go away with the last one.
TEST(ProgressCallback, IsACountedFrameworkObjectFoundThroughAPlainInterface) {
    // The inner block ends the life of all references before the count is taken again, so a
    // reference leaked by the query would leave the final count higher.
    const int32_t before = Processor::LiveObjectCount();
    {
        FixedAccessor none(nullptr);
        Processor::AutoRef<Progress::ProgressCallback> callback = CreateProgressCallback(100, none);
        EXPECT_EQ(callback->GetMetaClass()->GetInterfaceId(), 0x1873A636u);
        // A bare pointer that adds no reference, so the count of 2 below comes from callback and
        // found alone.
        Processor::Interface* plain = callback.Get();
        Processor::AutoRef<Progress::ProgressCallback> found =
            Processor::QueryInterfaceAs<Progress::ProgressCallback>(plain);
        ASSERT_TRUE(found);
        EXPECT_EQ(found.Get(), callback.Get());
        EXPECT_EQ(callback->RefCount(), 2);
        // Nothing else is claimed.
        Processor::InterfaceEntry other;
        // An interface id the callback does not implement must leave the entry empty, not filled
        // with some other interface.
        callback->QueryInterface(other, 0xAD093610);
        EXPECT_TRUE(other.IsEmpty());
        EXPECT_EQ(found->UpdateProgress(100, Processor::String()), 0);
    }
    EXPECT_EQ(Processor::LiveObjectCount(), before);
}

TEST(ProgressCallback, WithoutContextTheSubstituteSwallowsUpdates) {
    FixedAccessor none(nullptr);
    Processor::AutoRef<Progress::ProgressCallback> callback = CreateProgressCallback(100, none);
    EXPECT_EQ(callback->UpdateProgress(100, Processor::String()), 0);
    BytesWriter one({1});
    callback->UpdateData(&one);
    // The writer is asked even though there is no context to receive its bytes, so code that
    // produces data runs the same way in both cases.
    EXPECT_EQ(one.asked, 1);
}

TEST(FakeContext, Answers) {
    ZRB::FakeContext context(u"", u"", u"");
    Core::UserInfo* info = context.GetUserInfo();
    ASSERT_NE(info, nullptr);
    // Text and flags start with the opposite of the expected answer, so a getter that reports
    // success without writing its output is caught. They are set back before each further call for
    // the same reason.
    std::u16string text = u"x";
    EXPECT_EQ(info->GetFirstText(text).GetCode(), 0u);
    EXPECT_EQ(text, u"");
    text = u"x";
    EXPECT_EQ(info->GetSecondText(text).GetCode(), 0u);
    EXPECT_EQ(text, u"");
    bool flag = false;
    EXPECT_EQ(info->GetFlag1(flag).GetCode(), 0u);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(info->GetFlag2(flag).GetCode(), 0u);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(info->GetFlag3(flag).GetCode(), 0u);
    EXPECT_TRUE(flag);
    flag = false;
    EXPECT_EQ(info->GetFlag4(flag).GetCode(), 0u);
    EXPECT_TRUE(flag);

    EXPECT_EQ(context.InvokeCallback(1, 2, 3).GetCode(), ZRB::kErrorCallbackFailed);
    EXPECT_FALSE(context.IsManaged());
    EXPECT_EQ(context.SessionId(), -1);
    EXPECT_EQ(context.Version(), 1);
    // Three different texts show which constructor argument feeds which getter: the first two come
    // back through the user info, the third from the context itself.
    ZRB::FakeContext named(u"a", u"b", u"third");
    EXPECT_EQ(named.GetText(text).GetCode(), 0u);
    EXPECT_EQ(text, u"third");
    EXPECT_EQ(named.GetUserInfo()->GetFirstText(text).GetCode(), 0u);
    EXPECT_EQ(text, u"a");
    EXPECT_EQ(named.GetUserInfo()->GetSecondText(text).GetCode(), 0u);
    EXPECT_EQ(text, u"b");
}

// The parent's progress handler: keeps what it is handed.
class StateSink : public Processor::ProgressHandler {
public:
    // Holds a reference to the test's vector, so that vector must outlive the sink. The test
    // declares it first, and locals are destroyed in reverse order.
    explicit StateSink(std::vector<Processor::ProgressState>& states) : states_(states) {}
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        // An id that does not match clears the entry, so the caller never sees a stale value in
        // it.
        if (!Processor::AnswerInterface<Processor::ProgressHandler>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Processor::ProgressHandler>::Instance();
    }
    void HandleState(const Processor::ProgressState& state) override { states_.push_back(state); }

private:
    std::vector<Processor::ProgressState>& states_;
};

TEST(OperationProgress, FoldsPositionIntoTheWeight) {
    std::vector<Processor::ProgressState> reported;
    Processor::AutoRef<Processor::ProgressHandler> sink(new StateSink(reported));
    // The parent is passed as a callable that yields a counted reference, which lets the fold cope
    // with a parent that no longer exists when a report arrives.
    auto parent = [&] { return sink; };
    OperationProgress progress(parent, 1000);

    Processor::ProgressState positionOnly;
    // Value B is the position within the run and value A the run's total. With no total seen yet
    // there is nothing to divide by.
    positionOnly.SetValueB(1);
    progress.Report(positionOnly);
    EXPECT_TRUE(reported.empty());   // without a total the position is dropped

    Processor::ProgressState run;
    run.SetValueA(4);
    run.SetValueB(1);
    progress.Report(run);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].mask, uint32_t(kRunPosition));   // the total itself is not passed on
    // Position 1 of 4 on a weight of 1000 gives 1000 * 1 / 4 = 250.
    EXPECT_EQ(reported[0].valueB, 250u);

    Processor::ProgressState step;
    // The run total saved above does not help here, since a step has its own total. Only the
    // position is dropped: the text kind in the same record still goes through, as the mask shows.
    step.SetPosition(7);   // no step total saved yet: dropped
    step.SetTextKind(3);
    progress.Report(step);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1].mask, uint32_t(kRunStateWord));
    Processor::ProgressState stepWithTotal;
    stepWithTotal.SetTotal(10);
    stepWithTotal.SetPosition(7);
    progress.Report(stepWithTotal);
    ASSERT_EQ(reported.size(), 3u);
    // Unlike the run's values, a step's total and position are passed on as they are, 10 and 7,
    // without scaling to the weight.
    EXPECT_EQ(reported[2].total, 10u);
    EXPECT_EQ(reported[2].position, 7u);

    Processor::ProgressState large;
    large.SetValueA(3);
    large.SetValueB(0xFFFFFFFF);
    // A fresh object, so the run total of 4 saved in the first one plays no part.
    OperationProgress heavy(parent, 0xFFFFFFFF);
    heavy.Report(large);
    // The product of the two largest 32-bit values divided by 3 is about 6.1e18. That fits in 64
    // bits but not in 32, so the expected value goes through uint64_t first and then keeps the low
    // 32 bits. Converting the double straight to uint32_t would be undefined.
    EXPECT_EQ(reported.back().valueB, static_cast<uint32_t>(uint64_t(double(0xFFFFFFFFu) * 0xFFFFFFFFu / 3)));

    const size_t before = reported.size();
    OperationProgress orphan(nullptr, 1000);
    orphan.Report(run);   // no parent: nothing happens
    OperationProgress gone([] { return Processor::AutoRef<Processor::ProgressHandler>(); }, 1000);
    gone.Report(run);     // a parent that went away: nothing either
    EXPECT_EQ(reported.size(), before);
}

}  // namespace

#include "operations/script_failure.h"
#include "support/catalog_fixture.h"

namespace {

// Covers the two shapes of the message: without a cause it ends after the script's own error, and
// with one it goes on with the cause's code and text.
TEST(ScriptFailure, MessageCarriesItsValues) {
    Testing::EnsureProductCatalog();
    const Common::Error plain = ScriptFailureError(10, Common::Error());
    EXPECT_EQ(plain.GetCode(), 0xA0001u);
    // The blank after the closing quote belongs to the expected text, and the longer form below
    // continues from it.
    EXPECT_EQ(plain.GetText(), u"Failed to prepare operations. Error code: 10 'Internal error: script is corrupted.' ");
    EXPECT_EQ(plain.GetCause().GetCode(), 0u);

    const Common::Error engine(1, 2, 0x70003);
    const Common::Error withCause = ScriptFailureError(9, engine);
    // The code goes through the locale's number format (grouping may differ).
    const std::u16string text = withCause.GetText();
    const std::u16string head =
        u"Failed to prepare operations. Error code: 9 'A file system error has been found.'  with extended code: ";
    const std::u16string tail = u" 'Read error.'";
    // Guards the substr calls below, whose unsigned lengths would wrap around if the text were
    // shorter than head and tail together. It also requires something to stand between the two.
    ASSERT_GT(text.size(), head.size() + tail.size());
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    std::u16string digits;
    // Keeps the digits and drops any grouping marks, so "458,755" and "458755" both pass. The
    // number is 0x70003 in decimal: 7 * 65536 + 3.
    for (char16_t c : text.substr(head.size(), text.size() - head.size() - tail.size())) {
        if (c >= u'0' && c <= u'9') digits.push_back(c);
    }
    EXPECT_EQ(digits, u"458755");
    EXPECT_EQ(withCause.GetCause().GetCode(), 0x70003u);
}

}  // namespace
