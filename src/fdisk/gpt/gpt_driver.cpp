/*
 * Replaces the protective MBR entries of the layer below with the partitions and free gaps of the
 * GPT behind them, and edits those partitions. ProcessDisks takes in the layers and
 * RebuildPortions loads the tables; create, delete and change then alter a disk's table, bring
 * portions_ in step and rebuild. The MBR driver below is told which ranges the GPT uses, so that
 * both views of a disk agree. Commit stores the changed tables together with the MBRs that belong
 * to them, including those of the private MBR drivers that ConvertDisk and ClearScheme leave in
 * mbrDrivers_.
 */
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
// These are filled by function calls at program start, so static objects of other source files
// must not count on them in their constructors.
const Common::Guid kTypeMicrosoftReserved = FromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
const Common::Guid kTypeBasicData = FromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Common::Guid kTypeLdmMetadata = FromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
const Common::Guid kTypeLdmData = FromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
const Common::Guid kTypeEfiSystem = FromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const Common::Guid kTypeBiosBoot = FromText("024DEE41-33E7-11D3-9D69-0008C781F39F");
}  // namespace Gpt

// The GPT format marks its protective MBR entry with type 0xEE; RebuildPortions looks for a table
// only behind such an entry.
void IsEfiTypeVisitor::VisitMbr(MbrLocation& l) {
    kind = l.data.type == 0xEE ? EfiLocationKind::ProtectiveEntry : EfiLocationKind::Other;
    diskId = l.diskId;
    start = l.start;
    length = l.data.length;
}

// Free gaps are told from partitions by a zero unique GUID, which lets RebuildPortions drop and
// list them anew.
void IsEfiTypeVisitor::VisitGpt(GptLocation& l) {
    kind = IsZeroGuid(l.unique) ? EfiLocationKind::FreeGap : EfiLocationKind::Other;
    diskId = l.diskId;
    start = l.start;
    length = l.count;
}

// The pointer leads into the portion itself, so ChangePortion can edit the location through it. It
// is valid only while that portion exists.
void GetGptIdVisitor::VisitGpt(GptLocation& l) {
    found = true;
    location = &l;
}

// Refers to the driver's own tables and raw layer instead of copying them. Its answers therefore
// follow later changes, but a shared pointer to it must not be used once the driver is gone.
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
            // The list is created only after the checks, so a raw portion without a GPT gets no
            // empty entry.
            std::vector<uint64_t>& list = out[p.first];
            uint32_t n = t->second->GetArraySectors();
            // The backup copy is mirrored, with its header last and the array in front of it, so
            // its sectors are counted downwards. With 3 array sectors, header LBA 1 and alternate
            // LBA 999, the list is 1, 999, 2, 998, 3, 997.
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

// Edits that were not committed are lost with the tables. The raw layer and disks_ stay as they
// are; ProcessDisks replaces them itself.
void PSGptDriver::Reset() {
    tables_.clear();
    mbrDrivers_.clear();
    portions_.clear();
    mbrDriverIds_.clear();
    touchedMbrDrivers_.clear();
}

namespace {

class MbrDriverFinder : public PSDriverVisitor {
public:
    void VisitMbr(PSMbrDriver& driver) override { found = &driver; }
    PSMbrDriver* found = nullptr;
};

// Which disk an MBR location lies on, when the portion is one.
class MbrDiskVisitor : public LocationVisitor {
public:
    void VisitMbr(MbrLocation& l) override {
        found = true;
        diskId = l.diskId;
    }
    bool found = false;
    uint32_t diskId = 0;
};

}  // namespace

