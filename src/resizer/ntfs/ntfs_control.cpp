// Loads the metadata a resize works from and cross-checks it. ReadControlStructures drives the
// rest: the system files come first, since the MFT run list built there serves later record reads,
// then the cluster bitmap, then a quick estimate, cached figures or a scan of the MFT. The scan
// compares both bitmaps with the records and sums cluster demand into reqBlocks. Structures that a
// resize rebuilds are afterwards taken out of blockBitmap and reqBlocks together, so that the two
// still agree. Marked clusters that no run list claims are tolerated and flagged, while a claimed
// cluster left unmarked raises an exception.
#define WZT_SOURCE_ID 0x00F70406
// Reading and proving the control structures: the system files, the MFT
// bitmap, the cluster bitmap against the run lists of every file, the
// cluster-demand table and the totals.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// The unnamed data at VCN 0, non-resident and without flags, or null.
const uint8_t* PlainData(Attrlist& attrs) {
    FileRecord* holder = nullptr;
    const uint8_t* data = attrs.FindAttr(holder, kAttrData, 0, nullptr, 0);
    return data && IsNonResident(data) && AttrFlags(data) == 0 ? data : nullptr;
}

}  // namespace

// Bootstraps in a fixed order: record 0 by its boot sector address, from it the size and run list
// of the MFT, and then the other system records through that list.
void NTFSProcessor::ReadSystemFiles() {
    // Slots that write (finalize, label) read the system files again on a
    // processor that has read them already: the MFT's run list is rebuilt.
    mftRunlist.Clear();
    FileRecord record(this, false);
    const uint32_t recordBytes = RecordBytes();
    {
        // The run list does not exist yet: record 0 is read where the boot sector says.
        SectorBuffer head(recordBytes, sectorSize, false);
        ReadSectors(uint64_t(mftLcn) * sectorsPerBlock, recordSectors, head.Data());
        record.Load(kMftRecord, head.Data());
    }
    if (!record.InUse() || record.BaseReference() != 0) ThrowRecordCorrupted();
    const uint8_t* data = record.FindAttr(kAttrData, 0, nullptr, 0);
    if (!data || !IsNonResident(data) || AttrFlags(data) != 0) ThrowRecordCorrupted();
    // The size must be a whole number of records, cover the reserved ones and give a count that
    // fits 32 bits, because recordCount and record numbers are 32-bit.
    const uint64_t mftBytes = DataSize(data);
    if (mftBytes % recordBytes || mftBytes / recordBytes < kReservedRecords || mftBytes / recordBytes > 0xFFFFFFFFu)
        ThrowRecordCorrupted();
    recordCount = uint32_t(mftBytes / recordBytes);

    Attrlist mftAttrs(record);
    FileRecord* holder = nullptr;
    // The search through the attribute list has to end at the very attribute found directly in
    // record 0; otherwise the list and the record contradict each other.
    if (mftAttrs.FindAttr(holder, kAttrData, 0, nullptr, 0) != data)
        RESIZER_THROW(5, kErrAttributeListCorrupted, "Attribute list corrupted");
    uint32_t vcn = 0;
    // Each extent is looked up by the VCN at which the one before it stopped, so a gap between
    // extents ends the walk early and shows up in the length check after the loop.
    for (const uint8_t* extent = data; extent;) {
        if (!IsNonResident(extent)) ThrowRecordCorrupted();
        RunlistReader runs(this, extent);
        const uint32_t before = vcn;
        uint32_t lcn, length;
        while (runs.Next(lcn, length)) {
            if (lcn == kNone32) ThrowRunlistCorrupted();
            if (vcn == 0) {
                // Counts the records at the head of the MFT that lie in its first run, at most 16.
                // With 8-sector clusters and 2-sector records, a first run of 3 clusters gives 12.
                // A result of 0 means that not even record 0 fits in the run.
                mftHeadRecords = uint32_t(std::min<uint64_t>(16, uint64_t(length) * sectorsPerBlock / recordSectors));
                if (lcn != mftLcn || mftHeadRecords == 0) ThrowRecordCorrupted();
            }
            mftRunlist.Add(vcn, lcn, length);
            vcn += length;
        }
        // An extent without runs leaves vcn where it was, and the next lookup would return the
        // same extent forever.
        if (vcn == before) break;
        extent = mftAttrs.FindAttr(holder, kAttrData, vcn, nullptr, 0);
    }
    // The runs must cover the record count, rounded up to clusters: 101 records of 2 sectors need
    // 202 sectors, which is 26 clusters of 8 sectors.
    if (vcn < (uint64_t(recordCount) * recordSectors + sectorsPerBlock - 1) / sectorsPerBlock) ThrowRecordCorrupted();

    // $MFTMirr holds the first records in one run at the boot sector's place.
    record.Load(kMirrorRecord);
    {
        Attrlist attrs(record);
        const uint8_t* mirror = PlainData(attrs);
        if (!mirror || DataSize(mirror) % recordBytes) ThrowRecordCorrupted();
        const uint64_t mirrored = DataSize(mirror) / recordBytes;
        if (mirrored < 1 || mirrored > recordCount) ThrowRecordCorrupted();
        mirrRecordCount = uint32_t(mirrored);
        RunlistReader runs(this, mirror);
        uint32_t lcn, length;
        // The first run alone must hold the whole mirror. Four 2-sector records on 8-sector
        // clusters give 7 / 8 = 0, so a length of 1 is enough; a fifth record gives 9 / 8 = 1 and
        // requires 2.
        if (!runs.Next(lcn, length) || lcn != mirrLcn ||
            length <= (uint64_t(mirrRecordCount) * recordSectors - 1) / sectorsPerBlock)
            ThrowRecordCorrupted();
    }

    record.Load(kBootRecord);
    {
        Attrlist attrs(record);
        const uint8_t* boot = PlainData(attrs);
        if (!boot || DataSize(boot) < sectorSize) ThrowRecordCorrupted();
        // The cap keeps the cluster count computed below within 32 bits, whatever size the record
        // claims.
        const uint64_t bytes = std::min<uint64_t>(DataSize(boot), 0x80000000u);
        RunlistReader runs(this, boot);
        uint32_t lcn, length;
        if (!runs.Next(lcn, length) || lcn != 0) ThrowRecordCorrupted();
        // Takes the smaller of the first run and the data size in clusters: 8192 bytes on
        // 4096-byte clusters give 8191 / 4096 + 1 = 2. Later runs are not counted.
        bootClusters = uint32_t(std::min<uint64_t>(length, (bytes - 1) / BlockBytes() + 1));
    }

    record.Load(kVolumeRecord);
    {
        Attrlist attrs(record);
        FileRecord* nameHolder = nullptr;
        const uint8_t* name = attrs.FindAttr(nameHolder, kAttrVolumeName, 0, nullptr, 0);
        if (name && !IsNonResident(name)) {
            const uint32_t units = std::min<uint32_t>(ValueLength(name) / 2, kMaxLabelUnits);
            if (units > 0) {
                // The whole label is replaced: a shorter name must not keep
                // the tail of a longer one read before.
                std::fill(volumeLabel, volumeLabel + kLabelUnits, u'\0');
                const uint8_t* value = name + ValueOffset(name);
                for (uint32_t i = 0; i < units; ++i) volumeLabel[i] = char16_t(HeaderAt<Le16>(value + 2 * i));
            }
        }
        FileRecord* infoHolder = nullptr;
        const uint8_t* info = attrs.FindAttr(infoHolder, kAttrVolumeInformation, 0, nullptr, 0);
        // Bit 0 of the volume flags is the NTFS dirty flag. A missing or too short attribute
        // counts as no check scheduled.
        checkScheduled = info && !IsNonResident(info) && ValueLength(info) >= kVolumeInfoMinimum &&
                         (info[ValueOffset(info) + kVolumeFlagsOffset] & 1) != 0;
    }
}

