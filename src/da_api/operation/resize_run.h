// The direct-mode run of a prepared operation: what the resizer is handed
// (the new place, its base sector, the callback and progress value, the
// boot-record pointer it must follow), the run itself by its first case
// that applies, and what the engine takes back afterwards.  A volume that
// only grows at its end may be moved in place while it stays mounted.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/error.h"

namespace Engine {
class Disk;
}

namespace DaApi {

// Whether the move flag Begin set may stay: the operation keeps the volume
// where it is (NTFS, same disk, the new start at most a track before the
// old one, not ending earlier), its computer keeps file-system images, the
// volume is open and no second partition takes part.  Clears the flag
// otherwise; with the flag kept, the prepared holder gives up its write
// access so that the mounted volume can be extended.
void SettleMoveInPlace();

// Runs the file-system work of the prepared operation on the disks; the
// result is the run's error (empty on success; 0x70022 when stopped).  On
// success the prepared block holds the new file-system object.
Common::Error RunPreparedWork();

// Whether the prepared change grows its partition where it is: the same
// holder on its own disk, the same start, a longer length, its file system
// kept and resized in it.  A volume is never larger than its partition on
// the disk, so such a change writes its table entry first and then grows
// the file system into the new end (a shrink cuts the file system first
// and writes the entry after it).  The volume is dismounted when it does.
bool PreparedGrowsInPlace();

// Whether the last run wrote to the volume (a resizer that refused before
// its first write did not).
bool RunWroteVolume();

// The partition-table sectors of a disk as they are on it (the MBR and
// every extended table its chain reaches), to be put back byte for byte
// when a change that wrote its entry first is refused before its file
// system was touched.
struct TableImage {
    Engine::Disk* disk = nullptr;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sectors;  // extended tables first, the MBR last
};
TableImage ReadTableImage(Engine::Disk& disk);
Common::Error WriteTableImage(const TableImage& image);

// After Apply made the new holder: the new object belongs to it, a target
// holder gets its letter and the boot-record pointers follow the data.
void FinishRunAfterApply();

// The 64-bit progress value whose address travels with every run, and the
// position one run hands on to the next on the same disk.
uint64_t* RunProgressValue();
struct RememberedPosition {
    int32_t disk = 0;
    uint64_t sector = 0;
};
RememberedPosition& RunRememberedPosition();
// Back to construction: progress 0, no position (the context's reset).
void ResetRunState();

// The FAT12/16 rule of the largest-length pass (LayoutBounds): unless the
// partition may end past its file system (command 115), a length that
// leaves a cluster or more behind the file system is cut back to the
// layout's size aligned down; `size` (optional) follows when that is less.
void ApplyFatLargestRule(uint64_t& largest, uint64_t* size);

}  // namespace DaApi
