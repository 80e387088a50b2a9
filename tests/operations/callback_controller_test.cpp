// The callback controller over a test bank of the fourteen slots and over
// the engine's own slots, and the delegator's defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/message_catalog.h"
#include "operations/callback_controller.h"
#include "processor/object.h"

using namespace Operations;

namespace {

// Holds the slots that the controller takes over in most of these tests, in place of the engine's
// own. It is global because a CallbackSlotBank consists of two plain function pointers that cannot
// carry an object.
EngineCallbackSlots g_bankSlots;
EngineCallbackSlots ReadBank() { return g_bankSlots; }
void WriteBank(const EngineCallbackSlots& slots) { g_bankSlots = slots; }
const CallbackSlotBank kTestBank = {&ReadBank, &WriteBank};

// Fourteen distinct functions a client had in the slots.
int OldConfirm(uint32_t, uint32_t, uint64_t, uint32_t, const Common::Error&) { return 41; }
// The values 41 to 46 differ from the answers the controller and the delegator give, such as 1 or
// 0, so a call that still reached a client function would be noticed.
int OldLockError(uint32_t, uint32_t, const std::vector<std::u16string>&, const Common::Error&) { return 42; }
void OldMessage(uint32_t, uint32_t, uint32_t, uint32_t) {}
void OldIdle() {}
int OldQuery(uint32_t, const std::u16string&, uint32_t) { return 43; }
std::u16string OldLookup() { return u"old"; }
void OldNotify(uint32_t, uint8_t) {}
void OldObjectNotify(uint64_t, uint8_t, uint64_t, uint64_t) {}
uint64_t OldCommand(uint32_t) { return 44; }
void OldErrorNotice(uint32_t, uint32_t, uint32_t, const Common::Error&, uint8_t) {}
int32_t OldStep(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 45; }
// Not one of the fourteen: ClientSlots leaves it out. The engine test puts it into the
// neighbouring progress field to show that attaching does not touch that field.
int32_t OldFirstStep(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 46; }
uint8_t OldApprove(uint32_t, uint32_t, uint32_t, uint32_t*) { return 1; }
void OldRelease(uint32_t) {}
void OldPrepare(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint64_t*) {}

// Fills every slot with the same functions on each call, so comparing the bank with a new
// ClientSlots() value tells whether the takeover has been fully undone.
EngineCallbackSlots ClientSlots() {
    EngineCallbackSlots slots;
    slots.confirm = &OldConfirm;
    slots.lockError = &OldLockError;
    slots.message = &OldMessage;
    slots.idle = &OldIdle;
    slots.query = &OldQuery;
    slots.lookup = &OldLookup;
    slots.notify = &OldNotify;
    slots.objectNotify = &OldObjectNotify;
    slots.command = &OldCommand;
    slots.errorNotice = &OldErrorNotice;
    slots.stepNotice = &OldStep;
    slots.approve = &OldApprove;
    slots.release = &OldRelease;
    slots.prepare = &OldPrepare;
    return slots;
}

// The returned reference owns the new object. Forwarding keeps an lvalue argument an lvalue, so
// SelfDetaching binds to the test's own flag and not to a copy that would be gone after the call.
template <typename T, typename... Args>
Processor::AutoRef<T> Make(Args&&... args) {
    return Processor::AutoRef<T>(new T(std::forward<Args>(args)...));
}

// A handler that records which of its events arrived.
class RecordingTarget : public CallbackDelegator {
public:
    explicit RecordingTarget(std::string name) : name_(std::move(name)) {}
    std::vector<std::string> events;

