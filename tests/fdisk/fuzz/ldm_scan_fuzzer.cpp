// Fuzz target: the dynamic-disk start-up scan and volume I/O.  The input is
// one disk in the compact form of ldm_fuzz_disk.h.  The scan builds the
// model; each volume's first and last sectors are then read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_simple_disk.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"
#include "ldm_fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fdisk::SetLogSink(nullptr);   // the scan's trace is not what is fuzzed
    const uint32_t diskId = 7;
    LdmFuzzDisk disk(diskId, data, size);
    Fdisk::DiskMap disks{{diskId, &disk}};
    Fdisk::LdmComputer computer;
    AddFuzzLowerLayer(disk, diskId, computer.lowerLayer);
    try {
        Common::DropError(Fdisk::LdmStartInit(disks, computer));   // it always succeeds
        Fdisk::DiskMap all = disks;
        std::vector<std::unique_ptr<Fdisk::DiskMissing>> missing;
        for (const Fdisk::LdmDisk* d : computer.disks)
            if (d->type == Fdisk::kLdmDiskMissing) {
                missing.push_back(std::make_unique<Fdisk::DiskMissing>(d->GetDiskId()));
                all[d->GetDiskId()] = missing.back().get();
            }
        std::vector<uint8_t> buffer(512);
        for (Fdisk::LdmVolume* v : computer.volumes) {
            Fdisk::DM::LdmSimpleDisk volume(Fdisk::DescribeLdmVolume(*v, all));
            Common::DropError(volume.Io(Fdisk::kIoRead, 0, buffer.data(), 1));   // only a crash matters
            Common::DropError(volume.Io(Fdisk::kIoRead, volume.GetLastSector(), buffer.data(), 1));
        }
    } catch (const Fdisk::Error&) {
        // Engine errors raised on damaged input are answers, not crashes.
    }
    return 0;
}
