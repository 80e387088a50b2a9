// Holds one MFT record in a buffer and edits it there. Load or Create must come first; Load
// verifies the header, the update sequence and the attribute chain, and the search and resize
// methods rely on the order it proved. Save puts the update sequence back for the write and
// removes it again, so the record stays usable. Attribute pointers point into the buffer and go
// stale when it is replaced or its attributes move.
#define WZT_SOURCE_ID 0x00F70403
// MFT records in memory: loading with its checks, creating, saving, finding
// and resizing attributes.
#include <algorithm>
#include <cstddef>

#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_records.h"

namespace resizer {

using namespace ntfs;

namespace {

// A kind of its own lets the MFT scan tell a slot that holds no record from a damaged record, and
// accept it if the slot is free.
[[noreturn]] void NoMagic() {
    RESIZER_THROW_KIND(NTFSProcessor::NoFileRecordMagic, 2, kErrFileRecordCorrupted, "File record corrupted");
}

}  // namespace

FileRecord::FileRecord(NTFSProcessor* processor, bool mayExpand) : processor_(processor), mayExpand_(mayExpand) {
    // While the record size is still 0 no buffer is made; Load and Create allocate one when the
    // capacity does not match.
    if (processor_->RecordBytes()) Allocate(processor_->RecordBytes());
}

void FileRecord::Allocate(size_t bytes) {
    const size_t alignment = std::max<uint32_t>(processor_->sectorSize, 1);
    raw_.reset(new uint8_t[bytes + alignment]());
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw_.get());
    // Skips to the next sector boundary within the spare bytes. A start 16 bytes past a 512-byte
    // boundary skips 496; the outer remainder turns a full 512 into 0 for a start that is already
    // aligned.
    data_ = raw_.get() + (alignment - start % alignment) % alignment;
    capacity_ = uint32_t(bytes);
    aligned_ = true;
}

uint32_t FileRecord::Size() const { return processor_->RecordBytes(); }

void FileRecord::RequireLoaded() const {
    if (!loaded_) RESIZER_INTERNAL(3, "attempt to read non-initialized file record");
}

bool FileRecord::InUse() const {
    RequireLoaded();
    return Header().flags & kRecordInUse;
}

bool FileRecord::IsDirectory() const {
    RequireLoaded();
    return Header().flags & kRecordDirectory;
}

uint64_t FileRecord::BaseReference() const {
    RequireLoaded();
    return Header().baseReference;
}

void FileRecord::Load(uint32_t number, const uint8_t* source) {
    // The same number is not read again and source is ignored, so edits in memory survive a second
    // Load. Invalidate forces a new read.
    if (loaded_ && number_ == number) return;
    // Stays false until the checks have passed, so a Load that throws leaves a record the other
    // methods refuse.
    loaded_ = false;
    const uint32_t size = Size();
    if (capacity_ != size || !aligned_) Allocate(size);
    if (source) std::memcpy(data_, source, size);
    else processor_->TransferFileRecord(false, data_, number);

    const RecordHeader header = Header();
    if (header.multi.magic != kRecordMagic) NoMagic();
    if (header.bytesAllocated != size) ThrowRecordCorrupted();
    const bool inUse = header.flags & kRecordInUse;
    // The update sequence does not match the sector ends, as after an incomplete write. That is
    // damage in a used record, while an unused one is treated as holding no record.
    if (!UnpatchRecord(data_, 0x2A, size)) {
        if (inUse) ThrowRecordCorrupted();
        NoMagic();
    }
    if (inUse) {
        const uint32_t inUseBytes = header.bytesInUse;
        const uint32_t first = header.firstAttribute;
        if (inUseBytes > header.bytesAllocated) ThrowRecordCorrupted();
        // The attributes must start behind the update sequence array: at offset 0x2A with 3
        // entries it ends at 0x30.
        if (first < header.multi.usaOffset + 2u * header.multi.usaCount) ThrowRecordCorrupted();
        if (first + 4u > inUseBytes) ThrowRecordCorrupted();
        uint32_t offset = first;
        uint32_t previousType = 0;
        for (;;) {
            // Sets aside 4 bytes for the type that follows, so an attribute no longer than left
            // keeps the next type read within the bytes in use.
            const int64_t left = int64_t(inUseBytes) - 4 - offset;
            const uint32_t type = AttrType(data_ + offset);
            if (type == kAttrEnd) {
                if (left > 4) ThrowRecordCorrupted();   // the end marker lies in the last 8 bytes in use
                break;
            }
            if (left < 0x18) ThrowRecordCorrupted();
            const uint32_t length = AttrLength(data_ + offset);
            // Types must not decrease: FindAttr and FindAttrByListEntry stop at the first type
            // above the one they seek.
            if (length > left || type < previousType || !IsValidAttrHeader(data_ + offset)) ThrowRecordCorrupted();
            previousType = type;
            offset += length;
        }
    }
    number_ = number;
    loaded_ = true;
}

