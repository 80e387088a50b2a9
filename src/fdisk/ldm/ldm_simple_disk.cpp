#include "fdisk/ldm/ldm_simple_disk.h"

#include <algorithm>
#include <set>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0303

namespace Fdisk {

namespace {

bool KeyLess(const LdmSubDiskDescription& a, const LdmSubDiskDescription& b) {
    if (a.plexIndex != b.plexIndex) return a.plexIndex < b.plexIndex;
    if (a.column != b.column) return a.column < b.column;
    return a.volumeOffset < b.volumeOffset;
}

}  // namespace

LdmVolumeDescription DescribeLdmVolume(const LdmVolume& volume, const DiskMap& disks) {
    LdmVolumeDescription d;
    d.layout = volume.layout;
    d.size = volume.size;
    d.disks = &disks;
    const LdmRecord& record = *volume.record;
    d.stripeSize = uint32_t(volume.group->FirstPlexStripeSize(record));
    // The group's layout of the volume, item by item; a sub-disk whose disk
    // the group lacks comes as one on an absent disk (the error is that
    // alone, and the volume is read without it).
    uint32_t item = 0;
    Common::DropError(volume.group->GetVolumeLayout(record, nullptr, item));
    std::vector<LdmLayoutItem> items(item);
    if (item) Common::DropError(volume.group->GetVolumeLayout(record, items.data(), item));
    item = 0;
    for (const LdmLayoutItem& i : items) {
        LdmSubDiskDescription s;
        s.diskId = i.disk ? i.disk->GetDiskId() : 0;
        s.start = i.start;
        s.count = i.size;
        s.volumeOffset = i.volumeOffset;
        s.plexIndex = i.plexIndex;
        s.column = i.column;
        s.plexFlag = i.resync;
        s.rebuild = i.rebuild != 0;
        s.memberType = i.diskState;
        s.subDiskRid = i.rid;
        d.subDisks[item++] = s;
    }
    // A parity column without any sub-disk (its disk left the group) stands
    // in as an absent member of the column's length: the plex keeps its
    // column count and the parity gives the column back.
    if ((volume.layout == kLdmVolRaid5 || volume.layout == kLdmVolParityStripeSet) && record.children.size() == 1) {
        const LdmRecord& plex = *record.children.front();
        std::set<uint32_t> held;
        for (const LdmRecord* sd : plex.children) held.insert(sd->subdisk.plexIndex);
        // One lost column at most: a volume short of more cannot be read anyway.
        uint32_t lost = 0;
        while (lost < plex.plex.numColumns && held.count(lost)) ++lost;
        if (lost < plex.plex.numColumns && held.size() + 1 == plex.plex.numColumns) {
            LdmSubDiskDescription s;
            s.count = LdmDgAccess::PlexExtent(plex);
            s.plexIndex = plex.GetPlexIndexFromName();
            s.column = lost;
            s.memberType = kLdmDiskMissing;
            d.subDisks[item++] = s;
        }
    }
    return d;
}

namespace {

// The plex ids of a volume built from `d`, by plex index: plexes are built
// in ascending index order, and ids ascend in build order.
std::map<uint32_t, uint32_t> PlexIds(const LdmVolumeDescription& d, DM::PlextorBuilder& builder) {
    std::set<uint32_t> indices;
    for (const auto& item : d.subDisks) indices.insert(item.second.plexIndex);
    std::map<uint32_t, uint32_t> ids;
    auto plex = builder.GetPlextor().Plexes().begin();
    for (uint32_t index : indices) {
        if (plex == builder.GetPlextor().Plexes().end()) break;
        ids[index] = (plex++)->first;
    }
    return ids;
}

uint32_t WorstPlexStatus(DM::PlextorBuilder& builder) {
    struct Status : DM::PlexVisitor {
        void Visit(DM::SimplePlex& p) override {
            if (p.GetLayout()) worst = std::max(worst, p.GetLayout()->GetStatus());
        }
        uint32_t worst = DM::kPlexHealthy;
    } status;
    for (const auto& item : builder.GetPlextor().Plexes()) item.second->Accept(status);
    return status.worst;
}

}  // namespace

Common::Error SynchronizeLdmVolume(const LdmVolume& volume, const DiskMap& disks) {
    const LdmVolumeDescription marked = DescribeLdmVolume(volume, disks);
    LdmVolumeDescription whole = marked;
    std::set<uint32_t> stalePlexes;
    bool rebuild = false;
    for (auto& item : whole.subDisks) {
        LdmSubDiskDescription& s = item.second;
        if (s.plexFlag == 1) stalePlexes.insert(s.plexIndex);
        rebuild = rebuild || s.rebuild;
        s.plexFlag = 0;
        s.rebuild = false;
    }
    if (stalePlexes.empty() && !rebuild) return Common::Error();
    DM::LdmSimpleDisk target(whole);
    DM::PlextorBuilder* builder = target.GetBuilder();
    if (!builder || !target.GetPlextorIo()) return Ldm::Error(WZT_SITE(10), kErrLdmUnsupportedIo);
    if (!stalePlexes.empty()) {
        // The source: the first plex without a mark whose members all take I/O.
        std::set<uint32_t> broken = stalePlexes;
        for (const auto& item : whole.subDisks)
            if (item.second.memberType != kLdmDiskDynamic) broken.insert(item.second.plexIndex);
        const std::map<uint32_t, uint32_t> ids = PlexIds(whole, *builder);
        uint32_t source = 0;
        std::set<uint32_t> targets;
        for (const auto& id : ids) {
            if (stalePlexes.count(id.first)) targets.insert(id.second);
            else if (!broken.count(id.first) && source == 0) source = id.second;
        }
        if (source == 0) return Ldm::Error(WZT_SITE(11), kErrLdmUnhealthy, u"There are unhealthy plexes on the volume.");
        Common::Error e = target.GetPlextorIo()->CopyPlex(source, targets, whole.size);
        if (!e.IsEmpty()) return e;
    }
    if (rebuild) {
        // The column's contents come from a read that leaves it out (the
        // parity and the other columns give them back) and go to every
        // column again, a whole number of stripe rows at a time, so that no
        // write reads the stale column to compute a parity.
        DM::LdmSimpleDisk degraded(marked);
        if (!degraded.GetPlextorIo()) return Ldm::Error(WZT_SITE(12), kErrLdmUnsupportedIo);
        uint64_t columns = 0;
        for (const auto& item : whole.subDisks) columns = std::max<uint64_t>(columns, item.second.column + 1);
        const uint64_t row = uint64_t(whole.stripeSize) * (columns > 1 ? columns - 1 : 1);
        if (row == 0) return Ldm::Error(WZT_SITE(13), kErrLdmParameter);
        const uint64_t pass = std::max<uint64_t>(1, 8192 / row) * row;
        std::vector<uint8_t> buffer(size_t(pass) * DM::kSectorBytes);
        for (uint64_t at = 0; at < whole.size;) {
            const uint64_t n = std::min(pass, whole.size - at);
            Common::Error e = degraded.Io(kIoRead, at, buffer.data(), n);
            if (e.IsEmpty()) e = target.Io(kIoWrite, at, buffer.data(), n);
            if (!e.IsEmpty()) return e;
            at += n;
        }
    }
    // A member that failed on the way leaves its plex short of the data.
    if (WorstPlexStatus(*builder) != DM::kPlexHealthy || target.GetPlextorIo()->GetStatus() != DM::kVolumeHealthy)
        return Ldm::Error(WZT_SITE(14), kErrLdmIo);
    return Common::Error();
}

void SubDiskCursor::First() { current_ = Smallest(nullptr); }

const LdmSubDiskDescription* SubDiskCursor::Next() {
    const LdmSubDiskDescription* result = current_;
    if (current_) current_ = Smallest(current_);
    return result;
}

const LdmSubDiskDescription* SubDiskCursor::Smallest(const LdmSubDiskDescription* after) const {
    const LdmSubDiskDescription* best = nullptr;
    for (const auto& item : subDisks_) {
        const LdmSubDiskDescription& d = item.second;
        if (after && !KeyLess(*after, d)) continue;
        if (!best || KeyLess(d, *best)) best = &d;
    }
    return best;
}

namespace DM {

namespace {

class BuildSubDisk : public PlexVisitor {
public:
    BuildSubDisk(uint32_t column, uint64_t start, uint64_t count, uint32_t diskId, std::shared_ptr<MessageSink> sink,
                 bool present)
        : column_(column), start_(start), count_(count), diskId_(diskId), sink_(std::move(sink)), present_(present) {}
    void Visit(SimplePlex& plex) override { plex.AddSubDisk(column_, start_, count_, diskId_, sink_, present_); }

private:
    uint32_t column_;
    uint64_t start_, count_;
    uint32_t diskId_;
    std::shared_ptr<MessageSink> sink_;
    bool present_;
};

}  // namespace

uint32_t PlextorBuilder::AddPlex(const VarContainer& vars) {
    if (vars.GetOr<bool>(Keys::kComposite, false)) return 0;
    return plextor_.BuildPlexIO(vars, &disks_);
}

uint32_t PlextorBuilder::AddSubDisk(uint32_t plexId, uint32_t column, uint64_t start, uint64_t count,
                                    uint32_t diskId, bool present) {
    BuildSubDisk visitor(column, start, count, diskId, sink_, present);
    plextor_.FindPlex(plexId).Accept(visitor);
    return 0;
}

std::shared_ptr<PlextorBuilder> CreatePlextor(const VarContainer& vars, const SimpleDiskMap& disks) {
    return std::make_shared<PlextorBuilder>(vars, disks);
}

LdmSimpleDisk::LdmSimpleDisk(const LdmVolumeDescription& d)
    : size_(d.size), geometry_(DefaultGeometry(d.size ? d.size : 1, 63, 15)) {
    // A volume of no sectors takes no I/O.
    if (d.size == 0) return;
    SimpleDiskMap simpleDisks;
    for (const auto& item : d.subDisks) {
        const uint32_t id = item.second.diskId;
        if (simpleDisks.count(id)) continue;
        Disk* disk = nullptr;
        if (d.disks) {
            auto it = d.disks->find(id);
            if (it != d.disks->end()) disk = it->second;
        }
        if (!disk && (d.stageId || d.computerId)) {
            try {
                disk = &Fdisk::GetDisk(d.stageId, d.computerId, id);
            } catch (const Fdisk::Error&) {
                disk = nullptr;   // an unknown disk: its sub-disks fail their I/O
            }
        }
        if (disk) simpleDisks[id] = disk->GetSimpleDisk();
    }
    VarContainer bag;
    switch (d.layout) {
    case kLdmVolSimple:
    case kLdmVolSpanned:
    case kLdmVolMirrored:
        bag.Put(Keys::kPlexTypeName, kPlexSimple);
        break;
    case kLdmVolStriped:
    case kLdmVolRaid01:
        bag.Put(Keys::kPlexTypeName, kPlexRaid0);
        bag.Put(Keys::kChunkSize, static_cast<unsigned int>(d.stripeSize));
        break;
    case kLdmVolRaid5:
        bag.Put(Keys::kPlexTypeName, kPlexRaid5);
        bag.Put(Keys::kLayoutName, kLeftSymmetric);
        bag.Put(Keys::kChunkSize, static_cast<unsigned int>(d.stripeSize));
        break;
    case kLdmVolParityStripeSet:
        bag.Put(Keys::kPlexTypeName, kPlexRaid5);
        bag.Put(Keys::kLayoutName, kRightAsymmetric);
        bag.Put(Keys::kChunkSize, static_cast<unsigned int>(d.stripeSize));
        break;
    default:
        return;
    }
    redundant_ = d.layout == kLdmVolMirrored || d.layout == kLdmVolRaid5 || d.layout == kLdmVolParityStripeSet ||
                 d.layout == kLdmVolRaid01;
    // Which members take I/O, in the order they are added.
    struct Added {
        LdmSubDiskDescription description;
        bool present;
    };
    std::vector<Added> added;
    {
        SubDiskCursor cursor(d.subDisks);
        cursor.First();
        while (const LdmSubDiskDescription* s = cursor.Next()) {
            const bool marked = s->plexFlag == 1 || s->rebuild;
            const bool onDisk = s->memberType == kLdmDiskDynamic || (!redundant_ && s->memberType == kLdmDiskStalled);
            added.push_back({*s, !marked && onDisk});
        }
    }
    VarContainer volume;
    // A redundant volume built without one of its members starts degraded.
    if (redundant_ && std::any_of(added.begin(), added.end(), [](const Added& a) { return !a.present; }))
        volume.Put(Keys::kVolumeStatus, kVolumeRedundancyLost);
    std::shared_ptr<PlextorBuilder> builder = CreatePlextor(volume, simpleDisks);
    std::vector<Member> members;
    try {
        uint32_t plexId = 0, plexIndex = 0;
        for (const Added& a : added) {
            const LdmSubDiskDescription& s = a.description;
            if (s.plexIndex != plexIndex) {
                plexId = builder->AddPlex(bag);
                plexIndex = s.plexIndex;
            }
            builder->AddSubDisk(plexId, s.column, s.start, s.count, s.diskId, a.present);
            // Marked members are in the records already; a lost column has
            // no record to mark.
            members.push_back({plexId, s, s.plexFlag == 1 || s.rebuild || s.subDiskRid == 0});
        }
    } catch (const Fdisk::Error&) {
        // A volume whose records cannot be assembled (a plex numbered 0, a
        // plex kind without layout) takes no I/O; the other volumes do.
        return;
    }
    builder_ = std::move(builder);
    io_ = &builder_->GetPlextor().GetIo();
    members_ = std::move(members);
}

namespace {

// Whether the sub-disk of `member` in plex `plexId` takes no I/O (absent
// when the volume was built, or failed since).
bool TakesNoIo(Plextor& plextor, uint32_t plexId, const LdmSubDiskDescription& member) {
    struct Find : PlexVisitor {
        void Visit(SimplePlex& p) override { plex = &p; }
        SimplePlex* plex = nullptr;
    } find;
    plextor.FindPlex(plexId).Accept(find);
    if (!find.plex) return false;
    for (const SubDiskEntry& e : find.plex->Entries())
        if (e.column == member.column && e.start == member.start && e.size == member.count &&
            e.diskId == member.diskId)
            return e.failed != 0;
    return false;
}

}  // namespace

Common::Error LdmSimpleDisk::RecordStaleMembers() {
    std::lock_guard<std::mutex> hold(recordMutex_);
    std::vector<LdmSubDiskDescription> stale;
    std::vector<Member*> told;
    for (Member& m : members_) {
        if (m.recorded || !TakesNoIo(builder_->GetPlextor(), m.plexId, m.description)) continue;
        stale.push_back(m.description);
        told.push_back(&m);
    }
    if (stale.empty()) return Common::Error();
    Common::Error e = recorder_(stale);
    if (!e.IsEmpty()) return e;
    for (Member* m : told) m->recorded = true;
    return Common::Error();
}

Common::Error LdmSimpleDisk::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (!io_) return Ldm::Error(WZT_SITE(1), kErrLdmUnsupportedIo);
    if (operation != kIoWrite || count == 0 || !redundant_ || !recorder_) return io_->Io(operation, sector, buffer, count);
    // A member known not to take the write is recorded before the write,
    // so that no moment exists in which the volume's other members hold
    // data that the records let this one answer for.
    Common::Error e = RecordStaleMembers();
    if (e.IsEmpty()) e = io_->Io(operation, sector, buffer, count);
    // A member that failed on the way is recorded before the success.
    if (e.IsEmpty()) e = RecordStaleMembers();
    return e;
}

}  // namespace DM
}  // namespace Fdisk
