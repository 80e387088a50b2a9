// Cloning a disk (commands 51 to 54): the target takes a copy of the
// source's partition tree, every partition gets its data and a parameter
// block, then the partition-table areas are copied sector by sector and
// the target's signature follows the variant of the command.  Volumes the
// target already had where the source's copy view (but not the source
// itself) has a partition are kept with their ids, blocks and letters.
//
// A failed read or write stops the clone at once: the target is cleared
// again and the failure reported, since a table area copied past a failed
// transfer would put stale sectors on the disk.
#include <memory>
#include <new>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"
#include "engine/engine_error.h"
#include "engine/holder_ops.h"
#include "engine/locks.h"
#include "engine/lookups.h"
#include "engine/mbr_sector.h"
#include "engine/refresh.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"
#include "fdisk/fdisk_error.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeCopyDisk = 51;
constexpr uint32_t kCodeCopyDiskDangerous = 52;
constexpr uint32_t kCodeCopyDiskLite = 53;
constexpr uint32_t kCodeCopyDiskNewSign = 54;
constexpr uint32_t kCodeCreate = 14;
constexpr uint32_t kCodeCopyPartition = 110;
constexpr uint64_t kCopyChunkSectors = 2048;

// A volume of the target that survives the clone.
struct KeepRecord {
    uint32_t id = 0;
    VirtFs* block = nullptr;                 // owned while kept
    Engine::VolHandler* handler = nullptr;   // one reference
    uint8_t letter = 0;
    uint64_t start = 0;
};

class KeepList {
public:
    ~KeepList() { Clear(); }
    std::vector<KeepRecord> records;
    void Clear() {
        for (KeepRecord& r : records) {
            delete r.block;
            if (r.handler) r.handler->Release();
        }
        records.clear();
    }
    KeepRecord* ByStart(uint64_t start) {
        for (KeepRecord& r : records)
            if (r.block && r.start == start) return &r;
        return nullptr;
    }
};

Engine::Holder* PartitionAt(Engine::Disk* disk, uint64_t start, uint64_t maxLength, bool exactLength) {
    if (!disk) return nullptr;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition() && h->start == start && (exactLength ? h->length == maxLength : h->length <= maxLength))
            return h;
    return nullptr;
}

bool GetsAutomaticLetter(const Engine::Holder& partition) {
    return partition.GetRestoreCode() == 0 && is_windows_fs_type(partition.GetType());
}

bool IsLetter(uint8_t letter) { return letter >= 'C' && letter <= 'Z'; }

// The computer's free-letter mask hands out the letter (or the first free
// one from 'C' when it is taken); none when no letter is wanted.
uint8_t ReserveLetter(Engine::Computer* computer, uint8_t letter) {
    if (!IsLetter(letter) || !computer) return 0;
    uint32_t& mask = computer->freeLetters;
    if (!(mask & (1u << (letter - 'C')))) {
        letter = 0;
        for (uint8_t l = 'C'; l <= 'Z' && !letter; ++l)
            if (mask & (1u << (l - 'C'))) letter = l;
        if (!letter) return 0;
    }
    mask ^= 1u << (letter - 'C');
    return letter;
}

// The parameter record of a partition copy: the file-system kind first,
// the progress reporting and the clone's mark.
Resizer::OperationParameters CopyParameters(uint32_t fsKind) {
    Resizer::OperationParameters parameters;
    parameters.fs = fsKind;
    parameters.callback = DaApiResizerCallback();
    parameters.callbackParent = &Context().copyProgress;
    parameters.doNotFixGeometry = 1;
    return parameters;
}

