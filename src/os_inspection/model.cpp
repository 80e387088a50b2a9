// Defaults shared by every implementation of the inspection view and the
// lookups over it.
#include "os_inspection/model.h"

#include <cctype>

#include "file/file_object.h"

namespace qzv {

// The copy carries the same engine id, so it compares equal to its source and can outlive it.
std::unique_ptr<partition_identifier> da1_partition_identifier::Clone() const {
    return std::make_unique<da1_partition_identifier>(id_);
}
std::unique_ptr<disk_identifier> da1_disk_identifier::Clone() const {
    return std::make_unique<da1_disk_identifier>(id_);
}

// FAT16 with 1 reserved sector, 2 FATs of 200 sectors and 512 root entries gives 1 + 400 + 32 =
// 433. FAT32 with 32 reserved sectors and 2 FATs of 1000 gives 2032.
uint64_t partition_info_base::GetFatDataStart() const {
    const int kind = GetFileSystemKind();
    if (kind != kFsFat16 && kind != kFsFat32) return 0;
    // The sum is kept in 32 bits as the boot-sector fields are; only the
    // carry of the last addition reaches the 64-bit result.
    const uint32_t fatSectors = GetFatCount() * GetSectorsPerFat();
    // FAT32 keeps its root directory in ordinary clusters, so no fixed root area is added.
    if (kind == kFsFat32) return uint64_t(GetReservedSectors()) + fatSectors;
    const uint32_t beforeRoot = GetReservedSectors() + fatSectors;
    // A directory entry takes 32 bytes, 16 to a 512-byte sector; adding 15 rounds a partly filled
    // sector up.
    const uint32_t rootSectors = (GetRootEntries() + 15) / 16;
    return uint64_t(beforeRoot) + rootSectors;
}

namespace {

// The shared scan behind the single-partition lookups on a disk. The first match in iterator order
// wins and passes to the caller; a null iterator or a null partition counts as no match.
template <typename Match>
std::unique_ptr<partition_info> FirstPartition(const disk_info& disk, Match match) {
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        if (partition && match(*partition)) return partition;
    }
    return nullptr;
}

template <typename Match>
std::unique_ptr<partition_info> FirstPartitionOfComputer(const computer_info& computer, Match match) {
    std::unique_ptr<disk_iterator> disks = computer.CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        // The disk object is destroyed on return, so a found partition must not depend on it
        // staying alive.
        if (auto found = FirstPartition(*disk, match)) return found;
    }
    return nullptr;
}

// A null `pit` admits every disk. Otherwise a disk whose own identifier is missing or different is
// passed over before `match` sees it.
template <typename Match>
std::unique_ptr<disk_info> FirstDisk(const computer_info& computer, const pit_identifier* pit, Match match) {
    std::unique_ptr<disk_iterator> disks = computer.CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        if (pit && !disk_has_pit(*pit, *disk)) continue;
        if (match(*disk)) return disk;
    }
    return nullptr;
}

