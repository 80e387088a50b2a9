#define WZT_SOURCE_ID 0x00F70431
// The NTFS resize: the used clusters of the source go where the remap
// function sends them, MFT records are rewritten while their clusters pass
// through memory, and the volume is finished with its new MFT run list,
// MFT bitmap, log and cluster bitmap, remaining records, index blocks,
// mirror and boot sectors, what is pointed at before what points at it and
// the boot sector (the moment the new layout becomes the volume) last.
// Where records are rewritten over themselves with new cluster numbers (a
// move in place, or a cluster-size change that finds no free run for the
// MFT) the old layout cannot read them any more: those writes go out in as
// few requests as the disk's order allows, right before the boot sector.
// A cluster-size change in place otherwise moves the structures whose
// bytes change aside first (ntfs_relocate.cpp), into clusters that neither
// layout uses, and the old layout stays whole until the boot sector.
// Moves within one disk run in an order that never overwrites a cluster
// before it was read: clusters that move up go first, from the highest
// down, then those that move down, from the lowest up (the remap keeps the
// order of the clusters, so the ones that move up all lie below the ones
// that move down); the structures moved aside go before them all.
#include <algorithm>
#include <vector>

#include "resizer/chunks.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/writers.h"

namespace resizer {

using namespace ntfs;

namespace {

// Batches of this size keep the devices busy while the memory a resize
// touches stays small.
constexpr uint32_t kResizeBatchBytes = 1u << 20;
// The requests that empty the log: a few pages written over and over.
constexpr uint32_t kLogFillBytes = 64u << 10;
// Where the new log lies over the old one, it is read back in pieces of
// this size.
constexpr uint32_t kLogReadBytes = 1u << 20;

bool Overlapping(const FSProcessor& a, const FSProcessor& b) {
    return a.disk && a.disk == b.disk && a.startSector < b.startSector + b.fsSectors &&
           b.startSector < a.startSector + a.fsSectors;
}

bool AllOnes(const uint8_t* data, size_t bytes) {
    for (size_t i = 0; i < bytes; i += 8)
        if (LoadBits64(data + i) != ~uint64_t(0)) return false;
    return true;
}

// Whether the disk sectors [first, first + count) lie inside one of the
// sorted, disjoint `ranges`.
bool InsideRanges(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t first, uint64_t count) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(first, ~uint64_t(0)));
    return after != ranges.begin() && first + count <= std::prev(after)->second;
}

}  // namespace

// The source does the work: it owns the plan and the records.  A change in
// place would empty the log whatever it holds, so a log with work pending
// is refused first, before anything is written; so is a volume marked dirty.
void NTFSProcessor::Resize(FSProcessor* source) {
    if (!source || source->GetKind() != kKind) RESIZER_THROW(10, kErrResizeImpossible, "Resize impossible");
    auto* from = static_cast<NTFSProcessor*>(source);
    // A volume marked dirty waits for its own checker: what made it so may
    // be damage the reading here cannot see, and a copy would carry it on.
    if (from->checkScheduled)
        throw MakeCausedError(RESIZER_RECORD(53, kErrResizeImpossible, "Resize impossible"),
                              Common::Error(WZT_SITE(54), kErrResizeImpossible,
                                            "The volume is marked dirty (a check is scheduled): run chkdsk /f on it "
                                            "first"));
    from->logSectors.clear();
    if (Overlapping(*this, *from)) from->RefuseUnfinishedLog();
    from->ResizeInto(this);
}

