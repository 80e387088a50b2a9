// Walks the allocated MFT records in ascending order, reading neighbours in batches, and builds
// one digest for each file that has data clusters. HashFile gathers a base record and its
// extension records into a HashContext, which collects the digest and the data runs together.
// GetBlockMaps then finds the earlier digest by its rank in the caller's bitmap and, on a match,
// marks those runs. The MFT bitmap doubles as working state: without a filter, extension records
// claimed by a file are cleared from it. With a filter, the clusters of the selected files are
// also gathered in blockBitmap.
#define WZT_SOURCE_ID 0x00F7040A
// Block maps of incremental copies: an MD5 digest per file over its MFT
// records (update sequence and last-access times left out), compared with
// the caller's digests of the previous run; the clusters of every unchanged
// file are reported.  File data is never read.
#include <algorithm>

#include "common/md5.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

[[noreturn]] void InvalidReference() { RESIZER_THROW(1, kErrInvalidFileReference, "Invalid file reference"); }

// Both offsets count from the start of the attribute's value, not from its header.
constexpr uint32_t kAccessTimeOfStandardInformation = 0x18;
constexpr uint32_t kAccessTimeOfFileName = 0x20;

}  // namespace

// Lives for one file. The batch window lets extension records near the base be taken from memory;
// an end of 0 makes the window match no record number.
struct NTFSProcessor::HashContext {
    explicit HashContext(FileRecord& base) : base(base) {}
    FileRecord& base;
    uint32_t batchFirst = 0, batchEnd = 0;   // end 0: no batch in memory
    const uint8_t* batch = nullptr;
    Common::Md5 md5;
    StoredRunlist runs;
};

// Clears the volatile fields in the record's own buffer, so the buffer no longer matches the disk
// afterwards. Run lists and resident data stay in the digest, so a file whose clusters moved
// counts as changed.
void NTFSProcessor::HashRecord(HashContext& context, FileRecord& record) {
    uint8_t* data = record.Data();
    const MultiSectorHeader header = HeaderAt<MultiSectorHeader>(data);
    // Each entry is a 16-bit word: a count of 3 clears 6 bytes.
    std::memset(data + header.usaOffset, 0, 2u * header.usaCount);
    for (uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        const uint32_t type = AttrType(a);
        const bool unnamed = HeaderAt<AttrHeader>(a).nameLength == 0;
        if (!IsNonResident(a)) {
            // The length checks here and below keep the 8 cleared bytes inside the value, which
            // end at 32 and 40.
            if (type == kAttrStandardInformation && unnamed && ValueLength(a) >= 48)
                std::memset(a + ValueOffset(a) + kAccessTimeOfStandardInformation, 0, 8);
            if (type == kAttrFileName && ValueLength(a) > 65)
                std::memset(a + ValueOffset(a) + kAccessTimeOfFileName, 0, 8);
            continue;
        }
        if (type != kAttrData) continue;
        RunlistReader runs(this, a);
        uint32_t lcn, length;
        // Holes own no clusters and are left out. Runs are numbered by the running total, not by
        // their place in the file, because several streams and records share this one list.
        while (runs.Next(lcn, length))
            if (lcn != kNone32) context.runs.Add(context.runs.Clusters(), lcn, length);
    }
    context.md5.Update(data, record.Size());
}

void NTFSProcessor::LoadExtensionRecord(HashContext& context, FileRecord& record, uint64_t reference) {
    const uint32_t number = GetRecordNumber(reference);
    // Record 103 in a batch starting at 100 lies 3 records into the buffer.
    if (number >= context.batchFirst && number < context.batchEnd) {
        record.Invalidate();
        record.Load(number, context.batch + size_t(number - context.batchFirst) * RecordBytes());
    } else {
        record.Load(number);
    }
    record.CheckReference(reference);
    context.base.CheckReference(record.BaseReference());   // it must point back to the base
}

