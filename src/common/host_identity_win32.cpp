// Host identity over Winsock and the IP helper, both looked up at run time so
// that older systems fall back to the older functions.
#include "common/host_identity.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Common {

namespace {

// ---- run-time entry points (first use, not locked) -----------------------------

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
using GetIpAddrTableFn = DWORD(WINAPI*)(PMIB_IPADDRTABLE, PULONG, BOOL);
using GetIfEntryFn = DWORD(WINAPI*)(PMIB_IFROW);
using GetAdaptersInfoFn = ULONG(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
using GetComputerNameExWFn = BOOL(WINAPI*)(COMPUTER_NAME_FORMAT, LPWSTR, LPDWORD);
using GetAddrInfoFn = int(WSAAPI*)(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA*);
using FreeAddrInfoFn = void(WSAAPI*)(PADDRINFOA);
using GetNameInfoFn = int(WSAAPI*)(const SOCKADDR*, socklen_t, PCHAR, DWORD, PCHAR, DWORD, INT);

// A null module and a missing export both end as a null pointer, so callers test the pointer
// itself and need no separate error path.
template <typename Fn>
Fn Lookup(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// The IP helper's functions; the routing ones are kept for the network
// settings of other parts and not used here.
struct IpHelper {
    // Set on the first attempt even if the library fails to load, so a null function pointer means
    // unavailable and the load is not repeated.
    bool loaded = false;
    GetAdaptersAddressesFn getAdaptersAddresses = nullptr;
    GetIpAddrTableFn getIpAddrTable = nullptr;
    GetIfEntryFn getIfEntry = nullptr;
    GetAdaptersInfoFn getAdaptersInfo = nullptr;
    FARPROC routing[12] = {};
};

IpHelper g_IpHelper;

// Has to run before either enumeration method, since both read their entry points from g_IpHelper.
// The module handle is not freed, because the stored pointers stay valid only while the library is
// loaded.
void LoadIpHelper() {
    if (g_IpHelper.loaded) return;
    g_IpHelper.loaded = true;
    HMODULE module = LoadLibraryW(L"iphlpapi");
    if (!module) return;
    g_IpHelper.getAdaptersAddresses = Lookup<GetAdaptersAddressesFn>(module, "GetAdaptersAddresses");
    g_IpHelper.getIpAddrTable = Lookup<GetIpAddrTableFn>(module, "GetIpAddrTable");
    g_IpHelper.getIfEntry = Lookup<GetIfEntryFn>(module, "GetIfEntry");
    g_IpHelper.getAdaptersInfo = Lookup<GetAdaptersInfoFn>(module, "GetAdaptersInfo");
    static const char* const kRouting[12] = {
        "GetBestInterfaceEx",   "GetBestInterface",     "GetIpForwardTable",       "DeleteIpForwardEntry",
        "CreateIpForwardEntry", "SetIpForwardEntry",    "GetIpForwardTable2",      "DeleteIpForwardEntry2",
        "CreateIpForwardEntry2", "InitializeIpForwardEntry", "FreeMibTable",       "SetIpForwardEntry2"};
    for (int i = 0; i < 12; ++i) g_IpHelper.routing[i] = GetProcAddress(module, kRouting[i]);
}

// GetVersion keeps the major version in the lowest byte: Windows 7 (6.1) has the low word 0x0106,
// which gives 6.
unsigned WindowsMajorVersion() { return LOBYTE(LOWORD(GetVersion())); }

// Copies without a bounds check, so the caller must keep length within the 28 bytes of data. A
// prefix of 255 stands for unknown.
SocketAddress FromSockaddr(const void* sa, size_t length, uint8_t prefix) {
    SocketAddress a;
    std::memcpy(a.data, sa, length);
    a.length = uint32_t(length);
    a.prefixLength = prefix;
    return a;
}

// ---- adapter-address method --------------------------------------------------------

void CompleteIpv4Prefixes(std::vector<NetworkInterface>& interfaces) {
    // Matches adapters to the collected interfaces by index, then by IPv4 address. Anything left
    // unmatched, or any early return here, keeps the prefix length 255 it already had.
    if (!g_IpHelper.getAdaptersInfo) return;
    ULONG size = 0;
    // The call without a buffer is expected to fail with the overflow code and deliver the size
    // needed. Any other result, such as having no adapters, leaves nothing to complete.
    if (g_IpHelper.getAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.get());
    if (g_IpHelper.getAdaptersInfo(info, &size) != ERROR_SUCCESS) return;
    for (IP_ADAPTER_INFO* adapter = info; adapter; adapter = adapter->Next) {
        if (adapter->Type != MIB_IF_TYPE_ETHERNET) continue;
        for (NetworkInterface& nic : interfaces) {
            if (nic.index != adapter->Index) continue;
            for (IP_ADDR_STRING* ip = &adapter->IpAddressList; ip; ip = ip->Next) {
                // inet_addr gives network byte order, the same order as s_addr, so the comparison
                // below needs no conversion.
                const unsigned long address = inet_addr(ip->IpAddress.String);
                const unsigned long mask = inet_addr(ip->IpMask.String);
                for (SocketAddress& a : nic.addresses) {
                    if (a.length < sizeof(sockaddr_in)) continue;
                    sockaddr_in sin;
                    std::memcpy(&sin, a.data, sizeof sin);
                    if (sin.sin_family == AF_INET && sin.sin_addr.s_addr == address)
                        a.prefixLength = PrefixLengthFromMask(uint32_t(mask));
                }
            }
        }
    }
}

// False means the method could not be used and lets the caller try the address table; true with an
// empty list is a final answer. The list is cleared only after both system calls have succeeded.
bool EnumByAdaptersAddresses(std::vector<NetworkInterface>& interfaces, uint32_t flags) {
    if (!g_IpHelper.getAdaptersAddresses) return false;
    ULONG gaaFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    if (!(flags & kInterfaceFriendlyNames)) gaaFlags |= GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 0;
    if (g_IpHelper.getAdaptersAddresses(AF_UNSPEC, gaaFlags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW)
        return false;
    // 8-byte aligned storage for the adapter records.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[size / 8 + 1]);
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get());
    if (g_IpHelper.getAdaptersAddresses(AF_UNSPEC, gaaFlags, nullptr, first, &size) != ERROR_SUCCESS) return false;

    // The metric and on-link prefix fields were added to these structures with Vista, so they are
    // read only from major version 6 on.
    const bool vista = WindowsMajorVersion() >= 6;
    interfaces.clear();
    for (IP_ADAPTER_ADDRESSES* adapter = first; adapter; adapter = adapter->Next) {
        if (adapter->Flags & (IP_ADAPTER_RECEIVE_ONLY | IP_ADAPTER_NO_MULTICAST)) continue;
        if (adapter->OperStatus != IfOperStatusUp) continue;
        NetworkInterface nic;
        nic.index = adapter->IfIndex;
        nic.ipv6Index = adapter->Ipv6IfIndex;
        // Clamped to the 8 bytes that physicalAddress holds; a longer hardware address is cut and
        // physicalLength reports the stored part.
        nic.physicalLength = adapter->PhysicalAddressLength > 8 ? 8 : adapter->PhysicalAddressLength;
        std::memcpy(nic.physicalAddress, adapter->PhysicalAddress, nic.physicalLength);
        if (adapter->FriendlyName) nic.friendlyName = adapter->FriendlyName;
        if (vista) {
            nic.ipv4Metric = adapter->Ipv4Metric;
            nic.ipv6Metric = adapter->Ipv6Metric;
        }
        for (IP_ADAPTER_UNICAST_ADDRESS* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const int length = u->Address.iSockaddrLength;
            // 28 bytes is the size of sockaddr_in6 and of SocketAddress::data, so this test is
            // what makes the copy in FromSockaddr fit.
            if (!u->Address.lpSockaddr || length <= 0 || length > 28) continue;
            const SocketAddress a =
                FromSockaddr(u->Address.lpSockaddr, size_t(length), vista ? u->OnLinkPrefixLength : 255);
            // One loopback address disqualifies the whole adapter: the addresses gathered so far
            // are dropped, and the empty list then keeps it out of the result.
            if (IsLoopbackAddress(a)) {
                nic.addresses.clear();
                break;
            }
            nic.addresses.push_back(a);
        }
        if (!nic.addresses.empty()) interfaces.push_back(std::move(nic));
    }
    // Runs after the loop because it searches the finished list. From Vista on the prefix lengths
    // are already filled in.
    if ((flags & kInterfaceIpv4Prefixes) && !vista) CompleteIpv4Prefixes(interfaces);
    return true;
}

// ---- address-table method ------------------------------------------------------------

bool EnumByIpAddrTable(std::vector<NetworkInterface>& interfaces) {
    if (!g_IpHelper.getIpAddrTable || !g_IpHelper.getIfEntry) return false;
    ULONG size = 0;
    if (g_IpHelper.getIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
    // Rounds up to whole 8-byte words, which also aligns the table: a size of 100 gives 13 words,
    // or 104 bytes.
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[size / 8 + 1]);
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buffer.get());
    if (g_IpHelper.getIpAddrTable(table, &size, FALSE) != NO_ERROR) return false;
    interfaces.clear();
    // Each accepted row becomes its own interface, so an adapter with two IPv4 addresses appears
    // twice with the same index. Friendly name, IPv6 index and metrics keep their defaults.
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPADDRROW& row = table->table[i];
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = row.dwAddr;
        const SocketAddress a = FromSockaddr(&sin, sizeof sin, PrefixLengthFromMask(row.dwMask));
        if (IsLoopbackAddress(a)) continue;
        MIB_IFROW ifRow = {};
        ifRow.dwIndex = row.dwIndex;
        if (g_IpHelper.getIfEntry(&ifRow) != NO_ERROR) continue;
        if (ifRow.dwAdminStatus != MIB_IF_ADMIN_STATUS_UP) continue;
        NetworkInterface nic;
        nic.index = row.dwIndex;
        nic.physicalLength = ifRow.dwPhysAddrLen > 8 ? 8 : ifRow.dwPhysAddrLen;
        std::memcpy(nic.physicalAddress, ifRow.bPhysAddr, nic.physicalLength);
        nic.addresses.push_back(a);
        interfaces.push_back(std::move(nic));
    }
    return true;
}

// ---- Winsock ---------------------------------------------------------------------------

struct Winsock {
    // Separates "not tried yet" from "tried and failed", as ok is false in both cases.
    bool tried = false;
    bool ok = false;
    GetAddrInfoFn getAddrInfo = nullptr;
    FreeAddrInfoFn freeAddrInfo = nullptr;
    GetNameInfoFn getNameInfo = nullptr;
};

Winsock g_Winsock;

// The first outcome is kept for the life of the process. On success Winsock stays started, with no
// matching WSACleanup here.
bool InitWinsock() {
    if (g_Winsock.tried) return g_Winsock.ok;
    g_Winsock.tried = true;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) return false;
    // WSAStartup can succeed while offering a lower version than requested. That success still
    // counts as a start, so it is undone before giving up.
    if (data.wVersion != MAKEWORD(2, 0)) {
        WSACleanup();
        return false;
    }
    g_Winsock.ok = true;
    HMODULE ws2 = GetModuleHandleW(L"ws2_32");
    g_Winsock.getAddrInfo = Lookup<GetAddrInfoFn>(ws2, "getaddrinfo");
    g_Winsock.freeAddrInfo = Lookup<FreeAddrInfoFn>(ws2, "freeaddrinfo");
    g_Winsock.getNameInfo = Lookup<GetNameInfoFn>(ws2, "getnameinfo");
    return true;
}

}  // namespace

