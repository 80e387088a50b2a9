// The offline boot restore's two steps.
#include "os_inspection/offline_restore.h"

#include <utility>
#include <vector>

#include "file/file_object.h"
#include "fsdriver/driver.h"
#include "os_inspection/boot_device.h"
#include "os_inspection/bootini.h"
#include "os_inspection/offline_snapshot.h"
#include "os_inspection/os_detect.h"
#include "os_inspection/os_kinds.h"
#include "os_inspection/partition_mapping.h"
#include "os_inspection/registry_repair.h"
#include "os_inspection/trace.h"
#include "os_inspection/vista_boot_store.h"

namespace qzv {

namespace {

// Collects owned identifiers rather than computer objects, so the list does not depend on the
// iterator. Computers without an identifier are left out and so are not matched later.
ComputerIds AllComputers(const computers_workspace& workspace) {
    ComputerIds ids;
    std::unique_ptr<computer_iterator> it = workspace.CreateComputerIterator();
    for (; it && it->IsValid(); it->Next())
        if (std::unique_ptr<computer_info> computer = it->Get())
            if (std::unique_ptr<computer_identifier> id = computer->GetIdentifier()) ids.push_back(std::move(id));
    return ids;
}

bool InEither(const computer_info& computer, const ComputerIds& a, const ComputerIds& c) {
    return computer_in_list(computer, a) || computer_in_list(computer, c);
}

// The file systems that may hold a boot configuration.
bool MayHoldBootConfiguration(int kind) { return kind == kFsNtfs || kind == kFsFat16 || kind == kFsFat32; }

// Asks the driver behind the folder to write out what it holds (the boot
// files were edited through it).  The folder keeps the request's outcome
// as its last error rather than raising it.  A folder of the running system
// answers "not supported": it holds nothing back.
Common::Error SendDismount(rio_dir& root) {
    control_request request{FsDriver::kTagDismount};
    try {
        root.control(&request);
    } catch (const Common::Error& error) {
        return error;
    }
    Common::Error error = root.take_error();
    if (error.Code() == Common::kErrorNotSupported) return Common::Error();
    return error;
}

// One configuration being repaired: the partition that holds it (and its
// disk), and its partition's old self in the snapshot, as itself (X) or as
// the partition it was restored from (Y).
struct configuration_place {
    // These three are borrowed from the loop pass that repairs the partition; the old objects
    // below are owned here and stay null when the snapshot has no match.
    const computer_info* computer = nullptr;
    const partition_info* partition = nullptr;
    const disk_info* disk = nullptr;
    std::unique_ptr<partition_info> oldSelf, oldOrigin;
    std::unique_ptr<disk_info> oldSelfDisk, oldOriginDisk;
};

// Carries one device of an entry over to the new layout: the entry's data is resolved on the old
// disk, the old partition found there is mapped to a present one, and that one's signature, start
// and number replace the entry's. If any of the lookups finds nothing, the entry stays as it was.
void RepairDevice(nt_boot_entry& entry, int convention, int selector, const configuration_place& place) {
    std::unique_ptr<partition_info> old, now;
    // The partition's own old self takes precedence; the origin is consulted only when the old
    // self or its disk is missing. The mapping kind has to match the branch, since it tells the
    // mapper how the old and new partitions are related.
    if (place.oldSelf && place.oldSelfDisk) {
        old = resolve_boot_device(entry, *place.oldSelfDisk, convention, selector);
        if (!old) return;
        now = map_partition_to_layout(*place.computer, *old, partition_mapping_kind::kSamePartition, place.partition,
                                      place.disk);
        if (!now) {
            // Second attempt by serial number over the whole computer, for a partition the layout
            // mapping did not find. An empty serial identifies nothing and is not searched for.
            // The restored-copy branch has no such fallback.
            const std::string serial = old->GetSerialNumber();
            if (!serial.empty()) now = find_partition_by_serial_on_computer(*place.computer, serial);
        }
    } else if (place.oldOrigin && place.oldOriginDisk) {
        old = resolve_boot_device(entry, *place.oldOriginDisk, convention, selector);
        if (!old) return;
        now = map_partition_to_layout(*place.computer, *old, partition_mapping_kind::kRestoredCopy, place.partition,
                                      place.disk);
    }
    if (!now) return;
    std::unique_ptr<disk_info> disk = now->GetDisk();
    const bool os = selector == kOsDevice;
    uint32_t signature = 0, number = 0;
    uint64_t start = 0;
    // A value is written only where the entry has one, the new one is not 0
    // and it differs.
    if (disk && (os ? entry.GetOsDiskSignature(signature) : entry.GetLoaderDiskSignature(signature))) {
        const uint32_t value = disk->GetSignature();
        if (value != 0 && value != signature) {
            if (os) entry.SetOsDiskSignature(value);
            else entry.SetLoaderDiskSignature(value);
        }
    }
    if (os ? entry.GetOsPartitionStart(start) : entry.GetLoaderPartitionStart(start)) {
        const uint64_t value = now->GetStart();
        if (value != 0 && value != start) {
            if (os) entry.SetOsPartitionStart(value);
            else entry.SetLoaderPartitionStart(value);
        }
    }
    if (os ? entry.GetOsPartitionNumber(number) : entry.GetLoaderPartitionNumber(number)) {
        // Counted in the parser's own convention, because the entry's number is compared with it
        // and replaced by it. An entry with 2 whose partition is now 3 gets 3; a result of 0 or
        // less leaves the 2 in place.
        const int value = now->GetNumber(convention);
        if (value > 0 && uint32_t(value) != number) {
            if (os) entry.SetOsPartitionNumber(uint32_t(value));
            else entry.SetLoaderPartitionNumber(uint32_t(value));
        }
    }
}

// Repairs the OS device and the loader device of each entry separately, as they may lie on
// different partitions. Nothing is committed here: the caller commits the boot store once all its
// entries are done.
void RepairParser(nt_boot_parser& parser, const configuration_place& place) {
    const int convention = parser.GetNumberingConvention();
    std::unique_ptr<nt_boot_iterator> it = parser.CreateIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<nt_boot_entry> entry = it->GetEntry();
        if (!entry) continue;
        RepairDevice(*entry, convention, kOsDevice, place);
        RepairDevice(*entry, convention, kLoaderDevice, place);
    }
}

}  // namespace

