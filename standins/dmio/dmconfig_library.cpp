// The stand-in as the configuration library "dmconfig.dll" itself: its
// export "cs_get_api_calls" fills the caller's interface table, and the
// entries the engine calls are served by the stand-in's service (its
// objects, statuses and call log).  Elements are handed out as the library
// lays them out: the addresses of their name header and their data stored
// in them.  A test reaches the service behind the table through the export
// "dmio_standin".
//
// A 64-bit caller's request blocks hold the low halves of addresses: the
// completion callback is found through the high half of the callbacks the
// configuration thread registered (both live in the caller's image).
#include <windows.h>

#include <cstring>
#include <deque>

#include "dmio_standin.h"

// Two functions of "ntdll.dll", imported by name.
extern "C" __declspec(dllimport) LONG WINAPI RtlGetVersion(OSVERSIONINFOW* version);
extern "C" __declspec(dllimport) ULONG WINAPI RtlNtStatusToDosError(LONG status);

namespace {

using Fdisk::LdmWinWord;

DmioStandin::Service& Standin() {
    static DmioStandin::Service* service = new DmioStandin::Service();
    return *service;
}

Fdisk::LdmWinCallbackTable g_callbacks{};
std::mutex g_copiesLock;
std::deque<std::vector<uint8_t>> g_copies;   // the elements and data handed out

// The word in this library's import slot that the caller's start-up patches.
LdmWinWord* ImportSlot() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&ImportSlot), &self))
        return nullptr;
    auto* base = reinterpret_cast<uint8_t*>(self);
    const std::optional<uint32_t> slot = Fdisk::LdmFindImportSlot(Fdisk::LdmLoadedImage(base), sizeof(void*));
    return slot ? reinterpret_cast<LdmWinWord*>(base + *slot) : nullptr;
}

LdmWinWord SlotValue() {
    LdmWinWord* slot = ImportSlot();
    return slot ? *slot : 0;
}

template <typename... Args>
void Callback(Fdisk::LdmWinCallbackOffset offset, Args... args) {
    const LdmWinWord function = g_callbacks.At(offset);
    if (function) reinterpret_cast<void(LDM_WIN_CALL*)(decltype(LdmWinWord(args))...)>(function)(LdmWinWord(args)...);
}

// A copy that stays put, large enough for what the caller reads.
uint8_t* Keep(Common::Layout::ByteView bytes, size_t least) {
    std::lock_guard<std::mutex> lock(g_copiesLock);
    g_copies.emplace_back(bytes.Data(), bytes.Data() + bytes.Size());
    if (g_copies.back().size() < least) g_copies.back().resize(least, 0);
    return g_copies.back().data();
}

LdmWinWord Publish(const Fdisk::LdmWinElement& view, size_t dataBytes) {
    if (view.Null()) return 0;
    uint8_t* element = Keep(view.element, Fdisk::kLdmElementBytes);
    const LdmWinWord header = Fdisk::LdmWinWord(Keep(view.header, Fdisk::kLdmHeaderBytes));
    const LdmWinWord data = view.data.Empty() ? 0 : Fdisk::LdmWinWord(Keep(view.data, dataBytes));
    std::memcpy(element + Fdisk::kLdmElementHeaderAt, &header, sizeof header);
    std::memcpy(element + Fdisk::kLdmElementDataAt, &data, sizeof data);
    return LdmWinWord(element);
}

LdmWinWord Object(Common::Layout::ByteView object) { return object.Empty() ? 0 : LdmWinWord(object.Data()); }

Fdisk::LdmWinService::Cursor& CursorAt(LdmWinWord cursor) {
    return *reinterpret_cast<Fdisk::LdmWinService::Cursor*>(cursor);
}

// The bytes of a request block: the size its opcode's block has (the
// start-up's rescan block for opcode 16).
size_t BlockBytes(uint32_t opcode, const uint8_t* block) {
    Fdisk::LdmWinRequest request;
    request.opcode = opcode;
    request.startUp = true;
    uint32_t count = 0;
    const uint32_t countAt = opcode == Fdisk::kLdmWinCreateVolume ? 80
                             : opcode == Fdisk::kLdmWinAddMirror  ? 40
                             : opcode == Fdisk::kLdmWinGrowVolume ? 48
                                                                   : 0;
    if (countAt) std::memcpy(&count, block + countAt, sizeof count);
    request.pairs.resize(count > 32 ? 32 : count);
    return Fdisk::BuildLdmWinBlock(request, 0, [] { return 0u; }).bytes.size();
}

// ---- the interface table ----
LdmWinWord LDM_WIN_CALL CreateConfigThread(LdmWinWord callbacks, LdmWinWord, LdmWinWord) {
    std::memcpy(&g_callbacks, reinterpret_cast<const void*>(callbacks), sizeof g_callbacks);
    Standin().slotAtThread = SlotValue();
    ++Standin().threads;
    // Not ready yet, then ready: the start-up waits for the second report.
    Callback(Fdisk::kLdmCbConfigStatus, 4, 3);
    Callback(Fdisk::kLdmCbNoWork);
    return 0;
}

