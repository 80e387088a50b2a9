/*
 * Picks the folder and file that will hold the loader's data and works out how a byte offset in
 * that file maps to a disk sector. LoadMbrSaveAndPatch drives the steps and passes their results
 * along in the ActivationContext: folder and partition first, then the boot sector capture, old
 * files, the container and finally the geometry. The order matters because later steps read what
 * earlier ones stored, such as loader_was_active and partition_start. Failures that rule out the
 * target are raised as exceptions, while errors of optional steps are taken from the directory
 * object and dropped so that a later failed() check does not see them.
 */
#include "loader/loader_target.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/convert.h"
#include "fsdriver/fat/fat_layout.h"
#include "loader/activation_errors.h"
#include "loader/activator_errors.h"
#include "loader/loader_area.h"
#include "loader/loader_location.h"
#include "loader/loader_probes.h"
#include "loader/loader_mbr.h"

#define WZT_SOURCE_ID 0x00B13601

namespace LoaderActivator {

namespace {

constexpr uint32_t kSupportedSectorSize = 512;
constexpr uint32_t kLargestBlock = 64 * 1024;   // the copy buffer and the reader's 128 sectors per block
constexpr uint64_t kMinimumFreeBytes = 314572800;   // 300 MiB
// The end of the partition is compared with this, so accepted partitions have sector numbers that
// fit in 32 bits.
constexpr uint64_t kSectorLimit = 1ULL << 32;
constexpr uint32_t kAttributeReadOnlyHiddenSystem = 7;
constexpr uint32_t kAttributeHiddenSystem = 6;
constexpr uint32_t kAttributeCompressed = 0x800;
constexpr uint32_t kAttributeEncrypted = 0x4000;
// All bits are set in this value, so it must be ruled out before a flag is tested: masked with
// 0x800 or 0x4000 it would pass for compressed or encrypted.
constexpr uint32_t kAttributesUnknown = 0xFFFFFFFF;
constexpr uint32_t kLastContainerNumber = 9999999;

// ChooseLoaderTarget tests for the range 10 to 13 instead of single codes, so a code added inside
// that range is accepted there as well.
enum FileSystemCode : uint32_t { kFsOther = 0, kFsNtfs = 10, kTargetFsFat16 = 12, kTargetFsFat32 = 13 };

using Iterator = std::unique_ptr<i_dir::iterator>;

// The entry of `name`, or null when it is missing or the look-up failed.
Iterator Lookup(i_dir& dir, const std::u16string& name) {
    // A null iterator leaves its error on the directory, where it has to be dropped. An iterator
    // that exists but has failed is simply destroyed here.
    Iterator it(dir.iterate_name(name.c_str()));
    if (!it || it->failed()) {
        if (!it) Common::DropError(dir.take_error());   // missing and failed both mean "not there"
        return nullptr;
    }
    return it;
}

// Unlike Lookup, this leaves an error on the directory; its callers raise an error of their own
// when they get null.
Iterator OwnEntry(i_dir& dir) {
    Iterator it(dir.iterate_self());
    if (!it || it->failed()) return nullptr;
    return it;
}

void CheckSectorSize(Fdisk::SimpleDisk& disk) {
    if (disk.GetSectorSize() != kSupportedSectorSize) RaiseSectorSize(WZT_SITE(1), int32_t(disk.GetSectorSize()));
}

// Raises if the folder is unusable, cannot be traced to a partition, or lies in one whose start
// plus length reaches 2^32 sectors. ChooseLoaderTarget catches the refusal and moves on, whereas
// for a folder supplied by the caller it ends the activation.
VolumeLocation CheckLoaderPartition(ActivationMachine& machine, i_dir* dir) {
    if (!dir || dir->failed()) RaiseTargetLocation(WZT_SITE(2));
    std::optional<VolumeLocation> location = machine.LocateFolder(*dir);
    if (!location) RaiseTargetLocation(WZT_SITE(3));
    if (location->start + location->sectors >= kSectorLimit) RaisePartitionLimits(WZT_SITE(4));
    return *location;
}

struct Choice {
    std::shared_ptr<rio_dir> root;
    VolumeLocation location;
};

// Goes through the same candidates up to three times, with looser demands each time, and returns
// the first that fits. Pass 0 wants an active NTFS or FAT partition on the first BIOS disk, pass 1
// any NTFS or FAT partition, and pass 2 drops the file system test. Free space and the sector
// limit are checked in each pass. A volume taken in pass 2 can still be refused by
// MeasureLoaderTarget if its file system is not recognised there.
Choice ChooseLoaderTarget(ActivationMachine& machine) {
    const std::vector<ActivationMachine::Candidate> candidates = machine.Candidates();
    auto is_ntfs_or_fat = [](uint32_t code) { return code >= kFsNtfs && code <= kTargetFsFat32; };
    for (int pass = 0; pass < 3; ++pass) {
        for (const ActivationMachine::Candidate& candidate : candidates) {
            if (pass == 0 && !(candidate.location.bios_number == kFirstBiosDisk && candidate.active &&
                               is_ntfs_or_fat(candidate.file_system)))
                continue;
            if (pass == 1 && !is_ntfs_or_fat(candidate.file_system)) continue;
            std::shared_ptr<rio_dir> root = machine.OpenRoot(candidate);
            if (!root) continue;
            uint64_t total = 0, free = 0, available = 0;
            root->free_space(&total, &free, &available);
            if (root->failed()) {
                Common::DropError(root->take_error());   // a volume that cannot answer is no candidate
                continue;
            }
            if (available < kMinimumFreeBytes) continue;
            try {
                return {root, CheckLoaderPartition(machine, root.get())};
            } catch (const Common::Error& refused) {
                Common::DropError(refused);   // the next candidate
            }
        }
    }
    RaiseTargetLocation(WZT_SITE(5));
}

// A folder already in the context is used as it is, without the free space test. Otherwise a
// volume is chosen and the loader's folder in its root is opened, or created first. Both paths end
// by storing the partition and its disk in the context.
void PrepareLoaderTarget(ActivationContext& context, ActivationMachine& machine) {
    VolumeLocation location;
    if (context.target_dir) {
        location = CheckLoaderPartition(machine, context.target_dir.get());
    } else {
        Choice choice = ChooseLoaderTarget(machine);
        location = choice.location;
        std::shared_ptr<Fdisk::SimpleDisk> disk = machine.Disks().DiskByBiosNumber(location.bios_number);
        if (!disk) RaiseDiskNotFound(WZT_SITE(6), location.bios_number);
        // Refused before the folder is made: nothing is written.
        CheckSectorSize(*disk);
        if (!Lookup(*choice.root, context.loader_name_wide)) {
            choice.root->create_dir(context.loader_name_wide.c_str(), nullptr);
            if (choice.root->failed()) RaiseModifyDirectory(WZT_SITE(7), *choice.root);
            choice.root->set_attributes(context.loader_name_wide.c_str(), kAttributeReadOnlyHiddenSystem);
            Common::DropError(choice.root->take_error());   // the attributes only hide the folder
        }
        // The folder is opened again by name whether it was just created or already existed, so
        // both cases give the same kind of handle.
        std::shared_ptr<rio_dir> folder(choice.root->open_dir(context.loader_name_wide.c_str()));
        if (!folder) RaiseModifyDirectory(WZT_SITE(8), *choice.root);
        context.target_dir = folder;
    }
    context.target = location;
    context.target_disk = machine.Disks().DiskByBiosNumber(location.bios_number);
    if (!context.target_disk) RaiseDiskNotFound(WZT_SITE(9), location.bios_number);
    CheckSectorSize(*context.target_disk);
    // data_start is only provisional here: MeasureLoaderTarget adds the distance to the first data
    // sector. Setting both values afresh keeps that addition from building up over repeated
    // activations.
    context.partition_start = context.data_start = location.start;
}

// A folder that the file system compresses would hide the container's true
// sectors: it is uncompressed first.
void CheckTargetFolder(ActivationContext& context) {
    rio_dir& dir = *context.target_dir;
    Iterator own = OwnEntry(dir);
    if (!own) RaiseTargetLocation(WZT_SITE(10));
    const uint32_t attributes = own->attributes();
    if (attributes == kAttributesUnknown || !(attributes & kAttributeCompressed)) return;
    compression_request request{kControlCompression, 0};
    dir.control(&request);
    if (dir.failed()) RaiseDecompress(WZT_SITE(11), dir);
    // The entry is read a second time because the request may report success and still leave the
    // folder compressed. Attributes that are unknown at this point are accepted.
    own = OwnEntry(dir);
    if (!own) RaiseTargetLocation(WZT_SITE(12));
    if (own->attributes() != kAttributesUnknown && (own->attributes() & kAttributeCompressed))
        RaiseDecompress(WZT_SITE(13), dir);
}

bool StartsWithActivatorHeader(rio_dir& dir, const char16_t* name) {
    std::unique_ptr<i_file> file(dir.open_file(name, true));
    if (!file) {
        Common::DropError(dir.take_error());   // an unreadable file is not one of ours
        return false;
    }
    uint8_t header[sizeof(ActivatorHeader)] = {};
    uint32_t got = 0;
    file->read(header, sizeof header, &got);
    // A file shorter than the header gives a smaller count and is rejected before its bytes are
    // examined.
    return file->ok() && got == sizeof header && IsValidActivatorHeader(Common::Layout::ByteView(header, got));
}

// Runs before CreateContainer, so the new container cannot land in the list. With no loader
// active, the listed files are deleted at once, which can free low numbers for reuse. With one
// active, the list stays in the context for a later DeleteOldContainers call, since sector 0 may
// still start from one of those files.
void ListOldContainers(ActivationContext& context, ActivationMachine& machine, uint32_t options) {
    const bool active = IsLoaderInstalled(machine.Disks());
    // The wide search also opens files with other names and looks for the header, which finds
    // containers that were renamed. Without it, only the name pattern counts.
    const bool wide = !active || (options & kOptionNoPreviousMbr);
    rio_dir& dir = *context.target_dir;
    Iterator it(dir.iterate_all());
    if (!it) {
        Common::DropError(dir.take_error());   // an empty or unreadable folder lists nothing
        return;
    }
    for (; it->ok(); it->next()) {
        if (it->kind() != kKindFile) continue;
        const std::u16string name = it->name();
        if (IsContainerName(name) || (wide && StartsWithActivatorHeader(dir, name.c_str())))
            context.old_containers.push_back(name);
    }
    if (active) return;
    DeleteOldContainers(context);
}

// Takes the name given in the context or the first free one from x0000001.bin upwards. Success is
// judged solely by whether context.container is set at the end, which is why errors along the way
// can be dropped.
void CreateContainer(ActivationContext& context, ActivationMachine& machine, uint32_t options) {
    rio_dir& dir = *context.target_dir;
    if (context.container_name.empty()) {
        for (uint32_t n = 1; n <= kLastContainerNumber; ++n) {
            char name[16];
            // Seven padded digits make a 12-character name that IsContainerName recognises: n = 12
            // gives x0000012.bin. With its terminator it takes 13 of the 16 bytes.
            std::snprintf(name, sizeof name, "x%07u.bin", n);
            const std::u16string wide = Common::WideFromNarrow(name);
            if (!Lookup(dir, wide)) {
                context.container_name = wide;
                break;
            }
        }
        if (context.container_name.empty()) RaiseTargetFile(WZT_SITE(14));
    }
    const char16_t* name = context.container_name.c_str();
    // The look-up for live_container_deleted has to come before the delete, as afterwards the name
    // would be gone.
    if (options & kOptionUnmovable) {
        // With the loader active, a file of this name may be the area that
        // sector 0 starts now.
        context.live_container_deleted = context.loader_was_active && Lookup(dir, context.container_name) != nullptr;
        // A file of the same name goes first, whatever it was; each of these
        // steps may find nothing to do.
        dir.set_attributes(name, 0);
        Common::DropError(dir.take_error());
        dir.delete_file(name);
        Common::DropError(dir.take_error());
        // Without a library for unmovable files the container stays null, and the check at the end
        // raises the error.
        if (UnmovableFiles* library = machine.Unmovable()) {
            Common::DropError(library->Delete(dir, context.container_name));
            std::shared_ptr<rio_file> file;
            Common::DropError(library->Create(dir, context.container_name, file));
            context.container = file;
        }
    } else {
        std::shared_ptr<rio_file> file(dir.create_file(name, false, nullptr));
        if (file) {
            context.container = file;
            dir.set_attributes(name, kAttributeHiddenSystem);
        }
        Common::DropError(dir.take_error());   // no file is answered below
    }
    if (!context.container) RaiseTargetFile(WZT_SITE(15));
}

// The boot code reads raw sectors and would find only encrypted bytes in an encrypted file. So the
// file is decrypted while it is still new, and its entry is read again to confirm that the flag is
// gone.
void CheckContainerEntry(ActivationContext& context) {
    rio_dir& dir = *context.target_dir;
    Iterator entry = Lookup(dir, context.container_name);
    if (!entry) RaiseTargetFile(WZT_SITE(16));
    const uint32_t attributes = entry->attributes();
    if (attributes == kAttributesUnknown || !(attributes & kAttributeEncrypted)) return;
    encrypt_request request{kControlEncrypt, context.container_name.c_str(), 0};
    dir.control(&request);
    if (dir.failed()) RaiseDecrypt(WZT_SITE(17), context.container_name, dir);
    entry = Lookup(dir, context.container_name);
    if (!entry) RaiseTargetFile(WZT_SITE(18));
    if (entry->attributes() != kAttributesUnknown && (entry->attributes() & kAttributeEncrypted))
        RaiseDecrypt(WZT_SITE(19), context.container_name, dir);
}

uint32_t FileSystemCodeOf(rio_dir& dir) {
    file_system_name_request request{};
    request.tag = kControlFileSystemName;
    dir.control(&request);
    if (dir.failed()) {
        Common::DropError(dir.take_error());   // unknown: code 0
        return kFsOther;
    }
    const std::string name = Common::NarrowFromWide(request.name);
    // The system names FAT12 and FAT16 "FAT"; the program's own driver
    // says "FAT16".
    if (name == "FAT" || name == "FAT12" || name == "FAT16") return kTargetFsFat16;
    if (name == "FAT32") return kTargetFsFat32;
    if (name == "NTFS") return kFsNtfs;
    return kFsOther;
}

// Reads the partition's first sector to get the cluster size and the start of the data area. An
// unknown file system, a failed read and an unusable boot sector all leave the geometry empty and
// raise the same error.
void MeasureLoaderTarget(ActivationContext& context) {
    Fdisk::SimpleDisk& disk = *context.target_disk;
    context.sector_size = disk.GetSectorSize();
    CheckSectorSize(disk);
    const uint32_t code = FileSystemCodeOf(*context.target_dir);
    std::optional<BootSectorGeometry> geometry;
    if (code != kFsOther) {
        std::vector<uint8_t> sector(context.sector_size, 0);
        BootSectorGeometry read;
        if (disk.Read(context.partition_start, sector.data(), 1).Code() == 0 &&
            ReadBootSectorGeometry(sector, code, read))
            geometry = read;
    }
    if (!geometry) RaiseTargetLocation(WZT_SITE(20));
    // With 512-byte sectors, 8 sectors per cluster give 4096 bytes; 128 give 65536, the largest
    // size accepted.
    const uint64_t block_size = uint64_t(geometry->sectors_per_cluster) * context.sector_size;
    // The copy buffer and the boot code both hold one block at most.
    if (block_size == 0 || block_size > kLargestBlock) RaiseFileSystemOverflow(WZT_SITE(21));
    context.block_size = uint32_t(block_size);
    // For a FAT32 partition at sector 2048 with 32 reserved sectors and two FATs of 1000 sectors,
    // data_start becomes 2048 + 2032 = 4080. For NTFS nothing is added, as its clusters count from
    // the partition start.
    context.data_start += geometry->first_data_sector;
}

}  // namespace

bool IsContainerName(const std::u16string& name) {
    if (name.size() != 12 || (name[0] != u'x' && name[0] != u'X') || name[8] != u'.') return false;
    for (size_t i = 1; i < 8; ++i)
        if (name[i] < u'0' || name[i] > u'9') return false;
    // Lower and upper case ASCII letters differ by 32, so this matches either case; `lower` must
    // be a lower case letter.
    auto is = [&](size_t at, char16_t lower) { return name[at] == lower || name[at] == char16_t(lower - 32); };
    return is(9, u'b') && is(10, u'i') && is(11, u'n');
}

// Checks only the size, the signature and a non-zero cluster size; the caller must already know
// the file system. On false, `out` may be partly filled and should not be used.
bool ReadBootSectorGeometry(Common::Layout::ByteView sector, uint32_t file_system, BootSectorGeometry& out) {
    FsDriver::Fat::BootSector boot{};
    if (sector.Size() % 512 != 0 || !sector.Read(0, boot) ||
        sector.Le16At(kBootSignatureOffset).value_or(0) != kBootSignature)
        return false;
    out.sectors_per_cluster = boot.sectorsPerCluster;
    out.first_data_sector = 0;
    if (file_system == kTargetFsFat16) {
        // The fixed root directory follows the FATs, with 16 entries to a 512-byte sector, rounded
        // up. One reserved sector, two FATs of 250 sectors and 512 root entries give 1 + 500 + 32
        // = 533. FAT32 keeps its root directory in clusters, so its sum has no such term.
        out.first_data_sector = boot.reservedSectors.Get() + uint32_t(boot.fatCount) * boot.fatSize16.Get() +
                                (uint32_t(boot.rootEntryCount.Get()) + 15) / 16;
    } else if (file_system == kTargetFsFat32) {
        out.first_data_sector = boot.reservedSectors.Get() + uint32_t(boot.fatCount) * boot.fatSize32.Get();
    }
    return out.sectors_per_cluster != 0;
}

void LoadMbrSaveAndPatch(ActivationContext& context, ActivationMachine& machine, uint32_t options) {
    // The name has to be settled first because PrepareLoaderTarget uses it for the folder.
    if (context.loader_name.empty()) context.SetLoaderName("lodekit");
    // Sector 0 of the first disk gets the loader record: a disk whose
    // sectors are not 512 bytes is refused before anything is written.
    CheckSectorSize(*GetBootBiosDisk(machine.Disks()));
    PrepareLoaderTarget(context, machine);
    CheckTargetFolder(context);
    context.mbr = CaptureMbr(machine.Disks(), options);
    // ListOldContainers does its own check, but CreateContainer relies on this stored answer, so
    // it must be set before the container is made.
    context.loader_was_active = IsLoaderInstalled(machine.Disks());
    if (!context.mbr_output) ListOldContainers(context, machine, options);
    if (!context.container) CreateContainer(context, machine, options);
    CheckContainerEntry(context);
    MeasureLoaderTarget(context);
    // Only when a cluster is a single sector does the container begin with a block of zeros. A
    // short write counts as a failure, like a reported error.
    if (context.sector_size == context.block_size) {
        std::vector<uint8_t> zeros(context.block_size, 0);
        uint32_t done = 0;
        context.container->write(zeros.data(), context.block_size, &done);
        if (context.container->failed() || done != context.block_size) RaiseFileError(WZT_SITE(22), *context.container);
        context.container->flush();
        if (context.container->failed()) RaiseFileError(WZT_SITE(23), *context.container);
    }
}

// Attributes are cleared first because a read-only file could refuse deletion. The list is emptied
// even if some files remain, so a second call does nothing.
void DeleteOldContainers(ActivationContext& context) {
    if (context.target_dir) {
        for (const std::u16string& name : context.old_containers) {
            context.target_dir->set_attributes(name.c_str(), 0);
            Common::DropError(context.target_dir->take_error());   // deleting is what counts
            context.target_dir->delete_file(name.c_str());
            Common::DropError(context.target_dir->take_error());   // an old file that stays harms nothing
        }
    }
    context.old_containers.clear();
}

// Gives up only the context's share of the file; other holders of the shared pointer keep it open.
void CloseContainer(ActivationContext& context) { context.container.reset(); }

void RenameContainer(ActivationContext& context, const std::u16string& name) {
    context.target_dir->move(context.container_name.c_str(), name.c_str());
    // The stored name changes only after the move has succeeded, so on failure it still matches
    // the file on disk.
    if (context.target_dir->failed()) RaiseTargetFile(WZT_SITE(24));
    context.container_name = name;
}

}  // namespace LoaderActivator
