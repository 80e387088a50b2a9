// Opening a disk's file systems (34), clearing a disk with wipe passes
// (47), copying a disk's geometry (55) and its boot area (56 to 59).
//
// Outside direct mode the commands change only the engine's emulated
// state; in direct mode (the commit's replay) they write the disk.
#include "da_api/commands/disk_commands.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "da_api/state/da_callbacks.h"
#include "da_api/operation/da_context_ops.h"
#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/engine_error.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/lookups.h"
#include "engine/mbr_sector.h"
#include "engine/refresh.h"
#include "engine/scanner.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeClearDisk = 47;
// Commands 56 to 59 share this code in their step report, error reports and operation record; the
// three codes below serve to choose how the signature in sector 0 is treated.
constexpr uint32_t kCodeCopyMbr = 56;
constexpr uint32_t kCodeCopyMbrDangerous = 57;
constexpr uint32_t kCodeCopyMbrLite = 58;
constexpr uint32_t kCodeCopyMbrNewSign = 59;
// Besides 0, the one scheme type that CmdCopyMbr accepts on its target.
constexpr uint8_t kDynamicKind = 0x42;
constexpr uint64_t kWipeChunkBytes = 0x2000000;  // 32 MiB
// The sector of a dynamic disk's boot area that belongs to the disk itself.
constexpr uint64_t kDynamicOwnSector = 6;

// The static_cast rests on IsPlainDisk. A null disk and a disk of another class both give null, so
// callers need a single test.
Engine::PlainDisk* AsPlain(Engine::Disk* disk) {
    return disk && disk->IsPlainDisk() ? static_cast<Engine::PlainDisk*>(disk) : nullptr;
}

// The computer decides this, not the disk's class: a disk without a computer does not count as an
// archive's. CopyViewOf asks for the class instead, so the two tests are not interchangeable.
bool IsArchiveDisk(const Engine::Disk* disk) { return disk && disk->GetComputer() && !disk->GetComputer()->HasLiveTables(); }

bool HasPartition(const Engine::Disk& disk) {
    for (const Engine::Holder* h = disk.holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition()) return true;
    return false;
}

// ClearDisk calls this again after each deletion, because the holder it found before is gone by
// then and cannot be stepped on from.
Engine::Holder* FirstPartition(Engine::Disk& disk) {
    for (Engine::Holder* h = disk.holders.First(); h; h = Engine::HolderList::Next(h))
        if (h->IsPartition()) return h;
    return nullptr;
}

// The prepared operation is matched by disk number, not by pointer.
bool PreparedTargets(const Engine::Disk* disk) {
    const DaOperationContext& context = Context();
    return disk && context.HasPrepared() && context.prepared.targetDisk == disk->GetNumber();
}

// Progress counters are signed 32-bit values, so larger ones are held at 0x7FFFFFFF. A wipe passes
// in half its sector count, so the limit is reached from 2^32 sectors on.
int32_t ProgressValue(uint64_t value) { return int32_t(value > 0x7FFFFFFF ? 0x7FFFFFFF : value); }

// The first computer's easy volumes that lie on `disk` (or have no place
// and are free space) go with the disk's partitions.
void DropEasyVolumesOf(Engine::Disk& disk) {
    Engine::Computer* first = Engine::NextComputer(nullptr);
    Engine::Disk* pseudo = first ? static_cast<Engine::Disk*>(first->pseudoDisk) : nullptr;
    // When the pseudo disk itself is being cleared, ClearDisk has already deleted its partitions
    // and nothing is left to drop here.
    if (!pseudo || pseudo == &disk) return;
    for (Engine::Holder* h = pseudo->holders.First(); h;) {
        // The successor is read first, since `h` may be freed before the loop goes on.
        Engine::Holder* next = Engine::HolderList::Next(h);
        bool onDisk = false;
        if (h->IsPartition()) {
            const auto& locations = static_cast<Engine::PartitionHolder*>(h)->GetLocations();
            // One location on the disk is enough: a volume that also lies on other disks is
            // dropped as a whole.
            for (const Engine::VolumeLocation& location : locations)
                if (location.diskNumber == uint32_t(disk.GetNumber())) onDisk = true;
            if (locations.empty() && h->IsFreeSpace()) onDisk = true;
        }
        if (onDisk) {
            // The context must not keep pointing at a holder that is about to be freed. Unlinking
            // before the delete keeps the list free of dead entries.
            if (Context().currentPartition == h) Context().currentPartition = nullptr;
            pseudo->holders.Unlink(h);
            delete h;
        }
        h = next;
    }
}

