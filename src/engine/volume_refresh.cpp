// The volume refresh of a computer whose platform reports its volumes: each
// volume the platform lists is matched with the partition it lies on, by
// its extent, and its handler attached there; handlers of volumes that went
// away are detached; partitions without a volume get an unopened handler
// for the volume the engine may create on them.  A computer without
// platform volume numbers takes the plain refresh: every partition gets a
// handler, and handlers and partitions agree on their letters.
#define WZT_SOURCE_ID 0x00E01301
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/bridge/core_twin.h"
#include "engine/bridge/ldm_holders.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/partition_types.h"
#include "engine/vol_handler.h"

namespace Engine {
namespace {

// The platform's letter mask counts from 'A'; the model's from 'C'.
constexpr uint32_t kLettersBeforeC = 2;
constexpr uint8_t kSchemeMbr = 0;
// Volumes of several disks (dynamic, GPT) that only a pseudo-disk carries.
constexpr uint8_t kSchemeGptLike = 0x42;
constexpr uint8_t kSchemeProtectiveMbr = 0xEE;

bool IsUsable(const Disk* disk) { return disk->listed; }

uint8_t HolderLetterOf(uint8_t handlerLetter) { return handlerLetter == 0 ? kNoLetter : handlerLetter; }

// The holder of the computer's usable disks whose handler has the platform
// volume `number` open.
Holder* FindHolderOfVolume(Computer& computer, uint32_t number) {
    for (Disk* disk = computer.disks.First(); disk; disk = DiskList::Next(disk)) {
        if (!IsUsable(disk)) continue;
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h))
            if (h->GetVolume() && h->GetVolume()->GetDeviceNumber() == number) return h;
    }
    return nullptr;
}

// Every holder of a tree, depth first.
void CollectHolderTree(Holder* holder, std::vector<Holder*>& out) {
    if (!holder) return;
    out.push_back(holder);
    if (!holder->IsTable()) return;
    auto* table = static_cast<TableHolder*>(holder);
    for (TableEntry& entry : table->entries) CollectHolderTree(entry.holder, out);
}

// The partitions and inner tables of a disk: its saved tree when it has one
// (the on-disk state), else its current holders.
std::vector<Holder*> CandidateHolders(Disk* disk) {
    std::vector<Holder*> holders;
    auto* plain = disk->IsPlainDisk() ? static_cast<PlainDisk*>(disk) : nullptr;
    if (plain && plain->savedRoot) {
        CollectHolderTree(plain->savedRoot, holders);
    } else {
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) holders.push_back(h);
    }
    return holders;
}

// Gives an opened volume of one MBR extent to the partition that starts
// where it does.  True when the extent was settled (a partition took the
// handler, or an extended container sits there).
bool AttachToPartition(Disk* disk, const VolumeLocation& extent, VolHandler* handler) {
    for (Holder* h : CandidateHolders(disk)) {
        if (h->start != extent.firstSector) continue;
        if (h->IsTable()) {
            if (h->parent) return true;   // an extended container, not a volume
            continue;
        }
        if (!h->IsPartition() || h->GetVolume()) continue;
        auto* partition = static_cast<PartitionHolder*>(h);
        handler->SetView(disk, partition->start, partition->length);
        uint8_t letter = 0;
        Common::DropError(handler->VolGetLetter(letter));  // no letter known: none
        handler->AddRef();
        partition->AttachVolume(handler);
        partition->SetLetter(HolderLetterOf(letter));
        // A saved-tree partition's twin in the current tree serves the same
        // volume.
        for (Holder* current = disk->holders.First(); current; current = HolderList::Next(current)) {
            if (current == partition || !current->IsPartition() || current->GetVolume() ||
                current->GetId() != partition->GetId())
                continue;
            handler->AddRef();
            current->AttachVolume(handler);
            static_cast<PartitionHolder*>(current)->SetLetter(HolderLetterOf(letter));
        }
        return true;
    }
    return false;
}

}  // namespace

