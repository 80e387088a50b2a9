// The archive step of the operation context (commands 3, 28, 44 and 141):
// the check of a backup archive opened as an archive computer, recorded
// with its expected duration or run at once.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "da_api/da_dispatch.h"

namespace Resizer {
class ResizerCallback;
}

namespace DaApi {

// What the archive step asks of a client's archive object besides what the
// engine reads of it.  An archive object that checks itself implements this
// next to `Engine::ArchiveObject`; the step finds it there.
class ArchiveCheckOperations {
public:
    // The archive's size in bytes.
    virtual uint64_t ArchiveSize() = 0;
    // Checks the parts of the archive that `count` value pairs at `pairs`
    // name; `stop` is polled, `progress` told.  An error of code 0x70022
    // means it was stopped.
    virtual Common::Error CheckParts(const uint8_t* pairs, uint32_t count, const volatile uint8_t* stop,
                                     Resizer::ResizerCallback* progress) = 0;
    // Checks the whole archive.
    virtual Common::Error CheckAll(const volatile uint8_t* stop, Resizer::ResizerCallback* progress) = 0;

protected:
    ~ArchiveCheckOperations() = default;
};

// Commands 44 and 141 hand over a block: a 32-bit count of value pairs,
// then the pairs.  It is allocated as the interface's texts are (an array
// of char16_t), since a recorded command 44 frees its argument as a text.

void CmdArchiveStep(CommandCall& call);  // 3, 28, 44, 141

}  // namespace DaApi
