// The disk wrapper of the error simulation.
#pragma once

#include <memory>

#include "fdisk/error_simulation.h"
#include "fdisk/stage.h"

namespace Fdisk {
namespace ErrorSimulation {

// Stands in for a disk (same id, a copy of its properties); its sector I/O
// goes through a SimpleDiskErrorMapper.
class DiskErrorSimulator : public Disk {
public:
    explicit DiskErrorSimulator(std::shared_ptr<Disk> wrapped);
    ~DiskErrorSimulator() override;
    Common::Error Refresh() override;
    SimpleDisk* GetSimpleDisk() override { return view_.get(); }
    Common::Error Lock() override;
    Common::Error Unlock() override;
    Common::Error Invalidate() override;
    SimpleDiskErrorMapper& GetMapper() { return *mapper_; }

private:
    void Push();

    std::shared_ptr<Disk> wrapped_;
    std::unique_ptr<SimpleDiskErrorMapper> mapper_;
    std::unique_ptr<SimpleDiskRestricted> view_;
};

}  // namespace ErrorSimulation
}  // namespace Fdisk
