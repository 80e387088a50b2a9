// Fuzz target: mounts an HFS+ volume from the input bytes (a memory disk),
// walks the whole catalog with a lookup of every item by id, checks the
// three trees, and makes and removes one file and one folder.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "fdisk/simple_disk.h"
#include "fsdriver/hfsplus/hfs_driver.h"
#include "fsdriver/hfsplus/hfs_objects.h"
#include "fsdriver/hfsplus/hfs_trees.h"

using namespace FsDriver;
using namespace FsDriver::hfsplus;

namespace {

uint32_t key = 1;

// A disk of 512-byte sectors that reads the input, zeros behind it, and
// what was written: no volume-sized buffer to fill on every run.
class SparseDisk : public Fdisk::SimpleDisk {
public:
    SparseDisk(const uint8_t* data, size_t size, uint64_t sectors) : data_(data), size_(size), sectors_(sectors) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return {}; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoFlush) return {};
        if (sector >= sectors_ || count > sectors_ - sector) return Common::Error(1, 0xF5F5F5, Common::kErrorReadFailed);
        auto* bytes = static_cast<uint8_t*>(buffer);
        for (uint64_t s = sector; s < sector + count; ++s, bytes += 512) {
            if (operation == Fdisk::kIoWrite) {
                std::memcpy(written_[s].data(), bytes, 512);
                continue;
            }
            auto found = written_.find(s);
            if (found != written_.end()) {
                std::memcpy(bytes, found->second.data(), 512);
            } else if (s == sectors_ - 2 && size_ >= 1536 && sectors_ > 4) {
                std::memcpy(bytes, data_ + 1024, 512);   // the primary header stands in for the alternate
            } else {
                std::memset(bytes, 0, 512);
                if (s * 512 < size_) std::memcpy(bytes, data_ + s * 512, std::min<size_t>(512, size_ - s * 512));
            }
        }
        return {};
    }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t sectors_;
    std::map<uint64_t, std::array<uint8_t, 512>> written_;
};

template <typename Action>
void Try(Action action) {
    try {
        action();
    } catch (const Common::Error&) {
        // Damaged volumes raise; crashes, leaks and hangs are what the fuzzer looks for.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The disk is as large as the volume header says (up to 16 MiB), zero
    // beyond the input; a missing alternate header is the primary's copy, so
    // that inputs can stop after their last used byte.
    uint64_t sectors = size / 512 + 1;
    if (size >= 1024 + 512) {
        const uint64_t blockSize = uint64_t(data[1024 + 40]) << 24 | data[1024 + 41] << 16 | data[1024 + 42] << 8 | data[1024 + 43];
        const uint64_t blocks = uint64_t(data[1024 + 44]) << 24 | data[1024 + 45] << 16 | data[1024 + 46] << 8 | data[1024 + 47];
        const uint64_t wanted = blockSize * blocks / 512;
        if (wanted > sectors) sectors = std::min<uint64_t>(wanted, 32768);
    }
    SparseDisk disk(data, size, sectors);
    FileSystemDriver* opened = OpenHfsPlusVolume(&disk, 0, sectors, key++, nullptr, nullptr, 0);
    if (!opened) return 0;
    ReferencePtr<FileSystemDriver> held(opened);
    auto& driver = static_cast<HFSPlusDriver&>(*opened);
    DriverLock lock(driver);
    Try([&] { (void)driver.GetLabel(); });
    HFSPlusMetadata& metadata = driver.GetMetadata();
    CatalogFile& catalog = metadata.GetCatalogFile();
    std::vector<uint32_t> ids;
    Try([&] {
        catalog.ForEachLeafRecord([&](const uint8_t*, const uint8_t* record, uint32_t length) {
            if (length >= 12 && ids.size() < 4000 && (LoadBe16(record) == kFolderRecord || LoadBe16(record) == kFileRecord))
                ids.push_back(LoadBe32(record + 8));
        });
    });
    for (uint32_t id : ids) {
        Try([&] { (void)catalog.GetRecordById(id); });
        Try([&] {
            std::vector<AttributesFile::AttributeNameAndTypePair> list;
            if (metadata.Has(5)) metadata.GetAttributesFile().ListAttributes(id, list);
        });
        Try([&] {
            ExtentsDescriptorArray extents;
            metadata.GetExtentsOverflowFile().ReadOverflowExtents(id, kDataFork, extents);
        });
    }
    Try([&] { (void)catalog.CheckStructure(); });
    Try([&] { (void)metadata.GetExtentsOverflowFile().CheckStructure(); });
    Try([&] { catalog.CreateFile(HFSPlusString(u"fuzz file"), kRootFolderId); });
    Try([&] { catalog.CreateFolder(HFSPlusString(u"fuzz folder"), kRootFolderId); });
    Try([&] { catalog.DeleteFile(HFSPlusString(u"fuzz file"), kRootFolderId); });
    Try([&] { catalog.DeleteFolder(HFSPlusString(u"fuzz folder"), kRootFolderId); });
    Try([&] { driver.Dismount(); });
    return 0;
}
