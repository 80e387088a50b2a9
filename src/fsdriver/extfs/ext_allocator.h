// Block and inode allocators: one bitmap per group, searched next-fit from
// a remembered position (the rotor); every change is written into the
// group's descriptor counters at once.
#pragma once

#include <cstdint>

#include "fsdriver/driver.h"

namespace FsDriver::extfs {

class ExtfsDriver;

class ExtfsObjectAllocator {
public:
    ExtfsObjectAllocator(uint32_t groups, uint32_t perGroup, uint64_t total, uint64_t first, uint64_t rotorStart);
    virtual ~ExtfsObjectAllocator() = default;
    ExtfsObjectAllocator(const ExtfsObjectAllocator&) = delete;
    ExtfsObjectAllocator& operator=(const ExtfsObjectAllocator&) = delete;

    // Raises 0x40004 when nothing is free (and at once afterwards until a
    // Free).  `kind` is the entry kind for inodes, 0 for blocks.
    virtual uint64_t Allocate(uint32_t kind);
    // Raises 0x4000D for an object outside the range or not in use.
    virtual void Free(uint64_t object, uint32_t kind);

protected:
    virtual CacheBlockRef LoadBitmap(uint32_t group) = 0;
    virtual void UpdateGroup(uint32_t group, bool allocated, uint32_t freeInGroup, uint32_t bit, uint32_t kind) = 0;

private:
    CacheBlockRef& GetGroupBitmap(uint32_t group);
    uint32_t ObjectsIn(uint32_t group) const;

    uint32_t perGroup_;
    uint64_t total_;
    uint64_t first_;
    uint64_t rotorStart_;
    uint64_t rotor_;
    uint64_t cachedGroup_ = ~uint64_t(0);
    uint32_t cachedFree_ = 0;
    CacheBlockRef bitmap_;
    bool exhausted_ = false;
};

class ExtfsBlockAllocator : public ExtfsObjectAllocator {
public:
    explicit ExtfsBlockAllocator(ExtfsDriver& driver);
    void Free(uint64_t object, uint32_t kind) override;

protected:
    CacheBlockRef LoadBitmap(uint32_t group) override;
    void UpdateGroup(uint32_t group, bool allocated, uint32_t freeInGroup, uint32_t bit, uint32_t kind) override;

private:
    void MarkGroupMetadata(uint32_t group, uint8_t* bits);
    ExtfsDriver& driver_;
};

class ExtfsInodeAllocator : public ExtfsObjectAllocator {
public:
    explicit ExtfsInodeAllocator(ExtfsDriver& driver);
    void Free(uint64_t object, uint32_t kind) override;

protected:
    CacheBlockRef LoadBitmap(uint32_t group) override;
    void UpdateGroup(uint32_t group, bool allocated, uint32_t freeInGroup, uint32_t bit, uint32_t kind) override;

private:
    ExtfsDriver& driver_;
};

// Bits of byte arrays, least significant bit first.
bool TestBit(const uint8_t* bytes, uint64_t bit);
void SetBit(uint8_t* bytes, uint64_t bit);
void ClearBit(uint8_t* bytes, uint64_t bit);

}  // namespace FsDriver::extfs
