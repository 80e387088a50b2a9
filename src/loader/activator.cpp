/*
 * Collects the input files and the target of a boot loader activation, then writes them into a
 * container file and makes sector 0 start it. The setters only fill records and the context; the
 * work happens in Proceed, which runs Steps under the engine's batch mode and calls Undo when a
 * Common::Error comes out. Steps sets up the target, lets the store writer lay down the area,
 * switches sector 0 and last tidies up the container files. All steps share context_, above all
 * its saved sector copies, which Undo and Rollback need to put sector 0 back. Rollback is a
 * separate call that takes an activation back later.
 */
#include "loader/activator.h"

#include <vector>

#include "common/convert.h"
#include "common/log_text.h"
#include "config/archive/memory_file.h"
#include "loader/activation_errors.h"
#include "loader/activator_errors.h"
#include "loader/live_os_file.h"
#include "loader/loader_location.h"
#include "loader/loader_target.h"
#include "loader/mbr_restore.h"
#include "loader/ramdisk_time_zone.h"

// WZT_SITE(n) supplies both site arguments of an error. The numbers 1 to 8 are each used once
// below, so a new throw needs a fresh number to stay distinguishable.
#define WZT_SOURCE_ID 0x00B11101

namespace LoaderActivator {

namespace {

constexpr uint32_t kLogCode = 0x5F;
constexpr uint32_t kLoaderNameLength = 8;
// Used in two ways: thrown for the mirrored area, and accepted as a harmless answer when the
// target folder is dismounted.
constexpr uint32_t kErrorNotSupported = 0x4000E;
constexpr uint32_t kControlDismount = make_control_tag('D', 'M', 'N', 'T');
const char kDefaultRamdiskPath[] = "/etc/config";

using Kind = LoaderRecordKind;

void Log(const char* text) { Common::LogTextA(Common::kLogDebug, kLogCode, 0, text); }

// The lenient form, for use after a container has been deleted: whatever the folder answers is
// dropped, so it can't hide the error that matters. DismountTarget is the strict form.
void Dismount(rio_dir& dir) {
    control_request request{kControlDismount};
    dir.control(&request);
    // A folder that has nothing to dismount is as good as dismounted.
    Common::DropError(dir.take_error());
}

// The last step of an activation: what the volume still holds in memory
// (the container's directory entry) goes to the disk.  A folder of the
// running system answers "not supported" and has nothing held back; any
// other failure fails the activation, which then undoes the switch.
void DismountTarget(rio_dir& dir) {
    control_request request{kControlDismount};
    dir.control(&request);
    Common::Error error = dir.take_error();
    if (error.Code() != 0 && error.Code() != kErrorNotSupported) throw error;
}

// The engine's deferred-commit level, left on every way out of Proceed.
class BatchModeScope {
public:
    explicit BatchModeScope(ActivationMachine& machine) : machine_(machine) { machine_.SetBatchMode(true); }
    ~BatchModeScope() { machine_.SetBatchMode(false); }
    BatchModeScope(const BatchModeScope&) = delete;
    BatchModeScope& operator=(const BatchModeScope&) = delete;

private:
    ActivationMachine& machine_;
};

// Both forms start from a fresh record, so target name, ramdisk path and, in the file form, the
// flags hold their defaults until the caller sets them.
LoaderFileRecord RecordFrom(uint32_t kind, std::shared_ptr<i_dir> dir, const std::u16string& name,
                            const std::string& parameters, uint32_t flags) {
    LoaderFileRecord record;
    record.kind = kind;
    record.SetFrom(std::move(dir), name, parameters, flags);
    return record;
}

LoaderFileRecord RecordFrom(uint32_t kind, std::shared_ptr<si_file> file, const std::string& parameters) {
    LoaderFileRecord record;
    record.kind = kind;
    record.SetFrom(std::move(file), parameters);
    return record;
}

class ActivatorImpl : public Activator {
public:
    // The default loader image is only noted here, not opened. If it is missing, that shows in
    // CheckLoaderImageFits during Proceed, unless one of the image setters has replaced the record
    // by then.
    explicit ActivatorImpl(std::shared_ptr<i_dir> program_dir) {
        if (!program_dir || program_dir->failed()) RaiseExeDir(WZT_SITE(1));
        loader_image_.kind = uint32_t(Kind::kLoaderImage);
        loader_image_.SetFrom(std::move(program_dir), u"lodekit.sys", std::string(), 1);
    }

