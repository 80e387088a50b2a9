// The GRUB stage record.
#include "os_inspection/grub_info.h"

#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_object.h"
#include "os_inspection/grub_stages.h"
#include "os_inspection/model.h"
#include "os_inspection/names.h"
#include "os_inspection/trace.h"

// Remembers how GRUB's boot stages were placed on a disk and repairs the links between them after
// the disk has changed. AddGrubInfo scans the MBR and then partition boot sectors, and Scan turns
// a stage 1 it can follow into an entry: a copy of the sectors behind the MBR, or the partition
// and path of a stage 2 file. RestoreGrubInfo picks the entries that match the disk or its origin,
// and Restore writes the sectors back or recomputes stage 1's pointer and stage 2's block list.
// Entries live in the object, so scan and restore need the same one.
#define WZT_SOURCE_ID 0x0A110501

namespace qzv {
namespace {

const char16_t* const kStage2Names[] = {u"grub/stage2", u"boot/grub/stage2", u"boot/stage2"};
constexpr uint64_t kMaxStage2Paragraphs = 0xFFFF;   // stage 2's size / 16 must fit in 16 bits
constexpr uint16_t kParagraphsPerSector = 0x20;

// File-system kinds whose boot sectors never hold a GRUB stage 1.
bool FileSystemWithoutStage1(int kind) {
    // Kinds outside this list, unknown ones included, stay candidates: their boot sector is read
    // and is_grub_stage1 decides.
    switch (kind) {
        case 7: case 8: case kFsNtfs: case kFsHpfs: case kFsFat16: case kFsFat32: case 14: case kFsLinuxSwap:
            return true;
        default:
            return false;
    }
}

// An entry has one of two shapes, and Restore tells them apart by whether stage15 is empty. A
// stage 2 entry keeps a path instead of sector numbers, because the sectors are looked up afresh
// at restore time.
struct grub_entry {
    std::unique_ptr<disk_identifier> disk;
    std::unique_ptr<partition_identifier> stage2Partition;   // null: a stage 1.5 entry
    std::u16string stage2Path;
    std::string stage15;                                     // the saved sectors 1..t-1
};

// Reads one 512-byte sector of a sector interface.
bool ReadSector(Fdisk::SimpleDisk& device, uint64_t sector, std::vector<uint8_t>& bytes) {
    bytes.assign(kGrubSectorSize, 0);
    return device.Read(sector, bytes.data(), 1).IsEmpty();
}

uint32_t SectorsPerTrack(const disk_info& disk) { return disk.GetGeometry().sector; }

// Stage 1.5 lives in sectors 1..t-1 only where nothing else does: on a plain
// MBR disk (a GPT disk keeps its header and array there, a dynamic disk
// its own records) whose partitions, extended container and EBRs all lie
// at sector t or beyond.
bool Stage15AreaIsFree(const disk_info& disk, Common::Layout::ByteView mbr, uint32_t sectorsPerTrack) {
    // The scheme is tested first because the entry loop below reads the sector as a plain MBR
    // partition table.
    if (disk.GetSchemeType() != 0) return false;
    const uint64_t areaEnd = sectorsPerTrack;   // sectors [1, t)
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        // Only the start matters: with 63 sectors per track, a partition at sector 63 passes and
        // one at sector 1 fails. Partitions of size 0 occupy nothing and are ignored.
        if (partition && partition->GetStart() < areaEnd && partition->GetSize() != 0) return false;
    }
    // The MBR's own entries: an extended container's first EBR is its start.
    for (uint32_t entry = 0; entry < 4; ++entry) {
        // The four 16-byte entries start at 0x1BE, so entry 2 is at 0x1DE, with its type at 0x1E2,
        // its start at 0x1E6 and its count at 0x1EA.
        const uint64_t at = 0x1BE + 16ull * entry;
        const auto type = mbr.U8(at + 4);
        const auto start = mbr.Le32At(at + 8);
        const auto count = mbr.Le32At(at + 12);
        // A field that cannot be read from the view counts as occupied, so doubt leads to no save
        // and no overwrite.
        if (!type || !start || !count) return false;
        if (*type != 0 && *count != 0 && *start < areaEnd) return false;
    }
    return true;
}

class grub_info_impl : public grub_info {
public:
    void AddGrubInfo(const computer_info& computer, const disk_info& disk) override;
    void RestoreGrubInfo(const computer_info& computer, const disk_info& disk) override;

private:
    void Scan(const computer_info& computer, const disk_info& disk, Fdisk::SimpleDisk& device, bool mbrPass);
    // Handles one matching entry; true when the walk goes on.
    bool Restore(const computer_info& computer, const disk_info& disk, const grub_entry& entry, bool inPlace);

