#define WZT_SOURCE_ID 0x00F70449
// An NTFS resize into larger clusters, on the source processor: the file
// data of every record laid out as groups of k clusters (the merge plan),
// the remap of a used cluster to the target cluster of its group, the
// conversion of one extent's run list and header, and the copy that reads
// each group's clusters (holes as zeros), rewrites the MFT records among
// them, expands the compression units that can no longer stay compressed
// and writes the group as one target cluster.  The system areas (MFT
// bitmap, log, cluster bitmap) take a hole after the boot area (or past the
// clusters left in place when they would cover them).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_index_layout.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/writers.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kBatchBytes = 16u << 20;
// The most a copy over its own source keeps in memory while its writes
// trail its reads; a larger lag is refused before anything is written.
constexpr uint64_t kMaxGapBytes = 256u << 20;

std::u16string AttrName(const uint8_t* name, uint32_t length) {
    std::u16string out(length, u'\0');
    for (uint32_t i = 0; i < length; ++i) out[i] = char16_t(name[2 * i] | name[2 * i + 1] << 8);
    return out;
}

std::vector<MergeRun> ExtentRuns(NTFSProcessor* processor, const uint8_t* attribute) {
    std::vector<MergeRun> runs;
    RunlistReader reader(processor, attribute);
    uint32_t lcn, length;
    while (reader.Next(lcn, length)) runs.push_back({lcn, length});
    return runs;
}

}  // namespace

bool NTFSProcessor::IsSeparateSystemAttribute(uint32_t record, uint32_t type, const uint8_t* name,
                                              uint32_t nameLength) {
    if (record == kMftRecord) return type == kAttrBitmap && nameLength == 0;
    if (record == kLogFileRecord || record == kBitmapRecord) return type == kAttrData && nameLength == 0;
    if (record == kBadClusterRecord)
        return type == kAttrData && CompareAttrNames(kBadClusterName, 4, name, nameLength);
    return false;
}

void NTFSProcessor::BuildClusterSequence() {
    NtfsMergePlan& plan = merge;
    FileRecord record(this, false);
    // One attribute from VCN 0 on: its extents in VCN order, then its unit
    // states; a compressed or sparse one notes its new cluster count under
    // the record and id of its first extent.
    auto addAttribute = [&](uint8_t* first, uint32_t holder, const std::function<uint8_t*(uint32_t)>& extentAt) {
        const AttrHeader header = HeaderAt<AttrHeader>(first);
        const uint16_t flags = header.flags, id = header.id;
        plan.BeginAttribute(plan.PrepareCompressionTable(GetCompressionUnit(first, sectorsPerBlock)));
        uint32_t vcn = 0;
        for (uint8_t* extent = first; extent; extent = extentAt(vcn)) {
            if (!IsNonResident(extent)) RESIZER_INTERNAL(81, "non-resident attribute expected #1");
            const uint64_t highest = HighestVcn(extent);
            plan.AddExtentToSequence(LowestVcn(extent), highest, ExtentRuns(this, extent));
            if (highest + 1 <= vcn || highest + 1 > 0xFFFFFFFFu) break;
            vcn = uint32_t(highest + 1);
        }
        const uint32_t clusters = plan.MarkCompressionUnits();
        if (flags & kAttrSizedFlags) plan.NoteCompressedAttr(holder, id, clusters);
    };
    for (uint32_t n = 0; n < recordCount; ++n) {
        if (!pendingRecords.Test(n)) continue;
        record.Invalidate();
        record.Load(n);
        if (!record.InUse()) RESIZER_INTERNAL(80, "unused file record");
        if (record.BaseReference() != 0) continue;
        Attrlist attrs(record);
        if (attrs.HasList()) {
            uint8_t* list = record.FindAttr(kAttrList, 0, nullptr, 0);
            if (list && IsNonResident(list)) {
                plan.BeginAttribute(1);
                plan.AddExtentToSequence(LowestVcn(list), HighestVcn(list), ExtentRuns(this, list));
                plan.MarkCompressionUnits();
            }
            // The entries are copied first: loading an extension record
            // may not disturb the walk.
            const std::vector<uint8_t> entries(attrs.Entries(), attrs.Entries() + attrs.Length());
            for (uint32_t offset = 0; offset < entries.size();) {
                const uint8_t* entry = entries.data() + offset;
                const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
                offset += e.length;
                const uint8_t* name = entry + e.nameOffset;
                if (e.lowestVcn != 0 || (e.type == kAttrList && e.nameLength == 0) ||
                    IsSeparateSystemAttribute(n, e.type, name, e.nameLength))
                    continue;
                const std::u16string text = AttrName(name, e.nameLength);
                const char16_t* name16 = text.empty() ? nullptr : text.data();
                FileRecord* holder = nullptr;
                uint8_t* first = attrs.FindAttr(holder, e.type, 0, name16, e.nameLength);
                if (!first || !IsNonResident(first)) continue;
                addAttribute(first, holder->Number(), [&](uint32_t vcn) {
                    FileRecord* at = nullptr;
                    return attrs.FindAttr(at, e.type, vcn, name16, e.nameLength);
                });
            }
            continue;
        }
        for (uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
            if (!IsNonResident(a) || LowestVcn(a) != 0) continue;
            const AttrHeader header = HeaderAt<AttrHeader>(a);
            const uint8_t* name = a + header.nameOffset;
            if (IsSeparateSystemAttribute(n, header.type, name, header.nameLength)) continue;
            const std::u16string text = AttrName(name, header.nameLength);
            const char16_t* name16 = text.empty() ? nullptr : text.data();
            const uint32_t type = header.type, nameLength = header.nameLength;
            addAttribute(a, n, [&](uint32_t vcn) { return record.FindAttr(type, vcn, name16, nameLength); });
        }
    }
    plan.FinishSequence();
}

