// Boot entry device resolution.
#include "os_inspection/boot_device.h"

#include "os_inspection/names.h"

namespace qzv {
namespace {

constexpr uint32_t kFirstBiosDisk = 0x80;

}  // namespace

// The flags are cleared first and decide which numbers count; a number from an earlier entry may
// stay in its field but is not used while its flag is false. Call this before Resolve, which takes
// the device, the convention and the system root from here.
void boot_device_resolver::Record(const nt_boot_entry& entry, int numberingConvention, int selector) {
    hasBiosDisk_ = hasSignature_ = hasStart_ = hasNumber_ = false;
    if (selector == kOsDevice) {
        hasBiosDisk_ = entry.GetOsBiosDisk(biosDisk_);
        // The signature is fetched only without a BIOS number, and the partition number only
        // without a start, so at most one disk flag and one partition flag end up set.
        if (!hasBiosDisk_) hasSignature_ = entry.GetOsDiskSignature(signature_);
        hasStart_ = entry.GetOsPartitionStart(start_);
        if (!hasStart_) hasNumber_ = entry.GetOsPartitionNumber(number_);
    } else {
        hasBiosDisk_ = entry.GetLoaderBiosDisk(biosDisk_);
        if (!hasBiosDisk_) hasSignature_ = entry.GetLoaderDiskSignature(signature_);
        hasStart_ = entry.GetLoaderPartitionStart(start_);
        if (!hasStart_) hasNumber_ = entry.GetLoaderPartitionNumber(number_);
    }
    convention_ = numberingConvention;
    systemRoot_ = entry.GetSystemRoot();
}

// The order of the list matters, because Resolve takes the first candidate with a free partition.
// An entry with neither a BIOS number nor a signature gives an empty list.
std::vector<std::unique_ptr<disk_info>> boot_device_resolver::CandidateDisks(const disk_info& disk) const {
    std::vector<std::unique_ptr<disk_info>> candidates;
    std::unique_ptr<pit_identifier> pit = disk.GetPitIdentifier();
    if (hasBiosDisk_) {
        if (biosDisk_ == kFirstBiosDisk) {
            candidates.push_back(disk.Clone());
        } else if (biosDisk_ <= 0xFF) {
            std::unique_ptr<computer_info> computer = disk.GetComputer();
            if (computer) {
                if (auto found = computer->FindDiskByBiosNumber(uint8_t(biosDisk_), pit.get()))
                    candidates.push_back(std::move(found));
            }
        }
        return candidates;
    }
    if (!hasSignature_) return candidates;
    // The configuration's own disk goes first, so it is preferred to other disks with the same
    // signature. It is a candidate even when its computer cannot be obtained.
    if (disk.GetSignature() == signature_) candidates.push_back(disk.Clone());
    std::unique_ptr<computer_info> computer = disk.GetComputer();
    if (!computer) return candidates;
    std::unique_ptr<disk_iterator> disks = computer->CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> other = disks->Get();
        if (!other || other->GetSignature() != signature_) continue;
        // When the configuration's disk lies in an archive point, only disks of that point
        // qualify.
        if (pit && !disk_has_pit(*pit, *other)) continue;
        // The own disk was listed above and must not appear twice.
        if (same_disk(*other, disk)) continue;
        candidates.push_back(std::move(other));
    }
    return candidates;
}

// A recorded start is final: if no partition begins there, the number is not tried instead.
std::unique_ptr<partition_info> boot_device_resolver::PartitionOn(const disk_info& disk) const {
    if (hasStart_) return disk.FindPartitionByStart(start_);
    if (hasNumber_) return disk.FindPartitionByNumber(convention_, int(number_));
    return nullptr;
}

// Partition and folder must both match, the folder without regard to case, so two installations in
// different folders of one partition can both be resolved.
bool boot_device_resolver::IsTaken(const partition_info& partition) const {
    for (const taken_installation& taken : taken_)
        if (same_partition(*taken.partition, partition) && equal_nocase(taken.systemRoot, systemRoot_)) return true;
    return false;
}

// With two disks of one signature, the first entry gets the partition on the configuration's disk.
// After MarkTaken with that entry's root, a second entry with the same numbers and root gets the
// one on the other disk. Nothing is marked here; the caller must do that between entries.
std::unique_ptr<partition_info> boot_device_resolver::Resolve(const disk_info& disk) const {
    for (const auto& candidate : CandidateDisks(disk)) {
        std::unique_ptr<partition_info> partition = PartitionOn(*candidate);
        if (partition && !IsTaken(*partition)) return partition;
    }
    return nullptr;
}

// The list keeps its own clone, so it does not depend on how long the caller's partition lives.
void boot_device_resolver::MarkTaken(const partition_info& partition, const std::u16string& systemRoot) {
    taken_.push_back({std::shared_ptr<partition_info>(partition.Clone()), systemRoot});
}

std::unique_ptr<partition_info> resolve_boot_device(const nt_boot_entry& entry, const disk_info& disk,
                                                    int numberingConvention, int selector) {
    // One disk only: by BIOS number (0x80 is the configuration's own disk)
    // or by signature, inside the disk's archive point.
    uint32_t bios = 0, signature = 0;
    // The same preference as in Record: a BIOS number rules out the signature, even if its disk is
    // then not found.
    const bool byBios = selector == kOsDevice ? entry.GetOsBiosDisk(bios) : entry.GetLoaderBiosDisk(bios);
    const bool bySignature =
        !byBios && (selector == kOsDevice ? entry.GetOsDiskSignature(signature) : entry.GetLoaderDiskSignature(signature));
    std::unique_ptr<pit_identifier> pit = disk.GetPitIdentifier();
    std::unique_ptr<disk_info> target;
    if (byBios) {
        if (bios == kFirstBiosDisk) {
            target = disk.Clone();
        } else if (bios <= 0xFF) {
            if (auto computer = disk.GetComputer()) target = computer->FindDiskByBiosNumber(uint8_t(bios), pit.get());
        }
    } else if (bySignature) {
        if (auto computer = disk.GetComputer()) target = computer->FindDiskBySignature(signature, pit.get());
    }
    if (!target) return nullptr;
    uint64_t start = 0;
    uint32_t number = 0;
    const bool hasStart = selector == kOsDevice ? entry.GetOsPartitionStart(start) : entry.GetLoaderPartitionStart(start);
    // Returned even when null; the partition number serves only entries that carry no start.
    if (hasStart) return target->FindPartitionByStart(start);
    const bool hasNumber =
        selector == kOsDevice ? entry.GetOsPartitionNumber(number) : entry.GetLoaderPartitionNumber(number);
    if (hasNumber) return target->FindPartitionByNumber(numberingConvention, int(number));
    return nullptr;
}

}  // namespace qzv
