// The recovery launcher's package writer: switches the launcher on.  It
// gathers the launcher's files from the loader source folder, adds the
// configuration text, the product's boot parameters and the machine's
// settings, lets the loader activator store everything and redirect the
// boot path, and then registers the launcher's re-activation program in
// every Windows installation.  From the activation on the call is
// all-or-nothing: a later failure undoes the activation.
//
// What the writer needs of the machine and of the platform (the local
// computer, its installations, the registry, the branding, the temporary
// folder, the product's configuration) comes through `PackageHost`, so the
// same steps run on the program's engine and natively on disk images.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "file/file_object.h"
#include "loader/activator.h"
#include "loader/grub_menus.h"
#include "loader/recovery_deactivation.h"
#include "os_inspection/os_detect.h"

namespace LoaderActivator {

// Catalog messages of the package writer.
enum PackageMessage : uint32_t {
    kMsgActivateFailed = 126,        // "Failed to activate Corvane Bootwick."
    kMsgCopyFiles = 131,             // "Failed to copy files to Corvane Keepvault."
    kMsgPackageNoLocalDisks = 183,   // "An internal error occurred while activating ..."
    kMsgNoLoaderFiles = 185,         // "Failed to activate Corvane Bootwick: the required files cannot be found. ..."
    kMsgSaveConfiguration = 186,     // "Failed to save configuration to Corvane Bootwick."
};

// The mode byte's bit that leaves out the section that restores the
// original system (and the OEM kernel and ramdisk it boots).
constexpr uint32_t kModeNoOriginalSection = 0x80;
// The activator's options of a launcher activation: automatic and quiet
// loader, no previous-MBR copy, an unmovable container.
constexpr uint32_t kPackageActivationFlags = 0x90003;
// The current directory object's folder of this kind is the temporary folder.
constexpr uint32_t kTemporaryFolderKind = 149;
// The configuration template is read once, this much at most.
constexpr uint32_t kTemplateReadLimit = 1024;

class PackageHost {
public:
    virtual ~PackageHost();
    // The local computer as the activation reaches it (disks, engine,
    // volumes); null when there is none.
    virtual ActivationMachine* LocalComputer() = 0;
    // The launcher's own partition ("CORVANE SVC"), or 0.
    virtual uint64_t FindLoaderPartition() = 0;
    virtual GrubMenuHost& GrubMenus() = 0;
    // Every operating system found on the local computer.
    virtual void ForEachInstallation(const std::function<void(const qzv::os_info&)>& visit) = 0;
    // The process's current directory object: it opens paths, the
    // temporary folder and the re-activation programs.
    virtual std::shared_ptr<rio_dir> CurrentDirectory() = 0;
    // The program's own folder (the activator's default loader image).
    virtual std::shared_ptr<i_dir> ProgramFolder() = 0;
    virtual const char16_t* BrandingString(const char* name);
    // A text value under HKEY_LOCAL_MACHINE; nothing when the key or the
    // value is missing.
    virtual std::optional<std::u16string> MachineRegistryText(const std::u16string& key, const std::u16string& value);
    // The product's boot parameters for the configuration name, as the
    // saved "parameters" document; false when they cannot be produced.
    virtual bool ProductParameters(const std::u16string& configuration_name, std::string& document) = 0;
    // Copies the product's settings branches into the folder at `target`.
    virtual Common::Error CopySettingsBranches(const std::u16string& target) = 0;
};

// The producer of the product's boot parameters (the saved "parameters"
// document for a configuration name); the media builder's configuration
// lies above the loader, so the program registers it.  Without one the
// parameters cannot be produced.
using ProductParametersProducer = bool (*)(const std::u16string& configuration_name, std::string& document);
void SetProductParametersProducer(ProductParametersProducer producer);
ProductParametersProducer GetProductParametersProducer();

// True on success; false after the failure was reported once (or silently
// once the activation was undone).  `mode` is the operation's mode word.
bool WriteLoaderPackage(uint32_t mode, const RecoveryProgressSink& progress, const RecoveryErrorSink& errors,
                        const std::u16string& source_folder, const std::u16string& configuration_name,
                        PackageHost& host);

// The given path or, when it is empty, the product's "WorkingDir" setting,
// opened through the current directory; null when neither names a folder.
std::shared_ptr<i_dir> OpenLoaderSourceFolder(const std::u16string& path, PackageHost& host);

// The product's boot parameters as "/etc/config" of the ramdisk.
bool LoadProductParameters(Activator& activator, const std::u16string& configuration_name, PackageHost& host);

// The machine's settings exported into a new folder of the temporary folder
// and added to the ramdisk.  `temporary` and `export_path` tell what to
// remove afterwards (the folder is left null when it did not open).
Common::Error ExportSettingsToRamdisk(Activator& activator, PackageHost& host, std::shared_ptr<rio_dir>& temporary,
                                      std::u16string& export_name, std::u16string& export_path);

// One file found under the export folder: its full path, its path in the
// ramdisk and the opened file.
struct RamdiskExportFile {
    std::u16string ramdisk_path;
    std::shared_ptr<si_file> file;
};
using RamdiskExportList = std::map<std::u16string, RamdiskExportFile>;

// Walks `folder` (recursively) and collects its files: the ramdisk path is
// the full path without the first `root_length` characters, backslashes
// turned into slashes.
Common::Error AddFolderToRamdisk(RamdiskExportList& list, i_dir& folder, const std::u16string& folder_path,
                                 size_t root_length);

}  // namespace LoaderActivator
