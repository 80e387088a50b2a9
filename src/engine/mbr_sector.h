// The MBR sector's own fields as the model keeps them: the NT disk
// signature, the scheme type, and the partial rewrite of sector 0.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace Engine {

class PlainDisk;

enum WriteMbrFlag : uint32_t {
    kMbrCopyBootInfo = 0x1,      // bytes 426-439 from the source
    kMbrCopySignature = 0x2,     // bytes 440-443 from the source
    kMbrRandomSignature = 0x4,   // a new signature no other disk has
    kMbrCopyReserved = 0x8,      // bytes 444-445 from the source
    kMbrGivenSignature = 0x10,   // the signature argument
};

// Reads sector 0; sets the scheme type and the signature from it (a
// signature another disk has disables the disk).
Common::Error RefreshNtSignature(PlainDisk* disk);
bool SignatureInUse(PlainDisk& disk, uint32_t signature);
// Rewrites sector 0: the boot code and boot signature from `source` (512
// bytes) when given, the other parts by the flags.  False when a transfer
// failed (its error in `ioError` when given) or a flag needs a source that
// is not there.
bool WriteMbrSector(const uint8_t* source, PlainDisk& disk, uint32_t flags, uint32_t signature = 0,
                    Common::Error* ioError = nullptr);

}  // namespace Engine
