// Runs the local computer on top of the raw disk library: it binds and starts the library, opens
// drives and volumes through it, and passes change notices both ways. StartPlatform moves
// startupStage upward step by step, and the other methods rely on that stage: StopPlatform undoes
// only what was reached, and the Notify methods use the library only once the callback is
// registered. OnNotification receives the library's records and marks the changes in the plain
// computer under the engine lock. Failing library statuses become DriveStatusError values whose
// site number tells the place.
#define WZT_SOURCE_ID 0x00E01183
#include "engine/windows/windows_computer.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "engine/change_notice.h"
#include "engine/engine_state.h"
#include "engine/sector_cache.h"
#include "engine/windows/disk_w.h"
#include "engine/windows/drive_errors.h"
#include "engine/windows/volume_attach.h"
#include "windows/delay_import/delay_hooks.h"

namespace Engine {
namespace {

// The library as the program's delay imports name it.
constexpr char kLibraryImportName[] = "frzcore.dll";
// Win32 error 126 as an HRESULT. The delay-load helper answers it when the program has no delay
// import of that name, so BindLibrary has nothing to bind and counts it as success.
constexpr HRESULT kModuleNotDelayImported = HRESULT(0x8007007E);

// Init flags of sbInitLibEx.
enum : uint32_t {
    kInitAlways = 0x10,
    kInitForOpenFlag40 = 0x20,
    kInitForOpenFlag80 = 0x40,
    kInitNoEmulation = 0x80,
};

// Library flags the start-up reads.
enum : uint32_t {
    kFlagsANotOnline = 0x1,
    kFlagsAEmulated = 0x2,
    kFlagsAFirstState = 0x4,
    kFlagsBNotNative = 0x1,
    kFlagsBBit1 = 0x2,
    kFlagsBBit2 = 0x4,
    kFlagsBBit3 = 0x8,
};

constexpr uint32_t kGlobalFlagAutopart = 1;
constexpr uint32_t kClientWordWindows = 2;
constexpr uint32_t kViewNative = 7;
constexpr uint32_t kViewEmulatedB = 2;
constexpr uint32_t kViewEmulated = 3;

// ---- binding the library's imports ----------------------------------------

// The delay-load helper reports a library or function it cannot bind by
// raising a continuable exception of its own facility; the helper goes on
// (and answers no function) when the exception is continued.  While the
// start-up binds the library, a vectered handler notes the first such
// exception of the binding thread and continues it.
constexpr DWORD kDelayLoadFacility = 0x6D;

// A vectored handler sees the exceptions of every thread in the process, so it needs this id to
// pick out the binding one. Zero is no valid thread id and therefore matches nobody between
// bindings.
DWORD g_bindingThread = 0;
volatile LONG g_bindingException = 0;

// Takes only continuable exceptions of the binding thread with the delay-load facility and passes
// all others on. For example, 0xC06D007E (module not found) shifted right by 16 is 0xC06D, and the
// mask 0x0FFF leaves 0x06D, which matches.
LONG CALLBACK NoteBindingException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (!record || GetCurrentThreadId() != g_bindingThread) return EXCEPTION_CONTINUE_SEARCH;
    if (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) return EXCEPTION_CONTINUE_SEARCH;
    if (((record->ExceptionCode >> 16) & 0x0FFF) != kDelayLoadFacility) return EXCEPTION_CONTINUE_SEARCH;
    // The exchange happens only while the value is still 0, so failures that follow from the first
    // one cannot replace its code.
    InterlockedCompareExchange(&g_bindingException, LONG(record->ExceptionCode), 0);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Installs the handler for one binding and takes it away again.
class BindingExceptionGuard {
public:
    // The thread id and the cleared code must be in place before the handler is added, since it
    // may be called from that moment on. The argument 1 puts it ahead of the handlers already
    // registered.
    BindingExceptionGuard() {
        g_bindingThread = GetCurrentThreadId();
        InterlockedExchange(&g_bindingException, 0);
        handler_ = AddVectoredExceptionHandler(1, NoteBindingException);
    }
    ~BindingExceptionGuard() {
        if (handler_) RemoveVectoredExceptionHandler(handler_);
        g_bindingThread = 0;
    }
    BindingExceptionGuard(const BindingExceptionGuard&) = delete;
    BindingExceptionGuard& operator=(const BindingExceptionGuard&) = delete;
    // The HRESULT of the noted exception's code; S_OK when none was noted.
    HRESULT Result() const {
        // A typical code such as 0xC06D007E is negative as a 32-bit integer and is returned
        // unchanged, so it stays distinct from kModuleNotDelayImported.
        const uint32_t code = uint32_t(g_bindingException);
        if (code == 0) return S_OK;
        // A code that is positive as a 32-bit integer is a Win32 error.
        if (int32_t(code) > 0) return HRESULT(0x80070000u | (code & 0xFFFF));
        return HRESULT(code);
    }

private:
    PVOID handler_ = nullptr;
};

// Resolves all imports of the library up front, so that a missing file or function shows here as
// an error value and not as an exception at some later call. A C++ exception raised during the
// binding is turned into the same load error, with the raised error as cause when it is a
// Common::Error.
Common::Error BindLibrary() {
    HRESULT result = S_OK;
    {
        BindingExceptionGuard guard;
        try {
            result = __HrLoadAllImportsForDll(kLibraryImportName);
        } catch (const Common::Error& raised) {
            return Fdisk::WithCause(DriveError(WZT_SITE(1), DriveMessage::kLoadLibrary), raised);
        } catch (...) {
            return DriveError(WZT_SITE(2), DriveMessage::kLoadLibrary);
        }
        // The handler lets the helper carry on after a failed import, so its own result may not
        // tell of the failure; a noted exception therefore takes precedence.
        if (guard.Result() != S_OK) result = guard.Result();
    }
    if (SUCCEEDED(result) || result == kModuleNotDelayImported) return Common::Error();
    Fdisk::Error error = DriveError(WZT_SITE(3), DriveMessage::kLoadLibrary);
    error.AddHResultCause(uint32_t(result));
    return error;
}

// ---- the system ---------------------------------------------------------

bool Is64BitProcessor() {
    using NativeInfoFunction = void(WINAPI*)(SYSTEM_INFO*);
    SYSTEM_INFO info{};
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // A 32-bit process on 64-bit Windows is told of an x86 processor by GetSystemInfo; only
    // GetNativeSystemInfo names the real one. It is looked up at run time because the oldest
    // systems do not export it.
    auto native = kernel ? reinterpret_cast<NativeInfoFunction>(
                               reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
                         : nullptr;
    if (native) native(&info);
    else GetSystemInfo(&info);
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64 ||
           info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
}

// When the query fails the record is all zero, which StartPlatform then reads as a system older
// than version 6.
OSVERSIONINFOEXW SystemVersion() {
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version))) version = OSVERSIONINFOEXW{};
    return version;
}

