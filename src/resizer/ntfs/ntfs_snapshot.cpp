// Gathers file counts, space needs and block ownership while the volume stays in use, checking
// records and both bitmaps against each other. The main loop serves reported changes first and
// otherwise reads the next unhandled item from disk, so a record may come before or after the
// bitmap cluster describing it. Whichever comes second makes the comparison, through recordStates
// for the MFT bitmap and blockBitmap for the cluster bitmap. processedItems numbers the work as
// records, then MFT-bitmap clusters, then cluster-bitmap clusters.
#define WZT_SOURCE_ID 0x00F7040B
// Reading the control structures of a volume in use through a snapshot:
// every MFT record, MFT-bitmap cluster and cluster-bitmap cluster is one
// work item, handled once, either when the snapshot reports that it is
// about to change or, in disk order, when nothing is reported.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// A record's state while the snapshot is read.
enum RecordState : uint32_t {
    // Not proof by itself that the MFT bitmap calls the record free: processedItems tells whether
    // that bitmap cluster has been read.
    kStateFree = 0,
    kStateUncountedFile = 1,   // a file's base record whose names are not counted yet
    // At least one name has been found and the file is in filesCount, so further names are extra
    // ones.
    kStateCountedFile = 2,
    kStateInUse = 3,           // directories, reserved records, records known from the MFT bitmap
};

}  // namespace

// Loads the runs of a bitmap attribute and throws the given error if it is too small for its bits.
// With 4096-byte clusters, 100000 bits need 12500 bytes and 4 clusters. The list comes back
// sorted, ready for ReverseLookup.
void NTFSProcessor::LoadBitmapRunlist(StoredRunlist& list, FileRecord& record, uint32_t type, uint32_t bits,
                                      Common::ErrorRecord* error) {
    if (bits == 0) RESIZER_INTERNAL(1, "zero count in LoadBitmapRunlist");
    Attrlist attrs(record);
    const uint64_t dataSize = LoadAttrRunlist(list, attrs, type, nullptr, 0);
    const uint64_t clusterBits = uint64_t(8) * BlockBytes();
    if (dataSize < (uint64_t(bits) + 7) / 8 || list.Clusters() < (bits + clusterBits - 1) / clusterBits)
        throw Error(error);
    list.StartSorting();
}

