// The sectors of an engine volume handler as a sector interface (the
// engine's own adapter, under the inspection layer's name).
#pragma once

#include "engine/volume_sectors.h"

namespace qzv {

using volume_sectors = Engine::VolumeSectors;

}  // namespace qzv