    // The answer 5 differs from the 1 a delegator gives without a target and from the client's 41,
    // so a 5 proves that the call reached this target.
    int Confirm(uint32_t disk, uint32_t, uint64_t sector, uint32_t, const Common::Error&) override {
        events.push_back(name_ + " confirm " + std::to_string(disk) + " " + std::to_string(sector));
        return 5;
    }
    uint64_t Command(uint32_t code) override {
        events.push_back(name_ + " command " + std::to_string(code));
        return 0;
    }
    bool ApproveOperation(uint32_t, uint32_t, uint32_t, uint32_t*) override {
        events.push_back(name_ + " approve");
        return true;
    }

private:
    std::string name_;
};

class CallbackControllerTest : public ::testing::Test {
protected:
    // The slots are filled before the bank is chosen, so a controller created in the test finds
    // the client's functions there to save. The reset comes first, so that no controller from an
    // earlier test carries on.
    void SetUp() override {
        ResetCallbackControllerForTesting();
        g_bankSlots = ClientSlots();
        SetCallbackSlotBankForTesting(&kTestBank);
    }
    // Goes back to the engine's own slots and resets the controller, so the next test starts
    // without attached handlers.
    void TearDown() override {
        SetCallbackSlotBankForTesting(nullptr);
        ResetCallbackControllerForTesting();
    }
};

// Stricter than comparing the two structures, which would already differ if a single slot had
// changed. This answers true only when all fourteen were replaced; a new slot has to be added here
// by hand.
bool EveryFieldDiffers(const EngineCallbackSlots& a, const EngineCallbackSlots& b) {
    return a.confirm != b.confirm && a.lockError != b.lockError && a.message != b.message && a.idle != b.idle &&
           a.query != b.query && a.lookup != b.lookup && a.notify != b.notify && a.objectNotify != b.objectNotify &&
           a.command != b.command && a.errorNotice != b.errorNotice && a.stepNotice != b.stepNotice &&
           a.approve != b.approve && a.release != b.release && a.prepare != b.prepare;
}

TEST_F(CallbackControllerTest, AttachTwoDetachBothRestoresAllFourteenSlotsBitForBit) {
    const EngineCallbackSlots before = g_bankSlots;
    auto targetA = Make<RecordingTarget>("A");
    auto targetB = Make<RecordingTarget>("B");
    // The delegators get attached, not the targets. An event goes from the slot to the controller,
    // on to the handler attached last, and through that delegator to its target, whose list shows
    // where it ended up.
    auto a = Make<CallbackDelegator>(targetA->AsHandler());
    auto b = Make<CallbackDelegator>(targetB->AsHandler());

    a->Attach();
    EXPECT_TRUE(EveryFieldDiffers(g_bankSlots, before));
    const EngineCallbackSlots taken = g_bankSlots;
    b->Attach();
    EXPECT_TRUE(g_bankSlots == taken);   // the second attach saves nothing afresh
    // B was attached last and gets the events; A's list must stay empty. There is one current
    // handler, not a broadcast to all of them.
    EXPECT_EQ(g_bankSlots.confirm(1, 0, 99, 0, Common::Error()), 5);
    g_bankSlots.command(20);
    EXPECT_TRUE(targetA->events.empty());
    EXPECT_EQ(targetB->events, (std::vector<std::string>{"B confirm 1 99", "B command 20"}));

    b->Detach();
    // One handler is left, so the slots stay taken over, and A becomes current again without
    // attaching anew.
    EXPECT_TRUE(g_bankSlots == taken);
    uint32_t pair[2] = {};
    // The target answers a bool while the slot returns a byte, so true arrives as 1.
    EXPECT_EQ(g_bankSlots.approve(1, 2, 3, pair), 1);
    EXPECT_EQ(targetA->events, (std::vector<std::string>{"A approve"}));

    a->Detach();
    EXPECT_EQ(0, std::memcmp(&g_bankSlots, &before, sizeof(before)));
    EXPECT_FALSE(a->IsAttached());
}

TEST_F(CallbackControllerTest, AttachTwiceAndDetachUnknown) {
    auto a = Make<CallbackDelegator>();
    auto b = Make<CallbackDelegator>();
    a->Attach();
    a->Attach();
    // With false the call only looks for an existing controller. It finds the one created by
    // Attach, and the assertion guards the uses that follow.
    std::shared_ptr<CallbackController> controller = GetCallbackController(false);
    ASSERT_TRUE(controller);
    // The second Attach of the same handler adds no entry. A doubled entry would need two detaches
    // before the slots came back.
    EXPECT_EQ(controller->HandlerCount(), 1u);
    b->Attach();
    a->Attach();   // moves A to the front
    EXPECT_EQ(controller->CurrentHandler().Get(), a->AsHandler());
    EXPECT_EQ(controller->HandlerCount(), 2u);

    auto stranger = Make<CallbackDelegator>();
    // Detaching a handler that was never attached has to leave the list alone, and above all must
    // not set off the restoring of the slots.
    stranger->Detach();
    EXPECT_EQ(controller->HandlerCount(), 2u);
    a->Detach();
    EXPECT_FALSE(g_bankSlots == ClientSlots());   // still taken over while B remains
    b->Detach();
    // The slots go back when the last handler leaves, not when the one that was attached first
    // does.
    EXPECT_TRUE(g_bankSlots == ClientSlots());
    EXPECT_TRUE(controller->IsHandlerListEmpty());
}

TEST_F(CallbackControllerTest, NoHandlerAnswersAndNoControllerCreatedByIsAttached) {
    auto a = Make<CallbackDelegator>();
    EXPECT_FALSE(a->IsAttached());
    // Asking IsAttached must not create a controller as a side effect, so there is still none to
    // be found afterwards.
    EXPECT_EQ(GetCallbackController(false), nullptr);

    // With the controller's functions in the slots but no handler.
    std::shared_ptr<CallbackController> controller = GetCallbackController(true);
    controller->InstallEngineCallbacks();
    // The client's own function would answer 41, so the 1 comes from the controller's function,
    // which falls back to a fixed answer while the handler list is empty.
    EXPECT_EQ(g_bankSlots.confirm(0, 0, 0, 0, Common::Error()), 1);
    EXPECT_EQ(g_bankSlots.query(0, u"", 0), 1);
    EXPECT_EQ(g_bankSlots.lookup(), u"");
    uint32_t pair[2] = {};
    EXPECT_EQ(g_bankSlots.approve(0, 0, 0, pair), 0);
    uint64_t result = 0;
    g_bankSlots.prepare(0, pair, pair, pair, &result);
    EXPECT_EQ(result, 0u);
    // Installed without a handler, so no detach will come to undo it; the restore has to be called
    // directly.
    controller->RestoreEngineCallbacks();
    EXPECT_TRUE(g_bankSlots == ClientSlots());
}

// A handler that detaches itself from inside an event: events are
// delivered outside the controller's lock, and the copied reference keeps
// the handler alive for the call.
class SelfDetaching : public CallbackDelegator {
public:
    explicit SelfDetaching(bool& destroyed) : destroyed_(destroyed) {}
    ~SelfDetaching() override { destroyed_ = true; }
    uint64_t Command(uint32_t code) override {
        // In the test below the controller's list holds the last stored reference, so this call
        // removes it. The object may still be used until Command returns, and the flag must
        // therefore still be false on the next line.
        Detach();
        EXPECT_FALSE(destroyed_);
        return code + 1;
    }

private:
    bool& destroyed_;
};

TEST_F(CallbackControllerTest, HandlerMayDetachInsideAnEvent) {
    bool destroyed = false;
    auto handler = Make<SelfDetaching>(destroyed);
    handler->Attach();
    handler.Reset();   // only the controller holds it now
    EXPECT_FALSE(destroyed);
    // Code 7 comes back as 8 from a handler that removed itself during the call. Only after the
    // return is it destroyed, and since the list is then empty, the slots are the client's again.
    EXPECT_EQ(g_bankSlots.command(7), 8u);
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(g_bankSlots == ClientSlots());
}

TEST_F(CallbackControllerTest, DestroyingTheControllerWritesTheSlotsBack) {
    std::shared_ptr<CallbackController> controller = GetCallbackController(true);
    controller->InstallEngineCallbacks();
    ASSERT_FALSE(g_bankSlots == ClientSlots());
    // Destruction at this point means that GetCallbackController keeps no owning reference of its
    // own; the writing back depends on the controller's destructor.
    controller.reset();   // the last reference
    EXPECT_TRUE(g_bankSlots == ClientSlots());
}

TEST_F(CallbackControllerTest, DelegatorDefaultsWithDestroyedTarget) {
    auto target = Make<RecordingTarget>("T");
    auto held = Make<CallbackDelegator>(target->AsHandler());
    // A plain reference to the delegator that held owns; it stays valid after the target goes,
    // because only the target's reference is reset.
    CallbackDelegator& delegator = *held;
    EXPECT_EQ(delegator.Confirm(1, 0, 2, 0, Common::Error()), 5);
    EXPECT_EQ(delegator.GetTarget().Get(), target->AsHandler());
    target.Reset();   // the delegator does not keep its target alive
    EXPECT_FALSE(delegator.GetTarget());
    EXPECT_EQ(delegator.Poll(), 0);
    EXPECT_EQ(delegator.Permit(), 1);
    // The same call that answered 5 through the target now answers the default 1. From here on the
    // checks pin one default after another for a delegator without a target.
    EXPECT_EQ(delegator.Confirm(1, 0, 2, 0, Common::Error()), 1);
    EXPECT_EQ(delegator.LockError(1, 0, {}, Common::Error()), 1);
    EXPECT_EQ(delegator.Query(1, u"x", 0), 1);
    // The branding text may be null, and constructing a std::u16string from a null pointer is not
    // allowed, hence the test for it before the comparison.
    const char16_t* product = ::GetBrandingString("product_name");
    EXPECT_EQ(delegator.Lookup(), product ? std::u16string(product) : std::u16string());
    uint32_t pair[2] = {};
    EXPECT_FALSE(delegator.ApproveOperation(1, 2, 3, pair));
    EXPECT_EQ(delegator.Command(5), 0u);
    EXPECT_EQ(delegator.StepNotice(1, 2, 3, 4, 5, 6, 7, 8), 0);
    uint64_t result = 0;
    delegator.PrepareOperation(1, pair, pair, pair, &result);
    EXPECT_EQ(result, 0u);
    // These two return nothing, so there is no value to compare: the test only requires that they
    // come back without a target.
    delegator.Message(1, 2, 3, 4);
    delegator.RequestReboot();
}

TEST(CallbackControllerEngine, EngineSlotsRestoredAndFirstStepSlotLeftAlone) {
    ResetCallbackControllerForTesting();
    // Null selects the engine's own slots again, the ones that EngineSlotBank reads and writes, so
    // this test works on real engine state.
    SetCallbackSlotBankForTesting(nullptr);
    const EngineCallbackSlots original = EngineSlotBank().read();
    // Saved separately from the slots, because the progress field is not one of the fourteen and
    // would not come back with them.
    const DaApi::DaApiCallbacks originalDa = DaApi::DaApiGetCallbacks();
    EngineSlotBank().write(ClientSlots());
    // Read only after the client's slots were written, so that setting this structure back adds
    // the progress function without undoing them.
    DaApi::DaApiCallbacks withFirst = DaApi::DaApiGetCallbacks();
    withFirst.progress = &OldFirstStep;
    DaApi::DaApiSetCallbacks(withFirst);
    const EngineCallbackSlots before = EngineSlotBank().read();
    // If the slots could not be written and read back unchanged, the comparisons after the detach
    // would mean nothing, so the test stops here.
    ASSERT_TRUE(before == ClientSlots());

    auto a = Make<CallbackDelegator>();
    a->Attach();
    EXPECT_TRUE(EveryFieldDiffers(EngineSlotBank().read(), before));
    EXPECT_EQ(DaApi::DaApiGetCallbacks().progress, &OldFirstStep);
    a->Detach();
    EXPECT_TRUE(EngineSlotBank().read() == before);
    EXPECT_EQ(DaApi::DaApiGetCallbacks().progress, &OldFirstStep);

    EngineSlotBank().write(original);
    DaApi::DaApiSetCallbacks(originalDa);
    ResetCallbackControllerForTesting();
}

// A handler that keeps the engine's notifications.
class NotifyRecorder : public CallbackDelegator {
public:
    // The slot passes a 32-bit object and a byte; the handler gets a 64-bit object and a bool. The
    // recorded pairs therefore show the converted values.
    void Notify(uint64_t object, bool flag) override { notes.emplace_back(object, flag); }
    std::vector<std::pair<uint64_t, bool>> notes;
};

TEST(CallbackControllerEngine, TheEnginesNotificationReachesTheCurrentHandler) {
    ResetCallbackControllerForTesting();
    SetCallbackSlotBankForTesting(nullptr);
    const Engine::NotifyCallback original = Engine::GetNotifyCallback();
    Engine::SetNotifyCallback(&OldNotify);

    auto handler = Make<NotifyRecorder>();
    handler->Attach();
    EXPECT_NE(Engine::GetNotifyCallback(), &OldNotify);
    // As the snapshot volumes call it.
    Engine::ReportNotify(219, Engine::kNotifySnapshotStarting);
    Engine::ReportNotify(219, Engine::kNotifySnapshotDone);
    // The starting notification arrives as true and the done notification as false, in the order
    // they were reported.
    EXPECT_EQ(handler->notes, (std::vector<std::pair<uint64_t, bool>>{{219, true}, {219, false}}));
    handler->Detach();
    EXPECT_EQ(Engine::GetNotifyCallback(), &OldNotify);
    Engine::ReportNotify(219, Engine::kNotifySnapshotStarting);
    // After the detach the third report goes to the function that was in the slot before, so the
    // handler still has two notes.
    EXPECT_EQ(handler->notes.size(), 2u);

    Engine::SetNotifyCallback(original);
    ResetCallbackControllerForTesting();
}

}  // namespace

