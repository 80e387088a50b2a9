// A media builder host for native tests: a registry of one builder key held
// in memory (text and multi-string values, an optional "Products" subkey),
// fixed branding strings, adapters and interfaces, ports and a temporary
// folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "builder/host.h"
#include <memory>

#include "file/file_object.h"

namespace BuilderTest {

struct FakeRegistry {
    bool hasKey = false;
    bool hasProductsKey = false;
    // Values of the builder key: name to the stored text (a multi-string
    // keeps its NULs).
    std::map<std::u16string, std::u16string> values;
    // Values of the "Products" subkey, in enumeration order.
    std::vector<std::pair<std::u16string, std::u16string>> products;
    // Keys created through a key-creating open.
    std::vector<std::u16string> created;
};

class TestHost : public Builder::Host {
public:
    TestHost();
    ~TestHost() override;

    i_dir* CurrentDirectory() override { return root_.get(); }
    Processor::AutoRef<Processor::RegKey> OpenMachineKey(const Processor::String& path, bool openOnly) override;
    void ListAdapters(std::vector<Builder::NetworkAdapterSettings>& adapters) override { adapters = adapters_; }
    void ListInterfaces(std::vector<Builder::NetworkInterfaceName>& interfaces) override { interfaces = interfaces_; }
    void LoadAgentPorts(Builder::AgentPorts& ports) override { ports = ports_; }
    i_dir* OpenTemporaryDirectory() override;
    const char16_t* BrandingString(const char* name) override;
    i_file* OpenArchiveMember(const std::u16string& name) override;

    FakeRegistry registry;
    std::map<std::string, std::u16string> branding;
    std::vector<Builder::NetworkAdapterSettings> adapters_;
    std::vector<Builder::NetworkInterfaceName> interfaces_;
    Builder::AgentPorts ports_;
    std::string temporary;         // empty: no temporary folder
    std::string archiveFolder;     // stands for the resource archive: its files are the members
    std::u16string builderKeyPath = u"Software\\Corvane\\Stowline\\MediaBuilder";

private:
    std::unique_ptr<i_dir> root_;
};

// Fills `registry` from a text file of lines:
//   key                      the builder key exists
//   multi NAME TEXT          appends TEXT and its NUL to the multi-string NAME
//   close NAME               appends the multi-string's closing empty text
//   text NAME TEXT           the text value NAME
//   products NAME TEXT       a value of the "Products" subkey (the subkey exists)
bool ReadRegistryFile(const std::string& path, FakeRegistry& registry);

// The branding strings of the product's branding document that the builder uses.
void SetDefaultBranding(TestHost& host);

}  // namespace BuilderTest
