/*
 * Answers numeric query codes with one 64-bit value: a number, a flag, or the address of a text or
 * record. The query functions return false for a code they do not know, so a caller can try them
 * in turn, and true once the code is theirs, even when the answer is a failure reported through
 * the error word of the shared context. Values come from the object passed in or from the prepared
 * operation held in that context. Some addresses point at static buffers inside the functions, so
 * such an answer must be used before the next query that fills the same buffer.
 */
#include "da_api/commands/da_query_tables.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/command_utilities.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/partition_parameters.h"
#include "da_api/seams/platform_seam.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/archive.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/refresh.h"
#include "engine/vol_handler.h"
#include "fdisk/chs.h"

namespace DaApi {

namespace {


// A text handed out by address: null for an empty one.
uint64_t TextAddress(const std::u16string& text) { return text.empty() ? 0 : Address(text.c_str()); }

// Texts a handler hands out by value are kept here until the next text
// query, as the object paths and the error texts are.
uint64_t KeptText(std::u16string text) {
    // One string serves codes 339 and 345 alike, so the answer to one is no longer valid after the
    // other has been asked.
    static std::u16string kept;
    kept = std::move(text);
    return TextAddress(kept);
}

constexpr uint32_t kGuidBytes = 16;
// The answer to code 193 when the holder has no extents or the disk of its first extent is not
// found.
constexpr uint64_t kNoExtentScheme = 187;

// ---- free space ------------------------------------------------------------

constexpr int32_t kQueryFreeBlocksSystem = 205;
constexpr int32_t kQueryFreeBlocks = 204;
constexpr int32_t kQueryFreeSectorsSystem = 269;
constexpr int32_t kQueryFreeSectors = 267;

// Windows has the volume mounted (the handler holds its platform volume)
// and the engine does not hold it open for writing.
bool MountedBySystemAndUnlocked(const Engine::Holder& holder) {
    // A holder without a handler, or with a handler whose volume handle is 0, does not count as
    // mounted.
    const Engine::VolHandler* handler = holder.GetVolume();
    return handler && handler->GetVolumeHandle() != 0 && !Engine::HolderIsWritable(holder);
}

const char16_t* VolumePath(const Engine::Holder& holder) {
    Engine::VolHandler* handler = holder.GetVolume();
    if (!handler) return nullptr;
    const char16_t* path = nullptr;
    // A handler without a path answers with an error: the volume has none.
    Common::DropError(handler->VolGetPath(path));
    // A null path and an empty one are treated alike, so callers need only one test.
    return path && *path ? path : nullptr;
}

// ---- volume extents --------------------------------------------------------

const std::vector<Engine::VolumeLocation>* LocationsOf(const Engine::Holder& holder) {
    // The check must stay ahead of the static_cast, which verifies nothing by itself. The result
    // points at the holder's own list, not at a copy.
    if (!holder.IsPartition()) return nullptr;
    return &static_cast<const Engine::PartitionHolder&>(holder).GetLocations();
}

// The address of the holder's 16-byte volume GUID; 0 when it has none.
uint64_t VolumeGuidAddress(const Engine::Holder& holder) {
    // Easy volumes and archive partitions give the address of a GUID they hold themselves. Other
    // holders only copy theirs out, so those bytes need a buffer here that outlives the call.
    if (const auto* easyVolume = dynamic_cast<const Engine::HolderEasyVol*>(&holder))
        return Address(easyVolume->GetVolumeGuid());
    if (const Engine::ArchivePartitionHolder* archived = AsArchivePartition(&holder)) {
        uint8_t guid[kGuidBytes];
        // The call with a buffer only tells whether there is a GUID. Its copy is dropped, and the
        // address comes from the overload without arguments.
        return archived->GetVolumeGuid(guid) ? Address(archived->GetVolumeGuid()) : 0;
    }
    static uint8_t kept[kGuidBytes];
    uint8_t guid[kGuidBytes];
    if (!holder.GetVolumeGuid(guid)) return 0;
    // Copied only after success, so a holder without a GUID leaves the previously answered bytes
    // as they were.
    std::memcpy(kept, guid, sizeof kept);
    return Address(kept);
}

bool FitsAnyPrimary(const Engine::Holder& h) { return Engine::FitsPrimaryChs(h) || Engine::FitsPrimaryUnit(h); }
bool FitsAnyLogical(const Engine::Holder& h) { return Engine::FitsLogicalChs(h) || Engine::FitsLogicalUnit(h); }
// Checks for free space itself, which the two helpers above do not, so an existing partition
// answers false however well it is aligned.
bool FitsAnyPartition(const Engine::Holder& h) { return h.IsFreeSpace() && (FitsAnyPrimary(h) || FitsAnyLogical(h)); }

// The disk's free-region list holds a region of exactly the holder's range.
bool InFreeRegions(const Engine::Holder& holder) {
    if (!holder.disk) return false;
    // Start and length must both match. A region of 1000 sectors at 2048 does not match a holder
    // of 900 sectors at 2048, even though it contains it.
    for (const Engine::Holder* r = holder.disk->freeRegions.First(); r; r = Engine::RegionList::Next(r))
        if (r->start == holder.start && r->length == holder.length) return true;
    return false;
}

// The largest or smallest length the placement allows.  The bounds are
// computed on the prepared operation's own fields: a query leaves them as
// it found them.  0 when the layout cannot be computed.
uint64_t PlacementBound(bool largestWanted) {
    PreparedOperation& op = Context().prepared;
    const uint64_t newLength = op.newLength;
    const uint64_t layoutSize = op.layoutSize;
    const Common::Error layoutError = op.layoutError;
    uint64_t smallest = 0, largest = 0;
    const bool ok = LayoutBounds(smallest, &largest, nullptr);
    // Restored before `ok` is looked at, so a failed computation leaves the prepared fields
    // unchanged too.
    op.newLength = newLength;
    op.layoutSize = layoutSize;
    op.layoutError = layoutError;
    if (!ok) return 0;
    return largestWanted ? largest : smallest;
}

}  // namespace

bool ArchiveComputerQuery(int32_t code, Engine::Computer& computer, uint64_t& value) {
    DaOperationContext& c = Context();
    // Code 6 turns this into its answer and code 45 needs it to be true. The archive point codes
    // rely on ArchivePointInfoOf to refuse instead.
    const bool archive = is_archive_computer(&computer);
    switch (code) {
    case 6:
        value = archive ? 1 : 0;
        return true;
    case 45:
        if (!archive) {
            c.error = kDaNoComputer;
            value = 0xFFFFFFFF;
            return true;
        }
        // The cast to 32 bits comes first, so a negative point does not fill the upper half of the
        // answer: -1 becomes 0xFFFFFFFF, not 64 set bits.
        value = uint32_t(c.archivePoint);
        return true;
    case 46: case 199: case 200: case 201: {
        // What the archive's index tells about the current archive point;
        // the id and the description are kept until the next such query.
        static uint8_t keptId[kGuidBytes];
        static std::u16string keptDescription;
        Engine::ArchivePointInfo info;
        // All four codes fetch the whole record and then pick one field. The static buffers are
        // written only after this succeeds, so a failure leaves earlier answers readable.
        if (!ArchivePointInfoOf(&computer, c.archivePoint, info)) {
            c.error = kDaNoComputer;
            value = 0;
            return true;
        }
        switch (code) {
        case 46:
            std::memcpy(keptId, info.id, sizeof keptId);
            value = Address(keptId);
            break;
        case 199:
            keptDescription = std::move(info.description);
            // An empty description still gives an address, that of a lone terminator, unlike the
            // texts that go through TextAddress.
            value = Address(keptDescription.c_str());
            break;
        case 200: value = info.time; break;
        case 201: value = info.type; break;
        }
        return true;
    }
    default:
        return false;
    }
}

bool DiskDescriptionQuery(int32_t code, Engine::Disk& disk, uint64_t& value) {
    switch (code) {
    case 228: value = uint32_t(ArchivePointOfDisk(&disk)); return true;
    case 229: value = disk.BiosEddWord(); return true;
    case 230: {
        const std::vector<uint8_t>* record = disk.DriveParameterRecord();
        // A missing record and an empty one both answer 0, so a non-zero address has at least one
        // byte behind it.
        value = record && !record->empty() ? Address(record->data()) : 0;
        return true;
    }
    case 231: value = disk.BiosHddWord(); return true;
    // The address is that of the disk's own text, so it holds only while the disk exists and the
    // text is unchanged.
    case 232: value = TextAddress(disk.controllerDescription); return true;
    case 233: value = disk.readCounter; return true;
    case 234: value = disk.writeCounter; return true;
    case 238: value = TextAddress(disk.HardwareSerial()); return true;
    case 248: value = disk.HasDriveInfoFlag400() ? 1 : 0; return true;
    case 249: value = disk.Model().empty() ? 0 : Address(disk.Model().c_str()); return true;
    case 253: {
        uint64_t sector = disk.GetLastSector();
        // The rounding changes `sector` in place. When it fails, the answer is 0 and not the
        // unrounded last sector.
        value = Engine::LbaRoundToChs(Fdisk::kMoveDownToTrackEnd, sector, disk.GetGeometry()) ? sector : 0;
        return true;
    }
    case 254:
        // An archive disk is read through its plain copy.
        value = is_archive_disk(&disk) ? Address(ArchivePlainCopy(&disk)) : Address(&disk);
        return true;
    case 256: value = disk.Throughput(); return true;
    case 303: value = disk.LinuxIdeWord(); return true;
    case 305: value = Engine::MaxCylinderLimit(disk); return true;
    default:
        return false;
    }
}

bool VolumeQuery(int32_t code, Engine::Holder& h, uint64_t& value) {
    DaOperationContext& c = Context();
    Engine::VolHandler* handler = h.GetVolume();
    // Preset so that the cases below need to write only on success. It also clears `value` for an
    // unknown code, which the computer and disk queries leave untouched.
    value = 0;
    switch (code) {
    case 86: {
        const char16_t* path = VolumePath(h);
        value = path ? Address(path) : 0;
        return true;
    }
    // A missing handler and a handler that gives no state set different errors. The value is 0 in
    // both cases, so only the error word tells them from a state of 0.
    case 104: {
        if (!handler) {
            c.error = kDaNoPartition;
            return true;
        }
        uint32_t state = 0;
        if (!Engine::GetHandlerState(handler, state)) {
            c.error = kDaHandlerRefused;
            return true;
        }
        value = state;
        return true;
    }
    // Stricter than code 285: the space must also match an entry of the disk's free-region list
    // exactly.
    case 137: value = FitsAnyPartition(h) && InFreeRegions(h) ? 1 : 0; return true;
    case 167: {
        const Engine::ArchivePartitionHolder* archived = AsArchivePartition(&h);
        value = archived ? archived->GetLetterOverride() : 0;
        return true;
    }
    case 193: {
        const std::vector<Engine::VolumeLocation>* locations = LocationsOf(h);
        // Only the first extent counts, so a volume spread over several disks is answered with the
        // scheme of the disk it begins on.
        Engine::Disk* disk = locations && !locations->empty() ? LocationDisk(h, locations->front()) : nullptr;
        value = disk ? disk->GetSchemeType() : kNoExtentScheme;
        return true;
    }
    case 198: value = ArchivePartitionItem(&h); return true;
    case 290: {
        // The partition the file-system object belongs to: a clone made
        // outside direct mode shares its source's object.
        const VirtFs* block = get_virt_fs(&h);
        // An owner id of 0 means that no other holder is named, and then `h` itself is looked up.
        const uint32_t owner = block && block->fsState ? block->fsState->ownerId : 0;
        const Engine::Holder* of = owner != 0 ? FindHolderById(owner) : &h;
        value = ArchiveIndexOfPartition(of) ? 1 : 0;
        return true;
    }
    case 323: {
        bool writeProtected = false;
        // A handler that fails leaves 0 without setting an error, so 0 covers both "not protected"
        // and "not known". Codes 339, 340 and 347 treat failure the same way.
        if (handler && handler->IsWriteProtected(writeProtected).IsEmpty()) value = writeProtected ? 1 : 0;
        return true;
    }
    case 285: value = FitsAnyPartition(h) ? 1 : 0; return true;
    // FitsAnyLogical and FitsAnyPrimary do not look at what the holder is, so the free-space test
    // is repeated here and for code 287. Code 285 is 1 when either of the two is.
    case 286: value = h.IsFreeSpace() && FitsAnyLogical(h) ? 1 : 0; return true;
    case 287: value = h.IsFreeSpace() && FitsAnyPrimary(h) ? 1 : 0; return true;
    case 298: value = VolumeGuidAddress(h); return true;
    case 321: value = MountedBySystemAndUnlocked(h) ? 1 : 0; return true;
    case 345: value = KeptText(HolderVolumeDeviceName(&h)); return true;
    case 339: {
        std::u16string name;
        if (handler && handler->GetDeviceName(name).IsEmpty()) value = KeptText(std::move(name));
        return true;
    }
    case 340: {
        uint32_t flags = 0;
        if (handler && handler->VolGetFlags(flags).IsEmpty()) value = flags;
        return true;
    }
    case 341: value = handler && handler->VolCanSnapshot() ? 1 : 0; return true;
    case 342: case 343: {
        // The two codes belong together: 342 gives the number of extents, 343 the address of the
        // first. That address points into the holder's own vector and goes stale when the vector
        // is changed.
        const std::vector<Engine::VolumeLocation>* locations = LocationsOf(h);
        const bool any = locations && !locations->empty();
        if (code == 342) value = any ? locations->size() : 0;
        else value = any ? Address(locations->data()) : 0;
        return true;
    }
    // A known code whose answer is the preset 0.
    case 346: return true;
    case 347: {
        uint64_t counter = 0;
        if (handler && handler->VolGetWriteCounter(counter).IsEmpty()) value = counter;
        return true;
    }
    default:
        return false;
    }
}

bool OperationQuery(int32_t code, Engine::Holder* holder, uint64_t& value) {
    switch (code) {
    // Sorts out foreign codes before the context is touched, so they set no error. The two
    // switches below have no default: a code added here must be added to both, or the function
    // returns true with `value` unwritten.
    case 109: case 111: case 115: case 117: case 121: case 126: case 134: case 210: break;
    default: return false;
    }
    DaOperationContext& c = Context();
    // Without a holder, any prepared operation will do. With one, the context decides whether its
    // selection is the prepared holder; `holder` is not passed along, so it is expected to be the
    // current partition.
    const bool prepared = c.HasPrepared() && (!holder || c.IsPreparedHolder());
    if (prepared) {
        const PreparedOperation& p = c.prepared;
        switch (code) {
        case 109: value = p.alignment; break;
        // Answers 1 when there is no file-system state to speak of, or when the operation carries
        // its done mark.
        case 111: value = !c.preparedFs || !c.preparedFs->fsState || p.doneMark ? 1 : 0; break;
        case 115: value = p.exactPlacement; break;
        case 117: value = c.parameters.enable64KClusters; break;
        case 121: value = p.writableOpen; break;
        case 126: value = c.parameters.disableFitting; break;
        case 134: value = p.primary; break;
        case 210: value = p.alignmentRequest; break;
        }
        return true;
    }
    // Tested only after the prepared branch, because a prepared operation can answer without a
    // holder.
    if (!holder) {
        c.error = kDaNoPartition;
        value = 0;
        return true;
    }
    const VirtFs* block = get_virt_fs(holder);
    switch (code) {
    case 109: value = AlignmentOfHolder(holder); break;
    case 111: value = !block || !block->fsState ? 1 : 0; break;
    case 115: value = block ? block->exactPlacement : 0; break;
    // Derived from the block size of the file system, whereas the prepared branch reads a stored
    // setting.
    case 117: value = block && block->sectorsPerBlock == kSectorsPerCluster128 ? 1 : 0; break;
    case 121: value = block ? block->writableOpen : 0; break;
    case 126: value = block ? block->pending.disableFitting : 0; break;
    case 134: value = holder->IsPrimary() ? 1 : 0; break;
    case 210: value = block ? block->alignmentRequest : 0; break;  // what the last operation asked
    }
    return true;
}

bool PreparedResultQuery(int32_t code, uint64_t& value) {
    DaOperationContext& c = Context();
    const PreparedOperation& p = c.prepared;
    // Says whether the fields behind a code are filled in: a region length of 0 voids the region
    // codes, and `placed` of 0 voids the result codes. Values are read first and replaced by 0
    // below when they do not count.
    bool groupValid = true;
    switch (code) {
    case 209: value = p.kind; break;
    case 268: value = p.regionStart; groupValid = p.regionLength != 0; break;
    case 271: value = p.regionLength; groupValid = p.regionLength != 0; break;
    case 293: value = p.oneKindOnly; groupValid = p.regionLength != 0; break;
    case 277: value = p.resultStart; groupValid = p.placed != 0; break;
    case 278: value = p.resultLength; groupValid = p.placed != 0; break;
    case 284: value = p.applied; break;
    // Only the validity is settled here. The bound is computed further down, once a prepared
    // operation is known to exist.
    case 308: case 309: groupValid = p.placed != 0; break;
    default: return false;
    }
    // This test comes first, so without a prepared operation the error is the missing target,
    // whatever the group flag says.
    if (!c.HasPrepared() || !c.preparedFs) {
        c.error = kDaNoTargetBlock;
        value = 0;
    } else if (!groupValid) {
        c.error = kDaQueryRefused;
        value = 0;
    } else if (code == 308 || code == 309) {
        // Code 308 asks for the largest length, 309 for the smallest.
        value = PlacementBound(code == 308);
    }
    return true;
}

bool FreeSpaceQuery(int32_t code, Engine::Holder& holder, const PartitionParameters& parameters, uint64_t& value) {
    if (code != kQueryFreeBlocksSystem && code != kQueryFreeSectorsSystem) return false;
    const bool blocks = code == kQueryFreeBlocksSystem;
    const VirtFs* block = get_virt_fs(&holder);
    const char16_t* path = VolumePath(holder);
    uint64_t freeBytes = 0;
    // A holder without a disk gets 0, which the condition below rejects before anything is divided
    // by it.
    const uint32_t sectorSize = holder.disk ? holder.disk->GetSectorSize() : 0;
    if (block && block->sectorsPerBlock != 0 && MountedBySystemAndUnlocked(holder) && path && sectorSize != 0 &&
        PlatformFreeBytes(path, Module().osNt != 0, freeBytes)) {
        // Both divisions round down. With 1000000 free bytes, 512-byte sectors and 8 sectors per
        // block, this gives 1953 sectors or 244 blocks.
        const uint64_t sectors = freeBytes / sectorSize;
        value = blocks ? sectors / block->sectorsPerBlock : sectors;
        return true;
    }
    // The file system's own count.
    value = blocks ? parameters.blocksFree : parameters.blocksFree * parameters.sectorsPerBlock;
    return true;
}

uint64_t HolderImageCount() {
    // A set, because several holders can share one file-system object, which must count once:
    // three holders of which two share give 2.
    std::set<const VolumeFsObject*> images;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d))
        for (const Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (const VirtFs* block = get_virt_fs(h); block && block->fsState) images.insert(block->fsState.get());
    uint64_t count = images.size();
    for (const OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r))
        count += (r->before ? 1 : 0) + (r->after ? 1 : 0) + (r->third ? 1 : 0);
    return count;
}

}  // namespace DaApi
