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
    ~FatVolume() { Close(); }
    // The volume at `start` (sectors) of `count` sectors; 0: to the end.
    bool Open(const std::string& image, uint64_t start = 0, uint64_t count = 0);
    // Drops the root (and so the driver, which writes back what it holds).
    void Close();
    rio_dir* Root() { return root_.get(); }
    Fdisk::ImageDisk& Disk() { return disk_; }

private:
    Fdisk::ImageDisk disk_;
    std::unique_ptr<rio_dir> root_;
};

}  // namespace OsInspectionTest
