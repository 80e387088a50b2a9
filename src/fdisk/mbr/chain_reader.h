// Reading the MBR and the chain of extended boot records: a parser that is
// handed the bytes of each table sector and does no I/O itself.
//
//     ChainReader reader(model);
//     reader.Begin(sector0);
//     while (std::optional<uint64_t> lba = reader.Pending())
//         reader.Feed(bytes of sector *lba);   // or FeedReadError(error)
//     std::list<Partition> list = reader.Take();
//
// The chain is walked breadth first: the root (the MBR), then every entry
// in queue order; a table holder's entries are expanded when it reaches the
// front of the queue.  A start seen before is not queued again (a looping
// chain ends), and the slot of a link that was not followed is remembered
// on its table holder.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/layout.h"
#include "fdisk/mbr/mbr_partition.h"

namespace Fdisk {
namespace Mbr {

// The tail of a table sector; raises 0x108401 when the sector carries no
// boot signature.
TableTail ParseTableSector(Common::Layout::ByteView sector);

class ChainReader {
public:
    explicit ChainReader(DiskModel& model) : model_(&model) {}

    // Starts with sector 0; raises 0x108402 (the MBR's error nested) when it
    // holds no partition table.
    void Begin(Common::Layout::ByteView sector0);
    // The next table sector the walk needs, or nothing when it is complete.
    std::optional<uint64_t> Pending() const;
    // The bytes of the pending sector; raises 0x108401 when it holds no table
    // and 0x108401 when the chain holds more tables than any disk can.
    void Feed(Common::Layout::ByteView sector);
    // The pending sector could not be read: raises 0x108403 with `cause`.
    [[noreturn]] void FeedReadError(const Common::Error& cause);
    // Every visited object in walk order (the root first).
    std::list<Partition> Take() { return std::move(visited_); }

private:
    void Expand(Partition& holder);
    void Advance();

    DiskModel* model_;
    std::list<Partition> queue_;
    std::list<Partition> visited_;
    std::vector<uint64_t> started_;
    uint32_t tableReads_ = 0;
};

// The root of a disk's model: start 0, the disk as its length, type 0x05
// (0x0F beyond the CHS limit), primary.
Partition MakeRoot(DiskModel& model);

}  // namespace Mbr
}  // namespace Fdisk