// Finds the MBR driver whose protective entry led to this disk's GPT, using the id noted by
// RebuildPortions. The factory is asked afresh on each call. The result is null when the disk has
// no noted id, the driver lacks its stage or computer id, or the driver found is not an MBR
// driver, so callers must test it.
PSMbrDriver* PSGptDriver::LowerMbrDriver(uint32_t diskId) {
    auto id = mbrDriverIds_.find(diskId);
    if (id == mbrDriverIds_.end()) return nullptr;
    const VarContainer& properties = GetProperties();
    if (!properties.Contains(Keys::kStageID) || !properties.Contains(Keys::kComputerID)) return nullptr;
    try {
        const uint32_t stageId = uint32_t(properties.Get<unsigned long>(Keys::kStageID));
        const uint32_t computerId = uint32_t(properties.Get<unsigned long>(Keys::kComputerID));
        PSDriverFactory& factory = Fdisk::GetComputer(stageId, computerId).GetFactory();
        if (!factory.HasDriver(id->second)) return nullptr;
        MbrDriverFinder finder;
        factory.GetDriver(id->second).Accept(finder);
        return finder.found;
    } catch (const Fdisk::Error&) {
        // A driver outside a computer (made on its own, as in a conversion)
        // has no lower driver to keep in step.
        return nullptr;
    }
}

// Sends the full list of ranges instead of a difference, so it has to run after the table was
// edited. Both ends of a range are inclusive.
void PSGptDriver::ClaimForMbrDriver(uint32_t diskId) {
    PSMbrDriver* mbr = LowerMbrDriver(diskId);
    Gpt::GptPartitions* table = GetTable(diskId);
    if (!mbr || !table) return;
    PSMbrDriver::GptClaim claim;
    for (const Gpt::Entry& entry : table->Entries())
        claim.entries.push_back({Gpt::EntryFirst(entry), Gpt::EntryLast(entry)});
    mbr->SetGptClaim(diskId, std::move(claim));
}

Common::Error PSGptDriver::ProcessDisks(const Layer& rawLayer, const Layer& lowerLayer) {
    Reset();
    GptLog("Enter to process disks in Gpt Driver (id = %d)", int(GetId()));
    rawLayer_ = rawLayer;
    inputLayer_ = lowerLayer;
    // The list starts as a copy of the lower layer, because RebuildPortions searches portions_ for
    // the protective entries.
    portions_ = lowerLayer;
    disks_.clear();
    for (const auto& p : rawLayer_) {
        GetRawLocationVisitor v;
        p.second.GetLocation().Accept(v);
        if (v.found) disks_[v.diskId] = v.disk;
    }
    Common::Error e = RebuildPortions();
    // Must follow the rebuild, which fills both tables_ and the driver ids that LowerMbrDriver
    // needs.
    for (const auto& table : tables_) ClaimForMbrDriver(table.first);
    GptLog("Exit from process disks in Gpt Driver (id = %d)", int(GetId()));
    return e;
}

// With freeOnly set, only gaps are added. RebuildPortions uses this for disks whose partitions it
// has already carried over, which would otherwise be listed twice.
void PSGptDriver::AddTablePortions(uint32_t diskId, bool freeOnly, Layer& out) {
    Gpt::GptPartitions& table = *tables_[diskId];
    for (const Gpt::Entry& r : table.ListWithFreeSpace()) {
        bool isFree = Gpt::IsEmptyEntry(r);
        if (freeOnly && !isFree) continue;
        uint64_t first = Gpt::EntryFirst(r), last = Gpt::EntryLast(r);
        // Both ends belong to the entry, hence the + 1: sectors 2048 to 4095 give a count of 2048.
        std::unique_ptr<PSPortion::Location> location(new GptLocation(
            diskId, first, last - first + 1, Gpt::EntryUnique(r), Gpt::EntryType(r), disks_[diskId]));
        PSPortion portion(GetId(), isFree, std::move(location), 0);
        out.emplace(portion.GetId(), portion);
    }
}

