// Allocation bitmaps: the cluster bitmap, the MFT's record bitmap and the
// block bitmaps of the indexes, each the value of one attribute.  Bits are
// handed out in increasing order from a roving search position; every bit
// before that position is in use.  A set bit means in use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace FsDriver::Ntfs {

class NTFSDriver;
class BaseFileRecord;
class Attribute;

class Bitmap {
public:
    // Bytes examined and written back at a time.
    static constexpr uint32_t kWindow = 2048;

    // Over the attribute (type, name) of an open record, found on first
    // need.
    Bitmap(BaseFileRecord* record, uint32_t type, std::u16string name);
    // Over a reader given directly; a null one raises 0x4000D.
    explicit Bitmap(Attribute* reader);
    virtual ~Bitmap() = default;
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // Clears bits; read or write errors end the free early and are not
    // passed on (a bit left set costs space, never data).
    virtual void FreeBits(uint64_t first, uint64_t count);
    void FreeRanges(const std::map<uint64_t, uint64_t>& ranges);
    // Told every run of clear bits found while counting.
    virtual void OnFreeRun(uint64_t, uint64_t) {}
    virtual bool IsReserved(uint64_t) const { return false; }

    // Takes up to `count` clear bits in increasing order, as runs (first
    // bit, length); `allocated` is how many were taken.  With `mayGrow` the
    // bitmap is lengthened by 8 bytes at a time while bits are still
    // wanted, as long as the attribute takes the growth.
    void Allocate(uint64_t count, std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t& allocated,
                  bool mayGrow);
    // One bit, growing allowed; none: 0x40004.
    uint64_t FindFree();
    uint64_t GetFreeCount();

    // The search position as a bit number (for tests).
    uint64_t SearchPosition() const { return windowStart_ * 8 + uint64_t(byteIndex_) * 8 + bitIndex_; }

protected:
    // The value's length in bits that may be handed out.
    virtual uint64_t SizeInBits();
    virtual uint64_t ByteSize();
    virtual uint32_t ReadBytes(uint64_t offset, uint32_t count, uint8_t* buffer);
    virtual uint32_t WriteBytes(uint64_t offset, uint32_t count, const uint8_t* buffer);
    // Lengthens the value by 8 zero bytes; false when it did not grow.
    virtual bool Grow();
    Attribute& Reader();
    // The record that owns the attribute, for a bitmap built over one.
    virtual BaseFileRecord* OwnerRecord() { return record_; }

private:
    void ResetPosition();
    // One pass from the search position to the end of the bitmap.
    void Scan(uint64_t& remaining, std::vector<std::pair<uint64_t, uint64_t>>& runs);
    void SetPosition(uint64_t bit);

    BaseFileRecord* record_ = nullptr;
    Attribute* reader_ = nullptr;
    uint32_t type_ = 0;
    std::u16string name_;
    uint64_t windowStart_ = 0;
    uint32_t byteIndex_ = 0;
    uint8_t bitIndex_ = 0;
    uint64_t freeCount_ = 0;
};

// The block bitmap of one index: bit n stands for the block at VCN n x step.
class IndexBufferAllocator : public Bitmap {
public:
    IndexBufferAllocator(Attribute* reader, uint32_t step) : Bitmap(reader), step_(step) {}
    uint32_t Step() const { return step_; }

private:
    uint32_t step_;
};

}  // namespace FsDriver::Ntfs
