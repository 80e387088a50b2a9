#define WZT_SOURCE_ID 0x00F70424
// The log file's restart area before a change in place: a volume that was
// not shut down cleanly still has work in its log ($LogFile, record 2) that
// only its own system can replay, and a resize in place would empty the log
// with the rest of the metadata it rewrites.  The restart page is found as
// the public NTFS format documentation describes it ("RSTR" at the start of
// the log, or at the system page size when the first copy is damaged).
#include <algorithm>
#include <cstring>

#include "resizer/bits.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kRestartMagic = 0x52545352;   // "RSTR"
constexpr uint16_t kNoClient = 0xFFFF;
constexpr uint16_t kRestartClean = 0x0002;
constexpr uint32_t kRestartSearchBytes = 0x10000;


// A restart page header that holds together, found at `offset` of the log.
bool IsRestartPage(const uint8_t* page, uint32_t offset, uint32_t available) {
    if (available < 512 || GetLe32(page) != kRestartMagic) return false;
    const uint32_t systemPage = GetLe32(page + 0x10), logPage = GetLe32(page + 0x14);
    if (systemPage < 512 || logPage < 512 || !IsPowerOfTwo(systemPage) || !IsPowerOfTwo(logPage)) return false;
    if (offset && offset != systemPage) return false;
    if (GetLe16(page + 0x1C) > 1) return false;   // major version
    const uint32_t areaOffset = GetLe16(page + 0x18);
    const uint32_t sequenceEnd = GetLe16(page + 4) + 2 * (systemPage / 512 + 1);
    // The fields read below lie in the first sector, before its sequence word.
    return areaOffset % 8 == 0 && areaOffset <= 486 && areaOffset >= sequenceEnd;
}

}  // namespace

void NTFSProcessor::RefuseUnfinishedLog() {
    FileRecord record(this, false);
    record.Load(kLogFileRecord);
    Attrlist attrs(record);
    StoredRunlist list;
    LoadAttrRunlist(list, attrs, kAttrData, nullptr, 0);
    logSectors.clear();
    for (uint32_t i = 0; i < list.Count(); ++i) {
        if (list.RunLcn(i) == kNone32) continue;
        const uint64_t first = startSector + uint64_t(list.RunLcn(i)) * sectorsPerBlock;
        const uint64_t end = first + uint64_t(list.RunLength(i)) * sectorsPerBlock;
        if (!logSectors.empty() && logSectors.back().second == first) logSectors.back().second = end;
        else logSectors.emplace_back(first, end);
    }
    std::sort(logSectors.begin(), logSectors.end());
    const uint32_t clusterBytes = BlockBytes();
    const uint32_t clusters =
        std::min<uint32_t>(list.Clusters(), (kRestartSearchBytes + clusterBytes - 1) / clusterBytes);
    if (!clusters) return;
    SectorBuffer log(size_t(clusters) * clusterBytes, sectorSize);
    for (uint32_t vcn = 0; vcn < clusters; ++vcn) {
        uint32_t left = 0;
        const uint32_t lcn = list.Lookup(vcn, left);
        if (lcn == kNone32) continue;   // a hole reads as zeros
        if (lcn >= blockCount) ThrowRunlistCorrupted();
        ReadSectors(uint64_t(lcn) * sectorsPerBlock, sectorsPerBlock, log.Data() + size_t(vcn) * clusterBytes);
    }
    const uint32_t bytes = clusters * clusterBytes;
    for (uint32_t offset = 0; offset + 512 <= bytes; offset = offset ? 2 * offset : 512) {
        const uint8_t* page = log.Data() + offset;
        if (!IsRestartPage(page, offset, bytes - offset)) continue;
        const uint8_t* area = page + GetLe16(page + 0x18);
        // A client still in use while the area does not say the volume was
        // shut down cleanly: transactions wait in the log.
        if (GetLe16(area + 0x0C) != kNoClient && !(GetLe16(area + 0x0E) & kRestartClean))
            RESIZER_THROW(1, kErrUnfinishedTransactions, "Journal contains unfinished transactions");
        return;
    }
}

}  // namespace resizer