    std::vector<grub_entry> entries_;
};

// The block list of stage 2: one run per contiguous stretch of its 512-byte
// blocks, the load segment advancing 0x20 paragraphs per block.
Common::Error BuildBlockList(const partition_info& partition, i_file& file, uint16_t segment,
                             std::vector<grub_run>& list) {
    list.clear();
    auto* sized = dynamic_cast<sized_file*>(&file);
    if (!sized) return Common::Error(WZT_SITE(1), Common::kErrorNotSupported);
    const uint64_t size = sized->size();
    if (file.failed()) return file.take_error();
    // A size of 1,048,575 bytes gives 0xFFFF paragraphs and still passes; one byte more gives
    // 0x10000 and is refused.
    if ((size >> 4) > kMaxStage2Paragraphs) return Common::Error(WZT_SITE(2), Common::kErrorNotSupported);
    uint16_t blockSegment = segment;
    // Each 512-byte block is located by itself, so a fragmented file yields several runs. A file
    // of 1300 bytes has blocks at offsets 0, 512 and 1024; with a start segment of 0x0800 they
    // load at 0x0800, 0x0820 and 0x0840. An empty file leaves the list empty, which both callers
    // reject.
    for (uint64_t offset = 0; offset < size; offset += kGrubSectorSize) {
        uint64_t sector = 0;
        Common::Error error = locate_open_file_sector(partition, file, offset, sector);
        if (!error.IsEmpty()) return error;
        // Runs hold 32-bit sector numbers, so a block beyond that range fails the whole list
        // instead of being cut short.
        if (sector > UINT32_MAX) return Common::Error(WZT_SITE(3), Common::kErrorNotSupported);
        append_block(list, uint32_t(sector), blockSegment);
        blockSegment = uint16_t(blockSegment + kParagraphsPerSector);
    }
    return Common::Error();
}

// The first 512 bytes of an open file.
bool ReadFileStart(i_file& file, std::vector<uint8_t>& bytes) {
    auto* seekable = dynamic_cast<raccess_file*>(&file);
    if (!seekable) return false;
    // Rewinding makes the result independent of where earlier use of the file left its position.
    seekable->seek_begin(0);
    if (file.failed()) return false;
    bytes.assign(kGrubSectorSize, 0);
    size_t have = 0;
    while (have < bytes.size()) {
        uint32_t got = 0;
        file.read(bytes.data() + have, uint32_t(bytes.size() - have), &got);
        // End of file before 512 bytes is a failure too, so a caller never sees a partly filled
        // sector.
        if (file.failed() || got == 0) return false;
        have += got;
    }
    return true;
}

void grub_info_impl::AddGrubInfo(const computer_info& computer, const disk_info& disk) {
    trace_scope scope("grub_info_impl::AddGrubInfo with %s, %s", describe_computer(computer).c_str(),
                      describe_disk(disk).c_str());
    // The MBR goes first, so its entry stands ahead of those from partitions. Restore walks
    // entries in this order and may stop at the first match.
    if (std::unique_ptr<Fdisk::SimpleDisk> device = disk.CreateSimpleDisk()) Scan(computer, disk, *device, true);
    std::unique_ptr<partition_iterator> it = disk.CreatePartitionIterator();
    for (; it && it->IsValid(); it->Next()) {
        std::unique_ptr<partition_info> partition = it->Get();
        if (!partition || FileSystemWithoutStage1(partition->GetFileSystemKind())) continue;
        if (std::unique_ptr<Fdisk::SimpleDisk> device = partition->CreateSimpleDisk())
            Scan(computer, disk, *device, false);
    }
}

void grub_info_impl::Scan(const computer_info& computer, const disk_info& disk, Fdisk::SimpleDisk& device,
                          bool mbrPass) {
    if (!check_sector_size(disk).IsEmpty()) return;   // logged once per disk there
    std::vector<uint8_t> sector;
    if (!ReadSector(device, 0, sector) || !is_grub_stage1(Common::Layout::ByteView(sector))) return;
    grub_stage1_fields stage1;
    if (!read_stage1_fields(Common::Layout::ByteView(sector), stage1)) return;
    uint8_t drive = stage1.bootDrive;
    // This value names no fixed drive. In the MBR it is taken as the sign of a stage 1.5 in the
    // following sectors; in a partition's boot sector the scan goes on as if the first hard disk
    // were named.
    if (drive == kBootDriveOfBios) {
        if (mbrPass) {
            const uint32_t track = SectorsPerTrack(disk);
            // With one sector per track or none there is no room behind the MBR, and nothing is
            // recorded.
            if (track > 1) {
                qzv_trace_printf("Stage 1.5 detected");
                if (!Stage15AreaIsFree(disk, Common::Layout::ByteView(sector), track)) {
                    qzv_trace_printf("Stage 1.5 area holds partition records, not saved");
                    return;
                }
                // For 63 sectors per track this saves sectors 1 to 62, which is 62 * 512 = 31744
                // bytes.
                std::string saved(size_t(track - 1) * kGrubSectorSize, '\0');
                if (device.Read(1, &saved[0], track - 1).IsEmpty()) {
                    grub_entry entry;
                    entry.disk = disk.GetIdentifier();
                    entry.stage15 = std::move(saved);
                    if (entry.disk) entries_.push_back(std::move(entry));
                }
            }
            return;
        }
        drive = kFirstHardDisk;
    }
    qzv_trace_printf("Stage 2 BIOS disk is %d", int(drive));
    // Only hard disk numbers are followed, 0x80 to 0x8F, so at most 16 disks can be named.
    if (drive < 0x80 || drive > 0x8F) return;

    std::unique_ptr<disk_info> stage2Disk;
    if (drive == kFirstHardDisk) {
        // The first hard disk is taken to be the disk being scanned; any other number is looked up
        // among the disks of its computer.
        stage2Disk = disk.Clone();
    } else {
        std::unique_ptr<computer_info> owner = disk.GetComputer();
        if (!owner) return;
        std::unique_ptr<pit_identifier> pit = disk.GetPitIdentifier();
        stage2Disk = owner->FindDiskByBiosNumber(drive, pit.get());
    }
    if (!stage2Disk) return;

    const uint32_t stage2Sector = stage1.stage2Sector;
    qzv_trace_printf("Stage 2 sector is %u", unsigned(stage2Sector));
    std::unique_ptr<partition_info> partition = stage2Disk->FindPartitionAt(stage2Sector);
    if (!partition) {
        qzv_trace_printf("Stage 2 partition not defined");
        return;
    }
    qzv_trace_printf("Stage 2 %s", describe_partition(*partition).c_str());
    std::unique_ptr<rio_dir> root = partition->GetRootDirectory();
    if (!root) {
        qzv_trace_printf("Stage 2 root folder not mounted");
        return;
    }
    const char16_t* name = nullptr;
    for (const char16_t* candidate : kStage2Names) {
        uint64_t located = 0;
        // Stage 1 stores only a sector number, so the name is found by trial: the candidate whose
        // first byte lies exactly on that sector wins. A candidate that cannot be located just
        // passes the turn to the next.
        const Common::Error error = locate_file_sector(*partition, *root, candidate, 0, located);
        if (error.IsEmpty() && located == stage2Sector) {
            name = candidate;
            break;
        }
    }
    if (!name) {
        qzv_trace_printf("Stage 2 file name not defined");
        return;
    }
    qzv_trace_printf("Stage 2 file name is %s", narrow(name).c_str());
    std::unique_ptr<i_file> file(root->open_file(name, true));
    if (!file) {
        qzv_trace_printf("Unable to open Stage 2 file");
        return;
    }
    std::vector<grub_run> list;
    const Common::Error built = BuildBlockList(*partition, *file, stage1.stage2Segment, list);
    if (!built.IsEmpty() || list.empty()) {
        qzv_trace_printf("Unable to get Stage 2 location");
        return;
    }
    // Stage 1 points at the first sector itself, and the list kept inside that sector covers only
    // the blocks after it. The computed list must lose its head before the two can be compared.
    drop_first_sector(list);
    std::vector<uint8_t> first;
    if (!ReadFileStart(*file, first)) {
        qzv_trace_printf("Unable to read first sector of Stage 2");
        return;
    }
    // An entry is recorded only if the list on disk agrees with the file's present location.
    // Otherwise a later restore would rewrite a stage 2 that this code did not understand.
    switch (check_block_list(Common::Layout::ByteView(first), list)) {
        case block_list_check::kTooBig: qzv_trace_printf("Stage2 too big"); return;
        case block_list_check::kDiffers:
            qzv_trace_printf("Data in stage2 first sector doesn't match with actual stage2 location");
            return;
        case block_list_check::kMatches: break;
    }
    qzv_trace_printf("Stage 2 file is valid");
    grub_entry entry;
    entry.disk = disk.GetIdentifier();
    entry.stage2Partition = partition->GetIdentifier();
    entry.stage2Path = name;
    // Without both identifiers the entry could not be matched again at restore time, so it is
    // dropped.
    if (!entry.disk || !entry.stage2Partition) return;
    entries_.push_back(std::move(entry));
    qzv_trace_printf("Stage 2 info saved successfully");
}

void grub_info_impl::RestoreGrubInfo(const computer_info& computer, const disk_info& disk) {
    if (disk.GetSectorSize() != kInspectionSectorSize) return;
    std::unique_ptr<disk_identifier> key = disk.GetOriginIdentifier();
    // A disk without an origin identifier is treated as restored in place and matched by its own
    // identifier. With an origin, it is a copy and the entries are matched against the disk it
    // came from.
    const bool inPlace = !key;
    if (!key) key = disk.GetIdentifier();
    if (!key) return;
    for (const grub_entry& entry : entries_) {
        if (!entry.disk || !key->IsEqual(*entry.disk)) continue;
        // False from Restore ends the walk for this disk, so the remaining entries are not tried.
        if (!Restore(computer, disk, entry, inPlace)) return;
    }
}

bool grub_info_impl::Restore(const computer_info& computer, const disk_info& disk, const grub_entry& entry,
                             bool inPlace) {
    trace_scope scope("grub_info_impl::RestoreGrubInfo with %s, %s", describe_computer(computer).c_str(),
                      describe_disk(disk).c_str());
    if (!entry.stage15.empty()) {
        qzv_trace_printf("Stage 1.5 data found");
        const uint32_t track = SectorsPerTrack(disk);
        if (track < 2) return false;
        uint64_t sectors = entry.stage15.size() / kGrubSectorSize;
        // The disk may now have a shorter track. With 62 saved sectors and 32 sectors per track,
        // only the first 31 are used, which keeps the write below sector 32.
        if (track - 1 < sectors) sectors = track - 1;
        const std::string saved = entry.stage15.substr(0, size_t(sectors) * kGrubSectorSize);
        // Only while the MBR still starts the same GRUB and nothing else has
        // come to live behind it: another layout (a GPT header and array, an
        // EBR, a partition moved to the front) must not be overwritten.
        std::vector<uint8_t> mbr(kGrubSectorSize);
        if (!disk.Io(kRead, 0, mbr.data(), 1).IsEmpty()) return false;
        grub_stage1_fields stage1{};
        if (!is_grub_stage1(Common::Layout::ByteView(mbr)) ||
            !read_stage1_fields(Common::Layout::ByteView(mbr), stage1) || stage1.bootDrive != kBootDriveOfBios) {
            qzv_trace_printf("MBR no longer holds the stage 1 of stage 1.5, not restored");
            return false;
        }
        if (!Stage15AreaIsFree(disk, Common::Layout::ByteView(mbr), track)) {
            qzv_trace_printf("Stage 1.5 area holds partition records, not restored");
            return false;
        }
        std::string current(saved.size(), '\0');
        // The present content is read first so that an unchanged area is not written again.
        if (disk.Io(kRead, 1, &current[0], sectors).IsEmpty()) {
            if (current != saved) {
                qzv_trace_printf("Stage 1.5 data changed");
                if (disk.Io(kWrite, 1, const_cast<char*>(saved.data()), sectors).IsEmpty())
                    qzv_trace_printf("%d sectors writed success", int(sectors));
            }
            qzv_trace_printf("Stage 1.5 data restored success");
        }
        // A stage 1.5 entry ends the walk whatever its outcome.
        return false;
    }
    if (!entry.stage2Partition) return false;
    qzv_trace_printf("Stage 2 data found");

    std::unique_ptr<partition_info> stage2;
    if (inPlace) {
        // In place, the partition still answers to its saved identifier. On a copied disk it has
        // to be found through its origin, which may give several matches.
        stage2 = find_partition_on_computer(computer, *entry.stage2Partition);
    } else {
        std::vector<std::unique_ptr<partition_info>> copies =
            find_partitions_by_origin_on_computer(computer, *entry.stage2Partition);
        // A single copy is accepted on whichever disk it lies. Among several, only one on the disk
        // being restored will do, and without it stage2 stays null and the restore stops.
        if (copies.size() == 1) {
            stage2 = std::move(copies.front());
        } else {
            for (auto& copy : copies) {
                std::unique_ptr<disk_info> home = copy->GetDisk();
                if (home && same_disk(*home, disk)) stage2 = std::move(copy);
            }
        }
    }
    if (!stage2) return false;
    qzv_trace_printf("Stage 2 %s", describe_partition(*stage2).c_str());

    // Where stage 1 lives now: the MBR, or the stage 2 partition's boot sector.
    std::vector<uint8_t> stage1Sector(kGrubSectorSize);
    if (!disk.Io(kRead, 0, stage1Sector.data(), 1).IsEmpty()) return false;
    // The answer is kept because the changed sector must go back to the place it was read from.
    // The partition's boot sector reuses the same buffer.
    bool inMbr = is_grub_stage1(Common::Layout::ByteView(stage1Sector));
    if (!inMbr) {
        if (!stage2->Io(kRead, 0, stage1Sector.data(), 1).IsEmpty() ||
            !is_grub_stage1(Common::Layout::ByteView(stage1Sector)))
            return true;   // no stage 1 in either place: the next entry
    }
    grub_stage1_fields stage1;
    if (!read_stage1_fields(Common::Layout::ByteView(stage1Sector), stage1)) return false;
    bool modified = false;

    std::unique_ptr<disk_info> stage2Disk = stage2->GetDisk();
    if (!stage2Disk) return false;
    const uint8_t oldDrive = stage1.bootDrive;
    if (same_disk(*stage2Disk, disk)) {
        // Stage 2 is on the same disk, so a number naming another drive is replaced by the first
        // hard disk. The value that leaves the choice to the BIOS is kept.
        if (oldDrive != kFirstHardDisk && oldDrive != kBootDriveOfBios) stage1.bootDrive = kFirstHardDisk;
    } else {
        // With stage 2 on another disk, stage 1 needs that disk's BIOS number. This is worked out
        // only when the disk being restored is itself the first one.
        if (disk.GetBiosNumber() != kFirstHardDisk) return false;
        const uint8_t now = stage2Disk->GetBiosNumber();
        if (oldDrive != now) stage1.bootDrive = now;
    }
    if (stage1.bootDrive != oldDrive) {
        qzv_trace_printf("Stage 2 disk BIOS num changed from %d to %d", int(oldDrive), int(stage1.bootDrive));
        modified = true;
    }

    std::unique_ptr<rio_dir> root = stage2->GetRootDirectory();
    if (!root) {
        qzv_trace_printf("Stage 2 root folder not mounted");
        return false;
    }
    std::unique_ptr<i_file> file(root->open_file(entry.stage2Path.c_str(), true));
    if (!file) {
        qzv_trace_printf("Unable to open stage2 file %s\n", narrow(entry.stage2Path).c_str());
        return false;
    }
    std::vector<grub_run> list;
    const Common::Error built = BuildBlockList(*stage2, *file, stage1.stage2Segment, list);
    if (!built.IsEmpty() || list.empty()) {
        qzv_trace_printf("Unable to get Stage 2 location");
        return false;
    }
    // This comparison needs the full list, so it comes before drop_first_sector removes the head
    // that stage 1 points to.
    if (list.front().firstSector != stage1.stage2Sector) {
        qzv_trace_printf("Stage 2 first sector sector changed from %u to %u", unsigned(stage1.stage2Sector.Get()),
                         unsigned(list.front().firstSector));
        stage1.stage2Sector = list.front().firstSector;
        modified = true;
    }
    if (modified) {
        write_stage1_fields(Common::Layout::MutableByteView(stage1Sector), stage1);
        const Common::Error written = inMbr ? disk.Io(kWrite, 0, stage1Sector.data(), 1)
                                            : stage2->Io(kWrite, 0, stage1Sector.data(), 1);
        if (written.IsEmpty()) qzv_trace_printf("Stage1 updated successfully");
    }

    drop_first_sector(list);
    const uint64_t stage2Start = stage2->GetStart();
    const uint32_t firstSector = stage1.stage2Sector;
    if (firstSector < stage2Start) return false;
    // List and stage 1 count sectors from the start of the disk, but partition I/O counts from the
    // partition. Sector 2111 in a partition starting at 2048 becomes 63; the test above keeps the
    // subtraction from wrapping.
    const uint64_t relative = firstSector - stage2Start;
    std::vector<uint8_t> sector(kGrubSectorSize);
    if (!stage2->Io(kRead, relative, sector.data(), 1).IsEmpty()) return false;
    const uint32_t slots = free_block_list_slots(Common::Layout::ByteView(sector));
    // The list has a fixed room inside the sector. A file restored in more pieces than there are
    // slots cannot be described, and the sector is left as it was.
    if (list.size() > slots) {
        qzv_trace_printf("Stage2 become too fragmented after restore");
        return false;
    }
    // The edit is made on a copy, so comparing it with the sector as read shows whether a write is
    // needed.
    std::vector<uint8_t> updated = sector;
    if (!write_block_list(Common::Layout::MutableByteView(updated), list, slots)) return false;
    if (updated == sector) {
        qzv_trace_printf("Stage 2 doesn't need to be updated");
    } else if (stage2->Io(kWrite, relative, updated.data(), 1).IsEmpty()) {
        qzv_trace_printf("Stage 2 (sector %u) updated successfully", unsigned(firstSector));
    } else {
        qzv_trace_printf("Failed to update sector %u", unsigned(firstSector));
    }
    // Reaching this point lets the walk go on, because the same disk may have further stage 2
    // entries.
    return true;
}

}  // namespace

std::unique_ptr<grub_info> create_grub_info() { return std::make_unique<grub_info_impl>(); }

}  // namespace qzv
