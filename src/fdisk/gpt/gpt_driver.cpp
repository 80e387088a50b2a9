#include "fdisk/gpt/gpt_driver.h"

#include <set>

#include "fdisk/mbr/mbr_driver.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

#define WZT_SOURCE_ID 0x5D1C0202

namespace Fdisk {

namespace Gpt {
namespace {
Common::Guid FromText(const char* text) {
    Common::Guid g{};
    Common::ParseGuid(g, text);
    return g;
}
}  // namespace
const Common::Guid kTypeMicrosoftReserved = FromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Common::Guid kTypeBasicData = FromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Common::Guid kTypeLdmMetadata = FromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Common::Guid kTypeLdmData = FromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
const Common::Guid kTypeEfiSystem = FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Common::Guid kTypeBiosBoot = FromText("024DEE41-33E7-11D3-9D69-0008C781F39F");
}  // namespace Gpt

void IsEfiTypeVisitor::VisitMbr(MbrLocation& l) {
    kind = l.data.type == 0xEE ? 1 : 0;
    diskId = l.diskId;
    start = l.start;
    length = l.data.length;
}

void IsEfiTypeVisitor::VisitGpt(GptLocation& l) {
    kind = IsZeroGuid(l.unique) ? 2 : 0;
    diskId = l.diskId;
    start = l.start;
    length = l.count;
}

void GetGptIdVisitor::VisitGpt(GptLocation& l) {
    found = true;
    location = &l;
}

class PSGptDriver::StoreGptContext : public PSDriver::Location {
public:
    StoreGptContext(std::map<uint32_t, std::unique_ptr<Gpt::GptPartitions>>& tables, Layer& raw)
        : tables_(tables), raw_(raw) {}
    Layer GetRawPortions() const override {
        Layer out;
        for (const auto& p : raw_) {
            GetRawLocationVisitor v;
            p.second.GetLocation().Accept(v);
            if (v.found && tables_.count(v.diskId)) out.emplace(p.first, p.second);
        }
        return out;
    }
    std::map<uint32_t, std::vector<uint64_t>> GetTableSectors() const override {
        std::map<uint32_t, std::vector<uint64_t>> out;
        for (const auto& p : raw_) {
            GetRawLocationVisitor v;
            p.second.GetLocation().Accept(v);
            auto t = tables_.find(v.diskId);
            if (!v.found || t == tables_.end()) continue;
            std::vector<uint64_t>& list = out[p.first];
            uint32_t n = t->second->GetArraySectors();
            for (uint32_t i = 0; i < n; ++i) {
                list.push_back(t->second->GetHeaderLba() + i);
                list.push_back(t->second->GetAlternateLba() - i);
            }
        }
        return out;
    }

private:
    std::map<uint32_t, std::unique_ptr<Gpt::GptPartitions>>& tables_;
    Layer& raw_;
};

PSGptDriver::PSGptDriver() : storeContext_(std::make_shared<StoreGptContext>(tables_, rawLayer_)) {}
PSGptDriver::~PSGptDriver() { Reset(); }

std::shared_ptr<PSDriver::Location> PSGptDriver::GetStoreLocation() { return storeContext_; }

Gpt::GptPartitions* PSGptDriver::GetTable(uint32_t diskId) {
    auto it = tables_.find(diskId);
    return it == tables_.end() ? nullptr : it->second.get();
}

void PSGptDriver::Reset() {
    tables_.clear();
    mbrDrivers_.clear();
    portions_.clear();
}

Common::Error PSGptDriver::ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) {
    Reset();
    GptLog("Enter to process disks in Gpt Driver (id = %d)", int(GetId()));
    rawLayer_ = rawLayer;
    inputLayer_ = lowerLayer;
    portions_ = lowerLayer;
    disks_.clear();
    for (const auto& p : rawLayer_) {
        GetRawLocationVisitor v;
        p.second.GetLocation().Accept(v);
        if (v.found) disks_[v.diskId] = v.disk;
    }
    Common::Error e = RebuildPortions();
    GptLog("Exit from process disks in Gpt Driver (id = %d)", int(GetId()));
    return e;
}

