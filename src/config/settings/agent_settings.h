// The agent's settings: network ports, multicast groups, security options
// and the description of the system, read from the registry with defaults
// and range checks (Windows).  Values under the policy key
// "SOFTWARE\Policies\Corvane\Agent" win over those under
// "SOFTWARE\Corvane\Agent".
#pragma once
#ifdef _WIN32

#include <cstdint>
#include <string>
#include <vector>

#include "common/host_identity.h"

struct AgentSecurity {
    uint32_t clientEncryption = 1;
    uint32_t clientAuthentication = 0;
    uint32_t trustSelfSigned = 0;   // boolean in the low byte
    uint32_t serverEncryption = 1;
    uint32_t serverAuthentication = 1;
    uint32_t reserved = 1;
};

struct AgentSettings {
    uint32_t serverUdpPort = 0;
    uint32_t clientUdpPort = 0;
    uint32_t serverTcpPort = 9876;
    std::vector<Common::HostAddress> multicastGroups;
    std::wstring computerName;
    std::string agentName;
    uint8_t systemFamily = 2;
    uint8_t systemKind = 0;      // 1 9x family, 2 NT workstation, 3 NT server, 4 NT home edition
    uint8_t systemVersion = 0;   // major * 10 + minor (9x: minor / 10)
    AgentSecurity security;
    std::wstring certificateSelection;

    void Load(bool withMulticastGroups);
};

// The agent's DWORD setting `name`: the policy key first, then the normal
// key; false when neither holds a value of that name.
bool ReadAgentDword(const char* name, uint32_t& out);

// The agent's multicast groups (administratively scoped IPv4, site-local IPv6).
extern const char kAgentMulticastIpv4[];
extern const char kAgentMulticastIpv6[];

#endif  // _WIN32
