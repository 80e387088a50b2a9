// The processor of a Linux swap area (kind 15).  Nothing in a swap area
// survives a move or a resize, so the processor recognises the header
// page, reports size, bad pages, id and label, and writes one fresh header
// page for a new size, a new label or a format.  One block is one
// 4096-byte page whatever the sector size.
#pragma once

#include <cstdint>
#include <vector>

#include "resizer/processor.h"

namespace resizer {

class LinuxSwapProcessor : public FSProcessor {
public:
    static constexpr uint32_t kPageBytes = 4096;
    // The bad-page list runs from offset 1536 up to the magic at 4086.
    static constexpr uint32_t kMaxBadPages = (4086 - 1536) / 4;
    static constexpr uint32_t kOldBitmapBits = 4086 * 8;

    LinuxSwapProcessor();
    uint32_t GetKind() const override { return 15; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t, const PartitionInfo*) override {}
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void SetVolumeLabel(const OperationParameters* params) override;
    void GetBitmap(Bitmap* out) override;

    // The bad pages written into the next header (those below the page
    // count); read from the header, carried over by a relabel or a
    // resize in place, empty on a format or a copy elsewhere.
    std::vector<uint32_t> badPages;
};

// Stores the factory in slot 15.
void RegisterLinuxSwapProcessor();

}  // namespace resizer