// The disk's tables written as the model now holds them.
Common::Error WriteTables(Engine::PlainDisk& disk) {
    return Engine::ApplyComputerChanges(disk.GetComputer(), Engine::kScanRepair | Engine::kScanWrite, &disk);
}

}  // namespace

Engine::PlainDisk* CopyViewOf(Engine::Disk* disk) {
    if (!disk) return nullptr;
    // A plain disk without a root table has nothing to copy from and gives null, without going on
    // to the archive test.
    if (Engine::PlainDisk* plain = AsPlain(disk)) return plain->root ? plain : nullptr;
    if (auto* archive = dynamic_cast<Engine::ArchiveDisk*>(disk)) {
        if (archive->IsEasyVolDisk() || !archive->HasTableTree()) return nullptr;
        // Callers in this file use the result without freeing it, just as they do when it is the
        // disk itself.
        return archive->MakePlainCopy();
    }
    return nullptr;
}

uint32_t SourceDescriptionWord(Engine::Disk* disk) {
    // CmdCopyMbr fills this map, so a chain of copies keeps naming its first source. Copying disk
    // 1 to disk 2 stores 1 for disk 2; copying disk 2 to disk 3 then stores 1 for disk 3 as well.
    // Archive disks give their own number even when an entry exists. `disk` must not be null.
    const auto& words = Module().diskRestored;
    const auto found = words.find(disk->GetNumber());
    const uint32_t word = found != words.end() ? found->second : 0;
    return word != 0 && !IsArchiveDisk(disk) ? word : uint32_t(disk->GetNumber());
}

// `start` and `count` are sectors. An empty range or zero passes is done at once, without a
// progress report. A sector size of 0 or a failed allocation gives kFailed and leaves `ioError`
// untouched, so a caller must start with an empty error.
WipeOutcome DaApiWipeRange(Engine::Disk& disk, uint64_t start, uint64_t count, uint32_t passes,
                           Common::Error* ioError) {
    if (count == 0 || passes == 0) return WipeOutcome::kDone;
    DaApiReportProgress(0, ProgressValue(count / 2), 0, 0, 0, 0, 0, 0);
    const uint32_t sectorSize = disk.GetSectorSize();
    if (sectorSize == 0) return WipeOutcome::kFailed;
    // The buffer size in sectors: 65536 for 512-byte sectors, 8192 for 4096-byte ones. Because of
    // the division, a chunk cannot run past the buffer.
    const uint64_t chunk = kWipeChunkBytes / sectorSize;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kWipeChunkBytes]);
    if (!buffer) return WipeOutcome::kFailed;
    // The last pass always writes zeros.
    uint8_t fill = passes % 2 == 1 ? 0x00 : 0xFF;
    // Inverting the fill after each pass makes the starting value decide the last one: three
    // passes write 00, FF, 00 and two write FF, 00. A new starting value would break the rule that
    // zeros come last.
    for (uint32_t pass = 0; pass < passes; ++pass, fill = uint8_t(~fill)) {
        std::memset(buffer.get(), fill, kWipeChunkBytes);
        for (uint64_t position = 0; position < count;) {
            if (Context().stop) return WipeOutcome::kStopped;
            // The last chunk of a pass is cut to what is left: 100000 sectors at 65536 a chunk are
            // written as 65536 and then 34464.
            const uint64_t n = count - position < chunk ? count - position : chunk;
            Common::Error error = disk.Io(Fdisk::kIoWrite, start + position, buffer.get(), n);
            if (!error.IsEmpty()) {
                if (ioError) *ioError = error;
                else Common::DropError(error);  // the caller asked only for the outcome
                return WipeOutcome::kFailed;
            }
            position += n;
            // All passes together fill one progress bar. With two passes over 1000 sectors, sector
            // 500 of the second pass gives (1000 + 500) / 2 / 2 = 375 out of 500.
            DaApiReportProgress(ProgressValue((count * pass + position) / passes / 2), ProgressValue(count / 2), 0, 0,
                                0, 0, 0, 0);
        }
    }
    return WipeOutcome::kDone;
}

