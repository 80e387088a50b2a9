// The NTFS record toolkit of the resizer: MFT records in memory with their
// update sequences and checks, attribute headers, the attribute list of a
// file spread over several records, and the run-list helpers (a decoder, an
// encoder within a byte limit, a whole list with lookups both ways, and a
// decoder that also counts clusters at larger cluster sizes).  Everything
// read from the volume is checked before it is used; a failed check raises
// the resizer error that names the structure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resizer/bits.h"
#include "resizer/error.h"
#include "resizer/ntfs/ntfs_layout.h"
#include "resizer/run_set.h"

namespace resizer {

class NTFSProcessor;

namespace ntfs {

// A record header copied out of a buffer the caller has bounded.
template <typename Record>
inline Record HeaderAt(const uint8_t* p) {
    static_assert(Common::Layout::kIsRecord<Record>);
    Record r;
    std::memcpy(&r, p, sizeof(Record));
    return r;
}
inline uint32_t AttrType(const uint8_t* a) { return HeaderAt<Le32>(a); }
inline uint32_t AttrLength(const uint8_t* a) { return HeaderAt<AttrHeader>(a).length; }
inline bool IsNonResident(const uint8_t* a) { return a[8] != 0; }
inline uint16_t AttrFlags(const uint8_t* a) { return HeaderAt<AttrHeader>(a).flags; }
template <typename Field>
inline void StoreAt(uint8_t* p, Field value) {
    static_assert(Common::Layout::kIsRecord<Field>);
    std::memcpy(p, &value, sizeof(value));
}

// The errors that name a damaged structure.
[[noreturn]] void ThrowRecordCorrupted();
[[noreturn]] void ThrowRunlistCorrupted();
[[noreturn]] void ThrowListCorrupted();
[[noreturn]] void ThrowMftBitmapCorrupted();
[[noreturn]] void ThrowBlockBitmapCorrupted();
[[noreturn]] void ThrowIndexCorrupted();
// Non-resident fields (the caller knows the attribute is non-resident).
inline uint64_t LowestVcn(const uint8_t* a) { return HeaderAt<NonResidentAttr>(a).lowestVcn; }
inline uint64_t HighestVcn(const uint8_t* a) { return HeaderAt<NonResidentAttr>(a).highestVcn; }
inline uint64_t DataSize(const uint8_t* a) { return HeaderAt<NonResidentAttr>(a).dataSize; }
// Resident fields.
inline uint32_t ValueLength(const uint8_t* a) { return HeaderAt<ResidentAttr>(a).valueLength; }
inline uint16_t ValueOffset(const uint8_t* a) { return HeaderAt<ResidentAttr>(a).valueOffset; }
// The lowest VCN of an extent; 0 for a resident attribute.
inline uint64_t ExtentStart(const uint8_t* a) { return IsNonResident(a) ? LowestVcn(a) : 0; }
// The attribute's name, copied out of its record (the caller has checked
// the header, which keeps the name within the attribute).
inline std::u16string AttrName(const uint8_t* a) {
    const AttrHeader header = HeaderAt<AttrHeader>(a);
    std::u16string name(header.nameLength, u'\0');
    for (uint32_t i = 0; i < header.nameLength; ++i) name[i] = char16_t(HeaderAt<Le16>(a + header.nameOffset + 2 * i));
    return name;
}

// Update sequences: every 512-byte stride of a record ends in the sequence
// number and the array keeps the real words.  Unpatch fails (record left
// partly restored) unless the array is well placed and every stride ends in
// the number; patch advances the number (0xFFFF wraps to 1) and stores it.
bool UnpatchRecord(uint8_t* record, uint32_t minimumOffset, uint32_t size);
void PatchRecord(uint8_t* record);

// The checks of one attribute header inside a record.
bool IsValidAttrHeader(const uint8_t* attribute);
// Equal names, ASCII letters compared without case.
bool CompareAttrNames(const char16_t* name1, uint32_t length1, const uint8_t* name2, uint32_t length2);
bool CompareAttrNames(const uint8_t* name1, uint32_t length1, const uint8_t* name2, uint32_t length2);
// "Invalid file reference" when the high 16 bits of the number are set.
uint32_t GetRecordNumber(uint64_t reference);
inline uint64_t MakeFileReference(uint32_t record, uint16_t sequence) { return uint64_t(sequence) << 48 | record; }
// Clusters per compression unit; 1 uncompressed, 0 unsupported.
uint32_t GetCompressionUnit(const uint8_t* attribute, uint32_t sectorsPerCluster);

bool IsPowerOfTwoUpTo128(uint32_t n);
// A boot-sector size code in sectors, or "Invalid format".
uint32_t DecodeSizeCode(uint8_t code, uint32_t sectorsPerCluster, uint32_t sectorSize);
uint8_t EncodeSizeCode(uint32_t sectors, uint32_t sectorsPerCluster, uint32_t sectorSize);
// Index-block VCNs count 512-byte units below the cluster size, clusters otherwise.
uint32_t IndexVcnUnit(uint32_t blockBytes, uint32_t clusterBytes);

// Stores all 8 bytes and answers how many of them hold the value as a signed number.
uint32_t EncodeSignedLE(uint8_t* target, uint64_t value);
// The sign-extended n-byte number (n 1..8).
int64_t ReadSignedLE(const uint8_t* p, uint32_t n);

}  // namespace ntfs

// One MFT record in memory, always in its unpatched form.
class FileRecord {
public:
    FileRecord(NTFSProcessor* processor, bool mayExpand);
    FileRecord(const FileRecord&) = delete;
    FileRecord& operator=(const FileRecord&) = delete;