namespace {

// A handler that is no engine callback: it answers only its own interface.
class PlainHandler : public CallbackHandler {
public:
    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        // Answers the handler interface alone and empties the entry for any other id. This is why
        // queries for DaProcessor::Callback or for the reboot face fail on this class.
        if (!Processor::AnswerInterface<CallbackHandler>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override { return Processor::InterfaceMetaClass<CallbackHandler>::Instance(); }
    int32_t Poll() override { return 0; }
    int32_t Permit() override { return 1; }
    int Confirm(uint32_t, uint32_t, uint64_t, uint32_t, const Common::Error&) override { return 1; }
    int LockError(uint32_t, uint32_t, const std::vector<std::u16string>&, const Common::Error&) override { return 1; }
    void Message(uint32_t, uint32_t, uint32_t, uint32_t) override {}
    void Idle() override {}
    int Query(uint32_t, const std::u16string&, uint32_t) override { return 1; }
    std::u16string Lookup() override { return u""; }
    void Notify(uint64_t, bool) override {}
    void ObjectNotify(uint64_t, uint8_t, uint64_t, uint64_t) override {}
    uint64_t Command(uint32_t code) override { return code; }
    void ErrorNotice(uint32_t, uint32_t, uint32_t, const Common::Error&, uint8_t) override {}
    int32_t StepNotice(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }
    bool ApproveOperation(uint32_t, uint32_t, uint32_t, uint32_t*) override { return false; }
    void ReleaseOperation(uint32_t) override {}
    void PrepareOperation(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint64_t*) override {}
};

// A target that counts the reboot requests reaching its reboot face.
class RebootCounter : public CallbackDelegator {
public:
    void RequestReboot() override { ++requests; }
    int requests = 0;
};

}  // namespace

TEST(CallbackInterfaces, TheDelegatorAnswersItsCallbackFaceAndItsParents) {
    EXPECT_EQ(DaProcessor::CallbackHandler::kInterfaceId, 0xA0A00464u);
    EXPECT_EQ(DaProcessor::Callback::kInterfaceId, 0x92070464u);
    EXPECT_EQ(Processor::RebootHandler::kInterfaceId, 0xA0A680F2u);

    auto delegator = Make<CallbackDelegator>();
    // The faces below are reached from this one pointer by static_cast, which gives the exact
    // addresses that the queries have to return.
    DaProcessor::Callback* callback = delegator.Get();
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
        delegator->QueryInterface(entry, face.id);
        // An empty entry ends the test before its pointer and meta class are read.
        ASSERT_FALSE(entry.IsEmpty());
        EXPECT_EQ(entry.Pointer(), face.expected);
        EXPECT_EQ(entry.Meta()->GetInterfaceId(), face.id);
    }
    Processor::InterfaceEntry none;
    delegator->QueryInterface(none, 0xACF68464);   // no engine commit
    EXPECT_TRUE(none.IsEmpty());
    EXPECT_EQ(delegator->GetMetaClass()->GetInterfaceId(), 0x92070464u);

