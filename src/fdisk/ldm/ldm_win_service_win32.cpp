// The live service: the "dmio" service is made to run, the configuration
// library "dmconfig.dll" is loaded, its export "cs_get_api_calls" fills the
// interface table, and every entry is called through that table.  The
// callbacks the library calls are plain functions of this file that hand
// over to LdmWinApi.  While the configuration thread starts, one of the
// library's imports from "ntdll.dll" goes through a hook that retries a
// failed call once with 0x100000 as its second argument.
#include <windows.h>

#include <atomic>
#include <cstring>

#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_service.h"

namespace Fdisk {

namespace {

using Entry0 = LdmWinWord(LDM_WIN_CALL*)();
using Entry1 = LdmWinWord(LDM_WIN_CALL*)(LdmWinWord);
using Entry2 = LdmWinWord(LDM_WIN_CALL*)(LdmWinWord, LdmWinWord);
using Entry3 = LdmWinWord(LDM_WIN_CALL*)(LdmWinWord, LdmWinWord, LdmWinWord);
using GetApiCalls = void(LDM_WIN_CALL*)(LdmWinInterfaceTable*);

// ---- the callbacks the configuration thread registers ----
void LDM_WIN_CALL OnConfigStatus(LdmWinWord status, LdmWinWord value) {
    LdmWinApi::Instance().OnConfigStatus(uint32_t(status), uint32_t(value));
}
// The unused parameters have to stay: in a 32-bit build the __stdcall callee takes its own
// arguments off the stack, so a callback with too few or too many words would leave the library's
// stack pointer wrong on return.
void LDM_WIN_CALL OnNewDiskGroup(LdmWinWord) { LdmWinApi::Instance().OnNewDiskGroup(); }
void LDM_WIN_CALL OnRemoveDiskGroup(LdmWinWord, LdmWinWord) { LdmWinApi::Instance().OnRemoveDiskGroup(); }
void LDM_WIN_CALL OnDgUpdateStart(LdmWinWord, LdmWinWord, LdmWinWord) { LdmWinApi::Instance().OnDgUpdateStart(); }
void LDM_WIN_CALL OnDgUpdateFinish(LdmWinWord, LdmWinWord, LdmWinWord, LdmWinWord) {
    LdmWinApi::Instance().OnDgUpdateFinish();
}
void LDM_WIN_CALL OnNewEvent(LdmWinWord event) { LdmWinApi::Instance().OnNewEvent(uint32_t(event)); }
void LDM_WIN_CALL OnLogVoldMsg(LdmWinWord, LdmWinWord, LdmWinWord text) {
    LdmWinApi::Instance().OnLogVoldMsg(reinterpret_cast<const char*>(text));
}
void LDM_WIN_CALL OnTaskStatus(LdmWinWord task) {
    // The two words read lie within the record's first 28 bytes.
    LdmWinApi::Instance().OnTaskStatus(Common::Layout::ByteView(reinterpret_cast<const void*>(task), 28));
}
void LDM_WIN_CALL OnTaskCompletion(LdmWinWord a, LdmWinWord b, LdmWinWord c, LdmWinWord d) {
    LdmWinApi::Instance().OnTaskCompletion(uint32_t(a), uint32_t(b), uint32_t(c), uint32_t(d));
}
void LDM_WIN_CALL OnRescanForDeviceChanges() { LdmWinApi::Instance().OnRescanForDeviceChanges(); }
void LDM_WIN_CALL OnNoWork() { LdmWinApi::Instance().OnNoWork(); }

template <typename Function>
LdmWinWord Word(Function function) {
    return reinterpret_cast<LdmWinWord>(function);
}

// The import the hook stands for while it is installed.
std::atomic<LdmWinWord> g_keptImport{0};

// Takes the same three words as the import it stands for. The kept address is read afresh on each
// call and wrapped in a lambda, so LdmImportHookCall can make the real call, and repeat it,
// without knowing where it lives.
LdmWinWord LDM_WIN_CALL ImportHook(LdmWinWord a, LdmWinWord b, LdmWinWord c) {
    const auto kept = reinterpret_cast<Entry3>(g_keptImport.load());
    return LdmImportHookCall([kept](LdmWinWord x, LdmWinWord y, LdmWinWord z) { return kept(x, y, z); }, a, b, c);
}

// The thread parameter is the LdmWinApi that StartConfigThread was given; it is used by address,
// so it must outlive the thread.
DWORD WINAPI ConfigThreadMain(LPVOID api) {
    static_cast<LdmWinApi*>(api)->ConfigThread();
    return 0;
}

// Writes one word into a page of the library's image that may be read-only.
bool WriteSlot(LdmWinWord* slot, LdmWinWord value) {
    DWORD old = 0;
    // The old protection is saved here and put back after the write. When the page cannot be made
    // writable, nothing has been written and the slot keeps its value.
    if (!VirtualProtect(slot, sizeof value, PAGE_READWRITE, &old)) return false;
    std::memcpy(slot, &value, sizeof value);
    // VirtualProtect fails without a place for the previous protection, so the value is taken and
    // dropped.
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof value, old, &ignored);
    return true;
}

// LoadApiInterface must have succeeded before an entry is called: table_ starts as zeros, and Call
// jumps to the word it finds there without testing it. The patched slot, the callback table and
// the interface table are all kept here for the life of the process.
class LiveService : public LdmWinService {
public:
    bool LoadDmService() override {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open service manager");
            return false;
        }
        SC_HANDLE service = OpenServiceA(manager, "dmio", SERVICE_ALL_ACCESS);
        if (!service) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open DMIO service");
            CloseServiceHandle(manager);
            return false;
        }
        // From here on there is one way out, through the two CloseServiceHandle calls; a return
        // added in between would have to close both handles itself. Closing them does not stop the
        // service.
        SERVICE_STATUS status{};
        bool running = false;
        if (!QueryServiceStatus(service, &status)) {
            LdmLog("WIN_LDM_INIT: LoadDmService(): Can't open query DMIO service status");
        } else if (status.dwCurrentState == SERVICE_RUNNING) {
            running = true;
        } else if (StartServiceA(service, 0, nullptr)) {
            running = WaitWhileStarting(service, status);
            if (!running) LdmLog("WIN_LDM_INIT: LoadDmService(): failed to run DMIO service");
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return running;
    }

