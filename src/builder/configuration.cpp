/*
 * Turns a configuration's XML element into an object and writes such an object back as setup
 * details. CreateConfigurationOfKind picks the kind from the child elements, and
 * CommonConfigurationImpl joins the displayable data with the package base of that kind. The
 * constructors do the reading, from the common part to the displayable part to the package base,
 * and an error raised in any of them means that no object is made. Writing starts at the most
 * derived class, which opens the "configuration" element and passes it down through the parts.
 */
#include "builder/configuration.h"

#include <map>

#include "builder/configuration_impl.h"
#include "builder/packages.h"
#include "builder/parameters.h"
#include "builder/ramdisk.h"
#include "common/convert.h"
#include "common/message_catalog.h"
#include "config/registry/hive_file.h"
#include "config/xml/xml_node.h"

#define WZT_SOURCE_ID 0x00B18112

namespace Builder {

using Processor::InterfaceEntry;
using Processor::MetaClass;

// Builds the error without raising it; the callers throw it. `site` tells apart the places in this
// source that do so.
Common::Error InvalidRamdiskError(uint32_t site, uint32_t code) {
    const char16_t* text = Common::MessageText(kMsgInvalidRamdisk);
    return Common::Error(site, WZT_SOURCE_ID, code, text ? text : u"");
}

void ReadFileEntry(FileEntry& entry, const xml_node& element) {
    entry.name = ElementText(element);
    entry.source = String(element.get_attribute("src", std::u16string()));
    const String base(element.get_attribute("base", std::u16string()));
    // The comparison ignores case. Any other text, or none, leaves entry.base as the caller passed
    // it.
    if (base.caseCompare(String(u"fullpath"), 0) == 0) {
        entry.base = 1;
    } else if (base.caseCompare(String(u"mediabuilder"), 0) == 0) {
        entry.base = 2;
    }
    // A full path cannot be made up from the name, so base 1 needs its own "src". This test has to
    // come before the next line, which fills an empty source with the name and would hide the
    // omission.
    if (entry.source.IsEmpty() && entry.base == 1) throw InvalidRamdiskError(1, kErrorInvalidRamdisk);
    if (entry.source.IsEmpty()) entry.source = entry.name;
}

// ---- the common configuration data ------------------------------------------------

ConfigurationImpl::ConfigurationImpl(Product* product, const xml_node& element, i_dir* directory, const String& name,
                                     uint16_t order)
    : IconReader(element), product_(static_cast<Processor::RefObject*>(this), product) {
    // The product's order fills the high half, so configurations sort by product first and by
    // their own order within it. Product order 2 with the default gives 2 * 65536 + 32767 =
    // 163839. An "order" child further down replaces the low half: value 5 gives 131077. That
    // value has to stay below 65536, or it would carry into the product's half.
    sortKey_ = uint32_t(order) * 65536u + kDefaultOrder;
    statusText_ = ReadRequiredChildText(element, "statustext");
    name_ = name;
    description_ = ReadChildTextOr(element, "bootable_description", "description");
    title_ = ReadChildTextOr(element, "bootable_title", "title");
    // The configuration keeps a directory object of its own, which directory_ deletes, so the
    // caller's pointer is not held.
    directory_.reset(Common::reopen_dir(directory));
    if (const xml_node* child = element.find_child("confirmation")) confirmation_ = ElementText(*child);
    // The mere presence of the element turns the setting off; its text is not read.
    snapRestore_ = element.find_child("snap_restore_off") == nullptr;
    if (const xml_node* folder = element.find_child("directory")) {
        directoryName_ = String(folder->get_attribute("name", std::u16string()));
        for (auto it = folder->children_begin(); it != folder->children_end(); ++it) {
            if ((*it)->name() != "file") continue;
            FileEntry entry;
            ReadFileEntry(entry, **it);
            files_.push_back(entry);
        }
    }
    if (const xml_node* child = element.find_child("order"))
        sortKey_ = uint32_t(order) * 65536u + child->get_attribute_uint("value", kDefaultOrder);
    const xml_node* guid = element.find_child("guid");
    if (!guid) ThrowMissingElement(3);
    const String guidText = ElementText(*guid);
    // 38 is the length of a GUID written with braces: 32 hex digits, 4 hyphens and 2 braces. Only
    // the length is checked here, not the form. The copy keeps the low byte of each character, and
    // the NUL at index 38 fills the last place of the 39-byte array.
    if (guidText.length() != 38) ThrowMissingElement(4);
    for (int32_t i = 0; i < 38; ++i) guid_[i] = char(uint8_t(guidText.charAt(i)));
    guid_[38] = 0;
    if (const xml_node* initrd = element.find_child("initrd")) {
        ReadFileEntry(initrd_, *initrd);
        // For the initrd the element text serves as the source when "src" is absent, and the name
        // comes from the attribute. The order matters, because ReadFileEntry also sets the name.
        // With name="rd.dat" and the text "boot/rd.dat", the source becomes "boot/rd.dat" and the
        // name "rd.dat".
        initrd_.name = String(initrd->get_attribute("name", std::u16string()));
        ramdiskRegistry_ = ReadRamdiskRegistry(*initrd);
        const xml_node* listed = initrd->find_child("ramdisk_files");
        if (listed) {
            for (auto it = listed->children_begin(); it != listed->children_end(); ++it) {
                if ((*it)->name() != "file") continue;
                FileEntry entry;
                ReadFileEntry(entry, **it);
                ramdiskFiles_.push_back(entry);
            }
            // A list of files to add is refused when the initrd has base 0 and the same name as
            // its source. Name "rd.dat" with source "rd.dat" raises the error once one file is
            // listed; an empty "ramdisk_files" element passes.
            if (initrd_.base == 0 && initrd_.name == initrd_.source && !ramdiskFiles_.empty())
                throw InvalidRamdiskError(2, kErrorInvalidRamdiskFiles);
        }
    }
    if (const xml_node* child = element.find_child("priority")) {
        uint64_t number = 0;
        const std::u16string text = ElementText(*child).ToU16();
        // Text that is not a number leaves the priority at 0. The cast keeps the low 32 bits, so
        // 4294967295 becomes -1.
        if (Common::ParseNumberW(number, text.c_str())) priority_ = int32_t(uint32_t(number));
    }
}

ConfigurationImpl::~ConfigurationImpl() = default;

AutoRef<Product> ConfigurationImpl::GetProduct() {
    // The link to the product is weak, so it can be empty here; the caller then gets an empty
    // reference and has to test for it.
    AutoRef<Product> product = product_.Get();
    return product ? Processor::InterfaceCast<Product>(product) : AutoRef<Product>();
}

std::string ConfigurationImpl::GetGuid() { return std::string(guid_); }
RamdiskRegistry* ConfigurationImpl::GetRamdiskRegistry() { return ramdiskRegistry_.get(); }
String ConfigurationImpl::GetStatusText() { return statusText_; }
String ConfigurationImpl::GetTitle() { return title_; }
String ConfigurationImpl::GetDescription() { return description_; }
String ConfigurationImpl::GetConfirmation() { return confirmation_; }
AutoRef<Processor::Binary> ConfigurationImpl::GetIcon(uint32_t pixels) { return GetImage(pixels); }
bool ConfigurationImpl::GetSnapRestore() { return snapRestore_; }
String ConfigurationImpl::GetDirectoryName() { return directoryName_; }
const FileEntryList& ConfigurationImpl::GetFiles() { return files_; }
const FileEntryList& ConfigurationImpl::GetRamdiskFiles() { return ramdiskFiles_; }
void ConfigurationImpl::SetAdditionalFiles(const FileEntryList& files) {
    // GetAdditionalFiles hands out a reference to this same list, so a caller may pass it straight
    // back; nothing is copied then.
    if (&files != &additionalFiles_) additionalFiles_ = files;
}
const FileEntryList& ConfigurationImpl::GetAdditionalFiles() { return additionalFiles_; }
FileEntry ConfigurationImpl::GetInitrd() { return initrd_; }
i_dir* ConfigurationImpl::GetDirectory() { return directory_.get(); }
int32_t ConfigurationImpl::GetPriority() { return priority_; }
uint32_t ConfigurationImpl::GetSortKey() { return sortKey_; }

int32_t ConfigurationImpl::Compare(Interface* other) {
    AutoRef<ConfigurationImplementationDetails> details =
        Processor::InterfaceCast<ConfigurationImplementationDetails>(other);
    // An object that does not offer the details interface has no sort key to compare, and the
    // answer is -1 whatever it is.
    return details ? CompareKeys(sortKey_, details->GetSortKey()) : -1;
}

void ConfigurationImpl::WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) {
    xml_node* guid = new xml_node("guid");
    // The new nodes go to the parent's tree at once and are not deleted here. Being attached
    // before they are filled, they are not left without an owner if a later step throws.
    parent.append_child(guid);
    guid->text(0) = Common::WideFromNarrow(guid_);
    xml_node* status = new xml_node("statustext");
    parent.append_child(status);
    status->text(0) = statusText_.ToU16();
    IconReader::Write(target, namer, parent);
}

