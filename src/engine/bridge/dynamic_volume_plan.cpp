// Works out which target disks a dynamic volume's members go to and how many sectors each disk
// gives. PlanDynamicVolume first keeps members on the target disks matched to their source disks,
// then lets ExtentAllocator spread the rest over the largest free spaces, and finally checks the
// result against the volume type. PlanDynamicVolumeWithFallbacks repeats this with ever simpler
// layouts, changing the caller's record as it goes. A failed attempt leaves queue and size
// untouched, which is what allows the next one to start from the same request.
#define WZT_SOURCE_ID 0x00E01271
#include "engine/bridge/dynamic_volume_plan.h"

#include <algorithm>
#include <vector>

#include "engine/bridge/ldm_holders.h"
#include "fdisk/fdisk_error.h"

namespace Fdisk {
namespace Old {

namespace {

// Volume types as the records number them.
constexpr uint32_t kSimpleOneRegion = 1, kSimple = 2, kSpanned = 3, kStriped = 4, kMirrored = 5, kRaid5 = 6,
                   kParityStripeSet = 7, kRaid01 = 8;
constexpr uint64_t kUnit = 2048;

Common::Error PlanError(uint32_t site, uint32_t code) {
    return Common::Error(site, uint32_t(WZT_SOURCE_ID), code, static_cast<const char16_t*>(nullptr));
}

// Each member of a multi-member volume on a disk of its own, all of one length.
bool IsMultiMember(uint32_t type) { return type >= kStriped && type <= kRaid01; }

// Sectors of the volume to place on one disk: a member, or the members of
// one source disk together.
struct Share {
    uint32_t disk = 0;     // target disk number once placed; 0 while unplaced
    uint64_t length = 0;
    // Counts from 1 in the order of the record's groups; shares the allocator creates carry 0.
    uint32_t group = 0;
};

// What is still free on one target disk; the allocator lowers it as it places shares.
struct FreeEntry {
    uint64_t sectors = 0;
    uint32_t disk = 0;
};

// Places the unplaced shares on the free entries, largest free first.
class ExtentAllocator {
public:
    ExtentAllocator(std::vector<FreeEntry> free, std::vector<Share>& unplaced, std::map<uint32_t, Share>& placed,
                    bool multiMember, bool exact)
        : free_(std::move(free)), unplaced_(unplaced), placed_(placed), multiMember_(multiMember), exact_(exact) {}

    Common::Error Run() {
        while (!unplaced_.empty()) {
            const size_t before = placed_.size();
            Common::Error e = Place(unplaced_.front());
            if (!e.IsEmpty()) return e;
            // Every round takes a new disk: the run ends after at most as
            // many rounds as there are disks.
            if (placed_.size() == before) return PlanError(1, kErrPlanNoRoom);
            // A share larger than the chosen disk's space stays at the front with its remainder,
            // and the next round continues with it.
            if (unplaced_.front().length == 0) unplaced_.erase(unplaced_.begin());
        }
        return Common::Error();
    }

private:
    Common::Error Place(Share& share) {
        if (free_.empty()) return PlanError(2, kErrPlanNoFreeSpace);
        // Sorted again in every round, because the previous one reduced an entry. Entries of equal
        // size keep their relative order.
        std::stable_sort(free_.begin(), free_.end(),
                         [](const FreeEntry& a, const FreeEntry& b) { return a.sectors > b.sectors; });
        auto entry = free_.begin();
        // Members of a multi-member volume need separate disks, so disks that already hold a share
        // are passed over, including those matched before the allocator ran.
        if (multiMember_)
            while (entry != free_.end() && placed_.count(entry->disk)) ++entry;
        if (entry == free_.end()) return PlanError(3, kErrPlanNoFreeSpace);
        uint64_t need = RoundUp2048(share.length, exact_);
        // When the share does not fit, the disk gives its whole units only. With 5000 sectors
        // wanted and 5000 free, the need of 6144 is too much; the free space rounds up to 6144 as
        // well, so one unit is taken off and 4096 are placed. The share keeps 904 for the next
        // round. In exact mode all 5000 are taken.
        if (need > entry->sectors) {
            need = RoundUp2048(entry->sectors, exact_);
            if (need > entry->sectors) need -= kUnit;
        }
        // The rounded need can exceed the remaining length, so the unsigned subtraction is guarded
        // against wrapping.
        share.length = share.length < need ? 0 : share.length - need;
        entry->sectors -= need;
        auto found = placed_.find(entry->disk);
        if (found != placed_.end()) found->second.length += need;
        else placed_[entry->disk] = Share{entry->disk, need, 0};
        // A rest smaller than one unit is dropped so that later rounds do not pick it. The
        // iterator is invalid afterwards, so this has to stay the last use of it.
        if (entry->sectors < kUnit) free_.erase(entry);
        return Common::Error();
    }

