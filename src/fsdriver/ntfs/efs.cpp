// EFS key recovery from the "$EFS" value; the platform supplies the
// certificate store and the ciphers.
#define WZT_SOURCE_ID 0x00F51320

#include "fsdriver/ntfs/efs.h"

#include "common/error.h"
#include "fsdriver/driver.h"
#include "fsdriver/ntfs/ntfs_format.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kCredentialCertificate = 3;
constexpr uint32_t kListEntryMinimum = 16;

// Seeds of the sector initialisation vectors, constants of the format.
constexpr uint64_t kDesFamilySeed = 0x169119629891AD13ull;
constexpr uint64_t kAesSeedLow = 0x5816657BE9161312ull;
constexpr uint64_t kAesSeedHigh = 0x1989ADBE44918961ull;

// Bounded reads of the value: an offset or a length outside it is a
// damaged value.
class EfsValue {
public:
    explicit EfsValue(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t Field(uint64_t at) const {
        Need(at, 4);
        return Get32(bytes_.data() + at);
    }
    const uint8_t* Bytes(uint64_t at, uint64_t length) const {
        Need(at, length);
        return bytes_.data() + at;
    }

private:
    void Need(uint64_t at, uint64_t length) const {
        if (at > bytes_.size() || length > bytes_.size() - at) RaiseFileError(WZT_SITE(1), Common::kErrorCorrupted);
    }
    const std::vector<uint8_t>& bytes_;
};

// The first entry of the key list at `list` that the store decrypts.
bool TryKeyList(const EfsValue& value, uint64_t list, EfsKeyStore& store, EfsKey& key) {
    const uint32_t count = value.Field(list);
    uint64_t entry = list + 4;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t entryLength = value.Field(entry);
        // Every entry moves the walk forward within the value.
        if (entryLength < kListEntryMinimum) RaiseFileError(WZT_SITE(2), Common::kErrorCorrupted);
        value.Bytes(entry, entryLength);
        const uint64_t credential = entry + value.Field(entry + 4);
        const uint32_t encryptedLength = value.Field(entry + 8);
        const uint64_t encrypted = entry + value.Field(entry + 12);
        if (value.Field(credential + 8) == kCredentialCertificate) {
            const uint64_t thumbprintHeader = credential + value.Field(credential + 0x10);
            const uint64_t thumbprint = thumbprintHeader + value.Field(thumbprintHeader);
            const uint32_t thumbprintLength = value.Field(thumbprintHeader + 4);
            const uint8_t* hash = value.Bytes(thumbprint, thumbprintLength);
            const uint8_t* cipher = value.Bytes(encrypted, encryptedLength);
            std::vector<uint8_t> blob(cipher, cipher + encryptedLength);
            if (store.DecryptKeyBlob(hash, thumbprintLength, blob)) {
                // Key length at 0, algorithm at 8, the key from 16.
                if (blob.size() < 16 || blob.size() - 16 < Get32(blob.data()))
                    RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
                key.algorithm = Get32(blob.data() + 8);
                key.key.assign(blob.begin() + 16, blob.begin() + 16 + Get32(blob.data()));
                return true;
            }
        }
        entry += entryLength;
    }
    return false;
}

}  // namespace

EfsKey RecoverEfsKey(const std::vector<uint8_t>& bytes, EfsKeyStore& store) {
    const EfsValue value(bytes);
    const uint32_t length = value.Field(0);
    const uint32_t decryptionList = value.Field(0x40);
    const uint32_t recoveryList = value.Field(0x44);
    if (length != bytes.size() || (decryptionList == 0 && recoveryList == 0) || decryptionList >= length ||
        recoveryList >= length)
        RaiseFileError(WZT_SITE(4), Common::kErrorCorrupted);
    EfsKey key;
    if (decryptionList && TryKeyList(value, decryptionList, store, key)) return key;
    if (recoveryList && TryKeyList(value, recoveryList, store, key)) return key;
    RaiseFileError(WZT_SITE(5), Common::kErrorAccessDenied);
}

void EfsSectorIv(uint32_t algorithm, uint64_t streamOffset, uint8_t iv[16]) {
    const bool aes = algorithm == kEfsAlgorithmAes256;
    Put64(iv, (aes ? kAesSeedLow : kDesFamilySeed) + streamOffset);
    // The DES family's seed is 8 bytes; its upper half is zero.
    Put64(iv + 8, aes ? kAesSeedHigh + streamOffset : streamOffset);
}

}  // namespace FsDriver::Ntfs