void PSGptDriver::AddTablePortions(uint32_t diskId, bool freeOnly, Layer& out) {
    Gpt::GptPartitions& table = *tables_[diskId];
    for (const Gpt::Entry& r : table.ListWithFreeSpace()) {
        bool isFree = Gpt::IsEmptyEntry(r);
        if (freeOnly && !isFree) continue;
        uint64_t first = Gpt::EntryFirst(r), last = Gpt::EntryLast(r);
        std::unique_ptr<PSPortion::Location> location(new GptLocation(
            diskId, first, last - first + 1, Gpt::EntryUnique(r), Gpt::EntryType(r), disks_[diskId]));
        PSPortion portion(GetId(), isFree, std::move(location), 0);
        out.emplace(portion.GetId(), portion);
    }
}

Common::Error PSGptDriver::LoadDisk(uint32_t diskId, uint64_t start, uint64_t length, Layer& out) {
    if (!tables_.count(diskId)) {
        auto d = disks_.find(diskId);
        if (d == disks_.end() || !d->second) return Gpt::Error(WZT_SITE(1), kErrNoDisk);
        std::unique_ptr<Gpt::GptPartitions> table(new Gpt::GptPartitions(*d->second, start, length));
        Common::Error e = table->Load();
        if (!e.IsEmpty()) return e;
        tables_[diskId] = std::move(table);
    }
    AddTablePortions(diskId, false, out);
    return Common::Error();
}

Common::Error PSGptDriver::RebuildPortions() {
    Layer p;
    std::set<uint32_t> done, freshGaps;
    for (auto& item : portions_) {
        IsEfiTypeVisitor v;
        item.second.GetLocation().Accept(v);
        if (v.kind == 1) {
            if (done.count(v.diskId)) continue;
            done.insert(v.diskId);
            if (!LoadDisk(v.diskId, v.start, v.length, p).IsEmpty()) {
                p.emplace(item.first, item.second);
                done.erase(v.diskId);
            }
        } else if (v.kind == 2 && item.second.GetDriverId() == GetId()) {
            freshGaps.insert(v.diskId);
        } else {
            p.emplace(item.first, item.second);
        }
    }
    for (uint32_t disk : freshGaps)
        if (tables_.count(disk)) AddTablePortions(disk, true, p);
    portions_.swap(p);
    return Common::Error();
}

PSGptDriver::Found PSGptDriver::FindPortion(const VarContainer& bag) {
    Found f{};
    f.portionId = uint32_t(bag.GetRequired<unsigned long>(Keys::kPortionID));
    auto it = portions_.find(f.portionId);
    if (it == portions_.end()) throw Gpt::Error(WZT_SITE(2), kErrNoPartition);
    GetGptIdVisitor v;
    it->second.GetLocation().Accept(v);
    if (!v.found) throw Gpt::Error(WZT_SITE(3), kErrNoPartition);
    f.location = v.location;
    f.unique = v.location->unique;
    f.diskId = v.location->diskId;
    f.table = GetTable(f.diskId);
    if (!f.table) throw Gpt::Error(WZT_SITE(4), kErrNoDisk);
    return f;
}

Common::Error PSGptDriver::CreatePortion(const VarContainer& bag, uint32_t& newPortionId) {
    newPortionId = 0;
    try {
        uint32_t disk = uint32_t(bag.GetRequired<unsigned long>(Keys::kDiskID));
        Gpt::GptPartitions* table = GetTable(disk);
        if (!table) throw Gpt::Error(WZT_SITE(5), kErrNoDisk);
        uint64_t start = bag.GetRequired<unsigned long long>(Keys::kStart);
        uint64_t size = bag.GetRequired<unsigned long long>(Keys::kSize);
        Common::Guid type = bag.GetRequired<Common::Guid>(Keys::kPartitionType);
        std::u16string name = bag.GetOr<std::u16string>(Keys::kFriendlyName, u"Basic data partition");
        Common::Guid unique = table->CreateEntry(start, size, type, name);
        std::unique_ptr<PSPortion::Location> location(new GptLocation(disk, start, size, unique, type, disks_[disk]));
        PSPortion portion(GetId(), false, std::move(location), 0);
        newPortionId = portion.GetId();
        portions_.emplace(portion.GetId(), portion);
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        newPortionId = 0;
        return e;
    }
}

