#define WZT_SOURCE_ID 0x00F70438
// A file whose run lists no longer fit its records once they name the
// target's clusters (a long contiguous run scattered over small free gaps
// grows into many runs) is laid out afresh.  Every attribute of the file is
// rewritten for the target, in the order of its attribute list, every run
// list is cut into pieces that fill at most one record each, and the pieces
// are placed first-fit over the base record, the file's own extension
// records and, when those are too few, free records from 24 on (records 16
// to 23 stay free for the system files to grow into).  A new attribute list
// in the base names them all; when it does not fit there it moves into
// clusters, those of the file's old list first.  The MFT's own data
// continues in record 15, so that the first piece, in record 0, maps every
// record up to its first extension.  Nothing is written here: the records
// and list clusters wait in a queue until the new MFT exists, so a plan
// that is dropped leaves no trace on the volume.
#include <algorithm>
#include <memory>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// Extension records taken from the free records start here.
constexpr uint32_t kFirstFreeExtension = 24;
// No position in the chain.
constexpr size_t kNoIndex = ~size_t(0);
// Records 0 to 10 are the system files themselves.
constexpr uint32_t kStandardRecords = 11;
// A resident attribute's value follows its 24-byte header.
constexpr uint32_t kResidentHeader = 24;

// One attribute of the file being laid out: a copy of its bytes (the
// length a multiple of 8) and the index of the record that will hold it.
struct AttrNode {
    std::vector<uint8_t> bytes;
    uint32_t record = kNone32;
    bool placeholder = false;

    const uint8_t* Data() const { return bytes.data(); }
    uint32_t Type() const { return AttrType(bytes.data()); }
    uint32_t Length() const { return uint32_t(bytes.size()); }
};

AttrNode CopyAttr(const uint8_t* attribute) {
    AttrNode node;
    const uint32_t length = AttrLength(attribute);
    node.bytes.assign((length + 7) & ~7u, 0);
    std::memcpy(node.bytes.data(), attribute, length);
    StoreAt(node.bytes.data() + 4, Le32::From(node.Length()));
    return node;
}

// Same type and name: the pieces of one attribute.
bool SameAttr(const uint8_t* a, const uint8_t* b) {
    const AttrHeader x = HeaderAt<AttrHeader>(a), y = HeaderAt<AttrHeader>(b);
    return x.type == y.type && CompareAttrNames(a + x.nameOffset, x.nameLength, b + y.nameOffset, y.nameLength);
}

uint16_t NextSequence(uint16_t sequence) {
    const uint16_t next = uint16_t(sequence + 1);
    return next ? next : 1;
}

bool IsUnnamedList(const uint8_t* attribute) {
    return AttrType(attribute) == kAttrList && HeaderAt<AttrHeader>(attribute).nameLength == 0;
}

// An attribute-list entry: 26 bytes and the name, rounded up to 8.
uint32_t ListEntryBytes(uint32_t nameLength) { return (nameLength / 4) * 8 + 32; }

[[noreturn]] void ThrowResizeImpossible() {
    RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 1, kErrResizeImpossible, "Resize impossible");
}

