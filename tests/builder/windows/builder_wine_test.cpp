// The media builder's Windows side under Wine: ramdisk add-on libraries in a
// temporary folder of the system's, the builder's registry list as "reg add"
// leaves it (builder_wine.sh seeds it), and the network table over the
// IP helper library's stand-in.
#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "builder/builder_files.h"
#include "builder/host.h"
#include "builder/network_parameters.h"
#include "builder/ramdisk.h"
#include "common/shared_library.h"
#include "common/text.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"
#include "file/win32_dir.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"

namespace {

using Processor::String;

// The platform's host with the product's branding strings of the builder.
class BrandedHost : public Builder::Host {
public:
    i_dir* CurrentDirectory() override { return base_.CurrentDirectory(); }
    Processor::AutoRef<Processor::RegKey> OpenMachineKey(const String& path, bool openOnly) override {
        return base_.OpenMachineKey(path, openOnly);
    }
    void ListAdapters(std::vector<Builder::NetworkAdapterSettings>& adapters) override { base_.ListAdapters(adapters); }
    void ListInterfaces(std::vector<Builder::NetworkInterfaceName>& interfaces) override {
        base_.ListInterfaces(interfaces);
    }
    void LoadAgentPorts(Builder::AgentPorts& ports) override { base_.LoadAgentPorts(ports); }
    std::unique_ptr<Common::SharedLibrary> LoadLibrary(const std::u16string& path) override {
        return base_.LoadLibrary(path);
    }
    i_dir* OpenTemporaryDirectory() override { return base_.OpenTemporaryDirectory(); }
    // The map is static so that the returned pointers stay valid after the call. A name outside
    // the three keys gives nullptr.
    const char16_t* BrandingString(const char* name) override {
        static const std::map<std::string, std::u16string> branding = {
            {"builder_registry_key", u"Software\\Corvane\\Stowline\\MediaBuilder"},
            {"builder_products", u"ProductList"},
            {"builder_exe_path", u"ExePath"},
        };
        auto found = branding.find(name);
        return found == branding.end() ? nullptr : found->second.c_str();
    }
    // No archive member can be opened through this host, whatever the path.
    i_file* OpenArchiveMember(const std::u16string&) override { return nullptr; }

private:
    Builder::Host& base_ = Builder::PlatformHost();
};

// Each case gets its own host. TearDown detaches it from the builder before host_ is destroyed, so
// no pointer to a dead host stays behind.
class BuilderWine : public ::testing::Test {
protected:
    void SetUp() override {
        Testing::EnsureProductCatalog();
        Builder::SetHost(&host_);
        Builder::ResetNetworkParameters();
    }
    void TearDown() override { Builder::SetHost(nullptr); }
    BrandedHost host_;
};

// The trailing backslash is kept: "C:\t\a.exe" gives "C:\t\". Without a backslash, npos + 1 wraps
// to 0 and the result is empty. The cast relies on wchar_t being 16 bits wide on Windows.
std::u16string ProgramFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::u16string text(reinterpret_cast<const char16_t*>(path));
    return text.substr(0, text.find_last_of(u'\\') + 1);
}

// The "ramdisk.registry.*" folders in the system's temporary folder.
std::vector<std::wstring> RegistryFolders() {
    wchar_t temporary[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temporary);
    std::vector<std::wstring> found;
    WIN32_FIND_DATAW data;
    // GetTempPathW returns a path that ends with a backslash, so the pattern is appended directly.
    HANDLE search = FindFirstFileW((std::wstring(temporary) + L"ramdisk.registry.*").c_str(), &data);
    // A search without a match also ends here, and the empty list is what the cases below expect
    // after a collection.
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        found.push_back(data.cFileName);
    } while (FindNextFileW(search, &data));
    FindClose(search);
    return found;
}

// Builds the tree initrd / ramdisk_registry / addon by hand, with the library's name in the "name"
// attribute, and parses it from the root. The document is local and is gone when the caller uses
// the returned object.
std::shared_ptr<Builder::RamdiskRegistry> Registry(const char* addon) {
    xml_document document;
    document.set_root(new xml_node("initrd"));
    xml_node* registry = new xml_node("ramdisk_registry");
    document.root()->append_child(registry);
    xml_node* entry = new xml_node("addon");
    entry->set_attribute("name", addon);
    registry->append_child(entry);
    return Builder::ReadRamdiskRegistry(*document.root());
}