// Handles count records from firstReference on, taken from buffer or, when that is null, loaded by
// number. baseCheck marks the nested call for the base of an extension record: there the full
// reference must match, and bad input is an error of the volume rather than an internal one.
void NTFSProcessor::SnapshotCheckRecords(uint64_t firstReference, bool baseCheck, const uint8_t* buffer,
                                         uint32_t count) {
    const uint32_t first = GetRecordNumber(firstReference);
    if (uint64_t(first) + count > recordCount) {
        if (baseCheck) RESIZER_THROW(2, kErrInvalidFileReference, "Invalid file reference");
        RESIZER_INTERNAL(3, "invalid record number for snapshot check");
    }
    // No record of the range may be done on entry, so callers cut their range at the first one
    // handled.
    if (FindNthSetBit(processedItems.Data(), first, first + count, 0) != kNone32) {
        if (baseCheck) RESIZER_THROW(4, kErrInvalidFileReference, "Invalid file reference");
        RESIZER_INTERNAL(5, "file record already processed");
    }
    const uint32_t recordBytes = RecordBytes();
    const uint64_t bitsPerCluster = uint64_t(8) * BlockBytes();
    FileRecord record(this, false);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t n = first + i;
        if (processedItems.Test(n)) continue;   // a base record an earlier extension pulled in
        processedItems.Set(n, true);
        try {
            record.Invalidate();
            record.Load(n, buffer ? buffer + size_t(i) * recordBytes : nullptr);
        } catch (const NoFileRecordMagic&) {
            // Without a valid signature the record can only pass as free, so it is an error if the
            // MFT bitmap has already called it used or an extension refers to it.
            if (baseCheck || recordStates.Get(n) != kStateFree) throw;
            ++freeRecordCount;
            continue;
        }
        if (!baseCheck) {
            if (!record.InUse()) {
                if (recordStates.Get(n) != kStateFree) ThrowMftBitmapCorrupted();
                ++freeRecordCount;
                continue;
            }
        } else {
            if (i != 0) RESIZER_INTERNAL(6, "inconsistent check parameters");
            record.CheckReference(firstReference);
            // A base may not have a base of its own, which keeps the recursion one level deep.
            if (record.BaseReference() != 0) RESIZER_THROW(7, kErrInvalidFileReference, "Invalid file reference");
        }
        // Tests the bitmap cluster that holds bit n: with 4096-byte clusters there are 32768 bits
        // in each, so record 40000 belongs to item recordCount + 1. If that cluster is still
        // unread, the state set here is what it will be compared with.
        if (processedItems.Test(uint32_t(recordCount + n / bitsPerCluster))) {
            if (recordStates.Get(n) == kStateFree) ThrowMftBitmapCorrupted();
        } else {
            recordStates.Set(n, kStateInUse);
        }
        uint32_t base = n;
        if (record.BaseReference() == 0) {
            if (record.IsDirectory()) {
                // Of the reserved records only the root counts as a directory; the other reserved
                // ones keep kStateInUse and enter neither count.
                if (n >= kReservedRecords || n == kRootRecord) ++directoriesCount;
            } else if (n >= kReservedRecords) {
                recordStates.Set(n, kStateUncountedFile);
            }
        } else {
            base = GetRecordNumber(record.BaseReference());
            if (base >= recordCount) RESIZER_THROW(8, kErrInvalidFileReference, "Invalid file reference");
            // The base goes first, so that its state is known before this record's names and data
            // are added to the file. If it lies in the same buffer, its bytes are used from there.
            if (!processedItems.Test(base)) {
                const uint8_t* baseBytes =
                    buffer && base >= first && base < first + count ? buffer + size_t(base - first) * recordBytes : nullptr;
                SnapshotCheckRecords(record.BaseReference(), true, baseBytes, 1);
            }
        }
        const uint32_t state = recordStates.Get(base);
        // Remembered so that the code after the loop can tell whether this record contributed
        // names, or take them back.
        const uint32_t names = extraNameCount;
        for (const uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
            const uint32_t type = AttrType(a);
            if (type == kAttrFileName) CheckFileName(a, base);
            if (type == kAttrData && state != kStateInUse) AddDataSize(a);
            if (type == kAttrIndexRoot) (void)CheckIndexRoot(a);
            if (!IsNonResident(a)) continue;
            // Looked at only in the piece that starts at VCN 0; later pieces of a split attribute
            // are passed over.
            if (LowestVcn(a) == 0 && GetCompressionUnit(a, sectorsPerBlock) == 0) conditionFlags |= kUnsupportedCompression;
            CountingRunlist runs(this, a);
            const uint64_t clusters = ClaimRuns(runs, blockBitmap);
            // The runs must cover the attribute's VCN range exactly, with neither a gap nor a
            // surplus.
            if (clusters != HighestVcn(a) - LowestVcn(a) + 1) ThrowRecordCorrupted();
            const AttrHeader header = HeaderAt<AttrHeader>(a);
            const bool unnamed = header.nameLength == 0;
            // Both bitmaps, the log and the bad-cluster list are kept out of reqBlocks; the last
            // two have totals of their own. Testing base rather than n also catches pieces held in
            // extension records.
            if (base == kMftRecord && type == kAttrBitmap && unnamed) continue;
            if (base == kLogFileRecord && type == kAttrData && unnamed) {
                logClusters += runs.ReqBlocks(0);
                continue;
            }
            if (base == kBitmapRecord && type == kAttrData && unnamed) continue;
            if (base == kBadClusterRecord && type == kAttrData &&
                CompareAttrNames(kBadClusterName, 4, a + header.nameOffset, header.nameLength)) {
                badBlocks += runs.ReqBlocks(0);
                continue;
            }
            for (uint32_t k = 0; k < 8; ++k) reqBlocks[k] += runs.ReqBlocks(k);
        }
        // Names of directories and reserved records do not count. For a file the first record with
        // names turns one of them into the file itself: three counted names add 2 to
        // extraNameCount and 1 to filesCount, and a fourth found in a later extension adds 1 more.
        if (state == kStateInUse) {
            extraNameCount = names;
        } else if (state == kStateUncountedFile && extraNameCount != names) {
            recordStates.Set(base, kStateCountedFile);
            --extraNameCount;
            ++filesCount;
        }
    }
}

