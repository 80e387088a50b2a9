// An engine disk over a sector device the test owns: no locking, nothing to
// refresh.
#pragma once

#include <cstdint>

#include "fdisk/simple_disk.h"
#include "fdisk/stage.h"

namespace Testing {

class EngineDisk : public Fdisk::Disk {
public:
    EngineDisk(uint32_t id, Fdisk::SimpleDisk* io) : Disk(id), io_(io) {}
    Common::Error Refresh() override { return Common::Error(); }
    Fdisk::SimpleDisk* GetSimpleDisk() override { return io_; }
    Common::Error Lock() override { return Common::Error(); }
    Common::Error Unlock() override { return Common::Error(); }

private:
    Fdisk::SimpleDisk* io_;
};

}  // namespace Testing
