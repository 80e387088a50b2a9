// The matching volume refresh of a plain computer whose platform reports
// volumes: each platform volume is matched to the partition it lives on,
// by its number first, then by its extents.
#include <vector>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"

namespace Engine {

void VolHandler::SetView(Disk* disk, uint64_t start, uint64_t length) {
    baseSector_ = start;
    sectorCount_ = length;
    viewDiskNumber_ = disk ? uint32_t(disk->GetNumber()) : 0;
}

namespace {

constexpr uint8_t kSchemeMbr = 0;
constexpr uint32_t kKindOrdinary = 0;

// Holders of the usable disks' holder lists, top-level tables left out.
template <typename Visit>
void ForEachVolumeHolder(PlainComputer& computer, Visit visit) {
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed) continue;
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h)) {
            if (h->IsTable() && !h->parent) continue;
            visit(*h);
        }
    }
}

Holder* HolderOfVolume(PlainComputer& computer, uint32_t volume) {
    Holder* found = nullptr;
    ForEachVolumeHolder(computer, [&](Holder& h) {
        if (!found && h.GetVolume() && h.GetVolume()->GetDeviceNumber() == volume) found = &h;
    });
    return found;
}

void CollectTree(Holder* holder, std::vector<Holder*>& out) {
    if (!holder || out.size() >= (1u << 16)) return;
    out.push_back(holder);
    if (!holder->IsTable()) return;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries) CollectTree(entry.holder, out);
}

uint8_t LetterOf(VolHandler& handler) {
    char letter = 0;
    Common::Error error = handler.VolGetLetter(letter);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // a volume that cannot tell has no letter
        return 0;
    }
    return letter >= 'C' && letter <= 'Z' ? uint8_t(letter) : 0;
}

// A volume of one extent on an MBR disk: the partition that starts where
// the extent starts gets the handler.  True when the volume was settled
// (an extended container entry settles it without a handler).
bool AttachByExtent(PlainDisk& disk, const VolumeLocation& extent, VolHandler*& handler) {
    std::vector<Holder*> tree;
    CollectTree(disk.savedRoot ? disk.savedRoot : disk.root, tree);
    for (Holder* h : tree) {
        if (h->GetVolume() || h->start != extent.firstSector || (h->IsTable() && !h->parent)) continue;
        if (h->IsTable()) {
            if (h->IsPrimary()) return true;
            continue;
        }
        if (!h->IsPartition()) continue;
        auto* partition = static_cast<PartitionHolder*>(h);
        handler->SetView(&disk, partition->start, partition->length);
        partition->AttachVolume(handler);
        handler = nullptr;  // the partition holds the reference now
        partition->SetLetter(LetterOf(*partition->GetVolume()));
        return true;
    }
    return false;
}

}  // namespace

bool PlainComputer::RefreshVolumes() {
    if (!(openFlags & kOpenPlatformVolumes)) return false;
    bool changed = false;
    uint32_t letters = 0;
    Common::Error error = SbGetFreeLetters(letters);
    if (error.IsEmpty()) {
        letters >>= 2;  // the platform's mask starts at 'A'
        if (letters != savedFreeLetters) {
            savedFreeLetters = freeLetters = letters;
            changed = true;
        }
    } else {
        Common::DropError(error);  // the masks stay as they were
    }
    uint32_t count = 0;
    error = SbGetVolumeCnt(count);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // no volumes to match: nothing changed
        return false;
    }
    ForEachVolumeHolder(*this, [](Holder& h) {
        if (h.GetVolume() && h.GetVolume()->GetDeviceNumber() == 0) h.DetachVolume();
    });
    for (Disk* d = disks.First(); d; d = DiskList::Next(d))
        if (d->listed && d->IsPlainDisk()) static_cast<PlainDisk*>(d)->unmatchedVolume = false;

    for (uint32_t volume = 1; volume <= count; ++volume) {
        Holder* found = HolderOfVolume(*this, volume);
        VolHandler* opened = nullptr;
        Common::Error openError = SbOpenVolume(volume, opened);
        if (!openError.IsEmpty()) {
            Common::DropError(openError);  // handled as a volume that is gone
            opened = nullptr;
        }
        if (!opened) {
            if (found) {
                found->DetachVolume();
                changed = true;
            }
            continue;
        }
        if (found) {
            uint32_t flags = 0;
            Common::Error flagsError = found->GetVolume()->VolGetFlags(flags);
            if (!flagsError.IsEmpty()) {
                Common::DropError(flagsError);  // the old handler lost its volume
                found->DetachVolume();
                found = nullptr;
                changed = true;
            }
        }
        if (found) {
            opened->Release();
            if (found->IsPartition()) {
                auto* partition = static_cast<PartitionHolder*>(found);
                const uint8_t letter = LetterOf(*partition->GetVolume());
                if (partition->GetLetter() != letter) {
                    partition->SetLetter(letter);
                    changed = true;
                }
            }
            continue;
        }
        std::vector<VolumeLocation> extents;
        uint32_t kind = kKindOrdinary;
        Common::Error extentError = opened->VolGetLocations(extents, kind);
        if (!extentError.IsEmpty()) {
            Common::DropError(extentError);  // a volume without extents matches nothing
            extents.clear();
        }
        for (VolumeLocation& extent : extents) {
            Disk* disk = FindDiskByDevice(this, extent.deviceNumber);
            extent.deviceNumber = 0;
            if (disk) extent.diskNumber = uint32_t(disk->GetNumber());
        }
        for (const VolumeLocation& extent : extents) {
            Disk* d = FindDiskByNumber(int32_t(extent.diskNumber));
            if (!d || d->GetComputer() != this || !d->IsPlainDisk()) continue;
            auto* disk = static_cast<PlainDisk*>(d);
            const uint8_t scheme = disk->GetSchemeType();
            if (extents.size() == 1 && scheme == kSchemeMbr && kind == kKindOrdinary) {
                if (AttachByExtent(*disk, extent, opened)) {
                    changed = true;
                } else {
                    disk->unmatchedVolume = true;
                    changed = true;
                }
            }
            disk->Updated();
        }
        // A volume no partition took (a dynamic or GPT volume, carried by
        // the platform's pseudo-disk) is not kept here.
        if (opened) opened->Release();
    }
    for (Disk* d = disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed) continue;
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition() || h->GetVolume()) continue;
            VolHandler* handler = CreateVolHandler();
            if (!handler) continue;
            Common::DropError(handler->SmartUnlock(kAccessWriteNoAsk));  // only clears a mode bit
            h->AttachVolume(handler);
        }
    }
    return changed;
}

}  // namespace Engine