// The cast matters: std::toupper is undefined for negative values, which a plain char above 0x7F
// can have.
char UpperLetter(char c) { return char(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

std::unique_ptr<partition_info> disk_info_base::FindPartitionByStart(uint64_t sector) const {
    return FirstPartition(*this, [&](const partition_info& p) { return p.GetStart() == sector; });
}

// Testing the start first keeps the subtraction from going below zero, and subtracting avoids the
// overflow that start + size could have. A partition at 63 with size 100 holds sectors 63 to 162,
// and one of size 0 holds none.
std::unique_ptr<partition_info> disk_info_base::FindPartitionAt(uint64_t sector) const {
    return FirstPartition(*this, [&](const partition_info& p) {
        const uint64_t start = p.GetStart();
        return start <= sector && sector - start < p.GetSize();
    });
}

// A number means something only within its scheme, so both have to come from the same numbering.
std::unique_ptr<partition_info> disk_info_base::FindPartitionByNumber(int scheme, int number) const {
    return FirstPartition(*this, [&](const partition_info& p) { return p.GetNumber(scheme) == number; });
}

// The compare ignores case. The caller should pass a real letter: a byte that stands for "none"
// would match the first partition reporting that same byte.
std::unique_ptr<partition_info> computer_info_base::FindPartitionByDriveLetter(char letter, int view) const {
    const char wanted = UpperLetter(letter);
    return FirstPartitionOfComputer(*this,
                                    [&](const partition_info& p) { return UpperLetter(p.GetDriveLetter(view)) == wanted; });
}

std::unique_ptr<partition_info> computer_info_base::FindPartitionByCurrentDriveLetter(char letter) const {
    const char wanted = UpperLetter(letter);
    return FirstPartitionOfComputer(
        *this, [&](const partition_info& p) { return UpperLetter(p.GetCurrentDriveLetter()) == wanted; });
}

// This walks the disks itself, since the shared scan cannot leave one disk early and go on with
// the next.
std::unique_ptr<partition_info> computer_info_base::FindPartitionByGuid(const Guid16& guid) const {
    std::unique_ptr<disk_iterator> disks = CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        std::unique_ptr<partition_iterator> it = disk->CreatePartitionIterator();
        for (; it && it->IsValid(); it->Next()) {
            std::unique_ptr<partition_info> partition = it->Get();
            if (!partition) continue;
            const Guid16 own = partition->GetGuid();
            // Basic partitions carry no GUID: the rest of this disk is not
            // an easy volume either.
            if (own == Guid16{}) break;
            // An all-zero GUID never gets this far, so asking for one returns null.
            if (own == guid) return partition;
        }
    }
    return nullptr;
}

// Disks without a BIOS number report 0, so a search for 0 finds the first of those rather than
// nothing.
std::unique_ptr<disk_info> computer_info_base::FindDiskByBiosNumber(uint8_t number, const pit_identifier* pit) const {
    return FirstDisk(*this, pit, [&](const disk_info& d) { return d.GetBiosNumber() == number; });
}

// Nothing here requires signatures to be unique: among disks with equal ones the first in iterator
// order is returned, and `pit` narrows the choice.
std::unique_ptr<disk_info> computer_info_base::FindDiskBySignature(uint32_t signature, const pit_identifier* pit) const {
    return FirstDisk(*this, pit, [&](const disk_info& d) { return d.GetSignature() == signature; });
}

// Null when the workspace has no iterator or no computer in it is local, so callers have to test
// the result.
std::unique_ptr<computer_info> computers_workspace_base::GetLocalComputer() const {
    std::unique_ptr<computer_iterator> it = CreateComputerIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<computer_info> computer = it->Get();
        if (computer && computer->IsLocal()) return computer;
    }
    return nullptr;
}

// ---- lookups -------------------------------------------------------------------

bool partition_has_identifier(const partition_info& partition, const partition_identifier& id) {
    // Equality takes two virtual calls: id.IsEqual(*own) calls own->IsSameAs with the concrete
    // type of `id`, and that overload compares the engine ids. Identifiers of different kinds
    // reach a base overload that returns false, so no cast is needed.
    std::unique_ptr<partition_identifier> own = partition.GetIdentifier();
    return own && id.IsEqual(*own);
}

// Compares identifiers, not object addresses, because each query hands out new objects. A
// partition without an identifier equals nothing, not even itself.
bool same_partition(const partition_info& a, const partition_info& b) {
    std::unique_ptr<partition_identifier> first = a.GetIdentifier();
    return first && partition_has_identifier(b, *first);
}

bool disk_has_identifier(const disk_info& disk, const disk_identifier& id) {
    std::unique_ptr<disk_identifier> own = disk.GetIdentifier();
    return own && id.IsEqual(*own);
}

// As with partitions, a missing identifier on either side gives false.
bool same_disk(const disk_info& a, const disk_info& b) {
    std::unique_ptr<disk_identifier> first = a.GetIdentifier();
    return first && disk_has_identifier(b, *first);
}