void NTFSProcessor::ResizeInto(NTFSProcessor* target) {
    // A change in place (the same start asked for; larger clusters may
    // still shift it by a few sectors) moves aside what it rewrites.
    const bool inPlace = disk && disk == target->disk && startSector == target->startSector;
    BeginRemap(target);
    // Filtered copies into larger clusters are not offered: refused before
    // anything is written.
    const bool merging = remap.mergeFactor != 1;
    if (merging && filterActive)
        RESIZER_THROW_KIND(FullCopyingRequired, 50, kErrResizeImpossible, "Resize impossible");
    target->mirrRecordCount = mirrRecordCount;
    target->mftHeadRecords = mftHeadRecords;
    const bool rescaled = remap.splitFactor != 1 || merging;
    resizeRecords.Resize(0);
    if (rescaled) resizeRecords.Resize(recordCount);
    // Under a file filter the records left out are freed while they are
    // rewritten, small directory roots lose their entries in place, and the
    // indexes with blocks (and the object-id and reparse indexes) are
    // rebuilt on the target once the records stand in their new places.
    rewriteRecords.Resize(0);
    if (filterActive) {
        rewriteRecords.Resize(recordCount);
        for (uint32_t number : {objIdRecord, reparseRecord})
            if (number < recordCount && IsSelected(number)) rewriteRecords.Set(number, true);
    }

    Bitmap handled;
    UndoRelocation();
    releasedClusters.clear();
    laidOutRecords.Resize(0);
    laidOutRecords.Resize(recordCount);
    if (merging) {
        PlanMerge();
        CheckMftContiguous();
        // Every record that names clusters changes: all are tried first.
        handled.Resize(recordCount);
        if (inPlace) PlanRelocation();
        UpdatePendingRecords(handled, nullptr);
    }
    bool zone = !merging && PlanInPlaceZone();
    if (zone) {
        Bitmap mftBefore, other;
        mftBefore.Assign(mftBitmap);
        other.Assign(pendingRecords);
        // What moving attribute lists out of their records changes.
        uint64_t totalsBefore[2][7];
        std::copy(workTotals, workTotals + 7, totalsBefore[0]);
        std::copy(target->workTotals, target->workTotals + 7, totalsBefore[1]);
        const uint32_t freeBefore = target->freeBlocks;
        for (;;) {
            try {
                CheckMftContiguous();
                // Nothing moves but the system files when the zone keeps every
                // cluster at its place from the same start.
                const bool keepsAll = startSector == target->startSector && remap.splitFactor == 1 && !filterActive &&
                                      remap.subClusters.Count(remap.zoneEnd, kNone32) == 0;
                Bitmap fresh;
                handled.Swap(fresh);
                if (keepsAll) MarkSpecialFiles(handled);
                else handled.Resize(recordCount);
                if (rescaled && inPlace) PlanRelocation();
                UpdatePendingRecords(handled, &other);
                break;
            } catch (const FullCopyingRequired&) {
                // Back to the state before the plan was tried: the records
                // it queued and the extension records it took are forgotten.
                pendingRecords.Assign(other);
                mftBitmap.Assign(mftBefore);
                ClearPendingWrites();
                std::copy(totalsBefore[0], totalsBefore[0] + 7, workTotals);
                std::copy(totalsBefore[1], totalsBefore[1] + 7, target->workTotals);
                target->freeBlocks = freeBefore;
                UndoRelocation();
                // Clusters scattered into the zone's gaps broke the plan: a
                // shorter zone that leaves no gap to fill is tried once.
                if (startSector == target->startSector && remap.zoneFill && PlanZoneWithoutFill()) continue;
                UndoInPlaceZone();
                zone = false;
                break;
            }
        }
    }
    if (!zone && !merging) {
        handled.Resize(recordCount);
        // Packing from cluster 0 keeps neighbours together and never widens
        // a gap, so at the same cluster size a run list never grows: only
        // the special files need trying.  Other VCNs and units change every
        // record, and so does a filter (freed records, pruned roots).
        if (!rescaled && !filterActive) MarkSpecialFiles(handled);
        if (rescaled && inPlace) PlanRelocation();
        UpdatePendingRecords(handled, nullptr);
    }

    const uint32_t factor = remap.splitFactor;
    target->mftLcn = RemapBlock(mftLcn * factor);
    target->mirrLcn = RemapBlock(mirrLcn * factor);
    PlanInterimHead();
    target->writtenSectors = 0;
    const uint32_t clusterBytes = target->BlockBytes();
    const uint64_t systemClusters = BitmapClusters(recordCount, clusterBytes) + target->logClusters +
                                    BitmapClusters(target->blockCount, clusterBytes);
    target->freeRecordCount =
        recordCount - CountBits(mftBitmap.Data(), 0, std::min(recordCount, mftBitmap.Bits()));
    const uint64_t pending = CountBits(pendingRecords.Data(), 0, pendingRecords.Bits());
    resizeExpected = systemClusters * target->sectorsPerBlock + (pending + mirrRecordCount) * recordSectors +
                     PendingWriteSectors() + 2;
    if (rescaled) {
        // Index blocks of at least the smaller cluster (entry k - 1 holds
        // those of 2^k sectors) and the attribute lists that name later
        // extents (entry 6) are written again in their places.
        const uint32_t to = target->sectorsPerBlock, from = sectorsPerBlock;
        const uint32_t smaller = to - 2 < from - 2 ? to : from;
        for (uint32_t i = Log2(smaller) - 1; i < 7; ++i) resizeExpected += workTotals[i];
        resizeExpected += SingleSectorIndexSectors();
    }
    // The index work of a filter: entries 1.. round the index bitmaps up to
    // whole target clusters.
    if (filterActive)
        for (uint32_t i = 0; i <= Log2(target->sectorsPerBlock); ++i) resizeExpected += filterIndexTotals[i];

    mftRunlist.StartSorting();
    if (merging) CopyToLargerClusters();
    else MoveClusters();

    // The new MFT run list, through the same remap as the data.
    target->mftRunlist.Clear();
    const uint32_t mftClusters =
        uint32_t((uint64_t(recordCount) * recordSectors + target->sectorsPerBlock - 1) / target->sectorsPerBlock);
    uint32_t subCluster = 0;
    for (uint32_t j = 0; j < mftClusters; ++j) {
        if (j % factor == 0) {
            uint32_t left = 0;
            const uint32_t lcn = mftRunlist.Lookup(j / factor * remap.mergeFactor, left);
            if (lcn == kNone32) ThrowRunlistCorrupted();
            subCluster = lcn * factor;
        }
        target->mftRunlist.Add(j, RemapBlock(subCluster++), 1);
    }
    useRecordSource = 1;

    // What the new layout points at goes first: the MFT bitmap, the log and
    // the cluster bitmap at their new places and the attribute lists moved
    // out of their records, while the old layout is still the volume's.
    // That is safe where they land on sectors the old layout holds no file
    // data in; elsewhere the lists wait until the records no longer point
    // there, and the system areas until the boot sector.
    const bool systemFirst = SystemAreasFreeInSource();
    if (systemFirst) {
        WriteAttrlistPatches();
        WriteSystemAreas();
    }
    // The backup boot sector too, when no cluster of the old layout is there.
    const uint64_t backupSector = target->fsSectors - 1;
    // Over the old layout's own backup it waits for the boot sector when the
    // structures moved aside keep the old layout whole until then.
    const bool overOldBackup = target->startSector + backupSector == startSector + fsSectors - 1;
    const bool backupFirst = FreeInSource(backupSector, 1) && !(overOldBackup && !relocation.from.empty());
    if (backupFirst) WriteNewBootSector(false, true);

    // The records still pending: those whose clusters did not pass through
    // memory (kept in place, or a record split over two batches).  The
    // system files' records come first: until the log's and the bitmaps'
    // records name their new places, the old ones still name clusters that
    // moved data may now occupy.
    // From the first of them, the records rewritten where the old ones are
    // no longer read by the old boot sector: an interim one takes over.
    WriteInterimVolume();
    std::vector<uint32_t> left;
    for (uint32_t i = 0; i < recordCount; ++i)
        if (pendingRecords.Test(i)) left.push_back(i);
    const uint32_t recordBatch = std::max<uint32_t>(1, kResizeBatchBytes / (RecordBytes() + 4));
    SectorBuffer records(size_t(std::min<size_t>(recordBatch, std::max<size_t>(left.size(), 1))) * RecordBytes(),
                         sectorSize, false);
    for (size_t i = 0; i < left.size(); i += recordBatch) {
        const uint32_t count = uint32_t(std::min<size_t>(recordBatch, left.size() - i));
        UpdateRecordBatch(left.data() + i, count, records.Data());
    }
    // The records of files laid out afresh, now that the new MFT exists.
    if (!systemFirst) WriteAttrlistPatches();
    WriteQueuedRecords();

    // The target decides from here on what the filter keeps.
    if (filterActive) {
        filterRecords.Swap(target->filterRecords);
        target->rewriteRecords.Assign(rewriteRecords);
    }

    // Attribute lists and index blocks that live in clusters, read and
    // written in their new places; then the indexes that lose entries of
    // files left out, rebuilt in the units their roots now hold.
    if (rescaled || filterActive) {
        for (uint32_t i = 0; i < recordCount; ++i) {
            if (rescaled && resizeRecords.Test(i)) RescaleRecordVcns(i, !laidOutRecords.Test(i));
            if (filterActive && rewriteRecords.Test(i)) target->RewriteRecordIndexes(i);
        }
    }

    // The mirror from the records as they now stand: before the boot sector
    // points at it when it goes where the old layout keeps nothing; over the
    // old mirror (or other old data) only once the new layout is the volume.
    const uint64_t mirrorSector = uint64_t(target->mirrLcn) * target->sectorsPerBlock;
    // Over the old mirror too, when it and the MFT stay at their places in
    // clusters of the same size: the records it copies are rewritten in
    // place by now, so it no longer matches them, and left for after the
    // boot sector the old boot sector would name a mirror that disagrees
    // with the MFT (no reader loads that volume).
    const auto mirroredRecordsStay = [&] {
        if (target->mirrLcn != mirrLcn || target->startSector != startSector || target->disk != disk ||
            remap.splitFactor != 1 || remap.mergeFactor != 1)
            return false;
        const uint32_t clusters = uint32_t(
            (uint64_t(mirrRecordCount) * recordSectors + sectorsPerBlock - 1) / sectorsPerBlock);
        uint32_t left = 0;
        if (mftRunlist.Lookup(0, left) != mftLcn || left < clusters) return false;
        for (uint32_t j = 0; j < clusters; ++j)
            if (RemapBlock(mftLcn + j) != mftLcn + j) return false;
        return true;
    };
    const bool mirrorStays = mirroredRecordsStay();
    const bool mirrorFirst = mirrorStays || FreeInSource(mirrorSector, uint64_t(mirrRecordCount) * recordSectors);
    if (mirrorFirst) WriteMirror();
    // The commit point: from the boot sector on, the volume has the new
    // layout.  What lies over clusters the old layout still uses follows
    // it: the backup boot sector, the mirror and the system areas (their
    // records already name them; before the boot sector they would have
    // cost the old layout's own records).
    WriteNewBootSector(true, !backupFirst);
    if (!mirrorFirst) WriteMirror();
    if (!systemFirst) WriteSystemAreas();
    // The rest of a new boot area over what the old layout read: last, for
    // as long as the place asked for has not moved to the new start.
    WriteDeferredBootArea();
    target->CheckCopiedSectors();

    // Record 3 changes after the mirror was written: each save writes the
    // mirror's copy too, or the two would differ.
    if (std::memcmp(target->volumeLabel, volumeLabel, sizeof volumeLabel) != 0 && !target->SetLabel(target->volumeLabel))
        std::memcpy(target->volumeLabel, volumeLabel, sizeof volumeLabel);
    if (target->markDirtyFlag) target->MarkVolumeDirty();

    // The sectors the caller follows, when they name a used cluster.
    for (uint32_t i = 1; i < 4; ++i) {
        if (trackedSectors[i] < startSector) continue;
        const uint64_t offset = trackedSectors[i] - startSector;
        if (offset % sectorsPerBlock) continue;
        const uint64_t cluster = offset / sectorsPerBlock;
        if (cluster >= blockCount || !blockBitmap.Test(uint32_t(cluster))) continue;
        target->trackedSectors[i] =
            uint64_t(RemapBlock(uint32_t(cluster) * factor)) * target->sectorsPerBlock + target->startSector;
    }
}

