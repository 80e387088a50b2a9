// The media builder's configuration from the command line, over a registry
// held in a file:
//   builder_tool [options] list [DOCUMENT...]   products and configurations
//   builder_tool [options] config GUID          the configuration's parameters document
//   builder_tool [options] setup GUID DIR       the product's setup details (DIR: the media)
//   builder_tool [options] place CONFIG DIR     the configuration's files put into DIR
//   builder_tool [options] script CONFIG        the configuration's loader script lines
//   builder_tool [options] network              the media network parameters
// Options:
//   --registry FILE     the builder's registry key (lines as test_host.h reads them)
//   --builder-dir DIR   the media builder's folder
//   --branding NAME=TEXT  a branding string (repeated; the product's by default)
//   --temp DIR          the temporary folder
//   --archive DIR       a folder whose files stand for the resource archive's members
// Documents given to "list" are loaded instead of the registry's list.  Exit
// 0 on success, 1 when something is not found or raised (the error code is
// printed), 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "builder/configuration_script.h"
#include "builder/network_parameters.h"
#include "builder/products.h"
#include "common/convert.h"
#include "common/text.h"
#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"
#include "file/dir_tree.h"
#include "file/posix_dir.h"
#include "support/catalog_fixture.h"
#include "test_host.h"

namespace {

using Builder::AutoRef;
using Processor::String;

std::string Utf8(const String& text) { return Common::Utf16ToUtf8(text.ToU16()); }
std::u16string Wide(const std::string& text) { return Common::Utf8ToUtf16(text); }

// The casts are tried in this order and the first interface the configuration answers decides the
// word; "none" means it answered none of the three.
const char* KindOf(const AutoRef<Builder::Configuration>& configuration) {
    if (Processor::InterfaceCast<Builder::DosConfiguration>(configuration)) return "dos";
    if (Processor::InterfaceCast<Builder::LinuxConfiguration>(configuration)) return "linux";
    if (Processor::InterfaceCast<Builder::PXEConfiguration>(configuration)) return "pxe";
    return "none";
}

// Prints a parameter, then its children one level deeper. The indent is depth * 2 + 2 spaces:
// PrintConfiguration starts at depth 1, which gives 4, and the children get 6.
void PrintParameters(const Builder::ParameterList& parameters, int depth) {
    for (const auto& parameter : parameters) {
        const Processor::Variant value = parameter->GetValue();
        std::string text;
        try {
            text = Utf8(value.AsString());
        } catch (const Common::Error&) {
            // A value that cannot be turned into text prints as "?" with its type still shown, so
            // one such value does not end the listing.
            text = "?";
        }
        std::printf("%*sparameter %s type=%d value=\"%s\"\n", depth * 2 + 2, "", parameter->GetName().c_str(),
                    int(value.GetType()), text.c_str());
        PrintParameters(parameter->GetParameters(), depth + 1);
    }
}

// Optional interfaces only add to the output: without implementation details the sort key prints
// as 0, and a configuration that is not displayable gets its heading line but no parameters.
void PrintConfiguration(const AutoRef<Builder::Configuration>& configuration) {
    auto details = Processor::InterfaceCast<Builder::ConfigurationImplementationDetails>(configuration);
    auto displayable = Processor::InterfaceCast<Builder::DisplayableConfiguration>(configuration);
    std::printf("  configuration %s kind=%s sortkey=%u hidden=%d priority=%d title=\"%s\"\n",
                configuration->GetGuid().c_str(), KindOf(configuration), details ? details->GetSortKey() : 0u,
                configuration->IsHidden() ? 1 : 0, int(configuration->GetPriority()),
                Utf8(configuration->GetTitle()).c_str());
    if (!displayable) return;
    PrintParameters(displayable->GetParameters(), 1);
}

// Prints products in iterator order, each followed by its configurations. The order field shows 0
// when the product does not offer implementation details. An empty set is still a success and
// returns 0.
int List(Builder::Products& products) {
    std::unique_ptr<Processor::InterfaceIterator> it(products.GetIterator(nullptr));
    for (; it && it->IsValid(); it->Next()) {
        AutoRef<Builder::Product> product = Processor::InterfaceCast<Builder::Product>(it->Current());
        if (!product) continue;
        auto order = Processor::InterfaceCast<Builder::ProductImplementationDetails>(product);
        std::printf("product \"%s\" order=%u title=\"%s\"\n", product->GetGuid().c_str(),
                    order ? order->GetOrder() : 0u, Utf8(product->GetTitle()).c_str());
        std::unique_ptr<Processor::InterfaceIterator> configurations(product->GetIterator(nullptr));
        for (; configurations && configurations->IsValid(); configurations->Next())
            PrintConfiguration(Processor::InterfaceCast<Builder::Configuration>(configurations->Current()));
    }
    return 0;
}

// The media in a folder: files go to DIR/<last component of the path>; media
// paths begin with "/".
class FolderTarget : public Builder::MediaTarget {
public:
    // The builder directory is borrowed: main owns it and keeps it alive longer than the target.
    // It is null when --builder-dir was not given.
    FolderTarget(std::string folder, i_dir* builder) : folder_(std::move(folder)), builder_(builder) {}
    // Prints the full media path but stores the file under its last component: "/boot/a.bin" is
    // reported as such and written to a.bin in the folder. Failures are thrown, which main turns
    // into an error line and exit code 1.
    void AddFile(std::shared_ptr<i_file> file, const String& path) override {
        std::string name = Utf8(path);
        std::printf("add %s\n", name.c_str());
        posix_dir folder(folder_);
        const size_t slash = name.find_last_of('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);   // the media is flat
        std::unique_ptr<o_file> out(folder.create_file(Wide(name).c_str(), false, nullptr));
        if (!out) throw folder.take_error();
        uint64_t count = 0;
        // copy_stream reports failure through its return value, so the code has to be checked
        // here; otherwise a partly written file would pass as placed.
        const Common::Error error = copy_stream(file.get(), out.get(), &count);
        if (error.Code() != 0) throw error;
    }
    String GetRootPath() override { return String(u"/"); }
    i_dir* GetBuilderDirectory() override { return builder_; }

private:
    std::string folder_;
    i_dir* builder_;
};

// Names a file "<number>-<last component>" and a boot file "<number>-<target>".
class NumberNamer : public Builder::MediaNamer {
public:
    // Cuts at the last slash of either kind, then prefixes the number: "bin\a.exe" with number 3
    // becomes "3-a.exe". In FolderTarget's flat folder the prefix keeps files of the same name
    // apart as long as their numbers differ.
    String GetFileName(const String& name, uint32_t number) override {
        std::u16string text = name.ToU16();
        const size_t cut = text.find_last_of(u"/\\");
        if (cut != std::u16string::npos) text = text.substr(cut + 1);
        return String(Common::WideFromNarrow(std::to_string(number).c_str()) + u"-" + text);
    }
    String GetTargetName(const String&, const String& target, uint32_t number) override {
        // The target goes through the same cut, so its folders are lost too: "/boot/kernel" with
        // number 2 becomes "2-kernel". The source name plays no part.
        return GetFileName(target, number);
    }
};

// Writes to standard output, next to the command's results, so a test comparing that output sees
// the error code as well. The text follows only when the error has one.
void PrintErrorCode(const Common::Error& error) {
    std::printf("error 0x%X", error.Code());
    const std::u16string text = error.GetText();
    if (!text.empty()) std::printf(" %s", Common::Utf16ToUtf8(text).c_str());
    std::printf("\n");
}

// Returns the usage exit code so that callers can report and leave in a single statement.
int Usage() {
    std::fprintf(stderr, "usage: builder_tool [options] list|config|setup|place|script|network ...\n");
    return 2;
}

}  // namespace

// Parses the options, installs the host, runs one command and removes the host again. The catalog
// and the default branding are set up before the options are read, so that a --branding option can
// replace a default.
int main(int argc, char** argv) {
    Testing::EnsureProductCatalog();
    BuilderTest::TestHost host;
    BuilderTest::SetDefaultBranding(host);
    std::string builderDir;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option given as the last argument has no value to take. It then matches none of the
        // branches below and is kept as a plain argument.
        const bool hasValue = i + 1 < argc;
        if (option == "--registry" && hasValue) {
            if (!BuilderTest::ReadRegistryFile(argv[++i], host.registry)) return Usage();
        } else if (option == "--builder-dir" && hasValue) {
            builderDir = argv[++i];
        } else if (option == "--branding" && hasValue) {
            const std::string item = argv[++i];
            // Splits at the first equals sign, so the text may contain more of them: "name=a=b"
            // sets name to "a=b". Without an equals sign it is a usage error.
            const size_t at = item.find('=');
            if (at == std::string::npos) return Usage();
            host.branding[item.substr(0, at)] = Wide(item.substr(at + 1));
        } else if (option == "--temp" && hasValue) {
            host.temporary = argv[++i];
        } else if (option == "--archive" && hasValue) {
            host.archiveFolder = argv[++i];
        } else {
            // Options are recognised at any position, even after the command; what remains keeps
            // its order, with the command first.
            args.push_back(option);
        }
    }
    if (args.empty()) return Usage();
    // Installed only after parsing has succeeded, so the early usage returns above leave no
    // pointer to the local host behind.
    Builder::SetHost(&host);
    const std::string command = args[0];
    std::unique_ptr<posix_dir> builder(builderDir.empty() ? nullptr : new posix_dir(builderDir));
    // Starts as failure, so a lookup below that finds nothing simply leaves it alone and the tool
    // exits with 1.
    int result = 1;
    try {
        // Handled apart because the network parameters come from the host and need no products to
        // be loaded.
        if (command == "network") {
            for (const auto& entry : Builder::ListNetworkParameters())
                std::printf("%s=%s\n", Common::Utf16ToUtf8(entry.first).c_str(),
                            Common::Utf16ToUtf8(entry.second).c_str());
            result = 0;
        } else {
            AutoRef<Builder::Products> products;
            // Documents on the command line replace the installed list. They are loaded into one
            // set in argument order, and an error raised by one of them ends the command before
            // anything is listed.
            if (command == "list" && args.size() > 1) {
                AutoRef<Builder::ProductsImpl> set = Builder::CreateProductsImpl();
                for (size_t i = 1; i < args.size(); ++i) set->LoadConfigurationFile(String(Wide(args[i])), nullptr);
                // Moves the reference from the implementation type to the interface type, so both
                // ways of loading end in the same variable.
                products = AutoRef<Builder::Products>(set.Detach());
            } else {
                products = Builder::LoadInstalledProducts();
            }
            // Checked before the command is looked at, so with nothing installed the tool reports
            // this and exits with 1 whatever the command was.
            if (!products) {
                std::printf("no products\n");
            } else if (command == "list") {
                result = List(*products);
            } else if (command == "config" && args.size() == 2) {
                AutoRef<Builder::Configuration> configuration = products->FindConfiguration(args[1]);
                if (configuration) {
                    auto file = Builder::WriteParametersDocument(configuration, Builder::kParametersSaveFlags);
                    // The document is written by its size, byte for byte, with nothing added, so
                    // that the output can be compared or saved as a file.
                    std::fwrite(file->data(), 1, size_t(file->size()), stdout);
                    result = 0;
                }
            } else if (command == "setup" && args.size() == 3) {
                AutoRef<Builder::Product> product = products->FindProduct(args[1]);
                // The lookup result is not tested on its own: the code relies on the cast giving
                // an empty reference for an unknown product, as it does for one without setup
                // details. Both then exit with 1.
                auto details = Processor::InterfaceCast<Builder::ProductsSetupDetails>(product);
                if (details) {
                    FolderTarget target(args[2], builder.get());
                    NumberNamer namer;
                    xml_document document;
                    document.set_root(new xml_node("setup"));
                    // Files added to the target during this call print their "add" lines at once,
                    // so these come before the XML in the output. The document is saved to memory
                    // first and printed afterwards.
                    details->WriteSetupDetails(target, namer, *document.root());
                    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
                    document.save(*file, 0);
                    std::fwrite(file->data(), 1, size_t(file->size()), stdout);
                    result = 0;
                }
            } else if ((command == "place" || command == "script") && args.size() >= 2) {
                AutoRef<Builder::Configuration> configuration = products->FindConfiguration(args[1]);
                auto placement = Processor::InterfaceCast<Builder::ConfigurationPlacement>(configuration);
                if (placement) {
                    // DIR may be left out, and the current folder is used then. A script gets a
                    // target too, because GetLoaderScript takes the same target and namer as
                    // PlaceFiles.
                    FolderTarget target(args.size() > 2 ? args[2] : std::string("."), builder.get());
                    NumberNamer namer;
                    if (command == "script") {
                        // The script goes through "%s" rather than serving as the format itself,
                        // so percent signs in it are printed as they stand.
                        std::printf("%s", Utf8(placement->GetLoaderScript(target, namer)).c_str());
                    } else {
                        placement->PlaceFiles(target, namer);
                    }
                    result = 0;
                }
            } else {
                // Reached for an unknown command and for a known one with the wrong number of
                // arguments; the result is 2.
                result = Usage();
            }
        }
    } catch (const Common::Error& error) {
        PrintErrorCode(error);
        result = 1;
    }
    // The host is a local object, so the global pointer is cleared before it is destroyed. A
    // caught error also passes through here, and the product set has been released by then.
    Builder::SetHost(nullptr);
    return result;
}
