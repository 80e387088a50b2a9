#include "engine/windows/volume_attach.h"

namespace Engine {

// The Windows volume handler is not part of this build yet: no volume is
// handed out, and an opened one is closed again.
VolHandler* NewUnopenedVolHandler() { return nullptr; }

bool OpenVolHandler(Frz::Handle handle, uint32_t, VolHandler*& handler) {
    handler = nullptr;
    (void)sbClose(handle);
    return true;
}

}  // namespace Engine
