// The HPFS processor: recognises an HPFS partition and reports its size,
// label, serial number and bad-sector count from the boot sector, the
// superblock and the spare block.  It reads no further structures: an HPFS
// partition is moved or copied as raw sectors by the no-file-system
// processor.
#pragma once

#include <cstdint>

#include "resizer/processor.h"

namespace resizer {

class HPFSProcessor : public FSProcessor {
public:
    HPFSProcessor();
    uint32_t GetKind() const override { return 11; }
    void ReadSuperblock() override;
    void ReadControlStructures(uint32_t mode, const PartitionInfo* known) override;
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void GetBitmap(Bitmap* out) override;
};

// Stores the factory in slot 11.
void RegisterHPFSProcessor();

}  // namespace resizer
