// The volume handlers the local computer on Windows hands out: an unopened
// one for a volume about to be created, and one over a volume the library
// opened.
#pragma once

#include <cstdint>

#include "engine/vol_handler.h"
#include "engine/windows/frzcore_api.h"

namespace Engine {

VolHandler* NewUnopenedVolHandler();

// Makes the handler of an opened volume and reads its information: its
// sector size and last sector come from it, and the Microsoft reserved
// partition is dropped (no handler, and true).  False when no handler could
// be made; the handle is then closed.
bool OpenVolHandler(Frz::Handle handle, uint32_t number, VolHandler*& handler);

}  // namespace Engine