// The data of one target partition in direct mode; the error of the copy.
Common::Error CopyPartitionData(Engine::Holder* source, Engine::Holder& target) {
    const VirtFs* sourceBlock = get_virt_fs(source);
    const bool sourceHasFs = sourceBlock && sourceBlock->fsState;
    DaApiStepStarted(sourceHasFs ? kCodeCopyPartition : kCodeCreate);
    if (Engine::ArchiveObject* archive = IsArchivePartition(source) ? ArchiveOfHolder(source) : nullptr) {
        // The archive writes the partition's file system itself.
        const uint32_t kind = sourceHasFs && sourceBlock->error.IsEmpty() ? sourceBlock->fsKind : 0;
        Resizer::OperationParameters parameters = CopyParameters(kind);
        Engine::ArchiveCopyTarget copyTarget;
        copyTarget.disk = target.disk;
        copyTarget.start = target.start;
        copyTarget.length = target.length;
        copyTarget.stop = &Context().stop;
        return archive->CopyPartition(ArchivePartitionItem(source), copyTarget, parameters);
    }
    // The new object: the source's file system at the target partition's
    // place (a clone keeps starts, so a partition of the same length is
    // copied as it is).
    PartitionParameters place = sourceHasFs ? sourceBlock->fsState->Parameters() : PartitionParameters();
    place.diskNumber = target.disk->GetNumber();
    place.start = target.start;
    place.length = target.length;
    Resizer::RunObjects objects;
    objects.target = &place;
    objects.stop = &Context().stop;
    if (!sourceHasFs) return Resizer::FormatFileSystem(objects, CopyParameters(fs_kind_of_partition_type(target.GetType())));
    const PartitionParameters from = sourceBlock->fsState->Parameters();
    objects.source = &from;
    bool outFlag = false;  // a failed clone keeps no error in the source's block
    return Resizer::ResizeFileSystem(objects, CopyParameters(from.error.IsEmpty() ? from.fsKind : 0), outFlag);
}

// The sectors of partition-table areas an archive keeps for a disk image:
// what its description says, 1 when the description cannot be read.
uint64_t ArchiveTableSize(Engine::ArchiveObject& archive, uint32_t diskItem) {
    Engine::DiskDescriptionBuffer buffer{};
    Engine::DiskDescription description{};
    description.tableSize = 1;
    Common::Layout::MutableByteView(buffer).Write(0, description);
    Common::Error error = archive.DescribeDisk(diskItem, buffer);
    if (!error.IsEmpty()) {
        Common::DropError(error);  // the record only carries an estimate
        return 1;
    }
    Common::Layout::ByteView(buffer).Read(0, description);
    return description.tableSize;
}

}  // namespace