// Clears the bit as well as setting it, so the result does not depend on what the flag word held
// before.
void SetFlag(uint32_t& flags, uint32_t bit, bool on) {
    if (on) flags |= bit;
    else flags &= ~bit;
}

// Zeroing the whole record keeps leftover stack bytes out of the library and leaves the text
// empty. The size word must be set because OnNotification drops records of a different size.
Frz::Notification EmptyNotification(uint32_t type) {
    Frz::Notification record;
    std::memset(&record, 0, sizeof record);
    record.size = sizeof record;
    record.type = type;
    return record;
}

}  // namespace

// ---- the two halves ---------------------------------------------------------

WindowsComputer::~WindowsComputer() = default;

VolHandler* LocalComputerWithWindowsImpl::CreateVolHandler() { return NewUnopenedVolHandler(); }

// ---- start-up and shutdown ---------------------------------------------------

Common::Error LocalComputerWithWindowsImpl::StartPlatform(uint32_t openFlagsIn) {
    const uint32_t o = openFlagsIn;
    // The library is bound and initialised only below kStageFlagsApplied. A later call on a
    // started computer skips this block and can still switch on the autopart mode or retry the
    // callback registration.
    if (startupStage < kStageFlagsApplied) {
        if (startupStage == kStageNotStarted) startupStage = kStageLoading;
        uint32_t initFlags = kInitAlways;
        if (o & 0x40) initFlags |= kInitForOpenFlag40;
        if (o & 0x80) initFlags |= kInitForOpenFlag80;
        // The library is told to stay out of emulation unless the caller asked for it; the check
        // of flagsA below refuses the start if it reports emulation all the same.
        if (!(o & kOpenEmulationRequests)) initFlags |= kInitNoEmulation;

        Common::Error bound = BindLibrary();
        if (!bound.IsEmpty()) {
            lastError = bound;
            return bound;
        }

        Frz::InitRecord init{sizeof(Frz::InitRecord), initFlags};
        Frz::LibraryInfo info;
        std::memset(&info, 0, sizeof info);
        // The library reads the record size from the first word, so it has to be set again after
        // the zeroing.
        info.size = sizeof info;
        const Frz::Status status = sbInitLibEx(&init, &info);
        SetLibraryVersion(info.version);
        if (status != Frz::kStatusSuccess) {
            Common::Error error = DriveStatusError(WZT_SITE(4), DriveMessage::kInitLibrary, status);
            lastError = error;
            return error;
        }

        if (info.flagsA & kFlagsAFirstState) stateBytes[0] = 1;
        // The stage rises before the emulation check so that, after a refusal there, StopPlatform
        // still calls sbDoneLib for the initialised library.
        if (startupStage < kStageLibraryInitialised) startupStage = kStageLibraryInitialised;

        if ((info.flagsA & kFlagsAEmulated) && !(o & kOpenEmulationRequests)) {
            Common::Error error = DriveError(WZT_SITE(5), DriveMessage::kEmulationMode);
            lastError = error;
            return error;
        }

        online = (info.flagsA & kFlagsANotOnline) ? 0 : 1;
        const uint32_t b = info.flagsB;
        const bool native = !(b & kFlagsBNotNative);
        // Bit 0 of flagsB decides first: 0x0 gives view 7, 0x1 gives view 3 and 0x3 gives view 2.
        currentView = native ? kViewNative : (b & kFlagsBBit1) ? kViewEmulatedB : kViewEmulated;

        uint32_t& f = openFlags;
        // These four bits are set regardless of the mode; the SetFlag calls below settle the
        // others from flagsB and the system. With flagsB 0x4, for example, the mode is native and
        // bit 2 is on, so 0x2, 0x4, 0x20, 0x200 and 0x2000 are set while 0x10, 0x100, 0x400 and
        // 0x800 are cleared.
        f |= 0x1 | 0x8 | 0x80 | 0x1000;
        SetFlag(f, 0x2, native);
        SetFlag(f, 0x200, native);
        SetFlag(f, 0x4, native && (b & kFlagsBBit2));
        SetFlag(f, 0x10, !native);
        // Outside native mode this bit follows the caller's request, read from the argument and
        // not from the word being changed.
        SetFlag(f, 0x20, native || (o & 0x20));
        SetFlag(f, 0x100, native ? !(b & kFlagsBBit2) : !(b & kFlagsBBit1));
        SetFlag(f, 0x400, native && !(b & kFlagsBBit2));
        SetFlag(f, 0x800, native && !(b & kFlagsBBit2));
        SetFlag(f, 0x2000, native && !(b & kFlagsBBit3));
        const OSVERSIONINFOEXW version = SystemVersion();
        const bool servicePackedServer2003 =
            version.dwMajorVersion == 5 && version.dwMinorVersion == 2 && version.wServicePackMajor > 0;
        // Version 5.2 counts only from its first service pack on, unless the processor is 64-bit.
        // GetVersionExW may report a newer Windows as 6.2 to a program without a matching
        // manifest, which does not disturb these comparisons with major version 6.
        SetFlag(f, 0x8000, Is64BitProcessor() || servicePackedServer2003 || version.dwMajorVersion >= 6);
        SetFlag(f, 0x10000, version.dwMajorVersion < 6);
        clientWord = kClientWordWindows;
    }

    // Stands outside the block above so that it also works on a computer that is already running.
    // A failure then leaves lastError alone, since that field is written only while the start-up
    // is incomplete.
    if (o & kOpenPartitionRecord) {
        const Frz::Status status = sbSetGlobalFlags(kGlobalFlagAutopart);
        if (status != Frz::kStatusSuccess) {
            Common::Error error = DriveStatusError(WZT_SITE(6), DriveMessage::kAutopartMode, status);
            if (startupStage < kStageFlagsApplied) lastError = error;
            return error;
        }
        SetAutopartMode(true);
    }

    if (startupStage < kStageFlagsApplied) startupStage = kStageFlagsApplied;
    // A refused registration does not fail the start: the stage stays at kStageFlagsApplied, and
    // the Notify methods fall back to those of LocalComputer. The mask 0x5F covers all the types
    // that OnNotification handles.
    if (startupStage < kStageNotificationsRegistered &&
        sbAddNotification(OnNotification, Frz::kNotifyTypeMask, 0) == Frz::kStatusSuccess)
        startupStage = kStageNotificationsRegistered;
    return Common::Error();
}

