// The start-up of the Windows dynamic-disk service and its requests: the
// process-wide state, the callbacks the library calls, the enumerations
// of its objects.
//
// Two threads meet here: the engine's, which sends requests and polls for
// their completion, and the library's (its configuration thread and its
// completion callbacks).  They share only the atomic flags of LdmWinApi.
#define WZT_SOURCE_ID 0x5D1C0342
#include "fdisk/ldm/ldm_win_api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_disk.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_service.h"
#include "fdisk/ldm/sys_info.h"
#include "fdisk/stage.h"

namespace Fdisk {



namespace {

// Not owned: only the pointer is stored, so the object must outlive its use here. Null selects the
// live service.
LdmWinService* g_service = nullptr;

// Polls a flag the library's side sets, every 100 ms, without a time-out.
void WaitFor(const std::atomic<uint8_t>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The completion callback the block carries (its low half in a 64-bit
// process), called by the library's side.
void LDM_WIN_CALL RequestCompleteEntry(LdmWinWord context, LdmWinWord status, LdmWinWord result) {
    // The completion goes to the single process-wide instance; the context word is passed on, but
    // OnRequestComplete does not use it.
    LdmWinApi::Instance().OnRequestComplete(context, uint32_t(status), result);
}

Common::Error NotAvailable(uint32_t site) {
    return Fdisk::Error(site, uint32_t(WZT_SOURCE_ID), 0x109054, u"LDM API is not available.");
}

}  // namespace

// Forgets the start-up and the root group, which belong to the earlier service. It must not run
// while a request is outstanding, because OnRequestComplete calls through `service`, which is null
// from here until the next LdmWinInit.
void SetLdmWinService(LdmWinService* service) {
    g_service = service;
    LdmWinApi& api = LdmWinApi::Instance();
    api.started = false;
    api.service = nullptr;
    api.rootGroup = Common::Layout::ByteView();
    api.rootGroupId = 0;
}

LdmWinService& CurrentLdmWinService() { return g_service ? *g_service : LiveLdmWinService(); }

LdmWinApi& LdmWinApi::Instance() {
    // Made on first use and never destroyed: the library's threads may call
    // back until the process ends.
    static LdmWinApi* api = new LdmWinApi();
    return *api;
}

uint64_t CurrentFileTime() { return SysInfo::GetSystemTime(); }

// Completes the block with opcode and callback, submits it and holds the calling thread until
// OnRequestComplete raises the flag. One flag and one status serve all requests, so a second
// request must not be sent before the first has completed.
uint32_t LdmWinApi::Request(uint32_t opcode, LdmWinBlock& block) {
    block.Put32(8, opcode);
    block.Put32(12, uint32_t(reinterpret_cast<uintptr_t>(&RequestCompleteEntry)));
    LdmLog("LdmWinApi::Request(): start, OPCODE=%x, address=%x", opcode, block.Address());
    // Cleared before Submit, since the completion may arrive before Submit returns; clearing it
    // later could wipe out that signal and leave the wait without an end.
    requestDone = 0;
    service->Submit(opcode, block);
    LdmLog("LdmWinApi::Request(): wait for task completion");
    WaitFor(requestDone);
    // OnRequestComplete stores the status before it raises the flag, so the value read here is
    // that of the completed request.
    const uint32_t status = requestStatus.load();
    LdmLog(status == 0 ? "LdmWinApi::Request(): success complete" : "LdmWinApi::Request(): complete with failed code");
    return status;
}

void LdmWinApi::LockConfig() {
    LdmLog("WE LOCK LDM CONFIG");
    service->LockConfig();
}

void LdmWinApi::UnlockConfig() {
    LdmLog("WE UNLOCK LDM CONFIG");
    service->UnlockConfig();
}

// Both remembered fields are overwritten on every call, so a lookup that finds nothing leaves an
// empty view and id 0, not the earlier group.
Common::Layout::ByteView LdmWinApi::GetRootDga() {
    Common::Layout::ByteView group = service->RootGroup();
    if (group.Empty()) {
        LdmLog("GetRootDga: *********** FIRST ATTEMPT FAILED ****************");
        DgaIterator groups(*service);
        group = groups.Next();
        if (group.Empty()) LdmLog("GetRootDga: ***************** ROOT DGA FAILED ****************");
    }
    rootGroup = group;
    // The id is the 64-bit value at byte 200 of the group object; a view that does not hold it
    // gives 0.
    rootGroupId = group.Le64At(200).value_or(0);
    return group;
}

// Looks the group up again each time instead of trusting the remembered id, so `service` must
// already be set.
uint64_t LdmWinApi::GetRootDgaId() {
    GetRootDga();
    return rootGroupId;
}

Common::Layout::ByteView LdmWinApi::FindDiskGroup(const std::string& name) { return service->FindGroup(name); }

void LdmWinApi::RescanDisks() {
    LdmWinRequest request;
    request.opcode = kLdmWinRescanDisks;
    request.startUp = true;
    // The block takes its event from `service`, so the rescan can run only after LdmWinInit has
    // set that pointer.
    LdmWinBlock block = BuildLdmWinBlock(request, CurrentFileTime(), [this] { return service->NewEvent(); });
    (void)Request(kLdmWinRescanDisks, block);   // its status is not used
}

void LdmWinApi::ConfigThread() {
    configReady = 0;
    service->CreateConfigThread(*this);
    LdmLog("***** cs_create_config_thread() returned");
    // Parked until the process ends: the library may still call back.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing notifies this condition; the loop puts the thread back to sleep after a spurious
    // wake-up, which would otherwise let the thread end.
    for (;;) never.wait(lock);
}

void LdmWinApi::OnConfigStatus(uint32_t status, uint32_t value) {
    LdmLog("**** LDM ***: CONFIG STATUS = %d/%d", int(status), int(value));
    // Only the pair 4/4 releases the wait in LdmWinInit; other reports are just logged.
    if (status == 4 && value == 4) configReady = 1;
}
void LdmWinApi::OnNewDiskGroup() { LdmLog("**** LDM ****: New Disk Group"); }
void LdmWinApi::OnRemoveDiskGroup() { LdmLog("**** LDM ****: Remove Disk Group"); }
void LdmWinApi::OnDgUpdateStart() { LdmLog("**** LDM ****: Dg Update Start"); }
void LdmWinApi::OnDgUpdateFinish() { LdmLog("**** LDM ****: Dg Update Finish"); }
void LdmWinApi::OnNewEvent(uint32_t event) { LdmLog("**** LDM ****: New Event = %x", event); }
void LdmWinApi::OnLogVoldMsg(const char* text) {
    LdmLog("**** LDM ****: S_LogVoldMsg");
    if (text) LdmLog("%s", text);
}
void LdmWinApi::OnTaskStatus(Common::Layout::ByteView task) {
    // A field that the task view is too short to hold is logged as 0.
    LdmLog("**** LDM ****: Task status %d/%d", int(task.Le32At(24).value_or(0)), int(task.Le32At(16).value_or(0)));
}
void LdmWinApi::OnTaskCompletion(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    LdmLog("**** LDM ****: Task completion %x:%x:%x:%x", a, b, c, d);
    taskCompleted = 1;
}
void LdmWinApi::OnRescanForDeviceChanges() { LdmLog("**** LDM ****: PmDoRescanForDeviceChanges()"); }
void LdmWinApi::OnNoWork() {
    LdmLog("*** LDM ***: NO WORK");
    // Having no work also counts as ready; without this, LdmWinInit would keep polling if the pair
    // 4/4 is not reported.
    configReady = 1;
}
void LdmWinApi::OnRequestComplete(LdmWinWord, uint32_t status, LdmWinWord result) {
    requestStatus = status;
    // The result goes back to the library before the flag is raised, so it is released by the time
    // Request returns; 0 means there is nothing to release.
    if (result) service->ReleaseResult(result);
    LdmLog("**** LDM ****: Request callback status = %d", int(status));
    requestDone = 1;   // last: the engine's thread goes on once it sees it
}

// The cursor is started here, so Next can follow at once. The service is held by reference and
// must outlive the iterator.
DgaIterator::DgaIterator(LdmWinService& service) : service_(service) { service_.StartGroups(cursor_); }

Common::Layout::ByteView DgaIterator::Next() {
    if (end_) return Common::Layout::ByteView();
    Common::Layout::ByteView group = service_.NextGroup(cursor_);
    end_ = group.Empty();
    return group;
}

DgObjectIterator::DgObjectIterator(LdmWinService& service, Common::Layout::ByteView group) : service_(service) {
    service_.StartObjects(group, cursor_);
}

LdmWinElement DgObjectIterator::Next() {
    if (end_) return LdmWinElement();
    LdmWinElement element = service_.NextObject(cursor_);
    // Null looks at the element view alone, so an object whose header or data is missing does not
    // end the walk.
    end_ = element.Null();
    return element;
}

DmDiskIterator::DmDiskIterator(LdmWinService& service) : service_(service) { service_.StartDisks(cursor_); }

LdmWinElement DmDiskIterator::Next() {
    if (end_) return LdmWinElement();
    LdmWinElement element = service_.NextDisk(cursor_);
    end_ = element.Null();
    return element;
}

Common::Error LdmWinInit() {
    LdmLog("LdmWinInit: Create signleton");
    LdmWinApi& api = LdmWinApi::Instance();
    LdmWinService& service = CurrentLdmWinService();
    // The configuration thread and the interface table of an earlier
    // start-up serve on: another thread would only park beside the first,
    // and patching again would keep the hook as the "original" function.
    if (api.started && api.service == &service) {
        LdmLog("LdmWinInit: Configuration thread is running");
        return Common::Error();
    }
    // Set before the first step: a failure leaves `started` false, so the next call runs the whole
    // sequence again, while the callbacks and the rescan below already need `service`.
    api.started = false;
    api.service = &service;
    LdmLog("LdmWinInit: Start DM service");
    if (!service.LoadDmService()) return NotAvailable(1);
    LdmLog("LdmWinInit: Load API interface");
    if (!service.LoadApiInterface()) return NotAvailable(2);
    // The hook goes in before the configuration thread starts and comes out after the rescan and
    // the root lookup, so it covers the library's work during start-up.
    if (!service.PatchImport()) return NotAvailable(3);
    LdmLog("LdmWinInit: Create Configuration thread");
    // Cleared before the thread exists, so that a 1 left by an earlier start-up cannot end the
    // wait below too soon.
    api.configReady = 0;
    if (!service.StartConfigThread(api)) {
        service.RestoreImport();
        return NotAvailable(4);
    }
    LdmLog("LdmWinInit: Wait for LDM config thread ready....");
    WaitFor(api.configReady);
    // The rescan completes before the root group is looked up, so the lookup sees the service's
    // state after it.
    api.RescanDisks();
    LdmLog("LdmWinInit: Initialization complete");
    api.GetRootDga();
    service.RestoreImport();
    api.started = true;
    return Common::Error();
}

LdmWinWord LdmImportHookCall(const std::function<LdmWinWord(LdmWinWord, LdmWinWord, LdmWinWord)>& kept,
                             LdmWinWord a, LdmWinWord b, LdmWinWord c) {
    const LdmWinWord first = kept(a, b, c);
    if (first == 0) return first;
    // Example: with b = 0x1000 and a first result of 5, the second call passes 0x100000 in place
    // of 0x1000. Its result is final, whether 0 or not; there is no third call.
    return kept(a, 0x100000, c);
}

// Both words must be non-zero: 6 and 1 give slot 16, while 6 and 0 give slot 1.
uint32_t LdmImportSlot(uint16_t osMajor, uint16_t osMinor) { return osMajor != 0 && osMinor != 0 ? 16 : 1; }

std::string LdmHarddiskName(const LdmDisk& disk) {
    if (!disk.engineDisk) return std::string();
    unsigned int number = 0;
    try {
        // A missing number reads as 0, which is turned into an empty name below before the
        // subtraction could wrap around.
        number = disk.engineDisk->GetProperties().GetOr<unsigned int>("DiskNumber", 0);
    } catch (const Common::Error&) {
        return std::string();
    }
    // The engine counts disks from 1, Windows from 0.
    if (number == 0) return std::string();
    // Example: DiskNumber 1 becomes "Harddisk0" and 3 becomes "Harddisk2".
    return "Harddisk" + std::to_string(number - 1);
}

LdmDisk* LdmFindDiskByHarddiskName(const LdmComputer& computer, const std::string& name) {
    for (LdmDisk* disk : computer.disks) {
        const std::string own = LdmHarddiskName(*disk);
        // Disks without a readable number have an empty name; leaving them out keeps an empty
        // search name from matching one of them.
        if (!own.empty() && own == name) return disk;
    }
    return nullptr;
}

// Follows each sub-disk on the disk up to its plex and then to its volume, by record id. A chain
// with a missing plex or volume is passed over, and one redundant volume is enough for true.
bool LdmIsRedundantDisk(const LdmDgAccess& group, const LdmDisk& disk) {
    for (const auto& record : group.records) {
        if (record->kind != kLdmRecordSubdisk || record->subdisk.diskRid != disk.rid) continue;
        const LdmRecord* plex = group.FindRecordByRid(record->subdisk.plexRid);
        const LdmRecord* volume = plex ? group.FindRecordByRid(plex->plex.parent) : nullptr;
        // Example: a volume with two children counts as redundant, one with a single child does
        // not, unless its type code is 4.
        if (volume && (volume->volume.numChild != 1 || volume->volume.volTypeCode == 4)) return true;
    }
    return false;
}

// Only a failed start-up is returned as an error; a disk that cannot be reactivated is logged and
// keeps its stalled type.
Common::Error LdmWinInitExt(LdmComputer& computer) {
    Common::Error started = LdmWinInit();
    if (!started.IsEmpty()) return started;
    // Done before the loop below, because the redundancy test reads the groups' records.
    for (LdmDgAccess* group : computer.groups) group->SynchronizeWinAndRawLdm();
    LdmLog("LdmWinInitExt: Reactivate Stalled disks");
    for (LdmDisk* disk : computer.disks) {
        if (disk->type != kLdmDiskStalled || !disk->group) continue;
        if (LdmIsRedundantDisk(*disk->group, *disk)) {
            LdmLog("LdmWinInitExt: Redundant disk - skip reactivation");
            continue;
        }
        LdmLog("LdmWinInitExt: Non-Redundant stalled disk - try to reactivate");
        Common::Error e = disk->group->WinReactivateDisk(*disk);
        if (e.IsEmpty()) {
            LdmLog("LdmWinInitExt: Stalled Disk Reactivation success");
            // Brings the group's records up to date after the reactivation, so that later disks of
            // the same group are judged by the new state.
            disk->group->SynchronizeWinAndRawLdm();
            disk->type = kLdmDiskDynamic;
        } else {
            LdmLog("LdmWinInitExt: Stalled Disk Reactivation failed");
            Common::DropError(e);   // the next stalled disk is tried
        }
    }
    return Common::Error();
}

}  // namespace Fdisk
