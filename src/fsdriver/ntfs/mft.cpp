// MFT records: update sequences, the record cache, record layout checks,
// file records with their attribute lists, and the file-record table.
#define WZT_SOURCE_ID 0x00F51301

#include "fsdriver/ntfs/mft.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

// In bytes, 256 KiB. ReadValue compares the stated size with this before it allocates, so a
// damaged size field cannot demand a huge buffer.
constexpr uint32_t kMaxAttributeListSize = 0x40000;
constexpr uint32_t kMftGrowthRecords = 64;

[[noreturn]] void Corrupt(uint32_t site, uint32_t source) { RaiseFileError(site, source, Common::kErrorCorrupted); }

}  // namespace

// ---- update sequence -------------------------------------------------------------------

void RemoveUpdateSequence(uint8_t* record, uint32_t minimumOffset, uint32_t size) {
    // The block is handled as 512-byte sectors, so a size such as 1000 is refused before the
    // header is read.
    if (size < 512 || size % 512) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    const uint32_t offset = Get16(record + 4);
    const uint32_t count = Get16(record + 6);
    // For 1024 bytes the count must be 3: the number itself and one saved word per sector. The
    // array has to end by byte 510, because the word there is itself one of those replaced.
    if (count != size / 512 + 1 || offset < minimumOffset || offset + 2 * count > 510)
        RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    const uint16_t number = Get16(record + offset);
    if (number == 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* last = record + 512 * i - 2;
        // Each sector is checked and restored in the same pass, so a mismatch in a later sector
        // raises with the earlier ones already restored. GetRecord therefore decodes in a local
        // buffer that is dropped on an error.
        if (Get16(last) != number) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
        Put16(last, Get16(record + offset + 2 * i));
    }
}

// Compares without changing the block or raising. True means that the array is well placed but a
// sector carries another number. A size or array that makes no sense gives false, so false does
// not prove a valid record.
bool IsTornBlock(const uint8_t* block, uint32_t size) {
    if (size < 512 || size % 512) return false;
    const uint32_t offset = Get16(block + 4);
    const uint32_t count = Get16(block + 6);
    if (count != size / 512 + 1 || offset + 2 * count > 510) return false;
    const uint16_t number = Get16(block + offset);
    for (uint32_t i = 1; i < count; ++i)
        if (Get16(block + 512 * i - 2) != number) return true;
    return false;
}

// Puts the block into its disk form in place. The array's position and count are taken from the
// header unchecked, so the block must have passed RemoveUpdateSequence or come from FormatRecord.
void ApplyUpdateSequence(uint8_t* record, uint32_t size) {
    const uint32_t offset = Get16(record + 4);
    const uint32_t count = Get16(record + 6);
    const uint16_t old = Get16(record + offset);
    // After 0xFFFF the number goes to 1, since 0 would make RemoveUpdateSequence refuse the
    // record.
    const uint16_t number = old == 0xFFFF ? 1 : uint16_t(old + 1);
    Put16(record + offset, number);
    for (uint32_t i = 1; i < count && 512 * i <= size; ++i) {
        uint8_t* last = record + 512 * i - 2;
        // The sector's word goes into the array before the number overwrites it. With 1024 bytes
        // the words at 510 and 1022 are the ones exchanged.
        Put16(record + offset + 2 * i, Get16(last));
        Put16(last, number);
    }
}

// ---- record layout ---------------------------------------------------------------------

void CheckRecordLayout(const uint8_t* record, uint32_t size) {
    // AttributeWalk and the code that reads headers do no bounds checks of their own, so they
    // depend on this pass over the memory form of a record.
    const uint32_t first = Get16(record + 0x14);
    const uint32_t inUse = Get32(record + 0x18);
    if (inUse > size || first < 0x18 || first % 8 || first + 4 > inUse) Corrupt(WZT_SITE(5));
    uint32_t offset = first;
    for (;;) {
        // Four bytes are enough for the end mark; a full 0x18-byte header is demanded after the
        // mark has been ruled out.
        if (offset + 4 > inUse) Corrupt(WZT_SITE(6));
        const uint8_t* header = record + offset;
        if (Get32(header) == kAttrEnd) return;
        if (offset + 0x18 > inUse) Corrupt(WZT_SITE(7));
        const uint32_t length = Get32(header + 4);
        // The lower bound also guarantees progress, as a length of 0 would keep the loop in place.
        // Comparing with inUse - offset avoids the overflow that offset + length could have.
        if (length < 0x18 || length % 8 || length > inUse - offset) Corrupt(WZT_SITE(8));
        const uint32_t nameLength = header[9];
        const uint32_t nameOffset = Get16(header + 0x0A);
        if (nameLength && nameOffset + 2 * nameLength > length) Corrupt(WZT_SITE(9));
        if (header[8] == 0) {
            const uint32_t valueLength = Get32(header + 0x10);
            const uint32_t valueOffset = Get16(header + 0x14);
            // Tested by subtraction once valueOffset is known to fit, so a value length near
            // 0xFFFFFFFF cannot wrap round and pass.
            if (valueOffset > length || valueLength > length - valueOffset) Corrupt(WZT_SITE(10));
        } else {
            if (length < 0x40) Corrupt(WZT_SITE(11));
            const uint32_t pairs = Get16(header + 0x20);
            if (pairs > length) Corrupt(WZT_SITE(12));
            // An extent with no clusters has lowest 0 and highest 0xFFFFFFFFFFFFFFFF. Adding 1
            // wraps that to 0, so it passes; MoveValueToClusters writes this form for an empty
            // value.
            if (Get64(header + 0x10) > Get64(header + 0x18) + 1) Corrupt(WZT_SITE(13));
        }
        offset += length;
    }
}

// Null marks the end, which lets callers walk in a for loop. The record must contain the end mark,
// as CheckRecordLayout ensures for records read from the disk.
const uint8_t* AttributeWalk::Current() const {
    const uint8_t* header = record + offset;
    return Get32(header) == kAttrEnd ? nullptr : header;
}

void AttributeWalk::Advance() { offset += Get32(record + offset + 4); }

// An unnamed attribute gives an empty string, which is how FindAttribute matches it against an
// empty wanted name.
std::u16string AttributeName(const uint8_t* header) {
    std::u16string name(header[9], u'\0');
    const uint8_t* p = header + Get16(header + 0x0A);
    for (size_t i = 0; i < name.size(); ++i) name[i] = char16_t(Get16(p + 2 * i));
    return name;
}

// ---- MFT --------------------------------------------------------------------------------

Mft::Mft(NTFSDriver& driver) : driver_(driver) {
    // Record 0 is placed in the cache by hand because GetRecord reads through the MFT's own data
    // attribute, which cannot be found until record 0 is there.
    Entry& entry = cache_[0];
    ReadRecordZero(entry.bytes);
    entry.uses = 1;
}

void Mft::Open() {
    // Building the record calls driver.GetMft(), so this step has to wait until the driver can
    // hand out the constructed Mft.
    mftRecord_ = std::make_unique<BaseFileRecord>(driver_, 0, false);
    // The record object took its own use; the MFT keeps record 0 cached
    // while it exists.
    if (!mftRecord_->FindAttribute(kAttrData)) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
    recordAllocator_ = std::make_unique<FileRecordAllocator>(*mftRecord_);
}

Mft::~Mft() {
    // The allocator was built on *mftRecord_, so it goes first; the record's destructor in turn
    // still needs the cache to release its uses.
    recordAllocator_.reset();
    mftRecord_.reset();
}

Mft::FileRecordAllocator::FileRecordAllocator(BaseFileRecord& mft) : Bitmap(&mft, kAttrBitmap, std::u16string()) {}

void Mft::FileRecordAllocator::FreeBits(uint64_t first, uint64_t count) {
    // The system files' records stay marked whatever the caller asks.
    if (first < kFirstUserRecord) {
        // Just the part below kFirstUserRecord is cut off. A range of 4 that starts 1 below the
        // limit leaves that one bit marked and frees the other 3.
        const uint64_t skip = std::min(count, kFirstUserRecord - first);
        first += skip;
        count -= skip;
    }
    Bitmap::FreeBits(first, count);
}

