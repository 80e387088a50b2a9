#include "engine/windows/volume_attach.h"

#include <cstring>
#include <new>

#include "engine/windows/win_vol_handler.h"

namespace Engine {
namespace {

// The Microsoft reserved partition's type, E3C9E316-0B5C-4DB8-817D-F92DF00215AE,
// in the GUID's memory layout: Windows mounts no file system there.
const uint8_t kMicrosoftReserved[16] = {0x16, 0xE3, 0xC9, 0xE3, 0x5C, 0x0B, 0xB8, 0x4D,
                                        0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE};

}  // namespace

VolHandler* NewUnopenedVolHandler() { return new (std::nothrow) WinVolHandler(); }

bool OpenVolHandler(Frz::Handle handle, uint32_t number, VolHandler*& handler) {
    handler = nullptr;
    auto* opened = new (std::nothrow) WinVolHandler(handle, number);
    if (!opened) {
        // Nobody else owns the handle: it would stay open until the library ends.
        (void)sbClose(handle);
        return false;
    }
    Frz::VolumeInfo info;
    const Common::Error read = opened->ReadInfo(info);
    if (!read.IsEmpty()) {
        // The handler stays usable for what it can still answer; its own
        // queries report the failure again.
        Common::DropError(read);
        handler = opened;
        return true;
    }
    opened->SetSectorGeometry(info.bytesPerSector, info.sectorCount);
    if (std::memcmp(info.partitionType, kMicrosoftReserved, sizeof kMicrosoftReserved) == 0) {
        opened->Release();   // closes the handle
        return true;
    }
    handler = opened;
    return true;
}

}  // namespace Engine
