#define WZT_SOURCE_ID 0x00F70433
// A change that keeps the MFT's first records where they are but moves the
// mirror (a shrink to the smallest size: the old mirror lies past the new
// end) rewrites those records in place, among them the one that says where
// the mirror is, while the old boot sector names the old mirror: for as
// long as the two disagree no reader loads the volume.  So before the first
// of those records is rewritten, the volume becomes an interim one: the old
// first records (the MFT's own run list and the mirror's changed to name
// the interim places) and their mirror are copied past the new volume's
// end, into clusters the old volume leaves free, and a boot sector that is
// the old one but for the places of the MFT and the mirror is written.
// That volume is the old one, files and all; the records rewritten in place
// from then on lie where it no longer reads, and the new boot sector ends
// it.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// The run list of an attribute's extent, decoded.
std::vector<std::pair<uint32_t, uint32_t>> DecodeRuns(NTFSProcessor* processor, const uint8_t* attribute) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    RunlistReader reader(processor, attribute);
    uint32_t lcn, length;
    while (reader.Next(lcn, length)) runs.emplace_back(lcn, length);
    return runs;
}

}  // namespace

bool NTFSProcessor::PlanInterimHead() {
    NTFSProcessor* target = recordSource;
    interim = InterimHead();
    if (remap.splitFactor != 1 || remap.mergeFactor != 1 || filterActive) return false;
    if (!disk || disk != target->disk || startSector != target->startSector) return false;
    // The first records stay where they are while the mirror moves.
    if (target->mftLcn != mftLcn || target->mirrLcn == mirrLcn) return false;
    const uint32_t perCluster = sectorsPerBlock;
    const uint32_t records = std::max<uint32_t>(kReservedRecords, mirrRecordCount);
    const uint32_t head = uint32_t((uint64_t(records) * recordSectors + perCluster - 1) / perCluster);
    const uint32_t mirror = uint32_t((uint64_t(mirrRecordCount) * recordSectors + perCluster - 1) / perCluster);
    auto impossible = [] { RESIZER_THROW(1, kErrResizeImpossible, "Resize impossible"); };
    uint32_t left = 0;
    if (mftRunlist.Lookup(0, left) != mftLcn || left < head) impossible();

    // Clusters the old volume leaves free (its own bitmap and every cluster
    // a file names) past every sector of the new one.
    Bitmap old;
    if (!ReadOldLayoutClusters(old)) impossible();
    const uint64_t past = (target->fsSectors + perCluster - 1) / perCluster;
    // The first run of `length` clusters past the new end that the old
    // volume leaves free, apart from the `head` clusters at `taken`.
    auto findRun = [&](uint32_t length, uint32_t taken) -> uint32_t {
        uint32_t count = 0;
        for (uint64_t c = past; c < blockCount; ++c) {
            const bool free = !old.Test(uint32_t(c)) &&
                              (taken == kNone32 || c < taken || c >= uint64_t(taken) + head);
            count = free ? count + 1 : 0;
            if (count == length) return uint32_t(c + 1 - length);
        }
        return kNone32;
    };
    interim.headLcn = findRun(head + mirror, kNone32);
    if (interim.headLcn != kNone32) {
        interim.mirrorLcn = interim.headLcn + head;
    } else {
        interim.headLcn = findRun(head, kNone32);
        if (interim.headLcn == kNone32) impossible();
        interim.mirrorLcn = findRun(mirror, interim.headLcn);
        if (interim.mirrorLcn == kNone32) impossible();
    }
    interim.headClusters = head;
    interim.mirrorClusters = mirror;
    return true;
}

void NTFSProcessor::WriteInterimVolume() {
    if (interim.headLcn == kNone32) return;
    const uint32_t perCluster = sectorsPerBlock, clusterBytes = BlockBytes(), recordBytes = RecordBytes();
    const uint32_t head = interim.headClusters, mirror = interim.mirrorClusters;
    // The old first records, as the old volume still holds them.
    SectorBuffer records(size_t(head) * clusterBytes, sectorSize, false);
    ReadSectors(uint64_t(mftLcn) * perCluster, head * perCluster, records.Data());
    FileRecord record(this, false);
    // Each attribute's run list rebuilt by `place` from the decoded runs.
    auto relink = [&](uint32_t number, const std::function<void(std::vector<std::pair<uint32_t, uint32_t>>&)>& place) {
        uint8_t* bytes = records.Data() + size_t(number) * recordBytes;
        record.Invalidate();
        record.Load(number, bytes);
        uint8_t* a = record.FindAttr(kAttrData, 0, nullptr, 0);
        if (!a || !IsNonResident(a)) ThrowRecordCorrupted();
        std::vector<std::pair<uint32_t, uint32_t>> runs = DecodeRuns(this, a);
        place(runs);
        RunlistEncoder encoder(recordBytes);
        for (const auto& run : runs) encoder.Add(run.first, run.second);
        const uint32_t encoded = encoder.Flush();
        const uint32_t pairsOffset = HeaderAt<NonResidentAttr>(a).pairsOffset;
        a = record.ResizeAttr(a, pairsOffset + encoded, false);
        std::memcpy(a + pairsOffset, encoder.Data(), encoded);
        std::memset(a + pairsOffset + encoded, 0, AttrLength(a) - pairsOffset - encoded);
        record.Save(bytes);
    };
    // The MFT: its first clusters at the interim place, the rest where they are.
    relink(kMftRecord, [&](std::vector<std::pair<uint32_t, uint32_t>>& runs) {
        if (runs.empty() || runs[0].first != mftLcn || runs[0].second < head) ThrowRunlistCorrupted();
        const std::pair<uint32_t, uint32_t> first = runs[0];
        runs[0] = {interim.headLcn, head};
        if (first.second > head) runs.insert(runs.begin() + 1, {first.first + head, first.second - head});
    });
    relink(kMirrorRecord, [&](std::vector<std::pair<uint32_t, uint32_t>>& runs) {
        runs.assign(1, {interim.mirrorLcn, mirror});
    });
    SectorBuffer copy(size_t(mirror) * clusterBytes, sectorSize);
    std::memcpy(copy.Data(), records.Data(), std::min<size_t>(copy.Size(), size_t(mirrRecordCount) * recordBytes));
    // What the interim boot sector names goes first and reaches the disk
    // before it.
    WriteSectors(uint64_t(interim.mirrorLcn) * perCluster, mirror * perCluster, copy.Data());
    WriteSectors(uint64_t(interim.headLcn) * perCluster, head * perCluster, records.Data());
    FlushDisk();
    SectorBuffer sector(sectorSize, sectorSize, false);
    ReadSectors(0, 1, sector.Data());
    BootSector boot = HeaderAt<BootSector>(sector.Data());
    boot.mftLcn = interim.headLcn;
    boot.mirrorLcn = interim.mirrorLcn;
    StoreAt(sector.Data(), boot);
    WriteSectors(0, 1, sector.Data());
    FlushDisk();
}

}  // namespace resizer
