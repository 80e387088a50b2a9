/*
 * Fills an AgentSettings record in one pass, setting defaults first and then replacing them with
 * registry values that pass their checks. Ports are read through ReadAgentDword, which asks the
 * policy key before the normal one, while the encryption options come from two policy keys of
 * their own. The agent's name and the path of the certificate key come from the message catalog,
 * and the system description from GetVersionExA. The order inside Load matters, because the client
 * UDP port is compared with the server UDP port already read.
 */
#include "config/settings/agent_settings.h"

#include <windows.h>

#include <vector>

#include "common/log_text.h"
#include "common/message_catalog.h"
#include "windows/registry_location.h"

const char kAgentMulticastIpv4[] = "239.255.73.77";
const char kAgentMulticastIpv6[] = "ff05::4d49";

namespace {

// The view the 32-bit program reads, also from the 64-bit build.
#ifdef _WIN64
constexpr REGSAM kDefaultView = KEY_WOW64_32KEY;
#else
// A 32-bit process gets the 32-bit view without a flag, so nothing is added to the access mask.
constexpr REGSAM kDefaultView = 0;
#endif

constexpr uint32_t kMsgAgentName = 3206;          // "CorvaneAgent"
constexpr uint32_t kMsgServerEncryptionKey = 2188;
// One above the highest port number; checks use "less than", so 65535 passes and 65536 does not.
constexpr uint32_t kPortLimit = 65536;

// A missing catalog entry becomes an empty text. Units are copied one to one, as wchar_t has 16
// bits on Windows.
std::wstring CatalogText(uint32_t entry) {
    const char16_t* text = Common::MessageText(entry);
    return text ? std::wstring(text, text + std::char_traits<char16_t>::length(text)) : std::wstring();
}

std::wstring Widen(const char* text) {
    std::wstring wide;
    for (const char* p = text; *p; ++p) wide.push_back(wchar_t(uint8_t(*p)));
    return wide;
}

// A 4-byte REG_DWORD of the open key, or false.
bool QueryDword(HKEY key, const char* name, uint32_t& out) {
    DWORD type = 0;
    DWORD value = 0;
    // Goes in as the buffer's capacity and comes back as the stored size, so the test below can
    // refuse data of another length. `out` changes only on success.
    DWORD size = 4;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != 4)
        return false;
    out = value;
    return true;
}

// 0, 1 and 2 are taken; anything else keeps the default and is logged.
void TakeChecked(HKEY key, const char* name, uint32_t& field, const char* warning) {
    uint32_t value = 0;
    // A missing value or one of another type keeps the default silently; only a real DWORD out of
    // range, such as 3, is logged.
    if (!QueryDword(key, name, value)) return;
    if (value <= 2) {
        field = value;
        return;
    }
    Common::LogTextA(Common::kLogWarning, 3, 0x30002, warning);
}

const char kEncryptionWarning[] = "Registry: EncryptionConfig is wrong value. Set default value.";
const char kAuthenticationWarning[] = "Registry: AgentAuthMode is wrong value. Set default value.";

// The two keys are independent: if one cannot be opened, its fields keep their defaults. Both hold
// a value named "CertificateAuthentication", which goes to the client field from one and to the
// server field from the other.
void LoadSecurity(AgentSecurity& security) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Corvane\\Encryption\\Client", 0, KEY_QUERY_VALUE | kDefaultView,
                      &key) == ERROR_SUCCESS) {
        TakeChecked(key, "ClientEncryption", security.clientEncryption, kEncryptionWarning);
        TakeChecked(key, "CertificateAuthentication", security.clientAuthentication, kAuthenticationWarning);
        uint32_t trust = 0;
        // Any nonzero number is stored as 1, and a stored 0 overrides the default as well.
        if (QueryDword(key, "TrustSelfSigned", trust)) security.trustSelfSigned = trust != 0;
        RegCloseKey(key);
    }
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies\\Corvane\\Encryption\\Server", 0, KEY_QUERY_VALUE | kDefaultView,
                      &key) == ERROR_SUCCESS) {
        TakeChecked(key, "ServerEncryption", security.serverEncryption, kEncryptionWarning);
        TakeChecked(key, "CertificateAuthentication", security.serverAuthentication, kAuthenticationWarning);
        RegCloseKey(key);
    }
}

