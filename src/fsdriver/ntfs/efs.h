// EFS: recovering a file's encryption key (FEK) from its "$EFS" value with
// the user's certificates, and decrypting its sectors with that key.  The
// value's layout follows the public descriptions of the EFS metadata (key
// lists of data-decryption and data-recovery entries, each holding a
// credential and the FEK encrypted with that credential's public key).
// The certificate store and the ciphers are the platform's: Windows has
// them (efs_win32.cpp); elsewhere opening the store raises 0x4000E.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace FsDriver::Ntfs {

// The "$EFS" attribute: type and the largest value read.
constexpr uint32_t kEfsAttributeType = 0x100;
constexpr uint64_t kEfsValueLimit = 0x40000;

// Algorithm identifiers of the FEK.
constexpr uint32_t kEfsAlgorithm3Des = 0x6603;
constexpr uint32_t kEfsAlgorithmDesx = 0x6604;
constexpr uint32_t kEfsAlgorithmAes256 = 0x6610;

struct EfsKey {
    uint32_t algorithm = 0;
    std::vector<uint8_t> key;
};

// Decrypts the sectors of one stream under one FEK.
class EfsSectorCipher {
public:
    virtual ~EfsSectorCipher() = default;
    // Decrypts one sector in place; `streamOffset` is its byte offset in
    // the stream, from which its initialisation vector is made.  Raises
    // 0x40014 when the vector cannot be set, 0x4001B when decryption
    // fails, 0x4000D when it yields another length.
    virtual void DecryptSector(uint64_t streamOffset, uint8_t* sector, uint32_t size) = 0;
};

// The current user's certificates and private keys.
class EfsKeyStore {
public:
    virtual ~EfsKeyStore() = default;
    // Decrypts `blob` (an encrypted FEK, in place) with the private key of
    // the user's certificate whose SHA-1 thumbprint is given; false when
    // there is no such certificate or key or decryption fails.
    virtual bool DecryptKeyBlob(const uint8_t* thumbprint, uint32_t thumbprintLength, std::vector<uint8_t>& blob) = 0;
    // A cipher for the key: 0x40011 for an algorithm other than 3DES, DESX
    // or AES-256 or when no provider serves it, 0x40014 when the key
    // cannot be imported.
    virtual std::unique_ptr<EfsSectorCipher> MakeCipher(const EfsKey& key) = 0;
};

// Opens the user's key store; raises 0x4000E where the platform has none.
std::unique_ptr<EfsKeyStore> OpenEfsKeyStore();

// The FEK of a file from its whole "$EFS" value: the data-decryption
// entries first, then the recovery entries; the first entry of a
// certificate credential that the store can decrypt decides.  Raises
// 0x4000D for a malformed value (lengths, offsets outside it, a decrypted
// key shorter than it says), 0x40014 when no entry can be decrypted.
EfsKey RecoverEfsKey(const std::vector<uint8_t>& value, EfsKeyStore& store);

// The initialisation vector of the sector at `streamOffset`: the
// algorithm's fixed seed as two little-endian 64-bit numbers, each plus
// the offset (16 bytes; the DES family uses the first 8).
void EfsSectorIv(uint32_t algorithm, uint64_t streamOffset, uint8_t iv[16]);

}  // namespace FsDriver::Ntfs
