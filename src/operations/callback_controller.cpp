/*
 * Passes engine events to the handler at the front of the controller's list. An event enters
 * through a Route function, which looks up the controller, takes a reference to that handler and
 * calls it after the list lock is released; if the handler is a CallbackDelegator, it hands the
 * event on to its weakly held target. The controller stays alive through its own list entries, so
 * the global pointer to it is weak. One mutex guards finding or creating the controller; a second,
 * recursive one guards the handler list and the saved slots.
 */
#include "operations/callback_controller.h"

#include <algorithm>

#include "common/message_catalog.h"

namespace Operations {

namespace {

std::mutex g_singletonLock;
std::weak_ptr<CallbackController> g_instance;
// Stays set once a creating request was made. From then on GetCallbackController builds a new
// controller even with createAllowed false, if the previous one has been destroyed.
bool g_requested = false;

// Asks without creation, so an engine event does not count as a request. The returned reference
// keeps the handler alive when another thread detaches it before the call is made.
Processor::AutoRef<CallbackHandler> Current() {
    std::shared_ptr<CallbackController> controller = GetCallbackController(false);
    return controller ? controller->CurrentHandler() : Processor::AutoRef<CallbackHandler>();
}

// The controller's engine functions: the event goes to the current handler
// (copied under the lock, called outside it), or the fixed answer when no
// handler is attached.
int RouteConfirm(uint32_t disk, uint32_t operation, uint64_t sector, uint32_t owner, const Common::Error& error) {
    auto handler = Current();
    return handler ? handler->Confirm(disk, operation, sector, owner, error) : 1;
}
int RouteLockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                   const Common::Error& error) {
    auto handler = Current();
    return handler ? handler->LockError(objectId, flags, openFiles, error) : 1;
}
void RouteMessage(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) {
    if (auto handler = Current()) handler->Message(objectId, done, total, running);
}
void RouteIdle() {
    if (auto handler = Current()) handler->Idle();
}
int RouteQuery(uint32_t disk, const std::u16string& text, uint32_t flags) {
    auto handler = Current();
    return handler ? handler->Query(disk, text, flags) : 1;
}
std::u16string RouteLookup() {
    auto handler = Current();
    return handler ? handler->Lookup() : std::u16string();
}
// The engine's notification carries an event byte (1 before a snapshot of
// the object's volume is made, 0 once it is made or gone); the handler
// receives it as its flag.
void RouteNotify(uint32_t objectId, uint8_t event) {
    // Just the done value becomes false, so an event byte of 2 would reach the handler as true.
    // The 32-bit id widens to the handler's 64-bit object argument.
    if (auto handler = Current()) handler->Notify(objectId, event != Engine::kNotifySnapshotDone);
}
void RouteObjectNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) {
    if (auto handler = Current()) handler->ObjectNotify(object, event, first, second);
}
uint64_t RouteCommand(uint32_t code) {
    auto handler = Current();
    return handler ? handler->Command(code) : 0;
}
void RouteErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode, const Common::Error& error,
                      uint8_t check) {
    if (auto handler = Current()) handler->ErrorNotice(errorWord, objectId, operationCode, error, check);
}
int32_t RouteStepNotice(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g, int32_t h) {
    auto handler = Current();
    return handler ? handler->StepNotice(a, b, c, d, e, f, g, h) : 0;
}
// Without a handler the answer is 0 and newPair keeps the caller's contents. The call comes second
// in the condition, so a null handler is not used.
uint8_t RouteApprove(uint32_t counter, uint32_t storedLow, uint32_t storedHigh, uint32_t newPair[2]) {
    auto handler = Current();
    return handler && handler->ApproveOperation(counter, storedLow, storedHigh, newPair) ? 1 : 0;
}
void RouteRelease(uint32_t serial) {
    if (auto handler = Current()) handler->ReleaseOperation(serial);
}
void RoutePrepare(uint32_t counter, uint32_t stored[2], uint32_t newCopy[2], uint32_t newPair[2], uint64_t* result) {
    if (auto handler = Current()) handler->PrepareOperation(counter, stored, newCopy, newPair, result);
}

// The functions carry no controller pointer and look it up at each event, so the same set serves a
// later controller too. Poll and Permit of CallbackHandler have no slot here.
EngineCallbackSlots ControllerSlots() {
    EngineCallbackSlots slots;
    slots.confirm = &RouteConfirm;
    slots.lockError = &RouteLockError;
    slots.message = &RouteMessage;
    slots.idle = &RouteIdle;
    slots.query = &RouteQuery;
    slots.lookup = &RouteLookup;
    slots.notify = &RouteNotify;
    slots.objectNotify = &RouteObjectNotify;
    slots.command = &RouteCommand;
    slots.errorNotice = &RouteErrorNotice;
    slots.stepNotice = &RouteStepNotice;
    slots.approve = &RouteApprove;
    slots.release = &RouteRelease;
    slots.prepare = &RoutePrepare;
    return slots;
}

}  // namespace

