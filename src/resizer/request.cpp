// Turns a set of flag bits into one file-system operation: querying, labelling, formatting,
// resizing or merging. The entry functions near the end choose the flags and records, and
// ResizeRequest::Execute carries them out: it builds `current` from the source, then, where asked,
// a `target` that plans and writes the destination. Processors come from one global factory table,
// which has to be filled before a request runs. Failures travel as exceptions inside and become
// returned Common::Error values at the edge, while `partlyWritten` tells the caller that the place
// may have changed.
#define WZT_SOURCE_ID 0x00F70109
#include "resizer/request.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "fdisk/snapshot_volume.h"
#include "resizer/chunks.h"

namespace resizer {

// Constant-initialized to null, so the table is ready before dynamic initializers run and a
// factory registered at start-up is not wiped later. Access takes no lock.
ProcessorFactory ProcessorFactories[kProcessorKinds] = {};

// A kind of 17 or more is dropped silently; it shows up only later, when CreateProcessor refuses
// that kind.
void RegisterProcessorFactory(uint32_t kind, ProcessorFactory factory) {
    if (kind < kProcessorKinds) ProcessorFactories[kind] = factory;
}

void ResetProcessorFactoriesForTesting() {
    for (auto& slot : ProcessorFactories) slot = nullptr;
}

// An empty slot raises InvalidFileSystem, the same type DetectProcessor catches to move on, so an
// unregistered hint does not end a detection that still has candidates.
std::unique_ptr<FSProcessor> CreateProcessor(uint32_t kind) {
    if (kind >= kProcessorKinds || !ProcessorFactories[kind])
        RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    return std::unique_ptr<FSProcessor>(ProcessorFactories[kind]());
}

// Creates, places and reads, in that order: the placement gives the processor its disk and sector
// range before ReadSuperblock runs. A processor that fails to read is destroyed with the
// exception, so a returned one has its superblock read.
std::unique_ptr<FSProcessor> OpenProcessor(uint32_t flags, const PartitionInfo& info, uint32_t kind) {
    if (info.sectorCount == 0) RESIZER_THROW(2, kErrInvalidPartitionSize, "Invalid partition size");
    std::unique_ptr<FSProcessor> processor = CreateProcessor(kind);
    processor->SetPlacement(info.disk, info.sectorSize, info.startSector, info.sectorCount, info.cancelFlag, nullptr,
                            nullptr, info.trackedSectors);
    if (flags & kReqAlternate) processor->SetAlternateMode();
    try {
        processor->ReadSuperblock();
    } catch (ErrorInSuperblock& error) {
        // Caught by non-const reference so that the kind is stored in the exception itself; the
        // bare `throw` passes on that same object, and OpenProcessorForPartition copies the kind
        // into the caller's record.
        error.kind = processor->GetKind();
        throw;
    }
    return processor;
}

// Tries the hinted kind first, then the remaining candidates in ascending order. With hint 4 and
// candidateKinds 0x30 the mask shrinks from 0x30 to 0x20, so kind 4 is tried, then 5, then
// "Invalid format" is raised. Only InvalidFileSystem moves the search on; another error, such as a
// failed read, ends it at once.
std::unique_ptr<FSProcessor> DetectProcessor(uint32_t flags, const PartitionInfo& info) {
    uint32_t hint = info.kind;
    // Keeps bits 1 to 16, the kinds that have a slot. Kind 0 is left out because it is the
    // fallback at the end, used only when there is no hint.
    uint32_t mask = info.candidateKinds & 0x1FFFE;
    if (mask) {
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
        if (hint < 32) mask &= ~(1u << hint);
        for (uint32_t k = 1; k < kProcessorKinds; ++k)
            if (!ProcessorFactories[k]) mask &= ~(1u << k);
    }
    // With no other candidate left the hint is opened outside any try block, so the caller gets
    // that processor's own error rather than the general one below.
    if (!mask) return OpenProcessor(flags, info, hint);
    if (hint != 0) {
        try {
            return OpenProcessor(flags, info, hint);
        } catch (const InvalidFileSystem&) {
            // Not the hinted kind: the candidates follow.
        }
    }
    for (uint32_t k = 1; k < kProcessorKinds; ++k) {
        if (!(mask & (1u << k))) continue;
        try {
            return OpenProcessor(flags, info, k);
        } catch (const InvalidFileSystem&) {
            // Not this kind: the next candidate.
        }
    }
    if (hint == 0) return OpenProcessor(flags, info, 0);
    RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
}

// Gives a processor in one of two ways: by reading the volume, or by filling one from a record
// without reading the superblock here. With neither flag the result is null, which Execute accepts
// except in a merge. `outInfo` is written only in the reading branch, and only for a request that
// does not modify.
std::unique_ptr<FSProcessor> OpenProcessorForPartition(uint32_t flags, PartitionInfo* info, Bitmap* filterOrBlocks,
                                                       PartitionInfo* outInfo, const OperationParameters* params,
                                                       uint8_t excludePagefiles, uint64_t excludedFile) {
    std::unique_ptr<FSProcessor> processor;
    uint32_t fs = params ? params->fs : 0;
    if (flags & kReqDetect) {
        bool writeBack = (flags & kReqModifying) == 0 && outInfo;
        try {
            // A target with no file system named in `params` needs no detection: kind 0 is opened
            // and takes its data from the record.
            if ((flags & kReqTarget) && fs == 0) {
                processor = OpenProcessor(flags, *info, 0);
                processor->SetPartitionInfo(info);
            } else {
                processor = DetectProcessor(flags, *info);
            }
        } catch (const ErrorInSuperblock& error) {
            if (writeBack) outInfo->kind = error.kind;
            throw;
        }
        if (flags & kReqFileFilter) processor->SetFileFilter(filterOrBlocks);
        // Worked out before anything is written back, because `outInfo` may be the same record as
        // `info`. When it holds, the record's data is reused below; otherwise
        // ReadControlStructures gets null in its place.
        bool sameKind = info->complete && processor->GetKind() == info->kind;
        if (writeBack) {
            if (sameKind) {
                if (outInfo != info) *outInfo = *info;
            } else {
                processor->GetPartitionInfo(outInfo);
            }
        }
        if (flags & 0x16000) {
            processor->SetExcludePagefiles(excludePagefiles);
            processor->SetExcludedFile(excludedFile);
        }
        if (flags & 0x11) processor->ReadControlStructures(flags & 3, sameKind ? info : nullptr);
        if (flags & kReqReadSnapshot) processor->ReadControlStructuresOnSnapshot();
        if (writeBack) {
            // Filled a second time, now that the control structures have been read. The record
            // counts as complete only with 0x10 or 0x20: flags 0x18 set the mark, flags 0x9 do
            // not.
            processor->GetPartitionInfo(outInfo);
            if (flags & 0x30) outInfo->complete = 1;
        }
    } else if (flags & kReqFromRecord) {
        if (fs == 0) {
            processor = CreateProcessor(0);
        } else {
            // A record that carries an earlier error cannot be the base of a new layout, so the
            // request stops before a processor is created from it.
            if ((flags & kReqTarget) && !info->error.IsEmpty() && info->error.GetCode() != 0)
                RESIZER_THROW(4, kErrResizeImpossible, "Resize impossible");
            processor = CreateProcessor(info->kind);
        }
        // Finalize is later called on this processor, so here it gets the real disk and range; the
        // other record-only requests leave it unplaced.
        if (flags & kReqFinalize)
            processor->SetPlacement(info->disk, info->sectorSize, info->startSector, info->sectorCount,
                                    info->cancelFlag, nullptr, nullptr, nullptr);
        processor->SetPartitionInfo(info);
        if (flags & kReqFileFilter) processor->SetFileFilter(filterOrBlocks);
    }
    return processor;
}

namespace {

// Asks the disk a processor wrote to to flush; a failure raises "Write
// error" and, with `partlyWritten`, says that the place may have changed.
void FlushWritten(FSProcessor* processor, uint8_t* partlyWritten) {
    if (!processor || !processor->writeIssued || !processor->disk) return;
    try {
        processor->FlushDisk();
    } catch (const Common::Error&) {
        if (partlyWritten) *partlyWritten = 1;
        throw;
    }
}

// Once armed, a failure of the request from there on says that the place
// may have changed: a step that wrote to the volume leaves its mark there
// whatever fails after it, whether that failure writes or not.
class PartlyWrittenOnFailure {
public:
    explicit PartlyWrittenOnFailure(uint8_t* partlyWritten)
        : partlyWritten_(partlyWritten), unwinding_(std::uncaught_exceptions()) {}
    PartlyWrittenOnFailure(const PartlyWrittenOnFailure&) = delete;
    PartlyWrittenOnFailure& operator=(const PartlyWrittenOnFailure&) = delete;
    ~PartlyWrittenOnFailure() {
        if (armed_ && partlyWritten_ && std::uncaught_exceptions() > unwinding_) *partlyWritten_ = 1;
    }
    void Arm() { armed_ = true; }

private:
    uint8_t* partlyWritten_;
    int unwinding_;
    bool armed_ = false;
};

// A place that runs past the disk's last sector is refused before the
// target is planned: a layout made for it would claim sectors the device
// does not have, and its writes would fail only once others had landed.
void RefusePlaceBeyondDisk(const PartitionInfo& place) {
    const uint64_t sectors = place.disk->GetLastSector() + 1;
    // Compared by subtraction, since start plus count could wrap around. On a disk of 1000
    // sectors, start 900 with count 100 passes and count 101 is refused; the first test keeps the
    // subtraction from going below zero.
    if (place.startSector > sectors || place.sectorCount > sectors - place.startSector)
        RESIZER_THROW(12, kErrInvalidPartitionSize, "Invalid partition size");
}

// Both ranges are half-open: [100, 200) and [200, 300) do not overlap. Disks are compared by
// pointer, and the length is the file system's, not the partition's.
bool SameDiskOverlap(const FSProcessor& a, const FSProcessor& b) {
    if (!a.disk || a.disk != b.disk) return false;
    return a.startSector < b.startSector + b.fsSectors && b.startSector < a.startSector + a.fsSectors;
}

}  // namespace

// Runs in a fixed order: open the source, answer what was asked of it, set the label, plan and
// write the target, finalize, flush. Errors leave as exceptions. A request with a target needs a
// non-null `destination`, which is checked here only when flags 0x600 call for its disk.
void ResizeRequest::Execute() {
    if ((flags & 0x1008) && (!source || !source->disk)) RESIZER_INTERNAL(5, "source drive not specified");
    std::unique_ptr<FSProcessor> current;
    if (flags & kReqMerge) {
        const char16_t* name = nullptr;
        if (flags & kReqResize) {
            name = params ? params->mergeDirName : nullptr;
            if (!name || !*name) RESIZER_INTERNAL(6, "merge directory name not specified");
        }
        std::unique_ptr<FSProcessor> first =
            OpenProcessorForPartition(flags, source, nullptr, nullptr, params, 0, 0);
        std::unique_ptr<FSProcessor> other =
            OpenProcessorForPartition(flags, second, nullptr, nullptr, params, 0, 0);
        if (!first || !other) RESIZER_INTERNAL(7, "source drive not specified");
        // Ownership is given up only after Merge has returned: if it throws, both unique_ptrs
        // still own their processors and free them. `name` is null for a merge that is only
        // calculated.
        FSProcessor* merged = first->Merge(other.get(), name);
        // The merged processor owns both from here on (it may be the first).
        other.release();
        if (merged == first.get()) {
            current = std::move(first);
        } else {
            first.release();
            current.reset(merged);
        }
    } else {
        current = OpenProcessorForPartition(flags, source, filterOrBlocks, destination, params, excludePagefiles,
                                            excludedFile);
    }
    if (current) {
        if (flags & 0xE000) {
            if (remapTable) current->GetRemapTable(remapTable);
        }
        if ((flags & kReqReplayDisk) && replayDiskOut) *replayDiskOut = current->CreateReplayDisk();
        if (flags & kReqChunks) current->CheckChunkSize(chunkSize);
        if (flags & kReqFileCallback) current->SetFileCallback(fileCallback, fileCallbackValue);
        if (flags & kReqBlockMaps) current->GetBlockMaps(blockMap, blockMapBuffer, unchangedMap);
        Bitmap temporary;
        const Bitmap* enumeratorBitmap = bitmap;
        if (flags & kReqFileCallback) {
            current->GetSystemBlocks(filterOrBlocks);
            // If the callback pass left system blocks in `filterOrBlocks`, the bitmap is fetched
            // afresh. A chunk request gets it in `temporary`, which leaves the caller's `bitmap`
            // untouched at this point; other requests have theirs refilled.
            if (filterOrBlocks && CountBits(filterOrBlocks->Data(), 0, filterOrBlocks->Bits()) != 0) {
                if (flags & kReqChunks) {
                    current->GetBitmap(&temporary);
                    enumeratorBitmap = &temporary;
                } else if (bitmap) {
                    current->GetBitmap(bitmap);
                }
            }
        }
        if ((flags & kReqChunks) && enumeratorOut) *enumeratorOut = current->CreateChunkEnumerator(enumeratorBitmap);
        if ((flags & kReqBitmap) && bitmap) current->GetBitmap(bitmap);
        if ((flags & kReqCopyBitmap) && bitmap) current->GetCopyBitmap(bitmap);
        if ((flags & 0x6000) && remapInit) current->InitRemapTable(remapInit);
        if (flags & kReqLabel) {
            try {
                current->SetVolumeLabel(params);
            } catch (const Common::Error&) {
                // A label that failed before its first write leaves the volume as it was, so the
                // mark depends on writeIssued.
                if (partlyWritten && current->writeIssued) *partlyWritten = 1;
                throw;
            }
            // Read into a temporary record because only the label may change in `destination`; its
            // other fields stay as they are.
            PartitionInfo temp;
            current->GetPartitionInfo(&temp);
            if (destination) std::memcpy(destination->volumeLabel, temp.volumeLabel, sizeof temp.volumeLabel);
        }
    }
    std::unique_ptr<FSProcessor> target;
    bool overlapping = false;
    // Declared outside the target block so that, once armed, it also covers Finalize and the
    // flushes at the end.
    PartlyWrittenOnFailure cleared(partlyWritten);
    if (flags & kReqTarget) {
        target = CreateProcessor(params ? params->fs : 0);
        if (flags & 0x600) {
            if (!destination || !destination->disk) RESIZER_INTERNAL(8, "destination drive not specified");
            RefusePlaceBeyondDisk(*destination);
            // A resize listens to the source's cancel flag, other writing requests to the
            // destination's.
            PartitionInfo* x = (flags & kReqResize) ? source : destination;
            target->SetPlacement(destination->disk, destination->sectorSize, destination->startSector,
                                 destination->sectorCount, x ? x->cancelFlag : nullptr,
                                 params ? params->callback : nullptr, params ? params->callbackParent : nullptr,
                                 nullptr);
        } else {
            // A layout that is only calculated is placed at sector 0 with no disk. The real disk
            // and start go to recordDisk and recordStart instead.
            target->SetPlacement(nullptr, destination->sectorSize, 0, destination->sectorCount, nullptr, nullptr,
                                 nullptr, nullptr);
            target->recordDisk = destination->disk;
            target->recordStart = destination->startSector;
        }
        target->CalculateParameters(params, current.get());
        if (flags & kReqFormat) target->Format();
        if (flags & kReqResize) {
            overlapping = current && SameDiskOverlap(*current, *target);
            OperationParameters clearing;
            // The place the volume is read again from: the source's, or once
            // a step grew the volume over the destination (at the same
            // start), the destination's.
            PartitionInfo place = *source;
            // At most two such steps: a volume too full to clear first grows
            // over the partition with its layout kept (FAT: its copies
            // joined), then the room is cleared.
            for (int step = 0; overlapping && target->RoomToClearFirst(&clearing); ++step) {
                if (step == 2) RESIZER_INTERNAL(11, "room for the system area not cleared");
                // The room the new system area takes is cleared first by a
                // resize of its own that keeps the old layout (the old volume
                // stays whole at every step of it); the volume is then read
                // again and the layout calculated over what it holds now.
                // Once the clearing moved data, the place has changed
                // whatever fails after it.
                const bool grows = clearing.joinFatCopies && destination->startSector == current->startSector;
                // With a source of 1000 sectors and a destination of 1500 at the same start,
                // `place` becomes 1500, and the volume is read again over that length. A smaller
                // destination leaves it at 1000.
                if (grows) place.sectorCount = std::max(place.sectorCount, destination->sectorCount);
                std::unique_ptr<FSProcessor> clear = CreateProcessor(current->GetKind());
                clear->SetPlacement(current->disk, current->sectorSize, current->startSector,
                                    grows ? place.sectorCount : current->fsSectors,
                                    source->cancelFlag, params ? params->callback : nullptr,
                                    params ? params->callbackParent : nullptr, nullptr);
                clear->CalculateParameters(&clearing, current.get());
                try {
                    clear->Resize(current.get());
                    FlushWritten(clear.get(), partlyWritten);
                } catch (const Common::Error&) {
                    if (partlyWritten && clear->writeIssued) *partlyWritten = 1;
                    throw;
                }
                // Reached only after the flush succeeded; a failure before this point was marked
                // in the catch block. A pass that wrote nothing leaves the guard unarmed.
                if (clear->writeIssued) cleared.Arm();
                // Released before `current` is replaced, because it worked from the old processor,
                // which the assignment below destroys.
                clear.reset();
                PartitionInfo again = place;
                // The record describes the volume before the clearing. With `complete` at 0 the
                // reopening cannot take it for current data and passes null to
                // ReadControlStructures.
                again.complete = 0;
                current = OpenProcessorForPartition(flags, &again, filterOrBlocks, nullptr, params, excludePagefiles,
                                                    excludedFile);
                target->CalculateParameters(params, current.get());
            }
            // Source and target share sectors here, so a failure after the first write may have
            // changed the source volume. The mark and the cancel reset apply only when the caller
            // passed `partlyWritten`; otherwise the plain call below runs.
            if (partlyWritten && overlapping) {
                current->ResetCancelFlag();
                target->ResetCancelFlag();
                try {
                    target->Resize(current.get());
                } catch (const Common::Error&) {
                    if (target->writeIssued) *partlyWritten = 1;
                    throw;
                }
            } else {
                target->Resize(current.get());
            }
        }
        // Taken before `destination` is filled, because source and destination can be one record,
        // as in SetLabelWithResize. A layout derived from a record is only as complete as that
        // record.
        uint8_t complete = (flags & kReqFromRecord) ? (source ? source->complete : 0) : 1;
        target->GetPartitionInfo(destination);
        destination->complete = complete;
    }
    // Finalize comes before the flushes so that what it writes is covered by them.
    if ((flags & kReqFinalize) && current) current->Finalize(params);
    // Nothing is answered as done before the disks hold it: each disk
    // written is asked to flush, and a failed flush is a failed write.
    FlushWritten(current.get(), partlyWritten);
    // Without an overlap the target's writes did not land on the source's sectors, so a failed
    // flush raises the error but does not itself set the mark.
    FlushWritten(target.get(), overlapping ? partlyWritten : nullptr);
}

// The place where exceptions become return values; an empty error means success. Only
// Common::Error is converted. The guard lives inside the try block, so it ends with the request.
Common::Error RunRequest(ResizeRequest& request) {
    try {
        NewHandlerGuard guard;
        request.Execute();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error RunRequest(uint32_t flags, OperationParameters* params, PartitionInfo* source, PartitionInfo* second,
                         PartitionInfo* destination, uint8_t* partlyWritten) {
    ResizeRequest request;
    request.flags = flags;
    request.params = params;
    request.source = source;
    request.second = second;
    request.destination = destination;
    request.partlyWritten = partlyWritten;
    return RunRequest(request);
}

namespace {

// Carries over just the placement and the cancel flag. Kind, label, candidates and error start at
// their defaults, so nothing stale survives a query; the size defaults to the whole partition in
// blocks of one sector.
PartitionInfo FreshRecord(const PartitionInfo& info) {
    PartitionInfo fresh;
    fresh.disk = info.disk;
    fresh.startSector = info.startSector;
    fresh.sectorCount = info.sectorCount;
    fresh.fsSectors = info.sectorCount;
    fresh.sectorsPerBlock = 1;
    fresh.sectorSize = info.disk ? info.disk->GetSectorSize() : info.sectorSize;
    fresh.cancelFlag = info.cancelFlag;
    return fresh;
}

}  // namespace

// The request fills a separate record, and `info` is replaced only at the end. A cancelled query
// therefore leaves `info` untouched, while another failure replaces it with a record that carries
// the error and no candidates.
Common::Error RunOnPartition(uint32_t flags, PartitionInfo& info) {
    PartitionInfo fresh = FreshRecord(info);
    Common::Error error = RunRequest(flags, nullptr, &info, nullptr, &fresh, nullptr);
    if (error.GetCode() == kErrCancelled) return error;
    if (!error.IsEmpty()) {
        fresh.candidateKinds = 0;
        fresh.complete = 0;
        fresh.error = error;
    }
    fresh.snapshotCounter = info.snapshotCounter;
    info = fresh;
    return error;
}

// Queries the partition through its snapshot: a copy of the source record is pointed at the
// snapshot disk, from sector 0 over its full length. `destination` gets its basic geometry before
// the first check, so it is usable even when the call fails early.
Common::Error RunOnSnapshot(Fdisk::SnapshotVolume* snapshotDisk, PartitionInfo& source, PartitionInfo& destination,
                            uint64_t* counterOut) {
    try {
        NewHandlerGuard guard;
        destination.sectorCount = source.sectorCount;
        destination.fsSectors = source.sectorCount;
        destination.sectorsPerBlock = 1;
        destination.sectorSize = source.disk ? source.disk->GetSectorSize() : source.sectorSize;
        destination.cancelFlag = source.cancelFlag;
        if (!snapshotDisk) RESIZER_INTERNAL(9, "snapshot drive not specified");
        PartitionInfo copy = source;
        copy.disk = snapshotDisk;
        copy.startSector = 0;
        copy.sectorCount = snapshotDisk->GetLastSector() + 1;
        uint64_t counter = 0;
        Common::Error error = snapshotDisk->GetVolumeStat(counter);
        if (!error.IsEmpty())
            throw MakeCausedError(RESIZER_RECORD(10, kErrSnapshot, "Unable to create volume snapshot"), error);
        // Handed out before the request runs, so the caller has the counter even if reading the
        // file system then fails.
        if (counterOut) *counterOut = counter;
        destination.fsSectors = copy.sectorCount;
        // Both values lead to a complete record; they differ in whether the structures are read by
        // the ordinary call (0x10) or by the snapshot one (0x20).
        uint32_t flags = snapshotDisk->IsDirectKind() ? 0x18 : 0x28;
        ResizeRequest request;
        request.flags = flags;
        request.source = &copy;
        request.destination = &destination;
        request.Execute();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error QueryFileSystemInfo(PartitionInfo& info) { return RunOnPartition(0x8, info); }
// Bit 0x1 adds reading the control structures, which plain 0x8 leaves out, but does not mark the
// record complete.
Common::Error QueryFileSystemInfoFull(PartitionInfo& info) { return RunOnPartition(0x9, info); }
Common::Error QueryFileSystemInfoLocked(PartitionInfo& info) { return RunOnPartition(0x18, info); }

Common::Error QuerySnapshotInfo(PartitionInfo& info, Fdisk::SnapshotVolume* snapshotDisk) {
    PartitionInfo fresh;
    uint64_t counter = 0;
    Common::Error error = RunOnSnapshot(snapshotDisk, info, fresh, &counter);
    if (error.GetCode() == kErrCancelled) return error;
    // The request ran against the snapshot disk from sector 0, so the partition's own disk, start
    // and length are put back before the record replaces `info`.
    fresh.disk = info.disk;
    fresh.startSector = info.startSector;
    fresh.sectorCount = info.sectorCount;
    fresh.snapshotCounter = counter;
    if (!error.IsEmpty()) {
        fresh.candidateKinds = 0;
        fresh.complete = 0;
        fresh.error = error;
    }
    info = fresh;
    return error;
}

// 0x100 has none of the 0x1008 or 0x600 bits, so neither a source nor a destination disk is
// demanded and the target is planned without a disk.
Common::Error CalculateLayout(PartitionInfo& destination, OperationParameters& params) {
    return RunRequest(0x100, &params, nullptr, nullptr, &destination, nullptr);
}

Common::Error CalculateNewLayout(PartitionInfo& destination, PartitionInfo& source, OperationParameters& params) {
    return RunRequest(0x140, &params, &source, nullptr, &destination, nullptr);
}

Common::Error FormatFileSystem(PartitionInfo& destination, OperationParameters& params) {
    return RunRequest(0x300, &params, nullptr, nullptr, &destination, nullptr);
}

// The mark is cleared first because Execute only ever sets it; a caller would otherwise see a
// value left from an earlier call.
Common::Error ResizeFileSystem(PartitionInfo& destination, PartitionInfo& source, OperationParameters& params,
                               uint8_t* partlyWritten) {
    if (partlyWritten) *partlyWritten = 0;
    return RunRequest(0x518, &params, &source, nullptr, &destination, partlyWritten);
}

Common::Error SetLabelWithResize(PartitionInfo& info, OperationParameters& params, uint8_t* partlyWritten) {
    if (partlyWritten) *partlyWritten = 0;
    Common::Error error;
    try {
        NewHandlerGuard guard;
        // Execute is called directly rather than through RunRequest, which returns a plain
        // Common::Error: here ResizeRequired must still be recognised by its type to start the
        // second attempt.
        ResizeRequest request;
        request.flags = 0x88;
        request.params = &params;
        request.source = &info;
        request.destination = &info;
        request.partlyWritten = partlyWritten;
        request.Execute();
        return Common::Error();
    } catch (const ResizeRequired&) {
        // The label needs room: rerun as a resize carrying only the label.
    } catch (const Common::Error& failure) {
        return failure;
    }
    OperationParameters labelOnly;
    // The volume is rewritten as what it is.
    labelOnly.fs = info.kind;
    labelOnly.setVolumeLabel = params.setVolumeLabel;
    std::memcpy(labelOnly.volumeLabel, params.volumeLabel, sizeof labelOnly.volumeLabel);
    if (partlyWritten) *partlyWritten = 0;
    // The same record is source and destination, so the volume is resized onto its own place.
    return RunRequest(0x518, &labelOnly, &info, nullptr, &info, partlyWritten);
}

Common::Error MergeFileSystems(PartitionInfo& destination, PartitionInfo& source, PartitionInfo& second,
                               OperationParameters& params) {
    return RunRequest(0x940, &params, &source, &second, &destination, nullptr);
}

// Adds the writing bits to the merge: 0xD18 & 0x600 is 0x400, so a destination disk is required,
// while 0x940 of MergeFileSystems gives 0 and is only calculated.
Common::Error MergeIntoFolder(PartitionInfo& destination, PartitionInfo& source, PartitionInfo& second,
                              OperationParameters& params, uint8_t* partlyWritten) {
    if (partlyWritten) *partlyWritten = 0;
    return RunRequest(0xD18, &params, &source, &second, &destination, partlyWritten);
}

Common::Error OpenReplayDisk(PartitionInfo& info, Fdisk::SimpleDisk** out) {
    ResizeRequest request;
    request.flags = 0x200008;
    request.source = &info;
    request.destination = &info;
    request.replayDiskOut = out;
    return RunRequest(request);
}

}  // namespace resizer
