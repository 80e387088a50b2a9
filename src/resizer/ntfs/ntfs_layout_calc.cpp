#define WZT_SOURCE_ID 0x00F70420
// The layout of an NTFS volume before it is written: in copy mode the
// target takes over the source's record geometry and counters and gets a
// cluster count for its own length; in format mode the whole layout of an
// empty volume is chosen.  Both end with the cluster count, the free
// clusters and the size of the log file.
#include <algorithm>
#include <cstring>

#include "common/guid.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// Eight bytes of serial number from the platform's random source.
void DrawNtfsSerial(uint8_t* serial) {
    if (!Common::GenerateRandomBytes(serial, 8, false)) std::memset(serial, 0, 8);
}

}  // namespace

uint64_t NTFSProcessor::BitmapClusters(uint64_t bits, uint32_t clusterBytes) {
    return bits ? (bits - 1) / clusterBytes / 8 + 1 : 0;
}

void NTFSProcessor::CalculateParameters(const OperationParameters* params, FSProcessor* source) {
    const bool copying = source != nullptr;
    if (copying) {
        if (source->GetKind() != kKind) RESIZER_THROW(21, kErrResizeImpossible, "Resize impossible");
        auto* from = static_cast<NTFSProcessor*>(source);
        if (from->sectorSize != sectorSize) RESIZER_THROW(22, kErrResizeImpossible, "Resize impossible");
        if (from->badBlocks && disk && from->disk == disk && startSector < from->startSector + from->fsSectors &&
            from->startSector < startSector + fsSectors)
            RESIZER_THROW(27, kErrBadBlocks, "Unable to resize partition with bad blocks");
        recordSectors = from->recordSectors;
        recordCount = from->recordCount;
        freeRecordCount = from->freeRecordCount;
        extraNameCount = from->extraNameCount;
        filesCount = from->filesCount;
        directoriesCount = from->directoriesCount;
        totalFileBytes = from->totalFileBytes;
        objIdRecord = from->objIdRecord;
        reparseRecord = from->reparseRecord;
        conditionFlags = from->conditionFlags & kUnsupportedCompression;
        uint32_t perCluster = from->sectorsPerBlock;
        if (params->blockSize) {
            if (!IsPowerOfTwoUpTo128(params->blockSize))
                RESIZER_THROW(23, kErrResizeImpossible, "Resize impossible");
            perCluster = params->blockSize;
        }
        if (perCluster > from->sectorsPerBlock && (conditionFlags & kUnsupportedCompression))
            RESIZER_THROW(24, kErrResizeImpossible, "Resize impossible");
        sectorsPerBlock = perCluster;
        // The demand per cluster-size factor: a larger cluster reads the
        // source's count at the matching factor; a smaller one scales the
        // source's own count for the factors below it.
        if (perCluster >= from->sectorsPerBlock) {
            const uint32_t shift = Log2(perCluster / from->sectorsPerBlock);
            for (uint32_t k = 0; k + shift <= 7; ++k) reqBlocks[k] = from->reqBlocks[k + shift];
        } else {
            const uint32_t shift = Log2(from->sectorsPerBlock / perCluster);
            if (from->reqBlocks[0] > (kMaxClusters >> shift))
                RESIZER_THROW(25, kErrResizeImpossible, "Resize impossible");
            for (uint32_t i = 0; i < shift; ++i) reqBlocks[i] = from->reqBlocks[0] << (shift - i);
            for (uint32_t k = 0; k + shift <= 7; ++k) reqBlocks[shift + k] = from->reqBlocks[k];
        }
        bootClusters = (from->bootClusters * from->sectorsPerBlock + perCluster - 1) / perCluster;
        std::copy(from->workTotals, from->workTotals + 7, workTotals);
        std::copy(from->volumeLabel, from->volumeLabel + kLabelUnits, volumeLabel);
        keepStart = params->disableFitting;
        if (params->newSerialNumber) DrawNtfsSerial(volumeId);
        else std::memcpy(volumeId, from->volumeId, 8);
    } else {
        if (sectorSize < 512) RESIZER_THROW(28, kErrFormatImpossible, "Format impossible");
        uint32_t floor = IsPowerOfTwoUpTo128(params->kindWord) ? params->kindWord : 1;
        uint32_t perCluster = params->blockSize;
        if (!perCluster) {
            // 4 KiB clusters, smaller on volumes below 2 GiB (one sector per
            // 256 KiB of volume), one sector when the volume is minimized.
            perCluster = params->minimizeSize ? 1 : 4095 / sectorSize + 1;
            const uint64_t limit = std::max<uint64_t>(fsSectors >> 19, 1);
            while (perCluster > limit) perCluster /= 2;
            perCluster = std::max(perCluster, floor);
        }
        if (!IsPowerOfTwoUpTo128(perCluster)) RESIZER_THROW(29, kErrFormatImpossible, "Format impossible");
        if (floor > perCluster) floor = 1;
        recordSectors = std::max(1024 / sectorSize, floor);
        indexBlockSectors = std::max(4096 / sectorSize, floor);
        // Sixteen records rounded up to whole clusters.
        recordCount = ((recordSectors * 16 - 1) / perCluster + 1) * perCluster / recordSectors;
        freeRecordCount = recordCount - kReservedRecords;
        mftHeadRecords = kReservedRecords;
        mirrRecordCount = 4;
        // The fixed system area: boot file, MFT bitmap, MFT, upper-case
        // table, attribute definitions, root index record and mirror; its
        // last cluster at every cluster-size factor, the processor's own last.
        for (int32_t k = int32_t(7 - Log2(perCluster)); k >= 0; --k) {
            const uint32_t c = perCluster << k;
            const uint32_t bytes = c * sectorSize;
            bootClusters = 0x1FFF / bytes + 1;
            mftLcn = bootClusters + 1;
            mirrLcn = mftLcn + recordCount * recordSectors / c + 0x1FFFF / bytes + 35999 / bytes + 1 +
                      (indexBlockSectors - 1) / c + 2;
            reqBlocks[k] = mirrLcn + (4 * recordSectors - 1) / c;
        }
        sectorsPerBlock = perCluster;
        DrawNtfsSerial(volumeId);
    }

    const uint32_t perCluster = sectorsPerBlock;
    const uint32_t clusterBytes = perCluster * sectorSize;
    if (fsSectors <= perCluster) RESIZER_THROW(30, kErrFormatImpossible, "Format impossible");
    logClusters = 0x1FFFFF / clusterBytes + 1;
    // The last sector stays for the backup boot sector.
    uint64_t n = (fsSectors - 1) / perCluster;
    if (n > kMaxClusters) {
        n = kMaxClusters;
        if (!disk) fsSectors = uint64_t(kMaxClusters) * perCluster + 1;
    }
    blockCount = uint32_t(n);
    const uint64_t needed = uint64_t(logClusters) + BitmapClusters(recordCount, clusterBytes) + reqBlocks[0];
    if (needed > 0xFFFFFFFFu) RESIZER_THROW(26, kErrResizeImpossible, "Resize impossible");
    const uint64_t bitmapClusters = BitmapClusters(n, clusterBytes);
    if (n - bitmapClusters < needed) {
        if (copying) RESIZER_THROW(32, kErrResizeImpossible, "Resize impossible");
        RESIZER_THROW(31, kErrFormatImpossible, "Format impossible");
    }
    if (params->minimizeSize) {
        // The smallest count whose bitmap covers the needed clusters and itself.
        uint64_t x = 1;
        for (uint64_t y; (y = BitmapClusters(needed + x, clusterBytes)) != x;) x = y;
        blockCount = uint32_t(needed + x);
        fsSectors = uint64_t(perCluster) * blockCount + 1;
        freeBlocks = 0;
    } else {
        freeBlocks = uint32_t(n - needed - bitmapClusters);
        // The log grows by the smaller of half a per cent of the volume and
        // the part of min(1 %, 64 MiB) above its 2 MiB, in 16 KiB steps.
        const uint32_t onePercent = uint32_t((n - 1) / 100 + 1);
        const uint32_t cap = 0x4000000 / clusterBytes;
        uint32_t growth = std::max(std::min(cap, onePercent), logClusters) - logClusters;
        growth = std::min(uint32_t((n - 1) / 200 + 1), growth);
        const uint32_t step = 0x3FFF / clusterBytes + 1;
        uint32_t added = uint32_t(std::min<uint64_t>(freeBlocks, uint64_t(growth) + step - 1));
        added = added / step * step;
        logClusters += added;
        freeBlocks -= added;
        // Over the source itself at its own cluster size the log grows no
        // larger than it was: a grow then writes no more of it than the
        // change needs.
        auto* from = static_cast<NTFSProcessor*>(source);
        if (copying && disk && from->disk == disk && from->sectorsPerBlock == perCluster && from->logClusters &&
            from->logClusters < logClusters && startSector < from->startSector + from->fsSectors &&
            from->startSector < startSector + fsSectors) {
            freeBlocks += logClusters - from->logClusters;
            logClusters = from->logClusters;
        }
    }
    hiddenSectors = uint32_t(startSector) - params->extPartitionStart;
    if (params->setVolumeLabel) std::copy(params->volumeLabel, params->volumeLabel + kLabelUnits, volumeLabel);
    markDirtyFlag = params->markDirty;
}

}  // namespace resizer
