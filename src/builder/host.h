// What the media builder's model takes from the machine, in one place: the
// current folder, the registry, the network adapters and interfaces, the
// agent's ports, the loading of add-on libraries, the temporary folder, the
// branding strings and the resource archive.  The program uses the host of
// its platform; tests put their own in its place.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/shared_library.h"
#include "config/settings/network_adapters.h"
#include "processor/object.h"
#include "processor/registry_interface.h"
#include "processor/string.h"

class i_dir;
class i_file;


namespace Builder {

// A network interface as the system names it, with its physical address.
struct NetworkInterfaceName {
    std::u16string name;
    std::vector<uint8_t> physicalAddress;
};

// The agent's three ports.
struct AgentPorts {
    uint32_t serverUdpPort = 0;
    uint32_t clientUdpPort = 0;
    uint32_t serverTcpPort = 9876;
};

class Host {
public:
    virtual ~Host();
    // The process's current directory (borrowed, kept for the process).
    virtual i_dir* CurrentDirectory() = 0;
    // The key `path` below HKEY_LOCAL_MACHINE: only an existing one when
    // `openOnly`, else created when missing; null on failure.
    virtual Processor::AutoRef<Processor::RegKey> OpenMachineKey(const Processor::String& path, bool openOnly) = 0;
    virtual void ListAdapters(std::vector<NetworkAdapterSettings>& adapters) = 0;
    virtual void ListInterfaces(std::vector<NetworkInterfaceName>& interfaces) = 0;
    virtual void LoadAgentPorts(AgentPorts& ports) = 0;
    // Loads a library; raises the loader's error when it cannot.
    virtual std::unique_ptr<Common::SharedLibrary> LoadLibrary(const std::u16string& path);
    // A new reference to the system's temporary folder, or null.
    virtual i_dir* OpenTemporaryDirectory();
    // A branding string, or null.
    virtual const char16_t* BrandingString(const char* name);
    // A member of the resource archive opened for reading, or null.
    virtual i_file* OpenArchiveMember(const std::u16string& name);
};

#ifndef _WIN32
// A host folder (UTF-8 path) as the builder's hosts open folders outside
// Windows: it also opens the folder that holds a path, and its path text
// ends with "/".
i_dir* NewHostDirectory(const std::string& path);
#endif

// The platform's own host.
Host& PlatformHost();
// The host in use: the platform's unless a test set another.
Host& CurrentHost();
// Puts `host` (borrowed) in place of the platform's; null restores it.
void SetHost(Host* host);

}  // namespace Builder