Common::Error PSGptDriver::LoadDisk(uint32_t diskId, uint64_t start, uint64_t length, Layer& out) {
    // A table already in memory is used again, which keeps its uncommitted edits. ConvertDisk
    // depends on this: its new table is not on the disk yet.
    if (!tables_.count(diskId)) {
        auto d = disks_.find(diskId);
        if (d == disks_.end() || !d->second) return Gpt::Error(WZT_SITE(1), kErrNoDisk);
        auto table = std::make_unique<Gpt::GptPartitions>(*d->second, start, length);
        Common::Error e = table->Load();
        if (!e.IsEmpty()) return e;
        // Stored only after a successful load, so a disk has an entry in tables_ only when its
        // table can be used.
        tables_[diskId] = std::move(table);
    }
    AddTablePortions(diskId, false, out);
    return Common::Error();
}

// Sorts the current portions three ways: protective entries are replaced by the contents of their
// table, this driver's own gaps are dropped and listed again, and everything else is carried over
// under its old id. The result is built aside and swapped in at the end, since portions_ is being
// walked meanwhile.
Common::Error PSGptDriver::RebuildPortions() {
    Layer rebuilt;
    std::set<uint32_t> done, freshGaps;
    for (auto& item : portions_) {
        IsEfiTypeVisitor v;
        item.second.GetLocation().Accept(v);
        if (v.kind == EfiLocationKind::ProtectiveEntry) {
            // A second 0xEE entry on the same disk would list the same table twice.
            if (done.count(v.diskId)) continue;
            done.insert(v.diskId);
            Common::Error loaded = LoadDisk(v.diskId, v.start, v.length, rebuilt);
            if (loaded.IsEmpty()) {
                mbrDriverIds_[v.diskId] = item.second.GetDriverId();
            } else {
                // No usable GPT (0x108801): the protective entry stays
                // visible as what it is, an MBR partition.
                Common::DropError(loaded);
                rebuilt.emplace(item.first, item.second);
                // Clears the mark again, so that a further 0xEE entry of this disk is also tried
                // and, if that fails, shown.
                done.erase(v.diskId);
            }
        } else if (v.kind == EfiLocationKind::FreeGap && item.second.GetDriverId() == GetId()) {
            // An edit can shrink, split or join gaps, so the old ones are not kept. The set makes
            // sure that several gaps on one disk lead to one new listing.
            freshGaps.insert(v.diskId);
        } else {
            rebuilt.emplace(item.first, item.second);
        }
    }
    for (uint32_t disk : freshGaps)
        if (tables_.count(disk)) AddTablePortions(disk, true, rebuilt);
    // On a disk with a valid GPT the GPT is the partition table: the MBR
    // entries beside the protective one (the twins of a hybrid MBR) and the
    // MBR's free regions are not handed up, so an edit reaches the GPT.
    for (auto it = rebuilt.begin(); it != rebuilt.end();) {
        // This needs a pass of its own, since an MBR entry can stand earlier in portions_ than the
        // protective entry whose table makes it redundant.
        MbrDiskVisitor onMbr;
        it->second.GetLocation().Accept(onMbr);
        if (onMbr.found && it->second.GetDriverId() != GetId() && tables_.count(onMbr.diskId))
            it = rebuilt.erase(it);
        else
            ++it;
    }
    portions_.swap(rebuilt);
    return Common::Error();
}

// Reports failure by throwing, so callers must be inside a try block. A portion that exists but is
// not a GPT one is refused as well. The location returned points into portions_ and ends when that
// portion is erased or the list is rebuilt.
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
        // The table comes first: if it refuses the range by throwing, no portion has been added
        // yet.
        Common::Guid unique = table->CreateEntry(start, size, type, name);
        std::unique_ptr<PSPortion::Location> location(new GptLocation(disk, start, size, unique, type, disks_[disk]));
        PSPortion portion(GetId(), false, std::move(location), 0);
        newPortionId = portion.GetId();
        portions_.emplace(portion.GetId(), portion);
        ClaimForMbrDriver(disk);
        // The gap that the partition was taken from is still listed at this point; the rebuild
        // drops it and adds the gaps that remain.
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        // The id may already be set when a later step throws, and a failed call must not return
        // one.
        newPortionId = 0;
        return e;
    }
}

