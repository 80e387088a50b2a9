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
    if (!(openFlags & kOpenPlatformVolumes)) return PlainVolumeRefresh();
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

namespace {

constexpr uint8_t kTypeLinux = 0x83;

bool IsDriveLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

void AssignLetter(VolHandler& handler, uint8_t letter) {
    bool restart = false;
    // A letter the platform refuses stays with the model; the next refresh asks again.
    Common::DropError(handler.VolSetLetter(char(letter), restart));
}

template <typename Visit>
void ForEachPartition(PlainComputer& computer, Visit visit) {
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        if (!d->listed) continue;
        for (Holder* h = d->holders.First(); h; h = HolderList::Next(h))
            if (h->IsPartition()) visit(*static_cast<PartitionHolder*>(h));
    }
}

}  // namespace

uint32_t PlainComputer::ReadFreeLetters() {
    uint32_t mask = 0;
    Common::Error error = SbGetFreeLetters(mask);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // no letter is free then
        mask = 0;
    }
    return mask;
}

bool PlainComputer::PlainVolumeRefresh() {
    openFlags |= kOpenKeepLetters | kOpenNoViews;
    // The letters are taken away first, so that each volume can get its
    // partition's letter back.
    if (pseudoDisk) {
        for (Holder* h = pseudoDisk->freeRegions.First(); h; h = RegionList::Next(h))
            if (h->GetVolume()) AssignLetter(*h->GetVolume(), 0);
    }
    ForEachPartition(*this, [](PartitionHolder& p) {
        if (p.GetVolume() && p.GetType() == kTypeLinux) AssignLetter(*p.GetVolume(), 0);
    });
    freeLetters = savedFreeLetters = ReadFreeLetters();

    ForEachPartition(*this, [this](PartitionHolder& p) {
        uint32_t mask = ReadFreeLetters();
        if (VolHandler* handler = p.GetVolume()) {
            const uint8_t wanted = p.GetLetter();
            const uint8_t present = LetterOf(*handler);
            if (present == wanted) return;
            // The partition's letter wins over the one the volume has.
            const uint8_t chosen = IsDriveLetter(present) ? wanted : ChooseDriveLetter(&mask, wanted);
            p.SetLetter(chosen);
            AssignLetter(*handler, chosen);
            return;
        }
        VolHandler* handler = CreateVolHandler();
        if (!handler) return;
        const uint8_t letter = ChooseDriveLetter(&mask, p.GetViewLetter(7));
        if (IsDriveLetter(letter)) p.SetLetter(letter);
        // The volume follows the partition later if the platform cannot make it now.
        Common::DropError(handler->VolCreate(p.disk, p.start, p.length, char(IsDriveLetter(letter) ? letter : 0)));
        Common::DropError(handler->SmartUnlock(kAccessWriteNoAsk));  // only clears a mode bit
        p.AttachVolume(handler);
    });

    // Volumes still without a letter get the first free one.
    auto giveFirstFree = [this](Holder& holder, VolHandler& handler) {
        const uint8_t letter = FirstFreeLetter(ReadFreeLetters());
        if (!letter) return;
        if (holder.IsPartition()) static_cast<PartitionHolder&>(holder).SetLetter(letter);
        AssignLetter(handler, letter);
    };
    if (pseudoDisk) {
        for (Holder* h = pseudoDisk->freeRegions.First(); h; h = RegionList::Next(h))
            if (h->GetVolume() && !IsDriveLetter(LetterOf(*h->GetVolume()))) giveFirstFree(*h, *h->GetVolume());
    }
    ForEachPartition(*this, [&](PartitionHolder& p) {
        if (p.GetVolume() && p.GetType() == kTypeLinux && !IsDriveLetter(LetterOf(*p.GetVolume())))
            giveFirstFree(p, *p.GetVolume());
    });
    freeLetters = savedFreeLetters = ReadFreeLetters();
    return false;
}

}  // namespace Engine