void NTFSProcessor::HashFile(HashContext& context) {
    FileRecord& base = context.base;
    bool hasList = false, nonResidentData = false, residentData = false;
    for (const uint8_t* a = base.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        const bool unnamed = HeaderAt<AttrHeader>(a).nameLength == 0;
        hasList |= AttrType(a) == kAttrList && unnamed;
        if (AttrType(a) == kAttrData) {
            nonResidentData |= IsNonResident(a);
            residentData |= !IsNonResident(a) && unnamed;
        }
    }
    // Leaves the run list empty for files without data clusters in reach, and the caller then
    // stores no digest. A list with no data attribute in the base goes on, since the data may be
    // in an extension record.
    if (!nonResidentData && (residentData || !hasList)) return;
    HashRecord(context, base);
    if (!hasList) return;

    Attrlist attrs(base);
    std::vector<uint64_t> named = {base.Reference()};
    std::vector<uint32_t> hashed;
    // The Attrlist constructor has already checked the entry lengths, so the position advances and
    // stays inside the list.
    for (uint32_t at = 0; at < attrs.Length();) {
        const AttrListEntry entry = HeaderAt<AttrListEntry>(attrs.Entries() + at);
        at += entry.length;
        const uint64_t reference = entry.reference;
        const uint32_t number = GetRecordNumber(reference);
        auto seen = std::find_if(named.begin(), named.end(),
                                 [&](uint64_t r) { return uint32_t(r) == number; });
        if (seen == named.end()) {
            // Without a filter the bit is cleared on the first claim, so a second file naming the
            // same record fails here. With a filter the bit stays, because the main loop must
            // still visit the extension record to mark its clusters.
            if (!mftBitmap.Test(number)) InvalidReference();
            if (!filterActive) mftBitmap.Set(number, false);   // not a file of its own
            named.push_back(reference);
        } else if (*seen != reference) {
            InvalidReference();   // one record, two sequence numbers
        }
        const uint32_t type = entry.type;
        if (number != base.Number() &&
            ((type == kAttrStandardInformation && entry.nameLength == 0) || type == kAttrFileName ||
             type == kAttrData))
            hashed.push_back(number);
    }
    // Sorting makes the digest independent of the list's order, and a record named for several
    // attributes is hashed once: 40, 38, 40 becomes 38, 40.
    std::sort(hashed.begin(), hashed.end());
    hashed.erase(std::unique(hashed.begin(), hashed.end()), hashed.end());
    FileRecord extension(this, false);
    for (uint32_t number : hashed) {
        const uint64_t reference =
            *std::find_if(named.begin(), named.end(), [&](uint64_t r) { return uint32_t(r) == number; });
        LoadExtensionRecord(context, extension, reference);
        HashRecord(context, extension);
    }
}

void NTFSProcessor::MarkFileClusters(FileRecord& record) {
    // Comparing the base's number lets the two exceptions below cover extension records of those
    // files too.
    const uint32_t base = record.BaseRecord();
    for (const uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        if (!IsNonResident(a)) continue;
        const AttrHeader header = HeaderAt<AttrHeader>(a);
        if (AttrType(a) == kAttrData) {
            if (base == kLogFileRecord && header.nameLength == 0) continue;
            if (base == kBadClusterRecord && CompareAttrNames(kBadClusterName, 4, a + header.nameOffset, header.nameLength))
                continue;
        }
        RunlistReader runs(this, a);
        const uint64_t clusters = ClaimRuns(runs, blockBitmap);
        // The runs must fill the attribute's VCN range exactly: VCNs 0 to 99 need 100 clusters.
        if (clusters != HighestVcn(a) - LowestVcn(a) + 1) ThrowRecordCorrupted();
    }
}

