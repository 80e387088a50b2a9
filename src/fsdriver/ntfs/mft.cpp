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

constexpr uint32_t kMaxAttributeListSize = 0x40000;
constexpr uint32_t kListEntryHeader = 26;

[[noreturn]] void Corrupt(uint32_t site, uint32_t source) { RaiseFileError(site, source, Common::kErrorCorrupted); }

}  // namespace

// ---- update sequence -------------------------------------------------------------------

void RemoveUpdateSequence(uint8_t* record, uint32_t minimumOffset, uint32_t size) {
    if (size < 512 || size % 512) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    const uint32_t offset = Get16(record + 4);
    const uint32_t count = Get16(record + 6);
    if (count != size / 512 + 1 || offset < minimumOffset || offset + 2 * count > 510)
        RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
    const uint16_t number = Get16(record + offset);
    if (number == 0) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* last = record + 512 * i - 2;
        if (Get16(last) != number) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
        Put16(last, Get16(record + offset + 2 * i));
    }
}

void ApplyUpdateSequence(uint8_t* record, uint32_t size) {
    const uint32_t offset = Get16(record + 4);
    const uint32_t count = Get16(record + 6);
    const uint16_t old = Get16(record + offset);
    const uint16_t number = old == 0xFFFF ? 1 : uint16_t(old + 1);
    Put16(record + offset, number);
    for (uint32_t i = 1; i < count && 512 * i <= size; ++i) {
        uint8_t* last = record + 512 * i - 2;
        Put16(record + offset + 2 * i, Get16(last));
        Put16(last, number);
    }
}

// ---- record layout ---------------------------------------------------------------------

void CheckRecordLayout(const uint8_t* record, uint32_t size) {
    const uint32_t first = Get16(record + 0x14);
    const uint32_t inUse = Get32(record + 0x18);
    if (inUse > size || first < 0x18 || first % 8 || first + 4 > inUse) Corrupt(WZT_SITE(5));
    uint32_t offset = first;
    for (;;) {
        if (offset + 4 > inUse) Corrupt(WZT_SITE(6));
        const uint8_t* header = record + offset;
        if (Get32(header) == kAttrEnd) return;
        if (offset + 0x18 > inUse) Corrupt(WZT_SITE(7));
        const uint32_t length = Get32(header + 4);
        if (length < 0x18 || length % 8 || length > inUse - offset) Corrupt(WZT_SITE(8));
        const uint32_t nameLength = header[9];
        const uint32_t nameOffset = Get16(header + 0x0A);
        if (nameLength && nameOffset + 2 * nameLength > length) Corrupt(WZT_SITE(9));
        if (header[8] == 0) {
            const uint32_t valueLength = Get32(header + 0x10);
            const uint32_t valueOffset = Get16(header + 0x14);
            if (valueOffset > length || valueLength > length - valueOffset) Corrupt(WZT_SITE(10));
        } else {
            if (length < 0x40) Corrupt(WZT_SITE(11));
            const uint32_t pairs = Get16(header + 0x20);
            if (pairs > length) Corrupt(WZT_SITE(12));
            if (Get64(header + 0x10) > Get64(header + 0x18) + 1) Corrupt(WZT_SITE(13));
        }
        offset += length;
    }
}

const uint8_t* AttributeWalk::Current() const {
    const uint8_t* header = record + offset;
    return Get32(header) == kAttrEnd ? nullptr : header;
}

void AttributeWalk::Advance() { offset += Get32(record + offset + 4); }

std::u16string AttributeName(const uint8_t* header) {
    std::u16string name(header[9], u'\0');
    const uint8_t* p = header + Get16(header + 0x0A);
    for (size_t i = 0; i < name.size(); ++i) name[i] = char16_t(Get16(p + 2 * i));
    return name;
}

// ---- MFT --------------------------------------------------------------------------------

Mft::Mft(NTFSDriver& driver) : driver_(driver) {
    Entry& entry = cache_[0];
    ReadRecordZero(entry.bytes);
    entry.uses = 1;
}

