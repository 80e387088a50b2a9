// Validates an NTFS boot sector and turns MFT record or index block numbers into sector transfers
// on the volume. ReadSuperblock comes first: it sets the cluster size, record size and cluster
// count that the transfers divide by and check against. TransferFileRecord also needs the MFT run
// list and record count, which are filled in elsewhere. Both transfer directions share one path,
// so reads and writes locate an item identically.
#define WZT_SOURCE_ID 0x00F70401
// The NTFS processor's opening: the boot sector and its checks, the
// transfer of MFT records and index blocks through a run list, and the
// factory.
#include "resizer/ntfs/ntfs_processor.h"

#include <cstring>
#include <new>

#include "resizer/request.h"

namespace resizer {

using namespace ntfs;

// ReadSuperblock stores only an eight-byte serial number, so the upper half of the identifier is
// cleared once here.
NTFSProcessor::NTFSProcessor() { std::memset(volumeId + 8, 0, 8); }

NTFSProcessor::~NTFSProcessor() = default;

void NTFSProcessor::ReadSuperblock() {
    if (sectorSize < 512) RESIZER_THROW_KIND(InvalidFileSystem, 1, kErrInvalidFormat, "Invalid format");
    SectorBuffer buffer(sectorSize, sectorSize, false);
    ReadSectors(0, 1, buffer.Data());
    const BootSector boot = HeaderAt<BootSector>(buffer.Data());
    const uint32_t perCluster = boot.sectorsPerCluster;
    if (boot.signature != 0xAA55 || std::memcmp(boot.oemId, "NTFS", 4) != 0 ||
        std::memcmp(boot.oemId + 4, "    ", 4) != 0 || boot.bytesPerSector != sectorSize ||
        !IsPowerOfTwoUpTo128(perCluster) || boot.mftLcn == 0 || boot.mirrorLcn == 0 || boot.mftLcn == boot.mirrorLcn)
        RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    sectorsPerBlock = perCluster;
    const uint64_t clusters = boot.totalSectors / perCluster;
    recordSectors = DecodeSizeCode(boot.recordSizeCode, perCluster, sectorSize);
    (void)DecodeSizeCode(boot.indexSizeCode, perCluster, sectorSize);   // checked only
    const uint64_t mft = boot.mftLcn, mirror = boot.mirrorLcn;
    // The whole first MFT record must fit before the volume's end: with 8-sector records and
    // 2-sector clusters, 7 / 2 = 3, so at least four clusters must remain from its start. For the
    // mirror only the start is checked.
    if (mft >= clusters || clusters - mft <= (recordSectors - 1) / perCluster || mirror >= clusters)
        RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    // The narrowing loses nothing once the method succeeds: both values are below the cluster
    // count, which is capped at kMaxClusters further down.
    mftLcn = uint32_t(mft);
    mirrLcn = uint32_t(mirror);
    if (clusters > fsSectors / perCluster)
        RESIZER_THROW_KIND(ErrorInSuperblock, 4, kErrInvalidPartitionSize, "Invalid partition size");
    if (clusters > kMaxClusters)
        RESIZER_THROW_KIND(ErrorInSuperblock, 5, kErrTooLarge, "Filesystem too large for 32-bit version");
    blockCount = uint32_t(clusters);
    std::memcpy(volumeId, &boot.serialNumber, 8);
}

void NTFSProcessor::TransferFileRecord(bool write, uint8_t* buffer, uint32_t number) {
    // While redirected, the number is checked against the other processor's record count and
    // looked up in its run list, not this one's.
    if (useRecordSource && recordSource) {
        recordSource->TransferFileRecord(write, buffer, number);
        return;
    }
    if (number >= recordCount) RESIZER_THROW(6, kErrInvalidFileReference, "Invalid file reference");
    TransferRunlistItem(write, buffer, mftRunlist, number, recordSectors);
}

void NTFSProcessor::TransferRunlistItem(bool write, uint8_t* buffer, const StoredRunlist& list, uint32_t index,
                                        uint32_t itemSectors) {
    const uint32_t perCluster = sectorsPerBlock;
    auto transfer = [&](uint64_t sector, uint64_t count, uint8_t* at) {
        if (write) WriteSectors(sector, uint32_t(count), at);
        else ReadSectors(sector, uint32_t(count), at);
    };
    uint32_t left = 0;
    if (itemSectors <= perCluster) {
        // With 8-sector clusters and 2-sector items, item 13 lies in VCN 13 / 4 = 3, at sector 2 *
        // (13 % 4) = 2 of that cluster.
        const uint32_t perClusterItems = perCluster / itemSectors;
        const uint32_t lcn = list.Lookup(index / perClusterItems, left);
        if (lcn >= blockCount) RESIZER_THROW(7, kErrInvalidFileReference, "Invalid file reference");
        transfer(uint64_t(lcn) * perCluster + uint64_t(itemSectors) * (index % perClusterItems), itemSectors, buffer);
        return;
    }
    const uint32_t clusters = itemSectors / perCluster;
    uint64_t runStart = 0, runLength = 0;
    uint8_t* at = buffer;
    for (uint32_t j = 0; j < clusters; ++j) {
        const uint64_t vcn = uint64_t(index) * clusters + j;
        // A VCN beyond 32 bits must not be truncated, or it would name an unrelated cluster; it
        // becomes kNone32 and is refused by the range check below.
        const uint32_t lcn = vcn > 0xFFFFFFFFu ? kNone32 : list.Lookup(uint32_t(vcn), left);
        if (lcn >= blockCount) RESIZER_THROW(8, kErrInvalidFileReference, "Invalid file reference");
        // Adjacent clusters are gathered into one transfer. Clusters 100, 101, 200, 201 of two
        // sectors each become four sectors from 200, then four from 400, with the buffer advanced
        // by four sectors between them.
        if (runLength && lcn == runStart + runLength) {
            ++runLength;
            continue;
        }
        if (runLength) {
            transfer(runStart * perCluster, runLength * perCluster, at);
            at += size_t(runLength * perCluster) * sectorSize;
        }
        runStart = lcn;
        runLength = 1;
    }
    // The loop transfers a run only when the next one begins, so the last run is still outstanding
    // here.
    transfer(runStart * perCluster, runLength * perCluster, at);
}

uint64_t NTFSProcessor::RunlistItemSector(const StoredRunlist& list, uint32_t index, uint32_t itemSectors) const {
    uint64_t sector = 0;
    if (!ContiguousItem(list, index, itemSectors, sector)) return kNone64;
    // An item of several clusters also ends within the cluster numbers and
    // within the volume.
    const uint32_t perCluster = sectorsPerBlock;
    if (itemSectors > perCluster) {
        const uint64_t clusters = itemSectors / perCluster;
        // The first test bounds the item's last VCN, the second its last cluster: with 1000
        // clusters, a four-cluster item may start at 996 but not at 997.
        if (uint64_t(index) * clusters + clusters - 1 > 0xFFFFFFFFu || sector / perCluster + clusters > blockCount)
            return kNone64;
    }
    return sector;
}

// Yields null instead of throwing when memory for the object runs out.
FSProcessor* CreateNTFSProcessor() { return new (std::nothrow) NTFSProcessor(); }

void RegisterNTFSProcessor() { RegisterProcessorFactory(NTFSProcessor::kKind, CreateNTFSProcessor); }

}  // namespace resizer