// For records already read, the bit must agree with the state found; for the others it is stored,
// and SnapshotCheckRecords compares it when the record's turn comes. Bits past recordCount in the
// last cluster are ignored.
void NTFSProcessor::SnapshotMftBitmapCluster(uint32_t cluster, const uint8_t* data) {
    const uint64_t bitsPerCluster = uint64_t(8) * BlockBytes();
    const uint64_t from = cluster * bitsPerCluster;
    const uint64_t to = std::min<uint64_t>(from + bitsPerCluster, recordCount);
    for (uint64_t r = from; r < to; ++r) {
        const bool used = data[(r - from) / 8] >> ((r - from) % 8) & 1;
        if (processedItems.Test(uint32_t(r))) {
            if ((recordStates.Get(uint32_t(r)) != kStateFree) != used) ThrowMftBitmapCorrupted();
        } else {
            recordStates.Set(uint32_t(r), used ? kStateInUse : kStateFree);
        }
    }
}

// Free blocks are set in the same bitmap as blocks claimed by files. When all is read, a bit still
// clear is therefore a block marked used that no record claims.
void NTFSProcessor::SnapshotBlockBitmapCluster(uint32_t cluster, const uint8_t* data) {
    const uint64_t bitsPerCluster = uint64_t(8) * BlockBytes();
    const uint64_t from = cluster * bitsPerCluster;
    const uint64_t to = std::min<uint64_t>(from + bitsPerCluster, blockCount);
    for (uint64_t x = from; x < to; ++x) {
        if (data[(x - from) / 8] >> ((x - from) % 8) & 1) continue;
        if (blockBitmap.Test(uint32_t(x))) ThrowBlockBitmapCorrupted();   // free, yet a file claims it
        blockBitmap.Set(uint32_t(x), true);
        ++freeBlocks;
    }
}