void CmdCopyDisk(CommandCall& call) {
    DaOperationContext& context = Context();
    const uint32_t code = uint32_t(call.code);
    Engine::Disk* targetDisk = ReadyCurrentDisk();
    if (!targetDisk) return;
    Engine::Disk* source = Engine::FindDiskByNumber(int32_t(uint32_t(call.argument)));
    Engine::PlainDisk* view = CopyViewOf(source);
    if (!view || source->GetSectorSize() != targetDisk->GetSectorSize() || !targetDisk->IsPlainDisk() ||
        source == targetDisk) {
        context.error = kDaDiskUnusable;
        return;
    }
    auto* target = static_cast<Engine::PlainDisk*>(targetDisk);
    Engine::Computer* computer = target->GetComputer();
    const bool direct = context.direct != 0;

    // Step 2: the source's volumes held, nothing prepared on either disk,
    // the source's file systems known.
    const uint32_t oldSignature = target->ntSignature;
    Engine::LockDiskVolumes(*source, kAccessWrite, nullptr, true, 0);
    if (context.HasPrepared() && (context.prepared.targetDisk == target->GetNumber() ||
                                  context.prepared.targetDisk == source->GetNumber()))
        ClosePrepared();
    OpenDiskFileSystems(source, false);

    // Step 3: the volumes to keep.
    KeepList keep;
    if (view != source) {
        for (Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (!h->IsPartition() || !PartitionAt(view, h->start, h->length, true) ||
                PartitionAt(source, h->start, h->length, true))
                continue;
            auto* partition = static_cast<Engine::PartitionHolder*>(h);
            KeepRecord record;
            record.id = partition->GetId();
            record.block = get_virt_fs(partition);
            partition->userData = nullptr;
            record.handler = partition->GetVolume();
            if (record.handler) record.handler->AddRef();
            record.letter = partition->GetLetter();
            record.start = partition->start;
            keep.records.push_back(record);
        }
    }

    // Step 4: an empty target that takes the copy view's tree.
    ClearDisk(target, 0, true);
    if (context.error != kDaOk) return;
    target->FreeTableTree();
    target->root = Engine::BuildTableHolder(target, view, &view->root);
    target->bootInfo = view->bootInfo;
    target->infoPresent = view->infoPresent;
    Common::DropError(Engine::ApplyComputerChanges(computer, 0, nullptr));  // nothing is written here

    // Step 5: data and parameter blocks of every partition.
    context.lastError = Common::Error();
    uint32_t failedId = 0;
    std::vector<uint32_t> unmatched;
    if (!(direct && context.stop)) {
        for (Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (!h->IsPartition()) continue;
            auto* partition = static_cast<Engine::PartitionHolder*>(h);
            Engine::Holder* from = PartitionAt(source, h->start, h->length, false);
            KeepRecord* kept = from ? nullptr : keep.ByStart(h->start);
            const bool automatic = GetsAutomaticLetter(*h);
            VirtFs* block = nullptr;
            uint8_t letter = 0;
            Engine::VolHandler* handler = nullptr;
            if (kept) {
                if (kept->id != 0) partition->SetId(kept->id);
                block = kept->block;
                kept->block = nullptr;
                handler = kept->handler;
                kept->handler = nullptr;
                letter = automatic ? kept->letter : 0;
            } else {
                if (!from) unmatched.push_back(partition->GetId());
                if (direct) {
                    Common::Error copied = CopyPartitionData(from, *h);
                    if (!copied.IsEmpty()) {
                        context.lastError = copied;
                        failedId = from ? from->GetId() : partition->GetId();
                        break;
                    }
                    if (from) {
                        const uint32_t code = static_cast<Engine::PartitionHolder*>(from)->fileSystemCode;
                        partition->fileSystemCode = code != 0 && from->disk->GetComputer()->HasLiveTables() ? code : from->GetId();
                    }
                }
                const VirtFs* sourceBlock = get_virt_fs(from);
                std::shared_ptr<VolumeFsObject> object;
                if (direct || !sourceBlock || !sourceBlock->fsState)
                    object = std::make_shared<RangeFsObject>(target, h->start, h->length);
                else
                    object = sourceBlock->fsState;
                block = new VirtFs(object);
                if (sourceBlock) block->pending.fs = sourceBlock->pending.fs;
                Common::DropError(block->OpenFileSystem(kOpenForCheck, nullptr));  // kept in the parameters
                block->diskNumber = target->GetNumber();
                block->start = h->start;
                block->length = h->length;
                if (!direct && !sourceBlock) {
                    uint64_t layout = 0;
                    // Only the size would change; the partition keeps its length.
                    Common::DropError(Resizer::CalculateLayout(
                        CopyParameters(fs_kind_of_partition_type(partition->GetType())), h->length, layout));
                }
                letter = from ? from->GetViewLetter(Engine::kCurrentView) : (automatic ? uint8_t('C') : 0);
            }
            delete partition->userData;
            partition->userData = block;
            letter = ReserveLetter(computer, letter);
            block->driveLetter = letter;
            block->letterGiven = (letter != 0) != automatic ? 1 : 0;
            if (handler) {
                partition->AttachVolume(handler);  // the kept record's reference passes on
                partition->SetLetter(letter ? letter : Engine::kNoLetter);
            } else {
                Engine::AttachVolumeWithLetter(partition, direct, nullptr, letter);
            }
        }
    }

    // Step 6: the model again, and the records of the partitions.
    Common::DropError(Engine::ApplyComputerChanges(computer, 0, nullptr));  // nothing is written here
    if (context.recordOperations && context.lastError.IsEmpty()) {
        for (Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h)) {
            if (!h->IsPartition()) continue;
            Engine::Holder* from = PartitionAt(source, h->start, h->length, false);
            if (from)
                BuildOperationRecord(kCodeCopyPartition, MakeHolderImage(*from), MakeHolderImage(*h), nullptr,
                                     HolderArchiveFlag(from));
            else if (!keep.ByStart(h->start) && get_virt_fs(h) && get_virt_fs(h)->fsState)
                BuildOperationRecord(kCodeCreate, nullptr, MakeHolderImage(*h), nullptr, 0);
        }
    }

    // Step 7: the partition-table areas and the signature.  A disk image
    // of an archive has its table areas copied by the archive itself.
    const auto* archiveDisk = AsArchiveDisk(source);
    Engine::ArchiveObject* archive = archiveDisk && view != source ? ArchiveOfDisk(source) : nullptr;
    if (context.lastError.IsEmpty() && !(direct && context.stop)) {
        if (context.recordOperations) {
            std::unique_ptr<HolderImage> before =
                source->holders.First() ? MakeHolderImage(*source->holders.First()) : std::make_unique<HolderImage>();
            const uint64_t tableSectors = archive ? ArchiveTableSize(*archive, archiveDisk->ItemIndex())
                                                  : Engine::CountHolderRanges(view, Engine::kRangesTableSectors, false);
            BuildOperationRecord(kCodeCopyDisk, std::move(before),
                                 target->root ? MakeHolderImage(*target->root) : nullptr, nullptr, tableSectors);
        }
        if (direct) {
            DaApiStepStarted(kCodeCopyDisk);
            const std::vector<uint64_t> ranges =
                archive ? std::vector<uint64_t>() : Engine::CollectHolderRanges(view, Engine::kRangesTableSectors, false);
            if (archive)
                context.lastError = archive->CopyTableAreas(archiveDisk->ItemIndex(), *target, DaApiResizerCallback(),
                                                            &context.copyProgress);
            std::vector<uint8_t> sector(target->GetSectorSize());
            // One sector at a time; the first failed transfer ends the copy.
            for (size_t i = 0; i + 1 < ranges.size() && context.lastError.IsEmpty(); i += 2) {
                for (uint64_t s = ranges[i]; s < ranges[i] + ranges[i + 1]; ++s) {
                    Common::Error error = view->Io(Fdisk::kIoRead, s, sector.data(), 1);
                    if (error.IsEmpty()) error = target->Io(Fdisk::kIoWrite, s, sector.data(), 1);
                    if (!error.IsEmpty()) {
                        context.lastError = error;
                        break;
                    }
                }
            }
            if (context.lastError.IsEmpty()) {
                const bool same = view->ntSignature == oldSignature;
                bool fresh = false, writeOld = false;
                switch (code) {
                case kCodeCopyDisk: fresh = !same && Module().watcherGiven; break;
                case kCodeCopyDiskDangerous: break;
                case kCodeCopyDiskLite: writeOld = !same; break;
                case kCodeCopyDiskNewSign: fresh = true; break;
                }
                if (fresh || writeOld) {
                    const bool written = fresh ? Engine::WriteMbrSector(nullptr, *target, Engine::kMbrRandomSignature)
                                               : Engine::WriteMbrSector(nullptr, *target, Engine::kMbrGivenSignature,
                                                                        oldSignature);
                    if (!written) context.lastError = Engine::EngineError(0x7E, 3, Engine::kErrTableWrite);
                } else {
                    Common::Error reread = Engine::RefreshNtSignature(target);
                    if (context.lastError.IsEmpty()) context.lastError = reread;
                    else Common::DropError(reread);  // the first failure is the one reported
                }
                Module().diskRestored[target->GetNumber()] = SourceDescriptionWord(source);
                // A boot-record pointer of this disk's own MBR into a
                // partition the source did not give is stale here.
                for (uint32_t id : unmatched) {
                    for (Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h)) {
                        if (h->GetId() != id) continue;
                        const Engine::BootInfoEdit edit = Engine::FillBootInfoEdit(*h, 1);
                        if (!edit.set) continue;
                        Module().deactivatedPartition = id;
                        Common::DropError(Engine::ApplyBootInfo(*edit.disk, Engine::BootRecordInfo(),
                                                                nullptr));  // the pointer is only advice
                    }
                }
            }
        }
    }

    // Step 8: a stopped or failed clone leaves an empty target.
    keep.Clear();
    if ((direct && context.stop) || !context.lastError.IsEmpty()) {
        const Common::Error failure = context.lastError;
        ClearDisk(target, 0, true);
        context.lastError = failure;
        if (context.lastError.GetCode() == Resizer::kResizerStopped) context.lastError = Common::Error();
        if (!context.lastError.IsEmpty()) {
            DaFailureRecord record;
            // The clone reports the source disk in the record's first word.
            record.errorWord = uint32_t(source->GetNumber());
            record.objectId = failedId;
            record.operationCode = kCodeCopyDisk;
            record.error = context.lastError;
            record.flag = 0;
            DaApiReportError(record);
            context.error = kDaOperationFailed;
        }
    }
}

}  // namespace DaApi