namespace {

void DeleteFreeSpaceHolders(HolderList& holders) {
    for (Holder* h = holders.First(); h;) {
        Holder* next = HolderList::Next(h);
        if (h->IsFreeSpace()) {
            holders.Unlink(h);
            delete h;
        }
        h = next;
    }
}

Holder* FindById(HolderList& holders, uint32_t id) {
    for (Holder* h = holders.First(); h; h = HolderList::Next(h))
        if (!h->IsFreeSpace() && h->GetId() == id) return h;
    return nullptr;
}

// The free-space holder of the same disk group (its key) as `free`.
Holder* SameFreeSpace(HolderList& holders, const Holder& free) {
    uint8_t key[16] = {};
    const bool keyed = free.GetVolumeGuid(key);
    for (Holder* h = holders.First(); h; h = HolderList::Next(h)) {
        if (!h->IsFreeSpace()) continue;
        uint8_t other[16] = {};
        if (h->GetVolumeGuid(other) == keyed && std::memcmp(key, other, sizeof key) == 0) return h;
    }
    return nullptr;
}

// The engine core's volumes become holders of the pseudo-disk's platform
// list.
void FillCoreVolumes(PlainComputer& computer, DiskEasyVol& pseudo) {
    try {
        RebuildCoreComputer(computer);
    } catch (const Common::Error&) {
        std::fputs("New volumes filled with errors!\n", stderr);
    }
    for (Holder* h = pseudo.holders.First(); h; h = HolderList::Next(h)) h->DetachVolume();
    Fdisk::Computer* core = GetCoreComputer(computer);
    if (!core) return;
    Fdisk::Layer portions;
    try {
        portions = core->GetManager().GetHeadLayer();
    } catch (const Common::Error&) {
        return;  // no layer yet: no volume to show
    }
    for (auto& entry : portions) Fdisk::Old::FillOldHolders(*core, entry.second, &pseudo);
}

// The visible list follows the platform list; holders of volumes gone
// away leave both.
// Only a matching refresh knows which platform volumes are gone: a plain
// one (the platform reports no volumes) keeps the platform list's holders.
void SyncVisibleHolders(DiskEasyVol& pseudo, HolderList& previous, bool matching) {
    std::vector<Holder*> kept;
    for (Holder* h = pseudo.platformHolders.First(); h; h = HolderList::Next(h))
        if (!matching || h->GetVolume() || h->IsFreeSpace()) kept.push_back(h->Clone());
    pseudo.platformHolders.DeleteAll();
    for (Holder* h : kept)
        if (h) pseudo.platformHolders.Append(h);
    for (Holder* v = pseudo.platformHolders.First(); v; v = HolderList::Next(v)) {
        Holder* visible = v->IsFreeSpace() ? SameFreeSpace(pseudo.holders, *v) : FindById(pseudo.holders, v->GetId());
        Holder* copy = v->Clone();
        if (!copy) continue;
        if (visible) {
            pseudo.holders.InsertAfter(visible, copy);
            pseudo.holders.Unlink(visible);
            delete visible;
        } else {
            pseudo.holders.Append(copy);
        }
    }
    for (Holder* q = matching ? previous.First() : nullptr; q; q = HolderList::Next(q)) {
        if (q->IsFreeSpace()) continue;
        Holder* live = FindById(pseudo.platformHolders, q->GetId());
        if (live && !live->stale) continue;
        while (Holder* gone = FindById(pseudo.holders, q->GetId())) {
            pseudo.holders.Unlink(gone);
            delete gone;
        }
        while (Holder* gone = FindById(pseudo.platformHolders, q->GetId())) {
            pseudo.platformHolders.Unlink(gone);
            delete gone;
        }
    }
    for (Holder* h = pseudo.holders.First(); h; h = HolderList::Next(h)) {
        if (h->GetVolume() || h->IsFreeSpace()) continue;
        Holder* platform = FindById(pseudo.platformHolders, h->GetId());
        if (!platform || !platform->GetVolume()) continue;
        platform->GetVolume()->AddRef();
        h->AttachVolume(platform->GetVolume());
    }
}

// A platform volume of several disks (or of a disk the pseudo-disk
// carries) joins the pseudo-disk's platform list: the holder of the same
// GUID, kind and extents takes its handler, else a new easy-volume holder
// is made.  A volume of one sector on a GPT-protected disk is skipped.
bool ShowOnPseudoDisk(DiskEasyVol& pseudo, Disk* disk, const std::vector<VolumeLocation>& extents, uint32_t kind,
                      VolHandler* handler) {
    if (disk) {
        const uint32_t sectorSize = kind == kVolumeLinuxRaid ? handler->GetSectorSize() : disk->GetSectorSize();
        handler->SetSectorGeometry(sectorSize, handler->GetSectorCount());
    }
    if (disk && extents.size() == 1 && extents[0].sectorCount == 1 && disk->GetSchemeType() == kSchemeProtectiveMbr)
        return false;
    std::vector<uint8_t> guid;
    Common::Error asked = handler->VolGetSysGuid(guid);
    if (!asked.IsEmpty()) {
        Common::DropError(asked);  // a volume without a GUID is matched by its extents alone
        guid.clear();
    }
    Holder* found = FindVolumeByExtents(pseudo.platformHolders, guid.size() == 16 ? guid.data() : nullptr, extents, kind);
    handler->AddRef();
    if (found) {
        found->AttachVolume(handler);
        found->stale = 0;
    } else {
        pseudo.platformHolders.Append(new HolderEasyVol(&pseudo, extents, handler));
    }
    return true;
}

}  // namespace

