// Fuzz target: a mover list moves the whole tree of a fuzzed FAT volume (a
// memory disk) into a clean FAT volume (another memory disk, made by
// mkfs.fat for the run) and steps to its end.  Damaged sources must end in
// entry states, never in a crash, a hang or a wrapped size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "da_api/split_merge/mover_list.h"
#include "fdisk/simple_disk.h"
#include "fsdriver/driver.h"
#include "fsdriver/probe.h"

namespace {

std::vector<uint8_t> g_destinationImage;
FsDriver::FileSystemDriver* g_source = nullptr;
FsDriver::FileSystemDriver* g_destination = nullptr;
uint32_t g_key = 1;

rio_dir* OpenRoot(uint64_t partitionId) {
    FsDriver::FileSystemDriver* driver = partitionId == 1 ? g_source : g_destination;
    if (!driver) return nullptr;
    try {
        return driver->OpenRoot();
    } catch (const Common::Error&) {
        return nullptr;
    }
}

void LoadDestination() {
    if (!g_destinationImage.empty()) return;
    const char* path = std::getenv("MOVER_FUZZ_DESTINATION");
    FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) std::abort();   // the run script makes it
    std::vector<uint8_t> bytes(1 << 20);
    size_t got = 0;
    while ((got = std::fread(bytes.data(), 1, bytes.size(), file)) > 0)
        g_destinationImage.insert(g_destinationImage.end(), bytes.begin(), bytes.begin() + got);
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadDestination();
    uint64_t sectors = size / 512 + 1;
    if (size >= 0x24) {
        uint64_t total = uint64_t(data[0x13]) | uint64_t(data[0x14]) << 8;
        if (total == 0) total = uint64_t(data[0x20]) | uint64_t(data[0x21]) << 8 | uint64_t(data[0x22]) << 16;
        if (total > sectors) sectors = std::min<uint64_t>(total, 32768);
    }
    Fdisk::MemoryDisk sourceDisk(sectors);
    std::memcpy(sourceDisk.Bytes().data(), data, size);
    const uint64_t destinationSectors = g_destinationImage.size() / 512;
    Fdisk::MemoryDisk destinationDisk(destinationSectors);
    std::memcpy(destinationDisk.Bytes().data(), g_destinationImage.data(), g_destinationImage.size());

    g_source = FsDriver::OpenFileSystem(&sourceDisk, 0, sectors, g_key++, nullptr, nullptr, 0);
    if (!g_source) return 0;
    g_destination = FsDriver::OpenFileSystem(&destinationDisk, 0, destinationSectors, g_key++, nullptr, nullptr, 0);
    if (!g_destination) std::abort();   // the clean volume always mounts
    FsDriver::ReferencePtr<FsDriver::FileSystemDriver> heldSource(g_source), heldDestination(g_destination);
    {
        parter_operation::Mounter source(1), destination(2);
        parter_operation::MoverListImpl list(source, destination);
        list.AddPath(u"");
        if (list.Prepare()) {
            list.SetStatus(0);
            for (int steps = 0; steps < 20000 && list.Execute(); ++steps) {
            }
            if (list.GetDone() > list.GetTotal() + (uint64_t(1) << 40)) std::abort();
        }
        list.UmountAll();
    }
    try {
        FsDriver::DriverLock lock(*g_destination);
        g_destination->Dismount();
    } catch (const Common::Error&) {
    }
    g_source = g_destination = nullptr;
    return 0;
}
