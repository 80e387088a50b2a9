// What the commit's watcher uses of the OS and boot inspection: the boot
// fix-up object that takes its snapshot before the pending changes and fixes
// the Windows installations after them, the computers workspace, the
// identifiers of computers and archive points, and the release of the
// file systems that inspection keeps open.  Until the inspection library is
// part of the program, the default objects keep what they are given and
// find no installation to fix; tests and the inspection library install
// their own through `SetInspectionSeam`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"

namespace qzv {

class computer_identifier {
public:
    computer_identifier(uint32_t low, uint32_t high) : words{low, high} {}
    virtual ~computer_identifier() = default;
    uint32_t words[2];
};

class pit_identifier {
public:
    pit_identifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow, uint32_t indexHigh)
        : computer{computerLow, computerHigh}, index{indexLow, indexHigh} {}
    virtual ~pit_identifier() = default;
    uint32_t computer[2];
    uint32_t index[2];
};

class computers_workspace {
public:
    virtual ~computers_workspace() = default;
};

using ComputerIds = std::vector<std::unique_ptr<computer_identifier>>;
using PitIds = std::vector<std::unique_ptr<pit_identifier>>;

class boot_restore {
public:
    virtual ~boot_restore() = default;
    virtual Common::Error Prepare(computers_workspace& workspace, const ComputerIds& before, const PitIds& points,
                                  const ComputerIds& after) = 0;
    virtual Common::Error Apply(computers_workspace& workspace, const ComputerIds& after) = 0;
};

struct InspectionSeam {
    std::unique_ptr<boot_restore> (*createBootRestore)() = nullptr;
    std::unique_ptr<computers_workspace> (*createWorkspace)() = nullptr;
    std::unique_ptr<computer_identifier> (*createComputerIdentifier)(uint32_t low, uint32_t high) = nullptr;
    std::unique_ptr<pit_identifier> (*createPitIdentifier)(uint32_t computerLow, uint32_t computerHigh,
                                                          uint32_t indexLow, uint32_t indexHigh) = nullptr;
    void (*releasePartitionFileSystems)() = nullptr;
};

// Null members keep the default behaviour.
void SetInspectionSeam(const InspectionSeam& seam);
void ResetInspectionSeam();
// Sets only the release of cached file systems (the inspection library
// connects itself when it caches its first driver).
void SetPartitionFileSystemRelease(void (*release)());

std::unique_ptr<boot_restore> create_boot_restore();
std::unique_ptr<computers_workspace> create_computers_workspace();
std::unique_ptr<computer_identifier> CreateComputerIdentifier(uint32_t low, uint32_t high);
std::unique_ptr<pit_identifier> CreatePitIdentifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow,
                                                    uint32_t indexHigh);
// No cached file-system driver may outlive the layout it was opened on.
void release_partition_file_systems();

}  // namespace qzv
