// Supplies the low-level checks and conversions under the NTFS code: multi-sector records are
// restored and protected again, attribute headers are vetted, and compact on-disk values are
// translated both ways. UnpatchRecord belongs after a read and PatchRecord before a write, and
// both change the caller's buffer in place. Nothing is kept between calls. Bad input ends in
// false, 0 or a throw, depending on the function.
#define WZT_SOURCE_ID 0x00F70402
// Update sequences, attribute-header checks, names, file references, size
// codes and the signed little-endian numbers of the mapping pairs.
#include "resizer/helpers.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_records.h"

namespace resizer::ntfs {

namespace {

uint16_t WordAt(const uint8_t* p) { return HeaderAt<Le16>(p); }
void PutWord(uint8_t* p, uint16_t v) {
    const Le16 w = Le16::From(v);
    std::memcpy(p, &w, 2);
}

// The names are fetched through callables so that one loop serves both char16_t arrays and
// little-endian bytes inside a record.
template <typename Unit1, typename Unit2>
bool SameNames(Unit1 unit1, uint32_t length1, Unit2 unit2, uint32_t length2) {
    if (length1 != length2) return false;
    for (uint32_t i = 0; i < length1; ++i) {
        const char16_t a = unit1(i), b = unit2(i);
        if (a == b) continue;
        // Only ASCII letters are folded: 0x41 and 0x61 differ in bit 0x20 alone. 0x40 and 0x60
        // differ in the same bit but are not letters, so they stay distinct.
        const bool letter = (a >= u'A' && a <= u'Z') || (a >= u'a' && a <= u'z');
        if (!letter || (a ^ b) != 0x20) return false;
    }
    return true;
}

}  // namespace

// Shared throwers: every check that calls the same one reports the same number and error code.
void ThrowRecordCorrupted() { RESIZER_THROW(10, kErrFileRecordCorrupted, "File record corrupted"); }
void ThrowRunlistCorrupted() { RESIZER_THROW(11, kErrRunlistCorrupted, "Runlist corrupted"); }
void ThrowListCorrupted() { RESIZER_THROW(12, kErrAttributeListCorrupted, "Attribute list corrupted"); }
void ThrowMftBitmapCorrupted() { RESIZER_THROW(13, kErrMftBitmapCorrupted, "MFT bitmap corrupted"); }
void ThrowBlockBitmapCorrupted() { RESIZER_THROW(14, kErrBlockBitmapCorrupted, "Block bitmap corrupted"); }
void ThrowIndexCorrupted() { RESIZER_THROW(15, kErrIndexCorrupted, "Index corrupted"); }

bool UnpatchRecord(uint8_t* record, uint32_t minimumOffset, uint32_t size) {
    const uint32_t strides = size / kStride;
    const MultiSectorHeader header = HeaderAt<MultiSectorHeader>(record);
    // The array holds strides + 1 words and must end before the last word of the first 0x200
    // bytes, which is itself replaced. For 8 strides the highest offset is 512 - 20 = 492, and 18
    // bytes from there end at 510.
    const int64_t highestOffset = int64_t(0x200) - (2 * int64_t(strides) + 4);
    if (header.usaCount != strides + 1 || header.usaOffset < minimumOffset || int64_t(header.usaOffset) > highestOffset)
        return false;
    const uint8_t* array = record + header.usaOffset;
    const uint16_t sequence = WordAt(array);
    if (sequence == 0) return false;
    for (uint32_t i = 0; i < strides; ++i) {
        // Each stride must end in the sequence word; the saved word then goes back. On a mismatch
        // the earlier strides are already restored, so after false the buffer is in a mixed state.
        uint8_t* last = record + kStride * i + kStride - 2;
        if (WordAt(last) != sequence) return false;
        PutWord(last, WordAt(array + 2 * (i + 1)));
    }
    return true;
}

void PatchRecord(uint8_t* record) {
    const MultiSectorHeader header = HeaderAt<MultiSectorHeader>(record);
    uint8_t* array = record + header.usaOffset;
    uint16_t sequence = uint16_t(WordAt(array) + 1);
    // The sequence skips 0 when it wraps from 0xFFFF, because UnpatchRecord rejects a zero
    // sequence.
    if (sequence == 0) sequence = 1;
    PutWord(array, sequence);
    // The real last words must be saved into the array before the sequence overwrites them. Offset
    // and count come from the record's own header, which must be valid by now.
    for (uint32_t i = 0; i + 1 < header.usaCount; ++i) {
        uint8_t* last = record + kStride * i + kStride - 2;
        PutWord(array + 2 * (i + 1), WordAt(last));
        PutWord(last, sequence);
    }
}

bool IsValidAttrHeader(const uint8_t* attribute) {
    const AttrHeader header = HeaderAt<AttrHeader>(attribute);
    const uint32_t length = header.length;
    uint32_t minimum;
    uint64_t dataOffset;
    if (header.nonResident) {
        if (length < kNonResidentHeader) return false;
        const NonResidentAttr attr = HeaderAt<NonResidentAttr>(attribute);
        if (attr.lowestVcn > attr.highestVcn) return false;
        minimum = kNonResidentHeader;
        dataOffset = attr.pairsOffset;
        if (dataOffset >= length) return false;   // at least the terminator
        // Sizes are compared only in the piece that starts at VCN 0; later pieces of a split
        // attribute do not carry them.
        if (attr.lowestVcn == 0) {
            if (attr.initializedSize > attr.allocatedSize) return false;
            if (header.flags & kAttrSizedFlags) {
                if (length < kSizedNonResidentHeader) return false;
                if (HeaderAt<Le64>(attribute + kCompressedSizeOffset) > attr.allocatedSize) return false;
                minimum = kSizedNonResidentHeader;
            }
        }
    } else {
        const ResidentAttr attr = HeaderAt<ResidentAttr>(attribute);
        minimum = sizeof(ResidentAttr);
        dataOffset = attr.valueOffset;
        // dataOffset is 64 bits wide, so the sum cannot wrap for a huge valueLength.
        if (dataOffset + attr.valueLength > length) return false;
    }
    if (dataOffset < minimum || dataOffset > length) return false;
    // A name has to lie between the fixed header and the data, at two bytes per character.
    if (header.nameLength && (header.nameOffset < minimum || header.nameOffset + 2u * header.nameLength > dataOffset))
        return false;
    return true;
}

bool CompareAttrNames(const char16_t* name1, uint32_t length1, const uint8_t* name2, uint32_t length2) {
    return SameNames([&](uint32_t i) { return name1[i]; }, length1,
                     [&](uint32_t i) { return char16_t(WordAt(name2 + 2 * i)); }, length2);
}

bool CompareAttrNames(const uint8_t* name1, uint32_t length1, const uint8_t* name2, uint32_t length2) {
    return SameNames([&](uint32_t i) { return char16_t(WordAt(name1 + 2 * i)); }, length1,
                     [&](uint32_t i) { return char16_t(WordAt(name2 + 2 * i)); }, length2);
}

// The low 48 bits are the record number, of which only 32 are supported. The top 16, the sequence
// number, are dropped without a check.
uint32_t GetRecordNumber(uint64_t reference) {
    if ((reference >> 32) & 0xFFFF) RESIZER_THROW(1, kErrInvalidFileReference, "Invalid file reference");
    return uint32_t(reference);
}

// Answers the unit in clusters: 1 for uncompressed data, 0 for a method or size that is not
// supported. With 8 sectors per cluster, unit 4 gives 128 sectors and the answer 16; with 16
// sectors per cluster it gives 256 and the answer 0.
uint32_t GetCompressionUnit(const uint8_t* attribute, uint32_t sectorsPerCluster) {
    if (LowestVcn(attribute) != 0) RESIZER_INTERNAL(2, "non-zero vcn in GetCompressionUnit");
    const uint32_t method = AttrFlags(attribute) & kAttrCompressionMask;
    if (method == 0) return 1;
    const uint32_t unit = HeaderAt<NonResidentAttr>(attribute).compressionUnit;
    if (method == 1 && unit <= 7) {
        const uint32_t sectors = sectorsPerCluster << unit;
        if (sectors >= 16 && sectors <= 128) return 1u << unit;
    }
    return 0;
}

bool IsPowerOfTwoUpTo128(uint32_t n) { return n && n <= 128 && (n & (n - 1)) == 0; }

// A positive code counts clusters, a negative one is a power of two in bytes: 0xF6 is -10, so 1024
// bytes, or 2 sectors of 512. Code 0 yields 0 sectors and is rejected.
uint32_t DecodeSizeCode(uint8_t code, uint32_t sectorsPerCluster, uint32_t sectorSize) {
    const int32_t c = int8_t(code);
    uint64_t sectors = 0;
    if (c >= 0) sectors = uint64_t(c) * sectorsPerCluster;
    else if (c >= -31) sectors = (uint64_t(1) << -c) / sectorSize;
    if (sectors > 128 || !IsPowerOfTwoUpTo128(uint32_t(sectors)))
        RESIZER_THROW_KIND(InvalidFileSystem, 3, kErrInvalidFormat, "Invalid format");
    return uint32_t(sectors);
}

// The inverse of DecodeSizeCode: 2 sectors of 512 bytes in 8-sector clusters become -10 (0xF6),
// and 16 sectors become 2.
uint8_t EncodeSizeCode(uint32_t sectors, uint32_t sectorsPerCluster, uint32_t sectorSize) {
    if (sectors < sectorsPerCluster) return uint8_t(-int32_t(Log2(sectors * sectorSize)));
    return uint8_t(sectors / sectorsPerCluster);
}

// Bytes per VCN step in an index: a 4096-byte block spans 1 step with 4096-byte clusters, but 8
// steps of 512 with 8192-byte clusters.
uint32_t IndexVcnUnit(uint32_t blockBytes, uint32_t clusterBytes) {
    return blockBytes < clusterBytes ? 512 : clusterBytes;
}

// All 8 bytes are written whatever the answer, so target needs room for them. The answer is the
// shortest length that keeps the sign: 128 needs 2 bytes, since 0x80 alone reads back as -128.
uint32_t EncodeSignedLE(uint8_t* target, uint64_t value) {
    for (uint32_t i = 0; i < 8; ++i) target[i] = uint8_t(value >> (8 * i));
    for (uint32_t n = 1; n < 8; ++n) {
        const int64_t extended = int64_t(value << (64 - 8 * n)) >> (64 - 8 * n);
        if (uint64_t(extended) == value) return n;
    }
    return 8;
}

// For n from 1 to 8. Shifting the top byte read up to bit 63 and back down copies its sign bit, so
// 80 00 gives 128 and 80 gives -128.
int64_t ReadSignedLE(const uint8_t* p, uint32_t n) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < n; ++i) value |= uint64_t(p[i]) << (8 * i);
    if (n < 8) value = uint64_t(int64_t(value << (64 - 8 * n)) >> (64 - 8 * n));
    return int64_t(value);
}

}  // namespace resizer::ntfs