    void SetLoaderName(const std::string& name) override { context_.SetLoaderName(name); }
    void SetLoaderImageFile(std::shared_ptr<si_file> file) override {
        loader_image_ = RecordFrom(uint32_t(Kind::kLoaderImage), std::move(file), std::string());
    }
    void SetLoaderImage(std::shared_ptr<i_dir> dir, const std::u16string& name, uint32_t flags) override {
        loader_image_ = RecordFrom(uint32_t(Kind::kLoaderImage), std::move(dir), name, std::string(), flags);
    }
    void SetKernelFile(std::shared_ptr<si_file> file, const std::string& parameters) override {
        kernel_ = RecordFrom(uint32_t(Kind::kKernel), std::move(file), parameters);
    }
    void SetKernel(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& parameters,
                   uint32_t flags) override {
        kernel_ = RecordFrom(uint32_t(Kind::kKernel), std::move(dir), name, parameters, flags);
    }
    void SetRamdiskFile(std::shared_ptr<si_file> file) override {
        ramdisk_ = RecordFrom(uint32_t(Kind::kRamdisk), std::move(file), std::string());
    }
    void SetRamdisk(std::shared_ptr<i_dir> dir, const std::u16string& name, uint32_t flags) override {
        ramdisk_ = RecordFrom(uint32_t(Kind::kRamdisk), std::move(dir), name, std::string(), flags);
    }
    void SetTargetDirectory(std::shared_ptr<rio_dir> dir) override { context_.target_dir = std::move(dir); }
    // Kept apart from context_.container_name. With kOptionUnmovable Steps copies it there at the
    // start; in any case a name that isn't empty leads to RenameContainer once the container is
    // closed. An empty name means no rename.
    void SetContainerName(const std::u16string& name) override { final_name_ = name; }
    void SetTargetContainer(std::shared_ptr<rio_dir> dir, std::shared_ptr<rio_file> file) override {
        context_.target_dir = std::move(dir);
        context_.container = std::move(file);
    }
    // The pointer is stored without ownership, so the file must stay alive until Proceed has
    // returned.
    void SetMbrOutputFile(o_file* file) override { context_.mbr_output = file; }
    void AddLoaderFile(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& target,
                       const std::string& parameters, uint32_t flags) override {
        loader_files_.push_back(RecordFrom(uint32_t(Kind::kRunFile), std::move(dir), name, parameters, flags));
        loader_files_.back().target_name = target;
    }
    void AddLoaderFileObject(std::shared_ptr<si_file> file, const std::string& target,
                             const std::string& parameters) override {
        loader_files_.push_back(RecordFrom(uint32_t(Kind::kRunFile), std::move(file), parameters));
        loader_files_.back().target_name = target;
    }
    // Goes into the same list as the run files and differs only by its kind, so both sorts are
    // written in the order in which they were added.
    void AddBootFile(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& target,
                     uint32_t flags) override {
        loader_files_.push_back(RecordFrom(uint32_t(Kind::kPlainFile), std::move(dir), name, std::string(), flags));
        loader_files_.back().target_name = target;
    }
    void AddBootFileObject(std::shared_ptr<si_file> file, const std::string& target) override {
        loader_files_.push_back(RecordFrom(uint32_t(Kind::kPlainFile), std::move(file), std::string()));
        loader_files_.back().target_name = target;
    }
    void AddDisplayLine(const std::string& text) override { display_lines_.push_back(text); }
    void SetSystemBootActive() override { context_.system_boot_active = true; }
    void SetSystemBootPartition(const SystemBootPartition& partition) override {
        context_.system_boot_partition = partition;
    }
    // These files get no record of their own in the area. AppendRamdiskFiles merges them into the
    // ramdisk, so adding one without setting a ramdisk makes Proceed fail.
    void AddRamdiskFile(std::shared_ptr<i_dir> dir, const std::u16string& name,
                        const std::u16string& ramdisk_path) override {
        ramdisk_files_.push_back(
            RecordFrom(uint32_t(Kind::kRamdiskFile), std::move(dir), name, std::string(), 1));
        ramdisk_files_.back().ramdisk_path = ramdisk_path;
    }
    void AddRamdiskFileObject(std::shared_ptr<si_file> file, const std::u16string& ramdisk_path) override {
        ramdisk_files_.push_back(RecordFrom(uint32_t(Kind::kRamdiskFile), std::move(file), std::string()));
        ramdisk_files_.back().ramdisk_path = ramdisk_path;
    }
    void SetConfigurationFile(std::shared_ptr<si_file> file) override {
        configuration_.SetFrom(std::move(file), std::string());
    }
    void SetConfiguration(std::shared_ptr<i_dir> dir, const std::u16string& name) override {
        configuration_.SetFrom(std::move(dir), name, std::string(), 1);
    }
    void SetConfigurationText(const std::string& text) override {
        // StrFileImpl is given a pointer and a length, so the text is kept in template_text_,
        // where its bytes stay in place while the configuration record is in use.
        template_text_ = std::make_shared<std::string>(text);
        configuration_.SetFrom(std::make_shared<StrFileImpl>(template_text_->data(), uint32_t(template_text_->size())),
                               std::string());
    }

