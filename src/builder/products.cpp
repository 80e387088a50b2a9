/*
 * Reads configuration documents into a set of products and answers lookups in it. Each listed path
 * goes to LoadConfigurationFile, which opens the folder and the file, and on to
 * LoadConfigurationDocument, which picks the kind of product by the root element. Products are
 * kept by guid, and a product element whose guid is already known adds its configurations to the
 * existing product. Load order therefore matters: the first element of a guid sets the product's
 * title and other texts, and later ones can only add or replace configurations.
 */
#include "builder/products.h"

#include <algorithm>
#include <vector>

#include "builder/builder_files.h"
#include "builder/configuration.h"
#include "builder/host.h"
#include "config/registry/hive_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"
#include "processor/log.h"

#define WZT_SOURCE_ID 0x00B18110

namespace Builder {

using Processor::InterfaceEntry;
using Processor::MetaClass;

namespace {

constexpr int32_t kProductLogLevel = 4;
// A braced guid has 32 hex digits, 4 hyphens and 2 braces, which makes 38.
constexpr size_t kGuidUnits = 38;

AutoRef<Interface> ConfigurationFace(const std::unique_ptr<ConfigurationRef>& member) {
    AutoRef<Configuration> configuration = member ? member->Get() : AutoRef<Configuration>();
    return Processor::InterfaceOf<Configuration>(configuration.Get());
}

AutoRef<Interface> ProductFace(const AutoRef<Product>& product) {
    return Processor::InterfaceOf<Product>(product.Get());
}

AutoRef<Configuration> FindIn(const ConfigurationMap& map, const std::string& key) {
    auto found = map.find(key);
    // An absent key and an entry that holds no reference give the same null answer, so callers
    // have one case to test.
    if (found == map.end() || !found->second) return AutoRef<Configuration>();
    AutoRef<Configuration> member = found->second->Get();
    return Processor::InterfaceCast<Configuration>(member);
}

const xml_node* FindChild(const xml_node& element, const char* name) { return element.find_child(name); }

}  // namespace

std::string NarrowKey(const String& text) {
    std::string key;
    key.reserve(size_t(text.length()));
    // Only the low byte of each UTF-16 unit is kept: U+0041 becomes "A", and so does U+0141, whose
    // high byte is dropped. Guid texts are plain ASCII and come through unchanged, letter case
    // included.
    for (int32_t i = 0; i < text.length(); ++i) key.push_back(char(uint8_t(text.charAt(i))));
    return key;
}

// ---- products -------------------------------------------------------------------

AutoRef<Configuration> ProductImplBase::FindConfiguration(const std::string& key) {
    return FindIn(configurations_, key);
}

Processor::InterfaceIterator* ProductImplBase::GetIterator(Interface* parent) {
    // Configurations are the lowest level here, so there is nothing to list below a given parent.
    if (parent) return nullptr;
    return Processor::NewPairedIterator(configurations_, &ConfigurationFace);
}

AutoRef<Configuration> ProductImplBase::CreateConfiguration(const xml_node& element, i_dir* directory,
                                                            const String& splash, uint16_t order) {
    return CreateConfigurationOfKind(this, element, directory, splash, order);
}

// May run several times for one product, once for each element that contributes to it, with
// configurations_ holding the winners so far. The splash name is read from this element and goes
// to each configuration made from it.
void ProductImplBase::ReadConfigurations(const xml_node& element, i_dir* directory) {
    String splash;
    if (const xml_node* child = FindChild(element, "splash")) splash = String(child->get_attribute("name", std::u16string()));
    for (auto it = element.children_begin(); it != element.children_end(); ++it) {
        if ((*it)->name() != "configuration") continue;
        AutoRef<Configuration> made = CreateConfiguration(**it, directory, splash, ProductOrder());
        // An element that yields no configuration is dropped before its guid is asked for.
        if (!made) continue;
        const std::string key = made->GetGuid();
        AutoRef<Configuration> existing = FindConfiguration(key);
        // For equal guids the higher priority wins, and a tie keeps the one already there: against
        // an existing 5, a new 5 is dropped and a new 6 replaces it. Both are compared as unsigned
        // 32-bit numbers.
        if (existing && uint32_t(made->GetPriority()) <= uint32_t(existing->GetPriority())) continue;
        configurations_[key] =
            std::make_unique<ConfigurationRef>(static_cast<Processor::RefObject*>(this), made.Get());
    }
}

// Takes everything from the product element itself. The guid is required: without it the
// constructor throws and no product comes into being. Description, version, language and order are
// optional and keep their initial state when absent.
ProductImpl::ProductImpl(const xml_node& product) : IconReader(product) {
    title_ = ReadRequiredChildText(product, "title");
    if (const xml_node* child = FindChild(product, "description")) description_ = ElementText(*child);
    if (const xml_node* child = FindChild(product, "version")) version_ = ElementText(*child);
    if (const xml_node* child = FindChild(product, "language")) language_ = ElementText(*child);
    // An order element without a value counts as 32767. The cast keeps 16 bits, so 65537 would
    // become 1.
    if (const xml_node* child = FindChild(product, "order"))
        order_ = uint16_t(child->get_attribute_uint("value", 32767));
    const xml_node* guid = FindChild(product, "guid");
    if (!guid) ThrowMissingElement(1);
    SetGuid(*guid);
}

// For a product element without a guid of its own: the element supplies only the title, while the
// icons and the guid come from the document's root.
ProductImpl::ProductImpl(const xml_node& product, const xml_node& root) : IconReader(root) {
    title_ = ElementText(product);
    const xml_node* guid = FindChild(root, "guid");
    if (!guid) ThrowMissingElement(2);
    SetGuid(*guid);
}

void ProductImpl::SetGuid(const xml_node& guid) {
    const String text = ElementText(guid);
    // At most the 38 characters of a braced guid, always followed by a NUL.
    const size_t units = std::min<size_t>(size_t(text.length()), kGuidUnits);
    // guid_ needs room for 39 characters. A text of 40 units is cut to its first 38 with the NUL
    // at index 38; a text of 10 units gets the NUL at index 10.
    for (size_t i = 0; i < units; ++i) guid_[i] = char(uint8_t(text.charAt(int32_t(i))));
    guid_[units] = 0;
}

int32_t ProductImpl::Compare(Interface* other) {
    // An object that does not answer this face has no order to compare with, and the result is
    // then -1.
    AutoRef<ProductImplementationDetails> details = Processor::InterfaceCast<ProductImplementationDetails>(other);
    return details ? CompareKeys(order_, details->GetOrder()) : -1;
}

// Builds one product element under `parent`: the texts first, then the icons, then what each
// configuration adds below the same element.
void ProductImpl::WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) {
    xml_node* product = new xml_node("product");
    parent.append_child(product);
    const String guid(guid_);
    // All five elements are written, also when the text is empty, and in the order given here.
    const std::pair<const char*, const String*> texts[] = {{"language", &language_}, {"version", &version_},
                                                           {"guid", &guid},          {"title", &title_},
                                                           {"description", &description_}};
    for (const auto& text : texts) {
        xml_node* child = new xml_node(text.first);
        product->append_child(child);
        child->text(0) = text.second->ToU16();
    }
    IconReader::Write(target, namer, *product);
    for (const auto& entry : Configurations()) {
        AutoRef<Configuration> configuration = entry.second ? entry.second->Get() : AutoRef<Configuration>();
        // Setup details are optional: a configuration that does not answer this face adds nothing
        // to the element.
        AutoRef<ProductsSetupDetails> details = Processor::InterfaceCast<ProductsSetupDetails>(configuration);
        if (details) details->WriteSetupDetails(target, namer, *product);
    }
}