uint32_t DaApiCountDiskChecks(Engine::Disk* disk) {
    if (!disk || IsArchiveDisk(disk)) return 0;
    uint32_t count = 0;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
        if (!h->IsPartition()) continue;
        VirtFs* block = get_virt_fs(h);
        // A volume without a parameter block or file system state is not counted, although
        // OpenDiskFileSystems still asks for a block and tries to open it. The count can therefore
        // be lower than the number of attempts.
        if (block && block->fsState && block->fsState->NeedsOpen()) ++count;
    }
    return count;
}

bool OpenDiskFileSystems(Engine::Disk* disk, bool stopTest) {
    if (!disk) return true;
    const bool archive = IsArchiveDisk(disk);
    // Counted before the loop, since opening a file system can change what still needs opening.
    const uint32_t checks = DaApiCountDiskChecks(disk);
    DaApiRegisterNotifyObject(checks);
    bool stopped = false;
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
        // For an archive disk the loop runs through without opening anything, and the function
        // reports that it was not stopped.
        if (!h->IsPartition() || archive) continue;
        // The flag is looked at between volumes, so this test does not cut short an opening that
        // has begun.
        if (stopTest && Context().stop) {
            stopped = true;
            break;
        }
        if (VirtFs* block = EnsureParameterBlock(h))
            Common::DropError(block->OpenFileSystem(kOpenForCheck, nullptr));  // kept in the block's parameters
    }
    // Clearing the registration tells the client once (event 0) that the
    // object is released.
    if (DaApiRegisteredNotifyObject()) DaApiRegisterNotifyObject(0);
    return !stopped;
}

// The result is 1 also when there is no current disk, because nothing was stopped.
void CmdDiskCheck(CommandCall& call) { call.result = OpenDiskFileSystems(Context().CurrentDisk(), true) ? 1 : 0; }

// The model is changed first, in both modes: partitions and easy volumes go and the scheme type is
// reset. Direct mode then wipes and writes the tables of a plain disk. The images for the record
// are taken around these steps, so their order matters.
void ClearDisk(Engine::Disk* disk, uint32_t passes, bool internal) {
    DaOperationContext& context = Context();
    // The deletion loop and the final table write both read this word, so a value left by an
    // earlier command must not reach them.
    context.error = kDaOk;
    if (!disk) {
        context.error = kDaNoDisk;
        return;
    }
    if (!disk->IsReady()) {
        context.error = kDaNotWritable;
        return;
    }
    Engine::DiskRequestAccess(*disk, kAccessWrite);  // refused access shows at the writes
    // Closed before the model changes under it. The internal form leaves this to its caller.
    if (!internal && PreparedTargets(disk)) ClosePrepared();
    // Must be taken before the deletions, after which no partition is left to find. It decides
    // below whether a fresh MBR is started ahead of the table write.
    const bool hadPartition = HasPartition(*disk);
    Engine::PlainDisk* plain = AsPlain(disk);
    std::unique_ptr<HolderImage> before;
    const bool record = !internal && context.recordOperations != 0;
    // Taken while the partitions still exist, as this is the record's picture of the disk before
    // the command.
    if (record && plain && plain->root) before = MakeHolderImage(*plain->root);

    // Every partition goes, the prepared one first; the volumes stay for
    // the platform to drop with the tables.
    if (context.IsPreparedHolder()) DeleteCurrent(true, true);
    // The loop ends only because each successful DeleteCurrent removes the partition it was given.
    while (Engine::Holder* partition = FirstPartition(*disk)) {
        context.SetPartition(partition);
        DeleteCurrent(true, true);
        // An error here ends the command with the partitions deleted so far already gone; no wipe,
        // table write or record follows.
        if (context.error != kDaOk) return;
    }
    context.currentPartition = nullptr;
    DropEasyVolumesOf(*disk);

    // Scheme type 0 is also what lets CmdCopyMbr accept the cleared disk as a target.
    disk->SetSchemeType(0);
    if (plain && plain->root) plain->root->stateFlags &= ~uint32_t(Engine::kHolderBadSignature);
    // This is the number of the last sector, not a count, so the wipe below covers `lastSector +
    // 1` sectors.
    const uint64_t lastSector = disk->GetLastSector();

    if (context.direct && plain) {
        if (!internal) DaApiStepStarted(kCodeClearDisk);
        if (plain->root) plain->root->modified = true;
        if (passes > 0) {
            // Done ahead of the wipe, whose range begins with sector 0, where the MBR lies.
            plain->SetMbrRedirect(false);
            Common::Error ioError;
            const WipeOutcome wiped = DaApiWipeRange(*plain, 0, lastSector + 1, passes, &ioError);
            // The partitions are gone already: the disk gets its fresh MBR
            // even when the wipe was stopped.
            const bool fresh = Engine::WriteMbrSector(nullptr, *plain, Engine::kMbrRandomSignature);
            if (wiped != WipeOutcome::kDone || !fresh) {
                // A stop, a failed pass and a failed MBR write share this error word; the cause in
                // `lastError` tells a stop from a failed pass.
                context.error = kDaWipeFailed;
                // A stop is no failure of the disk: no cause, not even one
                // an earlier command left.
                if (wiped == WipeOutcome::kFailed) context.lastError = ioError;
                else if (wiped == WipeOutcome::kStopped) context.lastError = Common::Error();
            }
        }
        if (!hadPartition) Common::DropError(plain->StartFreshMbr());  // the table write below reports failures
        Common::Error written = WriteTables(*plain);
        if (context.error == kDaOk) FailWithIoError(kCodeClearDisk, 0, written);
        else Common::DropError(written);  // the wipe's failure is the one reported
    }
    if (record && plain && plain->root) {
        // The earlier image is moved into the record and is empty from here on. The second image
        // shows the root table after the deletions.
        BuildOperationRecord(kCodeClearDisk, std::move(before), MakeHolderImage(*plain->root), nullptr, lastSector,
                             passes);
    }
    // Runs in both modes, but only when wipe passes were asked for.
    if (passes > 0) Engine::TakeFreeRegion(disk, 1, lastSector, nullptr);
}