void Mft::Open() {
    mftRecord_ = std::make_unique<BaseFileRecord>(driver_, 0, false);
    // The record object took its own use; the MFT keeps record 0 cached
    // while it exists.
    if (!mftRecord_->FindAttribute(kAttrData)) RaiseFileError(WZT_SITE(14), Common::kErrorCorrupted);
}

Mft::~Mft() {
    mftRecord_.reset();
}

void Mft::ReadRecordZero(std::vector<uint8_t>& bytes) {
    const uint32_t recordSize = driver_.GetFileRecordSize();
    const uint32_t clusterSize = driver_.GetClusterSize();
    bytes.assign(recordSize, 0);
    const uint64_t clusters = (uint64_t(recordSize) + clusterSize - 1) / clusterSize;
    for (uint64_t k = 0; k < clusters; ++k) {
        const uint64_t done = k * clusterSize;
        const uint32_t take = uint32_t(std::min<uint64_t>(clusterSize, recordSize - done));
        driver_.ReadCluster(driver_.GetMftStartCluster() + k, 0, take, bytes.data() + done);
    }
    RemoveUpdateSequence(bytes.data(), kRecordMinimumUsaOffset, recordSize);
    CheckRecordLayout(bytes.data(), recordSize);
}

uint8_t* Mft::GetRecord(uint64_t number) {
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
    Entry& entry = cache_[number];
    entry.bytes = std::move(bytes);
    entry.uses = 1;
    return entry.bytes.data();
}

void Mft::ReleaseRecord(uint64_t number) {
    auto found = cache_.find(number);
    if (found == cache_.end()) return;
    if (--found->second.uses == 0) cache_.erase(found);
}

void Mft::WriteRecord(uint64_t number) {
    auto found = cache_.find(number);
    if (found == cache_.end()) return;
    std::vector<uint8_t>& bytes = found->second.bytes;
    const uint32_t recordSize = driver_.GetFileRecordSize();
    driver_.CheckLogBeforeChange();
    ApplyUpdateSequence(bytes.data(), recordSize);
    const std::vector<uint8_t> stored = bytes;
    RemoveUpdateSequence(bytes.data(), kRecordMinimumUsaOffset, recordSize);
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
    if (number <= kRecordVolume) {
        // The mirror holds the first records as stored; a volume without
        // one keeps only the MFT's copy.
        RecordHolder mirror(driver_.GetFileRecordTable(), kRecordMftMirror);
        if (Attribute* data = mirror->FindAttribute(kAttrData))
            if (uint64_t(number + 1) * recordSize <= data->GetSize()) (void)data->Write(number * recordSize, recordSize, stored.data());
    }
}

uint64_t Mft::RecordCount() {
    Attribute* data = mftRecord_->FindAttribute(kAttrData);
    return data ? data->GetSize() / driver_.GetFileRecordSize() : 0;
}

// ---- file records -------------------------------------------------------------------------

BaseFileRecord::BaseFileRecord(NTFSDriver& driver, uint64_t number, bool asFile)
    : driver_(driver), mft_(&driver.GetMft()), number_(number) {
    base_ = mft_->GetRecord(number);
    try {
        const uint16_t flags = Get16(base_ + 0x16);
        if (asFile) {
            if (!(flags & kRecordInUse) || Get16(base_ + 0x12) == 0 || Get64(base_ + 0x20) != 0)
                RaiseFileError(WZT_SITE(20), Common::kErrorCorrupted);
        }
        LoadAttributeList();
        if (asFile && HeadersOfType(kAttrFileName).empty()) RaiseFileError(WZT_SITE(21), Common::kErrorCorrupted);
    } catch (...) {
        readers_.clear();
        for (auto& extension : extensions_) mft_->ReleaseRecord(extension.first);
        mft_->ReleaseRecord(number_);
        throw;
    }
}

