/*
 * Switches the recovery launcher on by filling an Activator with files, configuration text and
 * ramdisk content, running it, and then completing the work outside it. WriteLoaderPackage drives
 * the sequence, and its early failures return before the boot path is touched. After Proceed,
 * FinishActivation updates the GRUB menus and registers the re-activation program in the NT
 * installations, while ActivationGuard rolls the activation back unless the end is reached. Access
 * to the machine runs largely through PackageHost. The exported settings live in a temporary
 * folder that must exist until Proceed has returned.
 */
#include "loader/package_writer.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/convert.h"
#include "common/guid.h"
#include "common/log_text.h"
#include "common/message_catalog.h"
#include "config/archive/memory_file.h"
#include "loader/folder_placing_computer.h"
#include "loader/loader_probes.h"
#include "loader/windows_installation.h"
#include "os_inspection/os_kinds.h"
#include "processor/log.h"
#include "processor/registry_interface.h"
#include "processor/variant.h"

#define WZT_SOURCE_ID 0x00B11104

namespace LoaderActivator {

namespace {

constexpr uint32_t kErrorLevel = 4;
constexpr uint32_t kLoaderCategory = 100;
constexpr uint32_t kComplete = 100;
constexpr uint32_t kLocalMachineRoot = 1;
constexpr uint32_t kSettingsKeyMessage = 2914;   // "Software\Corvane\Stowline\Settings"
constexpr uint32_t kRecordFlags = 1;             // stored with each record, read by no step
constexpr size_t kSectionBufferSize = 512;

const char16_t kStageText[] = u"Updating files in Corvane Keepvault...";
const char16_t kWorkingDirValue[] = u"WorkingDir";
const char16_t kReactivationProgram[] = u"auto_reactivate.exe";
const char16_t kExportPrefix[] = u"ramdisk.registry.";
const char16_t kParametersPath[] = u"/etc/config";

// The "original" section: boots the OEM kernel and ramdisk of the
// launcher's own partition to restore the original installation.
const char kOriginalSectionFormat[] =
    "\r\n[%s]\r\n%skernel %s quiet original=hidden\r\nquiet on\r\nmbrcrcs on\r\nvga vesa\r\ninitrd %s /s\r\n";

// Message 131 means "remove files" to the deactivation and "copy files"
// here; the catalog holds the deactivation's text, so this one travels
// with its number.
const char16_t kCopyFilesText[] = u"Failed to copy files to Corvane Keepvault.";

// Numbers other than kMsgCopyFiles take the common route. That one must not, since the catalog
// would supply the deactivation's wording; its own text goes to the caller's sink or, without a
// sink, to the log.
void Report(const RecoveryErrorSink& errors, uint32_t number) {
    if (number != kMsgCopyFiles) {
        ReportLoaderError(errors, number);
        return;
    }
    if (errors)
        errors(number, kCopyFilesText);
    else
        LogLoaderMessage(kErrorLevel, kLoaderCategory, number, kCopyFilesText);
}

// The leading line break in the format separates the section from a template that may end without
// one, because the caller appends this text directly.
std::string OriginalSection() {
    char buffer[kSectionBufferSize];
    const int length = std::snprintf(buffer, sizeof buffer, kOriginalSectionFormat, "original",
                                     "echo Preparing to restore the original system installation...\r\n",
                                     "kern_oem.dat", "ramd_oem.dat");
    if (length < 0) return std::string();
    // snprintf returns the length the full text would need, not what it stored. Were that 600, the
    // buffer would hold 511 characters and a terminator, so the length is cut to 511 to stay
    // inside the buffer.
    return std::string(buffer, std::min(size_t(length), sizeof buffer - 1));
}

// Step 5: the template, read once, at most kTemplateReadLimit bytes.
bool ReadTemplate(i_dir& source, bool grub, std::string& text) {
    // The two templates have different names in the source folder; the choice follows the boot
    // loader found on the disks, not the caller's mode.
    const char16_t* name = grub ? u"f11-grub.cfg" : u"f11.cfg";
    std::unique_ptr<i_file> file(source.open_file(name, false));
    if (!file) {
        Common::DropError(source.take_error());   // reported as message 131
        return false;
    }
    std::vector<char> buffer(kTemplateReadLimit);
    uint32_t got = 0;
    file->read(buffer.data(), kTemplateReadLimit, &got);
    // A failed read leaves what it got: the template is the maker's text,
    // the loader copes with a short one.
    if (file->failed()) Common::LogError(Common::kLogDebug, file->take_error());
    // The text is sized by what was read, so a 300-byte template yields 300 characters and not the
    // whole 1024-byte buffer with its zero tail.
    text.assign(buffer.data(), std::min<uint32_t>(got, kTemplateReadLimit));
    return true;
}

// The undo of step 14: armed after the activation, disarmed on success.
class ActivationGuard {
public:
    // The stored file's folder and name are noted now, while the activation is in place, because
    // the destructor needs them after the rollback has deleted the file. Just the first stored
    // file is taken; with none, the name stays empty and the later steps that need it are skipped.
    ActivationGuard(Activator& activator, ActivationMachine& machine) : activator_(activator), machine_(machine) {
        std::unique_ptr<FileIterator> stored = activator_.GetStoredFiles();
        if (stored && !stored->AtEnd()) {
            stored_dir_ = stored->GetDirectory();
            stored_name_ = stored->GetName();
        }
    }
    // Runs on each way out of FinishActivation that did not reach Disarm. Errors are logged and
    // not passed on, as a destructor has no caller to return them to, and a failed rollback does
    // not stop the library's record from being removed.
    ~ActivationGuard() {
        if (!armed_) return;
        // Sector 0 goes back before the files it points at disappear.
        const Common::Error undone = activator_.Rollback(machine_);
        if (!undone.IsEmpty()) Common::LogError(Common::kLogError, undone);
        if (stored_dir_ && !stored_name_.empty()) {
            if (UnmovableFiles* library = machine_.Unmovable()) {
                // The rollback deleted the file already; the library's record goes too.
                const Common::Error deleted = library->Delete(*stored_dir_, stored_name_);
                if (!deleted.IsEmpty()) Common::LogError(Common::kLogDebug, deleted);
            }
        }
    }
    ActivationGuard(const ActivationGuard&) = delete;
    ActivationGuard& operator=(const ActivationGuard&) = delete;
    void Disarm() { armed_ = false; }
    const std::shared_ptr<rio_dir>& StoredDirectory() const { return stored_dir_; }
    const std::u16string& StoredName() const { return stored_name_; }

private:
    Activator& activator_;
    ActivationMachine& machine_;
    std::shared_ptr<rio_dir> stored_dir_;
    std::u16string stored_name_;
    bool armed_ = true;
};

// The stored file's path as the installation names it: through its
// MountedDevices, the folder placed on its partition by the activation's
// machine where the engine cannot place it.
std::u16string TranslateStoredPath(WindowsInstallation& installation, const qzv::os_info& os,
                                   ActivationMachine& machine, rio_dir& stored_dir, const std::u16string& stored_name) {
    // The computer is reached through the installation's boot partition and its disk. If one link
    // is absent the answer is empty, and the caller then leaves this installation as it is.
    std::unique_ptr<qzv::disk_info> disk = os.GetBootPartition() ? os.GetBootPartition()->GetDisk() : nullptr;
    std::unique_ptr<qzv::computer_info> computer = disk ? disk->GetComputer() : nullptr;
    if (!computer) return std::u16string();
    const FolderPlacingComputer placing(std::move(computer), machine);
    const bool running = installation.IsRunningSystem(os);
    return installation.GetMountedDevices(os).TranslatePath(placing, stored_dir, stored_name, running,
                                                            MountedPathKind::kAny);
}

// Step 17 for one installation.
void RegisterInInstallation(const qzv::os_info& os, ActivationMachine& machine, rio_dir& stored_dir,
                            const std::u16string& stored_name, const std::u16string& program32,
                            const std::u16string& program64, PackageHost& host) {
    // Does its work in order: translate the path, install the program, add the unmovable file,
    // commit. It returns nothing, so a failure in one installation can be logged but cannot stop
    // the visits to the others.
    WindowsInstallation installation(false);
    const std::u16string translated = TranslateStoredPath(installation, os, machine, stored_dir, stored_name);
    if (translated.empty()) return;
    const PeMachineKind architecture = installation.GetArchitecture(os);
    // x86 takes the 32-bit program, IA-64 and x64 the 64-bit one. For another architecture the
    // pointer stays null and the program is left out, but the steps below still run.
    const std::u16string* program = nullptr;
    if (architecture == PeMachineKind::kX86) program = &program32;
    if (architecture == PeMachineKind::kIa64 || architecture == PeMachineKind::kX64) program = &program64;
    if (program) {
        std::shared_ptr<rio_dir> current = host.CurrentDirectory();
        if (current) {
            const Common::Error installed =
                installation.InstallBootExecuteProgram(os, *current, *program, kReactivationProgram, translated);
            // One installation that cannot take the program does not undo
            // the activation for the others.
            if (!installed.IsEmpty()) Common::LogError(Common::kLogDebug, installed);
        }
    }
    // The running system is left out here; for the others the translated path is used, since the
    // name must make sense when that installation boots.
    if (!installation.IsRunningSystem(os)) (void)installation.AddUnmovableFile(os, translated);   // traced inside
    // As above, one installation's hive does not undo the activation; its
    // failed write is logged, never taken for written.
    const Common::Error committed = installation.Commit();
    if (!committed.IsEmpty()) Common::LogError(Common::kLogError, committed);
}

// Step 15's memory file and the steps after the activation.
bool FinishActivation(Activator& activator, ActivationMachine& machine, bool grub, Common::MemoryFile* sector,
                      PackageHost& host) {
    // Built before the first step that can fail, so each return of false below also undoes the
    // activation.
    ActivationGuard guard(activator, machine);
    if (grub) {
        // The launcher's sector is copied out of the memory file that the activator was given
        // before Proceed. If there is no such file or it holds no data, the vector handed to the
        // menus is empty.
        std::vector<uint8_t> launcher_sector;
        if (sector && sector->data()) launcher_sector.assign(sector->data(), sector->data() + sector->size());
        if (!UpdateGrubMenus(GrubMenuMode::kAdd, &launcher_sector, grub, host.GrubMenus())) return false;
    }
    // Branding gives the names of two registry values, and the registry gives the program paths
    // stored under them. Both paths are required, whichever architectures are installed: a missing
    // key, value or path ends in false and so in a rollback.
    const char16_t* name32 = host.BrandingString("autoreactivate_nt_exe_name");
    const char16_t* name64 = host.BrandingString("autoreactivate_nta64_exe_name");
    if (!name32 || !name64) return false;
    std::u16string program32, program64;
    if (const char16_t* key = host.BrandingString("reg_common_components")) {
        program32 = host.MachineRegistryText(key, name32).value_or(std::u16string());
        program64 = host.MachineRegistryText(key, name64).value_or(std::u16string());
    }
    if (program32.empty() || program64.empty()) return false;
    // An activation that reported no stored file has no path to register. That is not a failure:
    // the visits are skipped and the activation stays.
    if (guard.StoredDirectory() && !guard.StoredName().empty()) {
        host.ForEachInstallation([&](const qzv::os_info& os) {
            if (qzv::is_nt_kind(os.GetKind()))
                RegisterInInstallation(os, machine, *guard.StoredDirectory(), guard.StoredName(), program32,
                                       program64, host);
        });
    }
    // Must stay the last step before success. A new step that can fail belongs above it, or its
    // failure would leave the activation in place.
    guard.Disarm();
    return true;
}

// Adds a separator only where one is lacking: "C:\T" and "C:\T\" both give "C:\T\a" for the name
// "a". An empty folder path gives the bare name, without a leading separator.
std::u16string JoinPath(i_dir& folder, const std::u16string& folder_path, const char16_t* name) {
    std::u16string path = folder_path;
    if (!path.empty() && !folder.is_separator(path.back())) path += folder.separator();
    return path + name;
}

// Removes the export folder with what it holds (the exported settings do
// not stay behind in the temporary folder).
void RemoveTree(rio_dir& parent, const std::u16string& name) {
    // Works depth first, as a folder has to be empty before it can be removed. A failed deletion
    // does not stop the walk; it shows up in the end as the failed removal of the folder.
    std::unique_ptr<rio_dir> folder(parent.open_dir(name.c_str()));
    if (folder) {
        // Names are gathered first and the iterator is released before the first deletion, so the
        // folder is not changed while it is being walked.
        std::vector<std::pair<std::u16string, bool>> entries;
        std::unique_ptr<i_dir::iterator> it(folder->iterate_all());
        for (; it && it->ok(); it->next()) entries.emplace_back(it->name(), it->kind() >= kKindDirectory);
        it.reset();
        Common::DropError(folder->take_error());   // what is left makes remove_dir fail below
        for (const auto& [entry, is_folder] : entries) {
            if (is_folder) {
                RemoveTree(*folder, entry);
            } else {
                folder->delete_file(entry.c_str());
            }
            Common::DropError(folder->take_error());   // the removal of the folder tells
        }
        // The folder object is let go before its own removal, since Windows can keep a folder
        // alive while a handle to it is open.
        folder.reset();
    } else {
        Common::DropError(parent.take_error());   // remove_dir tells
    }
    parent.remove_dir(name.c_str());
    const Common::Error removed = parent.take_error();
    if (!removed.IsEmpty()) Common::LogError(Common::kLogDebug, removed);   // a leftover, not a failure
}

}  // namespace

PackageHost::~PackageHost() = default;

const char16_t* PackageHost::BrandingString(const char* name) { return GetBrandingString(name); }

// A missing root, key or value and a value that is not text all answer nullopt, whereas an
// existing empty text answers an empty string. The callers in this code use value_or and so treat
// the two alike.
std::optional<std::u16string> PackageHost::MachineRegistryText(const std::u16string& key_path,
                                                                const std::u16string& value_name) {
    Processor::AutoRef<Processor::RegKey> root = Processor::OpenRootRegKey(kLocalMachineRoot);
    if (!root) return std::nullopt;
    Processor::AutoRef<Processor::RegKey> key = root->OpenKey(Processor::String(key_path));
    if (!key) return std::nullopt;
    Processor::AutoRef<Processor::RegValue> value = key->FindValue(Processor::String(value_name));
    if (!value) return std::nullopt;
    Processor::Variant data;
    value->Get(data, false);
    if (data.GetType() != Processor::Variant::TString) return std::nullopt;
    return data.GetString().ToU16();
}

// The registry setting is read only when no path was given. A given path that does not open
// answers null; it does not fall back to the setting.
std::shared_ptr<i_dir> OpenLoaderSourceFolder(const std::u16string& given, PackageHost& host) {
    std::u16string path = given;
    if (path.empty()) {
        const char16_t* key = Common::MessageText(kSettingsKeyMessage);
        if (key) path = host.MachineRegistryText(key, kWorkingDirValue).value_or(std::u16string());
    }
    if (path.empty()) return nullptr;
    std::shared_ptr<rio_dir> current = host.CurrentDirectory();
    if (!current) return nullptr;
    std::shared_ptr<i_dir> folder(current->open_dir(path.c_str()));
    if (!folder) Common::DropError(current->take_error());   // reported as message 185
    return folder;
}

namespace {
// Null until a producer is registered. A later registration replaces the earlier one, and passing
// null removes it.
ProductParametersProducer g_parametersProducer = nullptr;
}  // namespace

void SetProductParametersProducer(ProductParametersProducer producer) { g_parametersProducer = producer; }

ProductParametersProducer GetProductParametersProducer() { return g_parametersProducer; }

// Must run before Proceed, which works with the files added so far. An empty document is accepted:
// the write is skipped, zero bytes done equals size zero, and an empty file is added.
bool LoadProductParameters(Activator& activator, const std::u16string& configuration_name, PackageHost& host) {
    std::string document;
    if (!host.ProductParameters(configuration_name, document)) return false;
    std::shared_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    if (!file) return false;
    uint32_t done = 0;
    if (!document.empty()) file->write(document.data(), uint32_t(document.size()), &done);
    // A short write is refused even if the file reports no error, so a truncated configuration
    // does not reach the ramdisk.
    if (file->failed() || done != document.size()) {
        Common::DropError(file->take_error());   // the caller reports message 186
        return false;
    }
    // Writing moved the position to the end; without this a reader starting at the current
    // position would get nothing.
    file->seek_begin(0);
    activator.AddRamdiskFileObject(file, kParametersPath);
    return true;
}

// The root length stays the same through the recursion, so nested files keep their place below the
// root. With root "C:\T\x" (6 characters), "C:\T\x\hk\a" becomes "/hk/a". If the root were passed
// with a trailing backslash and length 7, the result would be "hk/a" without the leading slash.
Common::Error AddFolderToRamdisk(RamdiskExportList& list, i_dir& folder, const std::u16string& folder_path,
                                 size_t root_length) {
    std::unique_ptr<i_dir::iterator> it(folder.iterate_all());
    if (!it) return folder.take_error();
    for (; it->ok(); it->next()) {
        const uint32_t kind = it->kind();
        const std::u16string full = JoinPath(folder, folder_path, it->name());
        // Kinds from kKindDirectory upwards are walked as folders and kKindFile is collected;
        // another kind is passed over without an error.
        if (kind >= kKindDirectory) {
            std::unique_ptr<i_dir> sub(folder.open_dir(it.get()));
            if (!sub) return folder.take_error();
            const Common::Error error = AddFolderToRamdisk(list, *sub, full, root_length);
            // An error from a subfolder ends the whole walk, but files already collected remain in
            // the list. The caller has to decide whether a partial list is of use.
            if (!error.IsEmpty()) return error;
        } else if (kind == kKindFile) {
            std::unique_ptr<i_file> opened(folder.open_file(it.get(), false));
            // The ramdisk needs the si_file interface, hence the cast. Ownership moves from the
            // unique pointer to the shared one only after the cast succeeds; on failure the unique
            // pointer still deletes the file.
            auto* sized = dynamic_cast<si_file*>(opened.get());
            if (!sized) return folder.take_error();
            opened.release();
            std::u16string ramdisk_path = full.size() > root_length ? full.substr(root_length) : std::u16string();
            for (char16_t& c : ramdisk_path)
                if (c == u'\\') c = u'/';
            list[full] = RamdiskExportFile{ramdisk_path, std::shared_ptr<si_file>(sized)};
        }
    }
    // An iterator that failed ends the walk; what it found so far is kept.
    Common::DropError(it->take_error());
    return Common::Error();
}

// On failure the caller still has to clean up: once `temporary` is set, the export folder may
// exist and may be partly filled. That is why the name is stored first and the temporary folder is
// handed out before anything is created in it.
Common::Error ExportSettingsToRamdisk(Activator& activator, PackageHost& host, std::shared_ptr<rio_dir>& temporary,
                                      std::u16string& export_name, std::u16string& export_path) {
    uint8_t random[2] = {0, 0};
    (void)Common::GenerateRandomBytes(random, sizeof random, false);   // not strict: always true
    // The two random bytes form one 16-bit number, the first as the high byte: 0x1A and 0x2B make
    // 0x1A2B. It keeps the folder name from colliding with most leftovers of earlier runs.
    char16_t digits[8] = {};
    Common::FormatHex16W(digits, uint32_t(random[0]) << 8 | random[1], Common::kFormatTerminate);
    export_name = std::u16string(kExportPrefix) + digits;

    std::shared_ptr<rio_dir> current = host.CurrentDirectory();
    if (!current) return Common::Error(WZT_SITE(1), Common::kErrorNotFound);
    // The raw pointer is owned here until `temporary` takes it, so both failure branches delete
    // it. A failure is told by the directory object that was asked, not by the pointer.
    i_dir* opened = current->open_special_dir(kTemporaryFolderKind);
    if (current->failed()) {
        delete opened;
        return current->take_error();
    }
    temporary.reset(dynamic_cast<rio_dir*>(opened));
    if (!temporary) {
        delete opened;
        return Common::Error(WZT_SITE(2), Common::kErrorNotFound);
    }
    temporary->create_dir(export_name.c_str(), nullptr);
    if (temporary->failed()) return temporary->take_error();
    std::unique_ptr<rio_dir> folder(temporary->open_dir(export_name.c_str()));
    if (!folder) return temporary->take_error();
    const char16_t* path = folder->path_text();
    export_path = path ? path : u"";
    // The settings must be on disk before the walk below, which picks up just what the folder
    // holds at that time.
    Common::Error error = host.CopySettingsBranches(export_path);
    if (!error.IsEmpty()) return error;
    RamdiskExportList list;
    error = AddFolderToRamdisk(list, *folder, export_path, export_path.size());
    if (!error.IsEmpty()) return error;
    // Files reach the activator after the complete walk has succeeded, so a walk that stops
    // halfway adds none of them. The map hands them over in the order of their full paths.
    for (const auto& [full, entry] : list) activator.AddRamdiskFileObject(entry.file, entry.ramdisk_path);
    return Common::Error();
}

// The activator is filled first and run once. Failures before Proceed report one message and
// return with the boot path unchanged; after it, undoing is left to FinishActivation's guard. New
// files or settings for the launcher therefore have to be added above the Proceed call.
bool WriteLoaderPackage(uint32_t mode, const RecoveryProgressSink& progress, const RecoveryErrorSink& errors,
                        const std::u16string& source_folder, const std::u16string& configuration_name,
                        PackageHost& host) {
    ActivationMachine* machine = host.LocalComputer();
    // Decided once and used three times: for the template, for the sector file and for the menu
    // update. These must agree, so the answer is not asked for again. The null test comes first
    // because the disks are reached through the machine.
    const bool grub = machine && IsGrubBootLoader(machine->Disks());
    if (progress) progress(ProgressKind::kStage, 0, kStageText);
    if (!machine) {
        Report(errors, kMsgPackageNoLocalDisks);
        return false;
    }

    std::shared_ptr<Activator> activator;
    // CreateActivator tells its failure by throwing; it is turned into a message and false here,
    // so a Common::Error from it does not reach the caller.
    try {
        activator = CreateActivator(host.ProgramFolder());
    } catch (const Common::Error& error) {
        Processor::Log(kErrorLevel, error);
        Report(errors, kMsgActivateFailed);
        return false;
    }
    std::shared_ptr<i_dir> source = OpenLoaderSourceFolder(source_folder, host);
    if (!source) {
        Report(errors, kMsgNoLoaderFiles);
        return false;
    }
    activator->SetLoaderImage(source, u"lodekit.bin", 0);

    std::string configuration;
    if (!ReadTemplate(*source, grub, configuration)) {
        Report(errors, kMsgCopyFiles);
        return false;
    }
    // Mode 0x80 leaves the section out, and so does the absence of the launcher's partition, as
    // the kernel and ramdisk it boots are part of the same choice. The two files and the section
    // are added together; a section without them would name files that were not stored.
    if ((mode & kModeNoOriginalSection) == 0 && host.FindLoaderPartition() != 0) {
        const std::string section = OriginalSection();
        activator->AddBootFile(source, u"ramd_oem.dat", "ramd_oem.dat", kRecordFlags);
        activator->AddBootFile(source, u"kern_oem.dat", "kern_oem.dat", kRecordFlags);
        configuration += section;
    }
    // Set after the optional section was appended, so the activator receives the complete text.
    activator->SetConfigurationText(configuration);

    // The name in the source folder and the stored name are separate arguments and differ here:
    // bootmenu.bin is stored as bootmenu.exe.
    activator->AddBootFile(source, u"bootmenu.bin", "bootmenu.exe", kRecordFlags);
    activator->AddBootFile(source, u"pv_boot.so", "pv_boot.so", kRecordFlags);
    for (const char16_t* library : LoaderLibraryNames())
        activator->AddBootFile(source, library, Common::NarrowFromWide(library), kRecordFlags);
    activator->AddBootFile(source, u"mouse.com", "mouse.com", kRecordFlags);
    activator->SetRamdisk(source, u"agent_ramdisk.dat", kRecordFlags);
    activator->SetKernel(source, u"kernel.dat", std::string(), kRecordFlags);
    activator->SetContainerName(u"btwk.bin");

    if (!LoadProductParameters(*activator, configuration_name, host)) {
        Report(errors, kMsgSaveConfiguration);
        return false;
    }
    // Declared outside the branch because the activator gets a plain pointer to it and
    // FinishActivation reads it after Proceed. Without GRUB it stays null and no sector is
    // collected.
    std::shared_ptr<Common::MemoryFile> sector;
    if (grub) {
        sector.reset(Common::MemoryFile::Create());
        activator->SetMbrOutputFile(sector.get());
    }
    AddKvtMarker(*activator);

    std::shared_ptr<rio_dir> temporary;
    std::u16string export_name, export_path;
    const Common::Error exported = ExportSettingsToRamdisk(*activator, host, temporary, export_name, export_path);
    // The launcher boots without the machine's settings; it asks for them.
    if (!exported.IsEmpty()) Common::LogError(Common::kLogDebug, exported);

    // The ramdisk may hold open files from the export folder, so the folder is removed after this
    // call and not before. The removal comes ahead of the error check, so the exported settings
    // are cleared away on failure as well.
    const Common::Error proceeded = activator->Proceed(*machine, kPackageActivationFlags);
    if (temporary) RemoveTree(*temporary, export_name);
    if (!proceeded.IsEmpty()) {
        Processor::Log(kErrorLevel, proceeded);
        Report(errors, kMsgActivateFailed);
        return false;
    }
    // Returns without a report: by now the guard has already rolled the activation back. The final
    // progress call below is reached on success alone, so a caller can take it as completion.
    if (!FinishActivation(*activator, *machine, grub, sector.get(), host)) return false;
    if (progress) progress(ProgressKind::kFinal, kComplete, std::u16string());
    return true;
}

}  // namespace LoaderActivator
