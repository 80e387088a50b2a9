#define WZT_SOURCE_ID 0x00E01274
#include "engine/volume_sectors.h"

#include "fdisk/fdisk_error.h"

namespace Engine {

Common::Error VolumeSectors::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    if (operation == Fdisk::kIoRead || operation == Fdisk::kIoWrite) {
        // A handler that does not know its size (0) is taken at its word.
        const uint64_t size = handler_->GetSectorCount();
        if (size != 0 && (count > size || sector > size - count))
            return Fdisk::Error(WZT_SITE(1), Fdisk::kErrDmRangeOverflow);
    }
    return handler_->OpInt(operation, sector, buffer, count);
}

}  // namespace Engine