// Re-encodes the runs of every non-resident attribute (all its pieces, in
// VCN order) into pieces of at most `capacity` bytes each; the unnamed
// $DATA is also cut at `splitVcn` (kNone64: nowhere).  The runs name
// target clusters, so `target` bounds them.
void SplitRunlists(std::vector<AttrNode>& chain, uint32_t capacity, NTFSProcessor* target, uint64_t splitVcn) {
    struct Run {
        uint32_t lcn, length;
    };
    std::vector<AttrNode> out;
    for (size_t i = 0; i < chain.size();) {
        const uint8_t* first = chain[i].Data();
        if (!IsNonResident(first)) {
            out.push_back(std::move(chain[i++]));
            continue;
        }
        size_t end = i + 1;
        while (end < chain.size() && IsNonResident(chain[end].Data()) && SameAttr(first, chain[end].Data())) ++end;
        const NonResidentAttr header = HeaderAt<NonResidentAttr>(first);
        const uint64_t cut = header.header.type == kAttrData && header.header.nameLength == 0 ? splitVcn : kNone64;
        std::vector<Run> runs;
        const uint64_t lowest = header.lowestVcn;
        uint64_t vcn = lowest;
        for (size_t k = i; k < end; ++k) {
            const uint8_t* piece = chain[k].Data();
            if (LowestVcn(piece) != vcn) ThrowRunlistCorrupted();
            RunlistReader reader(target, piece);
            uint32_t lcn, length;
            while (reader.Next(lcn, length)) {
                // A run across the cut becomes two.
                if (vcn < cut && vcn + length > cut) {
                    const uint32_t head = uint32_t(cut - vcn);
                    runs.push_back({lcn, head});
                    lcn = lcn == kNone32 ? kNone32 : lcn + head;
                    length -= head;
                    vcn += head;
                }
                runs.push_back({lcn, length});
                vcn += length;
            }
            if (HighestVcn(piece) + 1 != vcn) ThrowRunlistCorrupted();
        }
        if (runs.empty()) {
            // An empty stream keeps its one extent.
            out.push_back(std::move(chain[i]));
            i = end;
            continue;
        }
        const uint32_t pairsOffset = header.pairsOffset;
        if (pairsOffset + 8 > capacity) ThrowResizeImpossible();
        uint64_t pieceVcn = lowest;
        size_t next = 0;
        do {
            // As many runs as the piece holds, never across the cut.
            RunlistEncoder trial(capacity - pairsOffset);
            size_t taken = next;
            uint64_t clusters = 0;
            for (; taken < runs.size(); ++taken) {
                if (pieceVcn < cut && pieceVcn + clusters == cut) break;
                try {
                    trial.Add(runs[taken].lcn, runs[taken].length);
                    (void)trial.Flush();
                } catch (const NTFSProcessor::FullCopyingRequired&) {
                    break;
                }
                clusters += runs[taken].length;
            }
            if (taken == next) RESIZER_INTERNAL(2, "nothing to split");
            RunlistEncoder encoder(0xFFFFFFFFu);
            for (size_t k = next; k < taken; ++k) encoder.Add(runs[k].lcn, runs[k].length);
            const uint32_t encoded = encoder.Flush();
            AttrNode node;
            node.bytes.assign((pairsOffset + encoded + 7) & ~7u, 0);
            uint8_t* bytes = node.bytes.data();
            std::memcpy(bytes, first, pairsOffset);
            std::memcpy(bytes + pairsOffset, encoder.Data(), encoded);
            NonResidentAttr piece = header;
            piece.header.length = node.Length();
            piece.lowestVcn = pieceVcn;
            piece.highestVcn = pieceVcn + clusters - 1;
            // Every piece keeps the sizes of the first: readers that take
            // them from whichever extent they meet first see the same.
            StoreAt(bytes, piece);
            out.push_back(std::move(node));
            pieceVcn += clusters;
            next = taken;
        } while (next < runs.size());
        i = end;
    }
    chain.swap(out);
}

// The attribute list's entries, one per node but the list itself, each
// naming the record its node went to.
void FillListEntries(uint8_t* entry, const std::vector<AttrNode>& chain, size_t listIndex,
                     const std::vector<uint64_t>& references) {
    for (size_t k = 0; k < chain.size(); ++k) {
        if (k == listIndex) continue;
        const uint8_t* a = chain[k].Data();
        const AttrHeader h = HeaderAt<AttrHeader>(a);
        AttrListEntry e{};
        e.type = h.type;
        e.length = uint16_t(ListEntryBytes(h.nameLength));
        e.nameLength = h.nameLength;
        e.nameOffset = sizeof(AttrListEntry);
        e.lowestVcn = ExtentStart(a);
        e.reference = references[chain[k].record];
        e.id = h.id;
        StoreAt(entry, e);
        std::memcpy(entry + sizeof(AttrListEntry), a + h.nameOffset, 2u * h.nameLength);
        entry += e.length;
    }
}

}  // namespace

