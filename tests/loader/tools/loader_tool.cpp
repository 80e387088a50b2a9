// Native test tool over disk images for the loader's boot records and area.
//   loader_tool [--sector-size N] COMMAND IMG ...
//   write-mbr IMG BOOT_SECTOR DRIVE        point sector 0 at the loader boot sector
//   write-boot-sector IMG SECTOR LIST INDEX  the boot sector image, patch record filled
//   check-mbr IMG                          "sector N drive D" of a loader MBR
//   restore-mbr IMG SAVED_FILE             bytes 0-439 of a saved MBR into sector 0
//   area-list IMG                          "NAME SIZE" per file of the loader area
//   area-cat IMG NAME                      a file's bytes on standard output
//   area-write IMG NAME OFFSET DATA_FILE   writes into a file in place
//   area-set-size IMG NAME SIZE            records another size
//   deactivate IMG                         restores the saved MBR code
//   launcher-deactivate IMG [IMG...]       the recovery launcher's whole deactivation through
//                                          the manager, the images as an emulated computer
//   probe IMG                              installed, files (modes 0-2), checksum, GRUB
//   generic-mbr OUT                        writes the generic MBR image to a file
//   activate IMG[,IMG2] LOADER_IMAGE ...   the loader activation (activate_command.cpp)
//   write-package IMG[,IMG2] ...           the recovery launcher's package writer over the images as
//                                          an emulated computer (package_command.cpp)
//   live-os IMG[,IMG2] ...                 the live-OS description and an activation that asks for
//                                          it, through the program's package host (live_os_command.cpp)
// IMG is the disk with BIOS number 0x80.  Prints "error 0x..." and exits 1
// on failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/convert.h"
#include "da_api/da_api.h"
#include "engine/image_source.h"
#include "fdisk/simple_disk.h"
#include "loader/btwk_manager.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_dir.h"
#include "loader/loader_mbr.h"
#include "loader/loader_probes.h"
#include "loader/mbr_restore.h"
#include "os_inspection/partition_fs.h"
#include "support/file_bytes.h"

int ActivateCommand(int argc, char** argv, uint32_t sector_size);
int WritePackageCommand(char** args, int count, uint32_t sector_size);
int LiveOsCommand(char** args, int count, uint32_t sector_size);

namespace {

int Fail(const Common::Error& error) {
    std::printf("error 0x%X\n", error.Code());
    return 1;
}

uint32_t Number(const char* text) { return uint32_t(std::strtoul(text, nullptr, 0)); }

std::vector<uint8_t> ReadFile(const char* path) {
    return Testing::ReadFileBytes(path);
}

std::u16string Wide(const char* text) { return Common::WideFromNarrow(text); }

int AreaCommand(const std::string& command, LoaderActivator::LoaderMachine& machine, char** args, int count) {
    std::unique_ptr<LoaderActivator::LoaderDir> dir(LoaderActivator::CreateLoaderDir(machine));
    if (command == "area-list") {
        std::unique_ptr<i_dir::iterator> it(dir->iterate_all());
        if (!it) return Fail(dir->take_error());
        for (; it->ok(); it->next())
            std::printf("%s %llu\n", Common::NarrowFromWide(it->name()).c_str(),
                        static_cast<unsigned long long>(it->size()));
        return 0;
    }
    if (command == "area-cat" && count == 1) {
        std::unique_ptr<i_file> file(dir->open_file(Wide(args[0]).c_str(), false));
        if (!file) return Fail(dir->take_error());
        std::vector<char> chunk(7000);   // not a block multiple: pieces cross blocks
        for (;;) {
            uint32_t got = 0;
            file->read(chunk.data(), uint32_t(chunk.size()), &got);
            if (file->failed()) return Fail(file->take_error());
            if (got == 0) break;
            std::fwrite(chunk.data(), 1, got, stdout);
        }
        return 0;
    }
    if (command == "area-write" && count == 3) {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(Wide(args[0]).c_str(), false));
        if (!file) return Fail(dir->take_error());
        std::vector<uint8_t> data = ReadFile(args[2]);
        file->seek_begin(Number(args[1]));
        uint32_t done = 0;
        file->write(data.data(), uint32_t(data.size()), &done);
        std::printf("written %u\n", done);
        return file->failed() ? Fail(file->take_error()) : 0;
    }
    if (command == "area-set-size" && count == 2) {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(Wide(args[0]).c_str(), false));
        if (!file) return Fail(dir->take_error());
        file->set_end(Number(args[1]));
        return file->failed() ? Fail(file->take_error()) : 0;
    }
    return 2;
}

