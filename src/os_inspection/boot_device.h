// Turns the device numbers of a Windows boot entry (BIOS drive or disk
// signature; partition start or number) into a partition of the inspection
// view.  The resolver of a whole detection run remembers the installations
// already given to an entry, so that entries naming the same signature,
// partition and folder land on the different disks that carry it (a cloned
// disk beside its original).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os_inspection/model.h"
#include "os_inspection/nt_boot.h"

namespace qzv {

enum device_selector : int { kOsDevice = 0, kLoaderDevice = 1 };

class boot_device_resolver {
public:
    // Takes the entry's numbers for the device, the numbering convention and
    // the entry's system root.
    void Record(const nt_boot_entry& entry, int numberingConvention, int selector);
    // The partition the recorded device names on the candidate disks of
    // `disk` (the disk the configuration was found on) that is not taken.
    std::unique_ptr<partition_info> Resolve(const disk_info& disk) const;
    void MarkTaken(const partition_info& partition, const std::u16string& systemRoot);

private:
    std::vector<std::unique_ptr<disk_info>> CandidateDisks(const disk_info& disk) const;
    std::unique_ptr<partition_info> PartitionOn(const disk_info& disk) const;
    bool IsTaken(const partition_info& partition) const;

    struct taken_installation {
        std::shared_ptr<partition_info> partition;
        std::u16string systemRoot;
    };
    std::vector<taken_installation> taken_;
    bool hasBiosDisk_ = false, hasSignature_ = false, hasStart_ = false, hasNumber_ = false;
    uint32_t biosDisk_ = 0, signature_ = 0, number_ = 0;
    uint64_t start_ = 0;
    int convention_ = 0;
    std::u16string systemRoot_;
};

// The partition one entry names, without a taken list or a candidate walk.
std::unique_ptr<partition_info> resolve_boot_device(const nt_boot_entry& entry, const disk_info& disk,
                                                    int numberingConvention, int selector);

}  // namespace qzv
