// Allocation bitmaps: scanning, taking, freeing and counting bits.
#define WZT_SOURCE_ID 0x00F51308

#include "fsdriver/ntfs/bitmap.h"

#include <algorithm>
#include <new>

#include "fsdriver/driver.h"
#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/mft.h"

namespace FsDriver::Ntfs {

Bitmap::Bitmap(BaseFileRecord* record, uint32_t type, std::u16string name)
    : record_(record), type_(type), name_(std::move(name)) {}

Bitmap::Bitmap(Attribute* reader) : reader_(reader) {
    if (!reader) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
}

// The attribute is looked up once and the pointer kept for later calls. A bitmap built over a
// reader already has that pointer, so it never asks for an owning record. A missing record and a
// missing attribute end in the same corruption error.
Attribute& Bitmap::Reader() {
    if (!reader_) {
        if (BaseFileRecord* record = OwnerRecord()) reader_ = record->FindAttribute(type_, 0, name_);
        if (!reader_) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    }
    return *reader_;
}

// Scanning, counting and freeing reach the value only through these virtual accessors, so a
// derived class can change the size or the storage without touching the bit logic.
uint64_t Bitmap::ByteSize() { return Reader().GetSize(); }
uint64_t Bitmap::SizeInBits() { return ByteSize() * 8; }
uint32_t Bitmap::ReadBytes(uint64_t offset, uint32_t count, uint8_t* buffer) {
    return Reader().Read(offset, count, buffer);
}
uint32_t Bitmap::WriteBytes(uint64_t offset, uint32_t count, const uint8_t* buffer) {
    return Reader().Write(offset, count, buffer);
}

bool Bitmap::Grow() {
    const uint64_t before = ByteSize();
    try {
        if (WriteBytes(before, 8, nullptr) != 8) return false;
    } catch (const Common::Error& error) {
        // An attribute that cannot take more bytes (its record is full, or
        // the stream cannot be lengthened) simply ends the growth: the
        // allocation comes back short.
        if (error.GetCode() != Common::kErrorNotSupported && error.GetCode() != Common::kErrorDiskFull) throw;
        return false;
    }
    // The size is compared as well as the write result, because Allocate repeats as long as this
    // returns true and would not end if the value stayed the same length.
    return ByteSize() > before;
}

// Splits a bit number into window, byte and bit. Bit 20003 is bit 3 of byte 2500, which gives
// windowStart_ 2048, byteIndex_ 452 and bitIndex_ 3.
void Bitmap::SetPosition(uint64_t bit) {
    const uint64_t byte = bit / 8;
    windowStart_ = byte / kWindow * kWindow;
    byteIndex_ = uint32_t(byte - windowStart_);
    bitIndex_ = uint8_t(bit % 8);
}

void Bitmap::ResetPosition() {
    // Wrapping is needed only at the end: bits before the position are in use, and FreeBits pulls
    // the position back when it clears an earlier one.
    if (SearchPosition() >= SizeInBits()) SetPosition(0);
}

void Bitmap::Scan(uint64_t& remaining, std::vector<std::pair<uint64_t, uint64_t>>& runs) {
    std::vector<uint8_t> window;
    try {
        window.resize(kWindow);
    } catch (const std::bad_alloc&) {
        RaiseFileError(WZT_SITE(3), Common::kErrorNoMemory);
    }
    const uint64_t bits = SizeInBits();
    const uint64_t bytes = (bits + 7) / 8;
    while (remaining && windowStart_ < bytes) {
        const uint32_t length = uint32_t(std::min<uint64_t>(kWindow, bytes - windowStart_));
        if (ReadBytes(windowStart_, length, window.data()) != length)
            RaiseFileError(WZT_SITE(4), Common::kErrorReadFailed);
        uint64_t taken = 0;
        bool ended = false;
        // bitIndex_ is reset only when moving to the next byte, so the first byte resumes at the
        // bit where the last search stopped.
        for (; byteIndex_ < length; ++byteIndex_, bitIndex_ = 0) {
            uint8_t& byte = window[byteIndex_];
            if (byte == 0xFF) continue;
            for (; bitIndex_ < 8; ++bitIndex_) {
                const uint64_t bit = (windowStart_ + byteIndex_) * 8 + bitIndex_;
                // SizeInBits may end inside the last byte. With 20 bits, 3 bytes are read and bits
                // 20 to 23 are never handed out.
                if (bit >= bits) {
                    ended = true;
                    break;
                }
                const uint8_t mask = uint8_t(1u << bitIndex_);
                // Reserved bits are passed over without being marked, so they stay clear in the
                // stored bitmap.
                if ((byte & mask) || IsReserved(bit)) continue;
                byte = uint8_t(byte | mask);
                ++taken;
                // A bit directly after the last run lengthens it, also across bytes, windows and
                // growth passes, since the caller's list is carried along. Bits 5, 6 and 9 become
                // (5, 2) and (9, 1).
                if (!runs.empty() && runs.back().first + runs.back().second == bit) ++runs.back().second;
                else runs.emplace_back(bit, 1);
                if (--remaining == 0) break;
            }
            if (ended) break;
            if (remaining == 0) {
                // The position stays on the next unexamined bit.
                if (++bitIndex_ == 8) {
                    bitIndex_ = 0;
                    ++byteIndex_;
                }
                break;
            }
        }
        if (taken) {
            // The window goes back in one write, and only if a bit in it changed.
            if (WriteBytes(windowStart_, length, window.data()) != length)
                RaiseFileError(WZT_SITE(5), Common::kErrorWriteFailed);
            if (freeCount_) freeCount_ -= std::min(freeCount_, taken);
        }
        if (ended || remaining == 0) break;
        windowStart_ += length;
        byteIndex_ = 0;
        bitIndex_ = 0;
    }
    // Back to a whole window start (the position may have run onto the
    // next window or the end of the bitmap).
    SetPosition(SearchPosition());
}

void Bitmap::Allocate(uint64_t count, std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t& allocated,
                      bool mayGrow) {
    runs.clear();
    allocated = 0;
    if (count == 0) return;
    uint64_t remaining = count;
    ResetPosition();
    Scan(remaining, runs);
    while (remaining && mayGrow) {
        // The new bytes start at the end of the bitmap: the scan goes on
        // from there.
        SetPosition(ByteSize() * 8);
        // The position has to be set before this call; afterwards ByteSize would already include
        // the new bytes and the scan would start behind them. With nothing free and 100 bits
        // wanted, two growths serve 64 and then 36.
        if (!Grow()) break;
        Scan(remaining, runs);
    }
    allocated = count - remaining;
}

// The bit returned is already marked in use, because it is taken through Allocate.
uint64_t Bitmap::FindFree() {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t allocated = 0;
    Allocate(1, runs, allocated, true);
    if (runs.empty()) RaiseFileError(WZT_SITE(6), Common::kErrorDiskFull);
    return runs.front().first;
}

void Bitmap::FreeBits(uint64_t first, uint64_t count) {
    if (count == 0) return;
    // Moved back before any bit is cleared, so no free bit is left behind the search position.
    if (first < SearchPosition()) SetPosition(first);
    std::vector<uint8_t> window(kWindow);
    try {
        while (count) {
            const uint64_t offset = first / 8;
            // A piece is limited so that its bytes fit the window even when it starts inside a
            // byte. For first 10 and count 20000, the first piece is 16382 bits in 2048 bytes from
            // byte 1, the second 3618 bits from byte 2049.
            const uint64_t bitsHere = std::min<uint64_t>(count, uint64_t(kWindow) * 8 - first % 8);
            const uint32_t bytes = uint32_t((first % 8 + bitsHere + 7) / 8);
            const uint32_t got = ReadBytes(offset, bytes, window.data());
            // Only the bits within the bytes returned are cleared.
            const uint64_t gotBits = uint64_t(std::min(got, bytes)) * 8;
            const uint64_t within = gotBits > first % 8 ? std::min<uint64_t>(bitsHere, gotBits - first % 8) : 0;
            uint64_t cleared = 0;
            for (uint64_t bit = first % 8; bit < first % 8 + within; ++bit) {
                uint8_t& byte = window[bit / 8];
                const uint8_t mask = uint8_t(1u << (bit % 8));
                // Only bits that were set are counted, so freeing a clear bit does not raise the
                // free count.
                if (byte & mask) ++cleared;
                byte = uint8_t(byte & ~mask);
            }
            if (got == 0 || WriteBytes(offset, got, window.data()) != got) return;
            // Zero means there is no cached count; it is left alone and the next GetFreeCount
            // scans again.
            if (freeCount_) freeCount_ += cleared;
            if (within < bitsHere) return;
            first += bitsHere;
            count -= bitsHere;
        }
    } catch (const Common::Error& error) {
        // A bit left set wastes space but never loses data; the free ends.
        Common::DropError(error);
    }
}

void Bitmap::FreeRanges(const std::map<uint64_t, uint64_t>& ranges) {
    // Each range handles its own read and write errors, so a failure in one does not stop the
    // next.
    for (const auto& [first, count] : ranges) FreeBits(first, count);
}

uint64_t Bitmap::GetFreeCount() {
    if (freeCount_) return freeCount_;
    const uint64_t bits = SizeInBits();
    const uint64_t bytes = (bits + 7) / 8;
    const bool fromStart = SearchPosition() == 0;
    bool positioned = false;
    std::vector<uint8_t> window(kWindow);
    uint64_t count = 0;
    uint64_t runStart = 0;
    uint64_t runLength = 0;
    // Kept in a local because SetPosition below can change windowStart_ during the loop.
    const uint64_t start = windowStart_;
    for (uint64_t offset = start; offset < bytes; offset += kWindow) {
        const uint32_t length = uint32_t(std::min<uint64_t>(kWindow, bytes - offset));
        if (ReadBytes(offset, length, window.data()) != length) RaiseFileError(WZT_SITE(7), Common::kErrorReadFailed);
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t byte = window[i];
            for (uint32_t b = 0; b < 8; ++b) {
                const uint64_t bit = (offset + i) * 8 + b;
                if (bit >= bits) break;
                if (offset == start && bit < SearchPosition()) continue;
                if (!(byte & (1u << b))) {
                    if (!runLength) runStart = bit;
                    ++runLength;
                    if (fromStart && !positioned) {
                        // Every bit before this one has been seen set, so the position may jump
                        // here. Later bits lie above it and still pass the check against
                        // SearchPosition.
                        SetPosition(bit);
                        positioned = true;
                    }
                } else if (runLength) {
                    count += runLength;
                    OnFreeRun(runStart, runLength);
                    runLength = 0;
                }
            }
        }
    }
    // A run that reaches the end of the bitmap has no set bit after it to close it, so it is
    // reported here.
    if (runLength) {
        count += runLength;
        OnFreeRun(runStart, runLength);
    }
    freeCount_ = count;
    return count;
}

}  // namespace FsDriver::Ntfs