    // Makes `number` current: read through the processor (null source) or
    // copied from one record's bytes, then checked.
    void Load(uint32_t number, const uint8_t* source = nullptr);
    void Create(uint32_t number, const uint8_t* templ = nullptr);
    void Save(uint8_t* target = nullptr);
    void Invalidate() { loaded_ = false; }

    uint8_t* Atributes();
    uint8_t* FindAttr(uint32_t type, uint32_t lowestVcn, const char16_t* name, uint32_t nameLength);
    uint8_t* FindAttrByListEntry(const uint8_t* entry);
    uint8_t* ResizeAttr(uint8_t* attribute, uint32_t length, bool insert);
    void CheckReference(uint64_t reference) const;
    uint32_t BaseRecord() const;
    uint64_t Reference() const;

    bool Loaded() const { return loaded_; }
    uint32_t Number() const { return number_; }
    bool InUse() const;
    bool IsDirectory() const;
    uint64_t BaseReference() const;
    uint8_t* Data() { return data_; }
    uint32_t Size() const;
    NTFSProcessor* Processor() const { return processor_; }
    bool MayExpand() const { return mayExpand_; }

private:
    void RequireLoaded() const;
    ntfs::RecordHeader Header() const { return ntfs::HeaderAt<ntfs::RecordHeader>(data_); }
    void Allocate(size_t bytes);

    NTFSProcessor* processor_;
    uint32_t number_ = 0;
    std::unique_ptr<uint8_t[]> raw_;
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
    bool aligned_ = true;
    bool loaded_ = false;
    bool mayExpand_;
};

// Sequential decoder of one non-resident extent's mapping pairs.
class RunlistReader {
public:
    RunlistReader(NTFSProcessor* processor, const uint8_t* attribute);
    // The next run (LCN kNone32 for a hole); false at the end.
    bool Next(uint32_t& lcn, uint32_t& length);

private:
    const uint8_t* position_;
    uint32_t left_;
    int64_t lcn_ = 0;
    uint32_t clusters_;
};

// Builder of mapping pairs within a byte limit.
class RunlistEncoder {
public:
    explicit RunlistEncoder(uint32_t limit) : limit_(limit) { Reset(); }
    void Reset();
    void Add(uint32_t lcn, uint32_t count);
    // Total encoded bytes, terminator included; "Resize impossible" past the limit.
    uint32_t Flush();
    const uint8_t* Data() const { return buffer_.Data(); }

private:
    ByteBuffer buffer_;
    uint32_t limit_;
    uint32_t encoded_ = 0;
    uint32_t pendingLcn_ = kNone32;
    uint32_t pendingLength_ = 0;
    uint32_t previousLcn_ = 0;
};

// A whole run list: entries (start VCN, LCN), the last one the end entry.
class StoredRunlist {
public:
    StoredRunlist();
    void Add(uint32_t vcn, uint32_t lcn, uint32_t count);
    uint32_t Lookup(uint32_t vcn, uint32_t& left) const;
    void StartSorting();
    uint32_t ReverseLookup(uint32_t lcn) const;
    void MarkInBitmap(Bitmap& bitmap, uint32_t factor) const;
    void Clear();

