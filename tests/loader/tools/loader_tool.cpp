// Native test tool over disk images for the loader's boot records.
//   loader_tool write-mbr IMG BOOT_SECTOR DRIVE
//       points sector 0 at the loader boot sector (loader MBR code and record)
//   loader_tool write-boot-sector IMG SECTOR LIST_SECTOR INDEX_SECTOR
//       writes the loader boot sector image with its patch record filled
//   loader_tool check-mbr IMG
//       prints "sector N drive D" of a loader MBR, or the error
//   loader_tool restore-mbr IMG SAVED_FILE
//       writes bytes 0-439 of a saved MBR back into sector 0
// Prints "error 0x..." and exits 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fdisk/simple_disk.h"
#include "loader/loader_mbr.h"
#include "loader/mbr_restore.h"

namespace {

int Fail(const Common::Error& error) {
    std::printf("error 0x%X\n", error.Code());
    return 1;
}

uint32_t Number(const char* text) { return uint32_t(std::strtoul(text, nullptr, 0)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    Fdisk::ImageDisk disk;
    Common::Error error = disk.Open(argv[2], command == "check-mbr");
    if (error.Code() != 0) return Fail(error);
    try {
        if (command == "write-mbr" && argc == 5) {
            std::vector<uint8_t> sector = LoaderActivator::ReadLoaderMbr(disk);
            LoaderActivator::BuildLoaderBootRecord(sector, Number(argv[3]), uint8_t(Number(argv[4])));
            error = disk.Write(0, sector.data(), 1);
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "write-boot-sector" && argc == 6) {
            std::vector<uint8_t> sector(disk.GetSectorSize(), 0);
            const size_t tag = LoaderActivator::GetBootSectorImage(sector.data());
            LoaderActivator::BootPatchRecord patch{};
            Common::Layout::ByteView(sector).Read(tag - LoaderActivator::kPatchTagInRecord, patch);
            for (auto& slot : patch.mirror_slots) slot = 0;
            patch.index_sector = Number(argv[5]);
            patch.list_sector = Number(argv[4]);
            const Fdisk::ChsAddress geometry = disk.GetGeometry();
            patch.heads = uint16_t(geometry.head + 1);
            patch.sectors_per_track = uint16_t(geometry.sector);
            Common::Layout::MutableByteView(sector).Write(tag - LoaderActivator::kPatchTagInRecord, patch);
            error = disk.Write(Number(argv[3]), sector.data(), 1);
            return error.Code() ? Fail(error) : 0;
        }
        if (command == "check-mbr") {
            std::vector<uint8_t> sector = LoaderActivator::ReadLoaderMbr(disk);
            LoaderActivator::CheckLoaderMbr(sector);
            std::printf("sector %u drive 0x%X\n", LoaderActivator::LoaderMbrSector(sector),
                        LoaderActivator::LoaderMbrBiosNumber(sector));
            return 0;
        }
        if (command == "restore-mbr" && argc == 4) {
            std::ifstream file(argv[3], std::ios::binary);
            std::vector<uint8_t> saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            error = LoaderActivator::WriteMbrCode(disk, saved);
            return error.Code() ? Fail(error) : 0;
        }
    } catch (const Common::Error& raised) {
        return Fail(raised);
    }
    return 2;
}
