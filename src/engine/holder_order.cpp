/*
 * Builds a sorted, singly linked chain of holders by insertion: a walk over all holders drops the
 * filtered ones and places each of the rest among those of its own disk. The chain runs through
 * the holders' own orderLink fields, so there is one order at a time and a new sort rewires the
 * previous one. A rule is set first, then the build fills the shared record with the head and
 * count.
 */
#include "engine/holder_order.h"

#include <memory>

#include "engine/computer.h"
#include "engine/holder.h"

namespace Engine {
namespace {

std::unique_ptr<HolderOrder> g_order;
HolderOrderRule* g_spec = nullptr;

constexpr uint8_t kNoLetterKey = 127;
constexpr uint32_t kNoNumberKey = 0xFFFF;

// True when a new holder `h` goes in front of `other` (both of one disk).
bool GoesBefore(const Holder& h, const Holder& other, const HolderOrderRule& rule) {
    const bool down = rule.descending != 0;
    // Swapping the comparison keeps equal values unordered in both directions, so a tie leaves the
    // new holder behind the earlier one.
    auto less = [down](uint64_t a, uint64_t b) { return down ? a > b : a < b; };
    switch (rule.orderKind) {
    case kOrderByKey: {
        if (h.IsPartition()) {
            if (!other.IsPartition()) return true;
            uint32_t mine, theirs, none;
            if (rule.useNumberedKey) {
                // Just the low 16 bits count, so a number with all of them set is treated as none.
                mine = h.GetNumber(int(rule.numberedKeyArgument)) & 0xFFFF;
                theirs = other.GetNumber(int(rule.numberedKeyArgument)) & 0xFFFF;
                none = kNoNumberKey;
            } else {
                mine = h.GetViewLetter(int(rule.letterKeyArgument));
                theirs = other.GetViewLetter(int(rule.letterKeyArgument));
                none = kNoLetterKey;
            }
            // Tested apart from less(), so that partitions without a key stay last when descending
            // too, where 127 would otherwise beat a letter key of 3.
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

void HolderOrderRule::Reset() {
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

// Keeps the pointer, not a copy: the rule must outlive its use here, and later changes to it show
// in the next build.
void SetHolderOrderSpec(HolderOrderRule* rule) { g_spec = rule; }
HolderOrderRule* GetHolderOrderSpec() { return g_spec; }

void BuildHolderOrder() {
    if (!g_spec) return;
    SortHolders(GetHolderOrder(), *g_spec);
}

// Ends references from GetHolderOrder(); the next call there starts an empty record.
void FreeHolderOrder() { g_order.reset(); }

HolderOrder SortHolders(HolderOrder& order, const HolderOrderRule& rule) {
    Computer* onlyComputer = rule.computerFilter ? FindComputer(int32_t(rule.computerFilter)) : nullptr;
    Disk* onlyDisk = rule.diskFilter ? FindDiskByNumber(int32_t(rule.diskFilter)) : nullptr;
    Holder* head = nullptr;
    uint32_t count = 0;
    for (Holder* h = NextHolder(nullptr, nullptr); h; h = NextHolder(h, nullptr)) {
        Computer* computer = h->GetComputer();
        if (!computer || (onlyDisk && h->disk != onlyDisk) || (onlyComputer && computer != onlyComputer)) continue;
        if (h->IsTable() && !rule.includeAll && computer->HasLiveTables() && h->stateFlags == 0 && !h->IsPrimary())
            continue;
        if (h->IsFreeSpace() && rule.skipFreeSpace) continue;
        // Clears the link left by an earlier sort, since a holder placed last must end the chain.
        h->orderLink = nullptr;
        Holder* previous = nullptr;
        Holder* at = head;
        bool placed = false;
        while (at) {
            if (at->disk == h->disk) {
                // With ascending starts 63 and 5000 chained, 2048 passes 63 and goes in front of
                // 5000.
                if (GoesBefore(*h, *at, rule)) {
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
