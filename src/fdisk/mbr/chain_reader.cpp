#include "fdisk/mbr/chain_reader.h"

#include <algorithm>

#include "fdisk/fdisk_error.h"
#include "fdisk/mbr/disk_model.h"
#include "fdisk/simple_disk.h"

#define WZT_SOURCE_ID 0x5D1C0104

namespace Fdisk {
namespace Mbr {

namespace {

// A chain of more table sectors than this is treated as corrupt: it can
// only be a damaged or hostile layout, and walking it would be unbounded.
constexpr uint32_t kMaxTableReads = 1024;

}  // namespace

TableTail ParseTableSector(Common::Layout::ByteView sector) {
    TableSector table;
    if (!sector.Read(0, table) || table.tail.bootSignature != kBootSignature)
        throw Mbr::Error(WZT_SITE(1), kErrMbrCorrupt);
    return table.tail;
}

Partition MakeRoot(DiskModel& model) {
    Partition root;
    root.model = &model;
    root.start = 0;
    const uint64_t lastSector = model.GetDisk().GetLastSector();
    root.entry.sectorCount = uint32_t(std::min<uint64_t>(lastSector, kMaxSectorField));
    root.SetType(0x05);
    root.primary = true;
    return root;
}

void ChainReader::Begin(Common::Layout::ByteView sector0) {
    queue_.clear();
    visited_.clear();
    // Nothing else may start on the MBR's own sector.
    started_.assign(1, 0);
    tableReads_ = 1;
    Partition root = MakeRoot(*model_);
    try {
        root.SetTableTail(ParseTableSector(sector0));
    } catch (const Mbr::Error& e) {
        throw WithCause(Mbr::Error(WZT_SITE(2), kErrMbrNotFound), e);
    }
    visited_.push_back(root);
    Expand(visited_.back());
    Advance();
}

std::optional<uint64_t> ChainReader::Pending() const {
    if (queue_.empty()) return std::nullopt;
    return queue_.front().start;
}

void ChainReader::Feed(Common::Layout::ByteView sector) {
    if (queue_.empty()) return;
    if (++tableReads_ > kMaxTableReads) throw Mbr::Error(WZT_SITE(3), kErrMbrCorrupt);
    queue_.front().SetTableTail(ParseTableSector(sector));
    Expand(queue_.front());
    visited_.push_back(queue_.front());
    queue_.pop_front();
    Advance();
}

void ChainReader::FeedReadError(const Common::Error& cause) {
    throw WithCause(Mbr::Error(WZT_SITE(4), kErrMbrTableRead), cause);
}

// Moves every front element that needs no table into the visited list; stops
// at the first extended container, whose table sector is then pending.
void ChainReader::Advance() {
    while (!queue_.empty() && !queue_.front().IsExtended()) {
        visited_.push_back(queue_.front());
        queue_.pop_front();
    }
}

void ChainReader::Expand(Partition& holder) {
    if (!holder.tail) return;
    const uint32_t firstSectorField = holder.FirstSectorField();
    const uint32_t extendedBase = uint32_t(holder.extendedBase);
    // Data entries count from the table's own sector; in the MBR from 0.
    const uint32_t tableBase = holder.primary ? firstSectorField : uint32_t(firstSectorField + extendedBase);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const uint8_t hiddenType = holder.hiddenAreaValid ? holder.tail->HiddenType(slot) : 0;
        Partition child = Partition::FromEntry(model_, holder.tail->Entry(slot), hiddenType);
        if (child.realType == 0) continue;
        child.primary = (firstSectorField == 0);
        const uint32_t field = child.FirstSectorField();
        // Starts and bases are 32-bit sums, as the fields are.
        if (child.IsExtended()) {
            child.start = uint32_t(field + extendedBase);
            child.extendedBase = child.primary ? field : extendedBase;
        } else {
            child.start = uint32_t(field + tableBase);
            child.extendedBase = child.primary ? 0 : extendedBase;
        }
        child.tableSector = tableBase;
        child.slot = slot;
        auto position = std::lower_bound(started_.begin(), started_.end(), child.start);
        if (position != started_.end() && *position == child.start) {
            // Seen before: a looping chain, or a link wrapping to sector 0.
            if (child.IsExtended() && holder.ignoredLinkSlot < 0) holder.ignoredLinkSlot = slot;
            continue;
        }
        started_.insert(position, child.start);
        queue_.push_back(child);
    }
}

}  // namespace Mbr
}  // namespace Fdisk