// Recursive because the calls nest: CallbackDelegator::Attach holds it, AttachHandler takes it
// again and InstallEngineCallbacks a third time, where a plain mutex could deadlock. It lives
// outside the controller, so callers can hold it around several controller calls.
std::recursive_mutex& CallbackControllerLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::shared_ptr<CallbackController> GetCallbackController(bool createAllowed) {
    std::lock_guard<std::mutex> guard(g_singletonLock);
    if (!g_requested && !createAllowed) {
        return nullptr;
    }
    if (createAllowed) {
        g_requested = true;
    }
    std::shared_ptr<CallbackController> instance = g_instance.lock();
    if (!instance) {
        instance = std::make_shared<CallbackController>();
        g_instance = instance;
    }
    return instance;
}

void ResetCallbackControllerForTesting() {
    std::lock_guard<std::mutex> guard(g_singletonLock);
    g_requested = false;
    g_instance.reset();
}

CallbackController::~CallbackController() {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    // A controller that never had a handler still has a default saved_, and writing that would
    // replace whatever the slots contain. The list is empty by the time this runs, because an
    // entry would have kept the controller alive.
    if (everSaved_) {
        CurrentSlotBank().write(saved_);
    }
}

void CallbackController::InstallEngineCallbacks() {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    // The read must come before the write, with the engine's earlier functions still in the slots.
    // A second call while the routes are installed would save the routes themselves, and the later
    // restore would put them back; AttachHandler avoids this by calling it on an empty list.
    saved_ = CurrentSlotBank().read();
    everSaved_ = true;
    CurrentSlotBank().write(ControllerSlots());
}

// Needs an earlier InstallEngineCallbacks, as it writes saved_ without asking everSaved_.
void CallbackController::RestoreEngineCallbacks() {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    CurrentSlotBank().write(saved_);
}

void CallbackController::AttachHandler(const Processor::AutoRef<CallbackHandler>& handler) {
    if (!handler) {
        return;
    }
    // Declared ahead of the guard because locals are destroyed in reverse order: the guard gives
    // up its hold first, then the old entry goes.
    std::vector<Entry> dropped;   // released after the lock
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    // The slots are taken before the entry exists, but a route on another thread waits for the
    // lock in CurrentHandler and then finds the new handler at the front.
    if (handlers_.empty()) {
        InstallEngineCallbacks();
    }
    auto found = std::find_if(handlers_.begin(), handlers_.end(),
                              [&](const Entry& entry) { return entry.handler.Get() == handler.Get(); });
    if (found != handlers_.end()) {
        dropped.push_back(std::move(*found));
        handlers_.erase(found);
    }
    // The entry points back to the controller, and this cycle keeps it alive until the handler is
    // detached. shared_from_this requires a controller owned by a shared_ptr, as
    // GetCallbackController makes it.
    handlers_.insert(handlers_.begin(), Entry{handler, shared_from_this()});
}

void CallbackController::DetachHandler(const CallbackHandler* handler) {
    // The entry's references are dropped after the lock: the last one may
    // destroy the handler or this controller.
    Entry dropped;
    {
        std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
        auto found = std::find_if(handlers_.begin(), handlers_.end(),
                                  [&](const Entry& entry) { return entry.handler.Get() == handler; });
        if (found == handlers_.end()) {
            return;
        }
        dropped = std::move(*found);
        handlers_.erase(found);
        // While others remain, the slots stay taken and the next entry becomes current: from the
        // list A, B, detaching A leaves B at the front.
        if (handlers_.empty()) {
            RestoreEngineCallbacks();
        }
    }
}

bool CallbackController::IsHandlerAttached(const CallbackHandler* handler) const {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    return std::any_of(handlers_.begin(), handlers_.end(),
                       [&](const Entry& entry) { return entry.handler.Get() == handler; });
}

Processor::AutoRef<CallbackHandler> CallbackController::CurrentHandler() const {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    return handlers_.empty() ? Processor::AutoRef<CallbackHandler>() : handlers_.front().handler;
}

// Another thread may change the list right after the answer. A caller that acts on it can hold
// CallbackControllerLock around both steps, as the lock is recursive.
bool CallbackController::IsHandlerListEmpty() const {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    return handlers_.empty();
}

size_t CallbackController::HandlerCount() const {
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    return handlers_.size();
}

}  // namespace Operations

