// Stand-in for the system's IP helper library "iphlpapi.dll" with fixed
// adapters, so that the adapter list a test reads is known in advance.
//
// Put in the system folder of a Wine prefix (system32 for a 64-bit program,
// syswow64 for a 32-bit one: the folder the program sees as its system
// folder) and loaded with the override "iphlpapi=n".  Built with
// WZT_IPHLPAPI_DECOY it answers one adapter 'DE:C0:DE:C0:DE:C0' instead: a
// test plants it where the program must never look for the library.
//
// The adapters (index, hardware address, DHCP, addresses, gateways, WINS,
// DNS from GetPerAdapterInfo):
//   3  00:0C:29:1A:2B:3C  static 192.168.10.5/255.255.255.0 (and .6)
//      gateways 192.168.10.1, 192.168.10.254; WINS 192.168.10.2 then
//      192.168.10.3, 192.168.10.4; DNS 192.168.10.53, 192.168.10.54
//   5  02:00:00:00:00:00:00:FE (8 bytes)  DHCP, a leased 10.1.2.3 that the
//      reader must not take; gateway 10.0.0.1; WINS 10.0.0.9 listed but
//      HaveWins false; DNS 10.0.0.53
//   8  00:15:5D:00:00:01  static 0.0.0.0/0.0.0.0, one empty gateway entry;
//      GetPerAdapterInfo refuses it (ERROR_NOT_SUPPORTED)
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

struct Pair {
    const char* address;
    const char* mask;
};

struct Adapter {
    DWORD index;
    std::vector<BYTE> hardware;
    bool dhcp;
    std::vector<Pair> addresses;
    std::vector<Pair> gateways;
    bool haveWins;
    std::vector<Pair> primaryWins;
    std::vector<Pair> secondaryWins;
    std::vector<Pair> dns;   // empty: GetPerAdapterInfo refuses the adapter
};

const std::vector<Adapter>& Adapters() {
#ifdef WZT_IPHLPAPI_DECOY
    static const std::vector<Adapter> adapters = {
        {2, {0xDE, 0xC0, 0xDE, 0xC0, 0xDE, 0xC0}, false, {{"172.16.0.66", "255.255.0.0"}}, {{"172.16.0.1", ""}}, false,
         {{"", ""}}, {{"", ""}}, {{"172.16.0.53", ""}}},
    };
#else
    static const std::vector<Adapter> adapters = {
        {3, {0x00, 0x0C, 0x29, 0x1A, 0x2B, 0x3C}, false,
         {{"192.168.10.5", "255.255.255.0"}, {"192.168.10.6", "255.255.255.0"}},
         {{"192.168.10.1", "255.255.255.255"}, {"192.168.10.254", "255.255.255.255"}}, true,
         {{"192.168.10.2", "255.255.255.255"}}, {{"192.168.10.3", "255.255.255.255"}, {"192.168.10.4", ""}},
         {{"192.168.10.53", ""}, {"192.168.10.54", ""}}},
        {5, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFE}, true, {{"10.1.2.3", "255.0.0.0"}},
         {{"10.0.0.1", "255.255.255.255"}}, false, {{"10.0.0.9", ""}}, {{"", ""}}, {{"10.0.0.53", ""}}},
        {8, {0x00, 0x15, 0x5D, 0x00, 0x00, 0x01}, false, {{"0.0.0.0", "0.0.0.0"}}, {{"", ""}}, false, {{"", ""}},
         {{"", ""}}, {}},
    };
#endif
    return adapters;
}

// Lays address lists out in a caller's buffer: the head entry lives inside
// the record, further entries after the records.
class Arena {
public:
    Arena(BYTE* base, size_t used) : base_(base), used_(used) {}
    void Fill(IP_ADDR_STRING& head, const std::vector<Pair>& pairs) {
        IP_ADDR_STRING* entry = &head;
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i > 0) {
                auto* next = reinterpret_cast<IP_ADDR_STRING*>(base_ + used_);
                used_ += sizeof(IP_ADDR_STRING);
                std::memset(next, 0, sizeof *next);
                entry->Next = next;
                entry = next;
            }
            std::strncpy(entry->IpAddress.String, pairs[i].address, sizeof entry->IpAddress.String - 1);
            std::strncpy(entry->IpMask.String, pairs[i].mask, sizeof entry->IpMask.String - 1);
        }
    }

private:
    BYTE* base_;
    size_t used_;
};

size_t Extra(const std::vector<Pair>& pairs) { return pairs.empty() ? 0 : pairs.size() - 1; }

}  // namespace

extern "C" DWORD WINAPI GetAdaptersInfo(PIP_ADAPTER_INFO info, PULONG size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    const std::vector<Adapter>& adapters = Adapters();
    size_t extra = 0;
    for (const Adapter& a : adapters)
        extra += Extra(a.addresses) + Extra(a.gateways) + Extra(a.primaryWins) + Extra(a.secondaryWins);
    const size_t records = adapters.size() * sizeof(IP_ADAPTER_INFO);
    const size_t needed = records + extra * sizeof(IP_ADDR_STRING);
    if (!info || *size < needed) {
        *size = ULONG(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(info, 0, needed);
    Arena arena(reinterpret_cast<BYTE*>(info), records);
    for (size_t i = 0; i < adapters.size(); ++i) {
        const Adapter& a = adapters[i];
        IP_ADAPTER_INFO& out = info[i];
        out.Next = i + 1 < adapters.size() ? &info[i + 1] : nullptr;
        out.Index = a.index;
        out.ComboIndex = a.index;
        std::strcpy(out.AdapterName, "{WZT-STANDIN}");
        std::strcpy(out.Description, "Stand-in adapter");
        out.AddressLength = UINT(a.hardware.size());
        std::memcpy(out.Address, a.hardware.data(), a.hardware.size());
        out.Type = MIB_IF_TYPE_ETHERNET;
        out.DhcpEnabled = a.dhcp;
        out.HaveWins = a.haveWins;
        arena.Fill(out.IpAddressList, a.addresses);
        arena.Fill(out.GatewayList, a.gateways);
        arena.Fill(out.PrimaryWinsServer, a.primaryWins);
        arena.Fill(out.SecondaryWinsServer, a.secondaryWins);
    }
    return ERROR_SUCCESS;
}

extern "C" DWORD WINAPI GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, PULONG size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    for (const Adapter& a : Adapters()) {
        if (a.index != index) continue;
        if (a.dns.empty()) return ERROR_NOT_SUPPORTED;
        const size_t needed = sizeof(IP_PER_ADAPTER_INFO) + Extra(a.dns) * sizeof(IP_ADDR_STRING);
        if (!info || *size < needed) {
            *size = ULONG(needed);
            return ERROR_BUFFER_OVERFLOW;
        }
        std::memset(info, 0, needed);
        Arena arena(reinterpret_cast<BYTE*>(info), sizeof(IP_PER_ADAPTER_INFO));
        arena.Fill(info->DnsServerList, a.dns);
        info->CurrentDnsServer = &info->DnsServerList;
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