    std::vector<FreeEntry> free_;
    std::vector<Share>& unplaced_;
    std::map<uint32_t, Share>& placed_;
    bool multiMember_;
    bool exact_;
};

}  // namespace

// Rounds up to whole units of 2048 sectors: 5000 becomes 6144 and 4096 stays. In exact mode the
// count is returned as it is. Where rounding up would overflow 64 bits, it rounds down instead.
uint64_t RoundUp2048(uint64_t count, bool exact) {
    if (exact || count % kUnit == 0) return count;
    const uint64_t up = count - count % kUnit + kUnit;
    return up < count ? count - count % kUnit : up;   // no wrap past the top
}

// Reduces a redundant or striped layout to a simple volume in place. Mirrored types keep their
// first group, since one copy holds all the data. Types 6 and 7 lose the last member of the first
// group, matching their capacity of one member less than the total. Other types are left alone.
void DowngradeLayout(Engine::PartitionRecordWithGroups& r) {
    const uint32_t type = r.record.volumeType;
    if (type == kStriped) {
        r.record.volumeType = kSimple;
    } else if (type == kMirrored || type == kRaid01) {
        r.record.volumeType = kSimple;
        r.record.groupCount = 1;
        if (r.groups.size() > 1) r.groups.resize(1);
    } else if (type == kRaid5 || type == kParityStripeSet) {
        r.record.volumeType = kSimple;
        if (!r.groups.empty() && !r.groups.front().members.empty()) r.groups.front().members.pop_back();
    }
}

void MakeSpanned(Engine::PartitionRecordWithGroups& r) { r.record.volumeType = kSpanned; }

Common::Error PlanDynamicVolume(const Engine::PartitionRecordWithGroups& record, const DynamicVolumeTarget& target,
                                LdmOpRequests& queue, uint64_t& size, bool retry, bool exact) {
    const uint32_t type = record.record.volumeType;
    // A copy, so that the sectors used up by a failed attempt are free again for the next.
    std::map<uint32_t, uint64_t> freeSectors = target.freeSectors;

    // The members that name a source disk, summed per disk; the others wait
    // for the allocator.
    std::map<uint32_t, Share> bySource;
    // Shares in this list have disk 0, whereas those in bySource hold the source disk's key in
    // that field.
    std::vector<Share> unplaced;
    for (size_t g = 0; g < record.groups.size(); ++g)
        for (const Engine::VolumeGroupMember& m : record.groups[g].members) {
            if (m.driveKey == 0) {
                unplaced.push_back(Share{0, m.length, uint32_t(g + 1)});
                continue;
            }
            auto found = bySource.find(m.driveKey);
            if (found == bySource.end()) bySource[m.driveKey] = Share{m.driveKey, m.length, uint32_t(g + 1)};
            else found->second.length += m.length;
        }
    // The number of separate shares before placing. A multi-member volume must end up on exactly
    // this many disks; a share that was split or doubled up would break that.
    const size_t slots = bySource.size() + unplaced.size();

    // A member whose source disk has a twin on the target with room stays
    // on that disk.
    std::map<uint32_t, Share> placed;
    for (const auto& item : bySource) {
        const Share& p = item.second;
        const uint64_t length = RoundUp2048(p.length, exact);
        auto to = target.diskOfSource.find(p.disk);
        auto room = to == target.diskOfSource.end() ? freeSectors.end() : freeSectors.find(to->second);
        // The matched disk must have room for the whole rounded length. Otherwise the share goes
        // to the allocator with its unrounded length, as the allocator does its own rounding.
        if (room != freeSectors.end() && room->second >= length) {
            room->second -= length;
            Share& on = placed[to->second];
            on.disk = to->second;
            on.length += length;
            on.group = p.group;
        } else {
            unplaced.push_back(Share{0, p.length, p.group});
        }
    }

    if (!unplaced.empty()) {
        std::vector<FreeEntry> free;
        for (const auto& item : freeSectors) free.push_back(FreeEntry{item.second, item.first});
        ExtentAllocator allocator(std::move(free), unplaced, placed, IsMultiMember(type), exact);
        Common::Error e = allocator.Run();
        // With retry, running out of free disks is tolerated: what could not be placed is left
        // out, and the size is cut to the capacity further down. Other errors still end the plan.
        if (!e.IsEmpty() && !(retry && e.GetCode() == kErrPlanNoFreeSpace)) return e;
        Common::DropError(e);   // with `retry`, what was placed is planned
    }

    if (IsMultiMember(type)) {
        if (placed.size() != slots) return PlanError(10, kErrPlanLayout);
        uint64_t shortest = UINT64_MAX;
        for (const auto& item : placed) shortest = std::min(shortest, item.second.length);
        // All members are cut to the shortest one, before the capacity is computed from them.
        // Lengths of 4096, 6144 and 8192 all become 4096, which gives 8192 usable sectors for type
        // 6.
        for (auto& item : placed) item.second.length = shortest;
    }
    uint64_t capacity = 0;
    if (type >= kSimpleOneRegion && type <= kSpanned) {
        for (const auto& item : placed) capacity += item.second.length;
    } else if (type == kMirrored || type == kRaid01) {
        capacity = placed.empty() ? 0 : placed.begin()->second.length;
    } else if (type == kRaid5 || type == kParityStripeSet) {
        for (auto it = placed.begin(); it != placed.end(); ++it)
            if (it != placed.begin()) capacity += it->second.length;
    }
    uint64_t planned = size;
    if (planned > capacity) {
        // Only simple and spanned volumes may shrink to the space found; for other types a
        // shortfall is an error, which sends the caller on to a simpler layout.
        if (type != kSimple && type != kSpanned) return PlanError(11, kErrPlanNoRoom);
        planned = capacity;
    }
    if (type < kSimpleOneRegion || type > kRaid01) return PlanError(12, kErrPlanLayout);
    const size_t disks = placed.size();
    // Simple volumes need exactly one disk, mirrored ones two, and types 6 and 7 at least three.
    const bool countOk = type == kSimpleOneRegion || type == kSimple ? disks == 1
                         : type == kMirrored || type == kRaid01     ? disks == 2
                         : type == kRaid5 || type == kParityStripeSet ? disks >= 3
                                                                       : true;
    if (!countOk) return PlanError(13, kErrPlanLayout);
    // A spanned volume planned again with what found room may have found
    // none at all: that is no plan.
    if (disks == 0 || planned == 0) return PlanError(14, kErrPlanNoRoom);

    // No error return follows, so queue and size change only for a complete plan. The map's order
    // puts the requests in ascending target disk number.
    for (const auto& item : placed) {
        LdmOpRequest r;
        r.diskKey = item.second.disk;
        r.count = item.second.length;
        r.plex = item.second.group;
        r.windowStart = 0;
        r.windowLength = item.second.length;
        queue.push_back(r);
    }
    size = planned;
    return Common::Error();
}

Common::Error PlanDynamicVolumeWithFallbacks(Engine::PartitionRecordWithGroups& record,
                                             const DynamicVolumeTarget& target, LdmOpRequests& queue,
                                             uint64_t& size, bool exact) {
    Common::Error e = PlanDynamicVolume(record, target, queue, size, false, exact);
    if (e.IsEmpty()) return e;
    Common::DropError(e);   // a simpler layout is tried
    // The record stays changed after this, so the spanned attempt below starts from the downgraded
    // groups, and the caller sees the layout that was planned last.
    DowngradeLayout(record);
    e = PlanDynamicVolume(record, target, queue, size, false, exact);
    if (e.IsEmpty()) return e;
    Common::DropError(e);
    MakeSpanned(record);
    e = PlanDynamicVolume(record, target, queue, size, false, exact);
    // Only a lack of free disks earns the extra attempt; it accepts a smaller volume instead of
    // none.
    if (!e.IsEmpty() && e.GetCode() == kErrPlanNoFreeSpace) {
        Common::DropError(e);   // planned once more with what finds room
        e = PlanDynamicVolume(record, target, queue, size, true, exact);
    }
    if (!e.IsEmpty()) LogError(e);
    return e;
}

// Adds up the free-space extents by disk number. A disk without such an extent gets no entry, so
// the planner cannot choose it.
std::map<uint32_t, uint64_t> FreeSectorsPerDisk(Engine::HolderList& holders) {
    std::map<uint32_t, uint64_t> free;
    for (Engine::Holder* h = holders.First(); h; h = Engine::HolderList::Next(h))
        if (auto* space = dynamic_cast<LdmFreeSpace*>(h))
            for (const Engine::VolumeLocation& extent : space->GetLocations())
                free[extent.diskNumber] += extent.sectorCount;
    return free;
}

std::vector<Engine::VolumeLocation> RequestsToExtents(const LdmOpRequests& queue) {
    std::vector<Engine::VolumeLocation> extents;
    for (const LdmOpRequest& r : queue) {
        Engine::VolumeLocation l;
        l.diskNumber = uint32_t(r.diskKey);
        l.deviceNumber = uint32_t(r.diskKey);
        // The planner sets windowStart to 0, so these extents tell how much lies on which disk,
        // not where on it.
        l.firstSector = r.windowStart;
        l.sectorCount = r.count;
        extents.push_back(l);
    }
    return extents;
}

}  // namespace Old
}  // namespace Fdisk
