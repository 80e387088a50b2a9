/*
 * Builds and serves a table of named text values describing the agent's ports and the host's
 * network adapters. Lookup and listing both go through Table(), which fills the shared storage on
 * first use and sets g_built. The build writes the ports, prepares placeholders for ten adapters
 * in a scratch table, overwrites those for which the host reports an adapter, and copies the
 * result over as text. ResetNetworkParameters makes the next access build again.
 */
#include "builder/network_parameters.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/convert.h"
#include "common/message_catalog.h"

#undef FormatMessage   // windows.h's macro must not rename the framework's formatter

namespace Builder {

namespace {

using Processor::String;
using Processor::Variant;

using ParameterTable = std::map<String, Variant>;

// Built on first use on the thread that reads the configurations; no lock.
bool g_built = false;

ParameterTable& Storage() {
    static ParameterTable table;   // destroyed at exit
    return table;
}

// An entry without a catalog text becomes an empty string.
String CatalogText(uint32_t entry) {
    const char16_t* text = Common::MessageText(entry);
    return String(text ? text : u"");
}

String Numbered(const char* pattern, uint32_t n) {
    // The longest name used here, "DefaultAutoconf10", needs 18 characters with its terminator.
    char name[32];
    std::snprintf(name, sizeof name, pattern, unsigned(n));
    return String(name);
}

Variant Wide(const std::string& narrow) { return Variant(String(narrow.c_str())); }

// The hardware address text's byte pairs ("%02x" every third character),
// at most eight.
std::vector<uint8_t> AddressBytes(const std::string& text) {
    std::vector<uint8_t> bytes;
    // Three characters are stepped over per byte, two digits and a separator. "00:0c:29:ab:cd:ef"
    // has 17 characters, so pairs are read at 0, 3, 6, 9, 12 and 15, giving six bytes. A single
    // trailing character is ignored.
    for (size_t at = 0; at + 2 <= text.size() && bytes.size() < 8; at += 3) {
        unsigned value = 0;
        int used = 0;
        const std::string pair = text.substr(at, 2);
        // The first pair that is not hexadecimal ends the list, and the bytes before it are kept.
        if (std::sscanf(pair.c_str(), "%02x%n", &value, &used) != 1 || used == 0) break;
        bytes.push_back(uint8_t(value));
    }
    return bytes;
}

// The marks are matched as case-sensitive substrings anywhere in the name.
bool IsVirtual(const std::u16string& name) {
    static const char16_t* const kVirtual[] = {u"VMware", u"Virtuozzo", u"MS VPN", u"CISCO VPN"};
    for (const char16_t* mark : kVirtual)
        if (name.find(mark) != std::u16string::npos) return true;
    return false;
}

void BuildNetworkParameters(ParameterTable& table) {
    Host& host = CurrentHost();
    AgentPorts ports;
    host.LoadAgentPorts(ports);
    const std::pair<const char*, uint32_t> portValues[] = {
        {"server-udp", ports.serverUdpPort}, {"server-tcp", ports.serverTcpPort}, {"client-udp", ports.clientUdpPort}};
    for (const auto& port : portValues) {
        String text;
        Processor::FormatNumber(text, 2, Variant(port.second));
        table[String(port.first)] = Variant(text);
    }

    ParameterTable scratch;
    const String none = CatalogText(kMsgAdapterNone);
    // Each of the ten numbers gets all eight names first, so a lookup for an adapter the machine
    // lacks finds a placeholder and not an unknown name.
    for (uint32_t n = 1; n <= kMaxMediaAdapters; ++n) {
        String label;
        Processor::FormatMessage(label, none, Variant(n));
        scratch[Numbered("DefaultNIC%u", n)] = Variant(label);
        scratch[Numbered("DefaultIP%u", n)] = Variant(String());
        scratch[Numbered("DefaultSubnet%u", n)] = Variant("255.255.255.0");
        scratch[Numbered("DefaultAutoconf%u", n)] = Variant(true);
        scratch[Numbered("DefaultDNS%u", n)] = Variant(String());
        scratch[Numbered("DefaultWINS%u", n)] = Variant(String());
        scratch[Numbered("DefaultRouters%u", n)] = Variant(String());
        scratch[Numbered("HwAddress%u", n)] = Variant(CatalogText(kMsgAdapterAbsent));
    }

    std::vector<NetworkAdapterSettings> adapters;
    std::vector<NetworkInterfaceName> interfaces;
    host.ListAdapters(adapters);
    host.ListInterfaces(interfaces);
    std::vector<DisplayedAdapter> shown;
    // The cut to ten comes before the sort, so sorting reorders the first ten the host listed and
    // brings in no later one.
    for (size_t i = 0; i < adapters.size() && i < kMaxMediaAdapters; ++i) {
        DisplayedAdapter entry{adapters[i], {}};
        const std::vector<uint8_t> bytes = AddressBytes(adapters[i].hardwareAddress);
        bool matched = false;
        // The two host lists are joined by hardware address: the first interface with the same
        // bytes gives the name, and without one the address text itself is shown.
        for (const NetworkInterfaceName& face : interfaces) {
            if (face.physicalAddress == bytes) {
                entry.displayName = face.name;
                matched = true;
                break;
            }
        }
        if (!matched) entry.displayName = Common::WideFromNarrow(adapters[i].hardwareAddress.c_str());
        shown.push_back(std::move(entry));
    }
    // Numbers are given after this sort, and stability keeps the host's order within each group.
    // "VMware A", "Ethernet", "WLAN" become "Ethernet" 1, "WLAN" 2 and "VMware A" 3.
    std::stable_sort(shown.begin(), shown.end(), PhysicalAdapterFirst);

    const String label = CatalogText(kMsgAdapterLabel);
    for (size_t i = 0; i < shown.size(); ++i) {
        const uint32_t n = uint32_t(i + 1);
        const NetworkAdapterSettings& a = shown[i].settings;
        String text;
        Processor::FormatMessage(text, label, Variant(n), Variant(String(shown[i].displayName)));
        scratch[Numbered("DefaultNIC%u", n)] = Variant(text);
        scratch[Numbered("DefaultIP%u", n)] = Wide(a.ipAddress);
        scratch[Numbered("DefaultSubnet%u", n)] = Wide(a.subnetMask);
        scratch[Numbered("DefaultAutoconf%u", n)] = Variant(a.autoconfiguration);
        // Of each server list the first entry is used, and an empty list leaves the placeholder's
        // empty text.
        if (!a.dnsServers.empty()) scratch[Numbered("DefaultDNS%u", n)] = Wide(a.dnsServers.front());
        if (!a.winsServers.empty()) scratch[Numbered("DefaultWINS%u", n)] = Wide(a.winsServers.front());
        if (!a.routers.empty()) scratch[Numbered("DefaultRouters%u", n)] = Wide(a.routers.front());
        scratch[Numbered("HwAddress%u", n)] = Wide(a.hardwareAddress);
    }
    // The scratch table mixes types, such as the boolean for automatic configuration, and this
    // step makes each value text.
    for (const auto& entry : scratch) table[entry.first] = Variant(entry.second.AsString());
}

ParameterTable& Table() {
    if (!g_built) {
        // Filled apart from the shared storage and swapped in when complete, so an error halfway
        // leaves no partial entries there.
        ParameterTable fresh;
        BuildNetworkParameters(fresh);   // may raise: the table stays unbuilt
        Storage().swap(fresh);
        g_built = true;
    }
    return Storage();
}

}  // namespace

bool PhysicalAdapterFirst(const DisplayedAdapter& a, const DisplayedAdapter& b) {
    // Two adapters of the same kind give false in both directions, which the sort needs in order
    // to treat them as equal.
    return IsVirtual(b.displayName) && !IsVirtual(a.displayName);
}

Processor::Variant GetNetworkParameter(const Processor::String& name) {
    ParameterTable& table = Table();
    auto found = table.find(name);
    if (found == table.end()) return Variant(String());
    return found->second;
}

std::vector<std::pair<std::u16string, std::u16string>> ListNetworkParameters() {
    std::vector<std::pair<std::u16string, std::u16string>> list;
    for (const auto& entry : Table()) list.emplace_back(entry.first.ToU16(), entry.second.AsString().ToU16());
    return list;
}

void ResetNetworkParameters() {
    Storage().clear();
    // Clearing the flag is what makes the next access ask the current host again, and the clear
    // above drops the old values at once.
    g_built = false;
}

}  // namespace Builder