// Goes round the attribute layer and reads at the start cluster the driver knows, taking the
// clusters of this one record as contiguous.
void Mft::ReadRecordZero(std::vector<uint8_t>& bytes) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint32_t clusterSize = driver_.GetClusterSize();
    bytes.assign(recordSize, 0);
    // Rounded up: a 1024-byte record takes 1 cluster of 4096 bytes, of which 1024 are read, or 2
    // clusters of 512 bytes.
    const uint64_t clusters = (uint64_t(recordSize) + clusterSize - 1) / clusterSize;
    for (uint64_t k = 0; k < clusters; ++k) {
        const uint64_t done = k * clusterSize;
        const uint32_t take = uint32_t(std::min<uint64_t>(clusterSize, recordSize - done));
        driver_.ReadCluster(driver_.GetMftStartCluster() + k, 0, take, bytes.data() + done);
    }
    RemoveUpdateSequence(bytes.data(), kRecordMinimumUsaOffset, recordSize);
    CheckRecordLayout(bytes.data(), recordSize);
}

// Each successful call must be paired with ReleaseRecord. The pointer leads to the cached bytes
// shared by the record's holders, so a change made through it is seen by the others before it is
// written.
uint8_t* Mft::GetRecord(uint64_t number) {
    // Record numbers stay within 32 bits, which keeps number * recordSize inside 64 bits.
    if (number >> 32) RaiseFileError(WZT_SITE(15), Common::kErrorCorrupted);
    auto found = cache_.find(number);
    if (found != cache_.end()) {
        ++found->second.uses;
        return found->second.bytes.data();
    }
    const uint32_t recordSize = driver_.GetFileRecordSize();
    // Reading a record through the MFT's data may need an extension record
    // of the MFT itself; a chain of those that never reaches the data is
    // a damaged MFT.
    if (readDepth_ > 4) RaiseFileError(WZT_SITE(16), Common::kErrorCorrupted);
    Attribute* data = mftRecord_ ? mftRecord_->FindAttribute(kAttrData) : nullptr;
    if (!data) RaiseFileError(WZT_SITE(17), Common::kErrorCorrupted);
    std::vector<uint8_t> bytes(recordSize);
    // The depth covers the nested GetRecord calls that data->Read may cause. It is taken back on
    // both paths, or failed reads would use up the limit for good.
    ++readDepth_;
    uint32_t got = 0;
    try {
        if (number * recordSize >= data->GetSize()) RaiseFileError(WZT_SITE(18), Common::kErrorCorrupted);
        got = data->Read(number * recordSize, recordSize, bytes.data());
    } catch (...) {
        --readDepth_;
        throw;
    }
    --readDepth_;
    if (got < recordSize) RaiseFileError(WZT_SITE(19), Common::kErrorReadFailed);
    RemoveUpdateSequence(bytes.data(), kRecordMinimumUsaOffset, recordSize);
    CheckRecordLayout(bytes.data(), recordSize);
    // The entry is made after the checks have passed, so a record that fails to read or verify
    // leaves nothing behind in the cache under its number.
    Entry& entry = cache_[number];
    entry.bytes = std::move(bytes);
    entry.uses = 1;
    return entry.bytes.data();
}

void Mft::ReleaseRecord(uint64_t number) {
    auto found = cache_.find(number);
    if (found == cache_.end()) return;
    // Dropping the last use frees the bytes: pointers from GetRecord or AllocateRecord are dead
    // afterwards, and changes that were not written are lost.
    if (--found->second.uses == 0) cache_.erase(found);
}

void Mft::WriteRecord(uint64_t number) {
    auto found = cache_.find(number);
    if (found == cache_.end()) return;
    std::vector<uint8_t>& bytes = found->second.bytes;
    const uint32_t recordSize = driver_.GetFileRecordSize();
    // Runs before the bytes are touched, so if it raises, the cached record is still in memory
    // form.
    driver_.CheckLogBeforeChange();
    // The cached bytes are protected, copied and turned back at once. Holders of the record need
    // the memory form, while the advanced sequence number stays in the cached array for the next
    // write.
    ApplyUpdateSequence(bytes.data(), recordSize);
    const std::vector<uint8_t> stored = bytes;
    RemoveUpdateSequence(bytes.data(), kRecordMinimumUsaOffset, recordSize);
    // Record 0 goes straight to its clusters, the same way ReadRecordZero reads it; other records
    // are written through the MFT's data attribute.
    if (number == 0) {
        const uint32_t clusterSize = driver_.GetClusterSize();
        for (uint32_t done = 0; done < recordSize; done += clusterSize) {
            const uint32_t take = std::min(clusterSize, recordSize - done);
            driver_.WriteCluster(driver_.GetMftStartCluster() + done / clusterSize, 0, take, stored.data() + done);
        }
    } else {
        Attribute* data = mftRecord_->FindAttribute(kAttrData);
        if (!data) RaiseFileError(WZT_SITE(29), Common::kErrorCorrupted);
        if (data->Write(number * recordSize, recordSize, stored.data()) != recordSize)
            RaiseFileError(WZT_SITE(30), Common::kErrorWriteFailed);
    }
    // The mirror holds the first four records, or as many as its cluster
    // takes when clusters are larger (ntfs-3g compares them all).
    if (number <= kRecordVolume || number * recordSize < driver_.GetClusterSize()) {
        // A volume without a mirror keeps only the MFT's copy.
        RecordHolder mirror(driver_.GetFileRecordTable(), kRecordMftMirror);
        // The mirror's copy is secondary: a mirror too short for this record is passed over, and a
        // short write is ignored.
        if (Attribute* data = mirror->FindAttribute(kAttrData))
            if (uint64_t(number + 1) * recordSize <= data->GetSize()) (void)data->Write(number * recordSize, recordSize, stored.data());
    }
}

// Returns the bytes with one cache use that the caller has to release. The reference joins the
// number with the sequence in its top 16 bits. On failure the bit goes back, unless keepBit is
// set, and the error passes on.
uint8_t* Mft::AllocateRecord(uint64_t& reference) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint64_t number = recordAllocator_->FindFree();
    bool keepBit = false;
    try {
        if (number >> 32) RaiseFileError(WZT_SITE(40), Common::kErrorDiskFull);
        Attribute* data = mftRecord_->FindAttribute(kAttrData);
        if (!data) RaiseFileError(WZT_SITE(41), Common::kErrorCorrupted);
        const uint64_t end = (number + 1) * recordSize;
        // Clusters are taken ahead, an eighth of the MFT and at least 64
        // records at a time: the MFT grows one record at a time between
        // the clusters of the files being written, and cluster by cluster
        // its runs would soon fill record 0.  On a volume too full for
        // that, the record's own clusters.
        auto* nonresident = dynamic_cast<NonresAttribute*>(data);
        if (nonresident && end > nonresident->GetAllocatedSize()) {
            // With 1024-byte records and 256 KiB allocated, record 256 ends at 263168. The step is
            // the larger of 65536 and 32768, so the request is rounded up to 5 * 65536 = 327680
            // bytes.
            const uint64_t step = std::max(uint64_t(kMftGrowthRecords) * recordSize, nonresident->GetAllocatedSize() / 8);
            try {
                nonresident->Extend(end, (end + step - 1) / step * step);
            } catch (const Common::Error& error) {
                // Other errors are no sign of a full volume and go on to the outer handler, which
                // frees the bit.
                if (error.GetCode() != Common::kErrorDiskFull) throw;
                nonresident->Extend(end);
            }
        }
        // The data grows to hold the record: zeros, written through.
        for (uint64_t size = data->GetSize(); size < end; size = data->GetSize()) {
            // Written in pieces of at most 64 KiB. The size is read again after each piece, since
            // the write itself moves the end of the data.
            const uint32_t piece = uint32_t(std::min<uint64_t>(end - size, 0x10000));
            if (data->Write(size, piece, nullptr) != piece) RaiseFileError(WZT_SITE(42), Common::kErrorDiskFull);
        }
        std::vector<uint8_t> bytes(recordSize);
        // A record still held in the cache cannot be given out as new, or two owners would share
        // its bytes.
        if (cache_.count(number) || data->Read(number * recordSize, recordSize, bytes.data()) != recordSize)
            RaiseFileError(WZT_SITE(43), Common::kErrorCorrupted);
        // A record in use under a free bit: the bitmap is wrong, and the
        // record is left alone with its bit set.
        if (Get32(bytes.data()) == 0x454C4946 && (Get16(bytes.data() + 0x16) & kRecordInUse)) {
            keepBit = true;
            RaiseFileError(WZT_SITE(44), Common::kErrorCorrupted);
        }
        // A sequence left by the record's former use is carried over; anything without the FILE
        // tag starts from 1. Because the sequence is at least 1, the reference is not 0, and
        // spare_ can use 0 for "none".
        uint16_t sequence = Get32(bytes.data()) == 0x454C4946 ? Get16(bytes.data() + 0x10) : 0;
        if (sequence == 0) sequence = 1;
        FormatRecord(bytes.data(), recordSize, sequence);
        Entry& entry = cache_[number];
        entry.bytes = std::move(bytes);
        entry.uses = 1;
        try {
            // Written at once, so the disk shows the record in use before another record names it.
            // If that fails, the entry is dropped from the cache and the outer handler frees the
            // bit.
            WriteRecord(number);
        } catch (...) {
            cache_.erase(number);
            throw;
        }
        reference = number | uint64_t(sequence) << 48;
        uint8_t* allocated = entry.bytes.data();
        // A spare for the MFT's next extent, while the bit is cheap: a
        // volume too full for it simply has none.
        if (!spare_ && !allocatingSpare_ && mftRecord_->HasList()) {
            // The flag stops the recursion at one level: the inner AllocateRecord sees it and does
            // not look for a spare of its own. The spare's cache use is held until TakeSpare hands
            // it on or ReleaseSpare drops it.
            allocatingSpare_ = true;
            try {
                uint64_t spare = 0;
                AllocateRecord(spare);
                spare_ = spare;
            } catch (const Common::Error&) {
            }
            allocatingSpare_ = false;
        }
        return allocated;
    } catch (...) {
        if (!keepBit) recordAllocator_->FreeBits(number, 1);
        throw;
    }
}

