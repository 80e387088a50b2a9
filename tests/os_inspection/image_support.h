// FAT images made by the Linux tools and opened through the FAT driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fdisk/simple_disk.h"
#include "file/file_object.h"

namespace OsInspectionTest {

// A fresh folder below the system's temporary folder.
std::string MakeTempDir();
// Runs a shell command; its exit status.
int RunShell(const std::string& command);
// Runs a shell command and returns its standard output.
std::string Capture(const std::string& command);
// The folder of the checked-in fixture scripts.
std::string ScriptDir();
// Writes bytes to a host file.
void WriteHostFile(const std::string& path, const std::string& bytes);

// A FAT volume of an image file opened for writing through the FAT driver.
class FatVolume {
public:
    FatVolume() : device_(disk_) {}
    ~FatVolume() { Close(); }
    // The volume at `start` (sectors) of `count` sectors; 0: to the end.
    bool Open(const std::string& image, uint64_t start = 0, uint64_t count = 0);
    // Drops the root (and so the driver, which writes back what it holds).
    void Close();
    rio_dir* Root() { return root_.get(); }
    Fdisk::ImageDisk& Disk() { return disk_; }
    // From now on the driver's writes touching image sectors [first, first +
    // count) fail (count 0: none fail).
    void FailWrites(uint64_t first, uint64_t count) { device_.Fail(first, count); }

private:
    // The image as the driver sees it: writes to one range can be refused.
    class Device : public Fdisk::SimpleDisk {
    public:
        explicit Device(Fdisk::ImageDisk& disk) : disk_(disk) {}
        void Fail(uint64_t first, uint64_t count) { first_ = first, count_ = count; }
        uint32_t GetSectorSize() const override { return disk_.GetSectorSize(); }
        uint64_t GetLastSector() const override { return disk_.GetLastSector(); }
        Fdisk::ChsAddress GetGeometry() const override { return disk_.GetGeometry(); }
        Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override;

    private:
        Fdisk::ImageDisk& disk_;
        uint64_t first_ = 0, count_ = 0;
    };

    Fdisk::ImageDisk disk_;
    Device device_;
    std::unique_ptr<rio_dir> root_;
};

}  // namespace OsInspectionTest