    bool LoadApiInterface() override {
        // The module handle is not kept and the library is not unloaded, because the addresses in
        // table_ point into it for as long as the service object is used.
        HMODULE library = LoadLibraryA("dmconfig.dll");
        if (!library) {
            LdmLog("WIN_LDM_INIT: LoadApiInterface(): Can't load DMCONFIG.DLL");
            return false;
        }
        const auto getApiCalls =
            reinterpret_cast<GetApiCalls>(reinterpret_cast<void*>(GetProcAddress(library, "cs_get_api_calls")));
        if (!getApiCalls) {
            LdmLog("WIN_LDM_INIT: LoadApiInterface(): Can't find export 'cs_get_api_calls' in DMCONFIG.DLL");
            return false;
        }
        // Clearing first means an entry the library does not fill reads as 0. That is what the
        // return below tests, for the configuration thread's entry only.
        table_ = LdmWinInterfaceTable{};
        getApiCalls(&table_);
        return table_.entry[kLdmEntryCreateConfigThread] != 0;
    }

    bool PatchImport() override {
        // A second patch would read the hook's own address out of the slot and keep it as the
        // original, and the hook would then call itself without end.
        if (slot_) return false;
        MEMORY_BASIC_INFORMATION region{};
        // No module handle is at hand, so the image is found from an address inside it: for a
        // loaded module, the allocation base of the region around any of its functions is the
        // address the image was loaded at.
        if (!VirtualQuery(reinterpret_cast<const void*>(table_.entry[kLdmEntryCreateConfigThread]), &region,
                          sizeof region) ||
            !region.AllocationBase)
            return false;
        const auto* base = static_cast<const uint8_t*>(region.AllocationBase);
        const std::optional<uint32_t> offset = LdmFindImportSlot(LdmLoadedImage(base), sizeof(LdmWinWord));
        if (!offset) return false;
        // The offset counts from the image base: with a base of 0x10000000 and an offset of
        // 0x2034, the slot is the word at 0x10002034.
        auto* slot = reinterpret_cast<LdmWinWord*>(const_cast<uint8_t*>(base) + *offset);
        LdmWinWord kept = 0;
        std::memcpy(&kept, slot, sizeof kept);
        // Must be stored before the slot is written. As soon as the slot holds the hook, a call on
        // another thread may go through it, and it would jump to address 0 if the original were
        // not yet kept.
        g_keptImport = kept;
        if (!WriteSlot(slot, Word(&ImportHook))) return false;
        slot_ = slot;
        return true;
    }

