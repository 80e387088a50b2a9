/*
 * Builds parameter objects from XML elements. The constructor reads the attributes, converts the
 * default to the declared type and walks the children once, going back through the factory for
 * nested parameters, so one call yields a whole tree. After that SetValue alone changes a
 * parameter's own state, and the getters hand out what is stored. Validate does not look at the
 * parameter's own value: it judges two nested parameters by their current values. The section is a
 * small record made beforehand and shared by reference.
 */
#include "builder/parameters.h"

#include <map>
#include <memory>

#include "builder/icons.h"
#include "builder/network_parameters.h"
#include "common/convert.h"
#include "config/archive/memory_file.h"
#include "config/xml/xml_document.h"
#include "config/xml/xml_node.h"
#include "processor/enum_table.h"

namespace Builder {

namespace {

using Processor::InterfaceEntry;
using Processor::MetaClass;

// check_ starts at kCheckNone, and only a validation element of type "credentials" moves it to
// kCheckCredentials.
constexpr uint32_t kCheckNone = 0;
constexpr uint32_t kCheckCredentials = 1;
// The saved form: what the parameters document's save also passes.
constexpr unsigned kFormSaveFlags = 1 | 2;

class ConfigurationParametersSectionImpl : public ConfigurationParametersSection {
public:
    ConfigurationParametersSectionImpl(std::string name, String title, uint32_t order)
        : name_(std::move(name)), title_(std::move(title)), order_(order) {}

    std::string GetName() override { return name_; }
    String GetTitle() override { return title_; }
    uint32_t GetOrder() override { return order_; }

    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (Processor::AnswerFace<ConfigurationParametersSection>(this, id, out)) return;
        // An unknown id hands back a blank entry, so the caller does not read what `out` held
        // before.
        out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return MetaClassOf<ConfigurationParametersSection>(); }

private:
    std::string name_;
    String title_;
    uint32_t order_;
};

// The default text converted to the declared type.
Variant ConvertDefault(const Variant& source, int32_t type) {
    // A type without a case here, TEmpty among them, gives an empty value whatever the source
    // holds. A missing type attribute reads as "TEmpty", so a parameter with default "5" and no
    // type starts out empty, while TLong gives the 32-bit number 5.
    switch (type) {
    case Variant::TDouble: return Variant(source.AsDouble());
    case Variant::TLong: return Variant(source.AsInt32());
    case Variant::TString: return Variant(source.AsString());
    case Variant::TLong64: return Variant(source.AsInt64());
    case Variant::TBinary: return Variant(source.AsBinary());
    case Variant::TIdentifier: return Variant(source.AsStdString());
    case Variant::TBool: return Variant(source.AsBool());
    default: return Variant();
    }
}

// A text counts as empty when it is missing or an empty text.
bool IsEmptyValue(const Variant& value) {
    if (value.IsEmpty()) return true;
    // The type is tested first so that GetString is called only on a text.
    return value.GetType() == Variant::TString && value.GetString().IsEmpty();
}

class ConfigurationParametersImpl : public ConfigurationParameters {
public:
    ConfigurationParametersImpl(const xml_node& element, const AutoRef<ConfigurationParametersSection>& section)
        : section_(section) {
        name_ = element.get_attribute("name", "");
        subName_ = element.get_attribute("sub-name", "");
        const int32_t type = Processor::TypeEnumTable().ValueOf(element.get_attribute("type", "TEmpty"));
        const std::string given = element.get_attribute("default", "");
        const String text(given.c_str(), int32_t(given.size()));
        Variant source;
        // With "$dns" the name looked up is "dns", cut off after the first character. A lone "$"
        // names nothing and stays plain text, which is why the length must exceed 1.
        if (text.length() > 1 && text.charAt(0) == u'$') {
            source = GetNetworkParameter(String(icu::UnicodeString(text, 1)));
        } else {
            source = Variant(text);
        }
        // Looked-up and literal sources take the same conversion. It happens once, here, so the
        // value does not follow later changes of a network parameter.
        value_ = ConvertDefault(source, type);

        // Children of different names may come in any order, and unknown names are passed over. A
        // repeated title or description replaces the former one, while nested parameters add up in
        // document order.
        for (auto it = element.children_begin(); it != element.children_end(); ++it) {
            const xml_node& child = **it;
            const std::string& name = child.name();
            if (name == "title") {
                title_ = ElementText(child);
            } else if (name == "description") {
                description_ = ElementText(child);
            } else if (name == "parameter") {
                // The factory runs this constructor again for the nested element, so the recursion
                // goes as deep as the XML does. An error raised there ends the outer construction
                // too.
                nested_.push_back(CreateConfigurationParameters(child, AutoRef<ConfigurationParametersSection>()));
            } else if (name == "icon") {
                const uint32_t size = child.get_attribute_uint("size", 0);
                // A missing size reads as 0 and is skipped before the image is read, because the
                // size is the key under which an icon is found later.
                if (size == 0) continue;
                AutoRef<Processor::Binary> image = ReadIconImage(child);
                // Of two icons of the same size the later replaces the former, unless its image
                // came back null.
                if (image) icons_[size] = image;
            } else if (name == "aml:form") {
                ReadForm(child);
            } else if (name == "validation") {
                if (child.get_attribute("type", "") == "credentials") {
                    check_ = kCheckCredentials;
                    // Both attributes hold names of nested parameters, not the credentials
                    // themselves. They are matched only in Validate, so this element may stand
                    // before the parameters it refers to.
                    userName_ = child.get_attribute("user", "");
                    passwordName_ = child.get_attribute("password", "");
                    emptyWarning_ = String(child.get_attribute("credentials_empty_warning", std::u16string()));
                    invalidError_ = String(child.get_attribute("invalid_credentials_error", std::u16string()));
                }
            } else if (name == "helpid") {
                // Starting from 0 means that a parse which stores nothing leaves the help id at 0.
                uint64_t number = 0;
                const String text = ElementText(child);
                const std::u16string units = text.ToU16();
                // The parser's verdict does not count: what it read stays.
                (void)Common::ParseNumberW(number, units.c_str());
                helpId_ = number;
            }
        }
    }