void NTFSProcessor::ReadMftBitmap() {
    FileRecord record(this, false);
    record.Load(kMftRecord);
    Attrlist attrs(record);
    ReadAttrBitmap(mftBitmap, recordCount, false, attrs, kAttrBitmap, nullptr, 0,
                   RESIZER_RECORD(6, kErrMftBitmapCorrupted, "MFT bitmap corrupted"));
    // The reserved records must be marked as used without exception. A bitmap shorter than that
    // range fails too, because its count cannot reach the required number.
    if (CountBits(mftBitmap.Data(), 0, std::min<uint32_t>(kReservedRecords, mftBitmap.Bits())) != kReservedRecords)
        ThrowMftBitmapCorrupted();
}

// Follows the attribute from extent to extent, takes its demand off the eight reqBlocks entries
// and, unless keep is set, clears its clusters in blockBitmap. The result is the number of
// clusters taken off entry 0; an attribute that does not exist gives 0.
uint32_t NTFSProcessor::ExcludeAttrBlocks(Attrlist& file, bool keep, uint32_t type, const char16_t* name,
                                          uint32_t nameLength) {
    const uint32_t before = reqBlocks[0];
    uint32_t vcn = 0;
    for (;;) {
        FileRecord* holder = nullptr;
        const uint8_t* extent = file.FindAttr(holder, type, vcn, name, nameLength);
        if (!extent) break;
        if (!IsNonResident(extent)) ThrowRecordCorrupted();
        CountingRunlist runs(this, extent);
        const uint32_t start = vcn;
        uint32_t lcn, length;
        while (runs.Next(lcn, length)) {
            vcn += length;
            // A hole advances the VCN but owns no cluster, so there is nothing to clear for it.
            if (lcn != kNone32 && !keep) blockBitmap.SetRange(lcn, lcn + length, false);
        }
        for (uint32_t i = 0; i < 8; ++i) reqBlocks[i] -= runs.ReqBlocks(i);
        if (vcn == start) break;
    }
    // Only the difference matters, so the result is right even when reqBlocks has not been filled
    // yet, as on the cached path.
    return before - reqBlocks[0];
}

