#define WZT_SOURCE_ID 0x00F70430
// The records of a resized NTFS volume: every run list goes through the one
// remap function, the three system files whose size follows the volume
// (the MFT bitmap, the log and the cluster bitmap) get their new sizes and
// places, and the bad-cluster stream becomes one hole over the new volume.
// The pending records are tried once before anything moves, so a record
// that cannot be rewritten stops the resize while the volume is untouched.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// A file-name value carries the allocated size at 40 and the data size at 48.
constexpr uint32_t kFileNameAllocatedOffset = 40;
constexpr uint32_t kFileNameDataOffset = 48;
constexpr uint32_t kFileNameMinimum = 66;

}  // namespace

bool NTFSProcessor::UpdateFileRecord(FileRecord& record, uint32_t* dropped) {
    if (!record.InUse()) RESIZER_INTERNAL(40, "attempt to update unused FILE record");
    if (dropped) *dropped = 0;
    const NTFSProcessor* target = recordSource;
    const uint32_t base = record.BaseRecord();
    if (filterActive && !IsSelected(base)) {
        // A file the filter leaves out: freed, its contents kept, its
        // sequence number moved on so that old references no longer match.
        FreeRecord(record);
        return true;
    }
    const uint64_t clusterBytes = target->BlockBytes();
    const uint64_t mftBitmapClusters = BitmapClusters(recordCount, uint32_t(clusterBytes));

    // The new sizes of the size-dependent system streams.
    uint64_t specialSize = 0, specialAllocated = 0, specialLastVcn = 0;
    if (base == kLogFileRecord) {
        specialSize = specialAllocated = uint64_t(target->logClusters) * clusterBytes;
        specialLastVcn = target->logClusters - 1;
    } else if (base == kMftRecord || base == kBitmapRecord) {
        const uint64_t bits = base == kMftRecord ? recordCount : target->blockCount;
        specialSize = ((bits + 63) >> 6) << 3;
        specialLastVcn = (specialSize - 1) / clusterBytes;
        specialAllocated = (specialLastVcn + 1) * clusterBytes;
    }
    const bool sizedSystemFile = base == kLogFileRecord || base == kMftRecord || base == kBitmapRecord;

    const bool rescaled = remap.splitFactor != 1 || remap.mergeFactor != 1;
    bool changed = false;
    RunlistEncoder encoder(record.MayExpand() ? 0xFFFFFFFFu : RecordBytes());
    for (uint8_t *a = record.Atributes(), *next; AttrType(a) != kAttrEnd; a = next) {
        next = a + AttrLength(a);
        const AttrHeader header = HeaderAt<AttrHeader>(a);
        const uint32_t type = header.type;
        const bool unnamed = header.nameLength == 0;
        if (!IsNonResident(a)) {
            if (type == kAttrFileName && unnamed && (base == kLogFileRecord || base == kBitmapRecord)) {
                if (ValueLength(a) < kFileNameMinimum)
                    RESIZER_THROW(41, kErrFileRecordCorrupted, "File record corrupted");
                uint8_t* value = a + ValueOffset(a);
                StoreAt(value + kFileNameAllocatedOffset, Le64::From(specialAllocated));
                StoreAt(value + kFileNameDataOffset, Le64::From(specialSize));
                changed = true;
            }
            // Entries of files left out leave a small directory root here;
            // a root with blocks below it is rebuilt after the move.
            if (filterActive && type == kAttrIndexRoot &&
                CompareAttrNames(kDirectoryIndexName, 4, a + header.nameOffset, header.nameLength))
                changed |= PruneIndexRoot(record, a);
            // VCNs stored in values count clusters of the old size.
            if (rescaled && type == kAttrList && unnamed)
                changed |= RescaleAttrlistEntries(a + ValueOffset(a), ValueLength(a));
            if (rescaled && type == kAttrIndexRoot) changed |= RescaleIndexRoot(record, a);
            continue;
        }
        NonResidentAttr extent = HeaderAt<NonResidentAttr>(a);
        const bool special = sizedSystemFile && unnamed &&
                             (base == kMftRecord ? type == kAttrBitmap : type == kAttrData);
        const bool badClusters = base == kBadClusterRecord && type == kAttrData &&
                                 CompareAttrNames(kBadClusterName, 4, a + header.nameOffset, header.nameLength);
        encoder.Reset();
        if (special || badClusters) {
            // A system stream continued in another record cannot be rebuilt
            // here; a rebuild of the whole file drops the continuation (its
            // first extent takes the whole new run list).
            if (extent.lowestVcn != 0) {
                if (!dropped) RESIZER_THROW_KIND(FullCopyingRequired, 42, kErrResizeImpossible, "Resize impossible");
                next = record.ResizeAttr(a, 0, false);
                ++*dropped;
                changed = true;
                continue;
            }
            if (special) {
                extent.dataSize = extent.initializedSize = specialSize;
                extent.allocatedSize = specialAllocated;
                extent.highestVcn = specialLastVcn;
                // The system areas follow the data: MFT bitmap, log, cluster bitmap.
                uint64_t ordinal = remap.dataOrdinals;
                if (base != kMftRecord) ordinal += mftBitmapClusters;
                if (base == kBitmapRecord) ordinal += target->logClusters;
                for (uint64_t v = 0; v <= specialLastVcn; ++v)
                    encoder.Add(Relocated(OrdinalToBlock(uint32_t(ordinal + v))), 1);
            } else {
                // No bad clusters are known on the new volume: one hole over all of it.
                const uint64_t clusters = target->blockCount;
                extent.allocatedSize = extent.dataSize = clusters * clusterBytes;
                extent.initializedSize = 0;
                extent.highestVcn = clusters - 1;
                encoder.Add(kNone32, target->blockCount);
            }
        } else if (remap.mergeFactor != 1) {
            // An extent inside one partial group has no cluster of its own:
            // it cannot be dropped here.
            if (!RemapRunlistMerged(record, a, encoder))
                RESIZER_THROW_KIND(FullCopyingRequired, 46, kErrResizeImpossible, "Resize impossible");
            extent = HeaderAt<NonResidentAttr>(a);
        } else {
            if (remap.mergeFactor != 1)
                RESIZER_THROW_KIND(FullCopyingRequired, 43, kErrResizeImpossible, "Resize impossible");
            // Smaller clusters: each source cluster becomes `factor` target
            // clusters, and so do the VCNs and the compression unit.
            const uint32_t factor = remap.splitFactor;
            bool moved = factor != 1;
            if (moved) {
                if (type == kAttrList && unnamed && record.BaseReference() == 0)
                    resizeRecords.Set(record.Number(), true);
                extent.lowestVcn = extent.lowestVcn * factor;
                extent.highestVcn = (extent.highestVcn + 1) * factor - 1;
                if (extent.compressionUnit) extent.compressionUnit = uint8_t(extent.compressionUnit + Log2(factor));
            }
            RunlistReader runs(this, a);
            uint32_t lcn, length;
            while (runs.Next(lcn, length)) {
                if (lcn == kNone32) {
                    for (uint64_t left = uint64_t(length) * factor; left;) {
                        const uint32_t hole = uint32_t(std::min<uint64_t>(left, 0x80000000u));
                        encoder.Add(kNone32, hole);
                        left -= hole;
                    }
                    continue;
                }
                for (uint64_t s = uint64_t(lcn) * factor, end = s + uint64_t(length) * factor; s < end;) {
                    uint32_t to;
                    const uint32_t n = RemapSpan(uint32_t(s), uint32_t(std::min<uint64_t>(end - s, kNone32)), to);
                    moved |= to != s;
                    encoder.Add(to, n);
                    s += n;
                }
            }
            if (!moved) continue;   // the bytes stay exactly as they were
        }
        changed = true;
        const uint32_t encoded = encoder.Flush();
        const uint32_t pairsOffset = extent.pairsOffset;
        StoreAt(a, extent);
        a = record.ResizeAttr(a, pairsOffset + encoded, false);
        std::memcpy(a + pairsOffset, encoder.Data(), encoded);
        std::memset(a + pairsOffset + encoded, 0, AttrLength(a) - pairsOffset - encoded);
        next = a + AttrLength(a);
    }
    return changed;
}