void NTFSProcessor::MoveClusters() {
    NTFSProcessor* target = recordSource;
    const uint32_t clusterBytes = target->BlockBytes();
    const uint32_t batch = std::max<uint32_t>(64, kResizeBatchBytes / (clusterBytes + 4));
    SectorBuffer buffer(size_t(batch) * clusterBytes, sectorSize, false);
    std::vector<uint32_t> list(batch);

    // Every used source cluster is `factor` sub-clusters of the target's size.
    const uint32_t factor = remap.splitFactor;
    const uint32_t subClusters = blockCount * factor;
    // The sub-clusters of the structures moved aside go first, alone.
    const bool aside = !relocation.subClusters.empty();
    auto used = [&](uint32_t s) { return blockBitmap.Test(s / factor) && !(aside && relocation.moving.Test(s)); };
    if (!Overlapping(*this, *target)) {
        resizeExpected += uint64_t(remap.used.Count(0, blockCount)) * sectorsPerBlock;
        target->expectedSectors = resizeExpected;
        target->progress.Start(resizeExpected, sectorSize);
        ParallelBlockWriter writer(list.data(), batch, buffer.Data(), target, disk);
        uint64_t updated = 0;
        uint32_t filled = 0;
        auto flush = [&]() {
            ParallelBlockWriter::Job& job = writer.Current();
            updated += ReadClusterBatch(job.blocks, filled, job.buffer);
            writer.Write(filled);
            filled = 0;
        };
        for (uint32_t c = 0; c < blockCount; ++c) {
            if (!blockBitmap.Test(c)) continue;
            for (uint32_t s = c * factor; s < (c + 1) * factor; ++s) {
                writer.Current().blocks[filled++] = s;
                if (filled == writer.Current().capacity) flush();
            }
        }
        if (filled) flush();
        writer.Finish();
        target->writtenSectors += updated * recordSectors;
        return;
    }

    // Within one disk: where a sub-cluster is now and where it goes, in sectors.
    const uint32_t targetPerCluster = target->sectorsPerBlock;
    auto direction = [&](uint32_t c) -> int {
        const uint64_t from = uint64_t(c) * targetPerCluster + startSector;
        const uint64_t to = uint64_t(RemapBlock(c)) * targetPerCluster + target->startSector;
        return to > from ? 1 : to < from ? -1 : 0;
    };
    // The walks below step over free clusters 64 at a time and over the
    // in-place zone when its clusters keep their sectors (the zone maps a
    // sub-cluster to the same sectors in the target's numbering, which
    // leaves every one where it is when the two starts differ by whole
    // clusters).
    const bool zoneStays = remap.zoneEnd > remap.zoneStart &&
                           (startSector >= target->startSector ? startSector - target->startSector
                                                               : target->startSector - startSector) %
                                   targetPerCluster ==
                               0;
    // What RemapBlock checks of every cluster it maps holds for the whole
    // zone when it holds for its last cluster (the zone maps in order).
    if (zoneStays && (uint64_t(remap.zoneEnd - 1) * targetPerCluster + startSector - target->startSector) /
                             targetPerCluster >=
                         target->blockCount)
        RESIZER_INTERNAL(52, "invalid block after remap #2");
    auto nextUsed = [&](uint32_t c) {   // the first used sub-cluster at or after c, or subClusters
        for (; c < subClusters; ++c) {
            if (zoneStays && c >= remap.zoneStart && c < remap.zoneEnd) c = remap.zoneEnd;
            if (c >= subClusters) break;
            if (factor == 1 && c % 64 == 0 && blockBitmap.Bits64(c) == 0) {
                c += 63;
                continue;
            }
            if (used(c)) return c;
        }
        return subClusters;
    };
    uint32_t pivot = subClusters;
    for (uint32_t c = nextUsed(0); c < subClusters; c = nextUsed(c + 1)) {
        const int d = direction(c);
        if (d > 0) resizeExpected += targetPerCluster;
        if (d < 0) {
            pivot = c;
            break;
        }
    }
    for (uint32_t c = nextUsed(pivot); c < subClusters; c = nextUsed(c + 1)) {
        const int d = direction(c);
        if (d > 0) RESIZER_INTERNAL(51, "NTFS block remap function is incorrect");
        if (d < 0) resizeExpected += targetPerCluster;
    }
    resizeExpected += uint64_t(relocation.subClusters.size()) * targetPerCluster;
    target->expectedSectors = resizeExpected;
    target->progress.Start(resizeExpected, sectorSize);

    // The structures moved aside, into clusters that no move reads or
    // writes: the records among them are rewritten on the way.
    for (size_t i = 0; i < relocation.subClusters.size(); i += batch) {
        const uint32_t count = uint32_t(std::min<size_t>(batch, relocation.subClusters.size() - i));
        std::copy(relocation.subClusters.begin() + i, relocation.subClusters.begin() + i + count, list.begin());
        MoveClusterBatch(list.data(), count, buffer.Data());
    }

    // Up-movers from the highest down; the list fills from its end.
    uint32_t filled = 0;
    for (uint32_t c = pivot; c-- > 0;) {
        if (zoneStays && c >= remap.zoneStart && c < remap.zoneEnd) {
            c = remap.zoneStart;
            continue;
        }
        if (factor == 1 && c % 64 == 63 && blockBitmap.Bits64(int64_t(c) - 63) == 0) {
            c -= 63;
            continue;
        }
        if (!used(c) || direction(c) <= 0) continue;
        list[batch - ++filled] = c;
        if (filled == batch) {
            MoveClusterBatch(list.data(), filled, buffer.Data());
            filled = 0;
        }
    }
    if (filled) MoveClusterBatch(list.data() + batch - filled, filled, buffer.Data());
    // Down-movers from the lowest up.
    filled = 0;
    for (uint32_t c = nextUsed(pivot); c < subClusters; c = nextUsed(c + 1)) {
        if (direction(c) >= 0) continue;
        list[filled++] = c;
        if (filled == batch) {
            MoveClusterBatch(list.data(), filled, buffer.Data());
            filled = 0;
        }
    }
    if (filled) MoveClusterBatch(list.data(), filled, buffer.Data());
}