void ProductImpl::QueryInterface(InterfaceEntry& out, uint32_t id) {
    using Processor::AnswerFace;
    if (AnswerFace<Sortable>(this, id, out)) return;
    if (AnswerFace<ProductImplementationDetails>(this, id, out)) return;
    if (AnswerFace<Product>(this, id, out)) return;
    // The cast picks Product as the base through which the container face is reached.
    if (AnswerFace<Processor::IfaceContainer>(static_cast<Product*>(this), id, out)) return;
    if (AnswerFace<ProductsSetupDetails>(this, id, out)) return;
    out = InterfaceEntry();
}

MetaClass* ProductImpl::GetMetaClass() { return MetaClassOf<Sortable>(); }

// ---- the product of a "configurations" document ---------------------------------------

InternalProduct::InternalProduct(const xml_node& configurations, i_dir* directory) {
    // Unlike ReadConfigurations, this loop compares no priorities. The configurations get an empty
    // splash name and order 0, since no product element is read that could supply them.
    for (auto it = configurations.children_begin(); it != configurations.children_end(); ++it) {
        if ((*it)->name() != "configuration") continue;
        AutoRef<Configuration> made = CreateConfigurationOfKind(this, **it, directory, String(), 0);
        if (!made) continue;
        const std::string key = made->GetGuid();
        if (configurations_.count(key)) continue;   // the first of a guid stays
        configurations_[key] =
            std::make_unique<ConfigurationRef>(static_cast<Processor::RefObject*>(this), made.Get());
    }
}

