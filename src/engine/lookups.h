// Plain lookups over the model: disks by position and signature, holders
// by letter, number, volume, range and id in the current and saved trees,
// the free-region lists, and the region lists of a disk that a backup
// describes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace Engine {

class Computer;
class Disk;
class Holder;
class PartitionHolder;
class PlainDisk;
class TableHolder;

using DiskFilter = std::function<bool(const Disk&)>;

// The computer's disk at this 1-based position that the filter accepts.
Disk* FindDiskByPosition(Computer* computer, uint32_t position, const DiskFilter& filter = nullptr);
// The computer's plain disk with this NT signature that the filter accepts;
// `duplicate` is set when a second one matches (the first is answered).
Disk* FindDiskBySignature(Computer* computer, uint32_t signature, const DiskFilter& filter = nullptr,
                          bool* duplicate = nullptr);
int32_t GetDiskNumber(const Disk* disk);
int32_t GetDiskComputerNumber(const Disk* disk);
// Probes every disk that wrote its sector 0 since its last probe.
void RefreshAllDisks();

// The disk's free-region list becomes copies of its free-space holders.
void RebuildDiskFreeRegions(Disk& disk);
// The same for every listed disk of every computer.
void RebuildFreeRegions();
// Takes the first free region overlapping the range out of the disk's list:
// into `out` when given (the caller owns it), else it is deleted.  The
// answer is the region, or none (a deleted region is answered as none too).
Holder* TakeFreeRegion(Disk* disk, uint64_t start, uint64_t length, Holder** out);

enum HolderRangeMode : uint32_t {
    kRangesTableSectors = 0,  // the table sectors of the saved tree
    kRangesFreeGaps = 1,      // the gaps between the partitions of the holder list
};
// (start, length) pairs; empty for a disk without a saved-tree slot (not a
// plain disk).  With `skipFirstTrack`, tables inside the first track other
// than the top-level one are left out (the top-level one counts a track).
std::vector<uint64_t> CollectHolderRanges(Disk* disk, HolderRangeMode mode, bool skipFirstTrack);
uint64_t CountHolderRanges(Disk* disk, HolderRangeMode mode, bool skipFirstTrack);

// The holder whose letter under `view` is `letter`, on `computer` or any.
Holder* FindHolderByLetter(Computer* computer, uint8_t letter, int view);
// The disk's holder (holder list) with this number in the scheme; none for 0.
Holder* FindHolderByNumber(Disk* disk, uint32_t number, int scheme);
// The first holder of the computer's current trees whose volume handler
// reports this platform volume number; none for 0.
Holder* FindHolderByVolumeNumber(Computer* computer, uint32_t volume);
// The disk's holder on a disk of the same number that overlaps the range.
Holder* FindHolderInRange(Disk* disk, uint64_t start, uint64_t length);
// The object when some disk's current tree holds it.
Holder* FindHolderInTrees(const Holder* holder);
Holder* FindHolderInTreesById(uint32_t id);
Holder* FindSavedHolderById(uint32_t id);

}  // namespace Engine