void NTFSProcessor::MoveClusterBatch(uint32_t* list, uint32_t count, uint8_t* buffer) {
    NTFSProcessor* target = recordSource;
    const uint32_t updated = ReadClusterBatch(list, count, buffer);
    target->writtenSectors += uint64_t(updated) * recordSectors;
    target->WriteBlocks(list, count, buffer);
}

uint32_t NTFSProcessor::ReadClusterBatch(uint32_t* list, uint32_t count, uint8_t* buffer) {
    const uint32_t updated = ReadClusterList(list, count, buffer);
    for (uint32_t i = 0; i < count; ++i) list[i] = RemapBlock(list[i]);
    return updated;
}

uint32_t NTFSProcessor::ReadClusterList(const uint32_t* list, uint32_t count, uint8_t* buffer) {
    // The list names sub-clusters (kNone32 for a hole, read as zeros): they
    // are read with this volume's cluster size set to one sub-cluster for the while.
    const uint32_t factor = remap.splitFactor, perCluster = sectorsPerBlock;
    const uint32_t unit = perCluster / factor;
    const uint32_t clusterBytes = unit * sectorSize, recordBytes = RecordBytes();
    {
        struct Restore {
            uint32_t& field;
            uint32_t value;
            ~Restore() { field = value; }
        } restore{sectorsPerBlock, perCluster};
        sectorsPerBlock = unit;
        for (uint32_t i = 0; i < count;) {
            if (list[i] == kNone32) {
                std::memset(buffer + size_t(i) * clusterBytes, 0, clusterBytes);
                ++i;
                continue;
            }
            uint32_t run = 1;
            while (i + run < count && list[i + run] != kNone32 && list[i + run] == list[i] + run) ++run;
            ReadBlocks(list + i, run, buffer + size_t(i) * clusterBytes);
            i += run;
        }
    }
    // The MFT VCN of a sub-cluster, in sub-clusters.
    auto mftVcn = [&](uint32_t s) {
        const uint32_t vcn = s == kNone32 ? kNone32 : mftRunlist.ReverseLookup(s / factor);
        return vcn == kNone32 ? kNone32 : vcn * factor + s % factor;
    };
    uint32_t updated = 0;
    FileRecord record(this, false);
    auto update = [&](uint32_t number, uint8_t* at) {
        if (number >= recordCount || !pendingRecords.Test(number)) return;
        record.Invalidate();
        record.Load(number, at);
        if (UpdateFileRecord(record)) record.Save(at);
        pendingRecords.Set(number, false);
        ++updated;
    };
    if (unit >= recordSectors) {
        const uint32_t perUnit = unit / recordSectors;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t vcn = mftVcn(list[i]);
            if (vcn == kNone32) continue;
            for (uint32_t k = 0; k < perUnit; ++k)
                update(uint32_t(uint64_t(vcn) * perUnit + k), buffer + size_t(i) * clusterBytes + size_t(k) * recordBytes);
        }
    } else {
        // A record over several clusters is taken only when all of them are
        // in this batch, one after the other.
        const uint32_t span = recordSectors / unit;
        for (uint32_t i = 0; i + span <= count; ++i) {
            const uint32_t vcn = mftVcn(list[i]);
            if (vcn == kNone32 || vcn % span) continue;
            bool whole = true;
            for (uint32_t j = 1; j < span && whole; ++j) whole = mftVcn(list[i + j]) == vcn + j;
            if (whole) update(vcn / span, buffer + size_t(i) * clusterBytes);
        }
    }
    return updated;
}

