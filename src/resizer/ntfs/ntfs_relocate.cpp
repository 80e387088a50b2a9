#define WZT_SOURCE_ID 0x00F70432
// A cluster-size change over the source rewrites the MFT records (their run
// lists in the new units), the index blocks (their VCNs) and the attribute
// lists that name later extents, and writes the MFT bitmap, the log, the
// cluster bitmap and the mirror afresh.  Rewritten where they are, they would cut
// the old layout off its files long before the boot sector names the new
// one; so each of them goes aside instead, in one run of target clusters
// that the source does not use (its log, bitmaps and bad clusters count as
// used) and the new layout leaves free.  The placement itself stays: the
// relocation maps a structure's target clusters to the run, the remap
// answers with the run for every one of its clusters (the run lists, the
// new MFT run list and the copy follow), and the new cluster bitmap frees
// the clusters of the placement and takes the run.  The records the move
// passes through memory are rewritten on the way into the new MFT; the
// index blocks and lists are rescaled there afterwards.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_index_layout.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// A structure that moves aside: its runs of source clusters in VCN order,
// or (the system areas, written afresh) its target clusters themselves.
struct AsideStructure {
    std::vector<std::pair<uint32_t, uint32_t>> runs;   // (LCN, length)
    uint64_t clusters = 0;
    std::vector<uint32_t> places;
    void Add(uint32_t lcn, uint32_t length) {
        runs.emplace_back(lcn, length);
        clusters += length;
    }
};

}  // namespace

void NTFSProcessor::UndoRelocation() {
    relocation.from.clear();
    relocation.to.clear();
    relocation.taken.clear();
    relocation.subClusters.clear();
    relocation.moving.Resize(0);
    relocation.bootRuns.clear();
    relocation.bootData.clear();
    relocation.bootTemplate.clear();
}

void NTFSProcessor::WriteBlocksBesideOldLayout(const uint32_t* list, uint32_t count, const uint8_t* data) {
    NTFSProcessor* target = recordSource;
    const uint32_t perCluster = target->sectorsPerBlock;
    const size_t clusterBytes = target->BlockBytes();
    for (uint32_t i = 0; i < count;) {
        const uint32_t t = list[i];
        if (t >= target->bootClusters) {
            uint32_t run = 1;
            while (i + run < count && list[i + run] == t + run && list[i + run] >= target->bootClusters) ++run;
            target->WriteBlocks(list + i, run, data + size_t(i) * clusterBytes);
            i += run;
            continue;
        }
        // A cluster of the boot area: its sectors up to the first one over
        // what the old layout reads now, the rest at the end.
        const uint64_t first = uint64_t(t) * perCluster;
        uint32_t kept = 0;
        while (kept < perCluster && FreeInSource(first + kept, 1)) ++kept;
        const uint8_t* at = data + size_t(i) * clusterBytes;
        if (t == 0) relocation.bootTemplate.assign(at, at + target->sectorSize);
        if (kept) target->WriteSectors(first, kept, at);
        // Never the boot sector: the commit writes it.
        const uint32_t from = t == 0 ? std::max<uint32_t>(kept, 1) : kept;
        if (from < perCluster) {
            relocation.bootRuns.emplace_back(first + from, perCluster - from);
            relocation.bootData.insert(relocation.bootData.end(), at + size_t(from) * target->sectorSize,
                                       at + clusterBytes);
        }
        // The boot sector kept back counts as written with the commit.
        if (t == 0 && kept == 0) target->writtenSectors += 1;
        ++i;
    }
    target->progress.Advance(target->writtenSectors);
}

void NTFSProcessor::WriteDeferredBootArea() {
    NTFSProcessor* target = recordSource;
    size_t offset = 0;
    for (const auto& run : relocation.bootRuns) {
        const size_t bytes = size_t(run.second) * target->sectorSize;
        SectorBuffer sectors(bytes, target->sectorSize, false);
        std::memcpy(sectors.Data(), relocation.bootData.data() + offset, bytes);
        target->WriteSectors(run.first, run.second, sectors.Data());
        offset += bytes;
    }
    relocation.bootRuns.clear();
    relocation.bootData.clear();
    target->progress.Advance(target->writtenSectors);
}

uint32_t NTFSProcessor::Relocated(uint32_t block) const {
    if (relocation.from.empty()) return block;
    const auto at = std::lower_bound(relocation.from.begin(), relocation.from.end(), block);
    if (at == relocation.from.end() || *at != block) return block;
    return relocation.to[size_t(at - relocation.from.begin())];
}