void NTFSProcessor::PlanMerge() {
    NTFSProcessor* target = recordSource;
    merge.Start(remap.mergeFactor, sectorsPerBlock, target->sectorsPerBlock, &remap.used, &blockBitmap);
    BuildClusterSequence();
    // The demand table only estimated the groups: the free clusters take
    // the difference, and a volume they cannot hold is refused here,
    // before anything is written.
    const uint64_t room = uint64_t(target->reqBlocks[0]) + target->freeBlocks;
    const uint32_t groups = merge.dataClusters;
    if (groups > room) RESIZER_THROW_KIND(FullCopyingRequired, 82, kErrResizeImpossible, "Resize impossible");
    target->freeBlocks = uint32_t(room - groups);
    target->reqBlocks[0] = groups;
    const uint32_t zone = target->blockCount - target->freeBlocks - groups;
    remap.dataOrdinals = groups;
    if (!disk || disk != target->disk) {
        // On another disk nothing is read back: the boot area's groups come
        // first, the MFT bitmap, the log and the cluster bitmap follow it,
        // the other groups after them.
        merge.SortGroups(bootClusters);
        merge.PlaceGroups(target->bootClusters, zone);
        return;
    }
    PlanOnSameDisk(zone);
}

NtfsMergePlan::Placement NTFSProcessor::MergePlacement(uint32_t zone) const {
    const NTFSProcessor* target = recordSource;
    NtfsMergePlan::Placement where;
    where.sourceStart = startSector;
    where.sourceClusters = blockCount;
    where.sourceBoot = bootClusters;
    where.targetStart = target->startSector;
    where.targetLength = target->fsSectors;
    where.targetBoot = target->bootClusters;
    where.targetClusters = target->blockCount;
    const uint64_t usedSectors = uint64_t(target->blockCount - target->freeBlocks) * target->sectorsPerBlock;
    where.room = target->keepStart || target->fsSectors <= usedSectors ? 0 : target->fsSectors - usedSectors - 1;
    where.zoneClusters = zone;
    return where;
}

