/*
 * Backs the builder's host interface with memory and plain folders, so tests need neither a real
 * registry nor a resource archive. OpenMachineKey hands out a FakeKey that refers to the host's
 * own FakeRegistry, and the key in turn makes iterators and values that copy what they show. The
 * host must therefore outlive its keys, while values and iterators stand on their own.
 * ReadRegistryFile and SetDefaultBranding supply the data and belong before the first query.
 */
#include "test_host.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "common/convert.h"
#include "file/posix_dir.h"
#include "processor/iface_container.h"

namespace BuilderTest {

namespace {

using Processor::AutoRef;
using Processor::InterfaceEntry;
using Processor::String;
using Processor::Variant;

// A read-only registry value. A null text means the value is absent and Get yields an empty
// Variant, while a present but empty text still yields a string, so the two cases stay distinct.
class FakeValue : public Processor::RegValue {
public:
    FakeValue(String name, const std::u16string* text) : name_(std::move(name)) {
        // The length is passed explicitly because a multi-string holds NULs inside its text and
        // must not be cut at the first one.
        if (text) text_ = String(text->data(), int32_t(text->size())), present_ = true;
    }
    void Get(Variant& out, bool) override { out = present_ ? Variant(text_) : Variant(); }
    bool Set(const Variant&) override { return false; }
    String Name() override { return name_; }
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::RegValue>(this, id, out)) out = InterfaceEntry();
    }

private:
    String name_;
    String text_;
    bool present_ = false;
};

// Iterates over its own copy of the values, so later changes to the registry do not disturb it.
// The position runs from 0 to the number of values, and that last position means the end.
class FakeValues : public Processor::RegKey::Iterator {
public:
    explicit FakeValues(const std::vector<std::pair<std::u16string, std::u16string>>& values) : values_(values) {}
    bool Prev() override {
        if (at_ == 0) return false;
        --at_;
        return true;
    }
    // Returns true even when the step lands on the end: with two values, two calls succeed and the
    // third returns false. A loop has to test IsValid before it reads the current value.
    bool Next() override {
        if (at_ >= values_.size()) return false;
        ++at_;
        return true;
    }
    bool IsValid() override { return at_ < values_.size(); }
    // Detach hands the reference over to the more general type instead of counting it twice. At
    // the end of the list an empty reference passes through the same way.
    AutoRef<Processor::Interface> Current() override { return AutoRef<Processor::Interface>(CurrentValue().Detach()); }
    AutoRef<Processor::RegValue> CurrentValue() override {
        if (!IsValid()) return AutoRef<Processor::RegValue>();
        return AutoRef<Processor::RegValue>(new FakeValue(String(values_[at_].first), &values_[at_].second));
    }

private:
    std::vector<std::pair<std::u16string, std::u16string>> values_;
    size_t at_ = 0;
};

// Serves as both the builder key and its "Products" subkey; the products_ flag selects which table
// is read. Attempts to create or delete keys and values have no effect.
class FakeKey : public Processor::RegKey {
public:
    FakeKey(FakeRegistry& registry, bool products) : registry_(registry), products_(products) {}
    Iterator* Values() override {
        // The subkey is enumerated in the order the entries were added, duplicates included. The
        // builder key's values come from a map, so they are enumerated sorted by name.
        if (products_) return new FakeValues(registry_.products);
        std::vector<std::pair<std::u16string, std::u16string>> values(registry_.values.begin(), registry_.values.end());
        return new FakeValues(values);
    }
    SubkeyIterator* Subkeys() override { return nullptr; }
    String Name() override { return String(products_ ? u"Products" : u"MediaBuilder"); }
    // Gives a value object even for an unknown name, and its Get then yields an empty Variant.
    // FindValue returns an empty reference in that case, so callers can tell a missing value at
    // once.
    AutoRef<Processor::RegValue> GetValue(const String& name) override {
        return AutoRef<Processor::RegValue>(new FakeValue(name, Lookup(name)));
    }
    AutoRef<Processor::RegValue> FindValue(const String& name) override {
        const std::u16string* text = Lookup(name);
        if (!text) return AutoRef<Processor::RegValue>();
        return AutoRef<Processor::RegValue>(new FakeValue(name, text));
    }
    void DeleteValue(const String&) override {}
    AutoRef<Processor::RegKey> CreateKey(const String&) override { return AutoRef<Processor::RegKey>(); }
    // The only key that can be opened is "Products", directly below the builder key and only when
    // the registry says it exists.
    AutoRef<Processor::RegKey> OpenKey(const String& path) override {
        if (products_ || !registry_.hasProductsKey || path != String(u"Products")) return AutoRef<Processor::RegKey>();
        return AutoRef<Processor::RegKey>(new FakeKey(registry_, true));
    }
    void DeleteKey(const String&) override {}
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Processor::RegKey>(this, id, out)) out = InterfaceEntry();
    }

