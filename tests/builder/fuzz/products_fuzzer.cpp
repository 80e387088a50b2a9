// libFuzzer target: a configuration document (text or binary XML) loaded
// into a product set; every query of every product and configuration, the
// loader scripts, the setup details and the parameters documents run into
// memory.  Nothing is placed on a media and no add-on is loaded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "builder/configuration_script.h"
#include "builder/host.h"
#include "builder/products.h"
#include "config/archive/memory_file.h"
#include "config/xml/xml_node.h"
#include "../test_host.h"

namespace {

using Builder::AutoRef;
using Processor::String;

// Accepts files and drops them, so code that places files runs its full course without storage.
// The null builder directory means the products are exercised as if no builder folder had been
// configured.
class NullTarget : public Builder::MediaTarget {
public:
    void AddFile(std::shared_ptr<i_file>, const String&) override {}
    String GetRootPath() override { return String(u"/"); }
    i_dir* GetBuilderDirectory() override { return nullptr; }
};

// Hands names back unchanged and ignores the number. Two files of the same name therefore get the
// same media name, which has no effect here because NullTarget keeps nothing.
class NullNamer : public Builder::MediaNamer {
public:
    String GetFileName(const String& name, uint32_t) override { return name; }
    String GetTargetName(const String&, const String& target, uint32_t) override { return target; }
};

// A value that has no string form may raise from AsString. That is an ordinary outcome for
// arbitrary input, so it is swallowed here and the walk goes on to the next query of the same
// parameter.
void Touch(const Processor::Variant& value) {
    try {
        (void)value.AsString();
    } catch (const Common::Error&) {
    }
}

void WalkParameters(const Builder::ParameterList& parameters, int depth) {
    // The nesting comes from the input, so the recursion needs a bound to protect the stack.
    // Exercise starts at depth 0, so levels 0 to 300 are visited and lists nested deeper are
    // skipped silently.
    if (depth > 300) return;
    for (const auto& parameter : parameters) {
        (void)parameter->GetName();
        (void)parameter->GetSubName();
        (void)parameter->GetSection();
        (void)parameter->GetTitle();
        (void)parameter->GetForm();
        (void)parameter->GetHelpId();
        (void)parameter->Validate();
        Touch(parameter->GetValue());
        (void)parameter->GetSmallIcon();
        (void)parameter->GetLargeIcon();
        WalkParameters(parameter->GetParameters(), depth + 1);
    }
}

// Walks products, then the configurations of each, calling the queries for effect only. Errors
// from calls without their own try block leave this function and end the walk for the current
// input in LLVMFuzzerTestOneInput.
void Exercise(Builder::Products& products) {
    NullTarget target;
    NullNamer namer;
    std::unique_ptr<Processor::InterfaceIterator> it(products.GetIterator(nullptr));
    for (; it && it->IsValid(); it->Next()) {
        AutoRef<Builder::Product> product = Processor::InterfaceCast<Builder::Product>(it->Current());
        if (!product) continue;
        (void)product->GetTitle();
        (void)product->GetIcon(48);
        (void)products.FindProduct(product->GetGuid());
        // The setup details have their own try block so that a failure while writing them does not
        // keep this product's configurations from being walked.
        if (auto details = Processor::InterfaceCast<Builder::ProductsSetupDetails>(product)) {
            xml_node setup("setup");
            try {
                details->WriteSetupDetails(target, namer, setup);
            } catch (const Common::Error&) {
            }
        }
        std::unique_ptr<Processor::InterfaceIterator> configurations(product->GetIterator(nullptr));
        for (; configurations && configurations->IsValid(); configurations->Next()) {
            auto configuration = Processor::InterfaceCast<Builder::Configuration>(configurations->Current());
            if (!configuration) continue;
            (void)products.FindConfiguration(configuration->GetGuid());
            (void)configuration->GetProduct();
            (void)configuration->GetInitrd();
            (void)configuration->GetFiles();
            (void)configuration->GetRamdiskFiles();
            // Feeds the configuration its own file list back, so the setter sees data shaped by
            // the input. It comes before the loader script and the parameters document, which then
            // run with additional files set.
            configuration->SetAdditionalFiles(configuration->GetFiles());
            if (auto displayable = Processor::InterfaceCast<Builder::DisplayableConfiguration>(configuration))
                WalkParameters(displayable->GetParameters(), 0);
            // Set before GetLoaderScript below, so that the script is built after the parameters
            // have changed. The text mixes two name=value words with a bare word.
            if (auto setter = Processor::InterfaceCast<Builder::KernelParametersSetter>(configuration))
                setter->SetKernelParameters("product=x media_for=y z");
            if (auto placement = Processor::InterfaceCast<Builder::ConfigurationPlacement>(configuration))
                (void)placement->GetLoaderScript(target, namer);
            // One try block per flag value: when the first document raises, the second is still
            // attempted.
            for (unsigned flags : {Builder::kParametersSaveFlags, 8u}) {
                try {
                    (void)Builder::WriteParametersDocument(configuration, flags);
                } catch (const Common::Error&) {
                }
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host is built on the first call only and reused for later inputs. It is never deleted,
    // so the raw pointer given to Builder::SetHost stays valid until the process ends.
    static BuilderTest::TestHost* host = [] {
        auto* made = new BuilderTest::TestHost();
        BuilderTest::SetDefaultBranding(*made);
        Builder::SetHost(made);
        return made;
    }();
    (void)host;
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    // An empty input skips the write and is loaded as an empty file. The seek afterwards is needed
    // because writing leaves the position at the end, where a reader would find no data.
    if (size) file->write(data, uint32_t(size), &done);
    file->seek_begin(0);
    try {
        AutoRef<Builder::ProductsImpl> products = Builder::CreateProductsImpl();
        // The folder handed to the loader has a name that is not expected to exist, so the input
        // should not reach real files through it. It stays alive while Exercise runs.
        std::unique_ptr<i_dir> empty(Builder::NewHostDirectory("/nonexistent-builder-folder"));
        products->LoadConfigurationDocument(file.get(), empty.get());
        Exercise(*products);
    } catch (const Common::Error&) {
        // A form-1 document's configuration errors end the load: expected.
    }
    // Zero tells libFuzzer that the input ran normally and may enter the corpus. Inputs rejected
    // with a Common::Error also end here, so only crashes, sanitizer reports and other exceptions
    // count as findings.
    return 0;
}