// The record list is held both by the snapshot workspace and by the process-wide slot in the
// snapshot code, so both references have to go before its memory is freed.
boot_restore_impl::~boot_restore_impl() {
    snapshot_.reset();
    release_offline_snapshot();
    grub_.reset();
}

// Has to run while the old layout is still in place, since it reads the disks as they are now. A
// second call replaces the snapshot but adds to the GRUB record already begun.
Common::Error boot_restore_impl::Before(computers_workspace& workspace, const ComputerIds& a, const PitIds& b,
                                        const ComputerIds& c) {
    trace_scope scope("Boot restore: before");
    if (!grub_) grub_ = create_grub_info();
    std::unique_ptr<computer_iterator> computers = workspace.CreateComputerIterator();
    for (; computers && computers->IsValid(); computers->Next()) {
        std::unique_ptr<computer_info> computer = computers->Get();
        if (!computer || !InEither(*computer, a, c)) continue;
        const bool archive = computer->IsArchive();
        std::unique_ptr<disk_iterator> disks = computer->CreateDiskIterator();
        for (; disks && disks->IsValid(); disks->Next()) {
            std::unique_ptr<disk_info> disk = disks->Get();
            if (!disk) continue;
            // The same filter as in snapshot_computers_workspace, so GRUB is recorded for the
            // archive disks that the snapshot also holds. Disks of other computers are not
            // filtered by `b`.
            if (archive && !b.empty() && !disk_in_pit_list(b, *disk)) continue;
            grub_->AddGrubInfo(*computer, *disk);
        }
    }
    // The identifiers are cloned because the caller's lists own them. One that is in both lists
    // appears twice here, which does no harm: the snapshot walks the workspace's computers and
    // only tests whether each is in the list.
    ComputerIds both;
    for (const ComputerIds* list : {&a, &c})
        for (const auto& id : *list)
            if (id) both.push_back(id->Clone());
    snapshot_ = snapshot_computers_workspace(workspace, both, b);
    return Common::Error();
}

Common::Error boot_restore_impl::BeforeAll(computers_workspace& workspace, const PitIds& b) {
    const ComputerIds all = AllComputers(workspace);
    return Before(workspace, all, b, all);
}