// ---- the displayable part -------------------------------------------------------------

DisplayableConfigurationImpl::DisplayableConfigurationImpl(Product* product, const xml_node& element,
                                                           i_dir* directory, const String& name, uint16_t order)
    : ConfigurationImpl(product, element, directory, name, order) {
    // These are the texts for display, read from "title" and "description" alone. The base class
    // read its own pair, which asks for the "bootable_" elements first, so the two titles can
    // differ.
    displayTitle_ = ReadRequiredChildText(element, "title");
    displayDescription_ = ReadRequiredChildText(element, "description");
    if (const xml_node* child = element.find_child("version")) version_ = ElementText(*child);
    hidden_ = element.find_child("hidden") != nullptr;
    if (const xml_node* child = element.find_child("language")) language_ = ElementText(*child);
    for (auto it = element.children_begin(); it != element.children_end(); ++it) {
        const xml_node& section = **it;
        if (section.name() != "parameters-section") continue;
        const std::string sectionName = section.get_attribute("name", "");
        const xml_node* orderChild = section.find_child("order");
        // A section without an "order" child gets order 0, and one without a "title" gets an empty
        // title.
        const uint32_t sectionOrder = orderChild ? orderChild->get_attribute_uint("value", 0) : 0;
        const xml_node* titleChild = section.find_child("title");
        const String sectionTitle = titleChild ? ElementText(*titleChild) : String();
        AutoRef<ConfigurationParametersSection> made =
            CreateConfigurationParametersSection(sectionName, sectionTitle, sectionOrder);
        // Parameters of all sections end up in one list in document order. Each is created with
        // its section object, which is what keeps the grouping.
        for (auto p = section.children_begin(); p != section.children_end(); ++p)
            if ((*p)->name() == "parameter") parameters_.push_back(CreateConfigurationParameters(**p, made));
    }
    if (const xml_node* features = element.find_child("features")) {
        for (auto it = features->children_begin(); it != features->children_end(); ++it) {
            if ((*it)->name() != "feature") continue;
            const std::string id = (*it)->get_attribute("id", "");
            if (!id.empty()) features_.insert(id);
        }
    }
}