// Tries the DNS name, then the wide NetBIOS name, then the ANSI one. The name is cleared first, so
// it stays empty if all three fail.
void GetComputerFullName(std::wstring& name) {
    name.clear();
    static bool looked = false;
    static GetComputerNameExWFn getEx = nullptr;
    if (!looked) {
        getEx = Lookup<GetComputerNameExWFn>(GetModuleHandleW(L"kernel32"), "GetComputerNameExW");
        looked = true;
    }
    wchar_t buffer[257];
    DWORD size = 257;
    if (getEx && getEx(ComputerNamePhysicalDnsFullyQualified, buffer, &size)) {
        name.assign(buffer, size < 257 ? size : 256);
        return;
    }
    // The size is both input and output, and a failed call may have changed it, so it is set again
    // before each attempt.
    size = 257;
    if (GetComputerNameW(buffer, &size)) {
        name.assign(buffer, size < 257 ? size : 256);
        return;
    }
    char narrow[257];
    size = 257;
    if (GetComputerNameA(narrow, &size)) {
        // The length is passed explicitly, so no terminator is converted and n counts just the
        // characters of the name.
        const int n = MultiByteToWideChar(CP_ACP, 0, narrow, int(size < 257 ? size : 256), buffer, 257);
        if (n > 0) name.assign(buffer, size_t(n));
    }
}