Common::Error boot_restore_impl::BeforeNothing(computers_workspace& workspace) {
    // An empty list means no restriction, not an empty selection: the disks of archive computers
    // are then recorded too.
    return BeforeAll(workspace, PitIds());
}

Common::Error boot_restore_impl::AfterAll(computers_workspace& workspace) {
    // The computers are listed anew from the workspace as it is after the change, not taken from
    // the list used before it.
    return After(workspace, AllComputers(workspace));
}

// Works in two passes over the computers: boot configurations and GRUB on all of them first, then
// the installations' registries. The first error ends both loops but still reaches the code at the
// end, which restores the selection and clears the borrowed workspace.
Common::Error boot_restore_impl::After(computers_workspace& workspace, const ComputerIds& c) {
    // Without an earlier Before there is nothing to compare the new layout with, so the call
    // succeeds and changes nothing.
    if (!snapshot_ || !grub_) return Common::Error();
    trace_scope scope("Boot restore: after");
    // Paired with RestoreSelection below. The repairs select other partitions, so a new exit
    // between the two has to restore the selection as well.
    workspace.SaveSelection();
    // Lent to RepairInstallations, which reads the caller flag through it; cleared before
    // returning so that no pointer to the caller's object is kept.
    workspace_ = &workspace;
    workspace.StopRecording();
    Common::Error error;
    for (int pass = 0; pass < 2 && error.IsEmpty(); ++pass) {
        std::unique_ptr<computer_iterator> computers = workspace.CreateComputerIterator();
        for (; computers && computers->IsValid() && error.IsEmpty(); computers->Next()) {
            std::unique_ptr<computer_info> computer = computers->Get();
            if (!computer || computer->IsArchive() || !computer_in_list(*computer, c)) continue;
            if (pass == 0) {
                error = RepairBootConfigurations(*computer);
                std::unique_ptr<disk_iterator> disks = computer->CreateDiskIterator();
                // Reached with a clean error only, so GRUB is not touched on a computer whose boot
                // configurations could not be repaired.
                for (; error.IsEmpty() && disks && disks->IsValid(); disks->Next())
                    if (std::unique_ptr<disk_info> disk = disks->Get()) grub_->RestoreGrubInfo(*computer, *disk);
            } else {
                error = RepairInstallations(*computer);
            }
        }
    }
    workspace.RestoreSelection();
    workspace_ = nullptr;
    return error;
}

// Tries each partition with a fitting file system for a boot.ini and a boot store, and repairs
// whichever exist against the old layout. It stops at the first partition that fails; those before
// it stay repaired, those after it are not reached.
Common::Error boot_restore_impl::RepairBootConfigurations(const computer_info& computer) {
    trace_scope scope("%s: boot configurations", describe_computer(computer).c_str());
    // The partitions are listed first: repairing one selects others.
    std::vector<std::unique_ptr<partition_info>> partitions;
    std::unique_ptr<disk_iterator> disks = computer.CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk) continue;
        std::unique_ptr<partition_iterator> it = disk->CreatePartitionIterator();
        for (; it && it->IsValid(); it->Next())
            if (std::unique_ptr<partition_info> partition = it->Get()) partitions.push_back(std::move(partition));
    }
    for (const auto& partition : partitions) {
        if (!MayHoldBootConfiguration(partition->GetFileSystemKind())) continue;
        // Declared before both parsers, which are built on this folder, so it is destroyed after
        // them.
        std::unique_ptr<rio_dir> root = partition->GetRootDirectory();
        if (!root) continue;
        std::unique_ptr<disk_info> disk = partition->GetDisk();
        if (!disk) continue;
        std::unique_ptr<nt_boot_parser> bootIni = create_bootini_parser(root.get());
        boot_store_partition place{disk->GetSignature(), partition->GetStart(), uint32_t(partition->GetNumber(2))};
        std::unique_ptr<nt_boot_parser> bootStore = create_vista_boot_parser(root.get(), false, &place);
        if (!bootIni && !bootStore) continue;
        trace_scope configuration("%s: repairing its boot configuration", describe_partition(*partition).c_str());

        configuration_place where;
        where.computer = &computer;
        where.partition = partition.get();
        where.disk = disk.get();
        // The partition is looked up in the snapshot under its own identifier and under that of
        // its origin. One that existed before the change is found by the first, one newly restored
        // from a recorded partition by the second; with neither, the entries are left alone.
        if (std::unique_ptr<partition_identifier> id = partition->GetIdentifier())
            where.oldSelf = find_partition_in_workspace(*snapshot_, *id);
        if (std::unique_ptr<partition_identifier> origin = partition->GetOriginIdentifier())
            where.oldOrigin = find_partition_in_workspace(*snapshot_, *origin);
        if (where.oldSelf) where.oldSelfDisk = where.oldSelf->GetDisk();
        if (where.oldOrigin) where.oldOriginDisk = where.oldOrigin->GetDisk();

        if (bootIni) RepairParser(*bootIni, where);
        Common::Error stored;
        if (bootStore) {
            RepairParser(*bootStore, where);
            // The result is kept instead of returned at once, so that the dismount request below
            // is still sent after a failed commit. The commit's error is then reported ahead of
            // the flush's.
            stored = bootStore->Commit();
        }
        const Common::Error flushed = SendDismount(*root);
        if (!stored.IsEmpty()) return stored;
        if (!flushed.IsEmpty()) return flushed;
    }
    return Common::Error();
}