    // Through the framework's conversions, from either parent and back.
    Processor::AutoRef<DaProcessor::Callback> again =
        Processor::QueryInterfaceAs<DaProcessor::Callback>(delegator->AsHandler());
    EXPECT_EQ(again.Get(), callback);
    Processor::AutoRef<Processor::RebootHandler> reboot =
        Processor::QueryInterfaceAs<Processor::RebootHandler>(delegator->AsHandler());
    ASSERT_TRUE(reboot);
    // Going from one parent to the other and back to the callback must lead to the same pointer,
    // although neither parent derives from the other here.
    EXPECT_EQ(Processor::QueryInterfaceAs<DaProcessor::Callback>(reboot).Get(), callback);

    // A plain handler is no callback.
    auto plain = Make<PlainHandler>();
    EXPECT_FALSE(Processor::QueryInterfaceAs<DaProcessor::Callback>(static_cast<CallbackHandler*>(plain.Get())));
    EXPECT_TRUE(Processor::QueryInterfaceAs<CallbackHandler>(static_cast<CallbackHandler*>(plain.Get())));
}

TEST(CallbackInterfaces, TheCallbacksKindTestAcceptsBothParents) {
    std::vector<uint32_t> kinds;
    // The lambda captures nothing so that it can be passed as a plain function; the vector travels
    // through the context pointer instead. Returning false keeps the walk going, which is why four
    // entries are gathered.
    auto visit = [](void* context, Processor::Interface*, Processor::MetaClass* meta) {
        static_cast<std::vector<uint32_t>*>(context)->push_back(meta->GetInterfaceId());
        return false;
    };
    auto delegator = Make<CallbackDelegator>();
    Processor::MetaClass* meta = Processor::InterfaceMetaClass<DaProcessor::Callback>::Instance();
    meta->ForEachBase(Processor::AsInterface<DaProcessor::Callback>(delegator.Get()), visit, &kinds);
    // Each parent is followed by an entry with id 0 for the base beneath it. The walk is depth
    // first and does not merge the two, so that id turns up twice.
    EXPECT_EQ(kinds, (std::vector<uint32_t>{0xA0A00464u, 0u, 0xA0A680F2u, 0u}));
}

