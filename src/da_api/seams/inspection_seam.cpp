// The default inspection objects: identifiers of the engine's kind, a
// workspace without computers, a boot fix-up that keeps the sequences it is
// given and finds no installation.
#define WZT_SOURCE_ID 0x00D0A1F1
#include "da_api/seams/inspection_seam.h"

#include "engine/volume_location.h"

namespace qzv {

std::unique_ptr<computer_identifier> da1_computer_identifier::Clone() const {
    return std::make_unique<da1_computer_identifier>(id_);
}
std::unique_ptr<pit_identifier> da1_pit_identifier::Clone() const {
    return std::make_unique<da1_pit_identifier>(computer_, archiveDisk_);
}

namespace {

// Only the three lengths are stored, so the identifiers stay the caller's and need not outlive the
// call.
class KeepingBootRestore : public boot_restore {
public:
    Common::Error Prepare(computers_workspace&, const ComputerIds& before, const PitIds& points,
                          const ComputerIds& after) override {
        before_ = before.size();
        points_ = points.size();
        after_ = after.size();
        return Common::Error();
    }
    Common::Error Apply(computers_workspace&, const ComputerIds&) override { return Common::Error(); }

private:
    size_t before_ = 0, points_ = 0, after_ = 0;
};

// Never valid, so a loop that tests IsValid first runs zero times.
class NoComputers : public computer_iterator {
public:
    bool IsValid() const override { return false; }
    void Next() override {}
    std::unique_ptr<computer_info> Get() const override { return nullptr; }
};

// Holds no state, which is why Clone can simply build a fresh one. Callers have to expect a null
// local computer.
class EmptyWorkspace : public computers_workspace {
public:
    std::unique_ptr<computer_info> GetLocalComputer() const override { return nullptr; }
    std::unique_ptr<computers_workspace> Clone() const override { return std::make_unique<EmptyWorkspace>(); }
    std::unique_ptr<computer_iterator> CreateComputerIterator() const override {
        return std::make_unique<NoComputers>();
    }
    bool HasMarks() const override { return false; }
    void SaveSelection() override {}
    void RestoreSelection() override {}
    void StopRecording() override {}
    void Reserved8(uint32_t, uint32_t) override {}
    void SetBatchMode(bool) override {}
    bool GetCallerFlag() const override { return false; }
};

InspectionSeam& Seam() {
    // Built on the first call, so the hooks can be set even from another file's static
    // initialiser.
    static InspectionSeam seam;
    return seam;
}

// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// Join(5, 1) gives 4294967301.
uint64_t Join(uint32_t low, uint32_t high) { return (uint64_t(high) << 32) | low; }

}  // namespace

// Replaces the whole table: a member left null in `seam` drops a hook set earlier, including one
// from SetPartitionFileSystemRelease.
void SetInspectionSeam(const InspectionSeam& seam) { Seam() = seam; }
void ResetInspectionSeam() { Seam() = InspectionSeam(); }
void SetPartitionFileSystemRelease(Common::Error (*release)()) { Seam().releasePartitionFileSystems = release; }

std::unique_ptr<boot_restore> create_boot_restore() {
    // A hook's result is passed on as it is, even when null; the default object is made only when
    // no hook is set.
    if (Seam().createBootRestore) return Seam().createBootRestore();
    return std::make_unique<KeepingBootRestore>();
}

std::unique_ptr<computers_workspace> create_computers_workspace() {
    if (Seam().createWorkspace) return Seam().createWorkspace();
    return std::make_unique<EmptyWorkspace>();
}

std::unique_ptr<computer_identifier> CreateComputerIdentifier(uint32_t low, uint32_t high) {
    if (Seam().createComputerIdentifier) return Seam().createComputerIdentifier(low, high);
    return std::make_unique<da1_computer_identifier>(Join(low, high));
}

std::unique_ptr<pit_identifier> CreatePitIdentifier(uint32_t computerLow, uint32_t computerHigh, uint32_t indexLow,
                                                    uint32_t indexHigh) {
    if (Seam().createPitIdentifier) return Seam().createPitIdentifier(computerLow, computerHigh, indexLow, indexHigh);
    return std::make_unique<da1_pit_identifier>(Join(computerLow, computerHigh), Join(indexLow, indexHigh));
}

Common::Error release_partition_file_systems() {
    if (Seam().releasePartitionFileSystems) return Seam().releasePartitionFileSystems();
    return Common::Error();
}

rio_dir* open_holder_file_system(uint64_t partitionId, bool readWrite, bool& connected) {
    // Set on every path, so the caller can tell a null answer without a cache (false) from a
    // failed open (true).
    connected = Seam().openPartitionFileSystem != nullptr;
    if (!connected) return nullptr;
    // The engine's partitions are named by the low word of their id.
    constexpr uint8_t kModeAny = 0, kModeOwnDrivers = 1;
    // The cast drops the high word: id 0x100000007 reaches the hook as 7.
    return Seam().openPartitionFileSystem(uint32_t(partitionId), readWrite ? kModeOwnDrivers : kModeAny);
}

Common::Error identify_file_location(file_object* object, Engine::VolumeIdentification& out) {
    // Reset first, so nothing from an earlier use of the record remains, whether the hook fills it
    // or the call ends in the not-supported error.
    out = Engine::VolumeIdentification();
    if (Seam().identifyFileLocation) return Seam().identifyFileLocation(object, out);
    return Common::Error(WZT_SITE(1), Common::kErrorNotSupported);
}

}  // namespace qzv
