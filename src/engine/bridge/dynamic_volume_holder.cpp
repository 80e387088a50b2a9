// Turns a source holder into a new dynamic volume on the pseudo-disk. CreateDynamicVolume takes
// the source's partition record, or one that BuildDefaultRecord makes up, and has the planner turn
// it into a queue of per-disk requests. That queue feeds either outcome: the extents of an
// LdmHolder, or the variables CreateInEngine passes to the core. The object id settled near the
// start ties the steps together, since the direct path finds its holder again by that id. A null
// result means no holder is handed back.
#define WZT_SOURCE_ID 0x00E01273
// The older model's side of a new dynamic volume: the copy source's layout
// planned over the pseudo-disk's free space, then either a holder in the
// model only (the emulated state, replayed later in direct mode) or the
// volume created by the engine core and the holder the core's rescan makes
// for it.
#include "engine/bridge/dynamic_volume_plan.h"

#include "engine/bridge/core_twin.h"
#include "engine/bridge/ldm_holders.h"
#include "engine/computer.h"
#include "engine/easy_vol.h"
#include "engine/engine_state.h"
#include "engine/holder_marks.h"
#include "engine/holder_ops.h"
#include "engine/holder_order.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/old_disk_list.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

namespace Fdisk {
namespace Old {

namespace {

constexpr uint32_t kVolumeFlagExact = 0x200000;   // the source's members keep their exact lengths
constexpr uint8_t kGptProtectiveScheme = 0xEE;
constexpr uint8_t kDynamicScheme = 0x42;

// Source disk position -> target disk number, for the disks whose BIOS
// numbers are known on both computers and equal.
std::map<uint32_t, uint32_t> DisksByBiosNumber(Engine::Computer* source, Engine::Computer* target) {
    // The key is the source disk's position and the value the target disk's number, matching the
    // driveKey and disk numbers the planner works with. BIOS number 0 counts as unknown and never
    // matches. If several target disks share a number, the last one in the list wins.
    std::map<uint32_t, uint32_t> map;
    if (!source || !target) return map;
    for (Engine::Disk* s = source->disks.First(); s; s = Engine::DiskList::Next(s))
        for (Engine::Disk* t = target->disks.First(); t; t = Engine::DiskList::Next(t))
            if (s->BiosNumber() != 0 && s->BiosNumber() == t->BiosNumber())
                map[s->GetPosition()] = uint32_t(t->GetNumber());
    return map;
}

Engine::Disk* DiskOfNumber(Engine::Computer& computer, uint64_t number) {
    for (Engine::Disk* d = computer.disks.First(); d; d = Engine::DiskList::Next(d))
        if (uint64_t(d->GetNumber()) == number) return d;
    return nullptr;
}

// The engine core's part: the request packed, the volume created, the
// core's disks read again and the new volume's holder made on the
// pseudo-disk.  Null (logged) when any step fails.
Engine::Holder* CreateInEngine(Engine::PlainComputer& computer, Engine::DiskEasyVol& pseudoDisk,
                               const VarContainer& bag, uint32_t id) {
    Computer* core = Engine::GetCoreComputer(computer);
    if (!core) {
        LogError(Fdisk::Error(WZT_SITE(1), kErrNoDriver));
        return nullptr;
    }
    // The core describes the finished volume in this block. After the rescan it is the search key,
    // because the portion is recognised by the start, size and disk of its first member.
    VolumeDescriptionBlock made;
    Common::Error e = CreateVolumeThroughEngine(*core, PackCreateRequest(bag), made);
    if (!e.IsEmpty()) {
        LogError(e);
        return nullptr;
    }
    try {
        core->Refresh();
    } catch (const Common::Error& raised) {
        LogError(raised);
        return nullptr;
    }
    // The layer is read after Refresh so that the search sees the new volume.
    Layer& portions = core->GetManager().GetHeadLayer();
    auto found = FindPortionOfVolume(portions, made);
    if (found == portions.end()) return nullptr;
    // The visitor carries the id chosen by the caller, and the lookup at the end relies on the new
    // holder bearing that id.
    PortionFillGuid fill(&pseudoDisk, core->GetStageId(), core->GetId(), id);
    try {
        found->second.GetLocation().Accept(fill);
    } catch (const Common::Error& raised) {
        LogError(raised);
        return nullptr;
    }
    return FindLdmHolder(&pseudoDisk, id);
}

}  // namespace

// Describes any source as a spanned volume (type 3) with one group and one member per extent. A
// partition holder supplies its own extents; if there are none, or the first is empty, the
// holder's start and length become the only member. A source without a disk gets driveKey 0, which
// the planner reads as "no source disk" and leaves to its allocator.
void BuildDefaultRecord(const Engine::Holder& source, Engine::PartitionRecordWithGroups& record) {
    record.record.kindFlags = Engine::kRecordDynamicVolume;
    record.record.volumeType = 3;
    record.record.groupCount = 1;
    std::vector<Engine::VolumeLocation> extents;
    if (const auto* partition = dynamic_cast<const Engine::PartitionHolder*>(&source))
        extents = partition->GetLocations();
    if (extents.empty() || extents.front().sectorCount == 0) {
        Engine::VolumeLocation own;
        own.diskNumber = source.disk ? uint32_t(source.disk->GetNumber()) : 0;
        own.deviceNumber = source.disk ? source.disk->GetPosition() : 0;
        own.firstSector = source.start;
        own.sectorCount = source.length;
        extents = {own};
    }
    Engine::VolumeGroup group;
    for (const Engine::VolumeLocation& e : extents) {
        Engine::VolumeGroupMember member;
        member.start = e.firstSector;
        member.length = e.sectorCount;
        member.driveKey = e.deviceNumber;
        group.members.push_back(member);
    }
    record.groups.assign(1, group);
}

Engine::Holder* CreateDynamicVolume(bool direct, Engine::Holder& source, Engine::HolderIdentity& identity,
                                    uint64_t size, Engine::DiskEasyVol& pseudoDisk) {
    Engine::PartitionRecordWithGroups record;
    // A record is used only if it was read, has a kind and has at least one group; otherwise the
    // default one replaces it.
    if (!source.GetPartitionRecord(record) || record.record.kindFlags == 0 || record.groups.empty())
        BuildDefaultRecord(source, record);
    const uint32_t id = identity.id ? identity.id : Engine::NextObjectId();
    auto* computer = dynamic_cast<Engine::PlainComputer*>(pseudoDisk.GetComputer());
    if (!computer) return nullptr;

    const bool active = source.IsActive();
    const bool dynamicRecord = record.record.kindFlags == Engine::kRecordDynamicVolume;
    // Exact mode switches off rounding to 2048 sectors. A dynamic record asks for it by its flag;
    // for other kinds an active source does.
    bool exact = dynamicRecord ? (uint32_t(record.record.volumeFlags) & kVolumeFlagExact) != 0 : active;

    DynamicVolumeTarget target;
    target.freeSectors = FreeSectorsPerDisk(pseudoDisk.holders);
    target.diskOfSource = DisksByBiosNumber(source.disk ? source.disk->GetComputer() : nullptr, computer);
    LdmOpRequests queue;
    // After this call record, queue and size describe the layout that was found, which may be
    // simpler or smaller than the source's. The code below must use them and not the source's own
    // layout.
    if (!PlanDynamicVolumeWithFallbacks(record, target, queue, size, exact).IsEmpty()) return nullptr;   // logged

    const bool primary = source.GetNumber(0) < 5;
    // With several requests exact mode survives only for a mirror (type 5) with one request per
    // group: two requests and a groupCount of 2 keep it, while a volume spanned over two disks
    // loses it. With a single request it is lost when the target disk has scheme 0xEE.
    if (exact && queue.size() >= 2) {
        exact = uint32_t(record.record.volumeType) == 5 && queue.size() == uint32_t(record.record.groupCount);
    } else if (exact && queue.size() == 1) {
        const Engine::Disk* disk = DiskOfNumber(*computer, queue.front().diskKey);
        if (disk && disk->GetSchemeType() == kGptProtectiveScheme) exact = false;
    }
    uint32_t type = record.record.volumeType;
    // Only the value sent to the core changes from 1 to 2; the record keeps its own type.
    if (type == 1) type = 2;
    if (exact) {
        // A retained volume changes the dynamic disks' tables: their users
        // are asked to let go (the answers change nothing here).
        for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d))
            if (d->listed && d->GetSchemeType() == kDynamicScheme) {
                (void)Engine::DiskRequestAccess(*d, 0x1);
                (void)Engine::DiskRequestAccess(*d, 0x2);
            }
    }