// Up to kStageLoading the library was never initialised, so there is nothing to end. Otherwise the
// callback is removed before the library is shut down, and sbDoneLib runs even if the removal
// failed.
Common::Error LocalComputerWithWindowsImpl::StopPlatform() {
    if (startupStage <= kStageLoading) return Common::Error();
    Frz::Status removed = Frz::kStatusSuccess;
    if (startupStage == kStageNotificationsRegistered) removed = sbRemoveNotification(OnNotification);
    const Frz::Status done = sbDoneLib();
    // Only one status can be reported, and a failed shutdown outweighs a failed removal.
    const Frz::Status decisive = done != Frz::kStatusSuccess ? done : removed;
    if (decisive == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(7), DriveMessage::kDoneLibrary, decisive);
}

// ---- drives and volumes ---------------------------------------------------------

Common::Error LocalComputerWithWindowsImpl::SbGetDiskCnt(uint32_t& count) {
    count = 0;
    const Frz::Status status = sbGetDrives(&count);
    if (status == Frz::kStatusSuccess) return Common::Error();
    // The library may have written a value before it failed; callers get 0 along with the error.
    count = 0;
    return DriveStatusError(WZT_SITE(8), DriveMessage::kDriveCount, status);
}

// The disk is handed out only when the drive opened and its object was constructed without error;
// on each failure the caller gets null and an error.
Common::Error LocalComputerWithWindowsImpl::SbOpenDisk(uint32_t driveNumber, Disk*& disk) {
    disk = nullptr;
    Frz::Handle handle = 0;
    const Frz::Status status = sbOpenDrive(driveNumber, &handle);
    if (status != Frz::kStatusSuccess) return DriveStatusError(WZT_SITE(9), DriveMessage::kOpenDrive, status);
    if (!handle) return DriveError(WZT_SITE(10), DriveMessage::kOpenDrive);
    const bool biosSizeFlag = !(openFlags & kOpenEasyVolDisk);
    Common::Error constructed;
    auto* drive = new (std::nothrow) DiskW(handle, driveNumber, biosSizeFlag, constructed);
    if (!drive) {
        // The handle would otherwise stay open until the library ends; its
        // close status adds nothing to the allocation failure.
        (void)sbClose(handle);
        return DriveError(WZT_SITE(11), DriveMessage::kOpenDrive);
    }
    if (!constructed.IsEmpty()) {
        // From the constructor on the handle is in DiskW's hands, so this path deletes the object
        // and does not call sbClose itself.
        delete drive;
        return Fdisk::WithCause(DriveError(WZT_SITE(12), DriveMessage::kOpenDrive), constructed);
    }
    disk = drive;
    return Common::Error();
}