// On the same disk the target's grid may move by a few sectors so that
// groups already where a target cluster would be stay there unread and
// unwritten; the others are placed around them and the system areas, in
// an order that reads the overlap early.  When the MFT's head or its
// mirror would then no longer be contiguous, the plan is made again
// without clusters left in place.
void NTFSProcessor::PlanOnSameDisk(uint32_t zone) {
    NTFSProcessor* target = recordSource;
    NtfsMergePlan::Placement where = MergePlacement(zone);
    const uint32_t shift = merge.ChooseExactShift(where);
    if (shift != kNone32) {
        const NtfsRemapPlan::TargetPlacement saved = TargetPlacementNow();
        const uint32_t groups = merge.dataClusters;
        const uint32_t clusterBytes = target->BlockBytes();
        target->startSector += shift;
        target->hiddenSectors += shift;
        target->sectorCount -= shift;
        target->fsSectors -= shift;
        target->blockCount =
            uint32_t(std::min<uint64_t>((target->fsSectors - 1) / target->sectorsPerBlock, 0xFFFFFF00u));
        const uint64_t system = uint64_t(target->logClusters) + BitmapClusters(recordCount, clusterBytes) +
                                BitmapClusters(target->blockCount, clusterBytes);
        if (uint64_t(groups) + system <= target->blockCount) {
            target->freeBlocks = uint32_t(target->blockCount - groups - system);
            where = MergePlacement(uint32_t(system));
            merge.MarkExactClusters(where);
            remap.dataOrdinals = merge.dataClusters;
            merge.BuildBlockMap(where);
            try {
                CheckMftContiguous();
                return;
            } catch (const FullCopyingRequired&) {
            }
        }
        RestoreTargetPlacement(saved);
        merge.Start(remap.mergeFactor, sectorsPerBlock, target->sectorsPerBlock, &remap.used, &blockBitmap);
        BuildClusterSequence();
        where = MergePlacement(zone);
    }
    remap.dataOrdinals = merge.dataClusters;
    merge.BuildBlockMap(where);
}

uint32_t NTFSProcessor::RemapMerged(uint32_t cluster) const { return merge.RankTarget(remap.used.Count(0, cluster)); }

uint32_t NTFSProcessor::OrdinalToBlockMerged(uint32_t ordinal) const {
    if (ordinal < remap.dataOrdinals) return merge.GroupPosition(ordinal);
    const uint32_t system = ordinal - remap.dataOrdinals;
    if (system >= merge.holeLength) RESIZER_INTERNAL(83, "invalid block after remap #3");
    return merge.holeStart + system;
}

void NTFSProcessor::SetMergedWriteRanges() {
    remap.zoneFillEnd = remap.writeZoneEnd = 0;
    if (!merge.blockMap.empty()) {
        remap.systemEnd = merge.targetUsed.Bits();
        return;
    }
    const uint32_t lastData = merge.dataClusters ? merge.GroupPosition(merge.dataClusters - 1) + 1 : 0;
    remap.systemEnd = std::max(merge.holeStart + merge.holeLength, lastData);
}

bool NTFSProcessor::RemapRunlistMerged(FileRecord& record, uint8_t* attribute, RunlistEncoder& encoder) {
    const NTFSProcessor* target = recordSource;
    NonResidentAttr extent = HeaderAt<NonResidentAttr>(attribute);
    const uint16_t flags = extent.header.flags;
    // A list moved as data keeps its entries' VCNs until they are rewritten after the move.
    if (extent.header.type == kAttrList && extent.header.nameLength == 0 && record.BaseReference() == 0)
        resizeRecords.Set(record.Number(), true);
    const std::vector<MergeRun> runs = ExtentRuns(this, attribute);
    NtfsMergePlan::Converted converted;
    if (!NtfsMergePlan::ConvertRuns(
            merge.k, extent.lowestVcn, extent.highestVcn, runs, [&](uint32_t lcn) { return RemapBlock(lcn); },
            [&](uint32_t lcn, uint32_t count) { encoder.Add(lcn, count); }, converted))
        return false;
    const uint64_t targetBytes = target->BlockBytes();
    extent.lowestVcn = converted.lowestVcn;
    extent.highestVcn = converted.highestVcn;
    extent.allocatedSize = (uint64_t(extent.allocatedSize) + targetBytes - 1) / targetBytes * targetBytes;
    if (extent.compressionUnit) {
        const uint32_t shift = Log2(merge.k);
        if (extent.compressionUnit > shift) {
            extent.compressionUnit = uint8_t(extent.compressionUnit - shift);
        } else {
            // Every unit now fills its target cluster: stored plain.
            extent.compressionUnit = 0;
            extent.header.flags = uint16_t(flags & ~kAttrCompressionMask);
        }
    }
    if (LowestVcn(attribute) == 0 && (flags & kAttrSizedFlags)) {
        uint64_t clusters = merge.CompressedAttrClusters(record.Number(), extent.header.id);
        if (clusters == kNone32) {
            // The part of the old compressed size beyond this extent's own clusters.
            uint64_t real = 0;
            for (const MergeRun& run : runs)
                if (run.lcn != kNone32) real += run.length;
            const uint64_t old = HeaderAt<Le64>(attribute + kCompressedSizeOffset) / BlockBytes();
            const uint64_t beyond = old > real ? old - real : 0;
            clusters = converted.realClusters + (beyond + merge.k - 1) / merge.k;
        }
        StoreAt(attribute + kCompressedSizeOffset, Le64::From(clusters * targetBytes));
    }
    StoreAt(attribute, extent);
    return true;
}