// Builds a record without attributes, just a header and the end marker. With a template the header
// is taken from it, including flags and sequence number, and the bytes between the header fields
// and the first attribute are kept.
void FileRecord::Create(uint32_t number, const uint8_t* templ) {
    const uint32_t size = Size();
    if (capacity_ != size || !aligned_) Allocate(size);
    loaded_ = true;
    number_ = number;
    std::memset(data_, 0, size);
    RecordHeader header{};
    if (!templ) {
        header.multi.magic = kRecordMagic;
        header.multi.usaOffset = 0x2A;
        header.multi.usaCount = uint16_t(size / kStride + 1);
        header.flags = kRecordInUse;
        // The end of the update sequence array rounded up to 8: with 3 entries, (6 + 0x31) & ~7 =
        // 0x30.
        header.firstAttribute = uint16_t((2 * (size / kStride + 1) + 0x31) & ~7u);
        // The sequence number comes from the low 16 bits of the record number, and 0 is replaced
        // by 1: record 65536 gets 1.
        const uint16_t sequence = uint16_t(number);
        header.sequenceNumber = sequence ? sequence : 1;
        std::memcpy(data_, &header, 0x2A);
    } else {
        const uint16_t first = HeaderAt<RecordHeader>(templ).firstAttribute;
        std::memcpy(data_, templ, std::min<uint32_t>(first, size));
        header = Header();
        // A header shorter than 0x30 bytes has no room for the record number field.
        if (first >= 0x30) header.recordNumber = number;
    }
    header.nextAttributeId = 1;
    header.bytesAllocated = size;
    // The end marker counts as 8 bytes in use, in line with what Load accepts.
    header.bytesInUse = header.firstAttribute + 8u;
    std::memcpy(data_, &header, std::min<uint32_t>(sizeof(header), header.firstAttribute));
    StoreAt(data_ + header.firstAttribute, Le32::From(kAttrEnd));
}

void FileRecord::Save(uint8_t* target) {
    if (!loaded_) RESIZER_INTERNAL(4, "attempt to save invalid record");
    const RecordHeader header = Header();
    const uint32_t size = Size();
    if (header.bytesInUse > header.bytesAllocated || header.bytesAllocated != size)
        RESIZER_INTERNAL(5, "attempt to save expanded record");
    // While the update sequence is in place the buffer is not a readable record, so a failed write
    // leaves it unloaded.
    loaded_ = false;
    // Clears the unused tail so that remains of removed attributes do not reach the disk.
    std::memset(data_ + header.bytesInUse, 0, size - header.bytesInUse);
    PatchRecord(data_);
    if (target) {
        std::memcpy(target, data_, size);
    } else if (aligned_) {
        processor_->TransferFileRecord(true, data_, number_);
    } else {
        // A buffer that grew in ResizeAttr has lost its sector alignment, so the transfer uses an
        // aligned copy.
        SectorBuffer copy(size, processor_->sectorSize, false);
        std::memcpy(copy.Data(), data_, size);
        processor_->TransferFileRecord(true, copy.Data(), number_);
    }
    if (!UnpatchRecord(data_, 0x2A, size)) RESIZER_INTERNAL(6, "failed to unpatch file record");
    loaded_ = true;
}

uint8_t* FileRecord::Atributes() {
    RequireLoaded();
    if (!(Header().flags & kRecordInUse)) RESIZER_INTERNAL(7, "FileRecord::Atributes called for unused record");
    return data_ + Header().firstAttribute;
}

// Returns the extent that starts exactly at lowestVcn, or null; a VCN inside an extent finds
// nothing. The end marker, the highest type value, stops both loops.
uint8_t* FileRecord::FindAttr(uint32_t type, uint32_t lowestVcn, const char16_t* name, uint32_t nameLength) {
    if (type == kAttrEnd) RESIZER_INTERNAL(8, "invalid attribute type in FileRecord::FindAttr");
    uint8_t* a = Atributes();
    while (AttrType(a) < type) a += AttrLength(a);
    for (; AttrType(a) == type; a += AttrLength(a)) {
        const AttrHeader h = HeaderAt<AttrHeader>(a);
        if (ExtentStart(a) == lowestVcn && CompareAttrNames(name, nameLength, a + h.nameOffset, h.nameLength))
            return a;
    }
    return nullptr;
}