uint64_t Mft::RecordCount() {
    Attribute* data = mftRecord_->FindAttribute(kAttrData);
    // Rounded down, so a partial record at the end is not counted.
    return data ? data->GetSize() / driver_.GetFileRecordSize() : 0;
}

void FormatRecord(uint8_t* bytes, uint32_t size, uint16_t sequence) {
    // Clearing everything also leaves the link count, the base reference and the next instance
    // number at 0. Callers that need other values set them, as FormatMftExtent does for the last
    // two.
    std::fill(bytes, bytes + size, 0);
    const uint32_t count = size / 512 + 1;
    // For 1024 bytes the array takes 2 * 3 = 6 bytes, and the first attribute follows at the next
    // multiple of 8, which CheckRecordLayout demands.
    const uint32_t first = uint32_t(Align8(kRecordMinimumUsaOffset + 2 * count));
    Put32(bytes, 0x454C4946);   // "FILE"
    Put16(bytes + 4, kRecordMinimumUsaOffset);
    Put16(bytes + 6, uint16_t(count));
    Put16(bytes + 0x10, sequence);
    Put16(bytes + 0x14, uint16_t(first));
    Put16(bytes + 0x16, kRecordInUse);
    // The 8 bytes are the end mark and the word after it, so a record without attributes still
    // passes CheckRecordLayout.
    Put32(bytes + 0x18, first + 8);
    Put32(bytes + 0x1C, size);
    Put16(bytes + kRecordMinimumUsaOffset, 1);
    Put32(bytes + first, kAttrEnd);
    Put32(bytes + first + 4, 0x11477982);
}

// Hands over the cache use taken when the spare was allocated; the new owner has to release it.
// Clearing spare_ keeps the same record from being given out twice. Null means that there is none.
uint8_t* Mft::TakeSpare(uint64_t& reference) {
    if (!spare_) return nullptr;
    reference = spare_;
    spare_ = 0;
    auto found = cache_.find(RecordNumberOf(reference));
    if (found == cache_.end()) RaiseFileError(WZT_SITE(50), Common::kErrorCorrupted);
    return found->second.bytes.data();
}

void Mft::ReleaseSpare() {
    if (!spare_) return;
    const uint64_t number = RecordNumberOf(spare_);
    // Cleared before FreeRecord, so the record is no longer on offer whatever happens there.
    spare_ = 0;
    try {
        driver_.FreeRecord(number);
    } catch (const Common::Error&) {
        // Left in use and named by nothing: a checker's find, no loss.
    }
    ReleaseRecord(number);
}

// ---- file records -------------------------------------------------------------------------

BaseFileRecord::BaseFileRecord(NTFSDriver& driver, uint64_t number, bool asFile)
    : driver_(driver), mft_(&driver.GetMft()), number_(number) {
    // A failed constructor runs no destructor, so the uses taken here and in RecordOf are given
    // back by the handler below.
    base_ = mft_->GetRecord(number);
    try {
        const uint16_t flags = Get16(base_ + 0x16);
        if (asFile) {
            // A file's own record must be in use, have at least one link and name no base record;
            // a base reference other than 0 marks an extension of another file.
            if (!(flags & kRecordInUse) || Get16(base_ + 0x12) == 0 || Get64(base_ + 0x20) != 0)
                RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
        }
        LoadAttributeList();
        // Comes after the list is loaded, because the file name may lie in an extension record.
        if (asFile && HeadersOfType(kAttrFileName).empty()) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    } catch (...) {
        readers_.clear();
        for (auto& extension : extensions_) mft_->ReleaseRecord(extension.first);
        mft_->ReleaseRecord(number_);
        throw;
    }
}

BaseFileRecord::~BaseFileRecord() {
    // Readers go first: they work on headers inside the records, whose bytes may be freed by the
    // releases that follow.
    readers_.clear();
    for (auto& extension : extensions_) mft_->ReleaseRecord(extension.first);
    mft_->ReleaseRecord(number_);
}

// Record 5 with sequence 3 gives 0x0003000000000005.
uint64_t BaseFileRecord::GetFileReference() const { return number_ | uint64_t(Get16(base_ + 0x10)) << 48; }

bool BaseFileRecord::IsDirectory() const { return Get16(base_ + 0x16) & kRecordDirectory; }

void BaseFileRecord::LoadAttributeList() {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint8_t* listHeader = nullptr;
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance()) {
        if (Get32(header) == kAttrAttributeList) {
            listHeader = header;
            break;
        }
    }
    (void)recordSize;
    if (!listHeader) return;
    // hasList_ is still false here, so a lookup in this object during the read stays within the
    // base record.
    const std::vector<uint8_t> list = ReadValue(listHeader, kMaxAttributeListSize);
    if (list.empty()) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
    hasList_ = true;
    size_t offset = 0;
    // Trailing bytes too few for an entry header end the walk without an error.
    while (offset + kListEntryHeader <= list.size()) {
        const uint8_t* p = list.data() + offset;
        const uint32_t type = Get32(p);
        if (type == kAttrEnd) break;
        const uint32_t length = Get16(p + 4);
        const uint32_t nameLength = p[6];
        const uint32_t nameOffset = p[7];
        // An entry of length 0 or past the list would never end the walk.
        if (length < kListEntryHeader || length > list.size() - offset ||
            (nameLength && nameOffset + 2 * nameLength > length))
            RaiseFileError(WZT_SITE(23), Common::kErrorCorrupted);
        ListEntry entry;
        entry.type = type;
        entry.vcn = Get64(p + 8);
        entry.reference = Get64(p + 16);
        entry.instance = Get16(p + 24);
        entry.name.resize(nameLength);
        for (uint32_t i = 0; i < nameLength; ++i) entry.name[i] = char16_t(Get16(p + nameOffset + 2 * i));
        list_.push_back(std::move(entry));
        offset += length;
    }
}

// Extensions are loaded on first use and kept, one cache use each, until the destructor releases
// them. Later entries for the same record get the stored pointer.
const uint8_t* BaseFileRecord::RecordOf(uint64_t reference) {
    const uint64_t number = RecordNumberOf(reference);
    if (number == number_) return base_;
    auto found = extensions_.find(number);
    if (found != extensions_.end()) return found->second;
    uint8_t* record = mft_->GetRecord(number);
    // An extension must be in use and name this file as its base.
    if (!(Get16(record + 0x16) & kRecordInUse) || RecordNumberOf(Get64(record + 0x20)) != number_) {
        // Released here because the record is not yet in extensions_, which is what the destructor
        // goes through.
        mft_->ReleaseRecord(number);
        RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
    }
    extensions_[number] = record;
    return record;
}