Common::Error PSGptDriver::DeletePortion(const VarContainer& bag) {
    try {
        Found f = FindPortion(bag);
        // Copied out before the erase below, which destroys the location that f points to. A start
        // of 2048 with a count of 2048 gives 4095 as the last sector.
        const uint64_t first = f.location->start;
        const uint64_t last = first + f.location->count - 1;
        f.table->DeleteEntry(f.unique);
        portions_.erase(f.portionId);
        // A hybrid MBR's twin of the deleted entry goes with it.
        if (PSMbrDriver* mbr = LowerMbrDriver(f.diskId)) {
            mbr->RemoveHybridTwin(f.diskId, first, last);
            // Only noted here and written by Commit. The driver id is the key, so several
            // deletions lead to one write. The pointer is not owned, so the driver must live until
            // then.
            touchedMbrDrivers_[mbr->GetId()] = mbr;
            ClaimForMbrDriver(f.diskId);
        }
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

// Keys that are absent from the bag leave their property as it is. The steps take effect one after
// another and are not undone when a later one fails.
Common::Error PSGptDriver::ChangePortion(const VarContainer& bag) {
    try {
        Found f = FindPortion(bag);
        uint64_t newStart = bag.GetOr<unsigned long long>(Keys::kStart, f.location->start);
        uint64_t newCount = bag.GetOr<unsigned long long>(Keys::kSize, f.location->count);
        if (newStart != f.location->start || newCount != f.location->count)
            f.table->MoveEntry(f.unique, newStart, newCount);
        // The rebuild carries existing partitions over as they are, so the portion's own range
        // must be changed here to match the table. The type below is set in both places for the
        // same reason.
        ChangeGptLocation change(newStart, newCount);
        portions_.at(f.portionId).GetLocation().Accept(change);
        if (bag.Contains(Keys::kPartitionType)) {
            f = FindPortion(bag);
            Common::Guid type = bag.Get<Common::Guid>(Keys::kPartitionType);
            f.table->SetEntryType(f.unique, type);
            f.location->type = type;
        }
        // Name and required flag are kept in the table alone; a GptLocation is built without them.
        if (bag.Contains(Keys::kFriendlyName)) {
            f = FindPortion(bag);
            f.table->SetEntryName(f.unique, bag.Get<std::u16string>(Keys::kFriendlyName));
        }
        if (bag.Contains(Keys::kFlagPartitionAsHardwarePart)) {
            f = FindPortion(bag);
            f.table->SetEntryRequired(f.unique, bag.Get<bool>(Keys::kFlagPartitionAsHardwarePart));
        }
        ClaimForMbrDriver(f.diskId);
        return RebuildPortions();
    } catch (const Fdisk::Error& e) {
        return e;
    }
}

Common::Error PSGptDriver::Commit() {
    // The private MBR drivers' sector 0 first (a converted disk gets its
    // protective entry before its GPT); their write errors are raised.
    for (auto& driver : mbrDrivers_) {
        // An error leaves the whole list in place, so a repeated Commit starts again from the
        // first driver. The list is emptied only when all have succeeded.
        Common::Error e = driver->Commit();
        if (!e.IsEmpty()) throw Gpt::Error(e);
    }
    mbrDrivers_.clear();
    // Only the tables of disks that changed: a disk nobody edited is not
    // written, not even to put back a lost backup copy.
    for (auto& item : tables_)
        if (item.second->IsDirty()) item.second->Store();
    // Then the MBR of a hybrid disk whose twin went with a GPT entry.
    std::map<uint32_t, PSMbrDriver*> touched;
    // Emptied before the writes, so these drivers are not committed a second time, even if one of
    // them fails.
    touched.swap(touchedMbrDrivers_);
    for (auto& item : touched) {
        Common::Error e = item.second->Commit();
        if (!e.IsEmpty()) throw Gpt::Error(e);
    }
    return Common::Error();
}

// Builds the protective MBRs in a private MBR driver and the new tables in memory; Commit writes
// them later. A disk that already has a table here keeps it and only gets the protective entry.
Common::Error PSGptDriver::ConvertDisk(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    auto mbr = std::make_unique<PSMbrDriver>();
    // Each disk gets an empty MBR model; the MBR driver's conversion cannot
    // fail and its result is not examined.
    Common::DropError(mbr->ConvertDisk(factory, disks, portions, bag));
    for (const auto& item : disks) {
        uint32_t id = item.first;
        SimpleDisk* disk = item.second->GetSimpleDisk();
        std::unique_ptr<Gpt::GptPartitions> fresh;
        Gpt::GptPartitions* table = GetTable(id);
        if (!table) {
            // The 1 and 0xFFFFFFFF are the start and length that LoadDisk would otherwise take
            // from the protective entry.
            fresh = std::make_unique<Gpt::GptPartitions>(*disk, 1, 0xFFFFFFFFull);
            // A new table in memory: always succeeds.
            Common::DropError(fresh->InitNew());
            table = fresh.get();
        }
        // The protective entry covers the whole disk behind sector 0, as the
        // GPT format asks (the MBR model writes 0xFFFFFFFF where that does not
        // fit); a track-aligned entry would end before the backup header.
        (void)item.second->GetProperties().Get<AdvancedLocus>(Keys::kAdvancedLocus);  // must be present
        // Starting at sector 1, the size equals the number of the last sector: with 999 as the
        // last, 999 sectors cover 1 to 999.
        uint64_t size = disk->GetLastSector();
        VarContainer request;
        request.Put(Keys::kDiskID, static_cast<unsigned long>(id));
        request.Put(Keys::kStart, static_cast<unsigned long long>(1));
        request.Put(Keys::kSize, static_cast<unsigned long long>(size));
        request.Put(Keys::kPrimaryFlag, true);
        request.Put(Keys::kType, static_cast<unsigned long>(0xEE));
        request.Put(Keys::kBeginAligned, false);
        uint32_t newId = 0;
        Common::Error e = mbr->CreatePortion(request, newId);
        if (!e.IsEmpty()) return e;
        // Kept only once the protective entry exists, so a disk that fails above gets no table.
        if (fresh) tables_[id] = std::move(fresh);
    }
    // From here on the list holds only the private driver's portions; the rebuild below turns the
    // protective entries into GPT portions. It has to be read before the driver is moved away.
    portions_ = mbr->GetPortions();
    mbrDrivers_.push_back(std::move(mbr));
    // Must come before the rebuild, which puts these disk pointers into the new locations.
    for (const auto& item : disks) disks_[item.first] = item.second->GetSimpleDisk();
    return RebuildPortions();
}

// Prepares the removal and leaves portions_ as it is; the work on the disk is left to Commit.
// Disks without a loaded table are passed over.
Common::Error PSGptDriver::ClearScheme(PSDriverFactory* factory, const DiskMap& disks, const Layer& portions,
                                       const VarContainer& bag) {
    auto mbr = std::make_unique<PSMbrDriver>();
    // The private MBR driver has no models: its clearing does nothing that
    // can fail, and its result is not examined.
    Common::DropError(mbr->ClearScheme(factory, disks, portions, bag));
    for (const auto& item : disks) {
        auto it = tables_.find(item.first);
        if (it == tables_.end()) continue;
        // The remover is built from the old table before the assignment destroys that table. It
        // then takes its place, so Commit treats it like any other table through IsDirty and
        // Store.
        it->second = std::make_unique<Gpt::GptPartitionsRemover>(*it->second);
    }
    // Kept alive for Commit, which handles this driver before it stores the tables.
    mbrDrivers_.push_back(std::move(mbr));
    return Common::Error();
}

}  // namespace Fdisk
