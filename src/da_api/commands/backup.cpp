#include "da_api/commands/backup.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/path_text.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/partition_types.h"
#include "engine/vol_handler.h"
#include "fdisk/snapshot_volume.h"

namespace DaApi {
namespace {

using Engine::Computer;
using Engine::Disk;
using Engine::DiskList;
using Engine::Holder;
using Engine::HolderList;
using Engine::PartitionHolder;

constexpr uint8_t kGptKind = Engine::kTypeGptProtective;
constexpr uint32_t kCodeDiskBackup = 144;
constexpr uint32_t kCodePartitionBackup = 147;
constexpr uint32_t kCodeBackupRun = 143;
constexpr uint32_t kBackupAccess = 0x1;  // the access a described partition keeps until the clean-up
constexpr uint32_t kLevelLimit = 2;                     // levels above it leave a partition out
constexpr size_t kMaxOptionUnits = 65536;

// The kind bytes of a disk: 0 for a disk of plain MBR partitions, else the
// scheme of the engine core it belongs to (0x42 dynamic, 0xEE GPT).
uint8_t KindByte(const Disk& disk) {
    const uint8_t kind = disk.GetSchemeType();
    return kind == Engine::kSchemeUndetermined ? 0 : kind;
}
uint8_t SecondKindByte(const Disk& disk) {
    return disk.IsPlainDisk() ? static_cast<const Engine::PlainDisk&>(disk).schemeByte2 : 0;
}

// The easy-volume disk that `disk` goes with: its computer's.  An archive
// computer has one per archive point (the disk of the point's volumes that
// came without a disk description): the one of the disk's own point.
Disk* EasyVolDiskOf(const Disk& disk) {
    const Computer* computer = disk.GetComputer();
    if (!computer) return nullptr;
    const bool perPoint = is_archive_computer(computer);
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (d->IsEasyVolDisk() && (!perPoint || ArchivePointOfDisk(d) == ArchivePointOfDisk(&disk))) return d;
    return nullptr;
}

const std::vector<Engine::VolumeLocation>* VolumeLocationsOf(const Holder& holder) {
    if (!holder.IsPartition()) return nullptr;
    return &static_cast<const PartitionHolder&>(holder).GetLocations();
}

// A volume that lies whole on one GPT disk is described with that disk.
bool LiesWholeOnGptDisk(const Holder& holder, Disk** gptDisk = nullptr) {
    const auto* locations = VolumeLocationsOf(holder);
    if (!locations || locations->size() != 1) return false;
    Disk* disk = Engine::FindDiskByNumber(int32_t(locations->front().diskNumber));
    if (!disk || KindByte(*disk) != kGptKind) return false;
    if (gptDisk) *gptDisk = disk;
    return true;
}

bool HasLocationOn(const Holder& holder, const Disk& disk) {
    const auto* locations = VolumeLocationsOf(holder);
    if (!locations) return false;
    return std::any_of(locations->begin(), locations->end(), [&](const Engine::VolumeLocation& l) {
        return int32_t(l.diskNumber) == disk.GetNumber();
    });
}

Engine::RangeMode RangeModeOf(uint32_t level) {
    return level > 1 ? Engine::RangeMode::kFreeGaps : Engine::RangeMode::kTableSectors;
}

// ---- the loops -----------------------------------------------------------

class DaBackupBaseLoop {
public:
    virtual ~DaBackupBaseLoop() = default;
    virtual bool OnDisk(Disk& /*disk*/) { return false; }
    virtual bool OnPartition(Holder& holder) = 0;
    virtual void Run() = 0;
    virtual bool Skip(const Holder& /*holder*/) { return false; }

protected:
    bool Selected(const Holder& holder) { return !Skip(holder) && BackupSelects(holder); }

