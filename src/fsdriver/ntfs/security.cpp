// Reading the NTFS security descriptor store.
#define WZT_SOURCE_ID 0x00F51307

#include "fsdriver/ntfs/security.h"

#include "fsdriver/ntfs/attribute.h"
#include "fsdriver/ntfs/ntfs_driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kSdsHeader = 20;
// No descriptor of a valid store comes near this size.
constexpr uint32_t kMaxDescriptor = 0x10000;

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
