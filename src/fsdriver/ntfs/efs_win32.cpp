// The EFS key store over the Windows CryptoAPI: the certificate functions
// of crypt32 (loaded on first use, looked up by name) and the key and
// cipher functions of advapi32.
#define WZT_SOURCE_ID 0x00F51322

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "fsdriver/driver.h"
#include "fsdriver/ntfs/efs.h"

namespace FsDriver::Ntfs {

namespace {

constexpr uint32_t kErrorDecipherFailed = 0x4001B;

using OpenSystemStoreA = HCERTSTORE(WINAPI*)(HCRYPTPROV_LEGACY, LPCSTR);
using FindCertificateInStore = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, DWORD, DWORD, DWORD, const void*, PCCERT_CONTEXT);
using AcquireCertificatePrivateKey = BOOL(WINAPI*)(PCCERT_CONTEXT, DWORD, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE*,
                                                   DWORD*, BOOL*);
using FreeCertificateContext = BOOL(WINAPI*)(PCCERT_CONTEXT);
using CloseStore = BOOL(WINAPI*)(HCERTSTORE, DWORD);

// The private key of a provider for the key pair kind its
// certificate names.  Some providers record a kind that is
// neither of the two key pairs a container holds; the exchange pair, which
// EFS keys are, is then asked for.
bool UserKey(HCRYPTPROV provider, DWORD keyKind, HCRYPTKEY& key) {
    if (CryptGetUserKey(provider, keyKind, &key)) return true;
    if (keyKind == AT_KEYEXCHANGE || keyKind == AT_SIGNATURE) return false;
    return CryptGetUserKey(provider, AT_KEYEXCHANGE, &key) != FALSE;
}

class CryptoSectorCipher : public EfsSectorCipher {
public:
    CryptoSectorCipher(HCRYPTPROV provider, HCRYPTKEY key, uint32_t algorithm)
        : provider_(provider), key_(key), algorithm_(algorithm) {}
    ~CryptoSectorCipher() override {
        CryptDestroyKey(key_);
        CryptReleaseContext(provider_, 0);
    }

    void DecryptSector(uint64_t streamOffset, uint8_t* sector, uint32_t size) override {
        uint8_t iv[16];
        EfsSectorIv(algorithm_, streamOffset, iv);
        if (!CryptSetKeyParam(key_, KP_IV, iv, 0)) RaiseFileError(WZT_SITE(1), Common::kErrorAccessDenied);
        // Sectors carry no padding: decrypted as a final block, one whose
        // plain text happens to end like padding (a last byte 0x01, say)
        // would be cut short.  Each sector starts a chain of its own, as
        // setting the vector restarts it.
        DWORD length = size;
        SetLastError(0);
        if (!CryptDecrypt(key_, 0, FALSE, 0, sector, &length)) {
            const DWORD error = GetLastError();
            if (error != 0 && error != DWORD(NTE_BAD_DATA)) RaiseFileError(WZT_SITE(2), kErrorDecipherFailed);
        }
        if (length != size) RaiseFileError(WZT_SITE(3), Common::kErrorCorrupted);
    }

private:
    HCRYPTPROV provider_;
    HCRYPTKEY key_;
    uint32_t algorithm_;
};

class CryptoKeyStore : public EfsKeyStore {
public:
    explicit CryptoKeyStore(HMODULE crypt32) : crypt32_(crypt32) {}
    ~CryptoKeyStore() override {
        if (store_) {
            if (auto close = Function<CloseStore>("CertCloseStore")) close(store_, 0);
        }
        FreeLibrary(crypt32_);
    }

    bool DecryptKeyBlob(const uint8_t* thumbprint, uint32_t thumbprintLength, std::vector<uint8_t>& blob) override {
        if (!store_) {
            auto open = Function<OpenSystemStoreA>("CertOpenSystemStoreA");
            if (!open) return false;
            store_ = open(0, "MY");
            if (!store_) return false;
        }
        auto find = Function<FindCertificateInStore>("CertFindCertificateInStore");
        auto acquire = Function<AcquireCertificatePrivateKey>("CryptAcquireCertificatePrivateKey");
        auto release = Function<FreeCertificateContext>("CertFreeCertificateContext");
        if (!find || !acquire || !release) return false;
        CRYPT_HASH_BLOB hash{thumbprintLength, const_cast<BYTE*>(thumbprint)};
        PCCERT_CONTEXT certificate = find(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash,
                                          nullptr);
        if (!certificate) return false;
        bool decrypted = false;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
        DWORD keyKind = 0;
        BOOL mustRelease = FALSE;
        if (acquire(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &provider, &keyKind, &mustRelease)) {
            HCRYPTKEY key = 0;
            if (UserKey(provider, keyKind, key)) {
                DWORD length = DWORD(blob.size());
                if (CryptDecrypt(key, 0, TRUE, 0, blob.data(), &length) && length <= blob.size()) {
                    blob.resize(length);
                    decrypted = true;
                }
                CryptDestroyKey(key);
            }
            if (mustRelease) CryptReleaseContext(provider, 0);
        }
        release(certificate);
        return decrypted;
    }

    std::unique_ptr<EfsSectorCipher> MakeCipher(const EfsKey& fek) override {
        DWORD type;
        if (fek.algorithm == kEfsAlgorithm3Des || fek.algorithm == kEfsAlgorithmDesx) type = PROV_RSA_FULL;
        else if (fek.algorithm == kEfsAlgorithmAes256) type = PROV_RSA_AES;
        else RaiseFileError(WZT_SITE(4), Common::kErrorNotFound);
        HCRYPTPROV provider = 0;
        if (!CryptAcquireContextA(&provider, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT))
            RaiseFileError(WZT_SITE(5), Common::kErrorNotFound);
        // A plain-text key blob: type 8, version 2, the algorithm, the
        // key length and the key.
        std::vector<uint8_t> blob(12 + fek.key.size(), 0);
        blob[0] = PLAINTEXTKEYBLOB;
        blob[1] = CUR_BLOB_VERSION;
        const uint32_t fields[2] = {fek.algorithm, uint32_t(fek.key.size())};
        std::memcpy(blob.data() + 4, fields, sizeof fields);
        if (!fek.key.empty()) std::memcpy(blob.data() + 12, fek.key.data(), fek.key.size());
        HCRYPTKEY key = 0;
        if (!CryptImportKey(provider, blob.data(), DWORD(blob.size()), 0, 0, &key)) {
            CryptReleaseContext(provider, 0);
            RaiseFileError(WZT_SITE(6), Common::kErrorAccessDenied);
        }
        return std::make_unique<CryptoSectorCipher>(provider, key, fek.algorithm);
    }

private:
    template <class F> F Function(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(crypt32_, name)));
    }
    HMODULE crypt32_;
    HCERTSTORE store_ = nullptr;
};

}  // namespace

std::unique_ptr<EfsKeyStore> OpenEfsKeyStore() {
    HMODULE crypt32 = LoadLibraryA("crypt32.dll");
    if (!crypt32) RaiseFileError(WZT_SITE(7), Common::kErrorNotSupported);
    return std::make_unique<CryptoKeyStore>(crypt32);
}

}  // namespace FsDriver::Ntfs