// The images as the disks of an emulated computer, deactivated by the
// recovery-launcher manager as the cleanup's first step does it.
int LauncherDeactivate(char** images, int count, uint32_t sector_size) {
    constexpr int32_t kCmdOpenEmulated = 85;
    constexpr int32_t kQueryError = 163;
    DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    for (int i = 0; i < count; ++i) {
        const Common::Error error = source->AddImage(images[i], false, sector_size);
        if (error.Code() != 0) return Fail(error);
    }
    DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
    if (DaApi::DaApiQuery(kQueryError) != 0) {
        std::printf("error: the images do not open as a computer\n");
        return 1;
    }
    DaApi::DaApiRefreshState();
    const Common::Error error = BtwkManagement::CreateBtwkManager()->Deactivate();
    const Common::Error released = qzv::release_cached_partition_file_systems(nullptr);
    DaApi::DaApiClose();
    if (error.Code()) return Fail(error);
    return released.Code() ? Fail(released) : 0;
}

// Commands that take the images themselves rather than one opened disk.
struct ImageCommand {
    const char* name;
    int (*run)(char** images, int count, uint32_t sector_size);
};
const ImageCommand kImageCommands[] = {
    {"launcher-deactivate", &LauncherDeactivate},
    {"write-package", &WritePackageCommand},
    {"live-os", &LiveOsCommand},
};

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    uint32_t sector_size = 512;
    if (argc > 3 && std::string(argv[1]) == "--sector-size") {
        sector_size = Number(argv[2]);
        at = 3;
    }
    if (argc - at < 2) return 2;
    const std::string command = argv[at];
    if (command == "activate") return ActivateCommand(argc - at - 1, argv + at + 1, sector_size);
    if (command == "generic-mbr") {
        std::FILE* out = std::fopen(argv[at + 1], "wb");
        if (!out) return 2;
        const size_t written = std::fwrite(LoaderActivator::GenericMbrImage(), 1, LoaderActivator::kMbrSize, out);
        return std::fclose(out) == 0 && written == LoaderActivator::kMbrSize ? 0 : 1;
    }
    for (const ImageCommand& entry : kImageCommands)
        if (command == entry.name) return entry.run(argv + at + 1, argc - at - 1, sector_size);
    const char* image = argv[at + 1];
    char** rest = argv + at + 2;
    const int rest_count = argc - at - 2;
    auto disk = std::make_shared<Fdisk::ImageDisk>();
    const bool read_only = command == "check-mbr" || command == "area-list" || command == "area-cat" ||
                           command == "probe";
    Common::Error error = disk->Open(image, read_only, sector_size);
    if (error.Code() != 0) return Fail(error);
    LoaderActivator::DiskListMachine machine({disk});
    try {
        if (command == "write-mbr" && rest_count == 2) {
            std::vector<uint8_t> sector = LoaderActivator::ReadLoaderMbr(*disk);
            LoaderActivator::BuildLoaderBootRecord(sector, Number(rest[0]), uint8_t(Number(rest[1])));
            error = disk->Write(0, sector.data(), 1);
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "write-boot-sector" && rest_count == 3) {
            std::vector<uint8_t> sector(disk->GetSectorSize(), 0);
            const size_t tag = LoaderActivator::GetBootSectorImage(sector.data());
            LoaderActivator::BootPatchRecord patch{};
            Common::Layout::ByteView(sector).Read(tag - LoaderActivator::kPatchTagInRecord, patch);
            for (auto& slot : patch.mirror_slots) slot = 0;
            patch.index_sector = Number(rest[2]);
            patch.list_sector = Number(rest[1]);
            const Fdisk::ChsAddress geometry = disk->GetGeometry();
            patch.heads = uint16_t(geometry.head + 1);
            patch.sectors_per_track = uint16_t(geometry.sector);
            Common::Layout::MutableByteView(sector).Write(tag - LoaderActivator::kPatchTagInRecord, patch);
            error = disk->Write(Number(rest[0]), sector.data(), 1);
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "check-mbr") {
            std::vector<uint8_t> sector = LoaderActivator::ReadLoaderMbr(*disk);
            LoaderActivator::CheckLoaderMbr(sector);
            std::printf("sector %u drive 0x%X\n", LoaderActivator::LoaderMbrSector(sector),
                        LoaderActivator::LoaderMbrBiosNumber(sector));
            return 0;
        }
        if (command == "restore-mbr" && rest_count == 1) {
            error = LoaderActivator::WriteMbrCode(*disk, ReadFile(rest[0]));
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "deactivate") {
            error = LoaderActivator::DeactivateLoaderOnMachine(machine);
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "probe") {
            std::printf("installed %d\n", LoaderActivator::IsLoaderInstalled(machine) ? 1 : 0);
            for (uint32_t mode = 0; mode <= 3; ++mode)
                std::printf("files%u %d\n", mode, LoaderActivator::HasLoaderFiles(machine, mode) ? 1 : 0);
            std::printf("checksum 0x%08X\n", LoaderActivator::MbrCodeChecksum(disk.get()));
            std::printf("grub %d\n", LoaderActivator::DetectGrubBootLoader(machine, false) ? 1 : 0);
            return 0;
        }
        return AreaCommand(command, machine, rest, rest_count);
    } catch (const Common::Error& raised) {
        return Fail(raised);
    }
}
