#define WZT_SOURCE_ID 0x00F70405
// The attributes of one file spread over its base and extension records:
// loading and proving the attribute list, finding extents through it, and
// reading a whole run list or a bitmap held in an attribute.
#include <algorithm>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_records.h"

namespace resizer {

using namespace ntfs;

namespace {

// The piece a bitmap held in an attribute is read through, and the parts
// of it copied only when some bit is set (a page).
constexpr uint32_t kBitmapPieceBytes = 1u << 20;
constexpr size_t kBitmapPageBytes = 4096;

}  // namespace

NTFSProcessor& NTFSProcessor::RecordHolder() {
    NTFSProcessor* holder = this;
    // A chain of redirections ends at a processor that reads its own disk;
    // one longer than any the resize builds is a fault, not a loop to follow.
    for (uint32_t hops = 0; holder->useRecordSource && holder->recordSource; ++hops) {
        if (hops == 8) RESIZER_INTERNAL(10, "record source chain too long");
        holder = holder->recordSource;
    }
    return *holder;
}

Attrlist::Attrlist(FileRecord& base) : base_(base), extension_(base.Processor(), false) {
    if (!base_.InUse() || base_.BaseReference() != 0)
        RESIZER_THROW(2, kErrInvalidFileReference, "Invalid file reference");
    const uint8_t* list = base_.FindAttr(kAttrList, 0, nullptr, 0);
    if (!list) return;
    NTFSProcessor* processor = base_.Processor();
    if (!IsNonResident(list)) {
        entries_ = list + ValueOffset(list);
        length_ = ValueLength(list);
    } else {
        const uint64_t dataSize = DataSize(list);
        if (AttrFlags(list) != 0 || dataSize < 1 || dataSize > 0x80000000u) ThrowListCorrupted();
        // The list's clusters lie on the volume that holds the records: while
        // record I/O goes to another processor, so does the list.
        NTFSProcessor& volume = processor->RecordHolder();
        const uint32_t sectorSize = volume.sectorSize, perCluster = volume.sectorsPerBlock;
        const uint32_t sectors = uint32_t((dataSize + sectorSize - 1) / sectorSize);
        // Lists longer than the volume are refused before anything is allocated.
        if (uint64_t(sectors) > uint64_t(volume.blockCount) * perCluster) ThrowListCorrupted();
        sectors_.Allocate(size_t(sectors) * sectorSize, sectorSize, false);
        RunlistReader runs(&volume, list);
        uint32_t done = 0, lcn, length;
        while (done < sectors) {
            if (!runs.Next(lcn, length) || lcn == kNone32) ThrowListCorrupted();
            const uint32_t count = uint32_t(std::min<uint64_t>(uint64_t(length) * perCluster, sectors - done));
            volume.ReadSectors(uint64_t(lcn) * perCluster, count, sectors_.Data() + size_t(done) * sectorSize);
            done += count;
        }
        entries_ = sectors_.Data();
        length_ = uint32_t(dataSize);
    }
    if (length_ == 0) ThrowListCorrupted();
    bool laterExtents = false;
    uint32_t position = 0, previousType = 0;
    while (position < length_) {
        const uint32_t left = length_ - position;
        if (left < sizeof(AttrListEntry)) ThrowListCorrupted();
        const uint8_t* entry = entries_ + position;
        const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
        if (e.length > left || e.nameOffset < sizeof(AttrListEntry) || e.length < e.nameOffset + 2u * e.nameLength ||
            e.type < previousType)
            ThrowListCorrupted();
        if ((uint64_t(e.reference) >> 32 & 0xFFFF) || uint32_t(e.reference) >= processor->recordCount) ThrowListCorrupted();
        if (uint32_t(e.reference) == base_.Number()) base_.CheckReference(e.reference);
        laterExtents |= e.lowestVcn != 0;
        previousType = e.type;
        position += e.length;
    }
    if (IsNonResident(list) && laterExtents) listSectors_ = uint32_t(sectors_.Size() / processor->RecordHolder().sectorSize);
}

uint8_t* Attrlist::Load(FileRecord*& record, const uint8_t* entry) {
    const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
    const uint32_t number = GetRecordNumber(e.reference);
    if (number == base_.Number()) {
        record = &base_;
    } else {
        extension_.Load(number);
        extension_.CheckReference(e.reference);
        record = &extension_;
    }
    uint8_t* attribute = record->FindAttrByListEntry(entry);
    if (!attribute) ThrowListCorrupted();
    return attribute;
}

uint8_t* Attrlist::FindAttr(FileRecord*& record, uint32_t type, uint32_t lowestVcn, const char16_t* name,
                            uint32_t nameLength) {
    if (!entries_ || (type == kAttrList && nameLength == 0)) {
        record = &base_;
        return base_.FindAttr(type, lowestVcn, name, nameLength);
    }
    const uint8_t* found = EntryOfType(type, [&](const uint8_t* entry) {
        const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
        return e.lowestVcn == lowestVcn && CompareAttrNames(name, nameLength, entry + e.nameOffset, e.nameLength);
    });
    return found ? Load(record, found) : nullptr;
}

const uint8_t* Attrlist::EntryOfType(uint32_t type, const std::function<bool(const uint8_t*)>& stop) const {
    for (uint32_t position = 0; position < length_;) {
        const uint8_t* entry = entries_ + position;
        const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
        position += e.length;
        if (e.type < type) continue;
        if (e.type > type) break;
        if (stop(entry)) return entry;
    }
    return nullptr;
}

void Attrlist::EnumAttrs(uint32_t type, const std::function<void(uint8_t*, Attrlist&)>& method) {
    if (type == kAttrEnd) RESIZER_INTERNAL(3, "invalid attribute type in EnumAttrs");
    if (entries_ && type != kAttrList) {
        (void)EntryOfType(type, [&](const uint8_t* entry) {
            FileRecord* record = nullptr;
            method(Load(record, entry), *this);
            return false;
        });
        return;
    }
    for (uint8_t* a = base_.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a))
        if (AttrType(a) == type) method(a, *this);
}