// Tells whether a resize has to touch this record: cluster numbers, attribute lists and index
// roots depend on the layout. File names matter for the log and the cluster bitmap alone, whose
// data is rebuilt; BaseRecord makes this hold for their extension records too. The record must be
// in use.
bool NTFSProcessor::RecordNeedsUpdate(FileRecord& record) {
    for (const uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        const uint32_t type = AttrType(a);
        const bool unnamed = HeaderAt<AttrHeader>(a).nameLength == 0;
        if (IsNonResident(a) || (type == kAttrList && unnamed) || type == kAttrIndexRoot) return true;
        if (type == kAttrFileName && unnamed) {
            const uint32_t base = record.BaseRecord();
            if (base == kLogFileRecord || base == kBitmapRecord) return true;
        }
    }
    return false;
}

void NTFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* cached) {
    const bool quick = mode & 1;
    ReadSystemFiles();
    {
        FileRecord record(this, false);
        record.Load(kBitmapRecord);
        Attrlist attrs(record);
        ReadAttrBitmap(blockBitmap, blockCount, false, attrs, kAttrData, nullptr, 0,
                       RESIZER_RECORD(7, kErrBlockBitmapCorrupted, "Block bitmap corrupted"));
    }
    // The free and minimum figures describe the volume as it stands, so they are taken before the
    // steps below clear clusters from blockBitmap.
    const uint32_t used = CountBits(blockBitmap.Data(), 0, std::min(blockBitmap.Bits(), blockCount));
    freeBlocks = blockCount - used;
    minimumSectors = uint64_t(sectorsPerBlock) * CountUsedAndTail(blockBitmap);

    const uint8_t* cachedData = cached ? cached->kindData : nullptr;
    // Cached figures do not tell which clusters are unowned, and a filter changes what counts as
    // used, so both cases need a fresh scan.
    const bool useCache = !quick && cached && !(cached->conditionFlags & kUnownedClusters) && !filterActive;
    if (quick) {
        std::fill(reqBlocks, reqBlocks + 8, used);
    } else {
        ReadMftBitmap();
        // Starts with the records marked in use; the scan then drops those that need no update. On
        // the cached path nothing is dropped.
        pendingRecords.Assign(mftBitmap);
        if (!useCache) {
            FullScan(cached);
        } else {
            directoriesCount = uint32_t(cached->directoriesCount);
            filesCount = uint32_t(cached->filesCount);
            extraNameCount = uint32_t(cached->kindValues[0]);
            totalFileBytes = cached->totalFileBytes;
            badBlocks = uint32_t(cached->badBlockCount);
            freeRecordCount = uint32_t(cached->freeInodeCount);
            // Repeats what the scan does with the backup boot sector: its cluster in the middle of
            // the volume is marked but belongs to no run list, so it must leave the bitmap or the
            // count check below fails.
            if (cachedData[kMidBackupBootOffset]) {
                if (!blockBitmap.Test(blockCount / 2))
                    RESIZER_INTERNAL(8, "backup boot sector is not marked as used");
                blockBitmap.Set(blockCount / 2, false);
                midBackupBoot = 1;
            }
        }
    }

    // The system files' own structures are rebuilt by a resize, never copied.
    FileRecord record(this, false);
    auto exclude = [&](uint32_t number, bool keep, uint32_t type, const char16_t* name, uint32_t nameLength) {
        record.Load(number);
        Attrlist attrs(record);
        return ExcludeAttrBlocks(attrs, keep, type, name, nameLength);
    };
    // A quick read keeps these clusters marked in blockBitmap, yet their demand still comes off
    // reqBlocks.
    exclude(kMftRecord, quick, kAttrBitmap, nullptr, 0);
    logClusters = exclude(kLogFileRecord, quick, kAttrData, nullptr, 0);
    exclude(kBitmapRecord, quick, kAttrData, nullptr, 0);
    badBlocks = exclude(kBadClusterRecord, false, kAttrData, kBadClusterName, 4);   // even in quick mode

    // The cached table already has the exclusions above taken off. Loading it before them would
    // subtract them twice.
    if (useCache) {
        for (uint32_t i = 0; i < 8; ++i) reqBlocks[i] = uint32_t(HeaderAt<Le64>(cachedData + 8 * i));
    }
    // After a scan that was given cached information, the cached totals also replace what the scan
    // added up itself.
    if (useCache || haveCachedTotals) {
        for (uint32_t i = 0; i < 7; ++i) workTotals[i] = HeaderAt<Le64>(cachedData + kWorkTotalsOffset + 8 * i);
    }
    // Two independent counts meet here: the clusters left in the bitmap and the demand at index 0.
    // This must come before the excluded files are cleared, which changes the bitmap but not the
    // table.
    if (!quick && CountBits(blockBitmap.Data(), 0, std::min(blockBitmap.Bits(), blockCount)) != reqBlocks[0])
        RESIZER_INTERNAL(9, "ReqBlocks miscalculated");

    // Excluded files leave the copy while the demand table keeps room for them.
    const std::vector<uint64_t> excluded = BuildExcludedFileList();
    if (!excluded.empty()) {
        // ExcludeAttrBlocks lowers reqBlocks as it clears clusters, so the table is saved here and
        // put back after the loop.
        uint32_t kept[8];
        std::copy(reqBlocks, reqBlocks + 8, kept);
        for (uint64_t reference : excluded) {
            record.Load(GetRecordNumber(reference));
            record.CheckReference(reference);
            Attrlist attrs(record);
            // Compressed, sparse and resident files stay in the copy.
            if (PlainData(attrs)) ExcludeAttrBlocks(attrs, false, kAttrData, nullptr, 0);
        }
        std::copy(kept, kept + 8, reqBlocks);
    }
}