// The argument is the number of wipe passes; 0 removes the partitions without overwriting the
// disk's sectors.
void CmdClearDisk(CommandCall& call) { ClearDisk(Context().CurrentDisk(), uint32_t(call.argument), false); }

void CmdCopyGeometry(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::Disk* target = context.CurrentDisk();
    // A target that the BIOS sees is refused with the same error word as a missing one.
    if (!target || target->BiosVisible()) {
        context.error = kDaNoDisk;
        return;
    }
    if (!target->IsReady()) {
        context.error = kDaNotWritable;
        return;
    }
    // The low 32 bits of the argument are read as a signed disk number, so 0xFFFFFFFF looks for
    // disk -1.
    Engine::Disk* source = Engine::FindDiskByNumber(int32_t(uint32_t(call.argument)));
    // CopyViewOf serves here only to test that the source can be copied. It gives null for a null
    // source, so `source` is not dereferenced in that case.
    if (!CopyViewOf(source) || source->GetSectorSize() != target->GetSectorSize()) {
        context.error = kDaDiskUnusable;
        return;
    }
    const Fdisk::ChsAddress geometry = source->GetGeometry();
    // Only sectors and heads are handed over; the source's cylinder value is not used.
    target->SetGeometry(geometry.sector, geometry.head);
}

// The error word is set here, so a caller that gets null can simply return.
Engine::Disk* ReadyCurrentDisk() {
    DaOperationContext& context = Context();
    Engine::Disk* disk = context.CurrentDisk();
    if (!disk) {
        context.error = kDaNoDisk;
        return nullptr;
    }
    if (!disk->IsReady()) {
        context.error = kDaNotWritable;
        return nullptr;
    }
    return disk;
}