uint64_t LoadAttrRunlist(StoredRunlist& list, Attrlist& attrs, uint32_t type, const char16_t* name,
                         uint32_t nameLength) {
    uint64_t dataSize = 0;
    uint32_t vcn = 0;
    for (;;) {
        FileRecord* record = nullptr;
        const uint8_t* extent = attrs.FindAttr(record, type, vcn, name, nameLength);
        if (!extent) break;
        if (!IsNonResident(extent)) return 0;
        if (vcn == 0) {
            if (AttrFlags(extent) != 0) return 0;
            dataSize = DataSize(extent);
        }
        const uint32_t before = vcn;
        // After a move the records name the clusters of the volume that holds them.
        RunlistReader runs(&attrs.Base().Processor()->RecordHolder(), extent);
        uint32_t lcn, length;
        while (runs.Next(lcn, length)) {
            if (lcn == kNone32) return 0;
            list.Add(vcn, lcn, length);
            vcn += length;
        }
        if (vcn == before) break;
    }
    return dataSize;
}

void ReadAttrBitmap(Bitmap& bitmap, uint32_t bits, bool allowResident, Attrlist& attrs, uint32_t type,
                    const char16_t* name, uint32_t nameLength, Common::ErrorRecord* error) {
    const uint64_t needed = (uint64_t(bits) + 7) / 8;
    if (bits == 0) {
        bitmap.Resize(0);
        return;
    }
    NTFSProcessor* processor = &attrs.Base().Processor()->RecordHolder();
    FileRecord* record = nullptr;
    const uint8_t* first = attrs.FindAttr(record, type, 0, name, nameLength);
    if (!first) throw Error(error);
    if (!IsNonResident(first)) {
        if (!allowResident || ValueLength(first) < needed) throw Error(error);
        bitmap.Resize(bits);
        std::memcpy(bitmap.Data(), first + ValueOffset(first), size_t(needed));
    } else {
        if (AttrFlags(first) != 0 || DataSize(first) < needed) throw Error(error);
        const uint32_t clusterBytes = processor->BlockBytes();
        const uint64_t clusters = (needed + clusterBytes - 1) / clusterBytes;
        if (clusters > processor->blockCount) throw Error(error);
        // Read into the bitmap through a piece of a bounded size: the
        // attribute (a bit per cluster of the volume for $Bitmap) is never
        // held twice, and the bitmap's pages whose bits are all clear are
        // never touched.
        bitmap.ResizeUntouched(bits);
        const uint32_t pieceClusters = uint32_t(std::min<uint64_t>(std::max<uint32_t>(1, kBitmapPieceBytes / clusterBytes), clusters));
        SectorBuffer piece(size_t(pieceClusters) * clusterBytes, processor->sectorSize, false);
        uint64_t done = 0;
        uint32_t vcn = 0;
        while (done < clusters) {
            const uint8_t* extent = attrs.FindAttr(record, type, vcn, name, nameLength);
            if (!extent || !IsNonResident(extent)) throw Error(error);
            RunlistReader runs(processor, extent);
            uint32_t lcn, length;
            const uint32_t before = vcn;
            while (done < clusters && runs.Next(lcn, length)) {
                if (lcn == kNone32) throw Error(error);
                const uint32_t count = uint32_t(std::min<uint64_t>(length, clusters - done));
                for (uint32_t at = 0; at < count;) {
                    const uint32_t n = std::min(pieceClusters, count - at);
                    processor->ReadSectors(uint64_t(lcn + at) * processor->sectorsPerBlock, n * processor->sectorsPerBlock,
                                           piece.Data());
                    const uint64_t offset = (done + at) * clusterBytes;
                    const size_t length = size_t(std::min<uint64_t>(uint64_t(n) * clusterBytes, needed - offset));
                    for (size_t k = 0; k < length; k += kBitmapPageBytes) {
                        const size_t part = std::min(kBitmapPageBytes, length - k);
                        const uint8_t* from = piece.Data() + k;
                        if (std::any_of(from, from + part, [](uint8_t b) { return b != 0; }))
                            std::memcpy(bitmap.Data() + offset + k, from, part);
                    }
                    at += n;
                }
                done += count;
                vcn += length;
            }
            if (vcn == before) throw Error(error);
        }
    }
    // Bits past the count stay clear in the bitmap's last word.
    ClearBits(bitmap.Data(), bits, uint32_t(std::min<uint64_t>(Bitmap::WordBytes(bits) * 8, 0xFFFFFFFFu)));
}

}  // namespace resizer