TEST(CallbackInterfaces, TheInterfacesOwnTargetOperationsKeepNoTarget) {
    // A callback that relies on the interface's own target operations.
    class Bare : public RebootCounter {
    public:
        // Goes around the delegator's override to the version in the interface itself, which
        // accepts the target and drops it. The target is still alive when GetTarget is asked, so
        // the empty answer is not due to its end.
        void SetTarget(CallbackHandler* target) override { DaProcessor::Callback::SetTarget(target); }
        Processor::AutoRef<CallbackHandler> GetTarget() override { return DaProcessor::Callback::GetTarget(); }
    };
    auto target = Make<PlainHandler>();
    auto bare = Make<Bare>();
    bare->SetTarget(target.Get());
    EXPECT_FALSE(bare->GetTarget());
}

TEST(CallbackInterfaces, TheRebootRequestReachesTheTargetsRebootFace) {
    auto target = Make<RebootCounter>();
    auto delegator = Make<CallbackDelegator>(target->AsHandler());
    // The delegator has to find the reboot face from the handler pointer it was given, as
    // SetTarget and the constructor take only a CallbackHandler.
    delegator->RequestReboot();
    EXPECT_EQ(target->requests, 1);
    // A target without a reboot face, and no target: nothing happens.
    auto plain = Make<PlainHandler>();
    delegator->SetTarget(plain.Get());
    delegator->RequestReboot();
    delegator->SetTarget(nullptr);
    EXPECT_FALSE(delegator->GetTarget());
    delegator->RequestReboot();
    EXPECT_EQ(target->requests, 1);
}

