#define WZT_SOURCE_ID 0x00F70438
// VCNs that count clusters outside the run lists themselves: the starting
// VCNs in attribute-list entries and the child pointers of index blocks.
// When the cluster size changes, a VCN of the old size becomes one of the
// new size (a VCN times the split factor, divided by the merge factor,
// rounded up), and an index block's VCN unit (512-byte units for blocks
// smaller than a cluster, clusters otherwise) may change with it.  The
// records are rewritten while the clusters move; the lists and index blocks
// that live in clusters are rewritten in place on the target afterwards.
#include <algorithm>
#include <string>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

constexpr uint32_t kRootFlagsOffset = 0x1C;      // index root value: header flags (bit 0: large index)
constexpr uint32_t kRootCodeOffset = 0x0C;       // index root value: VCN units per index block
constexpr uint32_t kRootBlockBytesOffset = 0x08;
constexpr uint32_t kRootHeaderOffset = 0x10;
constexpr uint32_t kRescaleBlockVcnOffset = 0x10;       // index block: its own VCN
constexpr uint32_t kRescaleBlockHeaderOffset = 0x18;    // index block: the index header
// Index blocks changed and written together.
constexpr uint32_t kRescaleBatchBytes = 1u << 20;

uint32_t RescaleField32(const uint8_t* p) { return HeaderAt<Le32>(p); }
uint64_t RescaleField64(const uint8_t* p) { return HeaderAt<Le64>(p); }

// Calls `visit` with the child VCN field of each of the first `count`
// entries of a proven index header that has children.
template <typename Visit>
void ForEachChildVcn(uint8_t* header, uint32_t count, Visit visit) {
    uint8_t* entry = header + RescaleField32(header);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = HeaderAt<Le16>(entry + 8);
        visit(entry + length - 8);
        entry += length;
    }
}

}  // namespace

uint64_t NTFSProcessor::RescaleVcn(uint64_t vcn) const {
    return (vcn * remap.splitFactor + remap.mergeFactor - 1) / remap.mergeFactor;
}

bool NTFSProcessor::RescaleAttrlistEntries(uint8_t* entries, uint32_t length) const {
    bool changed = false;
    for (uint32_t position = 0; position < length;) {
        const uint32_t left = length - position;
        if (left < sizeof(AttrListEntry)) ThrowListCorrupted();
        AttrListEntry e = HeaderAt<AttrListEntry>(entries + position);
        if (e.length > left || e.length < sizeof(AttrListEntry) || e.nameOffset < sizeof(AttrListEntry) ||
            e.length < e.nameOffset + 2u * e.nameLength)
            ThrowListCorrupted();
        if (e.lowestVcn != 0) {
            e.lowestVcn = RescaleVcn(e.lowestVcn);
            StoreAt(entries + position, e);
            changed = true;
        }
        position += e.length;
    }
    return changed;
}

void NTFSProcessor::RewriteAttrlistVcns(Attrlist& attrs) {
    if (!attrs.HasList() || attrs.ListSectors() == 0) return;
    FileRecord* holder = nullptr;
    const uint8_t* list = attrs.FindAttr(holder, kAttrList, 0, nullptr, 0);
    if (!list || !IsNonResident(list)) return;
    // The list lies in the clusters of the volume that now holds the records.
    NTFSProcessor& volume = RecordHolder();
    const uint32_t sectors = attrs.ListSectors(), bytes = volume.sectorSize;
    SectorBuffer data(size_t(sectors) * bytes, bytes, true);
    std::memcpy(data.Data(), attrs.Entries(), attrs.Length());
    RescaleAttrlistEntries(data.Data(), attrs.Length());
    RunlistReader runs(&volume, list);
    uint32_t done = 0, lcn, length;
    while (done < sectors) {
        if (!runs.Next(lcn, length) || lcn == kNone32) RESIZER_INTERNAL(1, "attribute list runlist corrupted");
        const uint32_t count =
            uint32_t(std::min<uint64_t>(uint64_t(length) * volume.sectorsPerBlock, sectors - done));
        volume.WriteSectors(uint64_t(lcn) * volume.sectorsPerBlock, count, data.Data() + size_t(done) * bytes);
        done += count;
    }
}