std::wstring CertificateSelection() {
    const std::wstring path = CatalogText(kMsgServerEncryptionKey);
    HKEY key;
    // An empty path must stop here, because opening an empty subkey name would succeed with
    // HKEY_LOCAL_MACHINE itself.
    if (path.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | kDefaultView, &key) != ERROR_SUCCESS)
        return std::wstring();
    DWORD type = 0;
    DWORD size = 0;
    std::wstring text;
    // Without a buffer this call only reports type and size, which the allocation below needs.
    const LONG rc = RegQueryValueExW(key, L"UseCertificate", nullptr, &type, nullptr, &size);
    if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type == REG_SZ) {
        // The extra unit covers an odd byte count, so 7 bytes get 4 units, and keeps the buffer
        // non-empty for size 0. If the value grows between the two queries, the second one fails
        // and the text stays empty.
        std::vector<wchar_t> buffer(size / 2 + 1, L'\0');
        DWORD got = size;
        if (RegQueryValueExW(key, L"UseCertificate", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) ==
            ERROR_SUCCESS)
            text.assign(buffer.data(), got / 2);   // a stored NUL stays part of the text
    }
    RegCloseKey(key);
    return text;
}

void DescribeSystem(uint8_t& family, uint8_t& kind, uint8_t& version) {
    family = 2;
    kind = 0;
    version = 0;
    OSVERSIONINFOEXA info = {};
    // The basic structure size is used first because old systems reject the extended one.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return;
    if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        kind = 1;
        // Windows 98 reports 4.10, which gives 4 * 10 + 10 / 10 = 41. The NT branch adds the minor
        // number undivided, so 5.1 gives 51.
        version = uint8_t(info.dwMajorVersion * 10 + info.dwMinorVersion / 10);
        return;
    }
    if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
    kind = 2;
    version = uint8_t(info.dwMajorVersion * 10 + info.dwMinorVersion);
    // Asks again with the extended size to get product type and suite mask. If that is refused,
    // the kind stays 2.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&info))) return;
    if (info.wProductType == VER_NT_WORKSTATION && (info.wSuiteMask & VER_SUITE_PERSONAL)) kind = 4;
    if (info.wProductType == VER_NT_DOMAIN_CONTROLLER || info.wProductType == VER_NT_SERVER) kind = 3;
}

}  // namespace

bool ReadAgentDword(const char* name, uint32_t& out) {
    const std::wstring value = Widen(name);
    for (const wchar_t* path : {L"SOFTWARE\\Policies\\Corvane\\Agent", L"SOFTWARE\\Corvane\\Agent"}) {
        Common::RegistryLocation place(HKEY_LOCAL_MACHINE);
        DWORD type = 0;
        // Only presence is tested, not type. A value under the policy key therefore ends the
        // search even when it reads as 0, and the normal key is not consulted.
        if (!place.QueryValue(path, value, nullptr, &type)) continue;
        out = place.ReadDword(path, value, 0);   // 0 when not 4 bytes
        return true;
    }
    return false;
}

void AgentSettings::Load(bool withMulticastGroups) {
    serverTcpPort = 9876;
    serverUdpPort = 0;
    clientUdpPort = 0;
    multicastGroups.clear();
    if (withMulticastGroups) {
        for (auto group : {Common::HostAddress(kAgentMulticastIpv4, Common::kFamilyInet),
                           Common::HostAddress(kAgentMulticastIpv6, Common::kFamilyInet6)}) {
            group.address.prefixLength = 32;
            if (group.address.length != 0) multicastGroups.push_back(group);
        }
    }
    // Reset before LoadSecurity, which leaves fields alone when a value is absent; otherwise a
    // second Load would keep old values.
    security = AgentSecurity();
    Common::GetComputerFullName(computerName);
    const char* name = Common::MessageTextA(kMsgAgentName);
    agentName = name ? name : "";

    uint32_t value = 0;
    if (ReadAgentDword("ServerTCPPort", value) && value < kPortLimit) serverTcpPort = value;
    if (ReadAgentDword("ServerUDPPort", value) && (value < kPortLimit || value == 0xFFFFFFFF)) serverUdpPort = value;
    // Needs the final serverUdpPort. With the server on 5000, a client value of 5000 is refused
    // and 5001 taken; 0 is accepted even when the server port is 0 too.
    if (ReadAgentDword("ClientUDPPort", value) &&
        ((value < kPortLimit && value != serverUdpPort) || value == 0 || value == 0xFFFFFFFF))
        clientUdpPort = value;

    LoadSecurity(security);
    certificateSelection = CertificateSelection();
    DescribeSystem(systemFamily, systemKind, systemVersion);
}