    std::string GetName() override { return name_; }
    std::string GetSubName() override { return subName_; }
    AutoRef<ConfigurationParametersSection> GetSection() override { return section_; }
    // The list is a copy, but its references lead to the same parameters, so a value set through
    // it is the one Validate sees.
    ParameterList GetParameters() override { return nested_; }
    String GetTitle() override { return title_; }
    String GetDescription() override { return description_; }
    // The new value is stored as given, with no conversion to the declared type, so GetValue may
    // return another type than the default had.
    void SetValue(const Variant& value) override { value_ = value; }
    Variant GetValue() override { return value_; }
    Variant GetSmallIcon() override { return IconVariant(16); }
    Variant GetLargeIcon() override { return IconVariant(32); }
    String GetForm() override { return form_; }
    uint64_t GetHelpId() override { return helpId_; }

    // Reports a problem only while the user value is empty. With an empty password too the result
    // is code 1 and the warning; with the password text "abc" it is code 2 and the error. A filled
    // user, a password that is neither empty nor a text, or a name that matches no nested
    // parameter returns the result untouched.
    ValidationResult Validate() override {
        ValidationResult result;
        if (check_ != kCheckCredentials) return result;
        AutoRef<ConfigurationParameters> user, password;
        for (const auto& parameter : nested_) {
            const std::string name = parameter->GetName();
            // The loop does not stop at a match, so of several nested parameters with the same
            // name the last one counts.
            if (name == userName_) user = parameter;
            if (name == passwordName_) password = parameter;
        }
        if (!user || !password) return result;
        if (!IsEmptyValue(user->GetValue())) return result;
        const Variant secret = password->GetValue();
        if (IsEmptyValue(secret)) {
            result.code = 1;
            result.message = emptyWarning_;
        } else if (secret.GetType() == Variant::TString) {
            result.code = 2;
            result.message = invalidError_;
        }
        return result;
    }

    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (Processor::AnswerFace<ConfigurationParameters>(this, id, out)) return;
        out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return MetaClassOf<ConfigurationParameters>(); }

private:
    Variant IconVariant(uint32_t size) {
        // Only an exact size matches: with icons of 16 and 48, asking for 32 gives an empty
        // Variant rather than a scaled image.
        auto found = icons_.find(size);
        if (found == icons_.end()) return Variant();
        // A second reference is taken and moved into the Variant, so the map keeps its own and the
        // icon can be asked for again.
        AutoRef<Processor::Binary> image = found->second;
        return Variant(std::move(image));
    }

    void ReadForm(const xml_node& child) {
        xml_document document;
        // The document receives a copy because the child stays part of the element tree that the
        // constructor is still walking.
        document.set_root(new xml_node(child));
        std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
        if (!file) return;
        document.save(*file, kFormSaveFlags);
        // Tested before the bytes are used, so a partly written file does not become the form.
        if (file->failed()) {
            Common::DropError(file->take_error());   // the form stays as it was
            return;
        }
        const int64_t length = int64_t(file->size());
        const uint8_t* bytes = file->data();
        // Cleared first, so a save that yields no bytes leaves an empty form instead of an earlier
        // one.
        form_ = String();
        if (bytes && length > 0) form_ = String(Processor::WidenBytes(reinterpret_cast<const char*>(bytes), size_t(length)));
    }

    std::string name_;
    std::string subName_;
    String title_;
    String description_;
    Variant value_;
    String form_;
    ParameterList nested_;
    IconMap icons_;
    AutoRef<ConfigurationParametersSection> section_;
    uint32_t check_ = kCheckNone;
    std::string userName_;
    std::string passwordName_;
    String emptyWarning_;
    String invalidError_;
    uint64_t helpId_ = 0;
};

}  // namespace

AutoRef<ConfigurationParametersSection> CreateConfigurationParametersSection(const std::string& name,
                                                                             const String& title, uint32_t order) {
    return AutoRef<ConfigurationParametersSection>(new ConfigurationParametersSectionImpl(name, title, order));
}

AutoRef<ConfigurationParameters> CreateConfigurationParameters(const xml_node& element,
                                                               const AutoRef<ConfigurationParametersSection>& section) {
    return AutoRef<ConfigurationParameters>(new ConfigurationParametersImpl(element, section));
}

}  // namespace Builder