void DisplayableConfigurationImpl::WriteDisplayableDetails(MediaTarget& target, MediaNamer& namer,
                                                           xml_node& element) {
    const std::pair<const char*, const String*> texts[] = {
        {"language", &language_}, {"version", &version_}, {"title", &displayTitle_},
        {"description", &displayDescription_}};
    // All four elements are written even when their text is empty, as version and language may be.
    for (const auto& text : texts) {
        xml_node* child = new xml_node(text.first);
        element.append_child(child);
        child->text(0) = text.second->ToU16();
    }
    // The class name in the call is needed. A plain virtual call would reach
    // CommonConfigurationImpl::WriteSetupDetails, which calls this method, and the two would call
    // each other without end.
    ConfigurationImpl::WriteSetupDetails(target, namer, element);
}

// ---- the three kinds ---------------------------------------------------------------------

template <typename P>
class CommonConfigurationImpl final : public DisplayableConfigurationImpl, public P {
public:
    // Bases are built in the order of declaration, so the common part already holds its directory
    // when P's constructor asks for it. P thus gets the configuration's own directory object, not
    // the caller's, and swapping the two bases would read the member before it exists.
    CommonConfigurationImpl(Product* product, const xml_node& element, i_dir* directory, const String& name,
                            uint16_t order)
        : DisplayableConfigurationImpl(product, element, directory, name, order),
          P(element.find_child(P::kKindElement), element, GetDirectory()) {}