// The instance number alone is not enough: type, name and lowest VCN have to agree as well, with a
// resident attribute counting as VCN 0. No match means that the list contradicts its records,
// hence the error.
const uint8_t* BaseFileRecord::HeaderOfEntry(const ListEntry& entry) {
    const uint8_t* record = RecordOf(entry.reference);
    for (AttributeWalk walk{record, Get16(record + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance()) {
        if (Get32(header) != entry.type || Get16(header + 0x0E) != entry.instance) continue;
        if (AttributeName(header) != entry.name) continue;
        const uint64_t lowest = header[8] ? Get64(header + 0x10) : 0;
        if (lowest == entry.vcn) return header;
    }
    RaiseFileError(WZT_SITE(25), Common::kErrorCorrupted);
}

// There is one reader per header address, owned by readers_. Code that moves or removes an
// attribute must rebase or erase the entry, or the address would lead to the reader of another
// attribute.
Attribute* BaseFileRecord::ReaderFor(const uint8_t* header) {
    auto found = readers_.find(header);
    if (found != readers_.end()) return found->second.get();
    std::unique_ptr<Attribute> reader = Attribute::Create(*this, header);
    Attribute* raw = reader.get();
    readers_[header] = std::move(reader);
    return raw;
}

// The header's address tells which record holds it, base or extension, and that whole record is
// written. A header that has moved since must be looked up again first, or the wrong record could
// be chosen.
void BaseFileRecord::Commit(const uint8_t* header) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    if (header >= base_ && header < base_ + recordSize) return mft_->WriteRecord(number_);
    for (const auto& extension : extensions_)
        if (header >= extension.second && header < extension.second + recordSize) return mft_->WriteRecord(extension.first);
    RaiseFileError(WZT_SITE(31), Common::kErrorCorrupted);
}

uint8_t* BaseFileRecord::RecordHolding(const uint8_t* header) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    if (header >= base_ && header < base_ + recordSize) return base_;
    for (const auto& extension : extensions_)
        if (header >= extension.second && header < extension.second + recordSize) return extension.second;
    RaiseFileError(WZT_SITE(32), Common::kErrorCorrupted);
}

bool BaseFileRecord::CanResizeResident(const uint8_t* header, uint32_t length) {
    const uint8_t* record = RecordHolding(header);
    if (header[8] != 0) return false;
    const uint32_t oldLength = Get32(header + 4);
    // A value of 10 bytes at offset 0x18 makes 34 bytes, rounded up to 40.
    const uint64_t newLength = Align8(uint64_t(Get16(header + 0x14)) + length);
    const uint32_t inUse = Get32(record + 0x18);
    // The smaller of the size stated in the record and the driver's record size, so a damaged
    // field cannot let the attribute outgrow the cached bytes.
    const uint32_t allocated = std::min(Get32(record + 0x1C), driver_.GetFileRecordSize());
    return uint64_t(inUse) - oldLength + newLength <= allocated;
}

bool BaseFileRecord::ResizeResident(const uint8_t* header, uint32_t length) {
    // A refusal leaves the record untouched. Success changes the cached record alone, and the
    // caller still has to write it. Later attributes shift, so raw pointers to their headers go
    // stale while their readers follow.
    if (!CanResizeResident(header, length)) return false;
    uint8_t* record = RecordHolding(header);
    uint8_t* attribute = record + (header - record);
    const uint32_t oldLength = Get32(attribute + 4);
    const uint32_t newLength = uint32_t(Align8(uint64_t(Get16(attribute + 0x14)) + length));
    MoveTail(record, attribute, oldLength, newLength);
    Put32(attribute + 4, newLength);
    Put32(attribute + 0x10, length);
    return true;
}

// The length here is that of the whole attribute, header included, whereas ResizeResident takes
// the value's length. Growth is filled with zeros, and writing the record is again left to the
// caller.
bool BaseFileRecord::ResizeAttribute(const uint8_t* header, uint32_t newLength) {
    uint8_t* record = RecordHolding(header);
    uint8_t* attribute = record + (header - record);
    const uint32_t oldLength = Get32(attribute + 4);
    const uint32_t inUse = Get32(record + 0x18);
    const uint32_t allocated = std::min(Get32(record + 0x1C), driver_.GetFileRecordSize());
    if (newLength % 8 || uint64_t(inUse) - oldLength + newLength > allocated) return false;
    MoveTail(record, attribute, oldLength, newLength);
    if (newLength > oldLength) std::memset(attribute + oldLength, 0, newLength - oldLength);
    Put32(attribute + 4, newLength);
    return true;
}

// Null stands for two cases, no list at all and a list kept in clusters; AddMftExtent gives up in
// both.
const uint8_t* BaseFileRecord::ResidentListHeader() const {
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
        if (Get32(header) == kAttrAttributeList) return header[8] == 0 ? header : nullptr;
    return nullptr;
}

void BaseFileRecord::ConvertToNonResident(const uint8_t* header) {
    // An attribute already in clusters is left alone, so a repeated call changes nothing.
    if (header[8] != 0) return;
    MoveValueToClusters(header, header + Get16(header + 0x14), Get32(header + 0x10), true);
}

void BaseFileRecord::MakeSparse(const uint8_t* header) {
    // The sparse form is built just from an empty resident attribute; the value length passed on
    // is 0, so no clusters are taken.
    if (header[8] != 0 || Get32(header + 0x10) != 0) RaiseFileError(WZT_SITE(54), Common::kErrorNotSupported);
    MoveValueToClusters(header, header + Get16(header + 0x14), 0, true, true);
}

// Copies the value into new clusters and puts a nonresident header with the same type, name and
// instance in place of the old one. With commit false the record is neither split nor written,
// which SplitRecord needs in the middle of its own change. The value may lie outside the record,
// as the list does there.
void BaseFileRecord::MoveValueToClusters(const uint8_t* header, const uint8_t* value, uint32_t valueLength, bool commit,
                                         bool sparse) {
    // Sparse and compressed streams carry their allocated size at 0x40.
    const uint32_t headerLength = sparse ? 0x48 : 0x40;
    const uint32_t nameLength = header[9];
    const uint64_t clusterSize = driver_.GetClusterSize();
    // For 5000 bytes and 4096-byte clusters this gives 2; the second cluster takes 904 bytes and
    // 3192 zeros. An empty value gives 0 and skips the allocation.
    const uint64_t clusters = (valueLength + clusterSize - 1) / clusterSize;
    std::vector<Run> runs;
    if (clusters && driver_.AllocateClusters(clusters, 0, runs) < clusters) {
        // AllocateClusters may deliver fewer clusters than asked; the part it did get goes back
        // before the error is raised.
        driver_.FreeClusters(runs);
        RaiseFileError(WZT_SITE(45), Common::kErrorDiskFull);
    }
    try {
        // The value into its clusters, the last one's tail zeroed.
        uint64_t done = 0;
        for (const Run& run : runs)
            for (uint64_t k = 0; k < run.length; ++k, done += clusterSize) {
                const uint32_t take = uint32_t(std::min<uint64_t>(clusterSize, valueLength - done));
                driver_.WriteCluster(run.lcn + k, 0, take, value + done);
                if (take < clusterSize) driver_.WriteCluster(run.lcn + k, take, uint32_t(clusterSize - take), nullptr);
            }
        // The value is on the disk before the record maps its clusters.
        driver_.WriteClustersNow(runs);
        const std::vector<uint8_t> pairs = RunList::Encode(runs);
        // The name sits between the header and the mapping pairs. After a 0x40-byte header, a name
        // of 4 characters ends at 0x48, already a multiple of 8.
        const uint32_t pairsOffset = uint32_t(Align8(headerLength + 2 * nameLength));
        std::vector<uint8_t> rebuilt(Align8(pairsOffset + pairs.size()), 0);
        Put32(rebuilt.data(), Get32(header));
        Put32(rebuilt.data() + 4, uint32_t(rebuilt.size()));
        rebuilt[8] = 1;
        rebuilt[9] = uint8_t(nameLength);
        Put16(rebuilt.data() + 0x0A, uint16_t(headerLength));
        if (sparse) {
            Put16(rebuilt.data() + 0x0C, kAttrFlagSparse);
            // The compression unit is stored as a power of two: 2^4 = 16 clusters.
            rebuilt[0x22] = 4;
            Put64(rebuilt.data() + 0x40, clusters * clusterSize);
        }
        Put16(rebuilt.data() + 0x0E, Get16(header + 0x0E));
        // With no clusters this wraps to 0xFFFFFFFFFFFFFFFF, the highest VCN of an empty extent,
        // which CheckRecordLayout accepts.
        Put64(rebuilt.data() + 0x18, clusters - 1);
        Put16(rebuilt.data() + 0x20, uint16_t(pairsOffset));
        Put64(rebuilt.data() + 0x28, clusters * clusterSize);
        Put64(rebuilt.data() + 0x30, valueLength);
        // The initialized size equals the data size, because the whole value has been written.
        Put64(rebuilt.data() + 0x38, valueLength);
        std::memcpy(rebuilt.data() + headerLength, header + Get16(header + 0x0A), 2 * nameLength);
        std::memcpy(rebuilt.data() + pairsOffset, pairs.data(), pairs.size());
        if (!ResizeAttribute(header, uint32_t(rebuilt.size()))) {
            // A full record makes room for the longer header first (not
            // while a list is being stored: that change is under way).
            Attribute* reader = ReaderFor(header);
            const uint32_t wanted = uint32_t(rebuilt.size()) - Get32(header + 4);
            if (!commit || !SplitRecord(header, wanted)) RaiseFileError(WZT_SITE(46), Common::kErrorDiskFull);
            // SplitRecord may have moved the attribute, even into another record. Readers are
            // rebased along with their headers, so the one fetched before the split leads to the
            // new address; the old raw pointer does not.
            header = reader->GetHeader();
            if (!ResizeAttribute(header, uint32_t(rebuilt.size()))) RaiseFileError(WZT_SITE(53), Common::kErrorDiskFull);
        }
        // The old reader was made for the resident form. Erasing it lets ReaderFor create one for
        // the new header, and pointers to the old reader end here.
        readers_.erase(header);
        std::memcpy(const_cast<uint8_t*>(header), rebuilt.data(), rebuilt.size());
        if (commit) Commit(header);
    } catch (...) {
        driver_.FreeClusters(runs);
        throw;
    }
}

