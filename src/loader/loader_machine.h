// The machine as the loader code sees it: disks by BIOS number and the
// partitions on them.  The program's own machine comes from the partition
// engine; tests and the native tool use disk images.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fdisk/simple_disk.h"

namespace LoaderActivator {

// A partition: its sector device (sector 0 = its first sector), its first
// sector on the disk and its length.
struct PartitionPlace {
    std::shared_ptr<Fdisk::SimpleDisk> device;
    uint64_t start = 0;
    uint64_t sectors = 0;
};

class LoaderMachine {
public:
    virtual ~LoaderMachine();
    // The disk with this BIOS number (0x80 the first hard disk), or null.
    virtual std::shared_ptr<Fdisk::SimpleDisk> DiskByBiosNumber(uint8_t bios_number) = 0;
    // The partition of that disk that holds `sector`, or nothing.
    virtual std::optional<PartitionPlace> PartitionHolding(uint8_t bios_number, uint64_t sector) = 0;
    // The first active partition's first sector on that disk, or nothing.
    virtual std::optional<uint64_t> ActivePartitionStart(uint8_t bios_number) = 0;
};

// A machine of whole-disk sector devices, the first given the BIOS number
// 0x80, the next 0x81 and so on; partitions are the primary entries of each
// disk's MBR.
class DiskListMachine : public LoaderMachine {
public:
    explicit DiskListMachine(std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks);
    std::shared_ptr<Fdisk::SimpleDisk> DiskByBiosNumber(uint8_t bios_number) override;
    std::optional<PartitionPlace> PartitionHolding(uint8_t bios_number, uint64_t sector) override;
    std::optional<uint64_t> ActivePartitionStart(uint8_t bios_number) override;

private:
    std::vector<std::shared_ptr<Fdisk::SimpleDisk>> disks_;
};

}  // namespace LoaderActivator