AutoRef<Configuration> InternalProduct::FindConfiguration(const std::string& key) {
    return FindIn(configurations_, key);
}

Processor::InterfaceIterator* InternalProduct::GetIterator(Interface* parent) {
    if (parent) return nullptr;
    return Processor::NewPairedIterator(configurations_, &ConfigurationFace);
}

void InternalProduct::QueryInterface(InterfaceEntry& out, uint32_t id) {
    if (Processor::AnswerFace<Product>(this, id, out)) return;
    if (Processor::AnswerFace<Processor::IfaceContainer>(static_cast<Product*>(this), id, out)) return;
    out = InterfaceEntry();
}

MetaClass* InternalProduct::GetMetaClass() { return MetaClassOf<Product>(); }

// ---- the product set --------------------------------------------------------------------

AutoRef<Product> ProductsImpl::FindProduct(const std::string& guid) {
    auto found = products_.find(guid);
    return found == products_.end() ? AutoRef<Product>() : found->second;
}

// Asks the products in the order of the map and returns the first hit, so of two products that
// hold the same key the earlier one answers.
AutoRef<Configuration> ProductsImpl::FindConfiguration(const std::string& key) {
    std::unique_ptr<Processor::InterfaceIterator> it(GetIterator(nullptr));
    for (; it && it->IsValid(); it->Next()) {
        AutoRef<Product> product = Processor::InterfaceCast<Product>(it->Current());
        if (!product) continue;
        AutoRef<Configuration> found = product->FindConfiguration(key);
        if (found) return found;
    }
    return AutoRef<Configuration>();
}

// One method serves two levels: a null parent lists the products, a product as parent lists its
// configurations, and another kind of object gives null. The caller takes ownership of the
// iterator, as FindConfiguration does with its unique_ptr.
Processor::InterfaceIterator* ProductsImpl::GetIterator(Interface* parent) {
    if (!parent) return Processor::NewPairedIterator(products_, &ProductFace);
    AutoRef<Product> product = Processor::InterfaceCast<Product>(parent);
    if (!product) return nullptr;
    return product->GetIterator(nullptr);
}

void ProductsImpl::LoadConfigurationFile(const String& path, i_dir* directory) {
    if (!directory) directory = CurrentHost().CurrentDirectory();
    if (!directory) return;
    const std::u16string text = path.ToU16();
    // `last` points into `text` and is used twice: open_parent_dir takes its address, and
    // afterwards it is the name opened inside the returned folder. `text` must therefore live
    // until open_file is done.
    const char16_t* last = text.c_str();
    std::unique_ptr<i_dir> holder(directory->open_parent_dir(&last));
    if (!holder) {
        Common::DropError(directory->take_error());   // nothing to add
        return;
    }
    std::unique_ptr<i_file> file(holder->open_file(last, false));
    // The null file is passed on all the same; LoadConfigurationDocument then returns without
    // adding a product.
    if (!file) Common::DropError(holder->take_error());
    LoadConfigurationDocument(file.get(), holder.get());
}

