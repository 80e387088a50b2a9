#define WZT_SOURCE_ID 0x00F70438
// A file whose run lists no longer fit its records once they name the
// target's clusters (a long contiguous run scattered over small free gaps
// grows into many runs) is laid out afresh.  Every attribute of the file is
// rewritten for the target, in the order of its attribute list, every run
// list is cut into pieces that fill at most one record each, and the pieces
// are placed first-fit over the base record, the file's own extension
// records and, when those are too few, free records from 24 on (records 16
// to 23 are left to the system, as other implementations expect).  A new
// resident attribute list in the base names them all.  Nothing is written
// here: the records wait in the queue until the new MFT exists, so a plan
// that is dropped leaves no trace on the volume.
#include <algorithm>
#include <memory>

#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace {

// Extension records taken from the free records start here.
constexpr uint32_t kFirstFreeExtension = 24;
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

[[noreturn]] void ThrowResizeImpossible() {
    RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 1, kErrResizeImpossible, "Resize impossible");
}

// Re-encodes the runs of every non-resident attribute (all its pieces, in
// VCN order) into pieces of at most `capacity` bytes each.  The runs name
// target clusters, so `target` bounds them.
void SplitRunlists(std::vector<AttrNode>& chain, uint32_t capacity, NTFSProcessor* target) {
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
        std::vector<Run> runs;
        const uint64_t lowest = LowestVcn(first);
        uint64_t vcn = lowest;
        for (size_t k = i; k < end; ++k) {
            const uint8_t* piece = chain[k].Data();
            if (LowestVcn(piece) != vcn) ThrowRunlistCorrupted();
            RunlistReader reader(target, piece);
            uint32_t lcn, length;
            while (reader.Next(lcn, length)) {
                runs.push_back({lcn, length});
                vcn += length;
            }
            if (HighestVcn(piece) + 1 != vcn) ThrowRunlistCorrupted();
        }
        const NonResidentAttr header = HeaderAt<NonResidentAttr>(first);
        const uint32_t pairsOffset = header.pairsOffset;
        if (pairsOffset + 8 > capacity) ThrowResizeImpossible();
        uint64_t pieceVcn = lowest;
        size_t next = 0;
        do {
            // As many runs as the piece holds.
            RunlistEncoder trial(capacity - pairsOffset);
            size_t taken = next;
            uint64_t clusters = 0;
            for (; taken < runs.size(); ++taken) {
                try {
                    trial.Add(runs[taken].lcn, runs[taken].length);
                    (void)trial.Flush();
                } catch (const NTFSProcessor::FullCopyingRequired&) {
                    break;
                }
                clusters += runs[taken].length;
            }
            if (taken == next && next < runs.size()) RESIZER_INTERNAL(2, "nothing to split");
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

}  // namespace

void NTFSProcessor::RebuildFile(uint64_t baseReference) {
    NTFSProcessor* target = recordSource;
    const uint32_t baseNumber = GetRecordNumber(baseReference);
    // The MFT's own records would need record 15 and a split at its head:
    // not offered, so the plan that asked for it is dropped.
    if (baseNumber == kMftRecord) ThrowResizeImpossible();
    std::vector<std::unique_ptr<FileRecord>> records;
    records.push_back(std::make_unique<FileRecord>(this, true));
    FileRecord& base = *records[0];
    base.Load(baseNumber);
    base.CheckReference(baseReference);
    if (base.BaseReference() != 0) RESIZER_THROW(3, kErrInvalidFileReference, "Invalid file reference");
    const uint32_t firstAttribute = HeaderAt<RecordHeader>(base.Data()).firstAttribute;
    const uint32_t capacity = (RecordBytes() - firstAttribute - 8) & ~7u;

    // The file's records, base first, and the attributes in list order.
    std::vector<uint64_t> references{baseReference};
    std::vector<AttrNode> chain;
    const uint8_t* oldList = base.FindAttr(kAttrList, 0, nullptr, 0);
    if (!oldList) {
        pendingRecords.Set(baseNumber, false);
        uint32_t dropped = 0;
        UpdateFileRecord(base, &dropped);
        for (uint8_t* a = base.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) chain.push_back(CopyAttr(a));
    } else {
        // A list outside the record would leave clusters to release on
        // the target: not offered.
        if (IsNonResident(oldList)) ThrowResizeImpossible();
        std::vector<uint32_t> dropped(1, 0);
        UpdateFileRecord(base, &dropped[0]);
        std::vector<uint8_t> entries;
        {
            Attrlist attrs(base);   // proves the entries
            entries.assign(attrs.Entries(), attrs.Entries() + attrs.Length());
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

    SplitRunlists(chain, capacity, target);

    uint32_t total = 0;
    for (const AttrNode& node : chain) total += node.Length();
    uint32_t used = 1;
    if (total <= capacity) {
        for (AttrNode& node : chain) node.record = 0;
    } else {
        // A resident list after the standard information names every other attribute.
        uint32_t listBytes = 0;
        for (const AttrNode& node : chain) listBytes += (HeaderAt<AttrHeader>(node.Data()).nameLength / 4) * 8 + 32;
        AttrNode list;
        list.bytes.assign((kResidentHeader + listBytes + 7) & ~7u, 0);
        ResidentAttr header{};
        header.header.type = kAttrList;
        header.header.length = list.Length();
        header.header.nameOffset = kResidentHeader;
        header.valueLength = listBytes;
        header.valueOffset = kResidentHeader;
        StoreAt(list.bytes.data(), header);
        const auto at = std::find_if(chain.begin(), chain.end(), [](const AttrNode& n) { return n.Type() >= kAttrList; });
        const size_t listIndex = size_t(at - chain.begin());
        chain.insert(at, std::move(list));

        // The standard information and the list stay in the base; the rest first-fit.
        std::vector<uint32_t> room;
        auto place = [&](AttrNode& node, uint32_t from) {
            for (uint32_t r = from;; ++r) {
                if (r == room.size()) room.push_back(capacity);
                if (node.Length() <= room[r]) {
                    room[r] -= node.Length();
                    node.record = r;
                    used = std::max(used, r + 1);
                    return true;
                }
                if (from == 0 && node.Type() <= kAttrList) return false;
            }
        };
        for (AttrNode& node : chain)
            if (node.Type() <= kAttrList && !place(node, 0)) ThrowResizeImpossible();   // a list outside the record: not offered
        // A later piece never lies in a record before the one of the piece
        // it continues: readers that take the base record's attributes
        // first would otherwise meet the middle of a stream before its start.
        for (size_t k = 0; k < chain.size(); ++k) {
            AttrNode& node = chain[k];
            if (node.Type() <= kAttrList) continue;
            uint32_t from = 0;
            if (k > 0 && IsNonResident(node.Data()) && LowestVcn(node.Data()) != 0 &&
                SameAttr(node.Data(), chain[k - 1].Data()))
                from = std::max<uint32_t>(chain[k - 1].record, 1);
            place(node, from);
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
        uint8_t* entry = chain[listIndex].bytes.data() + kResidentHeader;
        for (size_t k = 0; k < chain.size(); ++k) {
            if (k == listIndex) continue;
            const uint8_t* a = chain[k].Data();
            const AttrHeader h = HeaderAt<AttrHeader>(a);
            AttrListEntry e{};
            e.type = h.type;
            e.length = uint16_t((h.nameLength / 4) * 8 + 32);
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
    if (total <= capacity)
        for (size_t k = 0; k < chain.size(); ++k)
            StoreAt(chain[k].bytes.data() + offsetof(AttrHeader, id), Le16::From(uint16_t(k)));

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

uint64_t NTFSProcessor::PendingWriteSectors() const { return uint64_t(queuedRecords.size()) * recordSectors; }

void NTFSProcessor::FlushPendingWrites() {
    SectorBuffer buffer(RecordBytes(), sectorSize, false);
    for (const QueuedRecord& queued : queuedRecords) {
        std::memcpy(buffer.Data(), queued.image.data(), queued.image.size());
        TransferFileRecord(true, buffer.Data(), queued.number);
    }
    ClearPendingWrites();
}

}  // namespace resizer
