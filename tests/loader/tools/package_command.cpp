// The tool's "write-package" command: the recovery launcher's package
// writer over disk images opened as an emulated computer, through the
// program's own engine host.  What the program takes from Windows comes
// from options here.
//   write-package IMG[,IMG2...] [options]
//     --source DIR          the loader source folder (else --working-dir)
//     --working-dir DIR     the product's "WorkingDir" setting
//     --mode N              the operation's mode word (default 3)
//     --config-name NAME    the configuration name for the boot parameters
//     --parameters FILE     the product's boot parameters document (none:
//                           they cannot be produced)
//     --products FILE...    the media builder's configuration documents the
//                           builder's registry lists: the boot parameters are
//                           produced from them (up to the next option)
//     --branding NAME=TEXT  a branding string (repeated)
//     --registry KEY|VALUE=TEXT   a text value under HKEY_LOCAL_MACHINE
//     --temp DIR            the temporary folder (none: it does not open)
//     --settings DIR        the settings branches as copied (a folder tree)
//     --no-snapshot         no snapshot library for the unmovable container
// Prints "progress KIND PERCENT TEXT" and "message N TEXT" lines, then
// "result 1" or "result 0" (exit 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "common/convert.h"
#include "common/log_text.h"
#include "da_api/da_api.h"
#include "engine/image_source.h"
#include "file/posix_dir.h"
#include "folder_snapshot_library.h"
#include "loader/engine_package_host.h"
#include "loader/loader_target.h"
#include "loader/package_writer.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/partition_fs.h"
#include "products_option.h"
#include "support/catalog_fixture.h"

#define WZT_SOURCE_ID 0x7E570104

