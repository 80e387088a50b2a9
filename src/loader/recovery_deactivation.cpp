#include "loader/recovery_deactivation.h"

#include "common/log_text.h"
#include "common/message_catalog.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_probes.h"
#include "loader/windows_installation.h"
#include "os_inspection/offline_registry.h"
#include "os_inspection/os_kinds.h"

namespace LoaderActivator {

namespace {

constexpr uint32_t kDeactivationErrorLevel = 4;
constexpr uint32_t kDeactivationLoaderCategory = 100;
constexpr uint32_t kStageStep = 33;
constexpr uint32_t kDeactivationComplete = 100;
const char16_t kDeactivationReactivationProgram[] = u"auto_reactivate.exe";
const char16_t kLauncherFolder[] = u"f11";

// Files an activation may leave in "f11" beyond the list: the launcher's
// state and the OEM kernel and ramdisk.
const char16_t* const kExtraLauncherFiles[] = {u"pv.dat", u"ramd_oem.dat", u"kern_oem.dat"};

// A missing file or folder is what the removal wants; anything else stops it.
bool Tolerable(file_object& folder) {
    const Common::Error error = folder.take_error();
    return error.IsEmpty() || error.Code() == Common::kErrorNotFound;
}

// Asks the volume behind the folder to write out what it holds; the folder
// keeps the answer as its last error.  A folder that has nothing to
// dismount (the running system's, "not supported") holds nothing back.
bool WrittenBack(rio_dir& folder) {
    control_request request{make_control_tag('D', 'M', 'N', 'T')};
    folder.control(&request);
    const Common::Error error = folder.take_error();
    if (error.IsEmpty() || error.Code() == Common::kErrorNotSupported) return true;
    Common::LogError(Common::kLogError, error);
    return false;
}

class Progress {
public:
    explicit Progress(const RecoveryProgressSink& sink) : sink_(sink) {}
    // Reports the stage at the current position; a stage that is a step of
    // its own then moves the position on.
    void Stage(const std::u16string& text, bool advance) {
        if (sink_) sink_(ProgressKind::kStage, position_, text);
        if (advance) position_ += kStageStep;
    }
    void Final() {
        if (sink_) sink_(ProgressKind::kFinal, kDeactivationComplete, std::u16string());
    }

private:
    const RecoveryProgressSink& sink_;
    uint32_t position_ = 0;
};

// Step 9: the launcher's traces in one Windows installation.  A failed
// removal does not stop the next entry; what was changed is then written to
// the hive, and a failure of that write is the answer (the hive would
// otherwise be left half-written with "Success." on the console).
Common::Error CleanInstallation(const qzv::os_info& os, bool remove_files, RecoveryLoaderHost& host) {
    WindowsInstallation installation(false);
    std::vector<std::u16string> arguments;
    if (installation.ListBootExecuteArguments(os, kDeactivationReactivationProgram, arguments).IsEmpty()) {
        for (const std::u16string& argument : arguments)
            if (IsLoaderImagePath(argument))
                Common::DropError(installation.RemoveBootExecuteEntry(os, kDeactivationReactivationProgram, argument));
    }
    std::vector<std::u16string> paths;
    installation.ListUnmovableFiles(os, paths);
    for (const std::u16string& path : paths) {
        if (!IsLoaderImagePath(path)) continue;
        if (remove_files && installation.IsRunningSystem(os)) host.DeleteRunningSystemFile(path);
        (void)installation.RemoveUnmovableFile(os, path);   // a failure leaves the entry; nothing more to do
    }
    return installation.Commit();
}

}  // namespace

const std::vector<const char16_t*>& LoaderLibraryNames() {
    static const std::vector<const char16_t*> names = {u"cpp.so",     u"libgcc_s.so", u"libc.so",    u"threads.so",
                                                       u"icu38.so",   u"icudt38.so",  u"graphapi.so", u"fox.so",
                                                       u"resource.so", u"osfiles.so"};
    return names;
}

const std::vector<LoaderFileRow>& GetLoaderFileList() {
    static const std::vector<LoaderFileRow> rows = [] {
        std::vector<LoaderFileRow> list = {
            {u"lodekit.bin", u"f11.sys", u""},
            {u"f11.cfg", u"f11.cfg", kLauncherFolder},
            {u"bootmenu.bin", u"bootmenu.exe", kLauncherFolder},
            {u"pv_boot.so", u"pv_boot.so", kLauncherFolder},
            {u"mouse.com", u"mouse.com", kLauncherFolder},
            {u"agent_ramdisk.dat", u"ramdisk.dat", kLauncherFolder},
            {u"kernel.dat", u"kernel.dat", kLauncherFolder},
        };
        for (const char16_t* name : LoaderLibraryNames()) list.push_back({name, name, kLauncherFolder});
        return list;
    }();
    return rows;
}

bool IsLoaderImagePath(const std::u16string& path) {
    static const std::u16string tail = u"\\btwk.bin";
    if (path.size() <= tail.size()) return false;
    return qzv::fold_ascii(path.substr(path.size() - tail.size())) == tail;
}

bool RemoveLoaderFilesFromKvt(rio_dir* root) {
    if (!root) return false;
    const std::u16string* previous_folder = nullptr;
    std::u16string folder_name;
    std::unique_ptr<rio_dir> opened;
    rio_dir* current = root;
    bool folder_missing = false;
    for (const LoaderFileRow& row : GetLoaderFileList()) {
        const std::u16string row_folder = row.folder;
        if (!previous_folder || row_folder != folder_name) {
            folder_name = row_folder;
            previous_folder = &folder_name;
            opened.reset();
            current = root;
            folder_missing = false;
            if (!row_folder.empty()) {
                opened.reset(root->open_dir(row_folder.c_str()));
                if (!opened) {
                    // No folder: its files are not there either.
                    if (!Tolerable(*root)) return false;
                    folder_missing = true;
                } else {
                    current = opened.get();
                }
            }
        }
        if (folder_missing) continue;
        current->delete_file(row.target);
        if (!Tolerable(*current)) return false;
    }
    opened.reset();
    std::unique_ptr<rio_dir> launcher(root->open_dir(kLauncherFolder));
    if (!launcher) {
        if (!Tolerable(*root)) return false;
    } else {
        for (const char16_t* name : kExtraLauncherFiles) {
            launcher->delete_file(name);
            if (!Tolerable(*launcher)) return false;
        }
        launcher.reset();
    }
    for (const LoaderFileRow& row : GetLoaderFileList()) {
        if (std::u16string(row.folder).empty()) continue;
        root->remove_dir(row.folder);
        if (!Tolerable(*root)) return false;
    }
    // The removals count once they are on the disk.
    return WrittenBack(*root);
}

void LogLoaderMessage(uint32_t level, uint32_t category, uint32_t number, const std::u16string& text) {
    Common::LogText(level, category, number, text.c_str());
}

void ReportLoaderError(const RecoveryErrorSink& sink, uint32_t number) {
    const char16_t* text = Common::MessageText(number);
    const std::u16string message = text ? text : u"";
    if (sink)
        sink(number, message);
    else
        LogLoaderMessage(kDeactivationErrorLevel, kDeactivationLoaderCategory, number, message);
}

RecoveryLoaderHost::~RecoveryLoaderHost() = default;

bool DeactivateRecoveryLoader(uint32_t mode, const RecoveryProgressSink& progress_sink,
                              const RecoveryErrorSink& errors, RecoveryLoaderHost& host) {
    LoaderMachine* machine = host.Machine();
    if (machine && IsGrubBootLoader(*machine)) mode |= kModeGrubBoots;
    Progress progress(progress_sink);
    progress.Stage(u"Searching for Corvane Keepvault...", false);

    const bool kvt_found = host.HasKvtPlace();
    const bool remove_files = (mode & kModeCleanKvtAlways) != 0 ||
                              (kvt_found && (mode & kModeNoKvt) == 0 && (mode & kModeCleanKvtWhenFound) != 0);
    progress.Stage(u"Deactivating Corvane Bootwick...", true);
    if (!machine) {
        ReportLoaderError(errors, kMsgNoLocalDisks);
        return false;
    }

    if (HasLoaderFiles(*machine, uint32_t(LoaderFilesQuery::kLauncherFilesToo))) {
        // A restore that failed leaves the loader in the boot path: that is
        // a failure of the whole deactivation, not a success.
        const Common::Error restored = DeactivateLoaderOnMachine(*machine);
        if (!restored.IsEmpty()) {
            ReportLoaderError(errors, kMsgBootSectorWrite);
            return false;
        }
    } else if (UpdateGrubMenus(GrubMenuMode::kQuery, nullptr, DetectGrubBootLoader(*machine, false),
                               host.GrubMenus())) {
        if (!UpdateGrubMenus(GrubMenuMode::kRemove, nullptr, DetectGrubBootLoader(*machine, false),
                             host.GrubMenus()))
            return false;
    } else {
        const uint64_t partition = kvt_found ? host.KvtPartitionId() : host.FindLoaderPartition();
        if (partition == 0) {
            ReportLoaderError(errors, kMsgKvtNotFound);
            return false;
        }
        const bool grub_boots = (mode & kModeGrubBoots) != 0;
        if (!grub_boots && !host.RestorePartitionBootRecord(mode, partition)) {
            ReportLoaderError(errors, kMsgBootSectorWrite);
            return false;
        }
        if ((mode & kModeNoKvt) == 0) {
            const uint64_t own = host.FindLoaderPartition();
            if (own != 0 && !grub_boots && !host.RestoreLoaderPartitionEntry(mode, own)) {
                ReportLoaderError(errors, kMsgBootSectorWrite);
                return false;
            }
        }
    }

    if (remove_files) {
        progress.Stage(u"Updating files in Corvane Keepvault...", true);
        std::unique_ptr<rio_dir> root = host.OpenKvtRoot();
        if (!RemoveLoaderFilesFromKvt(root.get())) {
            ReportLoaderError(errors, kMsgKvtFilesRemove);
            return false;
        }
    }

    Common::Error unwritten;
    host.ForEachInstallation([&](const qzv::os_info& os) {
        if (!qzv::is_nt_kind(os.GetKind())) return;
        Common::Error error = CleanInstallation(os, remove_files, host);
        if (error.IsEmpty()) return;
        Common::LogError(Common::kLogError, error);
        if (unwritten.IsEmpty()) unwritten = error;
    });
    if (!unwritten.IsEmpty()) {
        // Every installation was tried; one hive that could not be written
        // fails the deactivation.
        ReportLoaderError(errors, kMsgDeactivateFailed);
        return false;
    }
    progress.Stage(u"Removing Corvane Bootwick from Windows...", true);
    progress.Final();
    return true;
}

}  // namespace LoaderActivator
