// The media builder's model as the rest of the system sees it: products,
// their bootable configurations and the configurations' parameters, each a
// framework object reached through interfaces queried by a 32-bit id.  The
// order of the virtual operations of each interface is fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "processor/iface_container.h"
#include "processor/object.h"
#include "processor/string.h"
#include "processor/variant.h"

class i_dir;
class i_file;
class xml_node;

namespace Builder {

using Processor::AutoRef;
using Processor::Interface;
using Processor::InterfaceBases;
using Processor::String;
using Processor::Variant;

class Product;
class Configuration;
class ConfigurationParameters;
class RamdiskRegistry;

// A file a configuration names: where it comes from and what it is called
// on the media or in the ramdisk.
struct FileEntry {
    String source;
    String name;
    uint32_t base = 0;   // 0 configuration folder, 1 full path, 2 media builder folder
};
using FileEntryList = std::vector<FileEntry>;

// ---- the product set and products ------------------------------------------------

class Products : public Processor::IfaceContainer {
public:
    static constexpr uint32_t kInterfaceId = 0xA266C80D;
    using Bases = InterfaceBases<Processor::IfaceContainer>;
    AutoRef<Interface> GetItem(uint32_t) override { return AutoRef<Interface>(); }
    virtual AutoRef<Product> FindProduct(const std::string& guid) = 0;
    virtual AutoRef<Configuration> FindConfiguration(const std::string& key) = 0;
};

class Product : public Processor::IfaceContainer {
public:
    static constexpr uint32_t kInterfaceId = 0xAC68480D;
    using Bases = InterfaceBases<Processor::IfaceContainer>;
    AutoRef<Interface> GetItem(uint32_t) override { return AutoRef<Interface>(); }
    virtual String GetTitle() = 0;
    virtual String GetDescription() = 0;
    virtual AutoRef<Processor::Binary> GetIcon(uint32_t pixels) = 0;
    virtual std::string GetGuid() = 0;
    virtual String GetVersion() = 0;
    virtual String GetLanguage() = 0;
    virtual String GetReserved() { return String(); }
    virtual AutoRef<Configuration> FindConfiguration(const std::string& key) = 0;
};

// ---- configurations ----------------------------------------------------------------

class Configuration : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x8A46040D;
    using Bases = InterfaceBases<Interface>;
    virtual AutoRef<Product> GetProduct() = 0;
    virtual std::string GetGuid() = 0;
    virtual String GetReserved() { return String(); }
    virtual RamdiskRegistry* GetRamdiskRegistry() = 0;
    virtual String GetStatusText() = 0;
    virtual String GetTitle() = 0;
    virtual String GetDescription() = 0;
    virtual String GetConfirmation() = 0;
    virtual AutoRef<Processor::Binary> GetIcon(uint32_t pixels) = 0;
    virtual bool GetSnapRestore() = 0;
    virtual String GetDirectoryName() = 0;
    virtual const FileEntryList& GetFiles() = 0;
    virtual const FileEntryList& GetRamdiskFiles() = 0;
    virtual void SetAdditionalFiles(const FileEntryList& files) = 0;
    virtual const FileEntryList& GetAdditionalFiles() = 0;
    virtual FileEntry GetInitrd() = 0;
    virtual i_dir* GetDirectory() = 0;
    virtual bool IsHidden() = 0;
    virtual int32_t GetPriority() = 0;
};

using ParameterList = std::vector<AutoRef<ConfigurationParameters>>;

class DisplayableConfiguration : public Configuration {
public:
    static constexpr uint32_t kInterfaceId = 0x8A40980D;
    using Bases = InterfaceBases<Configuration>;
    virtual String GetDisplayTitle() = 0;
    virtual String GetDisplayDescription() = 0;
    virtual String GetVersion() = 0;
    virtual String GetLanguage() = 0;
    virtual ParameterList GetParameters() = 0;
    virtual bool HasFeature(const std::string& id) = 0;
};

class DosConfiguration : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x4516980D;
    using Bases = InterfaceBases<Interface>;
    virtual std::unique_ptr<i_file> OpenProgram() = 0;
};

class LinuxConfiguration : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xB4C5B80D;
    using Bases = InterfaceBases<Interface>;
    virtual std::unique_ptr<i_file> OpenInitrd() = 0;
    virtual std::unique_ptr<i_file> OpenKernel() = 0;
    virtual std::string GetKernelCommandLine() = 0;
};

