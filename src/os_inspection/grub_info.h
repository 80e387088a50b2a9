// The GRUB stage record: before partitions change it notes where a GRUB
// Legacy installation's stage 1, stage 1.5 and stage 2 are; afterwards it
// patches stage 1 and stage 2's first sector so that GRUB boots again, and
// puts stage 1.5 back behind the MBR.  All work goes through the inspection
// view; progress goes to the inspection trace; nothing raises.
#pragma once

#include <memory>

namespace qzv {

class computer_info;
class disk_info;

class grub_info {
public:
    virtual ~grub_info() = default;
    // Records the disk's GRUB stages (before the change).
    virtual void AddGrubInfo(const computer_info& computer, const disk_info& disk) = 0;
    // Repairs them on the disk as it is now (after the change).
    virtual void RestoreGrubInfo(const computer_info& computer, const disk_info& disk) = 0;
};

std::unique_ptr<grub_info> create_grub_info();

}  // namespace qzv