Common::Error PSGptDriver::DeletePortion(const VarContainer& bag) {
    try {
        Found f = FindPortion(bag);
        f.table->DeleteEntry(f.unique);
        portions_.erase(f.portionId);
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

Common::Error PSGptDriver::ChangePortion(const VarContainer& bag) {
    try {
        Found f = FindPortion(bag);
        uint64_t newStart = bag.GetOr<unsigned long long>(Keys::kStart, f.location->start);
        uint64_t newCount = bag.GetOr<unsigned long long>(Keys::kSize, f.location->count);
        if (newStart != f.location->start || newCount != f.location->count)
            f.table->MoveEntry(f.unique, newStart, newCount);
        ChangeGptLocation change(newStart, newCount);
        portions_.at(f.portionId).GetLocation().Accept(change);
        if (bag.Contains(Keys::kPartitionType)) {
            f = FindPortion(bag);
            Common::Guid type = bag.Get<Common::Guid>(Keys::kPartitionType);
            f.table->SetEntryType(f.unique, type);
            f.location->type = type;
        }
        if (bag.Contains(Keys::kFriendlyName)) {
            f = FindPortion(bag);
            f.table->SetEntryName(f.unique, bag.Get<std::u16string>(Keys::kFriendlyName));
        }
        if (bag.Contains(Keys::kFlagPartitionAsHardwarePart)) {
            f = FindPortion(bag);
            f.table->SetEntryRequired(f.unique, bag.Get<bool>(Keys::kFlagPartitionAsHardwarePart));
        }
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

Common::Error PSGptDriver::Commit() {
    for (auto& driver : mbrDrivers_) driver->Commit();
    mbrDrivers_.clear();
    for (auto& item : tables_) item.second->Store();
    return Common::Error();
}

Common::Error PSGptDriver::ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    std::unique_ptr<PSMbrDriver> mbr(new PSMbrDriver);
    mbr->ConvertDisk(factory, disks, portions, bag);
    for (const auto& item : disks) {
        uint32_t id = item.first;
        SimpleDisk* disk = item.second->GetSimpleDisk();
        std::unique_ptr<Gpt::GptPartitions> fresh;
        Gpt::GptPartitions* table = GetTable(id);
        if (!table) {
            fresh.reset(new Gpt::GptPartitions(*disk, 1, 0xFFFFFFFFull));
            fresh->InitNew();
            table = fresh.get();
        }
        // The protective entry covers the whole disk behind sector 0, as the
        // GPT format asks (the MBR model writes 0xFFFFFFFF where that does not
        // fit); a track-aligned entry would end before the backup header.
        (void)item.second->GetProperties().Get<AdvancedLocus>(Keys::kAdvancedLocus);  // must be present
        uint64_t size = disk->GetLastSector();
        VarContainer request;
        request.Set(Keys::kDiskID, static_cast<unsigned long>(id));
        request.Set(Keys::kStart, static_cast<unsigned long long>(1));
        request.Set(Keys::kSize, static_cast<unsigned long long>(size));
        request.Set(Keys::kPrimaryFlag, true);
        request.Set(Keys::kType, static_cast<unsigned long>(0xEE));
        request.Set(Keys::kBeginAligned, false);
        uint32_t newId = 0;
        Common::Error e = mbr->CreatePortion(request, newId);
        if (!e.IsEmpty()) return e;
        if (fresh) tables_[id] = std::move(fresh);
    }
    portions_ = mbr->GetPortions();
    mbrDrivers_.push_back(std::move(mbr));
    for (const auto& item : disks) disks_[item.first] = item.second->GetSimpleDisk();
    RebuildPortions();
    return Common::Error();
}

Common::Error PSGptDriver::ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    std::unique_ptr<PSMbrDriver> mbr(new PSMbrDriver);
    mbr->ClearScheme(factory, disks, portions, bag);
    for (const auto& item : disks) {
        auto it = tables_.find(item.first);
        if (it == tables_.end()) continue;
        std::unique_ptr<Gpt::GptPartitions> remover(new Gpt::GptPartitionsRemover(*it->second));
        it->second = std::move(remover);
    }
    mbrDrivers_.push_back(std::move(mbr));
    return Common::Error();
}

}  // namespace Fdisk