// A network boot file: its name, its target name and, when handed out, the
// opened file.
struct PXEFile {
    std::u16string name;
    std::u16string target;
    std::shared_ptr<i_file> file;
};

class PXEConfiguration : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x447D480D;
    using Bases = InterfaceBases<Interface>;
    virtual PXEFile GetBootImage() = 0;
    virtual std::vector<PXEFile> GetBootFiles() = 0;
};

// ---- parameters ------------------------------------------------------------------------

class ConfigurationParametersSection : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA322040D;
    using Bases = InterfaceBases<>;
    virtual std::string GetName() = 0;
    virtual String GetTitle() = 0;
    virtual uint32_t GetOrder() = 0;
};

struct ValidationResult {
    uint32_t code = 0;   // 0 accepted, 1 credentials empty, 2 credentials invalid
    String message;
};

class ConfigurationParameters : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA122040D;
    using Bases = InterfaceBases<Interface>;
    virtual std::string GetName() = 0;
    virtual std::string GetSubName() = 0;
    virtual AutoRef<ConfigurationParametersSection> GetSection() = 0;
    virtual ParameterList GetParameters() = 0;
    virtual String GetTitle() = 0;
    virtual String GetDescription() = 0;
    virtual void SetValue(const Variant& value) = 0;
    virtual Variant GetValue() = 0;
    virtual Variant GetSmallIcon() = 0;
    virtual Variant GetLargeIcon() = 0;
    virtual String GetForm() = 0;
    virtual ValidationResult Validate() = 0;
    virtual uint64_t GetHelpId() = 0;
};

// ---- implementation faces ----------------------------------------------------------------

class Sortable : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xAD06C40D;
    using Bases = InterfaceBases<>;
    // 0 this sorts before `other`, 2 after, 1 equal; -1 not comparable.
    virtual int32_t Compare(Interface* other) = 0;
};

// Sortable::Compare's answer for two keys: 0 less, 2 greater, 1 equal.
inline int32_t CompareKeys(uint32_t mine, uint32_t other) {
    if (mine < other) return 0;
    if (mine > other) return 2;
    return 1;
}

class KernelParametersSetter : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA168B20B;
    using Bases = InterfaceBases<>;
    virtual void SetKernelParameters(const std::string& text) = 0;
};

class MediaTarget;
class MediaNamer;

class ConfigurationPlacement : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA44099C2;
    using Bases = InterfaceBases<>;
    virtual String GetName() = 0;
    virtual String GetIconName() = 0;
    virtual String GetLoaderScript(MediaTarget& target, MediaNamer& namer) = 0;
    virtual String GetReservedText() { return String(); }
    virtual void PlaceFiles(MediaTarget& target, MediaNamer& namer) = 0;
    virtual std::unique_ptr<i_file> OpenFile(const char16_t* name) = 0;
};

class ProductsSetupDetails : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x8D1919C2;
    using Bases = InterfaceBases<>;
    virtual void WriteSetupDetails(MediaTarget& target, MediaNamer& namer, xml_node& parent) = 0;
};

class ConfigurationImplementationDetails : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA4F59483;
    using Bases = InterfaceBases<>;
    virtual uint32_t GetSortKey() = 0;
};

class ProductImplementationDetails : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA4F599C2;
    using Bases = InterfaceBases<>;
    virtual uint32_t GetOrder() = 0;
};

// ---- the media builder's side ------------------------------------------------------------

// The media being built.  The media builder implements it; this system only
// calls it.  A target that also answers kStoredOnlyId takes the program
// (DOS) or the initrd as stored and the kernel (Linux) and nothing else.
class MediaTarget : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA15219C1;
    static constexpr uint32_t kStoredOnlyId = 0xA15219C2;
    using Bases = InterfaceBases<Interface>;
    virtual void AddFile(std::shared_ptr<i_file> file, const String& path) = 0;
    virtual String GetRootPath() = 0;
    virtual i_dir* GetBuilderDirectory() = 0;
};

// How the media builder names a configuration's files; `number` is the
// file's ordinal within its configuration.
class MediaNamer : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0xA15219C0;
    using Bases = InterfaceBases<Interface>;
    virtual String GetFileName(const String& name, uint32_t number) = 0;
    virtual String GetTargetName(const String& name, const String& target, uint32_t number) = 0;
};

// ---- meta-class getters --------------------------------------------------------------------

template <typename I>
Processor::MetaClass* MetaClassOf() {
    return Processor::InterfaceMetaClass<I>::Instance();
}

}  // namespace Builder
