/*
 * Presents each disk's MBR model as portions and carries edits of those portions back to the
 * model. ProcessDisks loads one DiskModel per raw disk; create, delete and change calls then edit
 * a model and finish with RebuildPortions, and Commit sends the changes to disk. Three maps must
 * agree: models_ by disk id, portions_ by portion id, and ids_ from disk and start sector to
 * portion id. RebuildPortions uses ids_ to let a partition keep its portion id across edits.
 */
#include "fdisk/mbr/mbr_driver.h"

#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0103

namespace Fdisk {

namespace {

// Reads start, count and disk out of an MBR location.
class GetLocationVisitor : public LocationVisitor {
public:
    void VisitMbr(MbrLocation& l) override {
        found = true;
        location = &l;
    }
    bool found = false;
    MbrLocation* location = nullptr;
};

// Throws for a portion whose location is not an MBR one. The reference leads into the portion's
// own location, so changes through it alter the portion, and it must not be used after the portion
// is erased.
MbrLocation& MbrLocationOf(PSPortion& portion) {
    GetLocationVisitor v;
    portion.GetLocation().Accept(v);
    if (!v.found) throw Mbr::Error(WZT_SITE(1), kErrNoPartition);
    return *v.location;
}

}  // namespace

// Refers to the driver's own maps, so its answers follow later changes, and it must not be queried
// once the driver is gone.
class PSMbrDriver::StoreMbrLocation : public PSDriver::Location {
public:
    StoreMbrLocation(std::map<uint32_t, std::unique_ptr<Mbr::DiskModel>>& models, Layer& input)
        : models_(models), input_(input) {}
    Layer GetRawPortions() const override {
        Layer out;
        for (const auto& p : input_) {
            GetRawLocationVisitor v;
            p.second.GetLocation().Accept(v);
            if (v.found && models_.count(v.diskId)) out.emplace(p.first, p.second);
        }
        return out;
    }
    std::map<uint32_t, std::vector<uint64_t>> GetTableSectors() const override {
        std::map<uint32_t, std::vector<uint64_t>> out;
        for (const auto& p : input_) {
            GetRawLocationVisitor v;
            p.second.GetLocation().Accept(v);
            auto m = models_.find(v.diskId);
            // The result is keyed by the raw portion's id, while the model is looked up by disk
            // id.
            if (v.found && m != models_.end()) out[p.first] = m->second->ContainerStarts();
        }
        return out;
    }

private:
    std::map<uint32_t, std::unique_ptr<Mbr::DiskModel>>& models_;
    Layer& input_;
};

PSMbrDriver::PSMbrDriver() : storeLocation_(std::make_shared<StoreMbrLocation>(models_, inputLayer_)) {}

PSMbrDriver::~PSMbrDriver() { Reset(); }

std::shared_ptr<PSDriver::Location> PSMbrDriver::GetStoreLocation() { return storeLocation_; }

// The GPT claims go as well, so SetGptClaim has to be called after ProcessDisks, which begins with
// this reset.
void PSMbrDriver::Reset() {
    models_.clear();
    ids_.clear();
    portions_.clear();
    gptClaims_.clear();
}

void PSMbrDriver::CheckAgainstGpt(uint32_t diskId, uint64_t start, uint64_t size) const {
    auto claim = gptClaims_.find(diskId);
    if (claim == gptClaims_.end() || size == 0) return;
    const uint64_t last = start + size - 1;
    for (const GptClaim::Range& entry : claim->second.entries) {
        // With a GPT entry at 2048 to 4095, start 2048 and size 2048 give last 4095 and pass as a
        // twin; start 3000 and size 100 overlap without matching and throw; start 4096 lies behind
        // the entry and passes.
        const bool overlaps = start <= entry.last && entry.first <= last;
        const bool twin = start == entry.first && last == entry.last;
        if (overlaps && !twin) throw Mbr::Error(WZT_SITE(6), kErrMbrCrossing);
    }
}

void PSMbrDriver::RemoveHybridTwin(uint32_t diskId, uint64_t first, uint64_t last) {
    Mbr::DiskModel* model = GetModel(diskId);
    if (!model) return;
    bool twinFound = false;
    // A twin begins exactly at first and may end before last but not after it. The protective type
    // 0xEE never counts as one.
    for (const Mbr::Partition& p : model->Partitions())
        if (p.start == first && p.IsData() && p.realType != 0xEE && p.End() - 1 <= last) twinFound = true;
    if (!twinFound) return;
    model->DeletePartitionAt(first);
    ids_[diskId].erase(first);
    RebuildPortions();
}

Mbr::DiskModel* PSMbrDriver::GetModel(uint32_t diskId) {
    auto it = models_.find(diskId);
    return it == models_.end() ? nullptr : it->second.get();
}

Mbr::DiskModel& PSMbrDriver::ModelOf(uint32_t diskId) {
    Mbr::DiskModel* m = GetModel(diskId);
    if (!m) throw Fdisk::Error(WZT_SITE(2), kErrNoDisk);
    return *m;
}

Common::Error PSMbrDriver::ProcessDisks(const Layer& rawLayer, const Layer&) {
    Reset();
    Log("Enter to process disks in Mbr Driver (id = %d)", int(GetId()));
    inputLayer_ = rawLayer;
    for (const auto& item : rawLayer) {
        GetRawLocationVisitor v;
        item.second.GetLocation().Accept(v);
        if (!v.found) {
            portions_.emplace(item.first, item.second);
            continue;
        }
        std::unique_ptr<Mbr::DiskModel> model(new Mbr::DiskModel(*v.disk));
        // A disk whose MBR cannot be read or checked is not an MBR disk: it
        // is left to the other drivers, and the reason matters to no one.
        if (model->Load().IsEmpty())
            models_[v.diskId] = std::move(model);
        else
            portions_.emplace(item.first, item.second);
    }
    RebuildPortions();
    Log("Exit from process disks in Mbr Driver (id = %d)", int(GetId()));
    return Common::Error();
}

// Makes a new portion from a partition or a free area. A null model pointer marks free space,
// table sector 0 means primary and any other logical, and only status 0x80 counts as active.
PSPortion PSMbrDriver::MakePortion(uint32_t diskId, Mbr::DiskModel& model, const Mbr::Partition& r,
                                   uint64_t viewCount) {
    MbrEntryData data;
    data.length = r.Length();
    data.relativeStart = r.FirstSectorField();
    data.type = r.realType;
    data.logical = r.tableSector != 0 ? 1 : 0;
    data.active = r.Status() == 0x80 ? 1 : 0;
    for (int i = 0; i < 3; ++i) data.numbers[i] = r.numbers[i];
    std::unique_ptr<PSPortion::Location> location(new MbrLocation(diskId, r.start, viewCount, data, &model.GetDisk()));
    return PSPortion(GetId(), r.model == nullptr, std::move(location), 0);
}

// Builds new maps from the models and swaps them in at the end, so the lookups in the loop still
// see the old state.
void PSMbrDriver::RebuildPortions() {
    Layer p;
    std::map<uint32_t, std::map<uint64_t, uint32_t>> ids;
    for (auto& item : models_) {
        uint32_t disk = item.first;
        Mbr::DiskModel& model = *item.second;
        model.NumberPartitions();
        uint64_t lastSector = model.GetDisk().GetLastSector();
        for (const Mbr::Partition& r : model.ListWithFreeSpace()) {
            bool real = r.model != nullptr;
            auto known = ids_.find(disk);
            // Free space is not looked up but gets a new portion each time, since its length may
            // have changed while its start stayed the same.
            if (real && known != ids_.end()) {
                auto at = known->second.find(r.start);
                if (at != known->second.end()) {
                    auto old = portions_.find(at->second);
                    if (old != portions_.end()) {
                        // The old portion is taken over as it is, so a changed place or type must
                        // also be set in its location, as ChangeLocation does.
                        p.emplace(old->first, old->second);
                        ids[disk][r.start] = old->first;
                        continue;
                    }
                }
            }
            PSPortion portion = MakePortion(disk, model, r, std::min<uint64_t>(r.Length(), lastSector));
            ids[disk][r.start] = portion.GetId();
            p.emplace(portion.GetId(), portion);
        }
    }
    // Portions with another driver id, such as raw ones passed on by ProcessDisks, are kept. One
    // of this driver's own that was not met above has no partition any more and drops out.
    for (const auto& item : portions_)
        if (item.second.GetDriverId() != GetId()) p.emplace(item.first, item.second);
    portions_.swap(p);
    ids_.swap(ids);
}

Common::Error PSMbrDriver::InitDisks(PSDriverFactory*, const DiskMap&, const Layer& portions, const VarContainer&) {
    for (const auto& item : portions) {
        GetRawLocationVisitor v;
        item.second.GetLocation().Accept(v);
        if (!v.found || !v.disk) continue;
        std::unique_ptr<Mbr::DiskModel> model(new Mbr::DiskModel(*v.disk));
        model->InitEmpty();
        models_[item.first] = std::move(model);
    }
    return Common::Error();
}

Common::Error PSMbrDriver::ConvertDisk(PSDriverFactory*, const DiskMap& disks, const Layer&, const VarContainer&) {
    for (const auto& item : disks) {
        std::unique_ptr<Mbr::DiskModel> model(new Mbr::DiskModel(*item.second->GetSimpleDisk()));
        model->InitEmpty();
        // This destroys any model held under the id; the rebuild below then lists what the new one
        // holds.
        models_[item.first] = std::move(model);
    }
    RebuildPortions();
    return Common::Error();
}

Common::Error PSMbrDriver::ClearPortions(PSDriverFactory*, const Layer&, const Layer& remove, const VarContainer&) {
    for (const auto& item : remove) {
        GetRawLocationVisitor v;
        item.second.GetLocation().Accept(v);
        if (!v.found) continue;
        if (Mbr::DiskModel* m = GetModel(v.diskId)) m->ZeroImage();
    }
    return Common::Error();
}

Common::Error PSMbrDriver::ClearScheme(PSDriverFactory*, const DiskMap& disks, const Layer&, const VarContainer&) {
    for (const auto& item : disks)
        if (Mbr::DiskModel* m = GetModel(item.first)) m->ZeroImage();
    return Common::Error();
}

Common::Error PSMbrDriver::CreatePortion(const VarContainer& bag, uint32_t& newPortionId) {
    newPortionId = 0;
    try {
        bool primary = bag.GetRequired<bool>(Keys::kPrimaryFlag);
        uint32_t type = uint32_t(bag.GetRequired<unsigned long>(Keys::kType));
        uint64_t size = bag.GetRequired<unsigned long long>(Keys::kSize);
        uint64_t start = bag.GetRequired<unsigned long long>(Keys::kStart);
        uint32_t disk = uint32_t(bag.GetRequired<unsigned long>(Keys::kDiskID));
        bool aligned = bag.GetOr<bool>(Keys::kBeginAligned, true);
        Mbr::DiskModel& model = ModelOf(disk);
        // Checked before the model is touched, so a refused range changes nothing.
        CheckAgainstGpt(disk, start, size);
        Mbr::Partition p = model.CreatePartition(start, size, primary, type, aligned);
        PSPortion portion = MakePortion(disk, model, p, p.Length());
        newPortionId = portion.GetId();
        portions_.emplace(portion.GetId(), portion);
        // Recorded before the rebuild: ids_ may still map this start to the free area the
        // partition was cut from, and the rebuild would then reuse that free portion.
        ids_[disk][p.start] = portion.GetId();
        RebuildPortions();
    } catch (const Fdisk::Error& e) {
        newPortionId = 0;
        return e;
    }
    return Common::Error();
}

Common::Error PSMbrDriver::DeletePortion(const VarContainer& bag) {
    try {
        uint32_t id = uint32_t(bag.GetRequired<unsigned long>(Keys::kPortionID));
        auto it = portions_.find(id);
        if (it == portions_.end() || it->second.GetDriverId() != GetId())
            throw Fdisk::Error(WZT_SITE(3), kErrNoPartition);
        MbrLocation& l = MbrLocationOf(it->second);
        // Copied out because l lies in the portion erased below. The model goes first, so a
        // deletion that throws leaves the portion in place.
        uint64_t start = l.start;
        uint32_t disk = l.diskId;
        ModelOf(disk).DeletePartitionAt(start);
        portions_.erase(it);
        ids_[disk].erase(start);
        RebuildPortions();
    } catch (const Fdisk::Error& e) {
        return e;
    }
    return Common::Error();
}

void PSMbrDriver::ChangeLocation(uint32_t id, const VarContainer& bag) {
    MbrLocation& l = MbrLocationOf(portions_.at(id));
    uint64_t newStart = bag.GetOr<unsigned long long>(Keys::kStart, l.start);
    uint64_t newSize = bag.GetOr<unsigned long long>(Keys::kSize, l.data.length);
    // Missing keys default to the present place, so a change of type alone ends here.
    if (newStart == l.start && newSize == l.data.length) return;
    CheckAgainstGpt(l.diskId, newStart, newSize);
    Mbr::DiskModel& model = ModelOf(l.diskId);
    // The move is tried on a copy and assigned only once MoveResize returns, so a throw there
    // leaves model and portion as they were.
    Mbr::DiskModel work(model.GetDisk());
    work.CopyFrom(model);
    uint64_t oldStart = l.start;
    work.MoveResize(oldStart, newStart, newSize);
    model.Assign(work);
    l.SetPlace(newStart, newSize);
    l.data.length = newSize;
    // A partition resized in place keeps its key; one moved from 2048 to 4096 loses key 2048 and
    // gains 4096, which lets the rebuild find its portion again.
    if (newStart != oldStart) ids_[l.diskId].erase(oldStart);
    ids_[l.diskId][newStart] = id;
}

Common::Error PSMbrDriver::ChangePortion(const VarContainer& bag) {
    try {
        uint32_t id = uint32_t(bag.GetRequired<unsigned long>(Keys::kPortionID));
        auto it = portions_.find(id);
        if (it == portions_.end() || it->second.GetDriverId() != GetId())
            throw Fdisk::Error(WZT_SITE(4), kErrNoPartition);
        if (it->second.IsFree()) throw Fdisk::Error(WZT_SITE(5), kErrNoPartition);
        // Done first, because the later steps address the partition by l.start, which must already
        // be the new one.
        ChangeLocation(id, bag);
        if (bag.Contains(Keys::kType)) {
            uint32_t type = uint32_t(bag.Get<unsigned long>(Keys::kType));
            MbrLocation& l = MbrLocationOf(portions_.at(id));
            l.data.type = type;
            ModelOf(l.diskId).ChangeTypeAt(l.start, type);
        }
        if (bag.Contains(Keys::kHiddenFlag)) {
            Mbr::HiddenMode mode = bag.Get<Mbr::HiddenMode>(Keys::kHiddenFlag);
            MbrLocation& l = MbrLocationOf(portions_.at(id));
            ModelOf(l.diskId).SetHiddenAt(l.start, mode);
        }
        if (bag.Contains(Keys::kPrimaryFlag)) {
            bool primary = bag.Get<bool>(Keys::kPrimaryFlag);
            MbrLocation& l = MbrLocationOf(portions_.at(id));
            uint64_t old = l.start;
            Mbr::Partition p = ModelOf(l.diskId).SetPrimaryAt(old, primary);
            // If the switch moved the start, the portion and ids_ have to follow, or the rebuild
            // would give out a new id and SetActiveAt below would use the old start.
            if (p.start != old) {
                l.SetPlace(p.start, p.Length());
                l.data.length = p.Length();
                ids_[l.diskId].erase(old);
                ids_[l.diskId][p.start] = id;
            }
        }
        if (bag.Contains(Keys::kActiveBootStatus)) {
            bool active = bag.Get<bool>(Keys::kActiveBootStatus);
            MbrLocation& l = MbrLocationOf(portions_.at(id));
            ModelOf(l.diskId).SetActiveAt(l.start, active ? 0x80 : 0);
        }
        RebuildPortions();
    } catch (const Common::Error& e) {
        // Steps that succeeded before the failure are not undone, so the portions are rebuilt here
        // too.
        RebuildPortions();
        return e;
    }
    return Common::Error();
}

Common::Error PSMbrDriver::Commit() {
    // An unchanged model writes nothing, as its Commit looks only at dirty tables and a dirty
    // image.
    for (auto& item : models_) item.second->Commit();
    return Common::Error();
}

}  // namespace Fdisk