LdmWinWord LDM_WIN_CALL Submit(LdmWinWord opcode, LdmWinWord address) {
    const auto* raw = reinterpret_cast<const uint8_t*>(address);
    Fdisk::LdmWinBlock block;
    block.bytes.assign(raw, raw + BlockBytes(uint32_t(opcode), raw));
    DmioStandin::Service& service = Standin();
    const uint32_t status = service.Carry(uint32_t(opcode), block, uint32_t(address));
    // Addresses in the block are counted from its own (low) address.
    const LdmWinWord context = address + LdmWinWord(uint32_t(block.Le32(16) - uint32_t(address)));
    const LdmWinWord high = g_callbacks.At(Fdisk::kLdmCbNoWork) & ~LdmWinWord(0xFFFFFFFFu);
    const auto complete = reinterpret_cast<Fdisk::LdmWinCompletion>(high | block.Le32(12));
    const LdmWinWord result = DmioStandin::Service::ResultOf(uint32_t(opcode));
    service.Complete([complete, context, status, result, opcode] {
        Callback(Fdisk::kLdmCbTaskCompletion, opcode, status, 0, 0);
        complete(context, status, result);
    });
    return 0;
}

LdmWinWord LDM_WIN_CALL ReleaseResult(LdmWinWord result) {
    Standin().ReleaseResult(result);
    return 0;
}
LdmWinWord LDM_WIN_CALL LockConfig() {
    Standin().LockConfig();
    return 0;
}
LdmWinWord LDM_WIN_CALL UnlockConfig() {
    Standin().UnlockConfig();
    return 0;
}
LdmWinWord LDM_WIN_CALL RootGroup() { return Object(Standin().RootGroup()); }
LdmWinWord LDM_WIN_CALL FindGroup(LdmWinWord name) {
    return Object(Standin().FindGroup(reinterpret_cast<const char*>(name)));
}
LdmWinWord LDM_WIN_CALL StartGroups(LdmWinWord cursor) {
    Standin().StartGroups(CursorAt(cursor));
    return 0;
}
LdmWinWord LDM_WIN_CALL NextGroup(LdmWinWord cursor) { return Object(Standin().NextGroup(CursorAt(cursor))); }
LdmWinWord LDM_WIN_CALL StartObjects(LdmWinWord group, LdmWinWord cursor) {
    Standin().StartObjects(Common::Layout::ByteView(reinterpret_cast<const void*>(group), 1), CursorAt(cursor));
    return 0;
}
LdmWinWord LDM_WIN_CALL NextObject(LdmWinWord cursor) {
    const Fdisk::LdmWinElement element = Standin().NextObject(CursorAt(cursor));
    const uint32_t kind = element.element.Le16At(14).value_or(0) & 0xF;
    return Publish(element, Fdisk::LdmObjectDataBytes(kind));
}
LdmWinWord LDM_WIN_CALL StartDisks(LdmWinWord cursor) {
    Standin().StartDisks(CursorAt(cursor));
    return 0;
}
LdmWinWord LDM_WIN_CALL NextDisk(LdmWinWord cursor) {
    return Publish(Standin().NextDisk(CursorAt(cursor)), Fdisk::kLdmDiskEnumDataBytes);
}

template <typename Function>
LdmWinWord Entry(Function function) {
    return reinterpret_cast<LdmWinWord>(function);
}

}  // namespace

extern "C" __declspec(dllexport) void LDM_WIN_CALL cs_get_api_calls(Fdisk::LdmWinInterfaceTable* table) {
    *table = Fdisk::LdmWinInterfaceTable{};
    table->entry[Fdisk::kLdmEntryCreateConfigThread] = Entry(&CreateConfigThread);
    table->entry[Fdisk::kLdmEntrySubmit] = Entry(&Submit);
    table->entry[Fdisk::kLdmEntryReleaseResult] = Entry(&ReleaseResult);
    table->entry[Fdisk::kLdmEntryLockConfig] = Entry(&LockConfig);
    table->entry[Fdisk::kLdmEntryUnlockConfig] = Entry(&UnlockConfig);
    table->entry[Fdisk::kLdmEntryRootGroup] = Entry(&RootGroup);
    table->entry[Fdisk::kLdmEntryFindGroup] = Entry(&FindGroup);
    table->entry[Fdisk::kLdmEntryStartGroups] = Entry(&StartGroups);
    table->entry[Fdisk::kLdmEntryNextGroup] = Entry(&NextGroup);
    table->entry[Fdisk::kLdmEntryStartObjects] = Entry(&StartObjects);
    table->entry[Fdisk::kLdmEntryNextObject] = Entry(&NextObject);
    table->entry[Fdisk::kLdmEntryStartDisks] = Entry(&StartDisks);
    table->entry[Fdisk::kLdmEntryNextDisk] = Entry(&NextDisk);
    DmioStandin::Service& service = Standin();
    ++service.tableLoads;
    service.slotAtTable = SlotValue();
    // Two imports from "ntdll.dll", so the table the start-up patches has
    // the slot it looks for.
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    (void)RtlGetVersion(&version);
    (void)RtlNtStatusToDosError(0);
}

extern "C" __declspec(dllexport) DmioStandin::Service* LDM_WIN_CALL dmio_standin() { return &Standin(); }
