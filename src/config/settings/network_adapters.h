// The network adapters of the running system, as a bootable medium's
// network parameters take them.
#pragma once

#include <string>
#include <vector>

namespace Builder {

// One network adapter's settings for a bootable medium.  A new record has
// empty texts and lists and the flag false.
struct NetworkAdapterSettings {
    std::string hardwareAddress;        // "00:0C:29:1A:2B:3C"
    bool autoconfiguration = false;     // DHCP enabled
    std::string ipAddress;              // empty when DHCP is enabled
    std::string subnetMask;             // empty when DHCP is enabled
    std::vector<std::string> routers;
    std::vector<std::string> dnsServers;
    std::vector<std::string> winsServers;
};

}  // namespace Builder

#ifdef _WIN32
// Fills `adapters` (emptied first) from the system's IP helper library,
// loaded by its full path in the system folder.  Never fails: whatever
// cannot be read leaves the list as far as it got.
void GetNetworkAdapters(std::vector<Builder::NetworkAdapterSettings>& adapters);
#endif
