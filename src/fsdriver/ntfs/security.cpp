// Reading and adding to the NTFS security descriptor store.
#define WZT_SOURCE_ID 0x00F51307

#include "fsdriver/ntfs/security.h"

#include <algorithm>
#include <cstring>

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kSdsHeader = 20;
// No descriptor of a valid store comes near this size.
constexpr uint32_t kMaxDescriptor = 0x10000;
// "$SDS" is kept in blocks of 256 KiB, each followed by its mirror copy.
constexpr uint64_t kSdsBlock = 0x40000;
constexpr uint32_t kSdsAlignment = 16;
constexpr uint64_t kSdsGrowth = 0x10000;
// Index entries: 16-byte header, key, the 20-byte "$SDS" header as data;
// the hash index closes its 48-byte entries with 4 zero bytes.
constexpr uint32_t kIdEntryLength = 40;
constexpr uint32_t kHashEntryLength = 48;

std::vector<uint8_t> IndexEntry(uint32_t length, const uint8_t* key, uint32_t keyLength, const uint8_t* data) {
    std::vector<uint8_t> entry(length, 0);
    Put16(entry.data(), uint16_t(16 + keyLength));   // data offset
    Put16(entry.data() + 2, uint16_t(kSdsHeader));   // data length
    Put16(entry.data() + 8, uint16_t(length));
    Put16(entry.data() + 10, uint16_t(keyLength));
    std::memcpy(entry.data() + 16, key, keyLength);
    std::memcpy(entry.data() + 16 + keyLength, data, kSdsHeader);
    return entry;
}

}  // namespace

uint32_t SecurityHash(const uint8_t* descriptor, uint32_t length) {
    uint32_t hash = 0;
    for (uint32_t i = 0; i + 4 <= length; i += 4) hash = ((hash << 3) | (hash >> 29)) + Get32(descriptor + i);
    return hash;
}

SecurityStore::SecurityStore(NTFSDriver& driver) : driver_(driver), record_(driver.GetFileRecordTable(), kRecordSecure) {
    stream_ = record_->FindAttribute(kAttrData, 0, u"$SDS");
    if (!stream_) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    byId_ = std::make_unique<Index>(driver_, *record_, u"$SII", IndexKind::kSecurityId, nullptr);
    byHash_ = std::make_unique<Index>(driver_, *record_, u"$SDH", IndexKind::kSecurityHash, nullptr);
    IndexCursor cursor(*byId_);
    while (cursor.Next()) {
        const uint32_t id = Get32(cursor.Key());
        if (id >= nextId_) nextId_ = id + 1;
        const uint8_t* entry = cursor.Entry();
        if (Get16(entry + 2) >= kSdsHeader) {
            const uint8_t* header = entry + Get16(entry);
            indexedEnd_ = std::max(indexedEnd_, Get64(header + 8) + Get32(header + 16));
        }
    }
}

SecurityStore::~SecurityStore() = default;

std::vector<uint8_t> SecurityStore::GetDescriptor(uint32_t id) {
    uint8_t key[4];
    Put32(key, id);
    IndexCursor cursor(*byId_);
    if (!byId_->Find(key, 4, cursor)) RaiseFileError(WZT_SITE(2), Common::kErrorNotFound);
    const uint8_t* entry = cursor.Entry();
    const uint32_t dataOffset = Get16(entry);
    const uint32_t dataLength = Get16(entry + 2);
    // The index checked that the data lies inside the entry.
    if (dataLength < kSdsHeader) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    const uint8_t* data = entry + dataOffset;
    const uint64_t offset = Get64(data + 8);
    const uint32_t length = Get32(data + 16);
    if (length < kSdsHeader || length - kSdsHeader > kMaxDescriptor) RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    std::vector<uint8_t> descriptor(length - kSdsHeader);
    if (!descriptor.empty() && stream_->Read(offset + kSdsHeader, uint32_t(descriptor.size()), descriptor.data()) != descriptor.size())
        RaiseFileError(WZT_SITE(5), Common::kErrorCorrupted);
    return descriptor;
}

