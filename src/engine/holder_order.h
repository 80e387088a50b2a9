// The ordered view of all partitions that the command interface walks:
// filtered by computer and disk, sorted per disk by key, sequence, start or
// length.
#pragma once

#include <cstdint>

namespace Engine {

class Holder;

struct HolderOrderRule {
    uint8_t includeAll = 0;       // else tables only with flags or as entries of a top-level table
    uint8_t skipFreeSpace = 0;
    uint8_t descending = 0;
    uint8_t useNumberedKey = 0;
    uint32_t computerFilter = 0;  // a computer number; 0: every computer
    uint32_t diskFilter = 0;      // a disk number; 0: every disk
    uint32_t letterKeyArgument = 8;
    uint32_t numberedKeyArgument = 0;
    uint32_t orderKind = 3;       // 1 key, 2 sequence, 3 start, 4 length then start

    // Everything back to the defaults except the computer filter.
    void Reset();
};

enum HolderOrderKind : uint32_t {
    kOrderByKey = 1,
    kOrderBySequence = 2,
    kOrderByStart = 3,
    kOrderByLength = 4,
};

struct HolderOrder {
    Holder* first = nullptr;
    uint32_t count = 0;
};

HolderOrder& GetHolderOrder();
void SetHolderOrderSpec(HolderOrderRule* rule);
HolderOrderRule* GetHolderOrderSpec();
// Nothing without a rule; else sorts into the record.
void BuildHolderOrder();
void FreeHolderOrder();
HolderOrder SortHolders(HolderOrder& order, const HolderOrderRule& rule);

}  // namespace Engine
