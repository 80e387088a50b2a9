// Finds the Windows volume that belongs to an easy-volume disk's holder, scanning the system's
// volumes repeatedly until it shows up or the attempts run out. Refresh counts and opens volumes
// through the computer, reads the GUID and extents of each one that opens, and leaves the decision
// to EasyVolumeMatches. The matching handler goes to the holder, while the others are released
// within the same scan.
#define WZT_SOURCE_ID 0x00E01185
#include <windows.h>

#include <vector>

#include "engine/computer.h"
#include "engine/vol_handler.h"
#include "engine/windows/windows_computer.h"

namespace Engine {
namespace {

// With the default pause of 1000 ms, 40 scans without a match take at least 40 seconds, because
// the pause also follows the last one.
constexpr int kWaitAttempts = 40;
constexpr uint32_t kErrEasyVolumeNotShown = 0x100156;
uint32_t g_waitPause = 1000;

}  // namespace

void SetEasyVolumeWaitPause(uint32_t milliseconds) { g_waitPause = milliseconds; }

LocalComputerWithWindowsImpl::~LocalComputerWithWindowsImpl() = default;

DiskEasyVol* LocalComputerWithWindowsImpl::CreateEasyVolDisk() { return new (std::nothrow) WinDiskEasyVol(this); }

// Failing to count the volumes ends the wait at once, whereas a failure on a single volume only
// rules that volume out for this scan.
Common::Error WinDiskEasyVol::Refresh(Holder& holder) {
    Computer* computer = GetComputer();
    if (!computer) return Common::Error(WZT_SITE(1), kErrEasyVolumeNotShown);
    for (int attempt = 0; attempt < kWaitAttempts; ++attempt) {
        uint32_t count = 0;
        Common::Error counted = computer->SbGetVolumeCnt(count);
        if (!counted.IsEmpty()) return counted;
        for (uint32_t number = 1; number <= count; ++number) {
            VolHandler* handler = nullptr;
            Common::Error opened = computer->SbOpenVolume(number, handler);
            // A volume that does not open is not the one waited for.
            Common::DropError(opened);
            if (!handler) continue;
            std::vector<uint8_t> guid;
            std::vector<VolumeLocation> locations;
            uint32_t kind = kVolumeOrdinary;
            Common::Error guidError = handler->VolGetSysGuid(guid);
            bool matches = false;
            if (guidError.IsEmpty()) {
                Common::Error located = handler->VolGetLocations(locations, kind);
                if (located.IsEmpty()) {
                    // The library names drives by its own numbers: the
                    // extents take the numbers of the model's disks.
                    for (VolumeLocation& location : locations) {
                        const uint32_t device = location.deviceNumber;
                        // If the model has no disk for the device, diskNumber stays as
                        // VolGetLocations left it.
                        location.deviceNumber = 0;
                        if (Disk* disk = FindDiskByDevice(computer, device))
                            location.diskNumber = uint32_t(disk->GetNumber());
                    }
                    // A GUID that is not exactly 16 bytes long is passed as null.
                    matches = EasyVolumeMatches(holder, guid.size() == 16 ? guid.data() : nullptr, locations, kind);
                } else {
                    Common::DropError(located);  // a volume without extents is not this one
                }
            } else {
                Common::DropError(guidError);  // a volume without a GUID is not this one
            }
            if (matches) {
                holder.AttachVolume(handler);
                return Common::Error();
            }
            // Handlers that were not attached must go here, or each further scan would leave more
            // of them behind.
            handler->Release();
        }
        Sleep(g_waitPause);
    }
    return Common::Error(WZT_SITE(2), kErrEasyVolumeNotShown);
}

}  // namespace Engine
