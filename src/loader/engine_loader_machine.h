// The loader's view of the partition engine's disks: the disks the engine
// holds open (the local computer's, or the disk images of an emulated
// computer), by BIOS number, with their partitions.  Valid while the engine
// is open; nothing here opens or closes it.
#pragma once

#include "loader/loader_machine.h"

namespace LoaderActivator {

class EngineLoaderMachine : public LoaderMachine {
public:
    std::shared_ptr<Fdisk::SimpleDisk> DiskByBiosNumber(uint8_t bios_number) override;
    std::optional<PartitionPlace> PartitionHolding(uint8_t bios_number, uint64_t sector) override;
    std::optional<uint64_t> ActivePartitionStart(uint8_t bios_number) override;
    // True when the engine holds at least one disk.
    static bool HasDisks();
};

}  // namespace LoaderActivator
