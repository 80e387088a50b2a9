// The system volume of a computer: the volume whose handler reports itself
// as the one the running system started from.  Locking it keeps the system
// from writing there while the engine works; a lock that the platform
// refuses but the user forces means a restart before the change is safe.
#pragma once

#include <cstdint>

namespace Engine {

class Computer;
class Holder;

// The first holder of the computer's disks whose volume handler reports the
// system-volume flag; none without a computer or such a holder.
Holder* SystemVolumeHolder(Computer* computer);

// With a system volume: `lock` set requests the access `flags` on it
// (HolderRequestAccess) and answers whether it was granted; clear releases
// them and answers true.  Without a system volume: true.
bool LockSystemVolume(Computer* computer, bool lock, uint32_t flags);

}  // namespace Engine
