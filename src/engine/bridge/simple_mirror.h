// Whether a dynamic volume is a mirror whose plexes are one member each:
// such a volume can be read from any one of its disks.
#pragma once

#include "common/error.h"

namespace Engine {
class Holder;
}

namespace Fdisk {
namespace Old {

// The flag is set when the holder describes itself by a dynamic-volume
// record of volume type 5 (mirror) whose every group has exactly one
// member.  A null holder is an error (0x100159) with the flag false.
Common::Error IsSimpleMirror(const Engine::Holder* holder, bool& simpleMirror);

}  // namespace Old
}  // namespace Fdisk