    // Whether the disk takes part in the backup; when it does, "on disk".
    bool DiskWalk(Disk& disk) {
        Disk* easyVol = EasyVolDiskOf(disk);
        bool takesPart = false;
        if (&disk == easyVol) {
            for (Holder* h = disk.holders.First(); h && !takesPart; h = HolderList::Next(h))
                takesPart = h->IsPartition() && Selected(*h) && !LiesWholeOnGptDisk(*h);
        } else if (KindByte(disk) != 0) {
            // A member of volumes the engine core manages: it takes part
            // through the volumes that lie on it.
            for (Holder* h = easyVol ? easyVol->holders.First() : nullptr; h && !takesPart; h = HolderList::Next(h))
                takesPart = h->IsPartition() && HasLocationOn(*h, disk) && Selected(*h);
        } else {
            takesPart = disk.backupLevel != 0;
            for (Holder* h = disk.holders.First(); h && !takesPart; h = HolderList::Next(h))
                takesPart = (h->IsPartition() || h->IsTable()) && Selected(*h);
        }
        return takesPart ? OnDisk(disk) : false;
    }

    // "On partition" for each selected partition of the disk, up to the
    // first that answers true.
    bool PartitionWalk(Disk& disk) {
        Disk* easyVol = EasyVolDiskOf(disk);
        const uint8_t kind = KindByte(disk);
        Disk* source = &disk;
        if (&disk != easyVol && kind == kGptKind)
            source = easyVol;
        else if (&disk != easyVol && kind != 0)
            return false;
        if (!source) return false;
        for (Holder* h = source->holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition() || !Selected(*h)) continue;
            if (&disk == easyVol && LiesWholeOnGptDisk(*h)) continue;
            if (source != &disk) {
                Disk* gptDisk = nullptr;
                if (!LiesWholeOnGptDisk(*h, &gptDisk) || gptDisk != &disk) continue;
            }
            if (OnPartition(*h)) return true;
        }
        return false;
    }

    template <typename Visit>
    static bool EveryDisk(Visit visit) {
        for (Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
            for (Disk* d = c->disks.First(); d; d = DiskList::Next(d))
                if (visit(*d)) return true;
        return false;
    }
};

class DaBackupIsLoop : public DaBackupBaseLoop {
public:
    bool OnPartition(Holder&) override {
        found = true;
        return true;
    }
    void Run() override {
        EveryDisk([this](Disk& d) { return PartitionWalk(d); });
    }
    uint8_t found = 0;
};

// Records what a backup will do as operations, so that the report of the
// pending changes lists it.
void RecordDiskBackup(Disk& disk) {
    if (KindByte(disk) == kGptKind || SecondKindByte(disk) == kGptKind) return;
    const uint32_t level = disk.backupLevel;
    Holder* table = disk.IsPlainDisk() ? static_cast<Engine::PlainDisk&>(disk).root : nullptr;
    const uint64_t regions = Engine::CountHolderRanges(disk, RangeModeOf(level), level == 0);
    OperationRecord* record = BuildOperationRecord(kCodeDiskBackup, table ? MakeHolderImage(*table) : nullptr,
                                                   table ? MakeHolderImage(*table) : nullptr, nullptr, regions);
    if (!record) return;
    record->words[0] = level == 0 ? 1 : 0;
    record->rangeBefore[0] = record->rangeAfter[0] = level;
}

void RecordPartitionBackup(Holder& holder) {
    if (!get_virt_fs(&holder)) return;
    const uint32_t level = EffectiveBackupLevel(holder);
    OperationRecord* record = BuildOperationRecord(kCodePartitionBackup, MakeHolderImage(holder),
                                                   MakeHolderImage(holder), nullptr,
                                                   level >= kLevelLimit ? holder.length : 0);
    if (!record) return;
    record->rangeBefore[0] = record->rangeAfter[0] = level;
}

class DaBackupOpLoop : public DaBackupBaseLoop {
public:
    bool OnDisk(Disk& disk) override {
        RecordDiskBackup(disk);
        return false;
    }
    bool OnPartition(Holder& holder) override {
        RecordPartitionBackup(holder);
        return false;
    }
    void Run() override {
        if (EveryDisk([this](Disk& d) { return PartitionWalk(d); })) return;
        EveryDisk([this](Disk& d) { return DiskWalk(d); });
    }
};

void FillDiskDescription(Disk& disk, Engine::DiskDescription& out) {
    std::memset(&out, 0, sizeof out);
    out.position = disk.GetPosition();
    out.lastSector = disk.GetLastSector();
    const Fdisk::ChsAddress geometry = disk.GetGeometry();
    out.geometry.sectorsPerTrack = geometry.sector;
    out.geometry.lastHead = geometry.head;
    out.geometry.cylinders = geometry.cylinder;
    out.sectorSize = disk.GetSectorSize();
    out.biosPresent = disk.BiosVisible() ? 1 : 0;
    out.biosNumber = disk.BiosNumber();
    out.busType = disk.BusType();
    out.busWords[0] = disk.BusA();
    out.busWords[1] = disk.BusB();
    out.busWords[2] = disk.BusC();
    const std::string& model = disk.Model();
    std::memcpy(out.model, model.data(), std::min(model.size(), sizeof out.model - 1));
    out.clientValue = disk.GetComputer() ? disk.GetComputer()->clientWord : 0;
    const size_t units = std::min(disk.deviceName.size(), Engine::kDiskNameUnits - 1);
    for (size_t i = 0; i < units; ++i) out.deviceName[i] = uint16_t(disk.deviceName[i]);
}

class DaBackupPrepareLoop : public DaBackupBaseLoop {
public:
    explicit DaBackupPrepareLoop(DaBackupClient* client) : client_(client) {}

