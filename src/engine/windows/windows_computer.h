// The local computer on Windows: one object joining the interface class
// `WindowsComputer` and the implementation `LocalComputerWithWindowsImpl`
// over one shared `LocalComputer`.  The implementation starts and stops the
// raw disk library, opens its drives as `DiskW` disks and its volumes as
// volume handlers, and passes change notifications through the library,
// whose callback brings them back to the computer as change notes.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/windows/frzcore_api.h"

namespace Engine {

// Start-up stages (the computer's platform mode); the stage only grows.
enum StartupStage : uint32_t {
    kStageNotStarted = 0,
    kStageLoading = 1,
    kStageLibraryInitialised = 2,
    kStageFlagsApplied = 3,
    kStageNotificationsRegistered = 4,
};

// The local computer's pseudo-disk: it waits for Windows to show a volume
// the engine created.
class WinDiskEasyVol : public DiskEasyVol {
public:
    explicit WinDiskEasyVol(Computer* owner) : DiskEasyVol(owner) {}
    // `holder` must be an easy-volume holder; up to 40 enumerations of the
    // library's volumes a second apart, until one matches it and is
    // attached; then error 0x100156.
    Common::Error Refresh(Holder& holder) override;
};

// The pause between two enumerations of the pseudo-disk's wait, in
// milliseconds; tests shorten it.
void SetEasyVolumeWaitPause(uint32_t milliseconds);

class WindowsComputer : public virtual LocalComputer {
public:
    ~WindowsComputer() override;
};

class LocalComputerWithWindowsImpl : public virtual LocalComputer {
public:
    ~LocalComputerWithWindowsImpl() override;

    VolHandler* CreateVolHandler() override;
    Common::Error StartPlatform(uint32_t openFlags) override;
    Common::Error SbGetDiskCnt(uint32_t& count) override;
    Common::Error SbOpenDisk(uint32_t driveNumber, Disk*& disk) override;
    Common::Error SbGetFreeLetters(uint32_t& mask) override;
    Common::Error SbGetVolumeByPath(const std::u16string& path, uint32_t& number) override;
    Common::Error SbGetVolumeCnt(uint32_t& count) override;
    Common::Error SbOpenVolume(uint32_t number, VolHandler*& handler) override;
    Common::Error NotifyDisksChanged() override;
    Common::Error NotifyVolumesChanged() override;
    Common::Error NotifyDiskRangeChanged(uint32_t device, uint64_t start, uint64_t length) override;
    Common::Error NotifyDiskChanged(uint32_t device) override;
    Common::Error NotifyVolumeChanged(uint32_t volume) override;
    DiskEasyVol* CreateEasyVolDisk() override;
    Common::Error StopPlatform() override;

    // The library's notification callback: a record of the right size
    // becomes a change note of the local computer (inside the engine lock)
    // and the engine's client hears of it.
    static void FRZ_CALL OnNotification(const Frz::Notification* record);
};

}  // namespace Engine

namespace FdiskHelper {

// Joins two classes that share a virtual base into one object.
template <class First, class Second>
class ClassUnion2 : public First, public Second {
public:
    ClassUnion2() = default;
    ~ClassUnion2() override = default;
};

}  // namespace FdiskHelper

namespace Engine {

using WindowsLocalComputer = FdiskHelper::ClassUnion2<WindowsComputer, LocalComputerWithWindowsImpl>;

// Creates the local computer, makes it the engine's plain computer and runs
// its first rescan (which starts the library) with the open flags.
WindowsLocalComputer* CreateWindowsComputer(uint32_t openFlags);
// The local computer factory of this platform (SetLocalComputerFactory):
// a new computer, not yet initialised.
PlainComputer* NewWindowsComputer();

// The open flags' bits that select the library's emulation (any of them
// allows an emulating library).
constexpr uint32_t kOpenEmulationRequests = 0x01 | 0x40 | 0x80;

}  // namespace Engine