// Sector 0 goes through WriteMbrSector, which is told by flags what to take over, while the
// sectors after it are copied raw, one at a time. Outside direct mode the disk is not written and
// only the record is built.
void CmdCopyMbr(CommandCall& call) {
    DaOperationContext& context = Context();
    const uint32_t code = uint32_t(call.code);
    Engine::Disk* targetDisk = ReadyCurrentDisk();
    if (!targetDisk) return;
    Engine::PlainDisk* target = AsPlain(targetDisk);
    Engine::Disk* source = Engine::FindDiskByNumber(int32_t(uint32_t(call.argument)));
    Engine::PlainDisk* view = CopyViewOf(source);
    const uint8_t kind = target ? target->GetSchemeType() : 0xFF;
    const bool dynamicTarget = kind == kDynamicKind;
    // A null source gives a null view, so the order of the tests protects the read of the source's
    // sector size. A dynamic target is accepted only while its second scheme byte is 0.
    if (!target || (kind != 0 && kind != kDynamicKind) || (dynamicTarget && target->schemeByte2 != 0) || !view ||
        source->GetSectorSize() != target->GetSectorSize()) {
        context.error = kDaDiskUnusable;
        return;
    }
    // Only command 56 uses this: with equal signatures it sets no signature flag.
    const bool sameSignature = target->ntSignature == view->ntSignature;
    Engine::DiskRequestAccess(*target, kAccessWrite);  // refused access shows at the writes
    // The source counts too, as its boot area is about to be read.
    if (PreparedTargets(target) || PreparedTargets(source)) ClosePrepared();

    if (context.direct) {
        DaApiStepStarted(kCodeCopyMbr);
        const uint32_t sectorSize = target->GetSectorSize();
        std::vector<uint8_t> sector(sectorSize);
        // The first failed write ends the copy, its I/O error the cause.
        bool failed = false;
        // When the source's sector 0 cannot be read, no MBR is written, but the loop below still
        // copies the other sectors.
        if (view->Io(Fdisk::kIoRead, 0, sector.data(), 1).IsEmpty()) {
            uint32_t flags = view->infoPresent ? 0u : uint32_t(Engine::kMbrCopyBootInfo);
            // For differing signatures, 56 asks for a random one when `watcherGiven` is set and
            // for the source's otherwise. 57 asks for the source's in any case, 59 for a random
            // one, and 58 sets neither flag.
            switch (code) {
            case kCodeCopyMbr:
                if (!sameSignature)
                    flags |= Module().watcherGiven ? Engine::kMbrRandomSignature : Engine::kMbrCopySignature;
                break;
            case kCodeCopyMbrDangerous: flags |= Engine::kMbrCopySignature; break;
            case kCodeCopyMbrLite: break;
            case kCodeCopyMbrNewSign: flags |= Engine::kMbrRandomSignature; break;
            }
            Common::Error ioError;
            // If the write fails without an I/O error of its own, a general table write error is
            // reported, so the failure still has a cause. `failed` then keeps the loop below from
            // running.
            if (!Engine::WriteMbrSector(sector.data(), *target, flags, 0, &ioError)) {
                failed = FailWithIoError(
                    kCodeCopyMbr, 0, ioError.IsEmpty() ? Engine::EngineError(0x7E, 4, Engine::kErrTableWrite) : ioError);
            }
            // The model reads the new sector 0 at the next refresh.
            target->state |= Engine::kDiskReread;
            if (code != kCodeCopyMbrLite) Common::DropError(Engine::RefreshNtSignature(target));  // as read back
        }
        // The rest of the boot area: up to the first track's end and the
        // first partition, whichever comes first.
        uint64_t end = source->GetGeometry().sector < target->GetGeometry().sector ? source->GetGeometry().sector
                                                                                   : target->GetGeometry().sector;
        // Tables and free space do not limit the copy; other holders do, so that no sector of a
        // partition is overwritten.
        for (const Engine::Holder* h = target->holders.First(); h; h = Engine::HolderList::Next(h))
            if (!h->IsTable() && !h->IsFreeSpace() && h->start < end) end = h->start;
        // Sector 0 is done already, and `end` itself is not copied. With 63 sectors per track on
        // both disks and the first partition at 2048, sectors 1 to 62 are copied; with a partition
        // at 32, sectors 1 to 31.
        for (uint64_t s = 1; s < end && !failed; ++s) {
            if (dynamicTarget && s == kDynamicOwnSector) continue;
            if (!view->Io(Fdisk::kIoRead, s, sector.data(), 1).IsEmpty()) continue;  // an unreadable sector stays
            Common::Error written = target->Io(Fdisk::kIoWrite, s, sector.data(), 1);
            if (!written.IsEmpty()) {
                FailWithIoError(kCodeCopyMbr, 0, written);
                break;
            }
        }
        // Stored for later calls of SourceDescriptionWord, also when a write above failed.
        Module().diskRestored[target->GetNumber()] = SourceDescriptionWord(source);
    }
    if (context.recordOperations) {
        std::unique_ptr<HolderImage> before;
        // Unlike in ClearDisk, the first image shows the source: its first holder, or an empty
        // image when it has none. The second shows the target's root table.
        if (const Engine::Holder* first = source->holders.First()) before = MakeHolderImage(*first);
        else before = std::make_unique<HolderImage>();
        BuildOperationRecord(kCodeCopyMbr, std::move(before),
                             target->root ? MakeHolderImage(*target->root) : nullptr, nullptr, 0);
    }
}

}  // namespace DaApi
