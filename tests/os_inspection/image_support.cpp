// FAT images for the inspection tests.
#include "image_support.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "fsdriver/fat/fat_driver.h"

namespace OsInspectionTest {

namespace {

// The folders MakeTempDir made, removed when the test program ends.
std::vector<std::string>& MadeFolders() {
    static std::vector<std::string> folders;
    return folders;
}

void RemoveMadeFolders() {
    for (const std::string& folder : MadeFolders()) {
        std::error_code ignored;
        // The error_code form does not throw, which matters in an exit handler and for folders a
        // test has already removed.
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace

std::string MakeTempDir() {
    // A writable array is needed because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/osinsp_XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    // The call to MadeFolders builds the list before the handler is registered. Exit runs in
    // reverse order, so the handler still finds the list alive.
    if (MadeFolders().empty()) std::atexit(RemoveMadeFolders);
    MadeFolders().push_back(dir);
    return dir;
}

int RunShell(const std::string& command) {
    const int status = std::system(command.c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// The exit status is dropped: a command that fails yields whatever it printed, often an empty
// string.
std::string Capture(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
    pclose(pipe);
    return out;
}

std::string ScriptDir() { return OSINSP_SCRIPT_DIR; }

void WriteHostFile(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw std::runtime_error("cannot write " + path);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

bool FatVolume::Open(const std::string& image, uint64_t start, uint64_t count) {
    Close();
    if (!disk_.Open(image, false).IsEmpty()) return false;
    // GetLastSector is an index and not a count, hence the + 1: with last sector 40959 and start
    // 63 the volume has 40897 sectors.
    if (count == 0) count = disk_.GetLastSector() + 1 - start;
    // Gives each volume opened in this process a key of its own.
    static uint32_t nextKey = 0x5100;
    FsDriver::FileSystemDriver* driver =
        FsDriver::Fat::OpenFatVolume(&device_, start, count, nextKey++, nullptr, nullptr, 0);
    if (!driver) return false;
    driver->AddRef();
    root_.reset(driver->OpenRoot());
    driver->Release();   // the root keeps the driver alive
    return root_ != nullptr;
}

Common::Error FatVolume::Device::Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) {
    // Fails a write if the two half-open ranges overlap. With 100 to 103 refused, two sectors at
    // 98 pass and three fail. Reads always go through.
    if (operation == Fdisk::kIoWrite && sector < first_ + count_ && first_ < sector + count)
        return Common::Error(1, 0xFA11, Common::kErrorWriteFailed);
    return disk_.Io(operation, sector, buffer, count);
}

void FatVolume::Close() {
    // The root goes first, because the driver it keeps alive writes back through disk_, which must
    // still be open.
    root_.reset();
    disk_.Close();
}

}  // namespace OsInspectionTest
