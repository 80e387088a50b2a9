/*
 * Keeps the shared list of file-system records and decides when a range is read, mounted or opened
 * again. GetOrCreateFsRegion finds or makes a record and mounts it through MountFsRegion;
 * OpenFsRegion first asks FsRegionNeedsReopen, then mounts, counts the open for the progress
 * notices and reports a failure. Mounting tries the installed hooks and falls back to the resizer
 * query. Later decisions look at the error in the record's parameters and at the mount level.
 * FindFsRegion skips attached records, so DetachAllFsRegions must run before a rebuilt holder can
 * meet its old record again.
 */
#include "da_api/state/fs_regions.h"

#include <list>
#include <memory>

#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/disk.h"
#include "engine/holder.h"

namespace DaApi {

namespace {

// The command code an open's failure is reported under.
constexpr uint32_t kOpenReportCode = 31;
// The low word is 0, so DerivedKindOf gives 0 and NeedsWritableMount refuses the record until a
// holder supplies a kind.
constexpr uint64_t kNoDerivedKind = 0xFFFFFFFF00000000ull;

// The list owns the records through pointers, so a record's address holds while others come and
// go, until its own entry is removed.
struct RegionState {
    // Newest first: a new record goes to the head.
    std::list<std::unique_ptr<FsRegionRecord>> records;
    FsRegionHooks hooks;
    FsRegionSettings settings;
};

RegionState& Regions() {
    static RegionState state;
    return state;
}

using RecordIterator = std::list<std::unique_ptr<FsRegionRecord>>::iterator;

// Compares addresses without reading through the argument, so a pointer to a deleted record can
// still be looked up.
RecordIterator FindRecord(const FsRegionRecord* record) {
    auto& records = Regions().records;
    for (auto it = records.begin(); it != records.end(); ++it)
        if (it->get() == record) return it;
    return records.end();
}

// A record ending one or two sectors before the range meets it too; the
// range's last sector wraps for a length of 0 at sector 0.
bool RegionMeets(const FsRegionRecord& record, const Engine::Disk* disk, uint64_t start, uint64_t length) {
    // A record at 100 with length 50 gives 151 on the right, so a range starting at 151 still
    // meets it and one at 152 does not.
    return record.disk == disk && record.start <= start + length - 1 && record.start + record.length + 1 >= start;
}

uint32_t RegionHolderId(const FsRegionRecord& record) { return record.holder ? record.holder->GetId() : 0; }

uint32_t DerivedKindOf(const FsRegionRecord& record) { return uint32_t(record.derivedKind); }

// Fills the parameters from a fresh block, so nothing of an earlier read survives a failed one.
// Without a disk nothing is read and the result is success. A query hook replaces all of this and
// has to fill the record itself.
Common::Error QueryRegion(FsRegionRecord& record, uint32_t form) {
    if (Regions().hooks.query) return Regions().hooks.query(record, form);
    PartitionParameters fresh;
    fresh.start = record.start;
    fresh.length = record.length;
    Common::Error error;
    if (record.disk) {
        fresh.diskNumber = record.disk->GetNumber();
        fresh.sectorSize = record.disk->GetSectorSize();
        error = Resizer::QueryFileSystemInfo(*record.disk, record.start, record.length, fresh, form);
    }
    fresh.error = error;
    record.parameters = fresh;
    return error;
}

// A new identity of the record's file system, when its holder's volume
// tells one that differs from the stored one.
bool NewRegionIdentity(const FsRegionRecord& record, uint64_t& identity) {
    // The caller's value is written only on success, so callers preset it to 0. A detached record
    // has no volume to ask.
    if (!record.holder || !Regions().hooks.identity) return false;
    uint64_t found = 0;
    if (!Regions().hooks.identity(record, found) || found == record.identity) return false;
    identity = found;
    return true;
}

void ReadRegionHolder(FsRegionRecord& record, const Engine::Holder& holder) {
    // Starting from a default geometry resets the pairs and values; only the disk number is taken
    // from the holder here.
    record.geometry = FsRegionGeometry();
    record.geometry.diskNumber = holder.disk ? uint32_t(holder.disk->GetNumber()) : 0;
    record.derivedKind = fs_kind_of_partition_type(holder.GetType());
}

}  // namespace

// Replaces the whole set: a slot left empty in the argument removes the hook installed before.
void SetFsRegionHooks(const FsRegionHooks& hooks) { Regions().hooks = hooks; }

FsRegionSettings& RegionSettings() { return Regions().settings; }

FsRegionRecord* FirstFsRegion() { return Regions().records.empty() ? nullptr : Regions().records.front().get(); }

// Searches from the head on each step and gives null at the end or for a record no longer listed.
// A walk that deletes records must fetch the next one first.
FsRegionRecord* NextFsRegion(const FsRegionRecord* record) {
    auto it = FindRecord(record);
    if (it == Regions().records.end() || ++it == Regions().records.end()) return nullptr;
    return it->get();
}

uint32_t FsRegionCount() { return uint32_t(Regions().records.size()); }

bool IsFsRegion(const FsRegionRecord* record) { return record && FindRecord(record) != Regions().records.end(); }

// A record of length 1000 answers a request for 1200 at the same start, but not one for 900. The
// newest match wins.
FsRegionRecord* FindFsRegion(const Engine::Disk* disk, uint64_t start, uint64_t length) {
    for (auto& r : Regions().records)
        if (!r->holder && r->disk == disk && r->start == start && r->length <= length) return r.get();
    return nullptr;
}

FsRegionRecord* FindFsRegionForHolder(const Engine::Holder& holder) {
    return FindFsRegion(holder.disk, holder.start, holder.length);
}

FsRegionRecord* FindOverlappingFsRegion(const Engine::Disk* disk, uint64_t start, uint64_t length) {
    for (auto& r : Regions().records)
        if (RegionMeets(*r, disk, start, length)) return r.get();
    return nullptr;
}

// An unknown kind is 0 and is refused, as is a record whose last read failed.
bool NeedsWritableMount(const FsRegionRecord& record) {
    const uint32_t kind = DerivedKindOf(record);
    // The ext and ReiserFS resizers read their volumes themselves.
    return record.parameters.error.IsEmpty() && kind != 0 && record.mountLevel <= kRegionMountedReadOnly &&
           kind != 2 && kind != 4 && kind != 5 && kind != 6;
}

void MountFsRegion(FsRegionRecord& record, bool writable) {
    // With the setting clear, a writable request becomes a read-only mount and the level is
    // recorded as such, so NeedsWritableMount keeps answering true for it.
    if (!Regions().settings.fileSystemsWritable) writable = false;
    const FsRegionHooks& hooks = Regions().hooks;
    // The hook is tried only for an attached record; when it is empty or declines, the query reads
    // the range instead.
    if (!(record.holder && hooks.mountHook && hooks.mountHook(record, writable ? 2 : 1)))
        Common::DropError(QueryRegion(record, writable ? Resizer::kQueryQuick : Resizer::kQueryDetect));  // kept in the record
    // Set whatever the read gave, and a read-only mount also lowers a higher level. The checks
    // test the error before they compare the level.
    record.mountLevel = writable ? kRegionMountedWritable : kRegionMountedReadOnly;
}

FsRegionRecord* GetOrCreateFsRegion(const Engine::Holder* holder, void* clientData, bool writable, Engine::Disk* disk,
                                    uint64_t start, uint64_t length) {
    if (!disk) {
        if (!holder) return nullptr;
        disk = holder->disk;
        start = holder->start;
        length = holder->length;
    }
    // Only detached records are found, so a range whose record is still attached gets a further
    // record at the head of the list.
    FsRegionRecord* record = FindFsRegion(disk, start, length);
    const bool made = record == nullptr;
    if (made) {
        auto fresh = std::make_unique<FsRegionRecord>();
        fresh->disk = disk;
        fresh->start = start;
        fresh->length = length;
        fresh->parameters.start = start;
        fresh->parameters.length = length;
        fresh->derivedKind = kNoDerivedKind;
        record = fresh.get();
        Regions().records.push_front(std::move(fresh));
    }
    bool mounted = made;
    if (holder) {
        record->holder = holder;
        // A found record keeps the geometry, kind and parameters it had; only a new one takes them
        // from the holder.
        if (made) {
            ReadRegionHolder(*record, *holder);
            MountFsRegion(*record, false);
        }
    }
    if (writable && NeedsWritableMount(*record)) {
        MountFsRegion(*record, true);
        mounted = true;
    }
    record->clientData = clientData;
    uint64_t identity = 0;
    // The identity is asked for only after a mount in this call; otherwise the stored one stays,
    // so a change can still be noticed by the reopen check.
    if (mounted && NewRegionIdentity(*record, identity)) record->identity = identity;
    return record;
}

// Neither makes nor mounts anything; true tells the caller that GetOrCreateFsRegion has work to
// do.
bool LookupFsRegion(const Engine::Holder& holder, bool writable, FsRegionRecord*& record) {
    record = FindFsRegionForHolder(holder);
    return !record || (writable && NeedsWritableMount(*record));
}

// Deletes attached records too, and a pending-writes mark goes with its record. Pointers to them
// held elsewhere become invalid.
void DropOverlappingFsRegions(const Engine::Disk* disk, uint64_t start, uint64_t length) {
    Regions().records.remove_if([&](const std::unique_ptr<FsRegionRecord>& r) { return RegionMeets(*r, disk, start, length); });
}

void DropDetachedFsRegions() {
    Regions().records.remove_if([](const std::unique_ptr<FsRegionRecord>& r) { return r->holder == nullptr; });
}

// Makes the records findable by range again; DropDetachedFsRegions called right after would delete
// them all.
void DetachAllFsRegions() {
    for (auto& r : Regions().records) r->holder = nullptr;
}

// Afterwards kRegionWriteAgain finds no earlier open for writing; the mount levels stay.
void ClearFsRegionOpenFlags() {
    for (auto& r : Regions().records) r->flags = 0;
}

void CopyFsRegionGeometry(const FsRegionRecord& from, FsRegionRecord& to) { to.geometry = from.geometry; }

// The open counters restart with the list, while the hooks and the other settings remain.
void ForgetFsRegions() {
    Regions().records.clear();
    Regions().settings.openCount = Regions().settings.openTotal = 0;
}

bool FsRegionNeedsReopen(FsRegionRecord& record, uint32_t flags) {
    // Level 1 is below both ceilings, level 2 only below the writing one, and level 3 below
    // neither.
    const uint32_t ceiling = (flags & kRegionOpenForWriting) ? kRegionOpenedWithWriteFlag : kRegionMountedWritable;
    const bool result = record.parameters.error.IsEmpty() && record.mountLevel < ceiling;
    uint64_t identity = 0;
    bool found = NewRegionIdentity(record, identity);
    // A waiting identity counts only when the volume itself tells no new one.
    if (!found && record.pendingIdentity != 0) {
        identity = record.pendingIdentity;
        found = true;
    }
    // Every disk of the engine is open for access, so without a new
    // identity only a level below the one asked reopens, unless the caller
    // asks to look at any disk.
    if (!found && !result && !(flags & kRegionCheckAnyDisk)) return false;
    // Without the store bit the check leaves the record unchanged. With it the waiting identity is
    // used up, even when the volume's own was taken.
    if (flags & kRegionStoreIdentity) {
        if (found) record.identity = identity;
        record.pendingIdentity = 0;
    }
    return true;
}

Common::Error OpenFsRegion(FsRegionRecord& record, uint32_t flags) {
    FsRegionSettings& settings = Regions().settings;
    // Must be worked out before the record's flags are updated below, since kRegionWriteAgain asks
    // about earlier opens and this one may set the same bit.
    const bool writing = !(settings.openFlags & kInterfaceOpensReadOnly) || (flags & kRegionOpenForWriting) ||
                         ((flags & kRegionWriteAgain) && (record.flags & kRegionOpenedForWriting));
    record.flags |= kRegionOpened | (writing ? uint32_t(kRegionOpenedForWriting) : 0u);
    if (!FsRegionNeedsReopen(record, flags | kRegionStoreIdentity | (writing ? uint32_t(kRegionOpenForWriting) : 0u)))
        return Common::Error();

    const uint32_t id = RegionHolderId(record);
    // An open outside an announced series counts as a series of one: it notifies 0 of 1, then 1 of
    // 1, and both counters return to 0.
    if (settings.openTotal == 0) settings.openTotal = 1;
    DaApiNotify(id, 0, settings.openCount, settings.openTotal);
    if (writing) {
        const FsRegionHooks& hooks = Regions().hooks;
        const uint32_t mode = record.disk && record.disk->IsReady() ? 6 : 2;
        if (!(record.holder && hooks.mountHook && hooks.mountHook(record, mode)))
            Common::DropError(QueryRegion(record, Resizer::kQueryLockedFull));  // kept in the record, answered below
        record.mountLevel = kRegionOpenedWithWriteFlag;
    } else {
        MountFsRegion(record, false);
    }
    // Failed opens count as well, so a series still reaches its total.
    if (++settings.openCount >= settings.openTotal) {
        DaApiNotify(id, 0, settings.openCount, settings.openTotal);
        settings.openCount = settings.openTotal = 0;
    }

    const Common::Error& error = record.parameters.error;
    // Holding back the report does not hide the error; the caller still gets it.
    if (!error.IsEmpty() && error.Code() != kRegionErrorNotReported && !(flags & kRegionReportQuietly)) {
        DaFailureRecord failure;
        failure.objectId = id;
        failure.operationCode = kOpenReportCode;
        failure.error = error;
        failure.flag = uint8_t(flags & 1);
        DaApiReportError(failure);
    }
    return error;
}

void ForgetPendingIdentity(FsRegionRecord& record) {
    if (!Regions().settings.identityLocked) record.pendingIdentity = 0;
}

// The old value is cleared first, so it cannot outlast a volume that now tells nothing new.
void RefreshPendingIdentity(FsRegionRecord& record) {
    if (Regions().settings.identityLocked) return;
    record.pendingIdentity = 0;
    uint64_t identity = 0;
    if (NewRegionIdentity(record, identity)) record.pendingIdentity = identity;
}

namespace {

// The record that keeps a range's pending writes: any record of exactly
// that range.
FsRegionRecord* ExactRegionRecord(const FsRegion& region) {
    for (auto& r : Regions().records)
        if (r->disk == region.disk && r->start == region.start && r->length == region.length) return r.get();
    return nullptr;
}

}  // namespace

bool RegionWritesPending(const FsRegion& region) {
    const FsRegionRecord* record = ExactRegionRecord(region);
    return record && record->writesPending;
}

// Clearing a range without a record makes none, as a missing record already reads as not pending.
// A record made here has no holder and is not mounted.
void SetRegionWritesPending(const FsRegion& region, bool pending) {
    FsRegionRecord* record = ExactRegionRecord(region);
    if (!record && !pending) return;
    if (!record) record = GetOrCreateFsRegion(nullptr, nullptr, false, region.disk, region.start, region.length);
    record->writesPending = pending;
}

}  // namespace DaApi
