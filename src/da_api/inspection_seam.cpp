// The default inspection objects: identifiers keep their numbers, the boot
// fix-up keeps the sequences it is given and finds no installation.
#include "da_api/inspection_seam.h"

namespace qzv {

namespace {

// Both steps report success and leave the workspace alone, so a commit that uses this object goes
// on as if no installation needed repair.
class KeepingBootRestore : public boot_restore {
public:
    Common::Error Prepare(computers_workspace&, const ComputerIds& before, const PitIds& points,
                          const ComputerIds& after) override {
        // The lists stay the caller's; just their sizes are noted.
        before_ = before.size();
        points_ = points.size();
        after_ = after.size();
        return Common::Error();
    }
    Common::Error Apply(computers_workspace&, const ComputerIds&) override { return Common::Error(); }

private:
    size_t before_ = 0, points_ = 0, after_ = 0;
};

// The static is built at the first call, so hooks can be set even while other files' statics are
// being initialised.
InspectionSeam& Seam() {
    static InspectionSeam seam;
    return seam;
}

}  // namespace

// Replaces all the hooks together: a release function set earlier through
// SetPartitionFileSystemRelease is lost unless the new seam carries it.
void SetInspectionSeam(const InspectionSeam& seam) { Seam() = seam; }
void ResetInspectionSeam() { Seam() = InspectionSeam(); }
void SetPartitionFileSystemRelease(void (*release)()) { Seam().releasePartitionFileSystems = release; }

// The hook is looked up at each call, so a seam installed later affects only the objects created
// from then on. The caller owns the result.
std::unique_ptr<boot_restore> create_boot_restore() {
    if (Seam().createBootRestore) return Seam().createBootRestore();
    return std::make_unique<KeepingBootRestore>();
}

std::unique_ptr<computers_workspace> create_computers_workspace() {
    if (Seam().createWorkspace) return Seam().createWorkspace();
    return std::make_unique<computers_workspace>();
}

std::unique_ptr<computer_identifier> CreateComputerIdentifier(uint32_t low, uint32_t high) {
    if (Seam().createComputerIdentifier) return Seam().createComputerIdentifier(low, high);
    return std::make_unique<computer_identifier>(low, high);
}

std::unique_ptr<pit_identifier> CreatePitIdentifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow,
                                                    uint32_t indexHigh) {
    if (Seam().createPitIdentifier) return Seam().createPitIdentifier(computerLow, computerHigh, indexLow, indexHigh);
    return std::make_unique<pit_identifier>(computerLow, computerHigh, indexLow, indexHigh);
}

// Does nothing until a release function is installed.
void release_partition_file_systems() {
    if (Seam().releasePartitionFileSystems) Seam().releasePartitionFileSystems();
}

}  // namespace qzv
