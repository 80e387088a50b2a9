/*
 * Keeps the old model's disk pointers in a list among the computer's properties, and writes the
 * engine's findings back into those disks. Each list edit reads a copy, changes it and stores it
 * again. FeedBackToOldDisks takes its disks as an argument, not from the list, and asks
 * DetectGptLdmDisk about each GPT-protected one.
 */
#include "fdisk/old_disk_list.h"

#include <algorithm>
#include <set>

#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace {

constexpr uint8_t kGptProtective = 0xEE;
constexpr uint8_t kDynamicDisk = 0x42;

// Raises an error when the key is absent, so callers test Contains or store an empty list first.
std::vector<OldDisk*> ReadList(Computer& computer) {
    return computer.GetProperties().GetRequired<std::vector<OldDisk*>>(Keys::kOldDiskList);
}

void StoreList(Computer& computer, std::vector<OldDisk*> list) {
    // The list key is never read-only: the write cannot be refused.
    Common::DropError(computer.GetProperties().Set(Keys::kOldDiskList, std::move(list)));
}

}  // namespace

void ResetOldDiskList(Computer& computer) { StoreList(computer, std::vector<OldDisk*>()); }

void AddOldDisk(Computer& computer, OldDisk* disk) {
    if (!disk || disk->IsRemoved()) return;
    if (!computer.GetProperties().Contains(Keys::kOldDiskList)) ResetOldDiskList(computer);
    std::vector<OldDisk*> list = ReadList(computer);
    list.push_back(disk);
    StoreList(computer, std::move(list));
}

void RemoveOldDisk(Computer& computer, OldDisk* disk) {
    if (!computer.GetProperties().Contains(Keys::kOldDiskList)) return;
    std::vector<OldDisk*> list = ReadList(computer);
    // Only the pointers go; the disk object itself is not deleted.
    list.erase(std::remove(list.begin(), list.end(), disk), list.end());
    StoreList(computer, std::move(list));
}

// Types other than 0xEE, and a null computer, return at once. One extent on the disk, in any
// portion of the head layer, is enough for 0x42.
uint8_t DetectGptLdmDisk(Computer* computer, uint8_t type, uint32_t number) {
    if (type != kGptProtective || !computer) return type;
    Layer portions;
    try {
        portions = computer->GetManager().GetHeadLayer();
    } catch (const Common::Error&) {
        return type;  // no stage yet: nothing to detect
    }
    for (auto& entry : portions) {
        LdmLocation* found = nullptr;
        try {
            found = LdmDetector(entry.second.GetLocation()).found;
        } catch (const Common::Error&) {
            continue;  // a placeholder location accepts no visitor
        }
        if (!found) continue;
        for (const auto& extent : found->extents)
            if (extent.second.diskId == number) return kDynamicDisk;
    }
    return type;
}

// Corrupted ids are gathered first, then matched by id number, so a disk the computer does not
// know is set to not corrupted.
void FeedBackToOldDisks(Computer& computer, const std::vector<OldDisk*>& disks) {
    std::set<uint32_t> corrupted;
    for (uint32_t id : computer.GetDiskIds()) {
        try {
            if (computer.GetDisk(id).GetProperties().GetOr<bool>(Keys::kCorrupted, false)) corrupted.insert(id);
        } catch (const Common::Error&) {
            // A "Corrupted" of another type says nothing about the disk.
        }
    }
    for (OldDisk* disk : disks) {
        if (!disk) continue;
        if (disk->GetSchemeType() == kGptProtective) {
            if (DetectGptLdmDisk(&computer, kGptProtective, disk->GetIdNumber()) == kDynamicDisk) {
                disk->SetSchemeType(kDynamicDisk);
                // The second byte keeps the 0xEE that 0x42 replaces. A disk already at 0x42 skips
                // this block on a later call and keeps both bytes.
                disk->SetSchemeByte2(kGptProtective);
            } else {
                disk->SetSchemeByte2(0);
            }
        }
        disk->SetCorrupted(corrupted.count(disk->GetIdNumber()) != 0);
    }
}

}  // namespace Fdisk