uint32_t NTFSProcessor::RankToCluster(uint32_t rank) {
    uint32_t cluster;
    if (rankCache.rank != kNone32 && rank > rankCache.rank)
        cluster = remap.used.FindNth(rankCache.cluster + 1, blockCount, rank - rankCache.rank - 1);
    else
        cluster = remap.used.FindNth(0, blockCount, rank);
    if (cluster == kNone32) RESIZER_INTERNAL(84, "invalid block in NTFSProcessor::RemapBlock");
    rankCache = {rank, cluster};
    return cluster;
}

void NTFSProcessor::FillGroupSlots(uint32_t first, uint32_t count, uint32_t* list) {
    const uint64_t firstSlot = uint64_t(first) * merge.k;
    for (uint64_t i = 0; i < uint64_t(count) * merge.k; ++i) {
        const uint32_t slot = merge.sequence[firstSlot + i];
        list[i] = slot >= NtfsMergePlan::kSlotRankBase ? RankToCluster(slot - NtfsMergePlan::kSlotRankBase) : kNone32;
    }
}

uint32_t NTFSProcessor::GroupsThatFit(uint32_t first, uint32_t room) const {
    uint32_t count = 0;
    while (first + count < merge.dataClusters) {
        const uint32_t span = merge.UnitSpan(first + count);
        if (count + span > room) break;
        count += span;
    }
    if (!count && first < merge.dataClusters) RESIZER_INTERNAL(85, "less data then gap size");
    return count;
}

uint32_t NTFSProcessor::MergedWriteGap() const {
    // The last group (in reading order) that reads each target cluster of
    // the overlap; a group may be written once every group up to that one
    // has been read.
    const NTFSProcessor* target = recordSource;
    const uint32_t k = merge.k, groups = merge.dataClusters;
    std::vector<uint32_t> reader(target->blockCount, kNone32);
    const uint64_t perCluster = sectorsPerBlock, targetPerCluster = target->sectorsPerBlock;
    uint32_t cluster = kNone32, rank = kNone32;
    for (uint64_t slot = 0; slot < merge.sequence.size(); ++slot) {
        if (merge.sequence[slot] < NtfsMergePlan::kSlotRankBase) continue;
        const uint32_t r = merge.sequence[slot] - NtfsMergePlan::kSlotRankBase;
        cluster = r == rank + 1 ? remap.used.FindNth(cluster + 1, blockCount, 0) : remap.used.FindNth(0, blockCount, r);
        rank = r;
        const uint64_t first = uint64_t(cluster) * perCluster + startSector, last = first + perCluster - 1;
        if (last < target->startSector) continue;
        const uint64_t from = first < target->startSector ? 0 : (first - target->startSector) / targetPerCluster;
        const uint64_t to = std::min<uint64_t>((last - target->startSector) / targetPerCluster + 1, target->blockCount);
        for (uint64_t t = from; t < to; ++t) reader[t] = uint32_t(slot / k);
    }
    uint32_t gap = 0;
    for (uint32_t m = 0; m < groups; ++m) {
        const uint32_t last = reader[Relocated(merge.GroupPosition(m))];
        if (last != kNone32 && last > m) gap = std::max(gap, last - m);
    }
    return gap;
}

