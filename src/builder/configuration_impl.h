// The classes behind the configurations: the common data of every
// configuration and its displayable part.  The package bases of the three
// kinds (packages.h) complete them.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "builder/configuration.h"
#include "builder/icons.h"
#include "builder/interfaces.h"
#include "builder/ramdisk.h"
#include "processor/collector.h"

namespace Builder {

// Holds the data that configurations of every kind share, read from the element once in the
// constructor and then served by the getters. Apart from the additional files, which
// SetAdditionalFiles replaces, the fields are not changed after construction. Compare orders
// objects by the sort key, and WriteSetupDetails writes the common elements. The icon reader is a
// private base, so derived classes reach the icon set name through a protected method.
class ConfigurationImpl : public DisplayableConfiguration,
                          public Sortable,
                          public ConfigurationImplementationDetails,
                          public ProductsSetupDetails,
                          private IconReader {
public:
    ConfigurationImpl(Product* product, const xml_node& element, i_dir* directory, const String& name,
                      uint16_t order);
    ~ConfigurationImpl() override;

    AutoRef<Product> GetProduct() override;
    std::string GetGuid() override;
    RamdiskRegistry* GetRamdiskRegistry() override;
    String GetStatusText() override;
    String GetTitle() override;
    String GetDescription() override;
    String GetConfirmation() override;
    AutoRef<Processor::Binary> GetIcon(uint32_t pixels) override;
    bool GetSnapRestore() override;
    String GetDirectoryName() override;
    const FileEntryList& GetFiles() override;
    const FileEntryList& GetRamdiskFiles() override;
    void SetAdditionalFiles(const FileEntryList& files) override;
    const FileEntryList& GetAdditionalFiles() override;
    FileEntry GetInitrd() override;
    // Borrowed: the directory lives as long as this configuration and must not be deleted by the
    // caller.
    i_dir* GetDirectory() override;
    int32_t GetPriority() override;

    uint32_t GetSortKey() override;
    int32_t Compare(Interface* other) override;
    // "guid", "statustext" and the icons.
    void WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) override;

protected:
    const String& GetPlacementName() const { return name_; }
    const String& GetIconSetName() const { return IconReader::GetIconSetName(); }

private:
    // 38 characters and the closing NUL; the constructor refuses a GUID of another length.
    char guid_[39] = {};
    // The product reaches its configurations and they reach it back; the
    // way back does not keep the product alive.
    Processor::MemberRefPtr<Product, Processor::GC::kWeakEdge> product_;
    // Product order in the high 16 bits, the configuration's own order in the low 16.
    uint32_t sortKey_ = 0;
    String statusText_;
    String name_;
    String description_;
    String title_;
    String confirmation_;
    String directoryName_;
    // Its name comes from the "name" attribute, unlike the entries in the lists below, which take
    // theirs from the element text.
    FileEntry initrd_;
    FileEntryList files_;
    FileEntryList ramdiskFiles_;
    FileEntryList additionalFiles_;
    std::unique_ptr<i_dir> directory_;
    bool snapRestore_ = true;
    std::shared_ptr<RamdiskRegistry> ramdiskRegistry_;
    // Stays 0 when the element is missing or holds no number.
    int32_t priority_ = 0;
};

// Adds what is shown to the user and the parameters and features. It is completed by
// CommonConfigurationImpl, which adds the package base and the interface lookup.
class DisplayableConfigurationImpl : public ConfigurationImpl {
public:
    DisplayableConfigurationImpl(Product* product, const xml_node& element, i_dir* directory, const String& name,
                                 uint16_t order);

    String GetDisplayTitle() override { return displayTitle_; }
    String GetDisplayDescription() override { return displayDescription_; }
    String GetVersion() override { return version_; }
    String GetLanguage() override { return language_; }
    // Returns a copy of the list, so a caller can change its copy without touching the
    // configuration; the entries still refer to the same parameter objects.
    ParameterList GetParameters() override { return parameters_; }
    bool HasFeature(const std::string& id) override { return features_.count(id) != 0; }
    bool IsHidden() override { return hidden_; }

protected:
    // "language", "version", "title", "description", then the common part.
    void WriteDisplayableDetails(MediaTarget& target, MediaNamer& namer, xml_node& element);

private:
    // Separate from title_ of the base class, which may come from "bootable_title".
    String displayTitle_;
    String displayDescription_;
    String version_;
    String language_;
    ParameterList parameters_;
    bool hidden_ = false;
    // A set, so an id given twice counts once; empty ids are not stored.
    std::set<std::string> features_;
};

}  // namespace Builder
