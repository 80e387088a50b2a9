// Key recovery from "$EFS" values over a store that knows one thumbprint,
// damaged values refused, the sector vectors, and the platform's ciphers
// against sectors openssl encrypted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "fsdriver/ntfs/efs.h"
#include "fsdriver/ntfs/ntfs_format.h"

using namespace FsDriver::Ntfs;

namespace {

// Twenty bytes each, and 0xA5 and 0x5A are bitwise complements, so the two differ in every byte.
const std::vector<uint8_t> kKnownThumbprint(20, 0xA5);
const std::vector<uint8_t> kOtherThumbprint(20, 0x5A);

// "Decrypts" a blob for the known thumbprint by handing out a prepared
// one; counts the calls.
class FakeStore : public EfsKeyStore {
public:
    std::vector<uint8_t> answer;
    int calls = 0;
    // Compares the whole thumbprint, length included, so one changed byte is enough for a refusal.
    // A refusal returns false and leaves the blob untouched instead of throwing.
    bool DecryptKeyBlob(const uint8_t* thumbprint, uint32_t length, std::vector<uint8_t>& blob) override {
        ++calls;
        if (std::vector<uint8_t>(thumbprint, thumbprint + length) != kKnownThumbprint) return false;
        blob = answer;
        return true;
    }
    std::unique_ptr<EfsSectorCipher> MakeCipher(const EfsKey&) override { return nullptr; }
};

// Lays out a 16-byte header, with the stated key length at 0 and the algorithm at 8, followed by
// the key. The stated length is passed separately from the key so that a test can make the two
// disagree.
std::vector<uint8_t> KeyBlob(uint32_t algorithm, std::vector<uint8_t> key, uint32_t statedLength) {
    std::vector<uint8_t> blob(16, 0);
    Put32(blob.data(), statedLength);
    Put32(blob.data() + 8, algorithm);
    blob.insert(blob.end(), key.begin(), key.end());
    return blob;
}

// One key-list entry: credential of `type` naming `thumbprint`, 8 bytes of
// wrapped key.
std::vector<uint8_t> Entry(uint32_t type, const std::vector<uint8_t>& thumbprint) {
    // Fixed part of 60 bytes: entry header at 0, credential at 16, thumbprint header at 40. The
    // thumbprint and wrapped key are appended after it.
    std::vector<uint8_t> entry(16 + 0x18 + 0x14, 0);
    Put32(entry.data() + 4, 16);                       // credential header
    Put32(entry.data() + 16 + 8, type);
    Put32(entry.data() + 16 + 0x10, 0x18);             // thumbprint header
    // Each offset counts from the start of its own structure: this one from the thumbprint header,
    // so 40 + 0x14 puts the thumbprint at byte 60 of the entry.
    Put32(entry.data() + 16 + 0x18, 0x14);             // thumbprint offset
    Put32(entry.data() + 16 + 0x18 + 4, uint32_t(thumbprint.size()));
    entry.insert(entry.end(), thumbprint.begin(), thumbprint.end());
    Put32(entry.data() + 8, 8);                        // wrapped key length
    // Taken before the wrapped key is appended, so it is where that key will start: 60 + 20 = 80
    // for a 20-byte thumbprint.
    Put32(entry.data() + 12, uint32_t(entry.size()));  // and offset
    entry.insert(entry.end(), 8, 0xEE);
    // The entry's total length, 88 with a 20-byte thumbprint, can only be written once everything
    // is appended.
    Put32(entry.data(), uint32_t(entry.size()));
    return entry;
}

// A 32-bit count, then the entries back to back without padding, so the next entry is found
// through the length the previous one states.
std::vector<uint8_t> List(const std::vector<std::vector<uint8_t>>& entries) {
    std::vector<uint8_t> list(4, 0);
    Put32(list.data(), uint32_t(entries.size()));
    for (const auto& entry : entries) list.insert(list.end(), entry.begin(), entry.end());
    return list;
}

// Builds a whole value: a 0x48-byte header, then the lists that are present. An empty argument
// leaves that list's offset at 0, meaning absent, which is not the same as a list with a count of
// 0.
std::vector<uint8_t> Value(const std::vector<uint8_t>& decryption, const std::vector<uint8_t>& recovery) {
    std::vector<uint8_t> value(0x48, 0);
    Put32(value.data() + 8, 2);
    if (!decryption.empty()) {
        // The size before the insert is the list's offset. With one 88-byte entry here, the
        // recovery list would start at 72 + 4 + 88 = 164.
        Put32(value.data() + 0x40, uint32_t(value.size()));
        value.insert(value.end(), decryption.begin(), decryption.end());
    }
    if (!recovery.empty()) {
        Put32(value.data() + 0x44, uint32_t(value.size()));
        value.insert(value.end(), recovery.begin(), recovery.end());
    }
    Put32(value.data(), uint32_t(value.size()));
    return value;
}

// Turns the thrown error into a code the tests can compare, 0 meaning success. The key is written
// only on success; other exception types pass through and fail the test.
uint32_t RecoverCode(const std::vector<uint8_t>& value, FakeStore& store, EfsKey* key = nullptr) {
    try {
        EfsKey found = RecoverEfsKey(value, store);
        if (key) *key = found;
        return 0;
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
}

TEST(NtfsEfs, KeyFromTheFirstEntryTheStoreDecrypts) {
    FakeStore store;
    const std::vector<uint8_t> key(32, 0x11);
    store.answer = KeyBlob(kEfsAlgorithmAes256, key, 32);
    // Well-formed values only: when no entry can be opened the expected code is access denied,
    // kept apart from the corruption code of the damaged values.
    struct Case {
        const char* name;
        std::vector<uint8_t> value;
        uint32_t code;
    } cases[] = {
        {"known certificate", Value(List({Entry(3, kKnownThumbprint)}), {}), 0},
        {"after an unknown one", Value(List({Entry(3, kOtherThumbprint), Entry(3, kKnownThumbprint)}), {}), 0},
        {"from the recovery list", Value(List({Entry(3, kOtherThumbprint)}), List({Entry(3, kKnownThumbprint)})), 0},
        {"recovery list alone", Value({}, List({Entry(3, kKnownThumbprint)})), 0},
        {"unknown certificate", Value(List({Entry(3, kOtherThumbprint)}), {}), Common::kErrorAccessDenied},
        {"other credential types passed over", Value(List({Entry(1, kKnownThumbprint)}), {}), Common::kErrorAccessDenied},
    };
    for (const Case& c : cases) {
        EfsKey found;
        EXPECT_EQ(RecoverCode(c.value, store, &found), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(found.algorithm, kEfsAlgorithmAes256) << c.name;
            EXPECT_EQ(found.key, key) << c.name;
        }
    }
}

TEST(NtfsEfs, DamagedValuesAreCorrupt) {
    FakeStore store;
    store.answer = KeyBlob(kEfsAlgorithm3Des, std::vector<uint8_t>(24, 1), 24);
    const std::vector<uint8_t> good = Value(List({Entry(3, kKnownThumbprint)}), {});
    // Start of the first entry: the value's header plus the list's count.
    const size_t entry = 0x48 + 4;
    // Each break edits one copy of the good value. The huge count also spoils a thumbprint byte,
    // since otherwise the first entry would yield the key before the walk ran off the end.
    // Credential offset 0xFFFFFFF0 plus 16 wraps to 0 in 32 bits, so a bounds check on a 32-bit
    // sum would miss it. The cut header restates its length as 0x40, so the length field still
    // matches.
    const std::vector<std::function<void(std::vector<uint8_t>&)>> breaks = {
        [](std::vector<uint8_t>& v) { Put32(v.data(), uint32_t(v.size() + 1)); },          // length field
        [](std::vector<uint8_t>& v) { Put32(v.data() + 0x40, 0); },                        // no list
        [](std::vector<uint8_t>& v) { Put32(v.data() + 0x40, uint32_t(v.size())); },       // list past the end
        [&](std::vector<uint8_t>& v) {  // entries past the end, the first one for another certificate
            Put32(v.data() + 0x48, 1000000);
            v[entry + 0x40] ^= 0xFF;
        },
        [&](std::vector<uint8_t>& v) { Put32(v.data() + entry, 0); },                      // entry of length 0
        [&](std::vector<uint8_t>& v) { Put32(v.data() + entry + 4, 0xFFFFFFF0); },         // credential outside
        [&](std::vector<uint8_t>& v) { Put32(v.data() + entry + 8, 0x10000); },            // wrapped key too long
        [&](std::vector<uint8_t>& v) { Put32(v.data() + entry + 16 + 0x18 + 4, 0x7FFFFFFF); },  // thumbprint
        [](std::vector<uint8_t>& v) { v.resize(0x40); Put32(v.data(), 0x40); },            // header cut short
    };
    // The undamaged value must work first, or the failures below could come from something other
    // than the breaks.
    ASSERT_EQ(RecoverCode(good, store), 0u);
    for (size_t i = 0; i < breaks.size(); ++i) {
        std::vector<uint8_t> value = good;
        breaks[i](value);
        EXPECT_EQ(RecoverCode(value, store), Common::kErrorCorrupted) << "break " << i;
    }
    // A decrypted key blob shorter than the key length it states.
    store.answer = KeyBlob(kEfsAlgorithm3Des, std::vector<uint8_t>(8, 1), 24);
    // The value is intact here; the blob has 16 + 8 = 24 bytes, while its stated 24-byte key would
    // need 40.
    EXPECT_EQ(RecoverCode(good, store), Common::kErrorCorrupted);
}

// Both halves of the AES vector get the offset added separately: at 0x200 the first ends in 0x1512
// and the second in 0x8B61. For the DES family only the first 8 bytes are checked, one cipher
// block, and offset 0 shows the bare seed.
TEST(NtfsEfs, SectorVectorsAreTheSeedsPlusTheOffset) {
    uint8_t iv[16];
    EfsSectorIv(kEfsAlgorithmAes256, 0x200, iv);
    EXPECT_EQ(Get64(iv), 0x5816657BE9161312ull + 0x200);
    EXPECT_EQ(Get64(iv + 8), 0x1989ADBE44918961ull + 0x200);
    EfsSectorIv(kEfsAlgorithm3Des, 0x400, iv);
    EXPECT_EQ(Get64(iv), 0x169119629891AD13ull + 0x400);
    EfsSectorIv(kEfsAlgorithmDesx, 0, iv);
    EXPECT_EQ(Get64(iv), 0x169119629891AD13ull);
}

// Like RecoverCode, but for any callable; what the call returns is dropped, so only a thrown error
// gives a nonzero code.
template <class F> uint32_t CodeOf(F call) {
    try {
        call();
        return 0;
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
}

#ifdef _WIN32
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    // Two digits make one byte, "2637" giving 0x26 0x37; an odd last digit would be dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Known answers from `openssl enc -nopad` (CBC, the vector of the sector
// at 0x200): a 32-byte piece of a sector in each cipher EFS reads, and
// the key kinds the store refuses.
TEST(NtfsEfs, StoreCiphersDecryptWhatOpensslEncrypted) {
    // Exactly 32 bytes, two AES blocks or four DES blocks, so no padding is needed and the
    // chaining between blocks is exercised too.
    const std::string plain = "sector text of thirty-two bytes!";
    std::vector<uint8_t> aesKey(32), desKey(24);
    for (size_t k = 0; k < aesKey.size(); ++k) aesKey[k] = uint8_t(k);
    // Runs 1, 8, 15 up to 162, giving three different 8-byte DES keys; equal ones could reduce
    // 3DES to single DES.
    for (size_t k = 0; k < desKey.size(); ++k) desKey[k] = uint8_t((7 * k + 1) % 256);
    struct Case {
        const char* name;
        EfsKey key;
        std::string cipherText;
    } cases[] = {
        {"AES-256", {kEfsAlgorithmAes256, aesKey}, "263025b0581e95840415b6e50b545de11bd994918fdc42d03a672378cb3c0dae"},
        {"3DES", {kEfsAlgorithm3Des, desKey}, "91ff314739401a1fd8dedb378d58d2ab56cb580bb9a4e883995b1a3cdd1e3d11"},
    };
    std::unique_ptr<EfsKeyStore> store = OpenEfsKeyStore();
    for (const Case& c : cases) {
        std::unique_ptr<EfsSectorCipher> cipher = store->MakeCipher(c.key);
        std::vector<uint8_t> sector = FromHex(c.cipherText);
        // Decrypts in place. The offset must be the one whose vector was used for encrypting, or
        // the first block comes out wrong.
        cipher->DecryptSector(0x200, sector.data(), uint32_t(sector.size()));
        EXPECT_EQ(std::string(sector.begin(), sector.end()), plain) << c.name;
    }
    // Single DES and unknown algorithms have no reader.
    for (uint32_t algorithm : {0x6601u, 0x6611u})
        EXPECT_EQ(CodeOf([&] { store->MakeCipher({algorithm, std::vector<uint8_t>(8, 1)}); }), Common::kErrorNotFound)
            << std::hex << algorithm;
}
#else
TEST(NtfsEfs, NoStoreOffWindows) {
    // Opening the store must itself throw; returning a null pointer would give 0.
    EXPECT_EQ(CodeOf([] { (void)OpenEfsKeyStore(); }), Common::kErrorNotSupported);
}
#endif

}  // namespace