void NTFSProcessor::RebuildFile(uint64_t baseReference) {
    NTFSProcessor* target = recordSource;
    const uint32_t baseNumber = GetRecordNumber(baseReference);
    std::vector<std::unique_ptr<FileRecord>> records;
    records.push_back(std::make_unique<FileRecord>(this, true));
    FileRecord& base = *records[0];
    base.Load(baseNumber);
    base.CheckReference(baseReference);
    if (base.BaseReference() != 0) RESIZER_THROW(3, kErrInvalidFileReference, "Invalid file reference");
    const uint32_t firstAttribute = HeaderAt<RecordHeader>(base.Data()).firstAttribute;
    const uint32_t capacity = (RecordBytes() - firstAttribute - 8) & ~7u;
    const bool mft = baseNumber == kMftRecord;

    // The file's records, base first, and its attributes in list order.
    std::vector<uint64_t> references{baseReference};
    std::vector<AttrNode> chain;
    // A list outside the record, its runs already naming target clusters.
    std::vector<uint8_t> oldList;
    const uint8_t* list = base.FindAttr(kAttrList, 0, nullptr, 0);
    if (!list) {
        pendingRecords.Set(baseNumber, false);
        uint32_t dropped = 0;
        UpdateFileRecord(base, &dropped);
        for (uint8_t* a = base.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) chain.push_back(CopyAttr(a));
    } else {
        std::vector<uint32_t> dropped(1, 0);
        std::vector<uint8_t> entries;
        if (!IsNonResident(list)) {
            UpdateFileRecord(base, &dropped[0]);
            Attrlist attrs(base);   // proves the entries
            entries.assign(attrs.Entries(), attrs.Entries() + attrs.Length());
        } else {
            // Read while its runs still name source clusters.
            uint32_t listSectors = 0;
            {
                Attrlist attrs(base);
                entries.assign(attrs.Entries(), attrs.Entries() + attrs.Length());
                listSectors = attrs.ListSectors();
            }
            // Its VCNs are rewritten here, not after the move.
            workTotals[6] -= std::min<uint64_t>(workTotals[6], listSectors);
            target->workTotals[6] -= std::min<uint64_t>(target->workTotals[6], listSectors);
            UpdateFileRecord(base, &dropped[0]);
            const uint8_t* updated = base.FindAttr(kAttrList, 0, nullptr, 0);
            if (!updated) RESIZER_INTERNAL(9, "attribute list lost after update");
            oldList.assign(updated, updated + AttrLength(updated));
            const uint64_t ss = remap.splitFactor, ms = remap.mergeFactor;
            for (uint32_t offset = 0; offset < entries.size();) {
                AttrListEntry e = HeaderAt<AttrListEntry>(entries.data() + offset);
                if (e.lowestVcn != 0) {
                    e.lowestVcn = (uint64_t(e.lowestVcn) * ss + ms - 1) / ms;
                    StoreAt(entries.data() + offset, e);
                }
                offset += e.length;
            }
        }
        auto recordOf = [&](uint64_t reference) -> size_t {
            for (size_t k = 0; k < references.size(); ++k)
                if (GetRecordNumber(references[k]) == GetRecordNumber(reference)) {
                    if (references[k] != reference) RESIZER_THROW(4, kErrInvalidFileReference, "Invalid file reference");
                    return k;
                }
            return references.size();
        };
        for (uint32_t offset = 0; offset < entries.size();) {
            const AttrListEntry e = HeaderAt<AttrListEntry>(entries.data() + offset);
            offset += e.length;
            if (recordOf(e.reference) < references.size()) continue;
            const uint32_t number = GetRecordNumber(e.reference);
            if (number >= recordCount || !mftBitmap.Test(number))
                RESIZER_THROW(5, kErrInvalidFileReference, "Invalid file reference");
            references.push_back(e.reference);
        }
        std::sort(references.begin() + 1, references.end(),
                  [](uint64_t a, uint64_t b) { return GetRecordNumber(a) < GetRecordNumber(b); });
        pendingRecords.Set(baseNumber, false);
        for (size_t k = 1; k < references.size(); ++k) {
            const uint32_t number = GetRecordNumber(references[k]);
            pendingRecords.Set(number, false);
            records.push_back(std::make_unique<FileRecord>(this, true));
            FileRecord& extension = *records.back();
            extension.Load(number);
            extension.CheckReference(references[k]);
            if (extension.BaseReference() != baseReference)
                RESIZER_THROW(6, kErrInvalidFileReference, "Invalid file reference");
            dropped.push_back(0);
            UpdateFileRecord(extension, &dropped[k]);
        }
        // Every attribute of every record must be named by the list once.
        std::vector<uint32_t> present(references.size()), named(references.size()), missing(references.size());
        for (size_t k = 0; k < references.size(); ++k)
            for (uint8_t* a = records[k]->Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a))
                if (!IsUnnamedList(a)) ++present[k];
        for (uint32_t offset = 0; offset < entries.size();) {
            const uint8_t* entry = entries.data() + offset;
            const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
            offset += e.length;
            if (e.type == kAttrList && e.nameLength == 0) continue;
            const size_t k = recordOf(e.reference);
            const uint8_t* attribute = records[k]->FindAttrByListEntry(entry);
            if (attribute) {
                chain.push_back(CopyAttr(attribute));
                ++named[k];
            } else {
                AttrNode placeholder;
                placeholder.placeholder = true;
                chain.push_back(std::move(placeholder));
                ++missing[k];
            }
        }
        for (size_t k = 0; k < references.size(); ++k)
            if (named[k] != present[k] || missing[k] != dropped[k])
                RESIZER_THROW(7, kErrAttributeListCorrupted, "Attribute list corrupted");
        chain.erase(std::remove_if(chain.begin(), chain.end(), [](const AttrNode& n) { return n.placeholder; }),
                    chain.end());
        // Extension records above the reserved ones get a new sequence number.
        for (size_t k = 1; k < references.size(); ++k) {
            const uint32_t number = GetRecordNumber(references[k]);
            if (number >= kReservedRecords)
                references[k] = MakeFileReference(number, NextSequence(uint16_t(references[k] >> 48)));
        }
    }

    SplitRunlists(chain, capacity, target, kNone64);

    uint32_t total = 0;
    for (const AttrNode& node : chain) total += node.Length();
    uint32_t used = 1;
    bool listMoved = false;
    if (total <= capacity) {
        for (size_t k = 0; k < chain.size(); ++k) {
            chain[k].record = 0;
            StoreAt(chain[k].bytes.data() + offsetof(AttrHeader, id), Le16::From(uint16_t(k)));
        }
    } else {
        // The MFT keeps its first extension in record 15, which the first
        // piece of its data must map: the records up to there are found
        // from record 0 alone.
        size_t firstData = kNoIndex, dataEnd = kNoIndex;
        if (mft) {
            if (references.size() == 1) {
                FileRecord reserved(this, false);
                reserved.Load(kReservedRecords - 1);
                if (!reserved.InUse()) RESIZER_INTERNAL(10, "record 15 is free");
                if (RecordNeedsUpdate(reserved)) ThrowResizeImpossible();
                references.push_back(reserved.Reference());
            }
            const uint32_t last = std::max<uint32_t>(kReservedRecords - 1, GetRecordNumber(references[1]));
            const uint32_t perCluster = target->sectorsPerBlock;
            SplitRunlists(chain, capacity, target,
                          (uint64_t(last + 1) * recordSectors + perCluster - 1) / perCluster);
            for (size_t k = 0; k < chain.size() && firstData == kNoIndex; ++k)
                if (chain[k].Type() >= kAttrData) firstData = k;
            if (firstData == kNoIndex || chain[firstData].Type() != kAttrData ||
                HeaderAt<AttrHeader>(chain[firstData].Data()).nameLength != 0 ||
                !IsNonResident(chain[firstData].Data()) || LowestVcn(chain[firstData].Data()) != 0)
                RESIZER_INTERNAL(11, "strange MFT data attribute");
            dataEnd = firstData + 1;
            while (dataEnd < chain.size() && IsNonResident(chain[dataEnd].Data()) &&
                   SameAttr(chain[dataEnd].Data(), chain[firstData].Data()))
                ++dataEnd;
        }
        // A resident list after the standard information names every other attribute.
        uint32_t listBytes = 0;
        for (const AttrNode& node : chain) listBytes += ListEntryBytes(HeaderAt<AttrHeader>(node.Data()).nameLength);
        AttrNode listNode;
        listNode.bytes.assign((kResidentHeader + listBytes + 7) & ~7u, 0);
        ResidentAttr header{};
        header.header.type = kAttrList;
        header.header.length = listNode.Length();
        header.header.nameOffset = kResidentHeader;
        header.valueLength = listBytes;
        header.valueOffset = kResidentHeader;
        StoreAt(listNode.bytes.data(), header);
        const auto at = std::find_if(chain.begin(), chain.end(), [](const AttrNode& n) { return n.Type() >= kAttrList; });
        const size_t listIndex = size_t(at - chain.begin());
        chain.insert(at, std::move(listNode));
        if (mft) {   // behind the list now
            ++firstData;
            ++dataEnd;
        }

        // The standard information, the list and the MFT's first data
        // piece stay in the base; the MFT's further data pieces go into
        // the records after it in order; the rest first-fit.
        size_t patch = kNoPatch;
        for (;;) {
            std::vector<uint32_t> room(1, capacity);
            used = 1;
            for (AttrNode& node : chain) node.record = kNone32;
            auto place = [&](AttrNode& node, uint32_t r) {
                while (r >= room.size()) room.push_back(capacity);
                if (node.Length() > room[r]) return false;
                room[r] -= node.Length();
                node.record = r;
                used = std::max(used, r + 1);
                return true;
            };
            bool overflow = false;
            for (size_t k = 0; k < chain.size(); ++k)
                if ((chain[k].Type() <= kAttrList || k == firstData) && !place(chain[k], 0)) overflow = true;
            if (overflow) {
                if (IsNonResident(chain[listIndex].Data())) RESIZER_INTERNAL(12, "attribute list runlist overflowed");
                patch = MakeAttrlistPatch(&chain[listIndex].bytes, oldList.empty() ? nullptr : oldList.data());
                listMoved = true;
                continue;
            }
            if (mft)
                for (size_t k = firstData + 1; k < dataEnd; ++k)
                    if (!place(chain[k], uint32_t(k - firstData))) RESIZER_INTERNAL(13, "failed to split mft data");
            for (size_t k = 0; k < chain.size(); ++k) {
                AttrNode& node = chain[k];
                if (node.record != kNone32) continue;
                // A later piece lies in a record after the one of the piece
                // it continues: readers that take the base record's
                // attributes first would otherwise meet the middle of a
                // stream before its start.
                uint32_t r = 0;
                if (k > 0 && IsNonResident(node.Data()) && LowestVcn(node.Data()) != 0 &&
                    SameAttr(node.Data(), chain[k - 1].Data()))
                    r = chain[k - 1].record + 1;
                while (!place(node, r)) ++r;
            }
            break;
        }

        // Free records for what the file's own records cannot hold.
        uint32_t candidate = kFirstFreeExtension;
        while (references.size() < used) {
            while (candidate < recordCount && mftBitmap.Test(candidate)) ++candidate;
            if (candidate >= recordCount) ThrowResizeImpossible();
            uint16_t sequence;
            FileRecord old(this, false);
            try {
                old.Load(candidate);
                sequence = NextSequence(HeaderAt<RecordHeader>(old.Data()).sequenceNumber);
            } catch (const NoFileRecordMagic&) {
                sequence = uint16_t(candidate) ? uint16_t(candidate) : 1;
            }
            mftBitmap.Set(candidate, true);
            references.push_back(MakeFileReference(candidate, sequence));
            ++candidate;
        }
        std::sort(references.begin() + 1, references.end(),
                  [](uint64_t a, uint64_t b) { return GetRecordNumber(a) < GetRecordNumber(b); });

        // Attribute ids per record in chain order; the list entries follow.
        std::vector<uint16_t> ids(used, 0);
        for (AttrNode& node : chain) StoreAt(node.bytes.data() + offsetof(AttrHeader, id), Le16::From(ids[node.record]++));
        uint8_t* entries = patch == kNoPatch ? chain[listIndex].bytes.data() + kResidentHeader
                                             : attrlistPatches[patch].data.data();
        FillListEntries(entries, chain, listIndex, references);
    }
    // Clusters of a list outside the record that the file no longer uses.
    if (!oldList.empty() && !listMoved) (void)MakeAttrlistPatch(nullptr, oldList.data());

    // The records: the base and the extensions in use, then the former
    // extensions the file no longer needs, written free (or, among the
    // reserved records, as reserved system records).
    std::vector<uint8_t> templ(base.Data(), base.Data() + RecordBytes());
    for (uint32_t r = 0; r < references.size(); ++r) {
        const uint32_t number = GetRecordNumber(references[r]);
        FileRecord record(this, false);
        record.Create(number, templ.data());
        RecordHeader header = HeaderAt<RecordHeader>(record.Data());
        header.sequenceNumber = uint16_t(references[r] >> 48);
        if (r > 0) {
            header.baseReference = baseReference;
            header.linkCount = 0;
            header.flags = kRecordInUse;
        }
        if (r >= used) {
            if (number < kStandardRecords) RESIZER_INTERNAL(8, "standard record is extension record");
            header.baseReference = 0;
            header.linkCount = 0;
            header.flags = kRecordInUse;
            StoreAt(record.Data(), header);
            InitSystemRecord(record);
            if (number >= kReservedRecords) mftBitmap.Set(number, false);
            QueueRecordWrite(record);
            continue;
        }
        uint16_t nextId = 0;
        for (const AttrNode& node : chain) {
            if (node.record != r) continue;
            const uint32_t inUse = HeaderAt<RecordHeader>(record.Data()).bytesInUse;
            uint8_t* a = record.ResizeAttr(record.Data() + inUse - 8, node.Length(), true);
            std::memcpy(a, node.Data(), node.Length());
            nextId = uint16_t(HeaderAt<AttrHeader>(a).id + 1);
        }
        header.bytesInUse = HeaderAt<RecordHeader>(record.Data()).bytesInUse;
        header.nextAttributeId = nextId;
        StoreAt(record.Data(), header);
        QueueRecordWrite(record);
    }
}

