// Native test tool: the component record in the root of a FAT volume image
// (a whole-volume image, as mkfs.fat -C makes it).
//   record_tool IMG NAME FIRST SECOND THIRD
// Prints "ok", or the number of the failure message, and exits 1 then.
#include <cstdio>
#include <memory>
#include <string>

#include "common/convert.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/driver.h"
#include "fsdriver/probe.h"
#include "fsdriver/refcount.h"
#include "loader/component_record.h"

namespace {

class ImagePlace : public BtwkManagement::HiddenPartitionAccess {
public:
    explicit ImagePlace(FsDriver::FileSystemDriver* driver) : driver_(driver) {}
    bool HasPlace() override { return driver_ != nullptr; }
    rio_dir* OpenRoot() override { return driver_ ? driver_->OpenRoot() : nullptr; }

private:
    FsDriver::FileSystemDriver* driver_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    Fdisk::ImageDisk disk;
    if (disk.Open(argv[1], false).Code() != 0) return 2;
    FsDriver::FileSystemDriver* driver =
        FsDriver::OpenFileSystem(&disk, 0, disk.GetLastSector() + 1, 1, nullptr, nullptr, 0);
    uint32_t failure = 0;
    {
        FsDriver::ReferencePtr<FsDriver::FileSystemDriver> held(driver);
        ImagePlace place(driver);
        auto wide = [](const char* text) { return Common::WideFromNarrow(text); };
        const bool ok = BtwkManagement::WriteComponentRecord(
            0, &place, [&](uint32_t message) { failure = message; }, wide(argv[2]), wide(argv[3]), wide(argv[4]),
            wide(argv[5]));
        if (ok) std::printf("ok\n");
        if (driver) {
            FsDriver::DriverLock lock(*driver);
            driver->Dismount();
        }
    }
    if (failure) {
        std::printf("message %u\n", failure);
        return 1;
    }
    return 0;
}