bool NTFSProcessor::RescaleIndexRoot(FileRecord& record, uint8_t* root) {
    const NTFSProcessor* target = recordSource;
    IndexShape shape;
    const uint32_t children = CheckIndexRoot(root, &shape);
    uint8_t* value = root + ValueOffset(root);
    const uint32_t code = shape.blockBytes / IndexVcnUnit(shape.blockBytes, target->BlockBytes());
    const bool large = RescaleField32(value + kRootFlagsOffset) & 1;
    if (large && value[kRootCodeOffset] != code) {
        bool moved = false;
        ForEachChildVcn(value + kRootHeaderOffset, children, [&](uint8_t* field) {
            const uint64_t vcn = RescaleField64(field);
            if (vcn == 0) return;
            StoreAt(field, Le64::From(vcn / shape.units * code));
            moved = true;
        });
        // Blocks below the root hold VCNs of the old unit too, unless the
        // index is one block at VCN 0.
        bool blocks = moved;
        if (!moved) {
            const AttrHeader header = HeaderAt<AttrHeader>(root);
            const uint8_t* name = root + header.nameOffset;
            const uint8_t* allocation = nullptr;
            const uint8_t* bitmap = nullptr;
            for (uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
                const AttrHeader h = HeaderAt<AttrHeader>(a);
                if (!CompareAttrNames(name, header.nameLength, a + h.nameOffset, h.nameLength)) continue;
                if (h.type == kAttrIndexAllocation && !allocation) allocation = a;
                if (h.type == kAttrBitmap && !bitmap) bitmap = a;
            }
            if (!allocation) {
                blocks = true;
            } else {
                if (!IsNonResident(allocation) || AttrFlags(allocation) != 0)
                    RESIZER_INTERNAL(2, "index allocation corrupted");
                const uint64_t size = DataSize(allocation);
                if (size == 0 || size % shape.blockBytes) RESIZER_INTERNAL(3, "invalid index allocation size");
                const uint64_t count = size / shape.blockBytes;
                if (count > 1) {
                    if (!bitmap || IsNonResident(bitmap)) {
                        blocks = true;
                    } else {
                        if (ValueLength(bitmap) < (count + 7) / 8) RESIZER_INTERNAL(4, "invalid index bitmap size");
                        const uint8_t* bits = bitmap + ValueOffset(bitmap);
                        if (!(bits[0] & 1)) RESIZER_INTERNAL(5, "index bitmap corrupted");
                        for (uint64_t b = 1; b < count && !blocks; ++b) blocks = bits[b / 8] >> (b % 8) & 1;
                    }
                }
            }
        }
        if (blocks) resizeRecords.Set(record.BaseRecord(), true);
    }
    value[kRootCodeOffset] = uint8_t(code);
    return true;
}