// Returns the end of a batch of records starting at n that one read can fetch, and sets sector to
// its start. If record n does not lie whole in one run, sector becomes kNone64 and the batch is
// that record alone.
uint32_t NTFSProcessor::MftBatch(uint32_t n, uint32_t limit, uint64_t& sector) {
    const uint32_t recordsPerCluster = std::max<uint32_t>(1, sectorsPerBlock / recordSectors);
    const uint32_t clustersPerRecord = std::max<uint32_t>(1, recordSectors / sectorsPerBlock);
    const uint64_t vcn = uint64_t(n) * clustersPerRecord / recordsPerCluster;
    uint32_t left = 0;
    const uint32_t lcn = vcn > 0xFFFFFFFFu ? kNone32 : mftRunlist.Lookup(uint32_t(vcn), left);
    // The first record that no longer lies whole in this run. With 4 records per cluster, n = 6 is
    // in VCN 1, and 2 clusters left give (1 + 2) * 4 = 12. With 2 clusters per record, n = 3
    // starts at VCN 6, and 1 cluster left gives 7 / 2 = 3, so the record is split.
    const uint64_t runEnd = (vcn + left) / clustersPerRecord * recordsPerCluster;
    if (runEnd <= n || lcn == kNone32) {
        sector = kNone64;
        return n + 1;
    }
    sector = uint64_t(lcn) * sectorsPerBlock + uint64_t(n % recordsPerCluster) * recordSectors;
    return uint32_t(std::min<uint64_t>({uint64_t(n) + std::max<uint32_t>(limit, 1), runEnd, recordCount}));
}

