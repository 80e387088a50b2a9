// The recovery-launcher manager: switches the boot-time recovery launcher
// on and off and tells whether it is on.  It opens the partition engine for
// loader work in deferred-commit mode, runs the hidden-partition operation
// in the right mode for the launcher's component and leaves the mode again,
// which commits every partition change in one go.  The engine stays open
// for the rest of the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"

namespace Core {
class OperationalContextAccessor;
}

namespace Common {

// Hands out an object's interfaces by the run-time name of the interface
// pointer type.
class DynamicCaster {
public:
    virtual ~DynamicCaster() = default;
    // The interface registered under `type_name`; null for a null or unknown name.
    virtual void* Cast(const char* type_name) = 0;
};

class DynamicCasterImpl : public virtual DynamicCaster {
public:
    DynamicCasterImpl();
    void* Cast(const char* type_name) override;

protected:
    // A null name or pointer is ignored; an existing entry is replaced.
    void Register(const char* type_name, void* face);

private:
    std::map<std::string, void*> faces_;
};

}  // namespace Common

namespace ComponentManagement {

class Component : public virtual Common::DynamicCasterImpl {
public:
    virtual uint32_t ComponentCode() const = 0;
    virtual const std::string& ComponentName() const = 0;
    virtual uint64_t Query1() const { return 1; }
    virtual uint64_t Query2() const { return 1; }
    virtual void Notify1() {}
    virtual void Notify2() {}
    virtual void Notify3() {}
};

}  // namespace ComponentManagement

namespace BtwkManagement {

enum ManagerErrorCode : uint32_t {
    kErrNoOperation = 0xE50001,      // "An internal error." (92)
    kErrActivate = 0xE50002,         // "Failed to activate Corvane Bootwick." (89)
    kErrDeactivate = 0xE50003,       // "Failed to deactivate Corvane Bootwick." (90)
    kErrState = 0xE50004,            // "Failed to obtain information about ... state of Corvane Bootwick." (91)
};

enum class LauncherState : uint32_t { kNoAnswer = 0, kInactive = 1, kActive = 2 };

constexpr uint32_t kDeactivateMode = 0x80000001;
constexpr uint32_t kActivateMode = 0x00000003;
extern const char16_t kLauncherComponentId[];   // "7E2F0537_E793_4461_B7B6_73A47574E9C1"

class BtwkManager {
public:
    virtual ~BtwkManager() = default;
    virtual Common::Error Activate() = 0;
    virtual Common::Error Deactivate() = 0;
    virtual Common::Error GetState(LauncherState& state) = 0;
};

class BtwkManagerImpl : public BtwkManager, public ComponentManagement::Component {
public:
    // The finished runs are reported to the process's operational context.
    BtwkManagerImpl();
    // ... or to the context of `progress_context` (not owned).
    explicit BtwkManagerImpl(Core::OperationalContextAccessor& progress_context);
    Common::Error Activate() override;
    Common::Error Deactivate() override;
    Common::Error GetState(LauncherState& state) override;
    uint32_t ComponentCode() const override { return 0xE5; }
    const std::string& ComponentName() const override;

private:
    Common::Error Run(uint32_t mode, uint32_t failure);
    Core::OperationalContextAccessor* progress_context_;
};

std::shared_ptr<BtwkManager> CreateBtwkManager();

// Tells the context that the hidden-partition operation has finished: a
// progress callback for the operation's progress id 100 reports 100 percent
// with an empty text.
void ReportProgressComplete(Core::OperationalContextAccessor& context);

// Opens the engine for loader work when it is not open yet (false: it was
// open, nothing done): the resizers registered, open flags 0x1810 (or 0x1A10
// without `base`) plus 0x2000 with `deferred_start`, and the deferred-commit
// facility switched on.
bool OpenEngineForLoader(bool base, bool deferred_start);

// One level of the engine's deferred-commit mode for the scope: leaving the
// outermost level commits the pending partition changes.
class EngineBatch {
public:
    EngineBatch();
    ~EngineBatch();
    EngineBatch(const EngineBatch&) = delete;
    EngineBatch& operator=(const EngineBatch&) = delete;
};

}  // namespace BtwkManagement