    uint32_t Count() const { return count_; }
    uint32_t Clusters() const { return entries_[count_].vcn; }
    uint32_t RunVcn(uint32_t i) const { return entries_[i].vcn; }
    uint32_t RunLcn(uint32_t i) const { return entries_[i].lcn; }
    uint32_t RunLength(uint32_t i) const { return entries_[i + 1].vcn - entries_[i].vcn; }

private:
    struct Entry {
        uint32_t vcn;
        uint32_t lcn;
    };
    std::vector<Entry> entries_;
    std::vector<uint32_t> sorted_;
    bool sorting_ = false;
    uint32_t count_ = 0;
};

// A decoder that also counts the clusters the extent would take at 2^i
// times the cluster size (i = 0..7), a shared larger cluster counted once.
class CountingRunlist : public RunlistReader {
public:
    CountingRunlist(NTFSProcessor* processor, const uint8_t* attribute);
    bool Next(uint32_t& lcn, uint32_t& length);
    uint32_t ReqBlocks(uint32_t i) const;

private:
    uint64_t nextVcn_;
    uint64_t lastEnd_ = 0;
    uint32_t counts_[8] = {};
};

// The attributes of one file, through its attribute list when it has one.
class Attrlist {
public:
    explicit Attrlist(FileRecord& base);
    Attrlist(const Attrlist&) = delete;
    Attrlist& operator=(const Attrlist&) = delete;

    uint8_t* FindAttr(FileRecord*& record, uint32_t type, uint32_t lowestVcn, const char16_t* name,
                      uint32_t nameLength);
    FileRecord& Base() { return base_; }
    bool HasList() const { return entries_ != nullptr; }
    // The proven list entries (null without a list) and their length in bytes.
    const uint8_t* Entries() const { return entries_; }
    uint32_t Length() const { return length_; }
    uint32_t ListSectors() const { return listSectors_; }

    // Every attribute of `type`, in list order; the pointer lives until the
    // next extension record is loaded.
    void EnumAttrs(uint32_t type, const std::function<void(uint8_t*, Attrlist&)>& method);

private:
    uint8_t* Load(FileRecord*& record, const uint8_t* entry);
    // The first list entry of `type` for which `stop` answers true, in list order; null when none.
    const uint8_t* EntryOfType(uint32_t type, const std::function<bool(const uint8_t*)>& stop) const;

    FileRecord& base_;
    FileRecord extension_;
    SectorBuffer sectors_;
    const uint8_t* entries_ = nullptr;
    uint32_t length_ = 0;
    uint32_t listSectors_ = 0;
};

// Takes clusters [first, end) into a claimed set unless one is in it already.
inline bool TakeClusters(Bitmap& claimed, uint32_t first, uint32_t end) {
    if (CountBits(claimed.Data(), first, end)) return false;
    claimed.SetRange(first, end, true);
    return true;
}
inline bool TakeClusters(RunSet& claimed, uint32_t first, uint32_t end) { return claimed.Claim(first, end); }

// Decodes every run of an extent and claims the clusters of each allocated
// run in `claimed` (a Bitmap or a RunSet; clipped to its size): "Runlist
// corrupted" when one is claimed already.  Answers the clusters the runs
// describe, holes included.
template <typename Reader, typename Claimed>
uint64_t ClaimRuns(Reader& runs, Claimed& claimed) {
    uint64_t clusters = 0;
    uint32_t lcn, length;
    while (runs.Next(lcn, length)) {
        clusters += length;
        if (lcn == kNone32) continue;
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(lcn) + length, claimed.Bits()));
        if (lcn >= end) continue;
        if (!TakeClusters(claimed, lcn, end)) ntfs::ThrowRunlistCorrupted();
    }
    return clusters;
}

// The run list of a file's unnamed or named attribute from VCN 0 on; the
// first extent's data size, 0 for a resident, flagged or holed attribute.
uint64_t LoadAttrRunlist(StoredRunlist& list, Attrlist& attrs, uint32_t type, const char16_t* name,
                         uint32_t nameLength);
// A bitmap of `bits` bits held in an attribute; `error` when it cannot be read.
void ReadAttrBitmap(Bitmap& bitmap, uint32_t bits, bool allowResident, Attrlist& attrs, uint32_t type,
                    const char16_t* name, uint32_t nameLength, Common::ErrorRecord* error);

}  // namespace resizer