namespace DaProcessor {

using Operations::CallbackController;
using Operations::CallbackControllerLock;
using Operations::GetCallbackController;

CallbackDelegator::CallbackDelegator(CallbackHandler* target)
    : target_(static_cast<Processor::RefObject*>(this), target) {}

// An attached delegator is held by the controller, so it is never attached
// here: nothing to detach.
CallbackDelegator::~CallbackDelegator() = default;

void CallbackDelegator::QueryInterface(Processor::InterfaceEntry& out, uint32_t id) {
    if (!Processor::AnswerInterface<Callback>(this, id, out)) out = Processor::InterfaceEntry();
}

Processor::MetaClass* CallbackDelegator::GetMetaClass() { return Processor::InterfaceMetaClass<Callback>::Instance(); }

void CallbackDelegator::Attach() {
    std::shared_ptr<CallbackController> controller = GetCallbackController(true);
    Processor::AutoRef<CallbackHandler> self;
    self.Attach(AsHandler());
    std::lock_guard<std::recursive_mutex> guard(CallbackControllerLock());
    controller->AttachHandler(self);
}

void CallbackDelegator::Detach() {
    // Creation is allowed here, so the pointer is not null; on a fresh controller DetachHandler
    // finds no entry and returns. The local reference also lets a controller that loses its last
    // entry finish the call before it is destroyed.
    std::shared_ptr<CallbackController> controller = GetCallbackController(true);
    controller->DetachHandler(AsHandler());
}

bool CallbackDelegator::IsAttached() {
    std::shared_ptr<CallbackController> controller = GetCallbackController(false);
    return controller && controller->IsHandlerAttached(AsHandler());
}

void CallbackDelegator::SetTarget(CallbackHandler* target) { target_ = target; }

Processor::AutoRef<CallbackHandler> CallbackDelegator::GetTarget() { return target_.Get(); }

// Each event takes one reference to the target through the weak binding;
// that reference keeps the target alive for the call.
int32_t CallbackDelegator::Poll() {
    auto target = GetTarget();
    return target ? target->Poll() : 0;
}
int32_t CallbackDelegator::Permit() {
    auto target = GetTarget();
    return target ? target->Permit() : 1;
}
int CallbackDelegator::Confirm(uint32_t disk, uint32_t operation, uint64_t sector, uint32_t owner,
                               const Common::Error& error) {
    auto target = GetTarget();
    return target ? target->Confirm(disk, operation, sector, owner, error) : 1;
}
int CallbackDelegator::LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                                 const Common::Error& error) {
    auto target = GetTarget();
    return target ? target->LockError(objectId, flags, openFiles, error) : 1;
}
void CallbackDelegator::Message(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) {
    if (auto target = GetTarget()) target->Message(objectId, done, total, running);
}
void CallbackDelegator::Idle() {
    if (auto target = GetTarget()) target->Idle();
}
int CallbackDelegator::Query(uint32_t disk, const std::u16string& text, uint32_t flags) {
    auto target = GetTarget();
    return target ? target->Query(disk, text, flags) : 1;
}
std::u16string CallbackDelegator::Lookup() {
    if (auto target = GetTarget()) {
        return target->Lookup();
    }
    // Unlike the other events, a missing target is answered with a text from the branding. The
    // null test matters because a u16string cannot be built from a null pointer.
    const char16_t* product = ::GetBrandingString("product_name");
    return product ? std::u16string(product) : std::u16string();
}
void CallbackDelegator::Notify(uint64_t object, bool flag) {
    if (auto target = GetTarget()) target->Notify(object, flag);
}
void CallbackDelegator::ObjectNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) {
    if (auto target = GetTarget()) target->ObjectNotify(object, event, first, second);
}
uint64_t CallbackDelegator::Command(uint32_t code) {
    auto target = GetTarget();
    return target ? target->Command(code) : 0;
}
void CallbackDelegator::ErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode,
                                    const Common::Error& error, uint8_t check) {
    if (auto target = GetTarget()) target->ErrorNotice(errorWord, objectId, operationCode, error, check);
}
int32_t CallbackDelegator::StepNotice(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                                      int32_t h) {
    auto target = GetTarget();
    return target ? target->StepNotice(a, b, c, d, e, f, g, h) : 0;
}
// A lost target refuses: the answer is false, which RouteApprove turns into 0.
bool CallbackDelegator::ApproveOperation(uint32_t counter, uint32_t storedLow, uint32_t storedHigh,
                                         uint32_t newPair[2]) {
    auto target = GetTarget();
    return target ? target->ApproveOperation(counter, storedLow, storedHigh, newPair) : false;
}
void CallbackDelegator::ReleaseOperation(uint32_t serial) {
    if (auto target = GetTarget()) target->ReleaseOperation(serial);
}
void CallbackDelegator::PrepareOperation(uint32_t counter, uint32_t stored[2], uint32_t newCopy[2],
                                         uint32_t newPair[2], uint64_t* result) {
    if (auto target = GetTarget()) target->PrepareOperation(counter, stored, newCopy, newPair, result);
}
void CallbackDelegator::RequestReboot() {
    // A CallbackHandler need not be a RebootHandler, so the target is asked for that face and the
    // request is dropped when it has none.
    if (auto reboot = Processor::QueryInterfaceAs<Processor::RebootHandler>(GetTarget())) reboot->RequestReboot();
}

}  // namespace DaProcessor