namespace {

std::string Narrow(const std::u16string& text) { return Common::NarrowFromWide(text.c_str()); }
std::u16string Wide(const std::string& text) { return Common::WideFromNarrow(text.c_str()); }

bool IsFolder(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The process's current directory as the program's is on Windows: full
// paths open from it, and its folder of kind 149 is the temporary folder.
class HostCurrentDir : public posix_dir {
public:
    using posix_dir::open_dir;
    using posix_dir::open_file;
    explicit HostCurrentDir(std::string temporary) : posix_dir("/"), temporary_(std::move(temporary)) {}

    rio_dir* open_dir(const char16_t* name) override {
        const std::string path = Narrow(name);
        if (!path.empty() && path[0] == '/') {
            if (IsFolder(path)) return new posix_dir(path);
            record(Common::kErrorNotFound);
            return nullptr;
        }
        return posix_dir::open_dir(name);
    }
    i_file* open_file(const char16_t* name, bool share) override {
        const std::string path = Narrow(name);
        const size_t slash = path.rfind('/');
        if (path.empty() || path[0] != '/' || slash == std::string::npos) return posix_dir::open_file(name, share);
        posix_dir parent(slash == 0 ? "/" : path.substr(0, slash));
        i_file* file = parent.open_file(Wide(path.substr(slash + 1)).c_str(), share);
        if (!file) set_error(parent.take_error());
        return file;
    }
    i_dir* open_special_dir(uint32_t kind) override {
        if (kind == LoaderActivator::kTemporaryFolderKind && !temporary_.empty()) return new posix_dir(temporary_);
        return posix_dir::open_special_dir(kind);
    }

private:
    std::string temporary_;
};

// The machine over the emulated computer, its unmovable files kept by the
// stand-in snapshot library on the volume the activation opened last (the
// chosen target).
class ToolMachine : public LoaderActivator::WorkspaceActivationMachine {
public:
    using WorkspaceActivationMachine::WorkspaceActivationMachine;
    LoaderActivator::UnmovableFiles* Unmovable() override {
        if (!use_snapshot_ || OpenedRoots().empty()) return nullptr;
        const OpenedRoot& target = OpenedRoots().back();
        if (library_ && library_root_ == target.root.get()) return files_.get();
        auto disk = Disks().DiskByBiosNumber(target.candidate.location.bios_number);
        if (!disk) return nullptr;
        std::vector<uint8_t> sector(disk->GetSectorSize(), 0);
        LoaderActivator::BootSectorGeometry geometry;
        if (disk->Read(target.candidate.location.start, sector.data(), 1).Code() != 0 ||
            !LoaderActivator::ReadBootSectorGeometry(sector, target.candidate.file_system, geometry))
            return nullptr;
        files_.reset();
        library_ = std::make_unique<LoaderTest::FolderSnapshotLibrary>(target.root, geometry.first_data_sector);
        library_root_ = target.root.get();
        files_ = std::make_unique<LoaderActivator::SnapshotUnmovableFiles>(*library_);
        return files_.get();
    }
    bool use_snapshot_ = true;

private:
    std::unique_ptr<LoaderTest::FolderSnapshotLibrary> library_;
    const rio_dir* library_root_ = nullptr;
    std::unique_ptr<LoaderActivator::SnapshotUnmovableFiles> files_;
};

class ToolPackageHost : public LoaderActivator::EnginePackageHost {
public:
    std::shared_ptr<rio_dir> CurrentDirectory() override { return current_; }
    std::shared_ptr<i_dir> ProgramFolder() override { return std::make_shared<posix_dir>(program_folder_); }
    const char16_t* BrandingString(const char* name) override {
        auto found = branding_.find(name);
        return found == branding_.end() ? nullptr : found->second.c_str();
    }
    std::optional<std::u16string> MachineRegistryText(const std::u16string& key, const std::u16string& value) override {
        auto found = registry_.find(Narrow(key) + "|" + Narrow(value));
        if (found == registry_.end()) return std::nullopt;
        return found->second;
    }
    bool ProductParameters(const std::u16string& name, std::string& document) override {
        std::printf("parameters for '%s'\n", Narrow(name).c_str());
        if (products_) return EnginePackageHost::ProductParameters(name, document);
        if (parameters_.empty()) return false;
        std::ifstream in(parameters_, std::ios::binary);
        if (!in) return false;
        document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    Common::Error CopySettingsBranches(const std::u16string& target) override {
        if (settings_.empty()) return Common::Error(WZT_SITE(2), Common::kErrorNotSupported);
        std::error_code failed;
        std::filesystem::copy(settings_, Narrow(target), std::filesystem::copy_options::recursive, failed);
        return failed ? Common::Error(WZT_SITE(3), Common::kErrorNotFound) : Common::Error();
    }

    std::shared_ptr<rio_dir> current_;
    std::string program_folder_ = "/";
    std::map<std::string, std::u16string> branding_;
    std::map<std::string, std::u16string> registry_;
    std::string parameters_;
    bool products_ = false;
    std::string settings_;
    bool use_snapshot_ = true;

protected:
    std::unique_ptr<qzv::computer_info> TakeComputer(qzv::computers_workspace&) override {
        constexpr int32_t kQueryComputer = 48;
        return qzv::da1_creator().CreateComputerInfo(DaApi::DaApiQuery(kQueryComputer));
    }
    std::unique_ptr<LoaderActivator::WorkspaceActivationMachine> MakeMachine(
        qzv::computers_workspace& workspace, const qzv::computer_info& computer,
        LoaderActivator::LoaderMachine& disks) override {
        auto machine = std::make_unique<ToolMachine>(workspace, computer, disks);
        machine->use_snapshot_ = use_snapshot_;
        return machine;
    }
};

// With LOADER_TRACE set the log's lines go to standard error.
void TraceText(uint32_t level, uint32_t, uint32_t, const char16_t* text) {
    std::fprintf(stderr, "log %u: %s\n", level, text ? Common::NarrowFromWide(text).c_str() : "");
}
void TraceRecord(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text, const void* const*, uint32_t) {
    TraceText(level, code1, code2, text);
}
void TraceError(uint32_t level, const Common::Error& error) {
    std::fprintf(stderr, "log %u: error 0x%X\n", level, error.Code());
}

std::pair<std::string, std::string> SplitPackageArg(const std::string& item) {
    const size_t at = item.find('=');
    return {item.substr(0, at), at == std::string::npos ? std::string() : item.substr(at + 1)};
}

}  // namespace

int WritePackageCommand(char** args, int count, uint32_t sector_size) {
    constexpr int32_t kCmdOpenEmulated = 85;
    constexpr int32_t kQueryError = 163;
    if (count < 1) return 2;
    Testing::EnsureProductCatalog();
    if (std::getenv("LOADER_TRACE")) Common::SetLogHooks({&TraceError, &TraceText, &TraceRecord});
    auto owned_host = std::make_unique<ToolPackageHost>();
    ToolPackageHost& host = *owned_host;
    std::string source, working_dir, temporary, config_name;
    uint32_t mode = 3;
    for (int i = 1; i < count; ++i) {
        const std::string option = args[i];
        const bool has_value = i + 1 < count;
        if (option == "--source" && has_value) {
            source = args[++i];
        } else if (option == "--working-dir" && has_value) {
            working_dir = args[++i];
        } else if (option == "--mode" && has_value) {
            mode = uint32_t(std::strtoul(args[++i], nullptr, 0));
        } else if (option == "--config-name" && has_value) {
            config_name = args[++i];
        } else if (option == "--parameters" && has_value) {
            host.parameters_ = args[++i];
        } else if (option == "--products") {
            std::vector<std::string> documents;
            while (i + 1 < count && std::strncmp(args[i + 1], "--", 2) != 0) documents.push_back(args[++i]);
            ConnectBuilderProducts(documents);
            host.products_ = true;
        } else if (option == "--branding" && has_value) {
            auto [name, text] = SplitPackageArg(args[++i]);
            host.branding_[name] = Wide(text);
        } else if (option == "--registry" && has_value) {
            auto [name, text] = SplitPackageArg(args[++i]);
            host.registry_[name] = Wide(text);
        } else if (option == "--temp" && has_value) {
            temporary = args[++i];
        } else if (option == "--settings" && has_value) {
            host.settings_ = args[++i];
        } else if (option == "--no-snapshot") {
            host.use_snapshot_ = false;
        } else {
            std::printf("unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (!working_dir.empty()) host.registry_["Software\\Corvane\\Stowline\\Settings|WorkingDir"] = Wide(working_dir);
    host.current_ = std::make_shared<HostCurrentDir>(temporary);

    DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
    auto images = std::make_unique<Engine::ImageEmulationSource>();
    const std::string list = args[0];
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const Common::Error error = images->AddImage(list.substr(start, end - start), false, sector_size);
        if (error.Code() != 0) {
            std::printf("error 0x%X\n", error.Code());
            return 1;
        }
        start = end + 1;
    }
    DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(images.release())));
    if (DaApi::DaApiQuery(kQueryError) != 0) {
        std::printf("error: the images do not open as a computer\n");
        return 1;
    }
    DaApi::DaApiRefreshState();
    bool written = false;
    {
        const LoaderActivator::RecoveryProgressSink progress = [](LoaderActivator::ProgressKind kind, uint32_t percent,
                                                                   const std::u16string& text) {
            std::printf("progress %u %u %s\n", uint32_t(kind), percent, Narrow(text).c_str());
        };
        const LoaderActivator::RecoveryErrorSink errors = [](uint32_t number, const std::u16string& text) {
            std::printf("message %u %s\n", number, Narrow(text).c_str());
        };
        written = LoaderActivator::WriteLoaderPackage(mode, progress, errors, Wide(source), Wide(config_name), host);
    }
    owned_host.reset();   // its mounted roots go before the engine closes
    // What the package wrote must be on the images, not only in a cache.
    const Common::Error released = qzv::release_cached_partition_file_systems(nullptr);
    DaApi::DaApiClose();
    if (!released.IsEmpty()) {
        std::printf("error: 0x%X writing back\n", released.Code());
        written = false;
    }
    std::printf("result %d\n", written ? 1 : 0);
    return written ? 0 : 1;
}