TEST(CallbackInterfaces, TheControllerKeepsAnAttachedHandlerAlive) {
    // This test does not use the fixture, so it repeats its set-up here and undoes it at the end.
    ResetCallbackControllerForTesting();
    g_bankSlots = ClientSlots();
    SetCallbackSlotBankForTesting(&kTestBank);
    bool destroyed = false;
    auto handler = Make<SelfDetaching>(destroyed);
    handler->Attach();
    const int32_t held = handler->RefCount();
    EXPECT_EQ(held, 2);   // ours and the controller's list
    handler->Attach();    // again: still one entry, one reference
    EXPECT_EQ(handler->RefCount(), held);
    // Once the reference is reset, only the controller's list keeps the object alive. The raw
    // pointer is good for exactly one more call, since Detach drops that last reference and the
    // object is destroyed with it.
    SelfDetaching* raw = handler.Get();
    handler.Reset();
    EXPECT_FALSE(destroyed);
    raw->Detach();
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(g_bankSlots == ClientSlots());
    SetCallbackSlotBankForTesting(nullptr);
    ResetCallbackControllerForTesting();
}

// The collector cuts a dead target's weak references later, from its own
// thread: until then a rebind (or the delegator's end) must not reach the
// destroyed target, whose handler face sits behind a virtual base.
TEST(CallbackInterfaces, RebindingAfterTheTargetDiedNeverReachesIt) {
    // The moment at which the collector's thread cuts the weak references is not fixed, so many
    // rounds give the two threads the chance to meet in different orders.
    for (int round = 0; round < 64; ++round) {
        auto target = Make<RecordingTarget>("T");
        auto delegator = Make<CallbackDelegator>(target->AsHandler());
        target.Reset();
        // The target must count as gone at once, whether or not the collector has already cut the
        // reference.
        EXPECT_FALSE(delegator->GetTarget());
        auto next = Make<RecordingTarget>("N");
        delegator->SetTarget(next->AsHandler());
        EXPECT_EQ(delegator->Confirm(3, 0, 4, 0, Common::Error()), 5);
        next.Reset();
        // The second half of the check: here the delegator itself ends while its target is already
        // dead, after the rebind above covered the other case.
        delegator.Reset();
    }
}