// On entry the map has a bit for each record with a digest and the buffer holds the 16-byte
// digests in bit order. On return both describe this run, ready to be passed to the next.
void NTFSProcessor::GetBlockMaps(Bitmap* map, SectorBuffer* buffer, Bitmap* unchanged) {
    std::vector<uint64_t> open = QuerySnapshot();
    // Needed by the binary search in the record loop.
    std::sort(open.begin(), open.end());
    if (!filterActive) ReadSystemFiles();
    ReadMftBitmap();
    if (filterActive) {
        for (uint32_t r = kReservedRecords; r < filterRecords.Bits(); ++r)
            if (filterRecords.Test(r) && !mftBitmap.Test(r)) ThrowMftBitmapCorrupted();
        blockBitmap.Resize(blockCount);
    }
    // The new bits are collected apart, since the caller's map is still read during the loop.
    pendingRecords.Resize(recordCount);
    unchanged->Resize(blockCount);
    std::vector<uint64_t> excluded;
    if (!filterActive) excluded = BuildExcludedFileList();
    std::vector<uint8_t> digests;

    const uint32_t recordBytes = RecordBytes();
    // One of these two is 1. With 4096-byte clusters and 1024-byte records they are 4 and 1; with
    // 512-byte clusters, 1 and 2.
    const uint32_t recordsPerCluster = std::max<uint32_t>(1, sectorsPerBlock / recordSectors);
    const uint32_t clustersPerRecord = std::max<uint32_t>(1, recordSectors / sectorsPerBlock);
    const uint32_t batchRecords = std::max<uint32_t>(1, 0x40000 / recordBytes);
    SectorBuffer batch(size_t(batchRecords) * recordBytes, sectorSize, false);
    FileRecord record(this, false);
    uint32_t previousBits = 0, countedTo = 0;   // the caller's set bits below countedTo

    for (uint32_t j = 0;;) {
        j = FindNthSetBit(mftBitmap.Data(), j, recordCount, 0);
        if (j == kNone32) break;
        const uint64_t vcn = uint64_t(j) * clustersPerRecord / recordsPerCluster;
        uint32_t left = 0;
        const uint32_t lcn = vcn > 0xFFFFFFFFu ? kNone32 : mftRunlist.Lookup(uint32_t(vcn), left);
        // The first record number past the current run. With 4 records per cluster, record 10 is
        // in VCN 2; with 5 clusters left the run ends before record 28. If the lookup finds
        // nothing, or the run ends inside the record, end is not above j and the record is loaded
        // alone.
        uint64_t end = (vcn + left) / clustersPerRecord * recordsPerCluster;
        const uint32_t first = j;
        const bool alone = end <= j;
        if (alone) {
            end = j + 1;
        } else {
            end = std::min<uint64_t>({uint64_t(j) + batchRecords, end, recordCount});
            // Stops at the first free record, so the batch holds allocated records only.
            for (uint64_t k = j + 1; k < end; ++k)
                if (!mftBitmap.Test(uint32_t(k))) {
                    end = k;
                    break;
                }
            ReadSectors(uint64_t(lcn) * sectorsPerBlock + uint64_t(j % recordsPerCluster) * recordSectors,
                        uint32_t((end - j) * recordSectors), batch.Data());
        }
        for (; j < end; ++j) {
            if (!mftBitmap.Test(j)) continue;   // an extension record a file before took
            record.Invalidate();
            if (alone) record.Load(j);
            else record.Load(j, batch.Data() + size_t(j - first) * recordBytes);
            if (!record.InUse()) ThrowMftBitmapCorrupted();
            if (record.BaseReference() != 0) {
                const uint32_t base = GetRecordNumber(record.BaseReference());
                if (!mftBitmap.Test(base)) InvalidReference();
                if (filterActive) {
                    // A filter must name base records; an extension record's clusters are marked
                    // when its base is selected.
                    if (j >= kReservedRecords && filterRecords.Test(j)) InvalidReference();
                    if (filterRecords.Test(base)) MarkFileClusters(record);
                }
                continue;
            }
            if (filterActive) {
                if (!filterRecords.Test(j)) continue;
                MarkFileClusters(record);
            }
            // Files passed over from here on get no digest, so their clusters are not reported as
            // unchanged.
            if (j < kReservedRecords || record.IsDirectory()) continue;
            const uint64_t reference = record.Reference();
            if (std::binary_search(open.begin(), open.end(), reference)) continue;
            if (std::any_of(excluded.begin(), excluded.end(), [&](uint64_t r) { return uint32_t(r) == j; })) continue;

            HashContext context(record);
            context.batchFirst = first;
            context.batchEnd = alone ? 0 : uint32_t(end);
            context.batch = batch.Data();
            HashFile(context);
            if (context.runs.Count() == 0) continue;
            uint8_t digest[16];
            context.md5.Final(digest);
            digests.insert(digests.end(), digest, digest + 16);
            pendingRecords.Set(j, true);
            if (map->Test(j)) {
                const uint32_t to = std::min(j, map->Bits());
                // Records come in ascending order, so only the bits since the last count are
                // added. If the old map has bits 30, 35 and 41, record 41 has two before it and
                // its digest is at byte 32.
                previousBits += CountBits(map->Data(), countedTo, to);
                countedTo = to;
                const size_t at = size_t(previousBits) * 16;
                // A buffer too short for the digest counts as a change, not as an error.
                if (at + 16 <= buffer->Size() && std::memcmp(buffer->Data() + at, digest, 16) == 0)
                    context.runs.MarkInBitmap(*unchanged, 1);
            }
        }
    }
    map->Swap(pendingRecords);
    // At least one byte is requested even with no digests; the caller then gets an empty buffer
    // instead.
    SectorBuffer out(std::max<size_t>(digests.size(), 1), 16, false);
    std::copy(digests.begin(), digests.end(), out.Data());
    buffer->Swap(out);
    if (digests.empty()) *buffer = SectorBuffer();
}

}  // namespace resizer