bool BaseFileRecord::DeleteAttribute(const uint8_t* header) {
    if (hasList_) return DeleteListed(header);
    if (header < base_ || header >= base_ + driver_.GetFileRecordSize()) return false;
    uint8_t* attribute = base_ + (header - base_);
    // Must come before MoveTail: the next attribute slides to this very address, and its reader
    // then takes over the same key.
    readers_.erase(header);
    MoveTail(base_, attribute, Get32(attribute + 4), 0);
    mft_->WriteRecord(number_);
    return true;
}

bool BaseFileRecord::DeleteResident(const uint8_t* header) {
    // Unlike DeleteAttribute this leaves the record unwritten, so the caller has to write it.
    // Records with a list and attributes in clusters are refused.
    if (hasList_ || header < base_ || header >= base_ + driver_.GetFileRecordSize() || header[8] != 0) return false;
    uint8_t* attribute = base_ + (header - base_);
    readers_.erase(header);
    MoveTail(base_, attribute, Get32(attribute + 4), 0);
    return true;
}

// ---- record split ------------------------------------------------------------------------

namespace {

// A later extent of the MFT's data: unnamed, the mapping pairs right after
// the 64-byte header.
constexpr uint32_t kMftExtentHeader = 0x40;
uint32_t MftExtentLength(const std::vector<uint8_t>& pairs) { return uint32_t(Align8(kMftExtentHeader + pairs.size())); }


// The resident $ATTRIBUTE_LIST's whole header for a value of `length`.
uint32_t ListAttributeLength(uint32_t valueLength) { return uint32_t(Align8(0x18 + uint64_t(valueLength))); }

// Room kept for a list in clusters: the 64-byte header and the mapping
// pairs of up to three runs.
constexpr uint32_t kListInClustersLength = 0x58;

}  // namespace

uint32_t BaseFileRecord::ListValueLength(const std::vector<const uint8_t*>& headers) const {
    uint32_t length = 0;
    for (const uint8_t* header : headers) length += ListEntryLength(header);
    return length;
}

// Returns the index of the first header to move to an extension record, or -1. It takes the first
// split at which the base keeps at least the target and both records fit; failing that, the last
// split at which both fit.
int BaseFileRecord::ChooseSplit(const std::vector<const uint8_t*>& headers, const uint8_t* header, uint32_t wanted,
                                uint32_t listLength) {
    const uint32_t recordSize = std::min(Get32(base_ + 0x1C), driver_.GetFileRecordSize());
    const uint32_t first = Get16(base_ + 0x14);
    // A new record's attributes start where the format puts them.
    const uint32_t extensionFirst = uint32_t(Align8(2 * (recordSize / 512 + 1) + 0x2A));
    // With 900 bytes in use, a list of 200 and 100 wanted, the target below is 600.
    const uint32_t inUse = Get32(base_ + 0x18);
    // Half of everything, the list and the growth included, stays.
    const uint64_t target = (uint64_t(inUse) + listLength + wanted) / 2;
    // An index root stays in the base record wherever the split falls:
    // the bytes of those from each position on.
    std::vector<uint32_t> roots(headers.size() + 1, 0);
    // Summed from the back, so roots[i] is the bytes of the index roots at i or later. They are
    // added to what stays and taken from what moves.
    for (size_t i = headers.size(); i-- > 0;)
        roots[i] = roots[i + 1] + (Get32(headers[i]) == kAttrIndexRoot ? Get32(headers[i] + 4) : 0);
    int fallback = -1;
    // The space before the first attribute, the list and the 8 bytes of the end mark stay in the
    // base record whatever the split.
    uint32_t kept = first + listLength + 8;
    for (size_t i = 0; i < headers.size(); ++i) {
        const uint32_t length = Get32(headers[i] + 4);
        // Types up to the list's own, such as the standard information, stay in the base record,
        // and index 0 would leave it with no attributes before the split.
        if (i > 0 && Get32(headers[i]) > kAttrAttributeList) {
            const uint32_t moved = inUse - 8 - uint32_t(headers[i] - base_) - roots[i];
            // The wanted growth is counted on the side where the growing attribute ends up; an
            // index root stays, so its growth does too.
            const bool growingMoves = header >= headers[i] && Get32(header) != kAttrIndexRoot;
            const uint64_t keptTotal = kept + roots[i] + (growingMoves ? 0 : wanted);
            const uint64_t movedTotal = extensionFirst + moved + 8 + (growingMoves ? wanted : 0);
            if (moved > 0 && keptTotal <= recordSize && movedTotal <= recordSize) {
                if (kept >= target) return int(i);
                fallback = int(i);
            }
        }
        kept += length;
    }
    return fallback;
}

std::vector<uint8_t> BaseFileRecord::BuildListAttribute(std::vector<ListEntry>& entries, uint16_t instance) const {
    const UpcaseTable& upcase = driver_.GetUpcaseTable();
    // Sorted by type, then name without regard to case, then exact name, then lowest VCN. The
    // caller's own vector is reordered, so what it stores in list_ afterwards matches the order on
    // the disk.
    std::stable_sort(entries.begin(), entries.end(), [&](const ListEntry& a, const ListEntry& b) {
        if (a.type != b.type) return a.type < b.type;
        int order = CompareUpcase(upcase, a.name.data(), a.name.size(), b.name.data(), b.name.size());
        if (order == 0) order = a.name.compare(b.name);
        if (order != 0) return order < 0;
        return a.vcn < b.vcn;
    });
    uint32_t value = 0;
    for (const ListEntry& entry : entries) value += uint32_t(Align8(kListEntryHeader + 2 * entry.name.size()));
    const uint32_t length = ListAttributeLength(value);
    std::vector<uint8_t> list(length, 0);
    Put32(list.data(), kAttrAttributeList);
    Put32(list.data() + 4, length);
    // The list is unnamed, so the name offset here and the value offset at 0x14 both point right
    // behind the 0x18-byte header.
    Put16(list.data() + 0x0A, 0x18);
    Put16(list.data() + 0x0E, instance);
    Put32(list.data() + 0x10, value);
    Put16(list.data() + 0x14, 0x18);
    uint32_t offset = 0x18;
    for (const ListEntry& entry : entries) {
        uint8_t* p = list.data() + offset;
        // Rounded up to 8 bytes exactly as in the sum above; a difference would make the entries
        // disagree with the stated value length.
        const uint32_t entryLength = uint32_t(Align8(kListEntryHeader + 2 * entry.name.size()));
        Put32(p, entry.type);
        Put16(p + 4, uint16_t(entryLength));
        p[6] = uint8_t(entry.name.size());
        p[7] = kListEntryHeader;
        Put64(p + 8, entry.vcn);
        Put64(p + 16, entry.reference);
        Put16(p + 24, entry.instance);
        for (size_t k = 0; k < entry.name.size(); ++k) Put16(p + kListEntryHeader + 2 * k, uint16_t(entry.name[k]));
        offset += entryLength;
    }
    return list;
}

