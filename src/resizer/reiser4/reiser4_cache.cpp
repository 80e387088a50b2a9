#define WZT_SOURCE_ID 0x00F70120
#include "resizer/reiser4/reiser4_cache.h"

#include <algorithm>
#include <cstring>

namespace resizer {

Reiser4BlockCache::Reiser4BlockCache(FSProcessor& processor, uint32_t slots)
    : processor_(processor), slots_(slots), order_(slots) {
    const size_t blockBytes = processor.BlockBytes();
    const size_t alignment = processor.sectorSize ? processor.sectorSize : 1;
    for (Slot& slot : slots_) {
        slot.raw.reset(new uint8_t[blockBytes + alignment - 1]());
        uintptr_t at = reinterpret_cast<uintptr_t>(slot.raw.get());
        slot.data = slot.raw.get() + (alignment - at % alignment) % alignment;
    }
}

Reiser4BlockCache::~Reiser4BlockCache() = default;

Reiser4BlockCache::Slot* Reiser4BlockCache::Find(uint32_t block) {
    for (Slot& slot : slots_)
        if (slot.block == block) return &slot;
    return nullptr;
}

void Reiser4BlockCache::SetMark(Slot& slot, uint32_t mark) {
    if (mark != kClean) {
        for (Slot& other : slots_) {
            if (&other != &slot && other.mark == mark) {
                other.mark = kClean;
                other.changed = false;
            }
        }
    }
    slot.mark = mark;
    slot.changed = mark != kClean;
}

uint8_t* Reiser4BlockCache::Get(uint32_t block, uint32_t mark) {
    if (Slot* slot = Find(block)) {
        SetMark(*slot, mark);
        return slot->data;
    }
    return Load(block, mark);
}

const uint8_t* Reiser4BlockCache::Read(uint32_t block) {
    if (Slot* slot = Find(block)) return slot->data;
    return Load(block, kClean);
}

uint8_t* Reiser4BlockCache::GetForDestination(uint32_t destination) {
    for (Slot& slot : slots_)
        if (slot.mark == destination) {
            slot.changed = true;
            return slot.data;
        }
    return Get(destination, destination);
}

void Reiser4BlockCache::WriteSlot(Slot& slot) {
    const uint32_t spb = processor_.sectorsPerBlock;
    processor_.WriteSectors(uint64_t(slot.mark) * spb, spb, slot.data);
    slot.changed = false;
}

void Reiser4BlockCache::Advance() {
    if (++next_ == slots_.size()) {
        WriteMarked(0);
        next_ = 0;
    }
}

uint8_t* Reiser4BlockCache::Load(uint32_t block, uint32_t mark) {
    // A slot may have been pinned or held for the end since the ring moved
    // past the one before it.
    for (uint32_t tried = 0; !Reusable(slots_[next_]); ++tried) {
        if (tried == slots_.size()) RESIZER_INTERNAL(2, "Cache block lock failure");
        Advance();
    }
    Slot& slot = slots_[next_];
    // A block changed since the last flush must reach its destination
    // before its slot takes other data.
    if (slot.mark != kClean && slot.changed) WriteSlot(slot);
    const uint32_t spb = processor_.sectorsPerBlock;
    try {
        processor_.ReadSectors(uint64_t(block) * spb, spb, slot.data);
    } catch (...) {
        // The data is no longer the former block's: the slot holds nothing.
        slot.block = kClean;
        slot.mark = kClean;
        slot.changed = false;
        throw;
    }
    slot.block = block;
    SetMark(slot, mark);
    uint8_t* data = slot.data;
    Advance();
    return data;
}

void Reiser4BlockCache::Lock(uint32_t block, bool on) {
    if (on && locked_ > slots_.size() / 2) RESIZER_INTERNAL(1, "Cache block lock failure");
    Slot* slot = Find(block);
    if (!slot || slot->locked == on) return;
    slot->locked = on;
    if (on)
        ++locked_;
    else
        --locked_;
}

void Reiser4BlockCache::WriteLast(uint32_t first, uint32_t last) {
    last_[0] = first;
    last_[1] = last;
}

// Sort key of a destination: ordinary ones by number, then the two that
// end a flush.
uint32_t Reiser4BlockCache::FlushRank(uint32_t mark) const {
    if (mark == kClean) return 3;
    if (mark == last_[1]) return 2;
    if (mark == last_[0]) return 1;
    return 0;
}

void Reiser4BlockCache::WriteMarked(uint32_t lastRank) {
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
        const Slot& x = slots_[a];
        const Slot& y = slots_[b];
        uint32_t rx = FlushRank(x.mark), ry = FlushRank(y.mark);
        if (rx != ry) return rx < ry;
        return x.mark < y.mark;
    });
    bool flushed = false;
    for (uint32_t i : order_) {
        Slot& slot = slots_[i];
        const uint32_t rank = FlushRank(slot.mark);
        if (rank > lastRank) break;
        if (rank > 0) {
            // Each of the closing blocks goes out alone, the disk flushed
            // before it (what it declares written is on the disk) and after.
            if (!flushed) processor_.FlushDisk();
            flushed = true;
            WriteSlot(slot);
            processor_.FlushDisk();
            continue;
        }
        WriteSlot(slot);
    }
}

void Reiser4BlockCache::Flush() { WriteMarked(2); }

}  // namespace resizer