    void RestoreImport() override {
        if (!slot_) return;
        // slot_ is cleared only after a successful write, so after a failure the patch still
        // counts as installed and a later call tries again.
        if (WriteSlot(slot_, g_keptImport.load())) slot_ = nullptr;
    }

    bool StartConfigThread(LdmWinApi& api) override {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, &ConfigThreadMain, &api, 0, &id);
        if (!thread) return false;
        thread_ = thread;
        threadId_ = id;
        return true;
    }

    void CreateConfigThread(LdmWinApi&) override {
        // The table is a member and not a local, so its address stays valid after this method
        // returns, while the library goes on calling back. Callbacks not set below remain 0.
        callbacks_ = LdmWinCallbackTable{};
        callbacks_.At(kLdmCbConfigStatus) = Word(&OnConfigStatus);
        callbacks_.At(kLdmCbNewDiskGroup) = Word(&OnNewDiskGroup);
        callbacks_.At(kLdmCbRemoveDiskGroup) = Word(&OnRemoveDiskGroup);
        callbacks_.At(kLdmCbDgUpdateStart) = Word(&OnDgUpdateStart);
        callbacks_.At(kLdmCbDgUpdateFinish) = Word(&OnDgUpdateFinish);
        callbacks_.At(kLdmCbNewEvent) = Word(&OnNewEvent);
        callbacks_.At(kLdmCbLogVoldMsg) = Word(&OnLogVoldMsg);
        callbacks_.At(kLdmCbTaskStatus) = Word(&OnTaskStatus);
        callbacks_.At(kLdmCbTaskCompletion) = Word(&OnTaskCompletion);
        callbacks_.At(kLdmCbRescanForDeviceChanges) = Word(&OnRescanForDeviceChanges);
        // At() turns the 32-bit byte offset into an entry number: 68 / 4 = 17, the last of the 18
        // entries, in 32-bit and 64-bit builds alike.
        callbacks_.At(kLdmCbNoWork) = Word(&OnNoWork);
        Call(kLdmEntryCreateConfigThread, Word(&callbacks_), 0, 0);
    }

    void Submit(uint32_t opcode, LdmWinBlock& block) override {
        // The library is given the address of the caller's bytes, not a copy, so the block must
        // not move or be freed while the request still uses it.
        Call(kLdmEntrySubmit, opcode, Word(block.bytes.data()));
    }
    void ReleaseResult(LdmWinWord result) override { Call(kLdmEntryReleaseResult, result); }
    void LockConfig() override { Call(kLdmEntryLockConfig); }
    void UnlockConfig() override { Call(kLdmEntryUnlockConfig); }
    Common::Layout::ByteView RootGroup() override { return Group(Call(kLdmEntryRootGroup)); }
    Common::Layout::ByteView FindGroup(const std::string& name) override {
        return Group(Call(kLdmEntryFindGroup, Word(name.c_str())));
    }
    // The cursor's storage belongs to the caller. The library finds its place through that
    // address, so the same cursor must be passed to the start call and to each following
    // NextGroup; the object and disk walks work the same way.
    void StartGroups(Cursor& cursor) override { Call(kLdmEntryStartGroups, Word(cursor.data())); }
    Common::Layout::ByteView NextGroup(Cursor& cursor) override {
        return Group(Call(kLdmEntryNextGroup, Word(cursor.data())));
    }
    void StartObjects(Common::Layout::ByteView group, Cursor& cursor) override {
        // The view's own address is passed back as the group object, so it must be a view returned
        // by this service; a view of copied bytes would hand the library a foreign address.
        Call(kLdmEntryStartObjects, Word(group.Data()), Word(cursor.data()));
    }
    LdmWinElement NextObject(Cursor& cursor) override {
        return Element(Call(kLdmEntryNextObject, Word(cursor.data())), false);
    }
    void StartDisks(Cursor& cursor) override { Call(kLdmEntryStartDisks, Word(cursor.data())); }
    LdmWinElement NextDisk(Cursor& cursor) override {
        return Element(Call(kLdmEntryNextDisk, Word(cursor.data())), true);
    }
    uint32_t NewEvent() override {
        // Handles are small numbers, also in a 64-bit process.
        return uint32_t(reinterpret_cast<uintptr_t>(CreateEventA(nullptr, FALSE, FALSE, nullptr)));
    }

