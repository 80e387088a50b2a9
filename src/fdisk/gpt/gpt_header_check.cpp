#include "fdisk/gpt/gpt_header_check.h"

#include <vector>

#include "fdisk/gpt/gpt_crc.h"

namespace Fdisk {
namespace Gpt {

const char* HeaderRefusalText(HeaderRefusal refusal) {
    switch (refusal) {
    case HeaderRefusal::None: return "accepted";
    case HeaderRefusal::ReadFailed: return "sector unreadable";
    case HeaderRefusal::OutsideDisk: return "sector beyond the disk";
    case HeaderRefusal::Signature: return "signature";
    case HeaderRefusal::HeaderSize: return "header size";
    case HeaderRefusal::HeaderCrc: return "header CRC";
    case HeaderRefusal::EntrySize: return "entry size";
    case HeaderRefusal::EntryCount: return "entry count";
    case HeaderRefusal::OwnLba: return "own LBA";
    case HeaderRefusal::UsableRange: return "usable range";
    case HeaderRefusal::AlternateLba: return "alternate LBA";
    case HeaderRefusal::ArrayLocation: return "entry array LBA";
    case HeaderRefusal::AlternateArrayLocation: return "alternate entry array location";
    case HeaderRefusal::ArrayCrc: return "entry array CRC";
    }
    return "unknown";
}

uint64_t ArraySectors(uint64_t bytes, uint32_t sectorSize) {
    return sectorSize ? (bytes + sectorSize - 1) / sectorSize : 0;
}

namespace {

// A closed sector range [first, last].
struct SectorRange {
    uint64_t first;
    uint64_t last;
    bool Contains(uint64_t sector) const { return first <= sector && sector <= last; }
    bool Overlaps(const SectorRange& other) const { return first <= other.last && other.first <= last; }
};

HeaderVerdict Refuse(HeaderRefusal refusal, uint64_t value) {
    HeaderVerdict verdict;
    verdict.refusal = refusal;
    verdict.value = value;
    return verdict;
}

// Places `count` sectors ending just below `sector` (below = true) or
// starting just above it; false when that leaves the 64-bit range.
bool PlaceBeside(uint64_t sector, uint64_t count, bool below, SectorRange& out) {
    if (count == 0) return false;
    if (below) {
        if (sector < count) return false;
        out = {sector - count, sector - 1};
    } else {
        if (sector > UINT64_MAX - count) return false;
        out = {sector + 1, sector + count};
    }
    return true;
}

}  // namespace

HeaderVerdict CheckHeader(Common::Layout::ByteView sector, uint64_t lba, HeaderCopy copy, const DiskShape& disk,
                          HeaderRecord& out) {
    HeaderRecord header;
    if (!sector.Read(0, header) || !header.HasSignature()) return Refuse(HeaderRefusal::Signature, 0);
    out = header;

    const uint32_t headerSize = header.headerSize;
    if (headerSize < kHeaderBytes || headerSize > disk.sectorSize || !sector.Has(0, headerSize))
        return Refuse(HeaderRefusal::HeaderSize, headerSize);
    std::vector<uint8_t> crcCopy(sector.Data(), sector.Data() + headerSize);
    Common::Layout::MutableByteView(crcCopy).PutLe32(offsetof(HeaderRecord, headerCrc), 0);
    if (Crc32(crcCopy.data(), crcCopy.size()) != header.headerCrc)
        return Refuse(HeaderRefusal::HeaderCrc, header.headerCrc);

    if (header.entrySize != kEntryBytes) return Refuse(HeaderRefusal::EntrySize, header.entrySize);
    if (header.entryCount == 0 || header.entryCount > kMaxEntryCount)
        return Refuse(HeaderRefusal::EntryCount, header.entryCount);
    const uint64_t myLba = header.myLba;
    if (myLba != lba) return Refuse(HeaderRefusal::OwnLba, myLba);

    const uint64_t lastSector = disk.lastSector;
    const uint64_t arraySectors = ArraySectors(header.ArrayBytes(), disk.sectorSize);
    const uint64_t alternateLba = header.alternateLba;
    const bool isPrimary = copy == HeaderCopy::Primary;
    HeaderVerdict verdict;
    // A primary copy whose backup lies past the disk's end: the disk was made
    // smaller and lost its backup copy.  The backup is placed at the last
    // sector again; the usable area then ends before the backup's array.
    verdict.backupMissing = isPrimary && alternateLba > lastSector;
    const uint64_t otherHeaderLba = verdict.backupMissing ? lastSector : alternateLba;

    uint64_t lastUsable = header.lastUsableLba;
    if (verdict.backupMissing && lastSector > arraySectors + 1 && lastUsable > lastSector - arraySectors - 1)
        lastUsable = lastSector - arraySectors - 1;
    const uint64_t firstUsable = header.firstUsableLba;
    if (firstUsable == 0 || firstUsable > lastUsable || lastUsable > lastSector)
        return Refuse(HeaderRefusal::UsableRange, firstUsable > lastUsable ? firstUsable : lastUsable);
    const SectorRange usable{firstUsable, lastUsable};

    // The other header must lie on the disk, away from sector 0, from this
    // header and from the usable area, on the side this copy implies.
    const bool otherIsBelow = !isPrimary;
    if (otherHeaderLba == 0 || otherHeaderLba == myLba || otherHeaderLba > lastSector ||
        usable.Contains(otherHeaderLba) || (otherIsBelow ? otherHeaderLba > myLba : otherHeaderLba < myLba))
        return Refuse(HeaderRefusal::AlternateLba, alternateLba);

    // This copy's array.
    const uint64_t arrayLba = header.entryArrayLba;
    if (arrayLba == 0 || arrayLba > lastSector || arraySectors > lastSector - arrayLba + 1)
        return Refuse(HeaderRefusal::ArrayLocation, arrayLba);
    const SectorRange ownArray{arrayLba, arrayLba + arraySectors - 1};
    if (ownArray.Overlaps(usable) || ownArray.Contains(myLba) || ownArray.Contains(otherHeaderLba))
        return Refuse(HeaderRefusal::ArrayLocation, arrayLba);

    // The other copy's array, where a store puts it: just inside its header
    // (below the backup header, above the primary one).
    SectorRange otherArray{0, 0};
    if (!PlaceBeside(otherHeaderLba, arraySectors, !otherIsBelow, otherArray) || otherArray.Contains(0) ||
        otherArray.last > lastSector || otherArray.Overlaps(usable) || otherArray.Overlaps(ownArray) ||
        otherArray.Contains(myLba))
        return Refuse(HeaderRefusal::AlternateArrayLocation, alternateLba);

    if (verdict.backupMissing) {
        out.alternateLba = otherHeaderLba;
        out.lastUsableLba = lastUsable;
    }
    return verdict;
}

}  // namespace Gpt
}  // namespace Fdisk
