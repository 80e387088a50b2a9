// The base of processors whose file systems can be detected, checked,
// labelled, moved and copied but never resized or formatted: the layout
// only accepts a target of the same kind, sector size and block size and at
// least the same length, and the resize copies the used blocks unchanged,
// block for block.
#pragma once

#include <vector>

#include "resizer/processor.h"

namespace resizer {

class NoResizeFSProcessor : public FSProcessor {
public:
    void CalculateParameters(const OperationParameters* params, FSProcessor* source) override;
    void Resize(FSProcessor* source) override;
    void Format() override;
    void Finalize(const OperationParameters*) override {}

    // The blocks a move or copy writes after all others, in this order:
    // those that make the target a volume, its commit point last.  None by
    // default.
    virtual std::vector<uint32_t> CommitBlocks() const;

    // Blocks per batch for a block size: 16 MiB / (block bytes + 4), at least 4.
    static uint32_t BatchBlocks(uint32_t blockBytes);
};

}  // namespace resizer