bool computer_has_identifier(const computer_info& computer, const computer_identifier& id) {
    std::unique_ptr<computer_identifier> own = computer.GetIdentifier();
    return own && id.IsEqual(*own);
}

// A disk that has no such identifier never matches, which is how the filtered disk searches drop
// it.
bool disk_has_pit(const pit_identifier& pit, const disk_info& disk) {
    std::unique_ptr<pit_identifier> own = disk.GetPitIdentifier();
    return own && pit.IsEqual(*own);
}

// An empty list holds no disk; null entries are skipped.
bool disk_in_pit_list(const std::vector<std::unique_ptr<pit_identifier>>& pits, const disk_info& disk) {
    for (const auto& pit : pits)
        if (pit && disk_has_pit(*pit, disk)) return true;
    return false;
}

// Null entries are skipped here too, and an empty list means false, not "any computer".
bool computer_in_list(const computer_info& computer, const std::vector<std::unique_ptr<computer_identifier>>& ids) {
    for (const auto& id : ids)
        if (id && computer_has_identifier(computer, *id)) return true;
    return false;
}

// Looks at the partition's present identifier; the by-origin searches below look at the one it
// came from.
std::unique_ptr<partition_info> find_partition_on_disk(const disk_info& disk, const partition_identifier& id) {
    return FirstPartition(disk, [&](const partition_info& p) { return partition_has_identifier(p, id); });
}

std::unique_ptr<partition_info> find_partition_on_computer(const computer_info& computer,
                                                           const partition_identifier& id) {
    return FirstPartitionOfComputer(computer, [&](const partition_info& p) { return partition_has_identifier(p, id); });
}

// Goes through the computers in iterator order and stops at the first hit, so later computers are
// not queried.
std::unique_ptr<partition_info> find_partition_in_workspace(const computers_workspace& workspace,
                                                            const partition_identifier& id) {
    std::unique_ptr<computer_iterator> it = workspace.CreateComputerIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<computer_info> computer = it->Get();
        if (!computer) continue;
        if (auto found = find_partition_on_computer(*computer, id)) return found;
    }
    return nullptr;
}

// Returns a list because several partitions may name the same origin. They come in iterator order,
// and the list is empty when none does.
std::vector<std::unique_ptr<partition_info>> find_partitions_by_origin_on_disk(const disk_info& disk,
                                                                               const partition_identifier& id) {
    std::vector<std::unique_ptr<partition_info>> found;
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        if (!partition) continue;
        std::unique_ptr<partition_identifier> origin = partition->GetOriginIdentifier();
        // The partition moves into the result only after its origin has been compared; `partition`
        // is null from then on.
        if (origin && id.IsEqual(*origin)) found.push_back(std::move(partition));
    }
    return found;
}

std::vector<std::unique_ptr<partition_info>> find_partitions_by_origin_on_computer(const computer_info& computer,
                                                                                   const partition_identifier& id) {
    std::vector<std::unique_ptr<partition_info>> found;
    std::unique_ptr<disk_iterator> disks = computer.CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        // Appending disk by disk keeps the order: by disk first, then by partition within the
        // disk.
        for (auto& partition : find_partitions_by_origin_on_disk(*disk, id)) found.push_back(std::move(partition));
    }
    return found;
}

// The serial is compared as exact text, case included, so it has to be in the form GetSerialNumber
// returns.
std::unique_ptr<partition_info> find_partition_by_serial_on_disk(const disk_info& disk, const std::string& serial) {
    return FirstPartition(disk, [&](const partition_info& p) { return p.GetSerialNumber() == serial; });
}

std::unique_ptr<partition_info> find_partition_by_serial_on_computer(const computer_info& computer,
                                                                     const std::string& serial) {
    // The first match over all disks wins, so a copy with the same serial on a later disk is not
    // seen.
    return FirstPartitionOfComputer(computer, [&](const partition_info& p) { return p.GetSerialNumber() == serial; });
}

}  // namespace qzv
