#include "fdisk/mbr/mbr_code_checksum.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "fdisk/mbr/mbr_layout.h"

namespace Fdisk {
namespace Mbr {

namespace {
constexpr size_t kSectorBytes = 512;
}  // namespace

uint32_t MaskedMbrChecksum(Common::Layout::ByteView sector) {
    std::array<uint8_t, kSectorBytes> bytes{};
    std::optional<Common::Layout::ByteView> first = sector.Slice(0, kSectorBytes);
    if (!first) return 0;
    std::memcpy(bytes.data(), first->Data(), kSectorBytes);
    Common::Layout::MutableByteView view(bytes.data(), bytes.size());
    TableTail tail{};
    view.View().Read(kTailOffset, tail);
    for (auto& entry : tail.entries) {
        // The boot flag and the CHS forms change with tools and BIOSes
        // without the boot code changing; the type and LBA fields stay.
        entry.status = 0;
        std::memset(&entry.firstChs, 0, sizeof entry.firstChs);
        std::memset(&entry.lastChs, 0, sizeof entry.lastChs);
    }
    tail.bootSignature = 0;
    view.Write(kTailOffset, tail);
    return uint32_t(adler32(adler32(0L, Z_NULL, 0), bytes.data(), uInt(bytes.size())));
}

uint32_t MbrCodeChecksum(Fdisk::SimpleDisk* disk) {
    if (!disk) return 0;
    std::vector<uint8_t> sector(std::max<size_t>(disk->GetSectorSize(), kSectorBytes), 0);
    if (disk->Read(0, sector.data(), 1).Code() != 0) return 0;
    return MaskedMbrChecksum(sector);
}

}  // namespace Mbr
}  // namespace Fdisk