void NTFSProcessor::RescaleIndexVcns(const uint8_t* root, Attrlist& attrs, const NTFSProcessor& source) {
    IndexShape shape;
    CheckIndexRoot(root, &shape);
    const uint8_t* value = root + ValueOffset(root);
    const uint32_t oldCode = shape.blockBytes / IndexVcnUnit(shape.blockBytes, source.BlockBytes());
    const uint32_t newCode = value[kRootCodeOffset];
    if (!(RescaleField32(value + kRootFlagsOffset) & 1) || newCode == oldCode) return;
    // The root may live in an extension record that the next lookups replace.
    const std::u16string name = AttrName(root);

    FileRecord* record = nullptr;
    const uint8_t* first = attrs.FindAttr(record, kAttrIndexAllocation, 0, name.data(), uint32_t(name.size()));
    if (!first || !IsNonResident(first) || AttrFlags(first) != 0) RESIZER_INTERNAL(10, "index corrupted #1");
    StoredRunlist blocks;
    const uint64_t dataSize = LoadAttrRunlist(blocks, attrs, kAttrIndexAllocation, name.data(), uint32_t(name.size()));
    if (dataSize == 0 || dataSize % shape.blockBytes) RESIZER_INTERNAL(11, "index corrupted #2");
    if ((dataSize - 1) / BlockBytes() >= blocks.Clusters()) RESIZER_INTERNAL(12, "index corrupted #3");
    const uint64_t count = dataSize / shape.blockBytes;
    if (count == 1) return;
    if (count > 0xFFFFFFFFu) RESIZER_INTERNAL(16, "index corrupted #3");
    Bitmap inUse;
    ReadAttrBitmap(inUse, uint32_t(count), true, attrs, kAttrBitmap, name.data(), uint32_t(name.size()),
                   RESIZER_RECORD(13, kErrIndexCorrupted, "Index corrupted"));

    // The blocks are changed a batch at a time; changed blocks that follow
    // each other on the disk go out in one request.
    const uint32_t blockSectors = shape.blockBytes / sectorSize;
    const uint32_t batch = std::max<uint32_t>(1, kRescaleBatchBytes / shape.blockBytes);
    SectorBuffer buffer(size_t(std::min<uint64_t>(batch, count)) * shape.blockBytes, sectorSize, false);
    struct Pending {
        uint32_t t;
        uint64_t sector;   // kNone64: a block over clusters apart, written alone
    };
    std::vector<Pending> pending;
    auto slot = [&](size_t k) { return buffer.Data() + k * shape.blockBytes; };
    auto flush = [&]() {
        for (size_t k = 0; k < pending.size();) {
            size_t end = k + 1;
            if (pending[k].sector == kNone64) {
                TransferRunlistItem(true, slot(k), blocks, pending[k].t, blockSectors);
            } else {
                while (end < pending.size() && pending[end].sector != kNone64 &&
                       pending[end].sector == pending[k].sector + uint64_t(end - k) * blockSectors)
                    ++end;
                WriteSectors(pending[k].sector, uint32_t((end - k) * blockSectors), slot(k));
            }
            k = end;
        }
        pending.clear();
    };
    for (uint32_t t = 0; t < count; ++t) {
        if (!inUse.Test(t)) continue;
        uint8_t* block = slot(pending.size());
        TransferRunlistItem(false, block, blocks, t, blockSectors);
        const MultiSectorHeader multi = HeaderAt<MultiSectorHeader>(block);
        const uint32_t entries = RescaleField32(block + kRescaleBlockHeaderOffset);
        if (multi.magic != kIndexMagic || RescaleField64(block + kRescaleBlockVcnOffset) != uint64_t(t) * oldCode ||
            int64_t(entries) < int64_t(multi.usaOffset) + 2 * int64_t(multi.usaCount) - int64_t(kRescaleBlockHeaderOffset) ||
            !UnpatchRecord(block, 0x28, shape.blockBytes))
            RESIZER_INTERNAL(14, "index corrupted #4");
        const uint32_t children =
            CheckIndexHeader(block + kRescaleBlockHeaderOffset, shape.blockBytes - kRescaleBlockHeaderOffset, oldCode);
        if (t == 0 && children == 0) continue;
        StoreAt(block + kRescaleBlockVcnOffset, Le64::From(uint64_t(t) * newCode));
        ForEachChildVcn(block + kRescaleBlockHeaderOffset, children, [&](uint8_t* field) {
            const uint64_t child = RescaleField64(field) / oldCode;
            if (child >= count || !inUse.Test(uint32_t(child))) RESIZER_INTERNAL(15, "index corrupted #5");
            StoreAt(field, Le64::From(child * newCode));
        });
        PatchRecord(block);
        pending.push_back(Pending{t, RunlistItemSector(blocks, t, blockSectors)});
        if (pending.size() == batch) flush();
    }
    flush();
    progress.Advance(writtenSectors);
}

void NTFSProcessor::RescaleRecordVcns(uint32_t number, bool rewriteList) {
    NTFSProcessor* target = recordSource;
    FileRecord record(this, false);
    record.Load(number);
    if (rewriteList) {
        Attrlist attrs(record);
        RewriteAttrlistVcns(attrs);
    }
    // Read again: the lookups below go by the list's rewritten VCNs.
    record.Invalidate();
    record.Load(number);
    Attrlist attrs(record);
    attrs.EnumAttrs(kAttrIndexRoot, [&](uint8_t* root, Attrlist& list) { target->RescaleIndexVcns(root, list, *this); });
}

}  // namespace resizer
