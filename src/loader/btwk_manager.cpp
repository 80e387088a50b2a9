/*
 * Switches the recovery launcher on or off, or finds out whether it is on, and hands failures back
 * as logged error values. Activate and Deactivate share Run and differ only in the mode and error
 * code they pass; GetState probes the boot menus and loader files instead. Both paths first create
 * an EngineBatch, which opens the partition engine if needed and holds deferred-commit mode until
 * the scope ends. The caster lets a holder of the component look up its manager interface by type
 * name.
 */
#include "loader/btwk_manager.h"

#include <typeinfo>

#include "common/message_catalog.h"
#include "common/sync.h"
#include "da_api/da_api.h"
#include "da_api/state/da_state.h"
#include "engine/change_notice.h"
#include "loader/engine_loader_machine.h"
#include "loader/engine_recovery_host.h"
#include "loader/loader_functions_impl.h"
#include "loader/loader_probes.h"
#include "operations/activate_kvt_operation.h"
#include "operations/operational_context.h"
#include "processor/log.h"

#define WZT_SOURCE_ID 0x00B11101

namespace Common {

DynamicCasterImpl::DynamicCasterImpl() { Register(typeid(DynamicCaster*).name(), static_cast<DynamicCaster*>(this)); }

// The map is keyed by string, so lookup compares the characters of the name, not its address. The
// face must already be converted to the named interface type, because void* allows no later
// adjustment, and the receiver must cast it back to that same type.
void DynamicCasterImpl::Register(const char* type_name, void* face) {
    if (!type_name || !face) return;
    faces_[type_name] = face;
}

void* DynamicCasterImpl::Cast(const char* type_name) {
    if (!type_name) return nullptr;
    auto found = faces_.find(type_name);
    return found == faces_.end() ? nullptr : found->second;
}

}  // namespace Common