    Engine::Holder* made = nullptr;
    if (!direct) {
        if (exact) {
            record.record.primary = 1;
            record.record.active = 1;
            for (auto& number : record.record.numbers) number = 1;
        }
        std::vector<Engine::VolumeLocation> extents = RequestsToExtents(queue);
        // Exact mode may have been cleared after planning, so lengths planned without rounding are
        // rounded here: 5000 sectors become 6144.
        for (Engine::VolumeLocation& e : extents) e.sectorCount = RoundUp2048(e.sectorCount, exact);
        auto* holder = new LdmHolder(&pseudoDisk, std::move(extents), RoundUp2048(size, exact), record, nullptr, id);
        Engine::VolHandler* handler = identity.handler;
        // The handler is passed on to the new holder, and clearing the field stops the identity
        // from still pointing to it.
        identity.handler = nullptr;
        Engine::AttachVolumeWithLetter(holder, false, handler, identity.letter);
        made = holder;
    } else {
        VarContainer bag;
        // A single request is always sent as a simple volume (2), so a spanned record that fitted
        // on one disk does not reach the core as type 3.
        bag.Put(Keys::kVolumeType, LdmVolType(queue.size() == 1 ? 2 : type));
        bag.Put(Keys::kVolumeSize, size);
        bag.Put(Keys::kOpRequest, queue);
        if (exact) {
            bag.Put(Keys::kPrimaryFlag, primary);
            bag.Put(Keys::kActiveBootStatus, active);
            bag.Put(Keys::kRetainingVolume, exact);
        }
        if (computer->IsEmulated()) bag.Put(Keys::kForceRawMode, true);
        made = CreateInEngine(*computer, pseudoDisk, bag, id);
        if (!made) return nullptr;
        Common::Error waited = pseudoDisk.Refresh(*made);
        if (!waited.IsEmpty() && !exact) {
            Log("*** Cannot awaiting volume ***");
            LogError(waited);
            return nullptr;
        }
        Common::DropError(waited);   // a retained volume goes on without its platform volume
    }
    // The file-system code follows the identity; without one, the source's.
    if (auto* partition = dynamic_cast<Engine::PartitionHolder*>(made)) {
        const auto* from = dynamic_cast<const Engine::PartitionHolder*>(&source);
        partition->fileSystemCode = identity.id ? identity.fileSystemCode : from ? from->fileSystemCode : 0;
    }
    if (!direct) {
        MergeFreeSpace(pseudoDisk.holders, *made, false);
        return made;
    }
    // From here on made is no longer used. A clone joins the pseudo-disk's list, the holder order
    // and the volumes are rebuilt, and the holder is then looked up afresh by id.
    pseudoDisk.holders.Append(made->Clone());
    Engine::BuildHolderOrder();
    computer->RefreshVolumes();
    Engine::Holder* again = FindLdmHolder(&pseudoDisk, id);
    Engine::Holder* answer = Engine::FindHolder(id);
    if (!answer) return nullptr;
    if (again && again != answer && again->GetVolume()) {
        // Two different holders will refer to the same volume, so a reference is added before the
        // second one takes it.
        again->GetVolume()->AddRef();
        answer->AttachVolume(again->GetVolume());
    }
    return answer;
}

}  // namespace Old
}  // namespace Fdisk