// Fills the record with a single extent that maps from lowest to clusters - 1, where clusters
// counts the whole MFT and not this extent. The size fields stay 0, as NTFS keeps the sizes in the
// first extent. Nothing is written to the disk here.
void BaseFileRecord::FormatMftExtent(uint8_t* extension, uint16_t sequence, const std::vector<uint8_t>& pairs,
                                     uint64_t lowest, uint64_t clusters) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    FormatRecord(extension, recordSize, sequence);
    Put64(extension + 0x20, GetFileReference());
    const uint32_t first = Get16(extension + 0x14);
    const uint32_t length = MftExtentLength(pairs);
    uint8_t* data = extension + first;
    Put32(data, kAttrData);
    Put32(data + 4, length);
    data[8] = 1;
    Put16(data + 0x0A, kMftExtentHeader);
    Put64(data + 0x10, lowest);
    Put64(data + 0x18, clusters - 1);
    Put16(data + 0x20, kMftExtentHeader);
    std::memcpy(data + kMftExtentHeader, pairs.data(), pairs.size());
    Put32(data + length, kAttrEnd);
    Put32(data + length + 4, 0x11477982);
    Put32(extension + 0x18, first + length + 8);
    // The extent has instance 0, so the next free number is 1.
    Put16(extension + 0x28, 1);
}

// Moves the later part of record 0's data runs into record 15 and gives record 0 an attribute
// list. False means that nothing was changed. On true, record 15 is on the disk, but record 0 is
// changed in memory alone and the caller still has to write it.
bool BaseFileRecord::SplitMftData(const uint8_t* header, const std::vector<Run>& runs, uint64_t clusters) {
    constexpr uint64_t kMftExtensionRecord = 15;
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint64_t clusterSize = driver_.GetClusterSize();
    if (number_ != kRecordMft || hasList_ || !extensions_.empty()) return false;
    // The first 16 records stay mapped by record 0, whatever else fails.
    const uint64_t cut = (16 * uint64_t(recordSize) + clusterSize - 1) / clusterSize;
    // With 1024-byte records and 4096-byte clusters the cut is 16384 / 4096 = 4. Record 15 lies
    // below it, so it can be found through record 0 alone; otherwise reading the new extent would
    // need that extent first.
    if (clusters <= cut) return false;
    std::vector<Run> kept, moved;
    RunList::Cut(runs, cut, kept, moved);
    const std::vector<uint8_t> keptPairs = RunList::Encode(kept);
    const std::vector<uint8_t> movedPairs = RunList::Encode(moved);
    const uint32_t pairsOffset = Get16(header + 0x20);
    const uint32_t keptLength = uint32_t(Align8(uint64_t(pairsOffset) + keptPairs.size()));
    const uint32_t extentLength = MftExtentLength(movedPairs);

    // Record 0's list: its own attributes and the new extent.
    std::vector<ListEntry> entries;
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* current = walk.Current(); walk.Advance()) {
        ListEntry entry;
        entry.type = Get32(current);
        entry.vcn = current[8] ? Get64(current + 0x10) : 0;
        entry.reference = GetFileReference();
        entry.instance = Get16(current + 0x0E);
        entry.name = AttributeName(current);
        entries.push_back(std::move(entry));
    }
    uint8_t* extension = mft_->GetRecord(kMftExtensionRecord);
    try {
        // Record 15 is kept for this: formatted in place unless it already
        // extends another file.
        if ((Get16(extension + 0x16) & kRecordInUse) && RecordNumberOf(Get64(extension + 0x20)) != 0) {
            mft_->ReleaseRecord(kMftExtensionRecord);
            return false;
        }
        // The sequence is kept across the reformatting, and 0 is raised to 1 as in AllocateRecord.
        const uint16_t sequence = Get16(extension + 0x10) ? Get16(extension + 0x10) : 1;
        const uint64_t extensionReference = kMftExtensionRecord | uint64_t(sequence) << 48;
        ListEntry extent;
        extent.type = kAttrData;
        extent.vcn = cut;
        extent.reference = extensionReference;
        extent.instance = 0;
        entries.push_back(extent);
        // The list attribute takes the next instance number stored at 0x28, apart from those of
        // the attributes already there.
        const std::vector<uint8_t> list = BuildListAttribute(entries, Get16(base_ + 0x28));
        const uint32_t first = uint32_t(Align8(kRecordMinimumUsaOffset + 2 * (recordSize / 512 + 1)));
        // Both sizes are checked before a byte changes. Record 0 swaps its old extent for the kept
        // part plus the list; record 15 needs its start, the extent and the 8-byte end mark.
        if (uint64_t(Get32(base_ + 0x18)) - Get32(header + 4) + keptLength + list.size() > recordSize ||
            uint64_t(first) + extentLength + 8 > recordSize) {
            mft_->ReleaseRecord(kMftExtensionRecord);
            return false;
        }

        driver_.CheckLogBeforeChange();
        FormatMftExtent(extension, sequence, movedPairs, cut, clusters);
        // Written before record 0 refers to it, so a stop in between leaves the record 0 on the
        // disk without any mention of the extent.
        mft_->WriteRecord(kMftExtensionRecord);

        // Record 0's extent ends at the cut; the list goes in after it.
        if (!ResizeAttribute(header, keptLength)) RaiseFileError(WZT_SITE(48), Common::kErrorCorrupted);
        auto* own = const_cast<uint8_t*>(header);
        // The old pairs are cleared first, since shorter new ones would leave remains of them in
        // the padding.
        std::memset(own + pairsOffset, 0, keptLength - pairsOffset);
        std::memcpy(own + pairsOffset, keptPairs.data(), keptPairs.size());
        Put64(own + 0x18, cut - 1);
        // The allocated size covers the whole MFT, although this extent now ends at the cut.
        Put64(own + 0x28, clusters * clusterSize);
        if (!InsertAttribute(list)) RaiseFileError(WZT_SITE(49), Common::kErrorCorrupted);
        extensions_[kMftExtensionRecord] = extension;
        list_ = std::move(entries);
        hasList_ = true;
        return true;
    } catch (...) {
        mft_->ReleaseRecord(kMftExtensionRecord);
        throw;
    }
}

