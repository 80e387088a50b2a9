// The FAT processor's file records and block maps: a digest per file and
// directory, taken by a walk over the volume snapshot, compared with those
// of an earlier save to find the clusters that need not be saved again.
#include <algorithm>
#include <cstring>

#include "resizer/fat/fat_processor.h"
#include "resizer/helpers.h"

namespace resizer {

void FATProcessor::AddFileRecord(uint32_t first, Common::Md5& md5, const uint32_t* blocks, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t number[4];
        PutLe32(number, blocks[i]);
        md5.Update(number, 4);
    }
    FileRecord record;
    record.first = first;
    md5.Final(record.digest);
    fileRecords_.push_back(record);
}

void FATProcessor::RefreshFromSnapshot() {
    if (refreshed_) return;
    openedPositions_ = QuerySnapshot();
    std::sort(openedPositions_.begin(), openedPositions_.end());
    phase_ = 3;
    try {
        ReadFATs(false);
    } catch (...) {
        openedPositions_.clear();
        throw;
    }
    openedPositions_.clear();
    openedPositions_.shrink_to_fit();
    refreshed_ = true;
}

void FATProcessor::GetBlockMaps(Bitmap* map, SectorBuffer* digests, Bitmap* unchanged) {
    RefreshFromSnapshot();
    // A caller may leave out what it does not want back.
    Bitmap ownMap, ownUnchanged;
    SectorBuffer ownDigests;
    if (!map) map = &ownMap;
    if (!digests) digests = &ownDigests;
    if (!unchanged) unchanged = &ownUnchanged;
    unchanged->Resize(blockCount);
    CountedBitmap earlier(map);
    const size_t earlierBytes = digests->Size();
    // Under a selection only the chosen chains count.
    auto chosen = [&](const FileRecord& record) { return !filterApplied_ || fileFilter_.Test(record.first); };
    for (const FileRecord& record : fileRecords_) {
        if (!map->Test(record.first) || !chosen(record)) continue;
        // A buffer from an earlier save may hold fewer digests than its map
        // has bits: a record without one there counts as changed.
        const size_t at = size_t(earlier.Count(0, record.first)) * 16;
        if (at > earlierBytes || earlierBytes - at < 16) continue;
        if (std::memcmp(digests->Data() + at, record.digest, 16) != 0) continue;
        if (record.first >= blockCount || !used_.Test(record.first)) continue;
        uint32_t c = RankOf(record.first);
        for (uint32_t steps = 0; steps < usedCount_; ++steps) {
            unchanged->Set(BlockOfRank(c), true);
            uint32_t link = links_.Get(c);
            if (link < 3) break;
            c = link - 3;
        }
    }

    uint32_t largest = 0;
    for (const FileRecord& record : fileRecords_) largest = std::max(largest, record.first);
    map->Resize(fileRecords_.empty() ? 0 : largest + 1);
    for (const FileRecord& record : fileRecords_)
        if (chosen(record)) map->Set(record.first, true);
    digests->Reset(fileRecords_.size() * 16, 16);
    CountedBitmap now(map);
    for (const FileRecord& record : fileRecords_)
        if (map->Test(record.first))
            std::memcpy(digests->Data() + size_t(now.Count(0, record.first)) * 16, record.digest, 16);
}

}  // namespace resizer