    bool Skip(const Holder& holder) override {
        return holder.GetId() != 0 && holder.GetId() == client_->TargetPartitionId() && client_->SkipTarget();
    }

    bool OnDisk(Disk& disk) override {
        const uint32_t level = disk.backupLevel;
        // A whole-disk backup of a write-protected disk cannot lock it.
        if (level <= 1 && disk.IsWriteProtected()) return false;
        if (disk.IsEasyVolDisk()) return DescribeEasyVolDisk(disk);
        Engine::DiskDescription description;
        FillDiskDescription(disk, description);
        std::vector<Engine::SectorRange> regions =
            Engine::CollectHolderRanges(disk, RangeModeOf(level), level == 0).value_or(std::vector<Engine::SectorRange>());
        const uint32_t targetId = client_->TargetPartitionId();
        Holder* target = targetId ? Engine::FindHolder(targetId) : nullptr;
        const bool holdsTarget = target && HasLocationOn(*target, disk);
        return client_->DescribeDisk(uint32_t(disk.GetNumber()), &disk, description, regions.data(),
                                     uint32_t(regions.size()), holdsTarget);
    }

    bool OnPartition(Holder& holder) override {
        VirtFs* block = get_virt_fs(&holder);
        if (!block || !block->fsState) return false;
        BackupPartitionParameters copy;
        copy.parameters = block->fsState->Parameters();
        Disk* gptDisk = nullptr;
        if (LiesWholeOnGptDisk(holder, &gptDisk)) {
            const Engine::VolumeLocation& location = VolumeLocationsOf(holder)->front();
            copy.parameters.diskNumber = gptDisk->GetNumber();
            copy.parameters.start = location.firstSector;
            copy.parameters.length = location.sectorCount;
        }
        // The boot-time launcher's pointer into the volume is kept through
        // the backup (only a plain pointer, without its extra bytes).
        Engine::BootRecordInfo pointer;
        if (Engine::FindBootPointer(holder, copy.parameters.start, copy.parameters.length, &pointer) &&
            pointer.extra[0] == 0 && pointer.extra[1] == 0)
            copy.followedSector = pointer.sector;
        Engine::PartitionRecordWithGroups record;
        FillPartitionRecord(holder, copy.parameters, record);
        const bool isTarget = holder.GetId() != 0 && holder.GetId() == client_->TargetPartitionId();
        // A volume the platform can take a snapshot of is read through it,
        // without a lock.
        Engine::VolHandler* handler = holder.GetVolume();
        if (handler && handler->VolCanSnapshot()) {
            std::unique_ptr<Fdisk::SnapshotVolume> snapshot(handler->VolCreateSnapshot());
            return client_->DescribeSnapshotPartition(holder.GetId(), std::move(snapshot), copy, record, isTarget);
        }
        // The partition stays locked for reading until the clean-up.
        Engine::HolderRequestAccess(holder, kBackupAccess, true);
        return client_->DescribePartition(holder.GetId(), copy, record, isTarget);
    }