void NTFSProcessor::QueueRecordWrite(FileRecord& record) {
    QueuedRecord queued{record.Number(), std::vector<uint8_t>(RecordBytes())};
    record.Save(queued.image.data());
    queuedRecords.push_back(std::move(queued));
}

size_t NTFSProcessor::MakeAttrlistPatch(std::vector<uint8_t>* listNode, const uint8_t* oldList) {
    NTFSProcessor* target = recordSource;
    if ((listNode && IsNonResident(listNode->data())) || (oldList && !IsNonResident(oldList)))
        RESIZER_INTERNAL(14, "invalid parameters in MakeAttrlistPatch");
    const uint32_t clusterBytes = target->BlockBytes(), perCluster = target->sectorsPerBlock;
    uint32_t valueBytes = 0, usedClusters = 0;
    if (listNode) {
        valueBytes = ValueLength(listNode->data());
        const uint32_t sectors = (valueBytes + target->sectorSize - 1) / target->sectorSize;
        usedClusters = (sectors - 1) / perCluster + 1;
    }
    uint32_t oldClusters = 0;
    if (oldList) {
        const uint64_t last = HighestVcn(oldList);
        if (last >= 0x20000000u) RESIZER_INTERNAL(15, "huge attribute list found");
        oldClusters = uint32_t(last + 1);
    }
    target->freeBlocks += oldClusters - usedClusters;   // modulo 2^32: may shrink
    AttrlistPatch patch;
    patch.used = usedClusters;
    patch.data.assign(size_t(usedClusters) * clusterBytes, 0);
    if (listNode) std::memcpy(patch.data.data(), listNode->data() + ValueOffset(listNode->data()), valueBytes);
    if (oldList) {
        RunlistReader runs(target, oldList);
        uint32_t lcn, length;
        while (runs.Next(lcn, length)) {
            if (lcn == kNone32 || patch.slots.size() + length > oldClusters) ThrowRunlistCorrupted();
            for (uint32_t i = 0; i < length; ++i) patch.slots.push_back(lcn + i);
        }
        if (patch.slots.size() != oldClusters) ThrowRunlistCorrupted();
    }
    while (patch.slots.size() < usedClusters) patch.slots.push_back(AllocateTargetBlock());
    std::sort(patch.slots.begin(), patch.slots.end());
    attrlistPatches.push_back(std::move(patch));
    if (!listNode) return kNoPatch;

    // The list attribute outside the record: its runs, no name, all sizes.
    const AttrlistPatch& placed = attrlistPatches.back();
    RunlistEncoder encoder(0xFFFFFFFFu);
    for (uint32_t i = 0; i < usedClusters; ++i) encoder.Add(placed.slots[i], 1);
    const uint32_t encoded = encoder.Flush();
    const uint16_t id = HeaderAt<AttrHeader>(listNode->data()).id;
    NonResidentAttr header{};
    header.header.type = kAttrList;
    header.header.length = uint32_t((sizeof(NonResidentAttr) + encoded + 7) & ~size_t(7));
    header.header.nonResident = 1;
    header.header.nameOffset = sizeof(NonResidentAttr);
    header.header.id = id;
    header.lowestVcn = 0;
    header.highestVcn = usedClusters - 1;
    header.pairsOffset = sizeof(NonResidentAttr);
    header.allocatedSize = uint64_t(usedClusters) * clusterBytes;
    header.dataSize = header.initializedSize = valueBytes;
    listNode->assign(header.header.length, 0);
    StoreAt(listNode->data(), header);
    std::memcpy(listNode->data() + sizeof(NonResidentAttr), encoder.Data(), encoded);
    return attrlistPatches.size() - 1;
}