private:
    // Waits while the service starts: a tenth of its wait hint between
    // queries (1 to 10 seconds); given up when its check point stands still
    // for longer than the wait hint.
    static bool WaitWhileStarting(SC_HANDLE service, SERVICE_STATUS& status) {
        if (!QueryServiceStatus(service, &status)) return false;
        DWORD since = GetTickCount();
        DWORD checkPoint = status.dwCheckPoint;
        while (status.dwCurrentState == SERVICE_START_PENDING) {
            // A hint of 30000 ms gives a wait of 3000 ms; 5000 gives 500, raised to 1000; 200000
            // gives 20000, cut to 10000.
            DWORD wait = status.dwWaitHint / 10;
            if (wait < 1000) wait = 1000;
            if (wait > 10000) wait = 10000;
            Sleep(wait);
            if (!QueryServiceStatus(service, &status)) break;
            // Progress restarts the clock, so a slow start may take any length of time as long as
            // the check point keeps rising within each wait hint.
            if (status.dwCheckPoint > checkPoint) {
                checkPoint = status.dwCheckPoint;
                since = GetTickCount();
            } else if (GetTickCount() - since > status.dwWaitHint) {
                break;
            }
        }
        return status.dwCurrentState == SERVICE_RUNNING;
    }

    // The number of arguments picks the overload and with it the function type. It must match what
    // the entry expects, since in a 32-bit build the entry removes that many words from the stack.
    LdmWinWord Call(uint32_t entry) { return reinterpret_cast<Entry0>(table_.entry[entry])(); }
    LdmWinWord Call(uint32_t entry, LdmWinWord a) { return reinterpret_cast<Entry1>(table_.entry[entry])(a); }
    LdmWinWord Call(uint32_t entry, LdmWinWord a, LdmWinWord b) {
        return reinterpret_cast<Entry2>(table_.entry[entry])(a, b);
    }
    LdmWinWord Call(uint32_t entry, LdmWinWord a, LdmWinWord b, LdmWinWord c) {
        return reinterpret_cast<Entry3>(table_.entry[entry])(a, b, c);
    }

    static Common::Layout::ByteView Group(LdmWinWord object) {
        return Common::Layout::ByteView(reinterpret_cast<const void*>(object), kLdmGroupObjectBytes);
    }

    // An element as the library lays it out: the addresses of its name
    // header and its data are taken from it; the bytes read of each are
    // the ones its kind's fields need.
    static LdmWinElement Element(LdmWinWord address, bool serviceDisk) {
        LdmWinElement element;
        // A zero address gives an element with nothing set, which is how the library's end of a
        // walk reaches the iterating code.
        if (!address) return element;
        element.element = Common::Layout::ByteView(reinterpret_cast<const void*>(address), kLdmElementBytes);
        LdmWinWord header = 0, data = 0;
        // The addresses are copied out byte by byte because the data address lies at offset 164,
        // which is not a multiple of 8 and so not aligned for a 64-bit pointer.
        std::memcpy(&header, element.element.Data() + kLdmElementHeaderAt, sizeof header);
        std::memcpy(&data, element.element.Data() + kLdmElementDataAt, sizeof data);
        const uint32_t kind = element.element.Le16At(14).value_or(0) & 0xF;
        element.header = Common::Layout::ByteView(reinterpret_cast<const void*>(header), kLdmHeaderBytes);
        // Disks from the disk walk have a shorter data block, 96 bytes, than disk objects of a
        // group, 744 bytes. A kind outside 1 to 5 gets a size of 0, so none of its data is
        // exposed.
        element.data = Common::Layout::ByteView(reinterpret_cast<const void*>(data),
                                                serviceDisk ? kLdmDiskEnumDataBytes : LdmObjectDataBytes(kind));
        return element;
    }

    LdmWinInterfaceTable table_{};
    LdmWinCallbackTable callbacks_{};
    LdmWinWord* slot_ = nullptr;     // the patched import slot, while patched
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
};

}  // namespace

LdmWinService& LiveLdmWinService() {
    // Built on the first call and shared by all callers, which fits the single g_keptImport that
    // its patch relies on.
    static LiveService service;
    return service;
}

}  // namespace Fdisk