    void Run() override {
        EveryDisk([this](Disk& d) { return DiskWalk(d) || PartitionWalk(d); });
    }

private:
    // The positions of the disks the selected volumes lie on; a volume that
    // lies whole on one GPT disk is described with that disk instead.
    bool DescribeEasyVolDisk(Disk& disk) {
        std::vector<uint32_t> positions;
        for (Holder* h = disk.holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition() || !Selected(*h) || LiesWholeOnGptDisk(*h)) continue;
            for (const Engine::VolumeLocation& location : *VolumeLocationsOf(*h))
                if (Disk* member = Engine::FindDiskByNumber(int32_t(location.diskNumber)))
                    positions.push_back(member->GetPosition());
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
        EasyVolDiskDescription description;
        std::memset(&description, 0, sizeof description);
        const Computer* computer = disk.GetComputer();
        description.clientWord = computer ? computer->clientWord : 0;
        description.positionCount = uint32_t(positions.size());
        const uint64_t address = positions.empty() ? 0 : uint64_t(reinterpret_cast<uintptr_t>(positions.data()));
        description.positionsLow = uint32_t(address);
        description.positionsHigh = uint32_t(address >> 32);
        description.fixedWord = kEasyVolDescriptionWord;
        return client_->DescribeEasyVolDisk(&disk, description);
    }