// Visits the MFT record by record, collecting claimed clusters in referenced, then checks the
// index blocks and finally compares the claims with the cluster bitmap.
void NTFSProcessor::FullScan(const PartitionInfo* cached) {
    haveCachedTotals = cached != nullptr;
    directoriesCount = 0;
    // The number of sectors that hold 4096 bytes, rounded up: 8 for 512-byte sectors, 1 for
    // 4096-byte ones.
    indexBlockSectors = 4095 / sectorSize + 1;
    indexQueue.reserve(kIndexQueueEntries);
    // The clusters the run lists claim, as runs: a few bytes per extent.
    RunSet referenced;
    referenced.Init(blockCount);

    // Reads up to 256 KiB at once, which is 256 records of 1024 bytes, and at least one record
    // when records are very large.
    const uint32_t batchRecords = std::max<uint32_t>(1, 0x40000 / recordSectors / sectorSize);
    const uint32_t recordBytes = RecordBytes();
    SectorBuffer batch(size_t(batchRecords) * recordBytes, sectorSize, false);
    FileRecord record(this, false);

    for (uint32_t n = 0; n < recordCount;) {
        uint64_t sector = 0;
        const uint32_t first = n, end = MftBatch(n, batchRecords, sector);
        const bool alone = sector == kNone64;
        if (!alone) ReadSectors(sector, (end - n) * recordSectors, batch.Data());
        for (; n < end; ++n) {
            // A record split over two runs is gathered by the record transfer.
            ScanRecord(record, n, alone ? nullptr : batch.Data() + size_t(n - first) * recordBytes, referenced);
        }
    }

    CheckIndexBlocks();
    std::vector<IndexQueueEntry>().swap(indexQueue);   // the queue lives only during the scan

    // $Bitmap against what the run lists claim, in cluster order: a claimed
    // cluster must be marked, a marked one that nobody claims is cleared.
    const uint32_t marked = std::min(blockBitmap.Bits(), blockCount);
    // Clears the marked clusters of a gap between claimed runs. With a filter active, files left
    // out have not claimed their clusters, so leftovers are expected and raise no flag.
    auto unowned = [&](uint32_t from, uint32_t to) {
        to = std::min(to, marked);
        if (from >= to || CountBits(blockBitmap.Data(), from, to) == 0) return;
        for (uint32_t x = from; x < to; ++x) {
            if (!blockBitmap.Test(x)) continue;
            blockBitmap.Set(x, false);
            if (filterActive) continue;
            if (x == blockCount / 2) midBackupBoot = 1;
            else conditionFlags |= kUnownedClusters;
        }
    };
    uint32_t at = 0, first = 0, end = 0;
    while (referenced.NextRun(at, &first, &end)) {
        unowned(at, first);
        if (end > marked || CountBits(blockBitmap.Data(), first, end) != end - first) ThrowBlockBitmapCorrupted();
        at = end;
    }
    unowned(at, blockCount);
}

