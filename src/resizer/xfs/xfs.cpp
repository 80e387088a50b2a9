#define WZT_SOURCE_ID 0x00F70123
#include "resizer/xfs/xfs.h"

#include <algorithm>
#include <cstring>

#include "resizer/request.h"
#include "resizer/xfs/xfs_layout.h"

namespace resizer {

namespace {

// A free-space B-tree is never deeper than this: with the smallest blocks
// (512 bytes, 31 children) eight levels address far more than 2^32 blocks.
constexpr uint32_t kMaxBtreeLevels = 8;

template <typename Record>
Record XfsRecord(const uint8_t* data) {
    Record record;
    std::memcpy(&record, data, sizeof record);
    return record;
}

uint32_t BeWord(const uint8_t* data) { return XfsRecord<xfs::Be32>(data).Get(); }

[[noreturn]] void XfsBitmapCorrupted() { RESIZER_THROW(1, kErrBlockBitmapCorrupted, "Block bitmap corrupted"); }

}  // namespace

FSProcessor* CreateXFSProcessor() { return new XFSProcessor; }

void RegisterXFSProcessor() { RegisterProcessorFactory(kXfsKind, CreateXFSProcessor); }

bool XFSProcessor::IsSupportedVersion(const xfs::Superblock& sb) {
    const uint16_t version = sb.versionNumber;
    const uint16_t number = version & xfs::kVersionNumberMask;
    if (!(number == 1 || number == 2 || number == 3 || number == 4)) return false;
    // 1-3 are whole version numbers; 4 carries feature bits above.
    if (number != 4 && version != number) return false;
    if ((version & xfs::kVersionSharedBit) && sb.sharedVersion != 0) return false;
    return true;
}

void XFSProcessor::ReadSuperblock() {
    if (sectorSize != 512) RESIZER_THROW_KIND(InvalidFileSystem, 2, kErrInvalidFormat, "Invalid format");
    SectorBuffer sector(sectorSize, sectorSize);
    std::memset(sector.Data(), 0, sectorSize);
    ReadSectors(0, 1, sector.Data());
    const xfs::Superblock sb = XfsRecord<xfs::Superblock>(sector.Data());
    if (sb.magic != xfs::kSuperMagic) RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    if (!IsSupportedVersion(sb))
        RESIZER_THROW_KIND(ErrorInSuperblock, 4, kErrUnsupportedVersion, "Unsupported filesystem version");
    if (sb.logStart == 0)
        RESIZER_THROW_KIND(ErrorInSuperblock, 5, kErrUnsupportedVersion, "Unsupported filesystem version");
    const uint32_t blockSize = sb.blockSize;
    const uint16_t fsSector = sb.sectorSize;
    const uint64_t dataBlocks = sb.dataBlocks;
    const uint32_t groups = sb.agCount;
    const uint32_t groupBlocks = sb.agBlocks;
    const bool geometry = groups > 0 && fsSector >= 512 && fsSector <= 32768 && sb.sectorLog >= 9 &&
                          sb.sectorLog <= 15 && blockSize >= 512 && blockSize <= 65536 && sb.blockLog >= 9 &&
                          sb.blockLog <= 16 && sb.inodeSize >= 256 && sb.inodeSize <= 2048 &&
                          uint32_t(blockSize * sb.realtimeExtentSize) >= 4096 &&
                          uint32_t(blockSize * sb.realtimeExtentSize) <= 0x40000000u && sb.inodeMaxPercent <= 100;
    if (!geometry) RESIZER_THROW_KIND(ErrorInSuperblock, 6, kErrUnsupportedFilesystem, "Unsupported filesystem");
    const uint64_t groupsTotal = uint64_t(groups) * groupBlocks;
    if (dataBlocks == 0 || dataBlocks > groupsTotal || dataBlocks < groupsTotal - groupBlocks + 64)
        RESIZER_THROW_KIND(ErrorInSuperblock, 7, kErrUnsupportedFilesystem, "Unsupported filesystem");
    const uint32_t shift = sb.blockLog - 9u;
    const uint64_t fitting = 0xFFFFFFFFull >> shift;
    if (dataBlocks > fitting || sb.realtimeBlocks.Get() > fitting)
        RESIZER_THROW_KIND(ErrorInSuperblock, 8, kErrUnsupportedFilesystem, "Unsupported filesystem");
    if (blockSize % fsSector != 0 || blockSize > 4096)
        RESIZER_THROW_KIND(InvalidFileSystem, 9, kErrInvalidFormat, "Invalid format");

    fsSectorSize = fsSector;
    diskSectorsPerFsSector = uint16_t((fsSector + sectorSize - 1) / sectorSize);
    versionNumber = sb.versionNumber;
    agCount = groups;
    agBlocks = groupBlocks;
    sectorsPerBlock = blockSize / sectorSize;
    fsSectorsPerBlock = blockSize / fsSector;
    blockCount = uint32_t(dataBlocks);
    if (uint64_t(blockCount) * sectorsPerBlock > sectorCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 10, kErrInvalidPartitionSize, "Invalid partition size");
    freeBlocks = uint32_t(sb.freeDataBlocks.Get());
    const uint32_t groupLog = sb.agBlocksLog;
    const uint32_t rawStart = uint32_t(sb.logStart.Get());
    const uint32_t groupMask = groupLog >= 32 ? ~0u : (1u << groupLog) - 1;
    const uint32_t group = groupLog >= 32 ? 0 : rawStart >> groupLog;
    logStart = group * agBlocks + (rawStart & groupMask);
    logLength = sb.logBlocks;
    if (logStart > blockCount || uint64_t(logStart) + logLength >= blockCount)
        RESIZER_INTERNAL(11, "Invalid journal position");
    std::memcpy(volumeId, sb.uuid, sizeof volumeId);
    StoreVolumeLabel(volumeLabel, reinterpret_cast<const uint8_t*>(sb.name), xfs::kNameBytes);
    // The volume is as long as its superblock says, whatever the partition
    // around it: a copy or move never changes that length.
    fsSectors = uint64_t(blockCount) * sectorsPerBlock;
}

// The cycle number of log block `block` (0-based in the log): the second
// word of a record header, the first word of any other block.
uint32_t XFSProcessor::LogCycle(uint64_t block, SectorBuffer& buffer) {
    ReadSectors(uint64_t(logStart) * sectorsPerBlock + block, 1, buffer.Data());
    const uint32_t first = BeWord(buffer.Data());
    return first == xfs::kLogRecordMagic ? BeWord(buffer.Data() + 4) : first;
}

// The log is clean when its last record, the one that ends where the
// writing stopped (the head), is a clean unmount's, or when it was never
// written (all zeros).  The head is the first block of an older cycle
// than the log's first block (or the first never-written block), found by
// halving; the last record is the nearest record header before it.
bool XFSProcessor::LogHoldsChanges() {
    if (logState != LogState::kUnknown) return logState == LogState::kChanges;
    const uint64_t blocks = uint64_t(logLength) * BlockBytes() / xfs::kLogBlockBytes;
    if (sectorSize != xfs::kLogBlockBytes || blocks < 2) {
        logState = LogState::kClean;
        return false;
    }
    SectorBuffer buffer(sectorSize, sectorSize);
    const uint32_t firstCycle = LogCycle(0, buffer);
    logState = LogState::kChanges;
    if (firstCycle == 0) {
        logState = LogState::kClean;
        return false;
    }
    const uint32_t lastCycle = LogCycle(blocks - 1, buffer);
    uint64_t head = 0;
    if (lastCycle != firstCycle) {
        // Blocks [0, low] carry the first block's cycle, [high, end) not.
        uint64_t low = 0, high = blocks - 1;
        while (high - low > 1) {
            const uint64_t middle = low + (high - low) / 2;
            (LogCycle(middle, buffer) == firstCycle ? low : high) = middle;
        }
        head = high;
    }
    // The nearest record header before the head, within the largest record.
    const uint64_t reach = std::min<uint64_t>(blocks, 2 * (256 * 1024 / xfs::kLogBlockBytes + 8));
    for (uint64_t back = 1; back <= reach; ++back) {
        const uint64_t at = (head + blocks - back) % blocks;
        ReadSectors(uint64_t(logStart) * sectorsPerBlock + at, 1, buffer.Data());
        if (BeWord(buffer.Data()) != xfs::kLogRecordMagic) continue;
        const xfs::LogRecordHeader header = XfsRecord<xfs::LogRecordHeader>(buffer.Data());
        const uint32_t size = header.size;
        const uint64_t headerBlocks = (uint32_t(header.version) & xfs::kLogVersion2) && size > xfs::kLogHeaderCycleBytes
                                          ? (size + xfs::kLogHeaderCycleBytes - 1) / xfs::kLogHeaderCycleBytes
                                          : 1;
        const uint64_t dataBlocks = (uint64_t(uint32_t(header.length)) + xfs::kLogBlockBytes - 1) / xfs::kLogBlockBytes;
        if ((at + headerBlocks + dataBlocks) % blocks != head || header.operations != 1 || dataBlocks == 0) return true;
        ReadSectors(uint64_t(logStart) * sectorsPerBlock + (at + headerBlocks) % blocks, 1, buffer.Data());
        const xfs::LogOperationHeader operation = XfsRecord<xfs::LogOperationHeader>(buffer.Data());
        if (!(operation.flags & xfs::kLogUnmountFlag)) return true;
        logState = LogState::kClean;
        return false;
    }
    return true;
}

void XFSProcessor::Resize(FSProcessor* source) {
    // Moved or copied, the volume is written from its maps, which miss what
    // only the log allocates; in place nothing is written.
    if (source && source->GetKind() == kXfsKind && !(source->disk == disk && source->startSector == startSector) &&
        static_cast<XFSProcessor*>(source)->LogHoldsChanges())
        RESIZER_THROW(15, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
    NoResizeFSProcessor::Resize(source);
}

uint32_t XFSProcessor::ReadFsSector(uint64_t fsSector, SectorBuffer& buffer) {
    const uint64_t byte = fsSector * fsSectorSize;
    ReadSectors(byte / sectorSize, diskSectorsPerFsSector, buffer.Data());
    return uint32_t(byte % sectorSize);
}

void XFSProcessor::MarkFree(uint64_t first, uint64_t count) {
    if (first > blockCount || count > blockCount - first) XfsBitmapCorrupted();
    usedBlocks.SetRange(uint32_t(first), uint32_t(first + count), false);
}

void XFSProcessor::ReadFreeSpace() {
    usedBlocks.Resize(blockCount);
    usedBlocks.SetRange(0, blockCount, true);
    const size_t bufferBytes = std::max<size_t>(sectorSize, fsSectorSize) + sectorSize;
    SectorBuffer agfBuffer(bufferBytes, std::max<size_t>(sectorSize, fsSectorSize));
    SectorBuffer flBuffer(bufferBytes, std::max<size_t>(sectorSize, fsSectorSize));
    const uint32_t flEntries = fsSectorSize / 4;
    uint64_t lengths = 0;
    for (uint32_t a = 0; a < agCount; ++a) {
        std::memset(agfBuffer.Data(), 0, agfBuffer.Size());
        std::memset(flBuffer.Data(), 0, flBuffer.Size());
        const uint64_t groupSector = uint64_t(a) * agBlocks * fsSectorsPerBlock;
        const uint32_t agfAt = ReadFsSector(groupSector + 1, agfBuffer);
        const xfs::Agf agf = XfsRecord<xfs::Agf>(agfBuffer.Data() + agfAt);
        // The sequence number places the group's B-tree blocks and free
        // extents: another group's number would count that group's free
        // space here and leave this one's used, so it must be this group's.
        if (agf.magic != xfs::kAgfMagic || agf.version != 1 || agf.sequence != a)
            RESIZER_THROW_KIND(ErrorInSuperblock, 12, kErrUnsupportedFilesystem, "Unsupported filesystem");
        const uint32_t flAt = ReadFsSector(groupSector + 3, flBuffer);
        const uint8_t* list = flBuffer.Data() + flAt;
        const uint64_t groupFirst = uint64_t(a) * agBlocks;
        if (agf.flCount != 0) {
            // The free list is a ring over the AGFL's entries: both ends must
            // lie inside it, and the walk takes at most one round.
            if (agf.flFirst >= flEntries || agf.flLast >= flEntries) XfsBitmapCorrupted();
            for (uint32_t i = agf.flFirst, steps = 0;; i = (i + 1) % flEntries) {
                const uint32_t entry = BeWord(list + size_t(i) * 4);
                if (entry >= agBlocks) XfsBitmapCorrupted();
                MarkFree(groupFirst + entry, 1);
                if (i == agf.flLast || ++steps >= flEntries) break;
            }
        }
        if (agf.bnoLevel == 0 || agf.bnoLevel > kMaxBtreeLevels) XfsBitmapCorrupted();
        std::set<uint32_t> visited;
        WalkFreeSpaceBtree(agf, agf.bnoRoot, agf.bnoLevel - 1, 0, visited);
        lengths += agf.length;
        if (groupFirst + 2 >= blockCount || !usedBlocks.Test(uint32_t(groupFirst)) ||
            !usedBlocks.Test(uint32_t(groupFirst + 1)) || !usedBlocks.Test(uint32_t(groupFirst + 2)))
            XfsBitmapCorrupted();
    }
    if (fsSectors / sectorsPerBlock < blockCount || lengths != blockCount)
        RESIZER_THROW_KIND(ErrorInSuperblock, 13, kErrInvalidPartitionSize, "Invalid partition size");
    usedBlocks.SetRange(logStart, logStart + logLength, true);
}

void XFSProcessor::WalkFreeSpaceBtree(const xfs::Agf& agf, uint32_t agBlock, uint32_t level, uint32_t depth,
                                      std::set<uint32_t>& visited) {
    const uint32_t sequence = agf.sequence;
    if (agBlock >= agBlocks || sequence >= agCount || depth >= kMaxBtreeLevels) XfsBitmapCorrupted();
    // Each node has one parent: a node named again would be read again for
    // every path to it, which a crafted tree multiplies level by level.  The
    // set holds distinct blocks of the group, each read once.
    if (!visited.insert(agBlock).second) XfsBitmapCorrupted();
    const uint64_t groupFirst = uint64_t(sequence) * agBlocks;
    const uint64_t linear = groupFirst + agBlock;
    if (linear >= blockCount) XfsBitmapCorrupted();
    const uint32_t blockBytes = BlockBytes();
    SectorBuffer block(blockBytes, sectorSize);
    std::memset(block.Data(), 0, blockBytes);
    ReadSectors(linear * sectorsPerBlock, sectorsPerBlock, block.Data());
    const xfs::ShortBtreeBlock header = XfsRecord<xfs::ShortBtreeBlock>(block.Data());
    if (header.magic != xfs::kBnoMagic) RESIZER_INTERNAL(14, "Bad magic in XFS SBtree block");
    const uint32_t records = header.records;
    // The node's own level must be the one its parent expects.
    if (header.level != level) XfsBitmapCorrupted();
    const uint8_t* data = block.Data() + sizeof(xfs::ShortBtreeBlock);
    if (level > 0) {
        const uint32_t keyRoom = (blockBytes - 16) / 12;
        if (records > keyRoom) XfsBitmapCorrupted();
        const uint8_t* pointers = data + size_t(keyRoom) * 8;
        for (uint32_t i = 0; i < records; ++i)
            WalkFreeSpaceBtree(agf, BeWord(pointers + size_t(i) * 4), level - 1, depth + 1, visited);
        return;
    }
    if (records > (blockBytes - 16) / 8) XfsBitmapCorrupted();
    for (uint32_t i = 0; i < records; ++i) {
        const xfs::FreeExtent extent = XfsRecord<xfs::FreeExtent>(data + size_t(i) * 8);
        const uint64_t start = extent.start, count = extent.count;
        if (start + count > agBlocks) XfsBitmapCorrupted();
        MarkFree(groupFirst + start, count);
    }
}

void XFSProcessor::ReadControlStructures(uint32_t mode, const PartitionInfo* previous) {
    if (mode & 1) return;
    if (LogHoldsChanges()) conditionFlags |= kLogHoldsChanges;
    if (previous) {
        freeBlocks = uint32_t(previous->freeBlocks);
        filesCount = uint32_t(previous->filesCount);
        directoriesCount = uint32_t(previous->directoriesCount);
        totalFileBytes = previous->totalFileBytes;
        for (int i = 0; i < 6; ++i) fileStatistics[i] = uint32_t(previous->kindValues[i]);
        extraBlocks = sectorsPerBlock ? uint32_t(previous->kindValues[7] / sectorsPerBlock) : 0;
        return;
    }
    ReadFreeSpace();
    filesCount = 0;
    directoriesCount = 0;
    totalFileBytes = 0;
    std::fill(std::begin(fileStatistics), std::end(fileStatistics), 0u);
    bitmapRead = true;
}

void XFSProcessor::GetBitmap(Bitmap* out) {
    if (!bitmapRead) {
        ReadFreeSpace();
        bitmapRead = true;
    }
    usedBlocks.Swap(*out);
}

void XFSProcessor::GetPartitionInfo(PartitionInfo* out) {
    FSProcessor::GetPartitionInfo(out);
    for (int i = 0; i < 6; ++i) out->kindValues[i] = fileStatistics[i];
    out->kindValues[6] = logLength;
    out->kindValues[7] = uint64_t(extraBlocks) * sectorsPerBlock;
    out->fsOptions = (versionNumber & xfs::kVersionNumberMask) == 4 ? 0x400 : 0;
}

void XFSProcessor::SetPartitionInfo(const PartitionInfo* info) {
    FSProcessor::SetPartitionInfo(info);
    for (int i = 0; i < 6; ++i) fileStatistics[i] = uint32_t(info->kindValues[i]);
}

std::vector<uint32_t> XFSProcessor::CommitBlocks() const {
    // The first group's headers fill its first four sectors of the file
    // system; the primary superblock (block 0) goes last.  The other
    // groups' copies travel with their groups: once every block but these
    // is in place they let the checker rebuild a primary that failed.
    const uint32_t blockBytes = sectorsPerBlock * sectorSize;
    const uint32_t headerBlocks = blockBytes ? (4u * fsSectorSize + blockBytes - 1) / blockBytes : 0;
    std::vector<uint32_t> blocks;
    for (uint32_t k = headerBlocks; k-- > 0;)
        if (k < blockCount) blocks.push_back(k);
    return blocks;
}

// Every allocation group keeps a copy of the superblock at its start, and
// the label is part of each: a label written to the primary alone leaves
// the copies naming the old one, which xfs_admin reports as groups whose
// labels differ.  The copies are written first, the primary last: it is
// the one readers take, so until it is written the old label stands
// everywhere that counts.  A group whose first sector holds no superblock
// is left as it is.
void XFSProcessor::SetVolumeLabel(const OperationParameters* params) {
    if (!params || !params->setVolumeLabel) return;
    ResetCancelFlag();
    std::memcpy(volumeLabel, params->volumeLabel, sizeof volumeLabel);
    const size_t bytes = size_t(diskSectorsPerFsSector) * sectorSize;
    SectorBuffer buffer(bytes, sectorSize);
    const auto relabel = [&](uint32_t group) {
        const uint64_t fsSector = uint64_t(group) * agBlocks * fsSectorsPerBlock;
        const uint64_t first = fsSector * fsSectorSize / sectorSize;
        std::memset(buffer.Data(), 0, bytes);
        ReadSectors(first, diskSectorsPerFsSector, buffer.Data());
        if (group != 0 && XfsRecord<xfs::Superblock>(buffer.Data()).magic != xfs::kSuperMagic) return;
        EncodeVolumeLabel(buffer.Data() + xfs::kNameOffset, volumeLabel, xfs::kNameBytes);
        WriteSectors(first, diskSectorsPerFsSector, buffer.Data());
    };
    for (uint32_t group = agCount; group-- > 1;) relabel(group);
    relabel(0);
}

}  // namespace resizer