bool NTFSProcessor::PlannedTargetUsed(uint64_t t) const {
    const NTFSProcessor* target = recordSource;
    if (t >= target->blockCount) return true;   // the padding past the last cluster
    const uint32_t toSource = remap.zoneStart - target->remap.zoneStart;
    // toSource wraps when the target starts before the source: the sum is
    // a sub-cluster only in 32 bits, taken before the division.
    if (t >= remap.zoneFillEnd && t < remap.writeZoneEnd)
        return blockBitmap.Test(uint32_t(t + toSource) / remap.splitFactor);
    // Larger clusters over the source leave free clusters between the
    // places handed out.
    if (t < merge.targetUsed.Bits()) return merge.targetUsed.Test(uint32_t(t));
    return t < remap.systemEnd;
}

bool NTFSProcessor::OverOldLayout(const Bitmap& old, uint32_t t) const {
    const NTFSProcessor* target = recordSource;
    const uint64_t first = target->startSector + uint64_t(t) * target->sectorsPerBlock;
    const uint64_t last = first + target->sectorsPerBlock - 1;
    // Before the source's start, or over its backup boot sector.
    if (first < startSector || last >= startSector + fsSectors - 1) return true;
    const uint64_t low = (first - startSector) / sectorsPerBlock;
    const uint64_t high = std::min<uint64_t>((last - startSector) / sectorsPerBlock, uint64_t(blockCount) - 1);
    for (uint64_t c = low; c <= high; ++c)
        if (old.Test(uint32_t(c))) return true;
    return false;
}

bool NTFSProcessor::ReadOldLayoutClusters(Bitmap& old) {
    {
        FileRecord record(this, false);
        record.Load(kBitmapRecord);
        Attrlist attrs(record);
        ReadAttrBitmap(old, blockCount, false, attrs, kAttrData, nullptr, 0,
                       RESIZER_RECORD(1, kErrBlockBitmapCorrupted, "Block bitmap corrupted"));
    }
    if (old.Bits() < blockCount) return false;
    for (uint32_t c = 0; c < blockCount; c += 64) {
        uint64_t word = blockBitmap.Bits64(c);
        if (blockCount - c < 64) word &= (uint64_t(1) << (blockCount - c)) - 1;
        old.OrBits64(c, word);
    }
    if (midBackupBoot) old.Set(blockCount / 2, true);
    return true;
}