void NTFSProcessor::UpdateRecordBatch(const uint32_t* list, uint32_t count, uint8_t* buffer) {
    NTFSProcessor* target = recordSource;
    const uint32_t recordBytes = RecordBytes();
    for (uint32_t i = 0; i < count; ++i) TransferFileRecord(false, buffer + size_t(i) * recordBytes, list[i]);
    std::vector<uint8_t> changed(count, 0);
    FileRecord record(this, false);
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = buffer + size_t(i) * recordBytes;
        record.Invalidate();
        record.Load(list[i], at);
        if (UpdateFileRecord(record)) {
            record.Save(at);
            changed[i] = 1;
        }
        pendingRecords.Set(list[i], false);
    }
    // The changed records go out in spans of the MFT that lie together on
    // the disk: each span, from a changed record to the last changed one
    // within reach, is read whole, takes the changed records and is written
    // in one request (the records between them as they were read).  An
    // unchanged record outside the spans only counts.
    const uint32_t perCluster = target->sectorsPerBlock;
    const uint32_t spanLimit = std::max<uint32_t>(1, kResizeBatchBytes / recordBytes);
    // How many records from `n` on lie in the same MFT run, one after the other.
    auto reach = [&](uint32_t n) -> uint32_t {
        uint32_t left = 0;
        uint64_t records;
        if (recordSectors > perCluster) {
            const uint32_t clusters = recordSectors / perCluster;   // a record's clusters
            if (uint64_t(n) * clusters > 0xFFFFFFFFu ||
                target->mftRunlist.Lookup(n * clusters, left) == kNone32)
                return 1;
            records = left / clusters;
        } else {
            const uint32_t perClusterRecords = perCluster / recordSectors;
            if (target->mftRunlist.Lookup(n / perClusterRecords, left) == kNone32) return 1;
            records = uint64_t(left) * perClusterRecords - n % perClusterRecords;
        }
        return uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(records, spanLimit)));
    };
    SectorBuffer span;
    for (uint32_t i = 0; i < count;) {
        if (!changed[i]) {
            target->writtenSectors += recordSectors;
            ++i;
            continue;
        }
        const uint64_t sector = target->RunlistItemSector(target->mftRunlist, list[i], recordSectors);
        const uint32_t first = list[i], limit = sector == kNone64 ? 1 : reach(first);
        uint32_t end = i + 1;
        for (uint32_t j = i + 1; j < count && list[j] - first < limit; ++j)
            if (changed[j]) end = j + 1;
        if (end == i + 1) {
            TransferFileRecord(true, buffer + size_t(i) * recordBytes, first);
            ++i;
            continue;
        }
        const uint32_t records = list[end - 1] - first + 1;
        if (span.Size() < size_t(records) * recordBytes) span = SectorBuffer(size_t(records) * recordBytes, sectorSize, false);
        target->ReadSectors(sector, records * recordSectors, span.Data());
        uint32_t taken = 0;
        for (uint32_t k = i; k < end; ++k) {
            if (!changed[k]) {
                target->writtenSectors += recordSectors;
                continue;
            }
            std::memcpy(span.Data() + size_t(list[k] - first) * recordBytes, buffer + size_t(k) * recordBytes, recordBytes);
            ++taken;
        }
        target->WriteSectors(sector, records * recordSectors, span.Data());
        // Only the changed records count as written.
        target->writtenSectors -= uint64_t(records - taken) * recordSectors;
        i = end;
    }
    target->progress.Advance(target->writtenSectors);
}

