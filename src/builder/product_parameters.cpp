/*
 * Goes from the installed products to one product, from there to a configuration, and copies that
 * configuration's saved parameters into a string. Each step needs the result of the one before, so
 * the first that finds nothing logs its own message and ends the run. Registration only hands the
 * function's address to LoaderActivator; no document is read until it is called.
 */
#include "builder/product_parameters.h"

#include <memory>
#include <new>

#include "builder/configuration_script.h"
#include "builder/host.h"
#include "builder/products.h"
#include "common/log_text.h"
#include "config/archive/memory_file.h"
#include "loader/package_writer.h"
#include "processor/log.h"

namespace Builder {

namespace {

constexpr int32_t kParametersLogLevel = 4;

// Returns false so that a caller can log and leave in a single statement.
bool Missing(const char* what) {
    Common::LogTextA(Common::kLogError, 100, 0, what);
    return false;
}

AutoRef<Configuration> FirstLinuxConfiguration(Product& product) {
    std::unique_ptr<Processor::InterfaceIterator> it(product.GetIterator(nullptr));
    for (; it && it->IsValid(); it->Next()) {
        AutoRef<Interface> face = it->Current();
        // Other kinds of configuration do not answer this face and are skipped; the first that
        // does ends the search.
        if (!Processor::InterfaceCast<LinuxConfiguration>(face.Get())) continue;
        return Processor::InterfaceCast<Configuration>(face.Get());
    }
    return AutoRef<Configuration>();
}

}  // namespace

bool ProduceProductParameters(const std::u16string&, std::string& document) {
    try {
        AutoRef<Products> products = LoadInstalledProducts();
        if (!products) return Missing("The media builder lists no configuration document.");
        const char16_t* guid = CurrentHost().BrandingString("boot-agent-product-guid");
        AutoRef<Product> product = products->FindProduct(NarrowKey(String(guid ? guid : u"")));
        if (!product) return Missing("The media builder's configuration has no boot agent product.");
        AutoRef<Configuration> configuration = FirstLinuxConfiguration(*product);
        if (!configuration) return Missing("The boot agent product has no Linux configuration.");
        std::unique_ptr<Common::MemoryFile> file = WriteParametersDocument(configuration, kParametersSaveFlags);
        const uint8_t* bytes = file->data();
        // The assignment is the last step, so a failing run leaves the caller's `document` as it
        // was.
        document.assign(bytes ? reinterpret_cast<const char*>(bytes) : "", size_t(file->size()));
        return true;
    } catch (const Common::Error& error) {
        // The error's details go out only if this log level is enabled; the fixed text that
        // follows is logged either way.
        Processor::LogIfEnabled(kParametersLogLevel, error);
        Common::LogTextA(Common::kLogError, 100, 0, "The product's boot parameters could not be read.");
        return false;
    } catch (const std::bad_alloc&) {
        return Missing("Out of memory while reading the product's boot parameters.");
    }
}

void RegisterProductParametersProducer() { LoaderActivator::SetProductParametersProducer(&ProduceProductParameters); }

}  // namespace Builder