void NTFSProcessor::MarkSpecialFiles(Bitmap& bitmap) {
    bitmap.Resize(recordCount);
    bitmap.SetRange(0, recordCount, true);
    FileRecord record(this, false);
    for (uint32_t number : {kMftRecord, kLogFileRecord, kBitmapRecord, kBadClusterRecord}) {
        bitmap.Set(number, false);
        record.Invalidate();
        record.Load(number);
        Attrlist attrs(record);
        if (!attrs.HasList()) continue;
        const uint8_t* entries = attrs.Entries();
        for (uint32_t offset = 0; offset < attrs.Length();) {
            const AttrListEntry entry = HeaderAt<AttrListEntry>(entries + offset);
            const uint32_t named = GetRecordNumber(entry.reference);
            if (named >= recordCount || !mftBitmap.Test(named))
                RESIZER_THROW(44, kErrInvalidFileReference, "Invalid file reference");
            bitmap.Set(named, false);
            offset += entry.length;
        }
    }
}

void NTFSProcessor::UpdatePendingRecords(Bitmap& handled, Bitmap* other) {
    SetBitmapWriteRanges();
    FileRecord record(this, false);
    Bitmap rebuilt;
    rebuilt.Resize(recordCount);
    for (uint32_t i = 0; i < recordCount; ++i) {
        if (!pendingRecords.Test(i)) continue;
        // A record the filter leaves out is freed when it is written.
        if (filterActive && !mftBitmap.Test(i)) continue;
        if (handled.Test(i)) {
            if (other) pendingRecords.Set(i, false);
            continue;
        }
        record.Invalidate();
        record.Load(i);
        const uint32_t base = record.BaseRecord();
        if (base >= recordCount || !mftBitmap.Test(base))
            RESIZER_THROW(45, kErrInvalidFileReference, "Invalid file reference");
        if (rebuilt.Test(base)) RESIZER_THROW(46, kErrAttributeListCorrupted, "Attribute list corrupted");
        if (!RecordNeedsUpdate(record)) {
            pendingRecords.Set(i, false);
            if (other) other->Set(i, false);
            continue;
        }
        // Tried on a copy: the record is written later, from the new place
        // of its clusters.  A file that no longer fits its records is laid
        // out afresh over more records (the MFT mirror's files, the log
        // and the volume file excepted: those stop the plan).
        try {
            if (!UpdateFileRecord(record)) pendingRecords.Set(i, false);
        } catch (const FullCopyingRequired&) {
            if (base >= kMirrorRecord && base <= kVolumeRecord) throw;
            rebuilt.Set(base, true);
            RebuildFile(base == i ? record.Reference() : record.BaseReference());
            if (pendingRecords.Test(i)) RESIZER_THROW(47, kErrAttributeListCorrupted, "Attribute list corrupted");
        }
    }
}

}  // namespace resizer