void NTFSProcessor::WriteNewBootSector(bool primary, bool backup) {
    NTFSProcessor* target = recordSource;
    SectorBuffer sector(sectorSize, sectorSize, false);
    if (relocation.bootTemplate.size() == sectorSize)
        std::memcpy(sector.Data(), relocation.bootTemplate.data(), sectorSize);
    else
        target->ReadSectors(0, 1, sector.Data());
    BootSector boot = HeaderAt<BootSector>(sector.Data());
    const uint32_t perCluster = target->sectorsPerBlock;
    boot.sectorsPerCluster = uint8_t(perCluster);
    boot.totalSectors = uint64_t(target->blockCount) * perCluster;
    boot.mftLcn = target->mftLcn;
    boot.mirrorLcn = target->mirrLcn;
    boot.hiddenSectors = target->hiddenSectors;
    boot.recordSizeCode = EncodeSizeCode(recordSectors, perCluster, sectorSize);
    boot.indexSizeCode =
        EncodeSizeCode(DecodeSizeCode(boot.indexSizeCode, sectorsPerBlock, sectorSize), perCluster, sectorSize);
    boot.geometry = target->GetDiskGeometry();
    std::memcpy(&boot.serialNumber, target->volumeId, 8);
    StoreAt(sector.Data(), boot);
    if (primary) target->WriteSectors(0, 1, sector.Data());
    if (backup) target->WriteSectors(target->fsSectors - 1, 1, sector.Data());
    target->progress.Advance(target->writtenSectors);
}