// Checks one slot against the MFT bitmap, counts it and claims its clusters. Files outside the
// filter are unmarked in mftBitmap and return before their runs are claimed.
void NTFSProcessor::ScanRecord(FileRecord& record, uint32_t n, const uint8_t* slice, RunSet& referenced) {
    try {
        // Load returns at once for a number it already holds, so the record is invalidated first
        // to make sure the slice is really read.
        record.Invalidate();
        record.Load(n, slice);
    } catch (const NoFileRecordMagic&) {
        // A slot without a valid record is acceptable as long as the bitmap calls it free.
        if (mftBitmap.Test(n)) throw;
        ++freeRecordCount;
        return;
    }
    if (!record.InUse()) {
        if (mftBitmap.Test(n)) ThrowMftBitmapCorrupted();
        ++freeRecordCount;
        return;
    }
    if (!mftBitmap.Test(n)) ThrowMftBitmapCorrupted();
    if (record.BaseReference() == 0) {
        if (filterActive && !filterRecords.Test(n)) {
            mftBitmap.Set(n, false);
            return;
        }
        Attrlist attrs(record);
        workTotals[6] += attrs.ListSectors();
        // Remembers the count before CheckFileName raises it. A regular file keeps all its counted
        // names but one, so three names add 2; for directories and system files the old count is
        // restored.
        uint32_t names = extraNameCount;
        attrs.EnumAttrs(kAttrFileName, [&](uint8_t* a, Attrlist&) { CheckFileName(a, n); });
        if (record.IsDirectory()) {
            if (n >= kReservedRecords || n == kRootRecord) ++directoriesCount;
        } else if (n >= kReservedRecords && extraNameCount != names) {
            ++filesCount;
            names = extraNameCount - 1;
            attrs.EnumAttrs(kAttrData, [&](uint8_t* a, Attrlist& list) { AddDataSize(a, list); });
        }
        extraNameCount = names;
        attrs.EnumAttrs(kAttrIndexRoot, [&](uint8_t* a, Attrlist& list) { CheckIndexTree(a, list); });
        if (filterActive) NoteFilteredIndexes(attrs);
    } else {
        // An extension record shares the fate of its base record under the filter, and its base
        // must itself be marked in use.
        const uint32_t base = GetRecordNumber(record.BaseReference());
        if (filterActive && !filterRecords.Test(base)) {
            mftBitmap.Set(n, false);
            return;
        }
        if (!mftBitmap.Test(base)) RESIZER_THROW(10, kErrInvalidFileReference, "Invalid file reference");
    }
    // A record with a non-resident attribute always needs an update, so returning here skips no
    // run list.
    if (!RecordNeedsUpdate(record)) {
        pendingRecords.Set(n, false);
        return;
    }
    for (const uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        if (!IsNonResident(a)) continue;
        if (LowestVcn(a) == 0 && GetCompressionUnit(a, sectorsPerBlock) == 0) conditionFlags |= kUnsupportedCompression;
        CountingRunlist runs(this, a);
        const uint64_t clusters = ClaimRuns(runs, referenced);   // two files may not claim a cluster
        // The runs must cover exactly the VCN range in the header: 16 to 31 is 16 clusters. An
        // empty extent has a highest VCN one below its lowest, which gives 0.
        if (clusters != HighestVcn(a) - LowestVcn(a) + 1) ThrowRunlistCorrupted();
        for (uint32_t i = 0; i < 8; ++i) reqBlocks[i] += runs.ReqBlocks(i);
    }
}

}  // namespace resizer