private:
    // Returns a pointer into the registry, or null when the name is unknown. Callers pass it
    // straight to FakeValue, which copies the text. Among duplicate names in the subkey the first
    // one wins.
    const std::u16string* Lookup(const String& name) {
        if (products_) {
            for (const auto& value : registry_.products)
                if (String(value.first) == name) return &value.second;
            return nullptr;
        }
        auto found = registry_.values.find(name.ToU16());
        return found == registry_.values.end() ? nullptr : &found->second;
    }
    FakeRegistry& registry_;
    bool products_;
};

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    // When the UTF-8 conversion reports failure, the text is converted by WideFromNarrow instead,
    // so a line with other bytes still gives a value.
    if (!Common::Utf8ToUtf16(wide, text.data(), text.size())) wide = Common::WideFromNarrow(text.c_str());
    return wide;
}

}  // namespace

TestHost::TestHost() : root_(Builder::NewHostDirectory("/")) {}
TestHost::~TestHost() = default;

// Knows a single path, builderKeyPath, compared exactly. A missing key is created unless openOnly
// is set: the path is recorded in registry.created for tests to inspect, and hasKey is set so that
// later opens find it.
AutoRef<Processor::RegKey> TestHost::OpenMachineKey(const String& path, bool openOnly) {
    if (path.ToU16() != builderKeyPath) return AutoRef<Processor::RegKey>();
    if (!registry.hasKey) {
        if (openOnly) return AutoRef<Processor::RegKey>();
        registry.created.push_back(path.ToU16());
        registry.hasKey = true;
    }
    return AutoRef<Processor::RegKey>(new FakeKey(registry, false));
}

// Makes a new directory object on each call for the caller to own, whereas CurrentDirectory lends
// out root_, which the host keeps.
i_dir* TestHost::OpenTemporaryDirectory() { return temporary.empty() ? nullptr : Builder::NewHostDirectory(temporary); }

// The pointer refers to the text inside the branding map and is good only until that entry is
// changed or removed. An unknown name gives null.
const char16_t* TestHost::BrandingString(const char* name) {
    auto found = branding.find(name);
    return found == branding.end() ? nullptr : found->second.c_str();
}

i_file* TestHost::OpenArchiveMember(const std::u16string& name) {
    if (archiveFolder.empty()) return nullptr;
    posix_dir folder(archiveFolder);
    i_file* file = folder.open_file(name.c_str(), false);
    // The failed open leaves an error in the folder object. It is taken and dropped so that a
    // missing member is reported by the null result alone.
    if (!file) Common::DropError(folder.take_error());   // not a member
    return file;
}

// Adds to the registry without clearing it first. False means the file could not be opened or a
// line has an unknown kind; entries from the lines before it remain.
bool ReadRegistryFile(const std::string& path, FakeRegistry& registry) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, name, text;
        words >> kind >> name;
        std::getline(words, text);
        // Only the one space that separates the name from the text is removed, so further leading
        // spaces belong to the value: two spaces after the name store a text that begins with one.
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        if (kind == "key") {
            registry.hasKey = true;
        } else if (kind == "multi") {
            registry.hasKey = true;
            std::u16string& value = registry.values[Wide(name)];
            // Lines for the same name accumulate. Two "multi" lines with a and b followed by
            // "close" store a, NUL, b, NUL, NUL, which is the layout of a registry multi-string.
            value += Wide(text);
            value.push_back(u'\0');
        } else if (kind == "close") {
            registry.values[Wide(name)].push_back(u'\0');   // the closing empty text
        } else if (kind == "text") {
            registry.hasKey = true;
            // Unlike "multi", a repeated "text" line replaces the earlier value.
            registry.values[Wide(name)] = Wide(text);
        } else if (kind == "products") {
            registry.hasKey = true;
            registry.hasProductsKey = true;
            registry.products.emplace_back(Wide(name), Wide(text));
        } else if (!kind.empty() && kind[0] != '#') {
            // Blank lines and lines whose first word starts with # do not get here; they are
            // skipped.
            return false;
        }
    }
    return true;
}

// Overwrites these four entries and leaves others alone, so it has to run before a caller applies
// its own branding strings.
void SetDefaultBranding(TestHost& host) {
    host.branding["builder_registry_key"] = u"Software\\Corvane\\Stowline\\MediaBuilder";
    host.branding["builder_products"] = u"ProductList";
    host.branding["builder_exe_path"] = u"ExePath";
    host.branding["boot-agent-product-guid"] = u"{5B1C2E40-9D3A-4F6B-A8E1-2C7D9F0B4A63}";
}

}  // namespace BuilderTest