    // The first face that matches `id` fills `out` and ends the search; the faces of the package
    // base are asked last. An unknown id resets `out` to an empty entry, so no earlier content
    // remains. A newly added interface has to be listed here to be found.
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        using Processor::AnswerFace;
        if (AnswerFace<DisplayableConfiguration>(this, id, out)) return;
        if (AnswerFace<Configuration>(static_cast<DisplayableConfiguration*>(this), id, out)) return;
        if (AnswerFace<Sortable>(this, id, out)) return;
        if (AnswerFace<ConfigurationImplementationDetails>(this, id, out)) return;
        if (AnswerFace<ProductsSetupDetails>(static_cast<ConfigurationImpl*>(this), id, out)) return;
        if (AnswerFace<ConfigurationPlacement>(this, id, out)) return;
        if (P::AnswerKindFaces(id, out)) return;
        out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return MetaClassOf<DisplayableConfiguration>(); }

    String GetName() override { return ConfigurationImpl::GetPlacementName(); }
    String GetIconName() override { return GetIconSetName(); }

    void WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) override {
        // A hidden configuration leaves no trace in the setup details, not even an empty element.
        if (IsHidden()) return;
        xml_node* element = new xml_node("configuration");
        parent.append_child(element);
        WriteDisplayableDetails(target, namer, *element);
        P::WritePackageDetails(target, namer, *element);
    }

protected:
    // Gives the package base a way to the configuration it is part of.
    DisplayableConfiguration& Self() override { return *this; }
};

template <typename P>
AutoRef<Configuration> CreateOfKind(Product* product, const xml_node& element, i_dir* directory, const String& name,
                                    uint16_t order) {
    // The new object goes straight into a reference, through the same DisplayableConfiguration
    // base that QueryInterface uses for Configuration.
    auto* made = new CommonConfigurationImpl<P>(product, element, directory, name, order);
    return AutoRef<Configuration>(static_cast<DisplayableConfiguration*>(made));
}

AutoRef<Configuration> CreateDosConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                              const String& name, uint16_t order) {
    return CreateOfKind<DosPackageBaseImpl>(product, element, directory, name, order);
}
AutoRef<Configuration> CreateLinuxConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                                const String& name, uint16_t order) {
    return CreateOfKind<LinuxPackageBaseImpl>(product, element, directory, name, order);
}
AutoRef<Configuration> CreatePXEConfiguration(Product* product, const xml_node& element, i_dir* directory,
                                              const String& name, uint16_t order) {
    return CreateOfKind<PXEPackageBaseImpl>(product, element, directory, name, order);
}

AutoRef<Configuration> CreateConfigurationOfKind(Product* product, const xml_node& element, i_dir* directory,
                                                 const String& name, uint16_t order) {
    // The order of the tests decides: an element with both "dosexe" and "kernel" becomes a DOS
    // configuration. With none of the three no error is raised, so the caller has to test for
    // null.
    if (element.find_child("dosexe")) return CreateDosConfiguration(product, element, directory, name, order);
    if (element.find_child("kernel")) return CreateLinuxConfiguration(product, element, directory, name, order);
    if (element.find_child("pxeboot")) return CreatePXEConfiguration(product, element, directory, name, order);
    return AutoRef<Configuration>();
}

}  // namespace Builder