// Serves a record 0 that already has a list, and puts the runs from VCN `from` onwards into the
// spare record. The spare is used because AllocateRecord might itself have to grow the MFT. The
// room checks come before TakeSpare, so their refusal does not use it up.
bool BaseFileRecord::AddMftExtent(const std::vector<Run>& runs, uint64_t from, uint64_t clusters) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    if (number_ != kRecordMft || !hasList_) return false;
    std::vector<Run> below, moved;
    RunList::Cut(runs, from, below, moved);
    const std::vector<uint8_t> pairs = RunList::Encode(moved);
    const uint32_t extentLength = MftExtentLength(pairs);
    const uint32_t first = uint32_t(Align8(kRecordMinimumUsaOffset + 2 * (recordSize / 512 + 1)));
    if (uint64_t(first) + extentLength + 8 > recordSize) return false;
    const uint8_t* listHeader = ResidentListHeader();
    if (!listHeader) return false;
    // The list grows by one entry in record 0.
    std::vector<ListEntry> entries = list_;
    ListEntry extent;
    extent.type = kAttrData;
    extent.vcn = from;
    extent.instance = 0;
    entries.push_back(extent);
    // The reference is not known yet, but an entry's size does not depend on it, so the room can
    // be checked before the spare is taken.
    const uint32_t valueLength = Get32(listHeader + 0x10) + uint32_t(Align8(kListEntryHeader));
    if (!CanResizeResident(listHeader, valueLength)) return false;
    uint64_t reference = 0;
    uint8_t* extension = mft_->TakeSpare(reference);
    if (!extension) return false;
    const uint64_t number = RecordNumberOf(reference);
    try {
        entries.back().reference = reference;
        const std::vector<uint8_t> list = BuildListAttribute(entries, Get16(listHeader + 0x0E));
        driver_.CheckLogBeforeChange();
        FormatMftExtent(extension, uint16_t(reference >> 48), pairs, from, clusters);
        mft_->WriteRecord(number);
        // The new list in record 0 (its value is exactly the entries).
        if (!ResizeResident(listHeader, uint32_t(list.size()) - 0x18)) RaiseFileError(WZT_SITE(51), Common::kErrorCorrupted);
        // The first 0x18 bytes of the built list are skipped: the header in record 0 stays, with
        // its lengths already set by ResizeResident.
        std::memcpy(const_cast<uint8_t*>(listHeader) + Get16(listHeader + 0x14), list.data() + 0x18, list.size() - 0x18);
        extensions_[number] = extension;
        list_ = std::move(entries);
        // Record 0 is written last, once the extent record it names is on the disk.
        mft_->WriteRecord(number_);
        return true;
    } catch (...) {
        try {
            // An error from the cleanup is dropped, so that the one that caused it is what the
            // caller sees.
            driver_.FreeRecord(number);
        } catch (const Common::Error&) {
        }
        mft_->ReleaseRecord(number);
        throw;
    }
}

bool BaseFileRecord::CanSplitFor(const uint8_t* header, uint32_t wanted) {
    if (hasList_) return CanMakeRoomFor(header, wanted);
    // The MFT's own record extends itself otherwise.
    if (number_ == 0 || !extensions_.empty() || header < base_ ||
        header >= base_ + driver_.GetFileRecordSize())
        return false;
    // Tells in advance whether a split can be found, without changing anything. The headers are
    // collected in record order, which ChooseSplit needs for its running sums.
    std::vector<const uint8_t*> headers;
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* current = walk.Current(); walk.Advance())
        headers.push_back(current);
    // Attributes with long names and short values list in more bytes than
    // they take: the list then goes to clusters.
    return ChooseSplit(headers, header, wanted, ListAttributeLength(ListValueLength(headers))) >= 0 ||
           ChooseSplit(headers, header, wanted, kListInClustersLength) >= 0;
}

// The new addresses go into a fresh map, because a new address can equal the old one of a reader
// not yet handled. Headers missing from moves keep their place.
void BaseFileRecord::RebaseReaders(const std::map<const uint8_t*, const uint8_t*>& moves) {
    std::map<const uint8_t*, std::unique_ptr<Attribute>> readers;
    for (auto& [old, reader] : readers_) {
        const auto found = moves.find(old);
        const uint8_t* now = found != moves.end() ? found->second : old;
        reader->Rebase(now);
        readers[now] = std::move(reader);
    }
    readers_ = std::move(readers);
}

// Moves attributes of a record without a list into a new extension record and adds the list to the
// base. After success, raw header pointers, the argument included, may be stale, while readers
// have been rebased. False comes before anything is changed; later failures raise.
bool BaseFileRecord::SplitRecord(const uint8_t* header, uint32_t wanted) {
    if (hasList_) return SplitListed(header, wanted);
    if (!CanSplitFor(header, wanted)) return false;
    const uint32_t recordSize = driver_.GetFileRecordSize();
    std::vector<const uint8_t*> headers;
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* current = walk.Current(); walk.Advance())
        headers.push_back(current);
    int chosen = ChooseSplit(headers, header, wanted, ListAttributeLength(ListValueLength(headers)));
    // A list too long for the base record goes to clusters.
    const bool listInClusters = chosen < 0;
    if (listInClusters) chosen = ChooseSplit(headers, header, wanted, kListInClustersLength);
    if (chosen < 0) return false;
    const size_t split = size_t(chosen);

    driver_.CheckLogBeforeChange();
    uint64_t extensionReference = 0;
    uint8_t* extension = mft_->AllocateRecord(extensionReference);
    const uint64_t extensionNumber = RecordNumberOf(extensionReference);
    // Serves twice: the rebuilt record takes its fixed part from this copy, and the handler puts
    // the old bytes back from it.
    const std::vector<uint8_t> savedBase(base_, base_ + recordSize);
    std::map<const uint8_t*, const uint8_t*> moves;   // old header -> new header
    size_t listOffset = 0;
    try {
        // The extension record: the moved attributes, instances from 0.
        Put64(extension + 0x20, GetFileReference());
        uint32_t at = Get16(extension + 0x14);
        std::vector<ListEntry> entries;
        const uint64_t baseReference = GetFileReference();
        // The list gets the base record's next instance number, and that field is set one higher
        // further down.
        const uint16_t listInstance = Get16(base_ + 0x28);
        // Index roots stay with the attributes before the split point.
        auto stays = [&](size_t i) { return i < split || Get32(headers[i]) == kAttrIndexRoot; };
        uint16_t movedCount = 0;
        for (size_t i = 0; i < headers.size(); ++i) {
            const uint8_t* old = headers[i];
            ListEntry entry;
            entry.type = Get32(old);
            entry.vcn = old[8] ? Get64(old + 0x10) : 0;
            entry.name = AttributeName(old);
            if (stays(i)) {
                entry.reference = baseReference;
                entry.instance = Get16(old + 0x0E);
            } else {
                const uint32_t length = Get32(old + 4);
                std::memcpy(extension + at, old, length);
                entry.reference = extensionReference;
                // Moved attributes are renumbered from 0, because the new record has a numbering
                // of its own. The same number goes into the entry and the header, since
                // HeaderOfEntry compares the two.
                entry.instance = movedCount++;
                Put16(extension + at + 0x0E, entry.instance);
                moves[old] = extension + at;
                at += length;
            }
            entries.push_back(std::move(entry));
        }
        Put32(extension + at, kAttrEnd);
        Put32(extension + at + 4, 0x11477982);
        Put32(extension + 0x18, at + 8);
        Put16(extension + 0x28, movedCount);

        const std::vector<uint8_t> list = BuildListAttribute(entries, listInstance);

        // The base record: the attributes before the split point with the
        // list in its place by type (a list bound for clusters first as an
        // empty resident one).
        std::vector<uint8_t> listHeader(list.begin(), list.begin() + 0x18);
        Put32(listHeader.data() + 4, 0x18);
        Put32(listHeader.data() + 0x10, 0);
        const std::vector<uint8_t>& placed = listInClusters ? listHeader : list;
        // Built in a separate buffer, since headers still points into base_; writing in place
        // could overwrite attributes before they are copied.
        std::vector<uint8_t> rebuilt(savedBase.begin(), savedBase.begin() + Get16(base_ + 0x14));
        for (size_t i = 0; i < headers.size(); ++i) {
            if (!stays(i)) continue;
            // A listOffset of 0 means that the list is not placed yet; a real offset is at least
            // that of the first attribute. The list goes before the first type above its own, or
            // to the end if there is none.
            if (!listOffset && Get32(headers[i]) > kAttrAttributeList) {
                listOffset = rebuilt.size();
                rebuilt.insert(rebuilt.end(), placed.begin(), placed.end());
            }
            moves[headers[i]] = base_ + rebuilt.size();
            rebuilt.insert(rebuilt.end(), headers[i], headers[i] + Get32(headers[i] + 4));
        }
        if (!listOffset) {
            listOffset = rebuilt.size();
            rebuilt.insert(rebuilt.end(), placed.begin(), placed.end());
        }
        const uint32_t inUse = uint32_t(rebuilt.size()) + 8;
        if (inUse > recordSize) RaiseFileError(WZT_SITE(47), Common::kErrorCorrupted);
        rebuilt.resize(recordSize, 0);
        Put32(rebuilt.data() + inUse - 8, kAttrEnd);
        Put32(rebuilt.data() + inUse - 4, 0x11477982);
        Put32(rebuilt.data() + 0x18, inUse);
        Put16(rebuilt.data() + 0x28, uint16_t(listInstance + 1));
        std::memcpy(base_, rebuilt.data(), recordSize);
        extensions_[extensionNumber] = extension;
        // Set together with the extension and the list; the handler below uses it to tell whether
        // these have to be taken back.
        hasList_ = true;
        list_ = std::move(entries);
        RebaseReaders(moves);
        // The list's clusters are written before the records that name
        // them.
        if (listInClusters) MoveValueToClusters(base_ + listOffset, list.data() + 0x18, Get32(list.data() + 0x10), false);
        // The new record first: until the base record names it, it is
        // only a record in use that nothing refers to.
        mft_->WriteRecord(extensionNumber);
        mft_->WriteRecord(number_);
        return true;
    } catch (...) {
        // The nonresident flag at offset 8 is set once MoveValueToClusters has replaced the
        // header, so it tells whether there are clusters to free. This has to precede the memcpy
        // below, which overwrites the runs.
        if (hasList_ && listInClusters && listOffset && base_[listOffset + 8]) {
            // The list's clusters go back: nothing on the disk names them.
            try {
                const uint8_t* listed = base_ + listOffset;
                const uint32_t pairs = Get16(listed + 0x20);
                driver_.FreeClusters(RunList::Decode(listed + pairs, Get32(listed + 4) - pairs, 0, Get64(listed + 0x18),
                                                     driver_.GetClusterCount()));
            } catch (const Common::Error& error) {
                Common::DropError(error);
            }
        }
        if (hasList_) {
            std::map<const uint8_t*, const uint8_t*> back;
            for (const auto& [old, moved] : moves) back[moved] = old;
            RebaseReaders(back);
            // Taken out of the map so that the destructor does not release the record a second
            // time after the release below.
            extensions_.erase(extensionNumber);
            list_.clear();
            hasList_ = false;
        }
        std::memcpy(base_, savedBase.data(), recordSize);
        try {
            driver_.FreeRecord(extensionNumber);
        } catch (...) {
            // The record stays in use, named by nothing: a checker's find,
            // never a lost file.
        }
        mft_->ReleaseRecord(extensionNumber);
        throw;
    }
}