bool NTFSProcessor::PlanRelocation() {
    UndoRelocation();
    NTFSProcessor* target = recordSource;
    const uint32_t factor = remap.splitFactor, k = remap.mergeFactor;
    if (filterActive || (factor == 1 && k == 1) || !disk || disk != target->disk) return false;
    if (startSector >= target->startSector + target->fsSectors || target->startSector >= startSector + fsSectors)
        return false;
    SetBitmapWriteRanges();

    Bitmap old;
    if (!ReadOldLayoutClusters(old)) return false;
    FileRecord record(this, false);

    // Target clusters free for the runs: inside the source's clusters, over
    // none the old layout reads, and left free by the placement.
    const uint32_t targetPer = target->sectorsPerBlock;
    Bitmap room;
    room.Resize(target->blockCount);
    for (uint32_t t = 0; t < target->blockCount; ++t) {
        const uint64_t first = target->startSector + uint64_t(t) * targetPer, last = first + targetPer - 1;
        if (first < startSector) continue;
        const uint64_t low = (first - startSector) / sectorsPerBlock, high = (last - startSector) / sectorsPerBlock;
        if (high >= blockCount) break;
        bool free = !PlannedTargetUsed(t);
        for (uint64_t c = low; c <= high && free; ++c) free = !old.Test(uint32_t(c));
        if (free) room.Set(t, true);
    }

    // The structures: the MFT first, the system areas, the mirror, then the
    // lists and the index blocks whose VCNs change, in record order.
    std::vector<AsideStructure> structures(1);
    for (uint32_t i = 0; i < mftRunlist.Count(); ++i) {
        if (mftRunlist.RunLcn(i) == kNone32) return false;
        structures[0].Add(mftRunlist.RunLcn(i), mftRunlist.RunLength(i));
    }
    const uint32_t sourceBytes = BlockBytes(), targetBytes = target->BlockBytes();
    // The MFT bitmap, the log and the cluster bitmap, when their places
    // hold clusters the old layout uses: they could only follow the boot
    // sector there.
    {
        const uint64_t total = BitmapClusters(recordCount, targetBytes) + target->logClusters +
                               BitmapClusters(target->blockCount, targetBytes);
        AsideStructure s;
        bool apart = true;
        for (uint64_t z = 0; z < total; ++z) {
            const uint32_t t = OrdinalToBlock(uint32_t(remap.dataOrdinals + z));
            s.places.push_back(t);
            if (!FreeInSource(uint64_t(t) * targetPer, targetPer)) apart = false;
        }
        if (!apart) structures.push_back(std::move(s));
    }
    // The mirror, so that it too is written before the boot sector.
    {
        record.Invalidate();
        record.Load(kMirrorRecord);
        Attrlist attrs(record);
        StoredRunlist mirror;
        LoadAttrRunlist(mirror, attrs, kAttrData, nullptr, 0);
        AsideStructure s;
        for (uint32_t i = 0; i < mirror.Count(); ++i) s.Add(mirror.RunLcn(i), mirror.RunLength(i));
        if (s.clusters) structures.push_back(std::move(s));
    }
    // The records are read a batch at a time, as the scan reads them.
    const uint32_t batchRecords = std::max<uint32_t>(1, 0x40000 / recordSectors / sectorSize);
    SectorBuffer batch(size_t(batchRecords) * RecordBytes(), sectorSize, false);
    uint32_t batchFirst = 0, batchEnd = 0;
    uint64_t batchSector = kNone64;
    for (uint32_t n = 0; n < recordCount; ++n) {
        if (n >= batchEnd) {
            batchFirst = n;
            batchEnd = MftBatch(n, batchRecords, batchSector);
            if (batchSector != kNone64) ReadSectors(batchSector, (batchEnd - n) * recordSectors, batch.Data());
        }
        if (!mftBitmap.Test(n)) continue;
        record.Invalidate();
        record.Load(n, batchSector == kNone64 ? nullptr : batch.Data() + size_t(n - batchFirst) * RecordBytes());
        if (!record.InUse() || record.BaseReference() != 0) continue;
        Attrlist attrs(record);
        if (attrs.HasList() && attrs.ListSectors() != 0) {
            FileRecord* holder = nullptr;
            const uint8_t* list = attrs.FindAttr(holder, kAttrList, 0, nullptr, 0);
            if (list && IsNonResident(list)) {
                AsideStructure s;
                RunlistReader runs(this, list);
                uint32_t lcn, length;
                bool whole = true;
                while (runs.Next(lcn, length)) {
                    if (lcn == kNone32) whole = false;
                    s.Add(lcn, length);
                }
                if (whole && s.clusters) structures.push_back(std::move(s));
            }
        }
        attrs.EnumAttrs(kAttrIndexRoot, [&](uint8_t* root, Attrlist& list) {
            IndexShape shape;
            CheckIndexRoot(root, &shape);
            const uint8_t* value = root + ValueOffset(root);
            if (!(value[kIndexRootHeader + kIndexHeaderFlags] & 1)) return;
            const uint32_t oldCode = shape.blockBytes / IndexVcnUnit(shape.blockBytes, sourceBytes);
            const uint32_t newCode = shape.blockBytes / IndexVcnUnit(shape.blockBytes, targetBytes);
            if (oldCode == newCode) return;
            const std::u16string name = AttrName(root);
            StoredRunlist blocks;
            const uint64_t size = LoadAttrRunlist(blocks, list, kAttrIndexAllocation, name.data(), uint32_t(name.size()));
            if (size / shape.blockBytes <= 1) return;
            AsideStructure s;
            for (uint32_t i = 0; i < blocks.Count(); ++i) s.Add(blocks.RunLcn(i), blocks.RunLength(i));
            structures.push_back(std::move(s));
        });
    }

    // Each structure's target clusters in the placement, in VCN order, and
    // a run for them; next fit, once around.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;   // (placement, run)
    Bitmap claimed;
    claimed.Resize(target->blockCount);
    uint32_t cursor = 0;
    auto findRun = [&](uint32_t length) -> uint32_t {
        for (int pass = 0; pass < 2; ++pass) {
            uint32_t count = 0;
            for (uint32_t t = pass ? 0 : cursor; t < target->blockCount; ++t) {
                count = room.Test(t) ? count + 1 : 0;
                if (count == length) return t + 1 - length;
                if (pass && t >= cursor + length) break;
            }
        }
        return kNone32;
    };
    for (size_t i = 0; i < structures.size(); ++i) {
        const AsideStructure& s = structures[i];
        const uint64_t count = !s.places.empty() ? s.places.size()
                               : k > 1           ? (s.clusters + k - 1) / k
                                                 : s.clusters * factor;
        if (count == 0 || count > target->blockCount) {
            if (i == 0) return false;
            continue;
        }
        // The source cluster at VCN v.
        size_t run = 0;
        uint64_t runVcn = 0;
        auto lcnAt = [&](uint64_t v) {
            while (v >= runVcn + s.runs[run].second) runVcn += s.runs[run++].second;
            return uint32_t(s.runs[run].first + (v - runVcn));
        };
        std::vector<uint32_t> places, subs;
        bool fits = true;
        for (uint64_t j = 0; j < count && fits; ++j) {
            uint32_t t;
            if (!s.places.empty()) {
                t = s.places[j];
            } else if (k > 1) {
                t = RemapBlock(lcnAt(j * k));
                for (uint64_t v = j * k + 1; v < std::min<uint64_t>((j + 1) * k, s.clusters) && fits; ++v)
                    fits = RemapBlock(lcnAt(v)) == t;
                // A group left where it is is never copied.
                if (merge.IsExact(t)) fits = false;
            } else {
                const uint32_t sub = lcnAt(j / factor) * factor + uint32_t(j % factor);
                t = RemapBlock(sub);
                subs.push_back(sub);
            }
            if (!PlannedTargetUsed(t) || claimed.Test(t)) {
                fits = false;
            } else {
                claimed.Set(t, true);
                places.push_back(t);
            }
        }
        const uint32_t first = fits ? findRun(uint32_t(count)) : kNone32;
        if (first == kNone32) {
            // Into larger clusters an MFT that could go aside but finds no
            // run would be rewritten over the old one: refused instead.
            if (i == 0 && fits && k > 1)
                RESIZER_THROW_KIND(FullCopyingRequired, 2, kErrResizeImpossible, "Resize impossible");
            for (uint32_t t : places) claimed.Set(t, false);
            if (i == 0) return false;
            continue;
        }
        room.SetRange(first, first + uint32_t(count), false);
        cursor = first + uint32_t(count);
        for (uint32_t j = 0; j < count; ++j) pairs.emplace_back(places[j], first + j);
        relocation.subClusters.insert(relocation.subClusters.end(), subs.begin(), subs.end());
    }

    // Into larger clusters, the groups of file data that the placement puts
    // over clusters the old layout reads go aside too, one target cluster
    // each, into the room left, in the order they are read (a file's groups
    // stay together as far as the room's runs allow).  Written there, none
    // of them touches the old layout before the boot sector; a volume whose
    // room cannot take them all is refused before anything is written.
    if (k > 1) {
        uint32_t next = cursor;
        bool wrapped = false;
        auto nextRoom = [&]() -> uint32_t {
            for (;;) {
                while (next < target->blockCount && !room.Test(next)) ++next;
                if (next < target->blockCount) return next++;
                if (wrapped) return kNone32;
                wrapped = true;
                next = 0;
            }
        };
        for (uint32_t m = 0; m < merge.dataClusters; ++m) {
            const uint32_t t = merge.GroupPosition(m);
            if (t < target->bootClusters || claimed.Test(t) || merge.IsExact(t) || !OverOldLayout(old, t)) continue;
            const uint32_t aside = nextRoom();
            if (aside == kNone32)
                RESIZER_THROW_KIND(FullCopyingRequired, 1, kErrResizeImpossible, "Resize impossible");
            room.Set(aside, false);
            claimed.Set(t, true);
            pairs.emplace_back(t, aside);
        }
        // A cluster left in place stays unread and unwritten, but its hole
        // slots must read as zeros in the new layout; where one of them lies
        // over a cluster the old layout reads (another file's data between
        // a sparse file's), clearing it there would cut that file off the
        // old layout.  Such a cluster goes aside as a whole instead, its data
        // read where it is and its holes cleared in memory, into the same
        // room and under the same refusal.
        const uint64_t slotSectors = sectorsPerBlock;
        merge.ForEachExactClusterWithHoles([&](uint32_t t, const Bitmap& holes) {
            bool over = false;
            for (uint32_t i = 0; i < k && !over; ++i) {
                if (!holes.Test(i)) continue;
                const uint64_t first = target->startSector + (uint64_t(t) * k + i) * slotSectors;
                const uint64_t last = first + slotSectors - 1;
                if (first < startSector) {
                    over = true;
                    break;
                }
                const uint64_t low = (first - startSector) / sectorsPerBlock;
                const uint64_t high = std::min<uint64_t>((last - startSector) / sectorsPerBlock, uint64_t(blockCount) - 1);
                for (uint64_t c = low; c <= high && !over; ++c) over = old.Test(uint32_t(c));
            }
            if (!over || claimed.Test(t)) return;
            const uint32_t aside = nextRoom();
            if (aside == kNone32) RESIZER_THROW_KIND(FullCopyingRequired, 3, kErrResizeImpossible, "Resize impossible");
            room.Set(aside, false);
            claimed.Set(t, true);
            pairs.emplace_back(t, aside);
        });
    }

    std::sort(pairs.begin(), pairs.end());
    for (const auto& p : pairs) {
        relocation.from.push_back(p.first);
        relocation.to.push_back(p.second);
    }
    relocation.taken = relocation.to;
    std::sort(relocation.taken.begin(), relocation.taken.end());
    if (!relocation.subClusters.empty()) {
        relocation.moving.Resize(blockCount * factor);
        for (uint32_t sub : relocation.subClusters) relocation.moving.Set(sub, true);
    }
    return true;
}

}  // namespace resizer