void NTFSProcessor::ReadControlStructuresOnSnapshot() {
    ReadSystemFiles();
    const uint32_t perCluster = sectorsPerBlock;
    // With 8-sector clusters and 2-sector records these are 4 and 0; with 1-sector clusters they
    // are 1 and 2.
    const uint32_t recordsPerCluster = std::max<uint32_t>(1, perCluster / recordSectors);
    const uint32_t clustersPerRecord = recordSectors / perCluster;   // 0: records smaller than a cluster
    const uint32_t clusterBytes = BlockBytes();
    const uint64_t bitsPerCluster = uint64_t(8) * clusterBytes;

    StoredRunlist mftBitmapRuns, blockBitmapRuns;
    {
        // Used first as the map of areas for the snapshot, with recordsPerCluster bits to a
        // cluster, and only later resized to track work items. Marking all three lists in it also
        // refuses an MFT and bitmaps that overlap.
        processedItems.Resize(uint32_t(std::min<uint64_t>(uint64_t(blockCount) * recordsPerCluster, 0xFFFFFFFFu)));
        mftRunlist.MarkInBitmap(processedItems, recordsPerCluster);
        FileRecord record(this, false);
        record.Load(kMftRecord);
        LoadBitmapRunlist(mftBitmapRuns, record, kAttrBitmap, recordCount,
                          RESIZER_RECORD(9, kErrMftBitmapCorrupted, "MFT bitmap corrupted"));
        record.Load(kBitmapRecord);
        LoadBitmapRunlist(blockBitmapRuns, record, kAttrData, blockCount,
                          RESIZER_RECORD(10, kErrBlockBitmapCorrupted, "Block bitmap corrupted"));
        mftBitmapRuns.MarkInBitmap(processedItems, recordsPerCluster);
        blockBitmapRuns.MarkInBitmap(processedItems, recordsPerCluster);
        FlushDisk();
        CreateSnapshot(false, 0, perCluster / recordsPerCluster, processedItems);
    }

    const uint32_t mftBitmapClusters = uint32_t((recordCount + bitsPerCluster - 1) / bitsPerCluster);
    const uint32_t blockBitmapClusters = uint32_t((blockCount + bitsPerCluster - 1) / bitsPerCluster);
    const uint64_t items = uint64_t(recordCount) + mftBitmapClusters + blockBitmapClusters;
    // Item numbers are 32-bit bitmap positions, so the total must fit.
    if (items > 0xFFFFFFFFu) ThrowRecordCorrupted();
    processedItems.Resize(uint32_t(items));
    // Needed by ReverseLookup, which maps a changed cluster back to its record.
    mftRunlist.StartSorting();
    blockBitmap.Resize(blockCount);
    recordStates.Init(recordCount, 3);
    directoriesCount = 0;
    // 256 KiB, or a single cluster if that is larger: 64 clusters of 4096 bytes.
    const uint32_t bufferClusters = std::max<uint32_t>(1, 0x40000 / clusterBytes);
    SectorBuffer buffer(size_t(bufferClusters) * clusterBytes, sectorSize, false);
    const uint32_t bitmapBase = recordCount, blockBase = recordCount + mftBitmapClusters;

    // Reads the bitmap clusters [j, j + n) of one bitmap at `lcn` and accounts for them.
    auto bitmapClusters = [&](bool mft, uint32_t j, uint32_t n, uint32_t lcn) {
        ReadSectors(uint64_t(lcn) * perCluster, n * perCluster, buffer.Data());
        for (uint32_t k = 0; k < n; ++k) {
            processedItems.Set((mft ? bitmapBase : blockBase) + j + k, true);
            if (mft) SnapshotMftBitmapCluster(j + k, buffer.Data() + size_t(k) * clusterBytes);
            else SnapshotBlockBitmapCluster(j + k, buffer.Data() + size_t(k) * clusterBytes);
        }
    };

    // Each path ends by asking for changes again, so at most one batch is read from disk between
    // two queries. scan only moves forward; items that changes completed further ahead are skipped
    // by the search for a clear bit.
    for (uint32_t scan = 0;;) {
        const uint64_t changed = NextSnapshotChange();
        if (changed != kNone64) {
            const uint64_t s = changed >= startSector ? changed - startSector : changed;
            const uint64_t c = s / perCluster;
            if (c >= blockCount) continue;
            uint32_t v = mftRunlist.ReverseLookup(uint32_t(c));
            if (v != kNone32) {
                // Turns a cluster of the MFT, and where needed the sector inside it, into a record
                // number. With 4 records of 2 sectors to a cluster, sector 83 lies in cluster 10;
                // if that is VCN 5, the record is 5 * 4 + 41 % 4 = 21.
                const uint32_t m = clustersPerRecord ? v / clustersPerRecord
                                                     : v * recordsPerCluster + uint32_t(s / recordSectors) % recordsPerCluster;
                // The MFT's clusters may run past its last record.
                if (m < recordCount) SnapshotCheckRecords(m, false, nullptr, 1);
                continue;
            }
            // The attribute may own more clusters than its bits fill; changes in that surplus are
            // ignored.
            if ((v = mftBitmapRuns.ReverseLookup(uint32_t(c))) != kNone32 && v < mftBitmapClusters) {
                if (processedItems.Test(bitmapBase + v)) RESIZER_INTERNAL(11, "MFT bitmap block already processed");
                bitmapClusters(true, v, 1, uint32_t(c));
                continue;
            }
            if ((v = blockBitmapRuns.ReverseLookup(uint32_t(c))) != kNone32 && v < blockBitmapClusters) {
                if (processedItems.Test(blockBase + v)) RESIZER_INTERNAL(12, "block bitmap block already processed");
                bitmapClusters(false, v, 1, uint32_t(c));
            }
            continue;
        }
        const uint32_t i = FindNthClearBit(processedItems.Data(), scan, uint32_t(items), 0);
        if (i == kNone32 || i >= items) break;
        if (i < recordCount) {
            // Records of the same MFT run, up to the buffer, stopping at one already handled.
            const uint32_t vcn = clustersPerRecord ? i * clustersPerRecord : i / recordsPerCluster;
            uint32_t left = 0;
            const uint32_t lcn = mftRunlist.Lookup(vcn, left);
            // First record beyond the current run: for record 21 at 4 per cluster, VCN 5 with 3
            // clusters left gives 32. The buffer size and recordCount then limit it further.
            uint64_t end = clustersPerRecord ? (uint64_t(vcn) + left) / clustersPerRecord
                                             : (uint64_t(vcn) + left) * recordsPerCluster;
            const uint64_t most = clustersPerRecord ? std::max<uint32_t>(1, bufferClusters / clustersPerRecord)
                                                    : uint64_t(bufferClusters) * recordsPerCluster;
            end = std::min<uint64_t>({end, uint64_t(i) + most, recordCount});
            // Covers a record split across two runs: with 2 clusters per record and 1 left, end
            // equals i. Such a record is loaded by number instead of as one stretch of disk.
            if (lcn == kNone32 || end <= i + 1) {
                SnapshotCheckRecords(i, false, nullptr, 1);
                scan = i + 1;
                continue;
            }
            const uint32_t taken = FindNthSetBit(processedItems.Data(), i, uint32_t(end), 0);
            // Record i is itself unhandled, so at least one record remains in the batch.
            if (taken != kNone32) end = taken;
            const uint32_t count = uint32_t(end - i);
            if (count == 1) {
                SnapshotCheckRecords(i, false, nullptr, 1);
            } else {
                // The remainder places the first record inside its cluster; it is 0 when a record
                // fills one cluster or more.
                ReadSectors(uint64_t(lcn) * perCluster + uint64_t(i % recordsPerCluster) * recordSectors,
                            count * recordSectors, buffer.Data());
                SnapshotCheckRecords(i, false, buffer.Data(), count);
            }
            scan = i + count;
            continue;
        }
        const bool mft = i < blockBase;
        const uint32_t j = i - (mft ? bitmapBase : blockBase);
        const uint32_t total = mft ? mftBitmapClusters : blockBitmapClusters;
        const StoredRunlist& runs = mft ? mftBitmapRuns : blockBitmapRuns;
        uint32_t left = 0;
        const uint32_t lcn = runs.Lookup(j, left);
        // Limited to one run, because bitmapClusters reads a single stretch of disk, and cut below
        // at the first cluster a change already handled.
        uint32_t n = std::min({left, total - j, bufferClusters});
        for (uint32_t k = 1; k < n; ++k)
            if (processedItems.Test(i + k)) {
                n = k;
                break;
            }
        bitmapClusters(mft, j, std::max<uint32_t>(n, 1), lcn);
        scan = i + std::max<uint32_t>(n, 1);
    }

    // Every item is done by now, so a clear middle block is marked used but claimed by no file. It
    // is taken for the backup boot sector and set, so that it does not raise kUnownedClusters
    // below.
    if (!blockBitmap.Test(blockCount / 2)) {
        midBackupBoot = 1;
        blockBitmap.Set(blockCount / 2, true);
    }
    if (CountBits(blockBitmap.Data(), 0, blockCount) != blockCount) conditionFlags |= kUnownedClusters;
}

}  // namespace resizer