    DaBackupClient* client_;
};

DaBackupClient* ClientAt(uint64_t address) {
    return reinterpret_cast<DaBackupClient*>(static_cast<uintptr_t>(address));
}

void PassOptionsAndPrepare(DaBackupClient* client) {
    DaBackup& backup = Backup();
    if (backup.hasOptions) client->SetOptions(backup.options.c_str());
    DaBackupPrepareLoop loop(client);
    loop.Run();
}

// The client's enumeration records through this callback.
void RecordEnumerated(BackupObjectKind kind, uint32_t numberOrId) {
    if (kind == BackupObjectKind::kDisk) {
        if (Disk* disk = Engine::FindDiskByNumber(int32_t(numberOrId))) RecordDiskBackup(*disk);
    } else if (kind == BackupObjectKind::kPartition) {
        if (Holder* holder = Engine::FindHolder(numberOrId)) RecordPartitionBackup(*holder);
    }
}

uint64_t BackupStep(uint64_t value) {
    if (value == 0) return DaApiStepStarted(kCodeDiskBackup);
    if (value == 1) return DaApiStepStarted(kCodePartitionBackup);
    return value;
}

}  // namespace

DaBackup& Backup() {
    static DaBackup backup;
    return backup;
}

void FillPartitionRecord(const Holder& holder, const PartitionParameters& parameters,
                         Engine::PartitionRecordWithGroups& out) {
    out.Clear();
    // The holder describes itself first (only volumes that keep a record
    // of their own do); the engine's values then take the first 560 bytes.
    const bool ownRecord = holder.GetPartitionRecord(out);
    Engine::HolderPartitionRecord& r = out.record;
    r.sizedBackup = EffectiveBackupLevel(holder) > 1 ? 1 : 0;
    r.primary = holder.IsPrimary() ? 1 : 0;
    r.active = holder.IsActive() ? 1 : 0;
    r.restoreCode = holder.GetRestoreCode();
    // A partition with a table entry has its own type; a volume without one
    // takes the type its file system calls for.
    const bool tableMember = holder.Entry() != nullptr;
    r.type = tableMember ? holder.GetType()
                         : partition_type_of_fs_kind(parameters.fsKind, false, holder.length, parameters.flags);
    for (int view = 0; view < Engine::kRecordViewCount; ++view) r.viewLetters[view] = holder.GetViewLetter(view);
    const uint8_t current = r.viewLetters[Engine::kRecordViewCount - 1];
    if (current < 'C' || current > 'Z') r.viewLetters[Engine::kRecordViewCount - 1] = 0;
    for (int scheme = 0; scheme < 3; ++scheme) r.numbers[scheme] = holder.GetNumber(scheme);
    uint8_t guid[sizeof r.volumeGuid];
    if (holder.GetVolumeGuid(guid)) std::memcpy(r.volumeGuid, guid, sizeof guid);
    const std::u16string name = HolderVolumeDeviceName(&holder);
    const size_t units = std::min(name.size(), Engine::kPartitionLabelUnits - 1);
    for (size_t i = 0; i < Engine::kPartitionLabelUnits; ++i) r.label[i] = uint16_t(i < units ? name[i] : 0);
    // The holder's part stays the holder's; a partition without a record of
    // its own tells there whether it has a table entry.
    if (!ownRecord) r.tableMember = tableMember ? 1 : 0;
}

uint32_t EffectiveBackupLevel(const Holder& holder) {
    const uint32_t own = holder.clientWord;
    if (own > kLevelLimit) return 0;
    const uint32_t diskLevel = holder.disk ? holder.disk->backupLevel : 0;
    return std::max(own, diskLevel);
}

bool BackupSelects(const Holder& holder) { return EffectiveBackupLevel(holder) > 0; }

void BackupFastCheck() {
    // The partitions a backup will read get their file systems and their
    // disks' speed measured afresh, whatever the open flags spare others.
    Rescan(true, 0);
}

void BackupSetClient(uint64_t clientAddress) {
    DaBackupClient* client = ClientAt(clientAddress);
    if (!client) {
        Context().error = kDaBackupClient;
        return;
    }
    DaBackup& backup = Backup();
    // The same object given again stays; another replaces (and deletes) it.
    if (backup.client.get() != client) backup.client.reset(client);
    PassOptionsAndPrepare(client);
}

void BackupSetMode(bool on) {
    DaApiMarkForRebuild();
    DaBackup& backup = Backup();
    if (on) {
        if (backup.client) {
            backup.client->EnumerateObjects(RecordEnumerated);
        } else {
            DaBackupOpLoop loop;
            loop.Run();
        }
    }
    backup.active = on ? 1 : 0;
    Module().backupLoopOn = backup.active;
}

void BackupCommit(uint64_t clientAddress) {
    DaOperationContext& context = Context();
    context.lastError = Common::Error();
    DaBackup& backup = Backup();
    std::unique_ptr<DaBackupClient> client(ClientAt(clientAddress));
    if (!client || (backup.client && backup.client.get() != client.get())) {
        context.error = kDaBackupClient;
        client.reset();
        BackupDiscard();
        return;
    }
    // The stored client and the one given are one object: it is deleted
    // once, here.
    if (backup.client)
        (void)backup.client.release();
    else
        PassOptionsAndPrepare(client.get());
    Common::Error error = client->RunBackup(&context.stop, BackupStep, DaApiResizerCallback());
    client.reset();
    BackupDiscard();
    if (error.IsEmpty() || error.GetCode() == Resizer::kResizerStopped) return;
    context.lastError = error;
    DaFailureRecord failure;
    failure.errorWord = kDaBackupLoop;
    failure.operationCode = kCodeBackupRun;
    failure.error = error;
    DaApiReportError(failure);
    context.error = kDaBackupLoop;
}

void BackupDiscard() {
    DaBackup& backup = Backup();
    backup.options.clear();
    backup.hasOptions = false;
    backup.client.reset();
    for (Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        for (Disk* d = c->disks.First(); d; d = DiskList::Next(d)) {
            for (Holder* h = d->holders.First(); h; h = HolderList::Next(h)) {
                Engine::HolderReleaseAccess(*h, kBackupAccess);
                h->clientWord = 0;
            }
            d->backupLevel = 0;
        }
}

void BackupSetOptions(uint64_t textAddress) {
    DaBackup& backup = Backup();
    const auto* text = reinterpret_cast<const char16_t*>(static_cast<uintptr_t>(textAddress));
    backup.hasOptions = text != nullptr;
    backup.options.assign(text ? text : u"", text ? BoundedLength(text, kMaxOptionUnits) : 0);
}

void BackupSetWord(uint32_t word) { Backup().word = word; }

void BackupSetDiskLevel(Disk& disk, uint32_t level) { disk.backupLevel = level; }

void BackupSetPartitionLevel(Holder& holder, uint32_t level) { holder.clientWord = level; }

bool BackupAnySelected() {
    DaBackupIsLoop loop;
    loop.Run();
    return loop.found != 0;
}

void ResetBackupState() {
    DaBackup& backup = Backup();
    backup.client.reset();
    backup.options.clear();
    backup.hasOptions = false;
    backup.active = 0;
    backup.word = 0;
    Module().backupLoopOn = 0;
}

}  // namespace DaApi