Common::Error LocalComputerWithWindowsImpl::SbGetFreeLetters(uint32_t& mask) {
    // The library answers the mask itself and no status, so this cannot fail; a mask of 0x8, for
    // instance, means that only D is free.
    mask = sbGetFreeLetters();
    return Common::Error();
}

Common::Error LocalComputerWithWindowsImpl::SbGetVolumeByPath(const std::u16string& path, uint32_t& number) {
    number = 0;
    const Frz::Status status = sbGetVolumeNumber(path.c_str(), &number);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(13), DriveMessage::kVolumeByPath, status);
}

Common::Error LocalComputerWithWindowsImpl::SbGetVolumeCnt(uint32_t& count) {
    count = 0;
    const Frz::Status status = sbGetVolumes(&count);
    if (status == Frz::kStatusSuccess) return Common::Error();
    count = 0;
    return DriveStatusError(WZT_SITE(14), DriveMessage::kVolumeCount, status);
}

Common::Error LocalComputerWithWindowsImpl::SbOpenVolume(uint32_t number, VolHandler*& handler) {
    handler = nullptr;
    Frz::Handle handle = 0;
    const Frz::Status status = sbOpenVolume(number, &handle);
    // An index without a volume is no error: the caller gets success with a null handler and must
    // test the pointer, as the easy-volume scan does.
    if (status == Frz::kStatusNoVolume) return Common::Error();
    if (status != Frz::kStatusSuccess) return DriveStatusError(WZT_SITE(15), DriveMessage::kOpenVolume, status);
    if (!handle) return DriveError(WZT_SITE(16), DriveMessage::kOpenVolume);
    if (!OpenVolHandler(handle, number, handler)) return DriveError(WZT_SITE(17), DriveMessage::kOpenVolume);
    return Common::Error();
}

// ---- notifications -----------------------------------------------------------------

Common::Error LocalComputerWithWindowsImpl::NotifyDisksChanged() {
    // Without a registered callback the library could not report the change back to this program,
    // so the base class takes care of it. The other Notify methods follow the same rule.
    if (startupStage < kStageNotificationsRegistered) return LocalComputer::NotifyDisksChanged();
    const Frz::Notification record = EmptyNotification(Frz::kNotifyDisksChanged);
    const Frz::Status status = sbNotify(&record);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(18), DriveMessage::kNotifyDisks, status);
}