bool EnumNetworkInterfaces(std::vector<NetworkInterface>& interfaces, uint32_t flags) {
    LoadIpHelper();
    // The second method runs only if the first returns false. It takes no flags and yields IPv4
    // addresses only.
    return EnumByAdaptersAddresses(interfaces, flags) || EnumByIpAddrTable(interfaces);
}

bool ResolveHostAddresses(std::vector<SocketAddress>& addresses, const char* host, int family, int socketType,
                          int protocol, uint16_t port) {
    addresses.clear();
    if (!host || !*host) return false;
    if (!InitWinsock()) return false;

    // Both functions are required, because a result list that could not be released would leak.
    // Once this path is taken, a failed lookup is final and the older functions are not tried.
    if (g_Winsock.getAddrInfo && g_Winsock.freeAddrInfo) {
        ADDRINFOA hints = {};
        hints.ai_family = family;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
        const bool useHints = family != 0 || socketType != 0 || protocol != 0;
        char service[8];
        // The largest port, 65535, needs six characters with its terminator and so fits the
        // buffer.
        if (port) std::snprintf(service, sizeof service, "%u", unsigned(port));
        ADDRINFOA* result = nullptr;
        if (g_Winsock.getAddrInfo(host, port ? service : nullptr, useHints ? &hints : nullptr, &result) != 0)
            return false;
        for (ADDRINFOA* ai = result; ai; ai = ai->ai_next)
            if (ai->ai_addr && ai->ai_addrlen > 0 && ai->ai_addrlen <= 28)
                addresses.push_back(FromSockaddr(ai->ai_addr, ai->ai_addrlen, 255));
        // The addresses were copied by value, so the list can be released before returning.
        g_Winsock.freeAddrInfo(result);
        return !addresses.empty();
    }

    // Older systems: IPv4 only.
    if (family != 0 && family != AF_INET) return false;
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    const unsigned long dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        sin.sin_addr.s_addr = dotted;
        addresses.push_back(FromSockaddr(&sin, sizeof sin, 255));
        return true;
    }
    const hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4) return false;
    for (char** p = entry->h_addr_list; p && *p; ++p) {
        // Only the address part changes per entry; family and port set above carry over to each
        // copy. The host entry belongs to Winsock and must not be freed.
        std::memcpy(&sin.sin_addr, *p, 4);
        addresses.push_back(FromSockaddr(&sin, sizeof sin, 255));
    }
    return !addresses.empty();
}

HostAddress::HostAddress(const char* host, int family) {
    std::vector<SocketAddress> all;
    // True guarantees a non-empty list, which front() needs. Otherwise address keeps its default
    // length of 0.
    if (ResolveHostAddresses(all, host, family, 0, 0, 0)) address = all.front();
}

}  // namespace Common
