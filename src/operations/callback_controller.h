// The callback controller turns the engine's fourteen process-wide
// callback slots into events of the most recently attached handler.  While
// at least one handler is attached it keeps its own functions in the
// slots; when the last handler leaves (or the controller is destroyed) it
// writes back what the slots held before.  The delegator is the ready-made
// handler that forwards every event to a weakly bound target and answers
// fixed defaults once the target is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "operations/callback_slots.h"
#include "processor/collector.h"
#include "processor/commit.h"
#include "processor/object.h"

namespace DaProcessor {

// The engine's events, in slot order.  The arguments are passed on exactly
// as the engine gives them.
class CallbackHandler : public Processor::Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA0A00464;
    using Bases = Processor::InterfaceBases<Processor::Interface>;

    virtual int32_t Poll() = 0;
    virtual int32_t Permit() = 0;
    virtual int Confirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                        const Common::Error& error) = 0;
    virtual int LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                          const Common::Error& error) = 0;
    virtual void Message(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) = 0;
    virtual void Idle() = 0;
    virtual int Query(uint32_t diskNumber, const std::u16string& text, uint32_t flags) = 0;
    virtual std::u16string Lookup() = 0;
    virtual void Notify(uint64_t object, bool flag) = 0;
    virtual void ObjectNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) = 0;
    virtual uint64_t Command(uint32_t code) = 0;
    virtual void ErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode,
                             const Common::Error& error, uint8_t check) = 0;
    virtual int32_t StepNotice(int32_t done, int32_t all, int32_t processedLow, int32_t processedHigh,
                               int32_t savedLow, int32_t savedHigh, int32_t dedupLow, int32_t dedupHigh) = 0;
    virtual bool ApproveOperation(uint32_t counter, uint32_t storedLow, uint32_t storedHigh, uint32_t newPair[2]) = 0;
    virtual void ReleaseOperation(uint32_t serial) = 0;
    virtual void PrepareOperation(uint32_t counter, uint32_t stored[2], uint32_t newCopy[2], uint32_t newPair[2],
                                  uint64_t* result) = 0;
};

// An engine callback: a handler that registers itself at the callback
// controller and may pass its events on to a target.  Its handler part is
// the one that stands for it in type-erased references.
class Callback : public CallbackHandler, public Processor::RebootHandler {
public:
    static constexpr uint32_t kInterfaceId = 0x92070464;
    using Bases = Processor::InterfaceBases<CallbackHandler, Processor::RebootHandler>;
    using Primary = CallbackHandler;
    // Both parents are interfaces: the object's query answers through either.
    using CallbackHandler::GetMetaClass;
    using CallbackHandler::QueryInterface;

    virtual void Attach() = 0;
    virtual void Detach() = 0;
    virtual bool IsAttached() = 0;
    // The interface's own target operations keep no target.
    virtual void SetTarget(CallbackHandler*) {}
    virtual Processor::AutoRef<CallbackHandler> GetTarget() { return Processor::AutoRef<CallbackHandler>(); }
};

// Forwards every event to its target, to which it is weakly bound: the
// delegator never keeps its target alive, and once the target is destroyed
// the events answer fixed defaults.  Objects that handle some events
// themselves derive from it.  Its callback face is a virtual base, so an
// object that also offers the callback through another interface has one.
class CallbackDelegator : public virtual Callback {
public:
    explicit CallbackDelegator(CallbackHandler* target = nullptr);
    ~CallbackDelegator() override;

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

    // The reboot request goes to the target's reboot handler face.
    void RequestReboot() override;

    int32_t Poll() override;
    int32_t Permit() override;
    int Confirm(uint32_t diskNumber, uint32_t operation, uint64_t sector, uint32_t ownerId,
                const Common::Error& error) override;
    int LockError(uint32_t objectId, uint32_t flags, const std::vector<std::u16string>& openFiles,
                  const Common::Error& error) override;
    void Message(uint32_t objectId, uint32_t done, uint32_t total, uint32_t running) override;
    void Idle() override;
    int Query(uint32_t diskNumber, const std::u16string& text, uint32_t flags) override;
    std::u16string Lookup() override;
    void Notify(uint64_t object, bool flag) override;
    void ObjectNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) override;
    uint64_t Command(uint32_t code) override;
    void ErrorNotice(uint32_t errorWord, uint32_t objectId, uint32_t operationCode, const Common::Error& error,
                     uint8_t check) override;
    int32_t StepNotice(int32_t done, int32_t all, int32_t processedLow, int32_t processedHigh, int32_t savedLow,
                       int32_t savedHigh, int32_t dedupLow, int32_t dedupHigh) override;
    bool ApproveOperation(uint32_t counter, uint32_t storedLow, uint32_t storedHigh, uint32_t newPair[2]) override;
    void ReleaseOperation(uint32_t serial) override;
    void PrepareOperation(uint32_t counter, uint32_t stored[2], uint32_t newCopy[2], uint32_t newPair[2],
                          uint64_t* result) override;

    // Registration of this object's handler face at the controller.
    void Attach() override;
    void Detach() override;
    // Creates no controller.
    bool IsAttached() override;
    // Null unbinds.
    void SetTarget(CallbackHandler* target) override;
    // Null when unbound or when the target has been destroyed.
    Processor::AutoRef<CallbackHandler> GetTarget() override;

    CallbackHandler* AsHandler() { return static_cast<CallbackHandler*>(this); }

private:
    Processor::MemberRefPtr<CallbackHandler, Processor::GC::kWeakEdge> target_;
};

}  // namespace DaProcessor

namespace Operations {

using DaProcessor::CallbackDelegator;
using DaProcessor::CallbackHandler;

class CallbackController : public std::enable_shared_from_this<CallbackController> {
public:
    CallbackController() = default;
    // Writes the saved engine functions back when they were ever saved.
    ~CallbackController();
    CallbackController(const CallbackController&) = delete;
    CallbackController& operator=(const CallbackController&) = delete;

    // Makes the handler current; attaching an attached handler moves it to
    // the front.  The first attach of an empty list takes the slots over.
    void AttachHandler(const Processor::AutoRef<CallbackHandler>& handler);
    // Ignored for a handler that is not attached; the detach that empties
    // the list writes the saved slots back.
    void DetachHandler(const CallbackHandler* handler);
    bool IsHandlerAttached(const CallbackHandler* handler) const;
    Processor::AutoRef<CallbackHandler> CurrentHandler() const;
    bool IsHandlerListEmpty() const;
    size_t HandlerCount() const;

    void InstallEngineCallbacks();
    void RestoreEngineCallbacks();

private:
    struct Entry {
        Processor::AutoRef<CallbackHandler> handler;
        // Each entry keeps the controller alive.
        std::shared_ptr<CallbackController> controller;
    };

    std::vector<Entry> handlers_;   // front: the current handler
    EngineCallbackSlots saved_;
    bool everSaved_ = false;
};

// The process-wide controller.  Without creation: null until it was once
// requested with creation allowed.
std::shared_ptr<CallbackController> GetCallbackController(bool createAllowed);
// The controller's recursive lock (handler list and saved functions).
std::recursive_mutex& CallbackControllerLock();
// Test hook: forgets that the controller was ever requested.
void ResetCallbackControllerForTesting();

}  // namespace Operations