Common::Error LocalComputerWithWindowsImpl::NotifyVolumesChanged() {
    if (startupStage < kStageNotificationsRegistered) return LocalComputer::NotifyVolumesChanged();
    const Frz::Notification record = EmptyNotification(Frz::kNotifyVolumesChanged);
    const Frz::Status status = sbNotify(&record);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(19), DriveMessage::kNotifyVolumes, status);
}

Common::Error LocalComputerWithWindowsImpl::NotifyDiskRangeChanged(uint32_t device, uint64_t start, uint64_t length) {
    if (startupStage < kStageNotificationsRegistered)
        return LocalComputer::NotifyDiskRangeChanged(device, start, length);
    Frz::Notification record = EmptyNotification(Frz::kNotifyDiskRange);
    // OnNotification ignores a range record whose argument is not 1, so the device number travels
    // in the range part instead.
    record.argument = 1;
    record.u.range.device = device;
    record.u.range.firstSector = start;
    record.u.range.sectorCount = length;
    const Frz::Status status = sbNotify(&record);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(20), DriveMessage::kNotifyDisk, status);
}

Common::Error LocalComputerWithWindowsImpl::NotifyDiskChanged(uint32_t device) {
    if (startupStage < kStageNotificationsRegistered) return LocalComputer::NotifyDiskChanged(device);
    Frz::Notification record = EmptyNotification(Frz::kNotifyDiskChanged);
    record.argument = device;
    const Frz::Status status = sbNotify(&record);
    if (status == Frz::kStatusSuccess) return Common::Error();
    // Shares its message with the range notice above; only the site number tells the two failures
    // apart.
    return DriveStatusError(WZT_SITE(21), DriveMessage::kNotifyDisk, status);
}

Common::Error LocalComputerWithWindowsImpl::NotifyVolumeChanged(uint32_t volume) {
    if (startupStage < kStageNotificationsRegistered) return LocalComputer::NotifyVolumeChanged(volume);
    Frz::Notification record = EmptyNotification(Frz::kNotifyVolumeChanged);
    record.argument = volume;   // the text at 12 stays empty
    const Frz::Status status = sbNotify(&record);
    if (status == Frz::kStatusSuccess) return Common::Error();
    return DriveStatusError(WZT_SITE(22), DriveMessage::kNotifyVolume, status);
}

// Called by the library with its own record. The size is checked before the other fields are read,
// and the sector cache is emptied even when there is no plain computer to inform.
void FRZ_CALL LocalComputerWithWindowsImpl::OnNotification(const Frz::Notification* record) {
    if (!record || record->size != sizeof(Frz::Notification)) return;
    // Whatever changed may have changed sectors the engine keeps.
    SectorCache::Forget();
    PlainComputer* computer = GetPlainComputer();
    if (!computer) return;
    EngineLock(kLockEnter);
    switch (record->type) {
    case Frz::kNotifyDisksChanged:
        computer->NoteDisksChanged();
        break;
    case Frz::kNotifyVolumesChanged:
    case Frz::kNotifyVolumesChangedToo:
        computer->NoteVolumesChanged();
        break;
    case Frz::kNotifyDiskChanged:
        computer->NoteDiskChanged(record->argument);
        break;
    case Frz::kNotifyVolumeChanged:
        computer->NoteVolumeChanged(record->argument);
        break;
    case Frz::kNotifyDiskRange:
        // The range fields share their storage with the text of volume records, so they are read
        // only for this type and argument.
        if (record->argument == 1)
            computer->NoteDiskRangeChanged(record->u.range.device, record->u.range.firstSector,
                                           record->u.range.sectorCount);
        break;
    default:
        break;
    }
    EngineLock(kLockLeave);
    // Comes after the lock is released, and also for a record type that the switch does not
    // handle.
    NoteEngineChange();
}

// ---- creation -------------------------------------------------------------------

PlainComputer* NewWindowsComputer() { return new (std::nothrow) WindowsLocalComputer(); }

// Null means only that the allocation failed; the pointer says nothing about how Init went.
WindowsLocalComputer* CreateWindowsComputer(uint32_t openFlags) {
    auto* computer = new (std::nothrow) WindowsLocalComputer();
    if (!computer) return nullptr;
    computer->Init(openFlags);
    return computer;
}

}  // namespace Engine