void ProductsImpl::LoadConfigurationDocument(i_file* file, i_dir* directory) {
    if (!directory) directory = CurrentHost().CurrentDirectory();
    // The readers below are given this reopened directory, which lives only until the function
    // returns; the caller keeps its own.
    std::unique_ptr<i_dir> documentDirectory(Common::reopen_dir(directory));
    if (!file) return;
    xml_document document;
    int line = 0, column = 0;
    // A document that does not load or has no root adds nothing, and the position of the fault is
    // not reported.
    if (!document.load(*file, &line, &column) || !document.root()) return;
    const xml_node& root = *document.root();
    i_dir* folder = documentDirectory.get();
    if (root.name() == "configurations") {
        // Documents of this kind share one fixed key, so a later one replaces the product of an
        // earlier one.
        products_[std::string()] = CreateInternalProduct(root, folder);
        return;
    }
    for (auto it = root.children_begin(); it != root.children_end(); ++it) {
        const xml_node& element = **it;
        if (element.name() != "product") continue;
        // The try stands inside the loop, so an error in one product is logged and the next
        // element still gets its turn.
        try {
            const xml_node* guid = FindChild(element, "guid");
            bool fromRoot = false;
            // The element's own guid takes precedence over the root's. With neither, the element
            // is skipped, as there is no key to keep it under.
            if (!guid) {
                guid = FindChild(root, "guid");
                fromRoot = true;
            }
            if (!guid) continue;
            const std::string key = NarrowKey(ElementText(*guid));
            auto found = products_.find(key);
            // The guid is known from an earlier element or document. That product gains
            // configurations from this element, while its title, other texts and icons stay as
            // first read.
            if (found != products_.end() && found->second) {
                if (auto* base = dynamic_cast<ProductImplBase*>(found->second.Get()))
                    base->ReadConfigurations(element, folder);
                continue;
            }
            AutoRef<Product> made = fromRoot ? CreateProductImpl(element, root) : CreateProductImpl(element);
            auto* base = dynamic_cast<ProductImplBase*>(made.Get());
            // When the guid came from the root, the configurations are read there as well, as
            // direct children of the root.
            if (base) base->ReadConfigurations(fromRoot ? root : element, folder);
            // Stored last, so a new product whose configurations raise an error does not enter the
            // set.
            products_[made->GetGuid()] = made;
        } catch (const Common::Error& error) {
            Processor::LogIfEnabled(kProductLogLevel, error);
        }
    }
}

void ProductsImpl::QueryInterface(InterfaceEntry& out, uint32_t id) {
    if (Processor::AnswerFace<Products>(this, id, out)) return;
    if (Processor::AnswerFace<Processor::IfaceContainer>(static_cast<Products*>(this), id, out)) return;
    out = InterfaceEntry();
}

MetaClass* ProductsImpl::GetMetaClass() { return MetaClassOf<Products>(); }

// ---- factories -----------------------------------------------------------------------------

AutoRef<ProductsImpl> CreateProductsImpl() { return AutoRef<ProductsImpl>(new ProductsImpl()); }

AutoRef<Product> CreateInternalProduct(const xml_node& configurations, i_dir* directory) {
    return AutoRef<Product>(new InternalProduct(configurations, directory));
}

AutoRef<Product> CreateProductImpl(const xml_node& product) { return AutoRef<Product>(new ProductImpl(product)); }

AutoRef<Product> CreateProductImpl(const xml_node& product, const xml_node& root) {
    return AutoRef<Product>(new ProductImpl(product, root));
}

AutoRef<Products> LoadInstalledProducts() {
    std::vector<String> list;
    (void)ReadInstalledProductList(list);   // a missing subkey still leaves the list's texts
    // An empty list gives null, which differs from a set without products: listed files that do
    // not open or load still lead to a valid, empty set.
    if (list.empty()) return AutoRef<Products>();
    AutoRef<ProductsImpl> set = CreateProductsImpl();
    // The null directory makes each path start from the host's current directory. The list's order
    // decides which document is first to define a shared product.
    for (const String& path : list) set->LoadConfigurationFile(path, nullptr);
    return AutoRef<Products>(set.Detach());
}

}  // namespace Builder