void NTFSProcessor::CopyToLargerClusters() {
    NTFSProcessor* target = recordSource;
    const uint32_t k = merge.k, groups = merge.dataClusters;
    const uint32_t clusterBytes = BlockBytes(), targetBytes = target->BlockBytes();
    ChooseBootImage();
    // The hole slots cleared in place, and the clusters left in place that
    // went aside whole.
    uint64_t holeSlots = 0, aside = 0;
    merge.ForEachExactHoleRun([&](uint64_t, uint32_t count) { holeSlots += count; },
                              [&](uint32_t t) { return Relocated(t) != t; });
    merge.ForEachExactClusterWithHoles([&](uint32_t t, const Bitmap&) { aside += Relocated(t) != t; });
    resizeExpected += (uint64_t(groups) + aside) * target->sectorsPerBlock + holeSlots * sectorsPerBlock;
    target->expectedSectors = resizeExpected;
    target->progress.Start(resizeExpected, sectorSize);
    const uint32_t batch = std::max<uint32_t>(64, kBatchBytes / (targetBytes + 4 * k));
    rankCache = {kNone32, 0};
    const bool overlapping = disk && disk == target->disk && startSector < target->startSector + target->fsSectors &&
                             target->startSector < startSector + fsSectors;
    if (overlapping) {
        CopyOverSource(batch);
        ClearExactHoles();
        return;
    }
    SectorBuffer buffer(size_t(batch) * targetBytes, sectorSize, false);
    std::vector<uint32_t> list(size_t(batch) * k);
    ParallelBlockWriter writer(list.data(), batch, buffer.Data(), target, disk, k);
    uint64_t updated = 0;
    for (uint32_t g = 0; g < groups;) {
        ParallelBlockWriter::Job& job = writer.Current();
        // A unit over several target clusters is expanded whole: never split between batches.
        const uint32_t count = GroupsThatFit(g, job.capacity);
        FillGroupSlots(g, count, job.blocks);
        updated += ReadClusterList(job.blocks, count * k, job.buffer);
        merge.ExpandUnits(g, count, job.buffer, clusterBytes);
        ReplaceBootGroups(g, count, job.blocks, job.buffer);
        for (uint32_t i = 0; i < count; ++i) job.blocks[i] = merge.GroupPosition(g + i);
        writer.Write(count);
        g += count;
    }
    writer.Finish();
    target->writtenSectors += updated * recordSectors;
    ClearExactHoles();
}

// The clusters left in place keep their data; the slots that stand for
// holes held other clusters' data, read by now, and become zeros.  Those
// whose holes lie over clusters the old layout still reads went aside
// (ntfs_relocate.cpp): they are read where they are, their holes cleared
// in memory, and written to their runs; the rest are cleared in place.
void NTFSProcessor::ClearExactHoles() {
    NTFSProcessor* target = recordSource;
    if (!merge.exactClusters) return;
    const uint32_t k = merge.k, targetPer = target->sectorsPerBlock;
    const size_t targetBytes = target->BlockBytes(), slotBytes = size_t(sectorsPerBlock) * sectorSize;
    const uint32_t batch = std::max<uint32_t>(1, uint32_t(kBatchBytes / targetBytes));
    SectorBuffer buffer(size_t(batch) * targetBytes, sectorSize, false);
    std::vector<uint32_t> list;
    list.reserve(batch);
    auto flush = [&]() {
        target->WriteBlocks(list.data(), uint32_t(list.size()), buffer.Data());
        list.clear();
    };
    merge.ForEachExactClusterWithHoles([&](uint32_t t, const Bitmap& holes) {
        const uint32_t aside = Relocated(t);
        if (aside == t) return;
        uint8_t* at = buffer.Data() + list.size() * targetBytes;
        target->ReadSectors(uint64_t(t) * targetPer, targetPer, at);
        for (uint32_t i = 0; i < k; ++i)
            if (holes.Test(i)) std::memset(at + i * slotBytes, 0, slotBytes);
        list.push_back(aside);
        if (list.size() == batch) flush();
    });
    if (!list.empty()) flush();
    // A run goes on into the next cluster in place: up to 2k - 2 slots.
    SectorBuffer zeros(size_t(2) * targetPer * sectorSize, sectorSize, true);
    merge.ForEachExactHoleRun(
        [&](uint64_t slot, uint32_t count) {
            target->WriteSectors(slot * sectorsPerBlock, count * sectorsPerBlock, zeros.Data());
        },
        [&](uint32_t t) { return Relocated(t) != t; });
    target->progress.Advance(target->writtenSectors);
}