TEST_F(BuilderWine, AddonFilesAreGatheredAndTheFolderRemoved) {
    std::shared_ptr<Builder::RamdiskRegistry> registry = Registry("addon_ok");
    ASSERT_TRUE(registry);
    std::vector<Builder::RamdiskRegistryFile> files;
    registry->CollectFiles(ProgramFolder(), files);
    std::map<std::string, std::string> gathered;
    for (const auto& file : files) {
        // The buffer takes the file's reported size and is then cut to the count really read, so a
        // short read shows as a shorter text and not as trailing NULs. An empty file skips the
        // read and is recorded as "".
        std::string text(size_t(file.file->size()), '\0');
        uint32_t done = 0;
        if (!text.empty()) file.file->read(&text[0], uint32_t(text.size()), &done);
        gathered[Common::Utf16ToUtf8(file.path)] = text.substr(0, done);
    }
    // The add-on writes "sub\x", but the gathered path is expected with a forward slash. Comparing
    // maps makes the order of gathering irrelevant, while an additional file would still fail the
    // case.
    EXPECT_EQ(gathered, (std::map<std::string, std::string>{{"sub/x", "from the add-on\n"}, {"top", "top\n"}}));
    // Gathered files are held in memory: the folder could be deleted.
    EXPECT_TRUE(RegistryFolders().empty());
}

TEST_F(BuilderWine, AFailingAddonLeavesNoFolder) {
    std::shared_ptr<Builder::RamdiskRegistry> registry = Registry("addon_fail");
    std::vector<Builder::RamdiskRegistryFile> files;
    // The failing add-on writes "partial" before it returns 1, so a file does exist in the folder
    // at that moment. It must neither reach the list nor keep the folder alive.
    EXPECT_EQ(Testing::CodeOf([&] { registry->CollectFiles(ProgramFolder(), files); }), 0x180012u);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(RegistryFolders().empty());
    std::shared_ptr<Builder::RamdiskRegistry> missing = Registry("no_such_addon");
    // For a library that does not exist, any nonzero error code will do.
    EXPECT_NE(Testing::CodeOf([&] { missing->CollectFiles(ProgramFolder(), files); }), 0u);
    EXPECT_TRUE(RegistryFolders().empty());
}

// builder_wine.sh runs this once with the subkey and once without.
TEST_F(BuilderWine, InstalledProductListFromTheRegistry) {
    const char* expected = std::getenv("WZT_BUILDER_LIST");
    const char* result = std::getenv("WZT_BUILDER_LIST_RESULT");
    // Both variables must be set before they are used: the comparisons below build strings from
    // these pointers, which is undefined for null.
    ASSERT_TRUE(expected && result) << "run by builder_wine.sh";
    std::vector<String> list;
    const bool found = Builder::ReadInstalledProductList(list);
    std::string joined;
    // Each entry is followed by a comma, the last one too: entries A and B give "A,B,", and an
    // empty list gives "". WZT_BUILDER_LIST has to be written the same way.
    for (const String& text : list) joined += Common::Utf16ToUtf8(text.ToU16()) + ",";
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(found, std::string(result) == "true");
}

TEST_F(BuilderWine, NetworkTableOverTheStandInAdapters) {
    const auto list = Builder::ListNetworkParameters();
    std::map<std::string, std::string> table;
    for (const auto& entry : list) table[Common::Utf16ToUtf8(entry.first)] = Common::Utf16ToUtf8(entry.second);
    // The size is checked before the lookups because operator[] inserts an empty entry for a name
    // that is not there. Names listed twice would collapse in the map and lower the count.
    EXPECT_EQ(table.size(), 83u);
    EXPECT_EQ(table["server-tcp"], "9876");
    EXPECT_EQ(table["server-udp"], "0");
    EXPECT_EQ(table["client-udp"], "0");
    // The stand-in's adapters in its order (none of them virtual), then absent ones.
    EXPECT_EQ(table["HwAddress1"], "00:0C:29:1A:2B:3C");
    EXPECT_EQ(table["DefaultIP1"], "192.168.10.5");
    EXPECT_EQ(table["DefaultSubnet1"], "255.255.255.0");
    EXPECT_EQ(table["DefaultAutoconf1"], "false");
    EXPECT_EQ(table["DefaultDNS1"], "192.168.10.53");
    EXPECT_EQ(table["DefaultRouters1"], "192.168.10.1");
    EXPECT_EQ(table["DefaultAutoconf2"], "true");
    // An address of eight bytes is written out in full, not cut to the usual six.
    EXPECT_EQ(table["HwAddress2"], "02:00:00:00:00:00:00:FE");
    EXPECT_EQ(table["HwAddress3"], "00:15:5D:00:00:01");
    EXPECT_EQ(table["HwAddress4"], "Absent");
    EXPECT_EQ(table["DefaultNIC4"], "NIC4: none");
    // rfind with position 0 can match only at the start, so this is a prefix test: adapter 2 must
    // begin with "NIC2: ". The adapter's description behind the prefix is left open.
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(table["DefaultNIC" + std::to_string(n)].rfind("NIC" + std::to_string(n) + ": ", 0), 0u);
}

}  // namespace
