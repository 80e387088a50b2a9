#include "engine/holder_order.h"

#include <memory>

#include "engine/computer.h"
#include "engine/holder.h"

namespace Engine {
namespace {

std::unique_ptr<HolderOrder> g_order;
HolderOrderSpec* g_spec = nullptr;

constexpr uint8_t kNoLetterKey = 127;
constexpr uint32_t kNoNumberKey = 0xFFFF;

// True when a new holder `h` goes in front of `other` (both of one disk).
bool GoesBefore(const Holder& h, const Holder& other, const HolderOrderSpec& spec) {
    const bool down = spec.descending != 0;
    auto less = [down](uint64_t a, uint64_t b) { return down ? a > b : a < b; };
    switch (spec.orderKind) {
    case kOrderByKey: {
        if (h.IsPartition()) {
            if (!other.IsPartition()) return true;
            uint32_t mine, theirs, none;
            if (spec.useNumberedKey) {
                mine = h.GetNumber(int(spec.numberedKeyArgument)) & 0xFFFF;
                theirs = other.GetNumber(int(spec.numberedKeyArgument)) & 0xFFFF;
                none = kNoNumberKey;
            } else {
                mine = h.GetViewLetter(int(spec.letterKeyArgument));
                theirs = other.GetViewLetter(int(spec.letterKeyArgument));
                none = kNoLetterKey;
            }
            if (theirs == none) return true;
            return mine != none && less(mine, theirs);
        }
        if (h.IsTable()) return !other.IsPartition();
        return other.IsFreeSpace();
    }
    case kOrderBySequence:
        if (h.IsFreeSpace()) return other.IsFreeSpace();
        return other.IsFreeSpace() || less(h.sequence, other.sequence);
    case kOrderByStart:
        return less(h.start, other.start);
    case kOrderByLength:
        if (h.length != other.length) return less(h.length, other.length);
        return less(h.start, other.start);
    default:
        return false;
    }
}

}  // namespace

void HolderOrderSpec::Reset() {
    includeAll = skipFreeSpace = descending = useNumberedKey = 0;
    diskFilter = 0;
    letterKeyArgument = 8;
    numberedKeyArgument = 0;
    orderKind = kOrderByStart;
}

HolderOrder& GetHolderOrder() {
    if (!g_order) g_order.reset(new HolderOrder());
    return *g_order;
}

void SetHolderOrderSpec(HolderOrderSpec* spec) { g_spec = spec; }
HolderOrderSpec* GetHolderOrderSpec() { return g_spec; }

void BuildHolderOrder() {
    if (!g_spec) return;
    SortHolders(GetHolderOrder(), *g_spec);
}

void FreeHolderOrder() { g_order.reset(); }

HolderOrder SortHolders(HolderOrder& order, const HolderOrderSpec& spec) {
    Computer* onlyComputer = spec.computerFilter ? FindComputer(int32_t(spec.computerFilter)) : nullptr;
    Disk* onlyDisk = spec.diskFilter ? FindDiskByNumber(int32_t(spec.diskFilter)) : nullptr;
    Holder* head = nullptr;
    uint32_t count = 0;
    for (Holder* h = NextHolder(nullptr, nullptr); h; h = NextHolder(h, nullptr)) {
        Computer* computer = h->GetComputer();
        if (!computer || (onlyDisk && h->disk != onlyDisk) || (onlyComputer && computer != onlyComputer)) continue;
        if (h->IsTable() && !spec.includeAll && computer->HasLiveTables() && h->stateFlags == 0 && !h->IsPrimary())
            continue;
        if (h->IsFreeSpace() && spec.skipFreeSpace) continue;
        h->orderLink = nullptr;
        Holder* previous = nullptr;
        Holder* at = head;
        bool placed = false;
        while (at) {
            if (at->disk == h->disk) {
                if (GoesBefore(*h, *at, spec)) {
                    h->orderLink = at;
                    (previous ? previous->orderLink : head) = h;
                    placed = true;
                    break;
                }
            }
            previous = at;
            at = at->orderLink;
        }
        if (!placed) {
            // Behind the last holder of the chain.
            if (previous) previous->orderLink = h;
            else head = h;
        }
        ++count;
    }
    order.first = head;
    order.count = count;
    return order;
}

}  // namespace Engine