// Finds the attribute a list entry describes. The entry must refer to this record with its current
// sequence number, and the attribute id must match as well as type, name and VCN.
uint8_t* FileRecord::FindAttrByListEntry(const uint8_t* entry) {
    const AttrListEntry e = HeaderAt<AttrListEntry>(entry);
    CheckReference(e.reference);
    const uint32_t type = e.type;
    if (type == kAttrEnd) RESIZER_THROW(9, kErrAttributeListCorrupted, "Attribute list corrupted");
    uint8_t* a = Atributes();
    while (AttrType(a) < type) a += AttrLength(a);
    for (; AttrType(a) == type; a += AttrLength(a)) {
        const AttrHeader h = HeaderAt<AttrHeader>(a);
        if (h.id == e.id && ExtentStart(a) == e.lowestVcn &&
            CompareAttrNames(entry + e.nameOffset, e.nameLength, a + h.nameOffset, h.nameLength))
            return a;
    }
    return nullptr;
}

// Changes the room of an attribute, or opens room in front of it when insert is set, with lengths
// rounded up to 8. The buffer may be replaced, so callers must go on with the returned pointer.
uint8_t* FileRecord::ResizeAttr(uint8_t* attribute, uint32_t length, bool insert) {
    RequireLoaded();
    const uint32_t oldLength = insert ? 0 : AttrLength(attribute);
    const uint32_t newLength = (length + 7) & ~7u;
    const int64_t delta = int64_t(newLength) - oldLength;
    // Nothing moves if the rounded length stays the same: 0x45 in an attribute of 0x48 bytes
    // rounds to 0x48.
    if (delta >= 0 && length <= oldLength) return attribute;
    const RecordHeader header = Header();
    const uint32_t inUse = header.bytesInUse;
    const size_t offset = size_t(attribute - data_);
    // Growth beyond the record size needs mayExpand_. Such a record exists in memory alone until
    // it shrinks again, because Save refuses it.
    if (delta > 0 && inUse + delta > header.bytesAllocated) {
        if (!mayExpand_)
            RESIZER_THROW_KIND(NTFSProcessor::FullCopyingRequired, 10, kErrResizeImpossible, "Resize impossible");
        if (inUse + delta > capacity_) {
            // Grows like a byte buffer; no longer sector-aligned, so the next
            // Load allocates afresh.
            const size_t grown = std::max<size_t>(2 * size_t(inUse), size_t(inUse + delta));
            std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]());
            std::memcpy(bigger.get(), data_, inUse);
            raw_ = std::move(bigger);
            data_ = raw_.get();
            capacity_ = uint32_t(grown);
            aligned_ = false;
            attribute = data_ + offset;
        }
    }
    const size_t tail = offset + oldLength;
    // The tail includes the end marker. It moves before the new bytes are zeroed, which would
    // otherwise overwrite it.
    std::memmove(attribute + newLength, data_ + tail, inUse - tail);
    if (delta > 0) std::memset(attribute + oldLength, 0, size_t(delta));
    // A length of 0 removes the attribute: the next one now starts here.
    if (newLength) StoreAt(attribute + 4, Le32::From(newLength));
    StoreAt(data_ + offsetof(RecordHeader, bytesInUse), Le32::From(uint32_t(int64_t(inUse) + delta)));
    return attribute;
}

void FileRecord::CheckReference(uint64_t reference) const {
    RequireLoaded();
    const RecordHeader header = Header();
    // The low part of a reference is the record number and the top 16 bits are the sequence
    // number, so a reference to an earlier use of the slot is rejected.
    if (GetRecordNumber(reference) != number_ || !(header.flags & kRecordInUse) ||
        uint16_t(reference >> 48) != header.sequenceNumber)
        RESIZER_THROW(12, kErrInvalidFileReference, "Invalid file reference");
}

// An extension record gives the number of its base record, and a base record gives its own.
uint32_t FileRecord::BaseRecord() const {
    RequireLoaded();
    const RecordHeader header = Header();
    if (!(header.flags & kRecordInUse)) RESIZER_INTERNAL(13, "FileRecord::BaseRecord called for unused record");
    return header.baseReference ? GetRecordNumber(header.baseReference) : number_;
}

uint64_t FileRecord::Reference() const {
    RequireLoaded();
    return MakeFileReference(number_, Header().sequenceNumber);
}

}  // namespace resizer