void NTFSProcessor::WriteMirror() {
    NTFSProcessor* target = recordSource;
    SectorBuffer mirror(size_t(mirrRecordCount) * RecordBytes(), sectorSize, false);
    for (uint32_t n = 0; n < mirrRecordCount; ++n)
        TransferFileRecord(false, mirror.Data() + size_t(n) * RecordBytes(), n);
    target->WriteSectors(uint64_t(target->mirrLcn) * target->sectorsPerBlock, mirrRecordCount * recordSectors,
                         mirror.Data());
    target->progress.Advance(target->writtenSectors);
}

bool NTFSProcessor::FreeInSource(uint64_t first, uint64_t count) const {
    const NTFSProcessor* target = recordSource;
    if (!count || !Overlapping(*this, *target)) return true;
    const uint64_t from = target->startSector + first, to = from + count;
    const uint64_t clustersEnd = startSector + uint64_t(blockCount) * sectorsPerBlock;
    if (to <= startSector || from >= clustersEnd) return true;
    const uint64_t low = (std::max(from, startSector) - startSector) / sectorsPerBlock;
    const uint64_t high = (std::min(to, clustersEnd) - startSector - 1) / sectorsPerBlock;
    for (uint64_t c = low; c <= high; ++c)
        if (blockBitmap.Test(uint32_t(c))) return false;
    return true;
}

bool NTFSProcessor::SystemAreasFreeInSource() const {
    const NTFSProcessor* target = recordSource;
    if (!Overlapping(*this, *target)) return true;
    const uint32_t perCluster = target->sectorsPerBlock;
    const uint32_t clusterBytes = target->BlockBytes();
    const uint64_t total = BitmapClusters(recordCount, clusterBytes) + target->logClusters +
                           BitmapClusters(target->blockCount, clusterBytes);
    for (uint64_t z = 0; z < total; ++z) {
        const uint32_t t = Relocated(OrdinalToBlock(uint32_t(remap.dataOrdinals + z)));
        if (!FreeInSource(uint64_t(t) * perCluster, perCluster)) return false;
    }
    for (const AttrlistPatch& patch : attrlistPatches)
        for (uint32_t i = 0; i < patch.used; ++i)
            if (!FreeInSource(uint64_t(patch.slots[i]) * perCluster, perCluster)) return false;
    return true;
}

