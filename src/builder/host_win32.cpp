// On Windows: the process's current directory, HKEY_LOCAL_MACHINE, the IP
// helper library's adapters, the system's interfaces and the agent's
// settings.
#include <windows.h>

#include "builder/host.h"
#include "common/host_identity.h"
#include "config/settings/agent_settings.h"
#include "file/win32_dir.h"

namespace Builder {

namespace {

class WindowsHost : public Host {
public:
    i_dir* CurrentDirectory() override { return current_dir(); }
    Processor::AutoRef<Processor::RegKey> OpenMachineKey(const Processor::String& path, bool openOnly) override {
        return Processor::OpenRegKey(HKEY_LOCAL_MACHINE, path, openOnly);
    }
    void ListAdapters(std::vector<NetworkAdapterSettings>& adapters) override { GetNetworkAdapters(adapters); }
    // Entries are added to the caller's list, which is not cleared first.
    void ListInterfaces(std::vector<NetworkInterfaceName>& interfaces) override {
        std::vector<Common::NetworkInterface> found;
        Common::EnumNetworkInterfaces(found, Common::kInterfaceFriendlyNames);
        for (const Common::NetworkInterface& face : found) {
            NetworkInterfaceName entry;
            entry.name.assign(face.friendlyName.begin(), face.friendlyName.end());
            // At most eight bytes of the address are kept, the same limit AddressBytes applies in
            // the network parameters, so the two byte lists can be compared for equality. A length
            // of 6 gives 6 bytes, and 20 gives 8.
            const uint32_t length = face.physicalLength < 8 ? face.physicalLength : 8;
            entry.physicalAddress.assign(face.physicalAddress, face.physicalAddress + length);
            interfaces.push_back(std::move(entry));
        }
    }
    void LoadAgentPorts(AgentPorts& ports) override {
        AgentSettings settings;
        // The settings must be loaded before the ports are copied, and all three values the caller
        // passed in are overwritten.
        settings.Load(true);
        ports.serverUdpPort = settings.serverUdpPort;
        ports.clientUdpPort = settings.clientUdpPort;
        ports.serverTcpPort = settings.serverTcpPort;
    }
};

}  // namespace

Host& PlatformHost() {
    // Built on the first call and kept until the process ends, so callers may hold on to the
    // reference.
    static WindowsHost host;
    return host;
}

}  // namespace Builder
