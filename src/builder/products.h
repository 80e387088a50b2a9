// Products and the product set: a "product" element (or a whole
// "configurations" document) becomes a product holding its configurations;
// every installed configuration document goes into one product set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "builder/icons.h"
#include "builder/interfaces.h"
#include "processor/collector.h"

namespace Builder {

using ConfigurationRef = Processor::MemberRefPtr<Configuration>;
using ConfigurationMap = std::map<std::string, std::unique_ptr<ConfigurationRef>>;

// What the products of both forms share: the configurations by guid.
class ProductImplBase : public Product, public ProductsSetupDetails {
public:
    AutoRef<Configuration> FindConfiguration(const std::string& key) override;
    Processor::InterfaceIterator* GetIterator(Interface* parent) override;
    virtual AutoRef<Configuration> CreateConfiguration(const xml_node& element, i_dir* directory,
                                                       const String& splash, uint16_t order);
    // Reads the "configuration" children of `element`; of two of one guid
    // the one of higher priority stays (the first on a tie).
    void ReadConfigurations(const xml_node& element, i_dir* directory);

protected:
    virtual uint16_t ProductOrder() const = 0;
    const ConfigurationMap& Configurations() const { return configurations_; }

private:
    ConfigurationMap configurations_;
};

// A product from a "product" element (form A: it has its own "guid"; form
// B: the guid, the icons and the configurations are the document root's).
class ProductImpl final : public ProductImplBase,
                          private IconReader,
                          public Sortable,
                          public ProductImplementationDetails {
public:
    explicit ProductImpl(const xml_node& product);
    ProductImpl(const xml_node& product, const xml_node& root);

    String GetTitle() override { return title_; }
    String GetDescription() override { return description_; }
    AutoRef<Processor::Binary> GetIcon(uint32_t pixels) override { return GetImage(pixels); }
    std::string GetGuid() override { return std::string(guid_); }
    String GetVersion() override { return version_; }
    String GetLanguage() override { return language_; }
    int32_t Compare(Interface* other) override;
    uint32_t GetOrder() override { return order_; }
    void WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) override;

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

protected:
    uint16_t ProductOrder() const override { return order_; }

private:
    void SetGuid(const xml_node& guid);

    // A braced guid of 38 characters and its NUL; a longer text is cut.
    char guid_[39] = {};
    uint16_t order_ = 0x7FFF;
    String title_;
    String description_;
    String version_;
    String language_;
};

// The product of a "configurations" document: no texts, no guid.
class InternalProduct final : public Product {
public:
    InternalProduct(const xml_node& configurations, i_dir* directory);

    String GetTitle() override { return String(); }
    String GetDescription() override { return String(); }
    AutoRef<Processor::Binary> GetIcon(uint32_t) override { return AutoRef<Processor::Binary>(); }
    std::string GetGuid() override { return std::string(); }
    String GetVersion() override { return String(); }
    String GetLanguage() override { return String(); }
    AutoRef<Configuration> FindConfiguration(const std::string& key) override;
    Processor::InterfaceIterator* GetIterator(Interface* parent) override;

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

private:
    ConfigurationMap configurations_;
};

class ProductsImpl final : public Products {
public:
    AutoRef<Product> FindProduct(const std::string& guid) override;
    AutoRef<Configuration> FindConfiguration(const std::string& key) override;
    Processor::InterfaceIterator* GetIterator(Interface* parent) override;

    // Adds what the document at `path` (absolute, or relative to
    // `directory`; null: the current directory) holds.
    void LoadConfigurationFile(const String& path, i_dir* directory);
    // Adds what the opened document holds; `directory` is the folder its
    // relative file names are resolved against (null: the current one).
    void LoadConfigurationDocument(i_file* file, i_dir* directory);

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override;
    Processor::MetaClass* GetMetaClass() override;

private:
    std::map<std::string, AutoRef<Product>> products_;
};

AutoRef<ProductsImpl> CreateProductsImpl();
AutoRef<Product> CreateInternalProduct(const xml_node& configurations, i_dir* directory);
AutoRef<Product> CreateProductImpl(const xml_node& product);
AutoRef<Product> CreateProductImpl(const xml_node& product, const xml_node& root);

// Every installed product in one set; null when the registry lists no
// configuration document.
AutoRef<Products> LoadInstalledProducts();

// A guid text as a key: each unit's low byte.
std::string NarrowKey(const String& text);

}  // namespace Builder
