// Test helper for encrypted NTFS files under Wine: puts the certificate and
// private key of a PKCS #12 file into the current user's "MY" store, the
// key as an exchange key (with --recorded-kind: as the import recorded it,
// which under Wine is neither key pair), and prints the key pair kind
// that the store then hands out for the certificate.  Not part of the
// product.
//
//   efs_keys PFX PASSWORD [--recorded-kind]
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "--recorded-kind") == 0)) {
        std::fprintf(stderr, "usage: efs_keys PFX PASSWORD [--recorded-kind]\n");
        return 1;
    }
    const bool keepRecorded = argc == 4;
    FILE* file = std::fopen(argv[1], "rb");
    if (!file) return 1;
    std::vector<BYTE> bytes;
    for (int c; (c = std::fgetc(file)) != EOF;) bytes.push_back(BYTE(c));
    std::fclose(file);
    const std::wstring password(argv[2], argv[2] + std::strlen(argv[2]));
    CRYPT_DATA_BLOB pfx{DWORD(bytes.size()), bytes.data()};
    HCERTSTORE imported = PFXImportCertStore(&pfx, password.c_str(), CRYPT_USER_KEYSET);
    if (!imported) {
        std::fprintf(stderr, "PFXImportCertStore: %lu\n", GetLastError());
        return 2;
    }
    HCERTSTORE my = CertOpenSystemStoreA(0, "MY");
    if (!my) return 2;
    int added = 0;
    for (PCCERT_CONTEXT certificate = nullptr; (certificate = CertEnumCertificatesInStore(imported, certificate));) {
        DWORD size = 0;
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) continue;
        std::vector<BYTE> info(size);
        if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &size)) continue;
        auto* provider = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
        if (!keepRecorded) provider->dwKeySpec = AT_KEYEXCHANGE;
        if (!CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, provider) ||
            !CertAddCertificateContextToStore(my, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            std::fprintf(stderr, "adding the certificate: %lu\n", GetLastError());
            return 2;
        }
        ++added;
    }
    CertCloseStore(imported, 0);
    // What a reader of the store is given for the certificate.
    for (PCCERT_CONTEXT certificate = nullptr; (certificate = CertEnumCertificatesInStore(my, certificate));) {
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
        DWORD keyKind = 0;
        BOOL release = FALSE;
        if (CryptAcquireCertificatePrivateKey(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr, &provider, &keyKind,
                                              &release)) {
            std::printf("key kind %lu\n", keyKind);
            if (release) CryptReleaseContext(provider, 0);
        }
    }
    CertCloseStore(my, 0);
    std::printf("added %d\n", added);
    return added ? 0 : 3;
}