// Over the source itself: groups are read in order and each is written
// only after every group that still reads its target cluster, so the
// writes trail the reads by the gap; the last groups of a batch wait in
// front of the next one.
void NTFSProcessor::CopyOverSource(uint32_t batch) {
    NTFSProcessor* target = recordSource;
    const uint32_t k = merge.k, groups = merge.dataClusters;
    const uint32_t clusterBytes = BlockBytes(), targetBytes = target->BlockBytes();
    // The plan's gap, checked against the readers of the final places.
    const uint32_t gap = std::max(merge.gap, MergedWriteGap());
    if (uint64_t(gap) * targetBytes > kMaxGapBytes)
        RESIZER_THROW_KIND(FullCopyingRequired, 87, kErrResizeImpossible, "Resize impossible");
    const uint32_t capacity = std::max<uint32_t>(batch, gap + 64);
    SectorBuffer buffer(size_t(capacity) * targetBytes, sectorSize, false);
    std::vector<uint32_t> list(size_t(capacity) * k);
    uint64_t updated = 0;
    uint32_t base = 0, held = 0;   // the groups [base, base + held) wait in the buffer
    while (base + held < groups) {
        const uint32_t next = base + held;
        const uint32_t count = GroupsThatFit(next, capacity - held);
        uint8_t* at = buffer.Data() + size_t(held) * targetBytes;
        FillGroupSlots(next, count, list.data());
        updated += ReadClusterList(list.data(), count * k, at);
        merge.ExpandUnits(next, count, at, clusterBytes);
        ReplaceBootGroups(next, count, list.data(), at);
        held += count;
        const bool last = base + held == groups;
        const uint32_t ready = last ? held : held > gap ? held - gap : 0;
        if (!ready) RESIZER_INTERNAL(86, "less data then gap size");
        for (uint32_t i = 0; i < ready; ++i) list[i] = Relocated(merge.GroupPosition(base + i));
        // In place, the new boot area keeps back what lies over the old layout.
        if (relocation.from.empty()) target->WriteBlocks(list.data(), ready, buffer.Data());
        else WriteBlocksBesideOldLayout(list.data(), ready, buffer.Data());
        std::memmove(buffer.Data(), buffer.Data() + size_t(ready) * targetBytes, size_t(held - ready) * targetBytes);
        base += ready;
        held -= ready;
    }
    target->writtenSectors += updated * recordSectors;
}

// The scan's totals count index blocks of two sectors and more; those of
// one sector that the index pass after the move writes again are counted
// here, before anything is written: every block in use but the first, and
// the first when it has children.
uint64_t NTFSProcessor::SingleSectorIndexSectors() {
    const NTFSProcessor* target = recordSource;
    uint64_t sectors = 0;
    FileRecord record(this, false);
    SectorBuffer block(sectorSize, sectorSize, false);
    for (uint32_t n = 0; n < recordCount; ++n) {
        if (!resizeRecords.Test(n)) continue;
        record.Invalidate();
        record.Load(n);
        Attrlist attrs(record);
        attrs.EnumAttrs(kAttrIndexRoot, [&](uint8_t* root, Attrlist& list) {
            IndexShape shape;
            CheckIndexRoot(root, &shape);
            const bool large = root[ValueOffset(root) + kIndexRootHeader + kIndexHeaderFlags] & 1;
            const uint32_t units = shape.blockBytes / IndexVcnUnit(shape.blockBytes, target->BlockBytes());
            if (shape.blockBytes != sectorSize || !large || units == shape.units) return;
            const AttrHeader header = HeaderAt<AttrHeader>(root);
            const std::u16string name = AttrName(root + header.nameOffset, header.nameLength);
            StoredRunlist blocks;
            const uint64_t count =
                LoadAttrRunlist(blocks, list, kAttrIndexAllocation, name.data(), header.nameLength) / sectorSize;
            if (count <= 1 || count > 0xFFFFFFFFu) return;
            Bitmap inUse;
            ReadAttrBitmap(inUse, uint32_t(count), true, list, kAttrBitmap, name.data(), header.nameLength,
                           RESIZER_RECORD(88, kErrIndexCorrupted, "Index corrupted"));
            sectors += CountBits(inUse.Data(), 1, uint32_t(count));
            if (!inUse.Test(0)) return;
            TransferRunlistItem(false, block.Data(), blocks, 0, 1);
            if (!UnpatchRecord(block.Data(), kIndexBlockUsa, sectorSize)) ThrowIndexCorrupted();
            if (CheckIndexHeader(block.Data() + kIndexBlockHeader, sectorSize - kIndexBlockHeader, shape.units)) ++sectors;
        });
    }
    return sectors;
}

}  // namespace resizer