bool PlainComputer::RefreshVolumes() {
    HolderList previous;
    if (pseudoDisk) {
        DeleteFreeSpaceHolders(pseudoDisk->holders);
        DeleteFreeSpaceHolders(pseudoDisk->platformHolders);
        for (Holder* h = pseudoDisk->platformHolders.First(); h; h = HolderList::Next(h)) {
            h->stale = 1;
            if (Holder* copy = h->Clone()) {
                // The copy stays off the disk's lists: its destructor must
                // find it in none of them.
                copy->disk = nullptr;
                previous.Append(copy);
            }
        }
        FillCoreVolumes(*this, *pseudoDisk);
    }
    const bool matching = (openFlags & kOpenPlatformVolumes) != 0;
    const bool changed = matching ? MatchingVolumeRefresh() : PlainVolumeRefresh();
    if (pseudoDisk) SyncVisibleHolders(*pseudoDisk, previous, matching);
    previous.DeleteAll();
    return changed;
}

bool PlainComputer::MatchingVolumeRefresh() {
    bool changed = false;
    uint32_t mask = 0;
    Common::Error letters = SbGetFreeLetters(mask);
    Common::DropError(letters);  // the platform always answers its mask
    mask >>= kLettersBeforeC;
    if (mask != savedFreeLetters) {
        savedFreeLetters = freeLetters = mask;
        changed = true;
    }
    uint32_t count = 0;
    Common::Error counted = SbGetVolumeCnt(count);
    if (!counted.IsEmpty()) {
        Common::DropError(counted);  // no count: nothing can be matched
        return false;
    }
    // Handlers of volumes never opened are made again below.
    for (Disk* disk = disks.First(); disk; disk = DiskList::Next(disk)) {
        if (!IsUsable(disk)) continue;
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
            const bool topTable = h->IsTable() && !h->parent;
            if (!topTable && h->GetVolume() && h->GetVolume()->GetDeviceNumber() == 0) h->DetachVolume();
        }
        if (disk->IsPlainDisk()) static_cast<PlainDisk*>(disk)->unmatchedVolume = false;
    }
    for (uint32_t number = 1; number <= count; ++number) {
        Holder* found = FindHolderOfVolume(*this, number);
        VolHandler* opened = nullptr;
        Common::Error open = SbOpenVolume(number, opened);
        Common::DropError(open);  // a volume that does not open is absent
        if (opened && found) {
            uint32_t flags = 0;
            Common::Error still = found->GetVolume()->VolGetFlags(flags);
            if (!still.IsEmpty()) {
                Common::DropError(still);  // the old handler lost its volume
                found->DetachVolume();
                found = nullptr;
                changed = true;
            }
        }
        if (opened && found) {
            opened->Release();
            uint8_t letter = 0;
            Common::DropError(found->GetVolume()->VolGetLetter(letter));  // unknown: none
            if (found->IsPartition()) {
                auto* partition = static_cast<PartitionHolder*>(found);
                if (partition->GetLetter() != HolderLetterOf(letter)) {
                    partition->SetLetter(HolderLetterOf(letter));
                    changed = true;
                }
            }
            continue;
        }
        if (opened) {
            std::vector<VolumeLocation> extents;
            uint32_t kind = kVolumeOrdinary;
            Common::Error located = opened->VolGetLocations(extents, kind);
            Common::DropError(located);  // a volume without extents matches nothing
            bool settled = false;
            Disk* remembered = nullptr;
            for (VolumeLocation& extent : extents) {
                Disk* disk = FindDiskByDevice(this, extent.deviceNumber);
                extent.deviceNumber = 0;
                if (!disk) continue;
                extent.diskNumber = uint32_t(disk->GetNumber());
                const uint8_t scheme = disk->GetSchemeType();
                if (extents.size() == 1 && scheme == kSchemeMbr && kind == kVolumeOrdinary && IsUsable(disk)) {
                    settled = AttachToPartition(disk, extent, opened);
                    if (settled) changed = true;
                    if (!settled && disk->IsPlainDisk()) {
                        static_cast<PlainDisk*>(disk)->unmatchedVolume = true;
                        changed = true;
                    }
                }
                // Volumes of several disks (dynamic, GPT) belong to the
                // computer's pseudo-disk.
                if (!remembered && (scheme == kSchemeGptLike || scheme == kSchemeProtectiveMbr || kind != kVolumeOrdinary))
                    remembered = disk;
                disk->Updated();
            }
            if ((remembered || kind == kVolumeLinuxLvm || kind == kVolumeLinuxRaid) && pseudoDisk &&
                ShowOnPseudoDisk(*pseudoDisk, remembered, extents, kind, opened))
                changed = true;
            opened->Release();
            continue;
        }
        if (found) {
            found->DetachVolume();
            changed = true;
        }
    }
    // Partitions without a volume: a handler for the one the engine may make.
    for (Disk* disk = disks.First(); disk; disk = DiskList::Next(disk)) {
        if (!IsUsable(disk)) continue;
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition() || h->GetVolume()) continue;
            VolHandler* handler = CreateVolHandler();
            if (!handler) continue;
            // Made with lock mode 2 (nothing to lock yet), which goes again.
            Common::DropError(handler->SmartUnlock(kAccessWriteNoAsk));  // an unopened handler unlocks nothing
            h->AttachVolume(handler);
        }
    }
    return changed;
}

namespace {

bool IsDriveLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

void AssignLetter(VolHandler& handler, uint8_t letter) {
    bool restart = false;
    // A letter the platform refuses stays with the model; the next refresh asks again.
    Common::DropError(handler.VolSetLetter(letter, restart));
}

// The drive letter a handler reports ('C'..'Z'), or 0.
uint8_t LetterOf(VolHandler& handler) {
    uint8_t letter = 0;
    Common::Error error = handler.VolGetLetter(letter);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // a volume that cannot tell has no letter
        return 0;
    }
    return IsDriveLetter(letter) ? letter : 0;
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
        for (Holder* h = pseudoDisk->platformHolders.First(); h; h = HolderList::Next(h))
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
        for (Holder* h = pseudoDisk->platformHolders.First(); h; h = HolderList::Next(h))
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