// The MFT bitmap, the log (all 0xFF: an empty log) and the cluster bitmap,
// at the ordinals after the data.
void NTFSProcessor::WriteSystemAreas() {
    NTFSProcessor* target = recordSource;
    const uint32_t clusterBytes = target->BlockBytes();
    const uint32_t bitsPerCluster = 8 * clusterBytes;
    const uint64_t mftBitmapClusters = BitmapClusters(recordCount, clusterBytes);
    const uint64_t logEnd = mftBitmapClusters + target->logClusters;
    const uint64_t total = logEnd + BitmapClusters(target->blockCount, clusterBytes);
    // The bitmaps pass through a buffer of up to a batch.  The log is the
    // same 0xFF in every cluster: it goes out from a small buffer filled
    // once, request after request, so that the memory a resize touches
    // stays small (fresh pages cost more than the extra requests).
    const uint64_t bitmapClusters = total - target->logClusters;
    const uint32_t batch = uint32_t(std::min<uint64_t>(std::max<uint32_t>(kResizeBatchBytes / (clusterBytes + 4), 1),
                                                       std::max<uint64_t>(bitmapClusters, 1)));
    const uint32_t logBatch = uint32_t(std::min<uint64_t>(std::max<uint32_t>(kLogFillBytes / clusterBytes, 1),
                                                          std::max<uint32_t>(target->logClusters, 1)));
    // Where the new log lies over the old one (a grow that keeps the data
    // in place, a volume laid out by a resize before), its clusters most
    // often hold an empty log already, as a clean shutdown leaves it: they
    // are read back a piece at a time and only those not all 0xFF are
    // written, the others counted as done.
    const uint32_t perCluster = target->sectorsPerBlock;
    const uint64_t targetStart = target->startSector;
    const bool readBack = !logSectors.empty() && Overlapping(*this, *target);
    const uint32_t logPiece =
        readBack ? uint32_t(std::min<uint64_t>(std::max<uint32_t>(kLogReadBytes / clusterBytes, 1),
                                               std::max<uint32_t>(target->logClusters, 1)))
                 : logBatch;
    SectorBuffer buffer(size_t(batch) * clusterBytes, sectorSize, false);
    SectorBuffer fill(target->logClusters ? size_t(logBatch) * clusterBytes : 0, sectorSize, false);
    if (target->logClusters) std::memset(fill.Data(), 0xFF, fill.Size());   // the log: empty
    SectorBuffer present;   // taken on the first piece over the old log
    std::vector<uint32_t> list(std::max({batch, logBatch, logPiece}));
    std::vector<uint8_t> stale;
    auto overOldLog = [&](uint32_t t) {
        return InsideRanges(logSectors, targetStart + uint64_t(t) * perCluster, perCluster);
    };
    // The log's clusters list[0, n): those over the old log are read back,
    // and every one that is not all 0xFF written from `fill`.
    auto emptyLog = [&](uint32_t n) {
        stale.assign(n, 1);
        for (uint32_t k = 0; readBack && k < n;) {
            if (!overOldLog(list[k])) {
                ++k;
                continue;
            }
            uint32_t end = k + 1;
            while (end < n && list[end] == list[end - 1] + 1 && overOldLog(list[end])) ++end;
            if (!present.Size()) present.Allocate(size_t(logPiece) * clusterBytes, sectorSize, false);
            target->ReadSectors(uint64_t(list[k]) * perCluster, (end - k) * perCluster, present.Data());
            for (uint32_t i = k; i < end; ++i) {
                if (!AllOnes(present.Data() + size_t(i - k) * clusterBytes, clusterBytes)) continue;
                stale[i] = 0;
                target->writtenSectors += perCluster;
            }
            k = end;
        }
        for (uint32_t k = 0; k < n;) {
            uint32_t end = k;
            while (end < n && end - k < logBatch && stale[end]) ++end;
            if (end > k) target->WriteBlocks(list.data() + k, end - k, fill.Data());
            k = std::max(end, k + 1);
        }
        target->progress.Advance(target->writtenSectors);
    };
    FreeBlockCounter counter(target->blockCount, target->freeBlocks, bitsPerCluster);
    const uint32_t toSource = remap.zoneStart - target->remap.zoneStart;
    auto used = [&](uint64_t t) { return PlannedTargetUsed(t); };
    // The same rule for clusters t .. t + 63 (bit i for t + i): a word that
    // one case covers whole is built at once, any other bit by bit.
    auto usedWord = [&](uint64_t t) -> uint64_t {
        const uint64_t end = t + 64;
        if (t >= target->blockCount) return ~uint64_t(0);
        if (end <= target->blockCount) {
            if (t >= remap.zoneFillEnd && end <= remap.writeZoneEnd && remap.splitFactor == 1 &&
                uint64_t(uint32_t(t + toSource)) + 64 <= uint64_t(1) << 32)
                return blockBitmap.Bits64(uint32_t(t + toSource));
            const bool outsideZone = end <= remap.zoneFillEnd || t >= remap.writeZoneEnd;
            if (outsideZone && end <= merge.targetUsed.Bits()) return merge.targetUsed.Bits64(int64_t(t));
            if (outsideZone && t >= merge.targetUsed.Bits()) {
                if (end <= remap.systemEnd) return ~uint64_t(0);
                if (t >= remap.systemEnd) return 0;
            }
        }
        uint64_t word = 0;
        for (uint32_t i = 0; i < 64; ++i)
            if (used(t + i)) word |= uint64_t(1) << i;
        return word;
    };
    for (uint64_t first = 0; first < total;) {
        const bool log = first >= mftBitmapClusters && first < logEnd;
        const uint64_t end = log ? logEnd : first < mftBitmapClusters ? mftBitmapClusters : total;
        const uint32_t n = uint32_t(std::min<uint64_t>(log ? logPiece : batch, end - first));
        for (uint32_t k = 0; k < n; ++k) {
            const uint64_t z = first + k;
            list[k] = Relocated(OrdinalToBlock(uint32_t(remap.dataOrdinals + z)));
            if (log) continue;
            uint8_t* cluster = buffer.Data() + size_t(k) * clusterBytes;
            if (z < mftBitmapClusters) {
                // A bit for every record in use, clear past the last record.
                const uint64_t base = z * bitsPerCluster;
                for (uint32_t t = 0; t < bitsPerCluster; t += 64) {
                    uint64_t word = base + t < recordCount ? mftBitmap.Bits64(int64_t(base + t)) : 0;
                    if (recordCount - std::min<uint64_t>(recordCount, base + t) < 64)
                        word &= (uint64_t(1) << (recordCount - std::min<uint64_t>(recordCount, base + t))) - 1;
                    StoreBits64(cluster + t / 8, word);
                }
            } else {
                const uint64_t base = (z - logEnd) * bitsPerCluster;
                for (uint32_t t = 0; t < bitsPerCluster; t += 64) StoreBits64(cluster + t / 8, usedWord(base + t));
                // Structures moved aside: their places in the placement are
                // free, the runs they took are used.
                for (auto r = std::lower_bound(relocation.from.begin(), relocation.from.end(), base);
                     r != relocation.from.end() && *r < base + bitsPerCluster; ++r) {
                    const uint32_t t = uint32_t(*r - base);
                    cluster[t >> 3] &= uint8_t(~(1u << (t & 7)));
                }
                for (auto r = std::lower_bound(relocation.taken.begin(), relocation.taken.end(), base);
                     r != relocation.taken.end() && *r < base + bitsPerCluster; ++r) {
                    const uint32_t t = uint32_t(*r - base);
                    cluster[t >> 3] |= uint8_t(1u << (t & 7));
                }
                // Clusters attribute lists gave up.
                for (auto r = std::lower_bound(releasedClusters.begin(), releasedClusters.end(), base);
                     r != releasedClusters.end() && *r < base + bitsPerCluster; ++r) {
                    const uint32_t t = uint32_t(*r - base);
                    cluster[t >> 3] &= uint8_t(~(1u << (t & 7)));
                }
                counter.Add(cluster);
            }
        }
        if (log) emptyLog(n);
        else target->WriteBlocks(list.data(), n, buffer.Data());
        first += n;
    }
    target->minimumSectors = uint64_t(counter.Check()) * target->sectorsPerBlock;
}

}  // namespace resizer