// Pairs each NT installation's present partition with its old one in the snapshot and hands both
// sides to RepairInstallation. Installations with no old counterpart are skipped without an error.
Common::Error boot_restore_impl::RepairInstallations(const computer_info& computer) {
    trace_scope scope("%s: installations", describe_computer(computer).c_str());
    std::unique_ptr<os_iterator> systems = create_os_iterator(computer);
    for (; systems && systems->IsValid(); systems->Next()) {
        const os_info& system = systems->GetCurrent();
        if (!is_nt_kind(system.GetKind())) continue;
        const std::shared_ptr<partition_info>& now = system.GetSystemPartition();
        if (!now) continue;
        std::unique_ptr<disk_info> nowDisk = now->GetDisk();
        // Here the origin is tried first, the reverse of RepairDevice. A partition found both ways
        // is treated as a restored copy, and `mapping` must change together with `old`.
        partition_mapping_kind mapping = partition_mapping_kind::kRestoredCopy;
        std::unique_ptr<partition_info> old;
        if (std::unique_ptr<partition_identifier> origin = now->GetOriginIdentifier())
            old = find_partition_in_workspace(*snapshot_, *origin);
        if (!old) {
            if (std::unique_ptr<partition_identifier> id = now->GetIdentifier())
                old = find_partition_in_workspace(*snapshot_, *id);
            mapping = partition_mapping_kind::kSamePartition;
        }
        if (!old || !nowDisk) continue;
        // The old disk, archive point and computer may each be missing; the repair then receives
        // null pointers for them.
        std::unique_ptr<disk_info> oldDisk = old->GetDisk();
        std::unique_ptr<pit_identifier> oldPit = oldDisk ? oldDisk->GetPitIdentifier() : nullptr;
        std::unique_ptr<computer_info> oldComputer = oldDisk ? oldDisk->GetComputer() : nullptr;
        std::unique_ptr<rio_dir> root = now->GetRootDirectory();
        if (!root) continue;

        // Holds borrowed pointers only. Their owners are locals of this loop pass and must live
        // until RepairInstallation returns.
        installation_repair inputs;
        inputs.newComputer = &computer;
        inputs.oldComputer = oldComputer.get();
        inputs.oldPit = oldPit.get();
        inputs.partition = now.get();
        inputs.disk = nowDisk.get();
        inputs.mapping = mapping;
        inputs.root = root.get();
        inputs.systemRoot = system.GetSystemRoot();
        // False when no workspace is lent, that is, outside a running After.
        inputs.callerFlag = workspace_ && workspace_->GetCallerFlag();
        const Common::Error repaired = RepairInstallation(inputs);
        // The hives and the boot status file were written through the
        // partition's cached driver: it writes them out now, not at the next
        // rescan.
        const Common::Error flushed = SendDismount(*root);
        if (!repaired.IsEmpty()) return repaired;
        if (!flushed.IsEmpty()) return flushed;
    }
    return Common::Error();
}

std::unique_ptr<boot_restore> create_offline_boot_restore() { return std::make_unique<boot_restore_impl>(); }

}  // namespace qzv
