// The volume the running system was started from, as the computer's volume
// handlers report it, and the access requests made on it before work that
// the system must not see half done (its file queue, a forced restart).
#pragma once

#include <cstdint>

namespace Engine {

class Computer;
class Holder;

// The first holder of the computer's disks whose volume handler reports
// the system-volume flag (2) in its flags; null when none does.
Holder* SystemVolumeHolder(Computer* computer);
// With a system volume: `lock` requests the access of `flags` on it and
// answers whether it was granted; without `lock` releases that access.
// True in every other case (no computer, no system volume, a release).
bool LockSystemVolume(Computer* computer, bool lock, uint32_t flags);

}  // namespace Engine
