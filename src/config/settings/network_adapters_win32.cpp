#include "config/settings/network_adapters.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/error.h"
#include "common/shared_library.h"

namespace {

using GetAdaptersInfoFunction = DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using GetPerAdapterInfoFunction = DWORD(WINAPI*)(ULONG, PIP_PER_ADAPTER_INFO, PULONG);

// The IP helper library of the system folder.  A bare name would let the
// search order pick up a library of that name planted beside the program or
// in the current folder; the full path leaves only the system's own.  Under
// a 32-bit program on a 64-bit system the system folder is redirected to the
// 32-bit one, which is the library such a program needs.
std::unique_ptr<Common::SharedLibrary> LoadHelperLibrary() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    std::u16string path(reinterpret_cast<const char16_t*>(folder), length);
    if (path.back() != u'\\') path += u'\\';
    path += u"iphlpapi.dll";
    try {
        return Common::SharedLibrary::Load(path);
    } catch (const Common::Error&) {
        return nullptr;   // no helper library: no adapters to report
    }
}

// A buffer of the size the first call (with none) asked for; null when the
// call reported anything but a too-small buffer or the memory is not there.
template <typename Query>
std::unique_ptr<uint8_t[]> SizedBuffer(Query query) {
    ULONG size = 0;
    if (query(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return nullptr;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (buffer && query(buffer.get(), &size) != ERROR_SUCCESS) buffer.reset();
    return buffer;
}

std::string HardwareAddress(const IP_ADAPTER_INFO& adapter) {
    std::string text;
    const UINT length = adapter.AddressLength < MAX_ADAPTER_ADDRESS_LENGTH ? adapter.AddressLength
                                                                           : MAX_ADAPTER_ADDRESS_LENGTH;
    for (UINT i = 0; i < length; ++i) {
        char part[8];
        std::snprintf(part, sizeof part, "%s%02X", i == 0 ? "" : ":", unsigned(adapter.Address[i]));
        text += part;
    }
    return text;
}

std::string Text(const IP_ADDRESS_STRING& address) {
    return std::string(address.String, strnlen(address.String, sizeof address.String));
}

// The address texts of a list; the first entry is always taken, even when
// it is empty.
void AppendAddresses(const IP_ADDR_STRING& first, std::vector<std::string>& out) {
    for (const IP_ADDR_STRING* entry = &first; entry; entry = entry->Next) out.push_back(Text(entry->IpAddress));
}

}  // namespace

void GetNetworkAdapters(std::vector<Builder::NetworkAdapterSettings>& adapters) {
    adapters.clear();
    const std::unique_ptr<Common::SharedLibrary> library = LoadHelperLibrary();
    if (!library) return;
    const auto perAdapterInfo = reinterpret_cast<GetPerAdapterInfoFunction>(library->GetSymbol("GetPerAdapterInfo"));
    const auto adaptersInfo = reinterpret_cast<GetAdaptersInfoFunction>(library->GetSymbol("GetAdaptersInfo"));
    if (!perAdapterInfo || !adaptersInfo) return;

    const std::unique_ptr<uint8_t[]> chain = SizedBuffer([&](uint8_t* buffer, ULONG* size) {
        return adaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer), size);
    });
    if (!chain) return;

    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_INFO*>(chain.get()); adapter; adapter = adapter->Next) {
        Builder::NetworkAdapterSettings record;
        record.hardwareAddress = HardwareAddress(*adapter);
        if (adapter->DhcpEnabled) {
            record.autoconfiguration = true;
        } else {
            record.ipAddress = Text(adapter->IpAddressList.IpAddress);
            record.subnetMask = Text(adapter->IpAddressList.IpMask);
        }
        AppendAddresses(adapter->GatewayList, record.routers);
        if (adapter->HaveWins) {
            AppendAddresses(adapter->PrimaryWinsServer, record.winsServers);
            AppendAddresses(adapter->SecondaryWinsServer, record.winsServers);
        }
        const std::unique_ptr<uint8_t[]> dns = SizedBuffer([&](uint8_t* buffer, ULONG* size) {
            return perAdapterInfo(adapter->Index, reinterpret_cast<PIP_PER_ADAPTER_INFO>(buffer), size);
        });
        if (dns) AppendAddresses(reinterpret_cast<const IP_PER_ADAPTER_INFO*>(dns.get())->DnsServerList, record.dnsServers);
        adapters.push_back(std::move(record));
    }
}