uint32_t SecurityStore::FindEqual(const uint8_t* descriptor, uint32_t length, uint32_t hash) {
    uint8_t key[8];
    Put32(key, hash);
    Put32(key + 4, 0);
    IndexCursor cursor(*byHash_);
    std::vector<uint8_t> stored(kSdsHeader + size_t(length));
    for (bool more = byHash_->LowerBound(key, 8, cursor); more && Get32(cursor.Key()) == hash; more = cursor.Next()) {
        const uint8_t* entry = cursor.Entry();
        if (Get16(entry + 2) < kSdsHeader) RaiseFileError(WZT_SITE(6), Common::kErrorCorrupted);
        const uint8_t* header = entry + Get16(entry);
        if (Get32(header + 16) != kSdsHeader + length) continue;
        if (stream_->Read(Get64(header + 8), uint32_t(stored.size()), stored.data()) != stored.size() ||
            std::memcmp(stored.data(), header, kSdsHeader) != 0)
            RaiseFileError(WZT_SITE(7), Common::kErrorCorrupted);
        if (std::memcmp(stored.data() + kSdsHeader, descriptor, length) == 0) return Get32(header + 4);
    }
    return 0;
}

std::vector<uint8_t> SecurityStore::AppendEntry(const uint8_t* descriptor, uint32_t length, uint32_t hash,
                                                uint32_t id) {
    const uint64_t total = kSdsHeader + uint64_t(length);
    // Each copy of the last entry is followed, inside the stream, by zeros
    // up to the next 16-byte boundary and a zero header: readers walk the
    // mirror block, whose end is the stream's end, header by header and
    // must find where it stops.
    const uint64_t stored = (total + kSdsAlignment - 1) / kSdsAlignment * kSdsAlignment + kSdsHeader;
    // The data of the current primary block ends where the stream ends,
    // less the mirror block's length when the stream ends inside a mirror,
    // less the closing zero header when the stream carries one.
    uint64_t end = stream_->GetSize() & 0xFFFFFFFFu & ~kSdsBlock;
    if (end >= kSdsHeader && end % kSdsAlignment == kSdsHeader % kSdsAlignment &&
        indexedEnd_ <= (stream_->GetSize() & ~kSdsBlock) - kSdsHeader) {
        uint8_t tail[kSdsHeader];
        const uint64_t at = (stream_->GetSize() & ~kSdsBlock) - kSdsHeader;
        if (stream_->Read(at, kSdsHeader, tail) != kSdsHeader) RaiseFileError(WZT_SITE(12), Common::kErrorCorrupted);
        if (std::all_of(tail, tail + kSdsHeader, [](uint8_t b) { return b == 0; })) end -= kSdsHeader;
    }
    uint64_t offset = (end + kSdsAlignment - 1) / kSdsAlignment * kSdsAlignment;
    uint64_t fillEnd = offset;
    // An entry and its closing header must fit in its block; else it
    // opens the next primary block.
    if (offset % kSdsBlock + stored > kSdsBlock) {
        offset = offset / kSdsBlock * kSdsBlock + 2 * kSdsBlock;
        fillEnd = offset - kSdsBlock;
    }
    std::vector<uint8_t> entry(stored, 0);
    Put32(entry.data(), hash);
    Put32(entry.data() + 4, id);
    Put64(entry.data() + 8, offset);
    Put32(entry.data() + 16, uint32_t(total));
    std::memcpy(entry.data() + kSdsHeader, descriptor, length);
    // The stream takes clusters 64 KiB at a time (never past the mirror
    // block's end): growth by single clusters between the index blocks
    // taken meanwhile would spread it over more runs than its record holds.
    const uint64_t size = offset + stored + kSdsBlock;
    if (auto* nonresident = dynamic_cast<NonresAttribute*>(stream_)) {
        const uint64_t pairEnd = offset / (2 * kSdsBlock) * (2 * kSdsBlock) + 2 * kSdsBlock;
        nonresident->Extend(size, std::min(pairEnd, (size + kSdsGrowth - 1) / kSdsGrowth * kSdsGrowth));
    } else {
        stream_->SetSize(size);
    }
    for (const uint64_t copy : {uint64_t(0), kSdsBlock}) {
        for (uint64_t at = end; at < fillEnd;) {
            const uint32_t zeros = uint32_t(std::min<uint64_t>(fillEnd - at, 0x10000));
            if (stream_->Write(at + copy, zeros, nullptr) != zeros) RaiseFileError(WZT_SITE(8), Common::kErrorWriteFailed);
            at += zeros;
        }
        if (stream_->Write(offset + copy, uint32_t(stored), entry.data()) != stored)
            RaiseFileError(WZT_SITE(9), Common::kErrorWriteFailed);
    }
    indexedEnd_ = std::max(indexedEnd_, offset + total);
    entry.resize(kSdsHeader);
    return entry;
}