uint64_t NTFSProcessor::PendingWriteSectors() const {
    uint64_t clusters = 0;
    for (const AttrlistPatch& patch : attrlistPatches) clusters += patch.used;
    return clusters * recordSource->sectorsPerBlock + uint64_t(queuedRecords.size()) * recordSectors;
}

void NTFSProcessor::FlushPendingWrites() {
    WriteAttrlistPatches();
    WriteQueuedRecords();
}

void NTFSProcessor::WriteAttrlistPatches() {
    NTFSProcessor* target = recordSource;
    const uint32_t clusterBytes = target->BlockBytes();
    SectorBuffer buffer(clusterBytes, sectorSize, false);
    for (const AttrlistPatch& patch : attrlistPatches) {
        for (uint32_t i = 0; i < patch.used; ++i) {
            std::memcpy(buffer.Data(), patch.data.data() + size_t(i) * clusterBytes, clusterBytes);
            target->WriteSectors(uint64_t(patch.slots[i]) * target->sectorsPerBlock, target->sectorsPerBlock,
                                 buffer.Data());
        }
        releasedClusters.insert(releasedClusters.end(), patch.slots.begin() + patch.used, patch.slots.end());
    }
    std::sort(releasedClusters.begin(), releasedClusters.end());
    attrlistPatches.clear();
}

void NTFSProcessor::WriteQueuedRecords() {
    SectorBuffer buffer(RecordBytes(), sectorSize, false);
    for (const QueuedRecord& queued : queuedRecords) {
        std::memcpy(buffer.Data(), queued.image.data(), queued.image.size());
        TransferFileRecord(true, buffer.Data(), queued.number);
        laidOutRecords.Set(queued.number, true);
    }
    ClearPendingWrites();
}

}  // namespace resizer