// Shifts everything behind an attribute, the end mark included; a new length of 0 removes the
// attribute. There is no check for room and the attribute's own length field is not set: both are
// up to the caller.
void BaseFileRecord::MoveTail(uint8_t* record, uint8_t* attribute, uint32_t oldLength, uint32_t newLength) {
    const uint32_t inUse = Get32(record + 0x18);
    // An attribute at 0x98 that goes from 0x60 to 0x48 bytes moves the tail from 0xF8 to 0xE0, a
    // shift of -0x18.
    const uint32_t tail = uint32_t(attribute - record) + oldLength;
    std::memmove(attribute + newLength, record + tail, inUse - tail);
    const uint32_t newInUse = inUse - oldLength + newLength;
    // Shrinking leaves old bytes behind the new end; they are cleared so that they do not go to
    // the disk with the record.
    if (newInUse < inUse) std::memset(record + newInUse, 0, inUse - newInUse);
    Put32(record + 0x18, newInUse);
    // Readers of the attributes that moved follow their headers.
    const int64_t shift = int64_t(newLength) - int64_t(oldLength);
    if (shift != 0) {
        // Shifted readers wait in a map of their own, as a target may equal the key of a reader
        // not yet visited. The attribute itself keeps its address, so its reader is left alone.
        std::map<const uint8_t*, std::unique_ptr<Attribute>> moved;
        for (auto it = readers_.begin(); it != readers_.end();) {
            if (it->first > attribute && it->first < record + inUse) {
                const uint8_t* target = it->first + shift;
                it->second->Rebase(target);
                moved[target] = std::move(it->second);
                it = readers_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& entry : moved) readers_[entry.first] = std::move(entry.second);
    }
}

std::vector<const uint8_t*> BaseFileRecord::AllHeaders() {
    std::vector<const uint8_t*> headers;
    // The base record is walked directly, so the list attribute itself is included. Entries that
    // point back to the base are skipped below, or those attributes would appear twice.
    for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
        headers.push_back(header);
    if (hasList_)
        for (const ListEntry& entry : list_)
            if (RecordNumberOf(entry.reference) != number_) headers.push_back(HeaderOfEntry(entry));
    return headers;
}

std::vector<uint64_t> BaseFileRecord::ExtensionNumbers() {
    std::vector<uint64_t> numbers;
    for (const ListEntry& entry : list_) {
        const uint64_t number = RecordNumberOf(entry.reference);
        if (number == number_) continue;
        // Called to load and check the record, so the numbers returned belong to extensions this
        // object holds.
        RecordOf(entry.reference);
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    }
    return numbers;
}

// vcn has to be the lowest VCN of the wanted extent; one in the middle of an extent gives null.
// The returned reader stays owned by this object, and null means that there is no such attribute.
Attribute* BaseFileRecord::FindAttribute(uint32_t type, uint64_t vcn, const std::u16string& name) {
    if (!hasList_) {
        for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance()) {
            const uint32_t t = Get32(header);
            if (t < type) continue;
            // Stopping early relies on the attributes being stored in ascending order of type.
            if (t > type) break;
            const uint64_t lowest = header[8] ? Get64(header + 0x10) : 0;
            if (lowest != vcn || AttributeName(header) != name) continue;
            return ReaderFor(header);
        }
        return nullptr;
    }
    for (const ListEntry& entry : list_) {
        if (entry.type != type || entry.vcn != vcn || entry.name != name) continue;
        return ReaderFor(HeaderOfEntry(entry));
    }
    return nullptr;
}

std::vector<const uint8_t*> BaseFileRecord::HeadersOfType(uint32_t type) {
    std::vector<const uint8_t*> headers;
    if (!hasList_) {
        for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance())
            if (Get32(header) == type) headers.push_back(header);
        return headers;
    }
    // With a list, one type can yield headers from several records, in list order; an entry
    // without its attribute raises in HeaderOfEntry.
    for (const ListEntry& entry : list_)
        if (entry.type == type) headers.push_back(HeaderOfEntry(entry));
    return headers;
}

std::vector<uint8_t> BaseFileRecord::ReadValue(const uint8_t* header, uint64_t limit) {
    if (header[8] == 0) {
        const uint8_t* value = header + Get16(header + 0x14);
        const uint32_t length = Get32(header + 0x10);
        if (length > limit) RaiseFileError(WZT_SITE(26), Common::kErrorCorrupted);
        return std::vector<uint8_t>(value, value + length);
    }
    Attribute* reader = ReaderFor(header);
    const uint64_t size = reader->GetSize();
    // The limit also guards the narrowing of the size to 32 bits below, so callers have to keep it
    // under 4 GiB.
    if (size > limit) RaiseFileError(WZT_SITE(27), Common::kErrorCorrupted);
    std::vector<uint8_t> value(static_cast<size_t>(size));
    if (size && reader->Read(0, uint32_t(size), value.data()) != size)
        RaiseFileError(WZT_SITE(28), Common::kErrorReadFailed);
    return value;
}

// ---- file-record table ----------------------------------------------------------------------

BaseFileRecord* FileRecordTable::Open(uint64_t number) {
    auto found = records_.find(number);
    if (found != records_.end()) {
        ++found->second.uses;
        return found->second.record.get();
    }
    // Built before the map entry is made, so a constructor that raises leaves no entry with an
    // empty pointer. Record 0 is opened without the checks for an ordinary file.
    auto record = std::make_unique<BaseFileRecord>(driver_, number, number != kRecordMft);
    Entry& entry = records_[number];
    entry.uses = 1;
    entry.record = std::move(record);
    return entry.record.get();
}

void FileRecordTable::Close(BaseFileRecord* record) {
    if (!record) return;
    auto found = records_.find(record->Number());
    // The pointer is compared as well as the number, so an object the table does not hold, such as
    // the Mft's own object for record 0, does not count down another's uses.
    if (found == records_.end() || found->second.record.get() != record) return;
    // The last close destroys the object, and with it its readers and its uses in the record
    // cache.
    if (--found->second.uses == 0) records_.erase(found);
}

}  // namespace FsDriver::Ntfs