uint32_t SecurityStore::FindOrAdd(const uint8_t* descriptor, uint32_t length) {
    if (!descriptor || length == 0) return 0;
    // Longer descriptors could never be read back.
    if (length > kMaxDescriptor) RaiseFileError(WZT_SITE(10), Common::kErrorNotSupported);
    const uint32_t hash = SecurityHash(descriptor, length);
    if (const uint32_t id = FindEqual(descriptor, length, hash)) return id;
    driver_.CheckLogBeforeChange();
    // Both index entries must find room before "$SDS" takes the
    // descriptor (their data is only known after, but not their length).
    uint8_t idKey[4];
    uint8_t hashKey[8];
    Put32(idKey, nextId_);
    Put32(hashKey, hash);
    Put32(hashKey + 4, nextId_);
    const uint8_t unknown[kSdsHeader] = {};
    if (!byId_->HasRoomFor(IndexEntry(kIdEntryLength, idKey, 4, unknown).data()) ||
        !byHash_->HasRoomFor(IndexEntry(kHashEntryLength, hashKey, 8, unknown).data()))
        RaiseFileError(WZT_SITE(11), Common::kErrorDiskFull);
    const uint32_t id = nextId_++;
    const std::vector<uint8_t> header = AppendEntry(descriptor, length, hash, id);
    IndexCursor byId(*byId_);
    byId_->Insert(IndexEntry(kIdEntryLength, idKey, 4, header.data()).data(), &byId);
    try {
        byHash_->Insert(IndexEntry(kHashEntryLength, hashKey, 8, header.data()).data());
    } catch (...) {
        // Each id is in both indexes or in neither; the "$SDS" entry stays
        // unreferenced.  (A hash entry already on its way to the disk
        // stays, and with it the id.)
        if (!byHash_->ChangeWritten()) byId_->RemoveEntry(byId);
        throw;
    }
    return id;
}

std::vector<uint8_t> DefaultSecurityDescriptor() {
    std::vector<uint8_t> sd(100, 0);
    sd[0] = 1;
    Put16(sd.data() + 2, 0x8004);
    Put32(sd.data() + 4, 20);    // owner
    Put32(sd.data() + 8, 36);    // group
    Put32(sd.data() + 16, 48);   // DACL
    // S-1-5-32-544 (Administrators), S-1-5-18 (Local System).
    const uint8_t administrators[16] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
    const uint8_t system[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    std::copy(administrators, administrators + 16, sd.begin() + 20);
    std::copy(system, system + 12, sd.begin() + 36);
    uint8_t* acl = sd.data() + 48;
    acl[0] = 2;
    Put16(acl + 2, 52);
    Put16(acl + 4, 2);
    uint8_t* ace = acl + 8;
    Put16(ace + 2, 20);
    Put32(ace + 4, 0x001F01FF);
    std::copy(system, system + 12, ace + 8);
    ace += 20;
    Put16(ace + 2, 24);
    Put32(ace + 4, 0x001F01FF);
    std::copy(administrators, administrators + 16, ace + 8);
    return sd;
}

}  // namespace FsDriver::Ntfs
