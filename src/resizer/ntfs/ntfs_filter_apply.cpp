#define WZT_SOURCE_ID 0x00F70430
// The copy of a filtered volume made consistent: the files the filter left
// out lose their records, the MFT and cluster bitmaps are written from the
// files that stay, the log is emptied and every index that names a file
// left out is pruned or rebuilt.  Also the accounting of that index work
// while the source is read.
//
// Order of the writes, once the MFT bitmap has been read and proved: the
// log first (nothing points into it), then the records freed and the small
// roots pruned one by one, then both bitmaps, then the large indexes.  A failure in the middle leaves a volume the
// caller must treat as a failed copy; every write error reaches it.
#include <algorithm>
#include <functional>

#include "resizer/ntfs/ntfs_index_layout.h"
#include "resizer/ntfs/ntfs_processor.h"

namespace resizer {

using namespace ntfs;

namespace ntfs_apply {

// The work buffer of the fix-up: 16 MiB, at least a cluster and a record.
constexpr uint32_t kBufferBytes = 16u << 20;


uint64_t FileNameReference(const uint8_t* entry) { return HeaderAt<Le64>(entry); }

// An object-id view entry: its data (behind the key) starts with the file reference.
uint64_t ObjectIdReference(const uint8_t* entry) {
    const uint32_t dataOffset = HeaderAt<Le16>(entry), dataLength = HeaderAt<Le16>(entry + 2);
    const uint32_t length = HeaderAt<Le16>(entry + kIndexEntryLength), keyLength = HeaderAt<Le16>(entry + kIndexEntryKeyLength);
    if (dataOffset < keyLength + 16 || dataOffset > length || dataLength > length - dataOffset || dataLength < 8)
        ThrowIndexCorrupted();
    return HeaderAt<Le64>(entry + dataOffset);
}

// A reparse-point entry: the key is the tag followed by the file reference.
uint64_t ReparseReference(const uint8_t* entry) {
    if (HeaderAt<Le16>(entry + kIndexEntryKeyLength) < 12) ThrowIndexCorrupted();
    return HeaderAt<Le64>(entry + 0x14);
}

// Every run of an attribute's extents from VCN 0 on, in VCN order; an
// extent kept inside its record is `refuse`d.  Answers the clusters visited.
uint64_t ForEachRun(NTFSProcessor& processor, Attrlist& attrs, uint32_t type, const char16_t* name,
                    uint32_t nameLength, const std::function<void()>& refuse,
                    const std::function<void(uint32_t lcn, uint32_t length)>& visit) {
    uint64_t total = 0;
    for (uint32_t vcn = 0;;) {
        FileRecord* holder = nullptr;
        const uint8_t* extent = attrs.FindAttr(holder, type, vcn, name, nameLength);
        if (!extent) break;
        if (!IsNonResident(extent)) refuse();
        RunlistReader runs(&processor, extent);
        const uint32_t before = vcn;
        uint32_t lcn, length;
        while (runs.Next(lcn, length)) {
            visit(lcn, length);
            total += length;
            vcn += length;
        }
        if (vcn == before) break;
    }
    return total;
}

}  // namespace ntfs_apply

void NTFSProcessor::NoteFilteredIndexes(Attrlist& attrs) {
    const uint32_t number = attrs.Base().Number();
    auto note = [&](const char16_t* name, uint32_t nameLength, bool directory) {
        FileRecord* holder = nullptr;
        const uint8_t* root = attrs.FindAttr(holder, kAttrIndexRoot, 0, name, nameLength);
        if (!root) return;
        IndexShape shape;
        CheckIndexRoot(root, &shape);
        const bool children = HeaderAt<Le32>(root + ValueOffset(root) + kIndexRootHeader + kIndexHeaderFlags) & 1;
        if (!children) {
            if (!directory) filterIndexTotals[0] += recordSectors;
            return;
        }
        filterIndexTotals[0] += recordSectors;
        const uint8_t* allocation = attrs.FindAttr(holder, kAttrIndexAllocation, 0, name, nameLength);
        if (!allocation || !IsNonResident(allocation) || AttrFlags(allocation) != 0 ||
            DataSize(allocation) % shape.blockBytes || DataSize(allocation) / shape.blockBytes > 0xFFFFFFFFu)
            ThrowIndexCorrupted();
        const uint32_t blocks = uint32_t(DataSize(allocation) / shape.blockBytes);
        const uint8_t* bitmap = attrs.FindAttr(holder, kAttrBitmap, 0, name, nameLength);
        if (!bitmap) ThrowIndexCorrupted();
        if (IsNonResident(bitmap)) {
            const uint64_t sectors = (uint64_t(blocks) + 8ull * sectorSize - 1) / (8ull * sectorSize);
            filterIndexTotals[0] += sectors;
            for (uint32_t o = 0; o < 7; ++o) filterIndexTotals[o + 1] += (0 - sectors) & (uint64_t(1) << o);
        } else {
            filterIndexTotals[0] += recordSectors;
        }
        Bitmap inUse;
        ReadAttrBitmap(inUse, blocks, true, attrs, kAttrBitmap, name, nameLength,
                       RESIZER_RECORD(1, kErrIndexCorrupted, "Index corrupted"));
        const uint32_t used = CountBits(inUse.Data(), 0, blocks);
        if (used == 0) ThrowIndexCorrupted();
        filterIndexTotals[0] += uint64_t(used) * (shape.blockBytes / sectorSize);
    };
    note(kDirectoryIndexName, 4, true);
    if (number == objIdRecord) note(u"$O", 2, false);
    if (number == reparseRecord) note(u"$R", 2, false);
}

void NTFSProcessor::WriteAttrBitmap(const Bitmap& bitmap, uint8_t fill, Attrlist& attrs, uint32_t type,
                                    const char16_t* name, uint32_t nameLength, Common::ErrorRecord* error) {
    const uint32_t bits = bitmap.Bits();
    const uint64_t bytes = (uint64_t(bits) + 7) / 8;
    // The byte at `offset` of the value: the bitmap's, its spare bits in the
    // last byte and everything behind it taking the fill.
    auto byteAt = [&](uint64_t offset) -> uint8_t {
        if (offset >= bytes) return fill;
        uint8_t b = bitmap.Data()[offset];
        if (offset + 1 == bytes && bits % 8) {
            const uint8_t mask = uint8_t((1u << (bits % 8)) - 1);
            b = uint8_t((b & mask) | (fill & ~mask));
        }
        return b;
    };
    FileRecord* holder = nullptr;
    uint8_t* first = attrs.FindAttr(holder, type, 0, name, nameLength);
    if (!first) throw Error(error);
    if (!IsNonResident(first)) {
        const uint32_t length = ValueLength(first);
        if (length < bytes) throw Error(error);
        uint8_t* value = first + ValueOffset(first);
        for (uint32_t i = 0; i < length; ++i) value[i] = byteAt(i);
        SaveSystemRecord(*holder);
        return;
    }
    const uint32_t clusterBytes = BlockBytes();
    const uint64_t needed = (bytes + clusterBytes - 1) / clusterBytes;
    const uint32_t chunk =
        uint32_t(std::max<uint64_t>(1, std::min<uint64_t>(needed, ntfs_apply::kBufferBytes / clusterBytes)));
    SectorBuffer buffer(size_t(chunk) * clusterBytes, sectorSize, false);
    // Only the clusters that hold the bitmap are written: those behind it
    // hold no bit, and a copy to smaller clusters counts the work of an
    // index bitmap by the clusters its bits take, not by its allocation.
    uint64_t done = 0;
    auto refuse = [&] { throw Error(error); };
    ntfs_apply::ForEachRun(*this, attrs, type, name, nameLength, refuse, [&](uint32_t lcn, uint32_t length) {
        if (lcn == kNone32) refuse();
        const uint32_t wanted = uint32_t(std::min<uint64_t>(length, needed > done ? needed - done : 0));
        for (uint32_t at = 0; at < wanted;) {
            const uint32_t count = std::min(chunk, wanted - at);
            const uint64_t start = (done + at) * clusterBytes;
            for (size_t i = 0; i < size_t(count) * clusterBytes; ++i) buffer.Data()[i] = byteAt(start + i);
            WriteSectors(uint64_t(lcn + at) * sectorsPerBlock, count * sectorsPerBlock, buffer.Data());
            at += count;
        }
        done += length;
    });
    if (done < needed) throw Error(error);
    progress.Advance(writtenSectors);
}

bool NTFSProcessor::PruneIndexRoot(FileRecord& record, uint8_t* root) {
    CheckIndexRoot(root);
    uint8_t* value = root + ValueOffset(root);
    uint8_t* header = value + kIndexRootHeader;
    if (HeaderAt<Le32>(header + kIndexHeaderFlags) & 1) {
        rewriteRecords.Set(record.BaseRecord(), true);
        return false;
    }
    // The header check proved every entry inside the value.
    uint8_t* end = root + AttrLength(root);
    uint32_t removed = 0;
    for (uint8_t* entry = header + HeaderAt<Le32>(header); !(HeaderAt<Le32>(entry + kIndexEntryFlags) & 2);) {
        const uint32_t length = HeaderAt<Le16>(entry + kIndexEntryLength);
        const uint32_t keyLength = HeaderAt<Le16>(entry + kIndexEntryKeyLength);
        const uint64_t reference = HeaderAt<Le64>(entry);
        if (keyLength < sizeof(FileNameValue) || uint32_t(reference) >= recordCount ||
            keyLength < sizeof(FileNameValue) + 2u * HeaderAt<FileNameValue>(entry + kIndexEntryKey).nameLength)
            ThrowIndexCorrupted();
        if (IsSelected(GetRecordNumber(reference))) {
            entry += length;
            continue;
        }
        std::memmove(entry, entry + length, size_t(end - entry - length));
        end -= length;
        removed += length;
    }
    if (removed == 0) return false;
    StoreAt(root + offsetof(ResidentAttr, valueLength), Le32::From(ValueLength(root) - removed));
    StoreAt(header + kIndexHeaderInUse, Le32::From(HeaderAt<Le32>(header + kIndexHeaderInUse) - removed));
    StoreAt(header + kIndexHeaderAllocated, Le32::From(HeaderAt<Le32>(header + kIndexHeaderAllocated) - removed));
    record.ResizeAttr(root, AttrLength(root) - removed, false);
    return true;
}

void NTFSProcessor::RewriteIndexes(Attrlist& attrs) {
    const uint32_t number = attrs.Base().Number();
    RebuildIndex(attrs, kDirectoryIndexName, 4, ntfs_apply::FileNameReference);
    if (number == objIdRecord) RebuildIndex(attrs, u"$O", 2, ntfs_apply::ObjectIdReference);
    if (number == reparseRecord) RebuildIndex(attrs, u"$R", 2, ntfs_apply::ReparseReference);
}

void NTFSProcessor::ResetLogFile(uint32_t bufferBytes) {
    FileRecord record(this, false);
    record.Load(kLogFileRecord);
    Attrlist attrs(record);
    const uint32_t clusterBytes = BlockBytes();
    const uint32_t chunk = std::max<uint32_t>(1, bufferBytes / clusterBytes);
    SectorBuffer buffer(size_t(chunk) * clusterBytes, sectorSize, false);
    std::memset(buffer.Data(), 0xFF, buffer.Size());
    const uint64_t total = ntfs_apply::ForEachRun(
        *this, attrs, kAttrData, nullptr, 0, [] { ThrowRecordCorrupted(); }, [&](uint32_t lcn, uint32_t length) {
            if (lcn == kNone32) ThrowRunlistCorrupted();
            for (uint32_t at = 0; at < length;) {
                const uint32_t count = std::min(chunk, length - at);
                WriteSectors(uint64_t(lcn + at) * sectorsPerBlock, count * sectorsPerBlock, buffer.Data());
                at += count;
            }
        });
    if (total == 0) ThrowRecordCorrupted();
    progress.Advance(writtenSectors);
}

void NTFSProcessor::FreeRecord(FileRecord& record) {
    // The contents stay; the sequence number moves on so that old references
    // to the record no longer match.
    uint16_t sequence = uint16_t(HeaderAt<RecordHeader>(record.Data()).sequenceNumber + 1);
    if (sequence == 0) sequence = 1;
    const uint16_t flags = HeaderAt<RecordHeader>(record.Data()).flags;
    StoreAt(record.Data() + offsetof(RecordHeader, sequenceNumber), Le16::From(sequence));
    StoreAt(record.Data() + offsetof(RecordHeader, flags), Le16::From(uint16_t(flags & ~kRecordInUse)));
}

void NTFSProcessor::FilterRecord(FileRecord& record) {
    const uint32_t number = record.Number();
    if (!record.InUse()) ThrowMftBitmapCorrupted();
    const uint32_t base = record.BaseRecord();
    if (!mftBitmap.Test(base)) RESIZER_THROW(2, kErrInvalidFileReference, "Invalid file reference");
    if (!IsSelected(base)) {
        FreeRecord(record);
        SaveSystemRecord(record);
        return;
    }
    pendingRecords.Set(number, true);
    for (const uint8_t* a = record.Atributes(); AttrType(a) != kAttrEnd; a += AttrLength(a)) {
        const bool fileName = AttrType(a) == kAttrFileName && HeaderAt<AttrHeader>(a).nameLength == 0;
        if (fileName && IsNonResident(a)) ThrowRecordCorrupted();
        if (IsNonResident(a)) {
            RunlistReader runs(this, a);
            if (ClaimRuns(runs, blockBitmap) != HighestVcn(a) - LowestVcn(a) + 1) ThrowRecordCorrupted();
            continue;
        }
        if (!fileName) continue;
        const uint32_t length = ValueLength(a);
        const uint8_t* value = a + ValueOffset(a);
        if (length < sizeof(FileNameValue)) ThrowRecordCorrupted();
        const FileNameValue name = HeaderAt<FileNameValue>(value);
        if (length < sizeof(FileNameValue) + 2u * name.nameLength) ThrowRecordCorrupted();
        const uint32_t parent = GetRecordNumber(name.parent);
        if (parent >= recordCount) RESIZER_THROW(3, kErrInvalidFileReference, "Invalid file reference");
        if (parent != kExtendRecord) continue;
        const uint8_t* units = value + sizeof(FileNameValue);
        const bool objId = CompareAttrNames(u"$ObjId", 6, units, name.nameLength);
        const bool reparse = CompareAttrNames(u"$Reparse", 8, units, name.nameLength);
        if (objId) objIdRecord = base;
        if (reparse) reparseRecord = base;
        if (objId || reparse) rewriteRecords.Set(base, true);
    }
    uint8_t* root = record.FindAttr(kAttrIndexRoot, 0, kDirectoryIndexName, 4);
    if (root && PruneIndexRoot(record, root)) SaveSystemRecord(record);
}

void NTFSProcessor::ApplyFileFilter() {
    const uint32_t bufferBytes = std::max({ntfs_apply::kBufferBytes, BlockBytes(), RecordBytes()});
    rewriteRecords.Resize(recordCount);
    // The MFT bitmap is proved before the first write: a volume it refuses
    // is left as it was.
    ReadMftBitmap();
    ResetLogFile(bufferBytes);

    pendingRecords.Resize(recordCount);
    blockBitmap.Resize(blockCount);
    if (midBackupBoot) blockBitmap.Set(blockCount / 2, true);

    const uint32_t recordBytes = RecordBytes();
    const uint32_t batchRecords = std::max<uint32_t>(1, bufferBytes / recordBytes);
    SectorBuffer batch(size_t(batchRecords) * recordBytes, sectorSize, false);
    FileRecord record(this, false);
    for (uint32_t n = FindNthSetBit(mftBitmap.Data(), 0, recordCount, 0); n != kNone32;) {
        // A batch stops before the first record not in use.
        const uint32_t free = FindNthClearBit(mftBitmap.Data(), n, recordCount, 0);
        uint64_t sector = 0;
        const uint32_t end = MftBatch(n, std::min(batchRecords, free - n), sector);
        if (sector != kNone64) ReadSectors(sector, (end - n) * recordSectors, batch.Data());
        for (uint32_t i = n; i < end; ++i) {
            record.Invalidate();
            try {
                record.Load(i, sector == kNone64 ? nullptr : batch.Data() + size_t(i - n) * recordBytes);
            } catch (const NoFileRecordMagic&) {
                ThrowMftBitmapCorrupted();
            }
            FilterRecord(record);
        }
        n = end < recordCount ? FindNthSetBit(mftBitmap.Data(), end, recordCount, 0) : kNone32;
    }

    {
        FileRecord mft(this, false);
        mft.Load(kMftRecord);
        Attrlist attrs(mft);
        WriteAttrBitmap(pendingRecords, 0x00, attrs, kAttrBitmap, nullptr, 0,
                        RESIZER_RECORD(4, kErrMftBitmapCorrupted, "MFT bitmap corrupted"));
    }
    {
        FileRecord clusters(this, false);
        clusters.Load(kBitmapRecord);
        Attrlist attrs(clusters);
        WriteAttrBitmap(blockBitmap, 0xFF, attrs, kAttrData, nullptr, 0,
                        RESIZER_RECORD(5, kErrBlockBitmapCorrupted, "Block bitmap corrupted"));
    }

    for (uint32_t n = FindNthSetBit(rewriteRecords.Data(), 0, recordCount, 0); n != kNone32;
         n = n + 1 < recordCount ? FindNthSetBit(rewriteRecords.Data(), n + 1, recordCount, 0) : kNone32)
        RewriteRecordIndexes(n);
}

void NTFSProcessor::RewriteRecordIndexes(uint32_t number) {
    FileRecord file(this, false);
    file.Load(number);
    Attrlist attrs(file);
    RewriteIndexes(attrs);
}

}  // namespace resizer