BaseFileRecord::~BaseFileRecord() {
    readers_.clear();
    for (auto& extension : extensions_) mft_->ReleaseRecord(extension.first);
    mft_->ReleaseRecord(number_);
}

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
    const std::vector<uint8_t> list = ReadValue(listHeader, kMaxAttributeListSize);
    if (list.empty()) RaiseFileError(WZT_SITE(22), Common::kErrorCorrupted);
    hasList_ = true;
    size_t offset = 0;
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

const uint8_t* BaseFileRecord::RecordOf(uint64_t reference) {
    const uint64_t number = RecordNumberOf(reference);
    if (number == number_) return base_;
    auto found = extensions_.find(number);
    if (found != extensions_.end()) return found->second;
    uint8_t* record = mft_->GetRecord(number);
    // An extension must be in use and name this file as its base.
    if (!(Get16(record + 0x16) & kRecordInUse) || RecordNumberOf(Get64(record + 0x20)) != number_) {
        mft_->ReleaseRecord(number);
        RaiseFileError(WZT_SITE(24), Common::kErrorCorrupted);
    }
    extensions_[number] = record;
    return record;
}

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

Attribute* BaseFileRecord::ReaderFor(const uint8_t* header) {
    auto found = readers_.find(header);
    if (found != readers_.end()) return found->second.get();
    std::unique_ptr<Attribute> reader = Attribute::Create(*this, header);
    Attribute* raw = reader.get();
    readers_[header] = std::move(reader);
    return raw;
}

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
    const uint64_t newLength = Align8(uint64_t(Get16(header + 0x14)) + length);
    const uint32_t inUse = Get32(record + 0x18);
    const uint32_t allocated = std::min(Get32(record + 0x1C), driver_.GetFileRecordSize());
    return uint64_t(inUse) - oldLength + newLength <= allocated;
}

bool BaseFileRecord::ResizeResident(const uint8_t* header, uint32_t length) {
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

bool BaseFileRecord::DeleteResident(const uint8_t* header) {
    if (hasList_ || header < base_ || header >= base_ + driver_.GetFileRecordSize() || header[8] != 0) return false;
    uint8_t* attribute = base_ + (header - base_);
    readers_.erase(header);
    MoveTail(base_, attribute, Get32(attribute + 4), 0);
    return true;
}

void BaseFileRecord::MoveTail(uint8_t* record, uint8_t* attribute, uint32_t oldLength, uint32_t newLength) {
    const uint32_t inUse = Get32(record + 0x18);
    const uint32_t tail = uint32_t(attribute - record) + oldLength;
    std::memmove(attribute + newLength, record + tail, inUse - tail);
    const uint32_t newInUse = inUse - oldLength + newLength;
    if (newInUse < inUse) std::memset(record + newInUse, 0, inUse - newInUse);
    Put32(record + 0x18, newInUse);
    // Readers of the attributes that moved follow their headers.
    const int64_t shift = int64_t(newLength) - int64_t(oldLength);
    if (shift != 0) {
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
        RecordOf(entry.reference);
        if (std::find(numbers.begin(), numbers.end(), number) == numbers.end()) numbers.push_back(number);
    }
    return numbers;
}

Attribute* BaseFileRecord::FindAttribute(uint32_t type, uint64_t vcn, const std::u16string& name) {
    if (!hasList_) {
        for (AttributeWalk walk{base_, Get16(base_ + 0x14)}; const uint8_t* header = walk.Current(); walk.Advance()) {
            const uint32_t t = Get32(header);
            if (t < type) continue;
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
    auto record = std::make_unique<BaseFileRecord>(driver_, number, number != kRecordMft);
    Entry& entry = records_[number];
    entry.uses = 1;
    entry.record = std::move(record);
    return entry.record.get();
}

void FileRecordTable::Close(BaseFileRecord* record) {
    if (!record) return;
    auto found = records_.find(record->Number());
    if (found == records_.end() || found->second.record.get() != record) return;
    if (--found->second.uses == 0) records_.erase(found);
}

}  // namespace FsDriver::Ntfs