    Common::Error Proceed(ActivationMachine& machine, uint32_t flags) override;
    Common::Error Rollback(ActivationMachine& machine) override;
    std::unique_ptr<FileIterator> GetStoredFiles() override { return writer_.CreateFileIterator(); }

private:
    void Steps(ActivationMachine& machine, uint32_t flags);
    void CheckLoaderImageFits();
    void AddLiveOsDescription(ActivationMachine& machine);
    void AppendRamdiskFiles();
    void Undo(ActivationMachine& machine, uint32_t flags);

    LoaderStoreWriter writer_;
    LoaderFileRecord loader_image_;
    // Its kind stays at the default, because it goes to StoreConfiguration and not through
    // AddRecord like the other inputs.
    LoaderFileRecord configuration_;
    std::shared_ptr<std::string> template_text_;
    LoaderFileRecord kernel_;
    LoaderFileRecord ramdisk_;
    ActivationContext context_;
    std::vector<LoaderFileRecord> loader_files_;
    std::vector<LoaderFileRecord> ramdisk_files_;
    std::vector<std::string> display_lines_;
    std::u16string final_name_;
};

Common::Error ActivatorImpl::Proceed(ActivationMachine& machine, uint32_t flags) {
    Log("Activator::Proceed begin");
    Common::Error result;
    {
        // Left also when something other than a Common::Error escapes.
        BatchModeScope batch(machine);
        try {
            Steps(machine, flags);
        } catch (const Common::Error& error) {
            result = error;
            // Undo runs while the batch scope is still open, so its writes fall under the same
            // deferred-commit level as those of Steps. The error that stopped Steps is already
            // saved in result and stays the one returned.
            Undo(machine, flags);
        }
    }
    if (result.Code() != 0) {
        Common::LogError(Common::kLogDebug, result);
    } else {
        Log("Activator::Proceed success");
    }
    Log("Activator::Proceed end");
    return result;
}

void ActivatorImpl::Steps(ActivationMachine& machine, uint32_t flags) {
    // Checked before anything else, so a refusal here leaves the target untouched.
    if (machine.HasPendingOperations()) RaisePendingOperations(WZT_SITE(2));
    // A second copy of the area is laid out in a way the reader cannot
    // follow; no caller asks for it.
    if (flags & kOptionMirroredArea)
        throw ActivatorError(WZT_SITE(3), kErrorNotSupported, "The operation is not supported.");
    if (flags & kOptionUnmovable) context_.container_name = final_name_;
    // Must come first among the working steps: it provides the geometry in context_, and
    // CheckLoaderImageFits reads the sector size from it on the next line.
    LoadMbrSaveAndPatch(context_, machine, flags);
    CheckLoaderImageFits();
    writer_.Reset(context_, flags);
    // Has to run before AppendRamdiskFiles and before the loop over loader_files_, because it adds
    // its file to one of those two lists.
    if (flags & kOptionLiveOs) AddLiveOsDescription(machine);
    AppendRamdiskFiles();
    for (const std::string& line : display_lines_) writer_.AddMessageLine(line);
    writer_.AddSystemBootLine(context_);
    writer_.WriteHeaderPlaceholder(context_);
    writer_.AddScratchRecord(context_);
    // The kind is set only by the ramdisk setters, and IsSet also asks for a usable source, so an
    // activation without a ramdisk simply skips the record. The kernel is treated the same way.
    if (ramdisk_.kind == uint32_t(Kind::kRamdisk) && ramdisk_.IsSet()) writer_.AddRecord(ramdisk_, context_);
    if (kernel_.kind == uint32_t(Kind::kKernel) && kernel_.IsSet()) writer_.AddRecord(kernel_, context_);
    writer_.AddSavedMbrRecords(context_);
    for (LoaderFileRecord& record : loader_files_) writer_.AddRecord(record, context_);
    writer_.StoreConfiguration(configuration_, context_);
    writer_.WriteFileTable(context_);
    writer_.AddLoaderImageRecord(loader_image_, context_);
    writer_.BuildIndexes(context_);
    // The area is complete, header included, before sector 0 points at it.
    writer_.WriteActivatorHeader(context_);
    const uint64_t boot_sector = writer_.BootSectorSector(context_);
    // The turning point: the steps below can still throw, and Undo then has to deal with sector 0
    // as well as with the container.
    ActivateLoaderMbr(machine.Disks(), uint32_t(boot_sector), context_.target->bios_number, context_.mbr,
                      context_.mbr_output);
    // Old containers go only after the switch, so a failure in an earlier step never reaches their
    // deletion.
    DeleteOldContainers(context_);
    CloseContainer(context_);
    if (!final_name_.empty()) {
        // The container is closed before it is renamed, and the writer is told the new name
        // afterwards, so it learns only of a rename that went through.
        RenameContainer(context_, final_name_);
        writer_.SetProducedName(final_name_);
    }
    DismountTarget(*context_.target_dir);
}

void ActivatorImpl::CheckLoaderImageFits() {
    // The boot sector loads the image through one list sector of 32-bit
    // sector numbers: ss / 4 sectors at most.
    std::shared_ptr<si_file> image = loader_image_.Open();
    const uint64_t size = image->size();
    // With 512-byte sectors the list holds 512 / 4 = 128 entries, so the limit is 128 * 512 =
    // 65536 bytes: an image of exactly that size passes and one byte more is refused. With
    // 4096-byte sectors it is 1024 * 4096 = 4194304 bytes.
    const uint64_t limit = uint64_t(context_.sector_size / 4) * context_.sector_size;
    if (size > limit) RaiseFileTooLarge(WZT_SITE(4), size);
}

// The description is optional: without a live system or a file from it, the activation goes on and
// nothing is added. With a ramdisk the file goes inside it, otherwise it becomes a plain file of
// the area.
void ActivatorImpl::AddLiveOsDescription(ActivationMachine& machine) {
    LiveOsMachine* live = machine.LiveOs();
    if (!live) return;
    std::shared_ptr<si_file> file(GetLiveOsFile(*live).release());
    if (!file) return;
    if (ramdisk_.IsSet()) {
        AddRamdiskFileObject(file, u"/etc/live_os.xml");
    } else {
        AddBootFileObject(file, "live_os.xml");
    }
}

void ActivatorImpl::AppendRamdiskFiles() {
    if (ramdisk_files_.empty()) return;
    if (!ramdisk_.IsSet()) RaiseRamdiskNotDefined(WZT_SITE(5));
    // The items hold bare pointers, so this list owns the opened files and must outlive the append
    // call.
    std::vector<std::shared_ptr<si_file>> opened;
    std::vector<LinuxEx::RamdiskItem> items;
    for (const LoaderFileRecord& record : ramdisk_files_) {
        opened.push_back(record.Open());
        std::string path = Common::NarrowFromWide(record.ramdisk_path.c_str());
        // A record without a ramdisk path is stored under the default one.
        if (path.empty()) path = kDefaultRamdiskPath;
        items.push_back({opened.back().get(), path});
    }
    std::shared_ptr<Common::MemoryFile> output(Common::MemoryFile::Create());
    if (!output) throw ActivatorError(WZT_SITE(6), 0x40006, "Not enough memory to complete the operation.");
    std::shared_ptr<si_file> input = ramdisk_.Open();
    Common::Error error = LinuxEx::AppendTimeZoneToRamdisk(output.get(), input.get(), items, -1);
    if (error.Code() != 0) RaiseRamdiskAppend(WZT_SITE(7), error);
    // Writing has moved the position, and LoaderFileRecord::Open hands back a given file as it
    // stands, so the rewind has to happen here.
    output->seek_begin(0);
    // From here on the record stands for the enlarged ramdisk in memory. SetFrom leaves the kind
    // alone, so the check in Steps still recognises it.
    ramdisk_.SetFrom(std::shared_ptr<si_file>(output), std::string());
}

// Failures to restore sector 0 are only logged and failures to delete are dropped, so that the
// error which stopped Steps remains the one reported.
void ActivatorImpl::Undo(ActivationMachine& machine, uint32_t flags) {
    if (context_.live_container_deleted) {
        // The loader that sector 0 starts lived in the file just replaced:
        // the machine boots its original code again, as after a
        // deactivation.
        std::shared_ptr<Fdisk::SimpleDisk> disk = machine.Disks().DiskByBiosNumber(kFirstBiosDisk);
        // Without the disk or the captured original nothing is written. An original that isn't
        // empty must hold at least kMbrSize bytes, since exactly that many are copied from its
        // start.
        if (disk && !context_.mbr.original.empty()) {
            std::vector<uint8_t> original(context_.mbr.original.begin(), context_.mbr.original.begin() + kMbrSize);
            Common::Error restored = WriteMbrCode(*disk, original);
            if (restored.Code() != 0) Common::LogError(Common::kLogError, restored);
        }
    } else {
        // After the switch sector 0 goes back before the area it points
        // at disappears.
        try {
            if (!context_.mbr.rollback.empty()) RestoreSavedMbr(machine.Disks(), context_.mbr);
        } catch (const Common::Error& failed) {
            Common::LogError(Common::kLogError, failed);
        }
    }
    // Both branches above read the saved copies, so they can be discarded only now. The container
    // is closed next, before its file is deleted.
    DiscardSavedMbr(context_.mbr);
    CloseContainer(context_);
    if (!context_.target_dir || context_.container_name.empty()) return;
    // A file made through the snapshot library is also removed through it, and this path ends
    // without the attribute change and the dismount.
    if (flags & kOptionUnmovable) {
        if (UnmovableFiles* library = machine.Unmovable())
            Common::DropError(library->Delete(*context_.target_dir, context_.container_name));   // the first error counts
        return;
    }
    context_.target_dir->set_attributes(context_.container_name.c_str(), 0);
    Common::DropError(context_.target_dir->take_error());   // the deletion decides
    context_.target_dir->delete_file(context_.container_name.c_str());
    Common::DropError(context_.target_dir->take_error());   // the first error is the one reported
    Dismount(*context_.target_dir);
}

// Takes an activation back on request. Sector 0 is restored first, and an error thrown there skips
// the deletion, so the area isn't removed while sector 0 may still point at it. Unlike in Undo, a
// failed deletion is returned to the caller. With no saved copy and no container name there is
// nothing to do, and the result is success.
Common::Error ActivatorImpl::Rollback(ActivationMachine& machine) {
    try {
        if (!context_.mbr.rollback.empty()) RestoreSavedMbr(machine.Disks(), context_.mbr);
        if (context_.target_dir && !context_.container_name.empty()) {
            rio_dir& dir = *context_.target_dir;
            dir.set_attributes(context_.container_name.c_str(), 0);
            Common::DropError(dir.take_error());   // the deletion decides
            dir.delete_file(context_.container_name.c_str());
            if (dir.failed()) return dir.take_error();
            Dismount(dir);
        }
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

}  // namespace

Activator::~Activator() = default;
UnmovableFiles::~UnmovableFiles() = default;
ActivationMachine::~ActivationMachine() = default;

// Cuts the name to eight characters, so "recovery01" becomes "recovery". The wide form is made
// from the cut name, which keeps the two in step; set them only through this method.
void ActivationContext::SetLoaderName(const std::string& name) {
    loader_name = name.substr(0, kLoaderNameLength);
    loader_name_wide = Common::WideFromNarrow(loader_name.c_str());
}

// Clears the file object because Open prefers it: a leftover one would hide the new folder and
// name. Kind, target name and ramdisk path are not touched.
void LoaderFileRecord::SetFrom(std::shared_ptr<i_dir> dir, const std::u16string& name, const std::string& params,
                               uint32_t f) {
    source_file.reset();
    source_dir = std::move(dir);
    source_name = name;
    parameters = params;
    flags = f;
}

// The counterpart drops folder and name, so a record has one source at a time. The flags keep
// their earlier value, which is 1 in a fresh record.
void LoaderFileRecord::SetFrom(std::shared_ptr<si_file> file, const std::string& params) {
    source_dir.reset();
    source_name.clear();
    source_file = std::move(file);
    parameters = params;
}

// A given file is returned itself, so repeated calls share one object and one position. A name is
// opened anew on each call.
std::shared_ptr<si_file> LoaderFileRecord::Open() const {
    if (source_file) return source_file;
    if (source_dir) {
        std::unique_ptr<i_file> opened(source_dir->open_file(source_name.c_str(), false));
        // Callers need the size, so an opened file without the si_file interface counts as not
        // opened: the unique_ptr frees it and the error below is raised. A null result from
        // open_file ends the same way. Ownership moves to the shared_ptr only after the cast has
        // succeeded.
        if (auto* sized = dynamic_cast<si_file*>(opened.get())) {
            opened.release();
            return std::shared_ptr<si_file>(sized);
        }
    }
    RaiseOpenSource(WZT_SITE(8), source_name, source_dir.get());
}

std::shared_ptr<Activator> CreateActivator(std::shared_ptr<i_dir> program_dir) {
    return std::make_shared<ActivatorImpl>(std::move(program_dir));
}

// The memory file is added just as it was created, with nothing written to it, so the entry
// matters by its name alone. Call it before Proceed, like the other additions.
void AddKvtMarker(Activator& activator) {
    std::shared_ptr<si_file> marker(Common::MemoryFile::Create());
    activator.AddBootFileObject(marker, "kvt.dat");
}

}  // namespace LoaderActivator
