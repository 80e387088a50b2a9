// The computer's name, its active network interfaces and the resolution of
// host names and address texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// A socket address (IPv4 or IPv6) in the system's own layout.
struct SocketAddress {
    uint8_t data[28] = {};
    uint32_t length = 0;          // 0 for none
    uint8_t prefixLength = 255;   // 255 when unknown
};

// Address family numbers of the running system.
#ifdef _WIN32
constexpr uint16_t kFamilyInet = 2, kFamilyInet6 = 23;
#else
constexpr uint16_t kFamilyInet = 2, kFamilyInet6 = 10;
#endif

// True for exactly 127.0.0.1 and ::1 (the length at least 16 bytes).
bool IsLoopbackAddress(const SocketAddress& address);

// Leading one bits of an IPv4 mask given as stored in a socket address
// (network byte order in memory): 0 for 0.0.0.0, 32 for all ones, 255 when
// the mask is not a run of ones followed by zeros.
uint8_t PrefixLengthFromMask(uint32_t maskNetworkOrder);

#ifdef _WIN32

struct NetworkInterface {
    uint32_t index = 0;
    uint32_t ipv6Index = 0;           // 0 when unknown
    std::wstring friendlyName;        // may be empty
    uint8_t physicalAddress[8] = {};
    uint32_t physicalLength = 0;
    uint32_t ipv4Metric = 0;          // Windows Vista and later only
    uint32_t ipv6Metric = 0;
    std::vector<SocketAddress> addresses;
};

enum : uint32_t {
    kInterfaceFriendlyNames = 1,   // ask for the friendly names
    kInterfaceIpv4Prefixes = 2,    // before Vista: prefix lengths from the address masks
};

// The fully qualified DNS name when the system can tell it, else the NetBIOS
// name; empty when every way fails.
void GetComputerFullName(std::wstring& name);

// The active interfaces that have at least one address (loopback interfaces
// are left out); true on success.
bool EnumNetworkInterfaces(std::vector<NetworkInterface>& interfaces, uint32_t flags);

// Every socket address that `host` (a name or an address text) stands for;
// true when the list is not empty.  `port` 0 leaves the port out.
bool ResolveHostAddresses(std::vector<SocketAddress>& addresses, const char* host, int family, int socketType,
                          int protocol, uint16_t port);

// The first address of `host` (length 0 when nothing was found).
class HostAddress {
public:
    HostAddress(const char* host, int family);
    SocketAddress address;
};

#endif  // _WIN32

}  // namespace Common