namespace BtwkManagement {

// Has external linkage only because the header declares it extern first; a const array at
// namespace scope would otherwise be local to this file.
const char16_t kLauncherComponentId[] = u"7E2F0537_E793_4461_B7B6_73A47574E9C1";

namespace {

constexpr uint32_t kMsgActivateFailed = 89;
constexpr uint32_t kMsgDeactivateFailed = 90;
constexpr uint32_t kMsgStateFailed = 91;
constexpr uint32_t kMsgInternal = 92;
constexpr int32_t kCmdDeferLevel = 176;
constexpr int32_t kCmdDeferFacility = 175;
constexpr int32_t kQueryDeferFacility = 175;
constexpr int32_t kQueryComputer = 48;
constexpr uint32_t kOpenBase = 0x1810;
constexpr uint32_t kOpenOther = 0x1A10;
constexpr uint32_t kOpenDeferredStart = 0x2000;
constexpr uint32_t kOperationProgressId = 100;
constexpr uint32_t kComplete = 100;

Common::RecursiveMutex g_engine_open_lock;

// Sites 1 to 3 belong to Run and 4 to GetState, so the site number in an error leads to one throw.
Common::Error MakeManagerError(uint32_t site, uint32_t code, uint32_t message) {
    return Common::Error(site, WZT_SOURCE_ID, code, Common::MessageText(message));
}

}  // namespace

bool OpenEngineForLoader(bool base, bool deferred_start) {
    if (DaApi::Module().open) return false;
    DaApi::DaApiRegisterResizers();
    DaApi::DaApiRegisterExtraResizers();
    // With both arguments true, as EngineBatch passes them, the flags are 0x1810 | 0x2000 =
    // 0x3810.
    uint32_t flags = base ? kOpenBase : kOpenOther;
    if (deferred_start) flags |= kOpenDeferredStart;
    DaApi::DaApiInit(flags, 0);
    if (DaApi::DaApiQuery(kQueryDeferFacility) == 0) DaApi::DaApiCommand(kCmdDeferFacility, 1, 0);
    return true;
}

EngineBatch::EngineBatch() {
    // Covers the open test and the opening together, so two batches cannot both find the engine
    // closed. It is released when construction ends, not held for the life of the batch.
    Common::RecursiveMutexGuard guard(g_engine_open_lock);
    const bool was_open = DaApi::Module().open != 0;
    // An engine that is already open gets one temporary level. The bracket gives it back even if a
    // later step throws, and otherwise only after SetBatchMode(true), still under the lock, since
    // locals are destroyed in reverse order.
    if (was_open) DaApi::DaApiCommand(kCmdDeferLevel, 1, 0);
    struct LeaveBracket {
        bool active;
        ~LeaveBracket() {
            if (active) DaApi::DaApiCommand(kCmdDeferLevel, 0, 0);
        }
    } bracket{was_open};
    (void)OpenEngineForLoader(true, true);
    Engine::SetBatchMode(true);
}

EngineBatch::~EngineBatch() { Engine::SetBatchMode(false); }

BtwkManagerImpl::BtwkManagerImpl() : BtwkManagerImpl(Core::GetOperationalContextAccessor()) {}

BtwkManagerImpl::BtwkManagerImpl(Core::OperationalContextAccessor& progress_context)
    : progress_context_(&progress_context) {
    Register(typeid(BtwkManager*).name(), static_cast<BtwkManager*>(this));
}

void ReportProgressComplete(Core::OperationalContextAccessor& context) {
    Processor::AutoRef<Progress::ProgressCallback> progress =
        Operations::CreateProgressCallback(kOperationProgressId, context);
    // The context's answer (a stop request) comes after the work is done.
    (void)progress->UpdateProgress(int32_t(kComplete), Processor::String());
}

const std::string& BtwkManagerImpl::ComponentName() const {
    static const std::string name = "BtwkManager";
    return name;
}

// The failure code also selects the message: kErrActivate gives 89, anything else 90. Exceptions
// other than Common::Error pass on to the caller.
Common::Error BtwkManagerImpl::Run(uint32_t mode, uint32_t failure) {
    const uint32_t failure_message = failure == kErrActivate ? kMsgActivateFailed : kMsgDeactivateFailed;
    try {
        EngineBatch batch;
        LoaderActivator::InstallEngineLoaderFunctions();
        // Declared after the batch, so the operation is released before deferred-commit mode is
        // left.
        Processor::AutoRef<Parvell::ActivateKVTOperation> operation = Parvell::CreateActivateKVTOperation();
        if (!operation) throw MakeManagerError(1, kErrNoOperation, kMsgInternal);
        // The cast keeps the bits: kDeactivateMode, 0x80000001, arrives as -2147483647.
        operation->SetMode(int32_t(mode));
        operation->SetComponentId(Processor::String(kLauncherComponentId));
        if (!operation->Prepare(nullptr)) throw MakeManagerError(2, failure, failure_message);
        if (operation->Run(nullptr) != 0) throw MakeManagerError(3, failure, failure_message);
        ReportProgressComplete(*progress_context_);
        return Common::Error();
    } catch (const Common::Error& error) {
        Processor::Log(1, error);
        return error;
    }
}

Common::Error BtwkManagerImpl::Deactivate() { return Run(kDeactivateMode, kErrDeactivate); }

Common::Error BtwkManagerImpl::Activate() { return Run(kActivateMode, kErrActivate); }

Common::Error BtwkManagerImpl::GetState(LauncherState& state) {
    // Set first, so a failed query leaves kNoAnswer and not the caller's old value.
    state = LauncherState::kNoAnswer;
    try {
        EngineBatch batch;
        if (DaApi::DaApiQuery(kQueryComputer) == 0 || !LoaderActivator::EngineLoaderMachine::HasDisks())
            throw MakeManagerError(4, kErrState, kMsgStateFailed);
        LoaderActivator::EngineLoaderMachine machine;
        LoaderActivator::EngineRecoveryHost host;
        const bool grub = LoaderActivator::DetectGrubBootLoader(machine, false);
        // Either sign is enough for kActive; the loader files are looked at only when the menu
        // query answers false.
        if (LoaderActivator::UpdateGrubMenus(LoaderActivator::GrubMenuMode::kQuery, nullptr, grub, host.GrubMenus()) ||
            LoaderActivator::HasLoaderFiles(machine, uint32_t(LoaderActivator::LoaderFilesQuery::kBackupMarker)))
            state = LauncherState::kActive;
        else
            state = LauncherState::kInactive;
        return Common::Error();
    } catch (const Common::Error& error) {
        Processor::Log(1, error);
        return error;
    }
}

std::shared_ptr<BtwkManager> CreateBtwkManager() { return std::make_shared<BtwkManagerImpl>(); }

}  // namespace BtwkManagement
