// The journal of a journaled HFS+ volume: the replay map that makes a
// read-only mount see the volume as the journal leaves it, the scan that
// fills it, and the replay onto the disk before the first change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "fsdriver/hfsplus/hfs_area.h"
#include "fsdriver/hfsplus/hfs_layout.h"

namespace FsDriver::hfsplus {

class HFSPlusDriver;

// Volume sectors (target) whose newest content lies in other sectors
// (source): inside the journal, or the target itself.
struct HFSPlusReplayItem {
    SectorArea target;
    SectorArea source;
    HFSPlusReplayItem() = default;
    HFSPlusReplayItem(const SectorArea& t, const SectorArea& s);   // 0x4000E when the lengths differ
    bool IsEmpty() const { return target.IsEmpty(); }
};

class HFSPlusReplayItemsMap {
public:
    // Newer items win over the whole of their target: older entries are cut
    // or dropped where they overlap it.
    void Insert(const HFSPlusReplayItem& item);
    // The entry that holds the area's first sector, else the first entry
    // that begins inside the area, else the empty item.
    HFSPlusReplayItem Find(const SectorArea& area) const;
    bool IsEmpty() const { return items_.empty(); }
    size_t Count() const { return items_.size(); }
    const std::map<uint64_t, HFSPlusReplayItem>& Items() const { return items_; }

private:
    std::map<uint64_t, HFSPlusReplayItem> items_;
};

// The checksum of journal headers, block list headers and blocks.
uint32_t JournalChecksum(const uint8_t* data, size_t length);

class HFSPlusJournal {
public:
    // Reads and checks the info block and the header and scans the
    // transactions into the replay map.
    HFSPlusJournal(HFSPlusDriver& driver, const VolumeHeader& header, HFSPlusReplayItemsMap& replay);

    bool IsEmpty() const { return empty_; }
    // Writes every journaled block to its home sectors, then the emptied
    // header, each followed by a device flush; the journal stays non-empty
    // when anything fails.
    void ReplayOntoDisk();
    const JournalHeader& Header() const { return header_; }
    const JournalInfoBlock& InfoBlock() const { return info_; }

private:
    struct Block {
        uint64_t target;       // first volume sector
        uint32_t size;         // bytes
        uint64_t position;     // byte position of its data in the journal buffer
    };
    void InitializeJournal();
    // Walks the transactions from start to end; fills `blocks` in journal order.
    void Scan(std::vector<Block>& blocks);
    void ReadCircular(uint64_t position, uint8_t* out, uint64_t length);
    // Splits a circular range into sector runs of at most one allocation block.
    void ForEachChunk(uint64_t position, uint64_t length, const std::function<void(uint64_t, uint64_t)>& visit) const;
    void WriteHeaderSector(const JournalHeader& header);
    void WriteInfoBlock();
    uint64_t DataFirst() const;
    uint64_t DataEnd() const;
    uint64_t Advance(uint64_t position, uint64_t n) const;

    HFSPlusDriver& driver_;
    uint32_t attributes_ = 0;
    uint32_t infoBlockNumber_ = 0;
    uint32_t blockSize_ = 0;
    uint32_t totalBlocks_ = 0;
    JournalInfoBlock info_{};
    JournalHeader header_{};
    HFSPlusReplayItemsMap& replay_;
    bool empty_ = false;
};

}  // namespace FsDriver::hfsplus
