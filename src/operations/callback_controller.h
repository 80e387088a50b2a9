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

namespace Operations {

class CallbackHandler {
public:
    virtual ~CallbackHandler() = default;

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
    // The reboot handler's one request.
    virtual void RequestReboot() = 0;
};

class CallbackController : public std::enable_shared_from_this<CallbackController> {
public:
    CallbackController() = default;
    // Writes the saved engine functions back when they were ever saved.
    ~CallbackController();
    CallbackController(const CallbackController&) = delete;
    CallbackController& operator=(const CallbackController&) = delete;

    // Makes the handler current; attaching an attached handler moves it to
    // the front.  The first attach of an empty list takes the slots over.
    void AttachHandler(const std::shared_ptr<CallbackHandler>& handler);
    // Ignored for a handler that is not attached; the detach that empties
    // the list writes the saved slots back.
    void DetachHandler(const CallbackHandler* handler);
    bool IsHandlerAttached(const CallbackHandler* handler) const;
    std::shared_ptr<CallbackHandler> CurrentHandler() const;
    bool IsHandlerListEmpty() const;
    size_t HandlerCount() const;

    void InstallEngineCallbacks();
    void RestoreEngineCallbacks();

private:
    struct Entry {
        std::shared_ptr<CallbackHandler> handler;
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

class CallbackDelegator : public CallbackHandler, public std::enable_shared_from_this<CallbackDelegator> {
public:
    explicit CallbackDelegator(const std::shared_ptr<CallbackHandler>& target = nullptr) : target_(target) {}

    void Attach();
    void Detach();
    bool IsAttached() const;
    void SetTarget(const std::shared_ptr<CallbackHandler>& target) { target_ = target; }
    std::shared_ptr<CallbackHandler> GetTarget() const { return target_.lock(); }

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
    void RequestReboot() override;

private:
    // Held weakly: the delegator never keeps its target alive.
    std::weak_ptr<CallbackHandler> target_;
};

}  // namespace Operations
