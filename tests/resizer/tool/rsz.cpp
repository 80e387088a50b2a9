// rsz: the resizer core on image files, for the script tests (not part of
// the product).
//
//   rsz COMMAND [options] PLACE [PLACE]
//
// A PLACE is IMAGE[%SECTORSIZE][:START[:LENGTH]] (sectors; the length
// defaults to the rest of the image) or IMAGE[%SECTORSIZE]@N (primary
// partition N of the image's MBR).  An image named twice is one disk.
//
//   query  [--full|--quick|--locked] [--kinds MASK] [--hint KIND] PLACE
//   query  --snapshot [--changes FILE] PLACE
//                           reads through a volume snapshot that announces the
//                           sectors listed in FILE (one number a line) as changing
//   layout --kind K [--minimize] [--block-size N] [SOURCE] PLACE
//                           the layout of a new volume over PLACE, or of SOURCE
//                           copied onto PLACE (SOURCE read in full first)
//   format --kind K PLACE
//   resize [--kind K] [--record-kind K] [--block-size N] [--minimize] [--label L] [--new-id] [--no-fit]
//          [--ext-start S] [--keep-geometry] [--follow SECTOR] [--cancel-after N] [--fail-write SECTOR]
//          SOURCE TARGET
//                           without --kind the target is of the kind detected on
//                           SOURCE (detected_kind=; 0, nothing recognised: a raw copy)
//   Every command that writes: [--fail-write-number N] fails the N-th write request (counted
//          over all images from 1; nothing of it is written), [--fail-writes-from N] fails the
//          N-th write request and every request after it, flushes included (the disk stops taking
//          writes, as at a power cut), [--tear-write N:K] writes only the first K sectors of the
//          N-th request (all of a shorter one), fails it and every request after it (a cut inside
//          the request),
//          [--list-writes] prints each write
//          request as write=N:IMAGE:FIRST:COUNT and each flush as flush=IMAGE, [--fail-flush]
//          fails every flush; [--list-reads] prints each read request as read=IMAGE:FIRST:COUNT,
//          [--fail-reads-of S] fails every read request that covers sector S of an image.
//   Without --kinds (and without --hint) the detection tries every registered kind.
//   Every line the engine logs is printed as log=TEXT.
//   ext layouts (format and resize): [--fs-options BITS --fs-options-mask BITS] (feature-word bits
//          the target sets or clears where the mask has them) [--bytes-per-inode N]
//   FAT layouts (format and resize): [--reserved N] [--fats N] [--root-size SECTORS] [--large-clusters]
//          [--small-fat32] [--strict] [--alignment SECTORS] [--mark-dirty]
//   NTFS layouts: [--mark-dirty] [--record-floor SECTORS] (the smallest record and index block)
//   label  --label L PLACE
//   bitmap [--exclude-pagefiles] [--filter FILE] [--store FILE] [--details] PLACE
//                           used-block count of the processor's bitmap (without
//                           the page and hibernation files of the root; of the
//                           records the selection in FILE keeps), an NTFS
//                           volume's cluster demand (demandN=), with a store
//                           the bitmap written to it (as select writes its choice),
//                           and with --details its runs
//   chunks --chunk BYTES [--store FILE] PLACE
//                           the chunks' runs; with a store, the chunks of a
//                           processor that supplies their content are saved
//                           to FILE (by first sector, each cut to its length)
//                           [--table FILE --chosen FILE]: only the files the
//                           table chooses (see select), the choice written to FILE
//   restore --store FILE [--kind K] [--block-size N] [--filter FILE] TARGET
//                           copies the volume saved in FILE onto TARGET, read
//                           in the alternate mode from the store (with the
//                           choice the save was made with)
//   remap  PLACE            the processor's remap table (its blocks as block= lines)
//   replay [--commit] PLACE reads the file system through its replay disk (--commit: then
//                           writes the journal's copies home); a Reiser4
//                           volume replays its journal in place instead (the
//                           final step of a move or copy)
//   blockmaps --store FILE [--table FILE [--otherwise ANSWER]] PLACE
//                           compares the volume with the save kept in FILE (none
//                           when it does not exist), prints the unchanged blocks
//                           as runs and writes this volume's map and digests to FILE
//                           (with a table: of the files chosen as walk says)
//   finalize [--filter FILE] PLACE
//                           detects the file system and finishes its pending work (a journal replay;
//                           with a selection, the FAT entries and chains it leaves out are deleted)
//   apply-filter --filter FILE PLACE
//                           finalize of a copy made under the selection in FILE: an
//                           NTFS copy loses the files the selection left out
//   select --table FILE --store FILE [--describe] PLACE
//                           asks about every file as the table says (lines "ANSWER /PATH", answer
//                           0 take, 1 take and ask inside, 2 take all below, 3 leave out, 4 look
//                           inside; unlisted paths are taken) and writes the chosen first blocks to
//                           the store (bit count, 32-bit little-endian, then the bitmap's bytes)
//   resize ... --filter FILE copies only what the selection in FILE chose
//   walk --table FILE [--store FILE] [--details] [--otherwise ANSWER] PLACE
//                           an ext file system's directory walk asking as the table says (--details:
//                           what the callback sees of each file; --otherwise: the answer for unlisted
//                           paths, 0 by default); prints the chosen inode numbers and the runs of
//                           used blocks of a copy, and writes the chosen inodes to the store
//   merge --folder NAME [--kind K] [--layout] [layout options] FIRST SECOND TARGET
//                           writes onto TARGET the first volume with the whole
//                           second volume as folder NAME of its root (--layout:
//                           only the merged layout, from the volumes' records)
//
// Output: key=value lines (id= is the volume id in hex); "error=..." and exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../plain_snapshot.h"
#include "common/convert.h"
#include "common/log_text.h"
#include "fdisk/error_simulation.h"
#include "fdisk/snapshot_volume.h"
#include "fdisk/simple_disk.h"
#include "resizer/chunks.h"
#include "resizer/fat/fat_processor.h"
#include "resizer/swap/linux_swap.h"
#include "resizer/remap_disk.h"
#include "resizer/ext/ext.h"
#include "resizer/jfs/jfs.h"
#include "resizer/nofs/nofs.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/reiserfs/reiserfs.h"
#include "resizer/request.h"
#include "resizer/xfs/xfs.h"
#include "support/file_bytes.h"

namespace {

// The answers of `select`, by path.
class TableChooser : public resizer::FileCallback {
public:
    explicit TableChooser(std::map<std::string, uint32_t> answers, bool details = false,
                          uint32_t otherwise = resizer::kTakeFile, bool describe = false)
        : answers_(std::move(answers)), details_(details), otherwise_(otherwise), describe_(describe) {}
    uint32_t ChooseFile(resizer::BackupFileInfo* file) override {
        std::string path;
        const char16_t* wide = file->GetPath();
        (void)Common::Utf16ToUtf8(path, wide, std::char_traits<char16_t>::length(wide));
        std::printf("asked=%s\n", path.c_str());
        if (details_) {
            // What the callback sees of the file, on one line.
            std::string name;
            const char16_t* own = file->name();
            (void)Common::Utf16ToUtf8(name, own, std::char_traits<char16_t>::length(own));
            std::printf("info=%s name=%s kind=%u id=%llu size=%llu allocated=%llu mode=0%o uid=%u gid=%u links=%u "
                        "mtime=%lld ctime=%lld atime=%lld major=%u minor=%u hidden=%d value=%u\n",
                        path.c_str(), name.c_str(), file->kind(), (unsigned long long)file->file_index(),
                        (unsigned long long)file->size(), (unsigned long long)file->allocated_size(), file->mode(),
                        file->user_id(), file->group_id(), file->link_count(), (long long)file->write_time(),
                        (long long)file->change_time(), (long long)file->access_time(), file->device_major(),
                        file->device_minor(), file->is_hidden() ? 1 : 0, file->GetCallbackValue());
        }
        if (describe_) {
            // What the adapter answers: kind, links, short name, size.
            std::string shortName;
            if (const char16_t* wide = file->short_name())
                (void)Common::Utf16ToUtf8(shortName, wide, std::char_traits<char16_t>::length(wide));
            std::printf("described=%s|%u|%u|%s|%llu\n", path.c_str(), file->kind(), file->link_count(),
                        shortName.c_str(), (unsigned long long)file->size());
        }
        auto it = answers_.find(path);
        return it == answers_.end() ? otherwise_ : it->second;
    }

private:
    std::map<std::string, uint32_t> answers_;
    bool details_;
    uint32_t otherwise_;
    bool describe_;
};

[[noreturn]] void Fail(const std::string& message);

// A table of answers: lines "ANSWER /PATH".
std::map<std::string, uint32_t> ReadTable(const std::string& path) {
    std::map<std::string, uint32_t> answers;
    std::ifstream lines(path);
    if (!lines) Fail("cannot read " + path);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (line.empty() || space == std::string::npos) continue;
        answers[line.substr(space + 1)] = uint32_t(std::strtoul(line.substr(0, space).c_str(), nullptr, 0));
    }
    return answers;
}

// A resize or copy (with `extra` request flags), ruled by a selection when
// one is given.
Common::Error RunCopy(uint32_t extra, resizer::OperationParameters& params, resizer::PartitionInfo& source,
                      resizer::PartitionInfo& target, uint8_t* partly, resizer::Bitmap* filter) {
    *partly = 0;
    resizer::ResizeRequest request;
    request.flags = 0x518 | extra | (filter ? resizer::kReqFileFilter : 0);
    request.params = &params;
    request.source = &source;
    request.destination = &target;
    request.partlyWritten = partly;
    request.filterOrBlocks = filter;
    return resizer::RunRequest(request);
}

// A bitmap saved as its bit count (32-bit little-endian) and its bytes.
bool LoadBitmap(const std::string& path, resizer::Bitmap& bits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> bytes = Testing::ReadRest<std::vector<uint8_t>>(in);
    if (bytes.size() < 4) return false;
    const uint32_t count = resizer::GetLe32(bytes.data());
    const size_t size = resizer::Bitmap::WordBytes(count);
    if (bytes.size() < 4 + size) return false;
    bits.Resize(count);
    if (size) std::memcpy(bits.Data(), bytes.data() + 4, size);
    return true;
}

bool SaveBitmap(const std::string& path, const resizer::Bitmap& bits) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    uint8_t count[4];
    resizer::PutLe32(count, bits.Bits());
    out.write(reinterpret_cast<const char*>(count), 4);
    if (bits.Bits())
        out.write(reinterpret_cast<const char*>(bits.Data()), std::streamsize(resizer::Bitmap::WordBytes(bits.Bits())));
    return bool(out);
}

// Counts transfers and sets the cancel byte after the n-th; numbers the
// write requests of all images in one sequence (listing them, failing the
// chosen one without writing anything) and can fail the flush.
class CancellingDisk : public Fdisk::SimpleDisk {
public:
    explicit CancellingDisk(Fdisk::SimpleDisk* inner) : inner_(inner) {}
    uint32_t GetSectorSize() const override { return inner_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        Common::Error error;
        if (op == Fdisk::kIoWrite) {
            const uint64_t number = ++writeRequests;
            if (listWrites) std::printf("write=%llu:%s:%llu:%llu\n", (unsigned long long)number, name.c_str(),
                                        (unsigned long long)sector, (unsigned long long)count);
            if (number == failWriteNumber)
                error = Common::Error(3, 0, Common::kErrorWriteFailed, "simulated failure of this write");
            if (number == tearWrite && !stopped) {
                // A power cut in the middle of the request (or, where it is
                // no longer, right after it lands): its first sectors land,
                // nothing after them does.
                const uint64_t landed = std::min<uint64_t>(count, tearSectors);
                if (landed) (void)inner_->Io(op, sector, buffer, landed);
                stopped = true;
                return Common::Error(3, 0, Common::kErrorWriteFailed, "simulated stop inside this write");
            }
            if (failWritesFrom && number >= failWritesFrom) {
                stopped = true;
                error = Common::Error(3, 0, Common::kErrorWriteFailed, "simulated stop of the disk's writes");
            }
        } else if (op == Fdisk::kIoRead) {
            if (listReads) std::printf("read=%s:%llu:%llu\n", name.c_str(), (unsigned long long)sector,
                                       (unsigned long long)count);
            if (failReadsOf && sector <= failReadsOf - 1 && failReadsOf - 1 - sector < count)
                error = Common::Error(5, 0, Common::kErrorReadFailed, "simulated failure of this read");
        } else if (op == Fdisk::kIoFlush) {
            ++flushes;
            if (listWrites) std::printf("flush=%s\n", name.c_str());
            if (failFlush) error = Common::Error(4, 0, Common::kErrorWriteFailed, "simulated failure of the flush");
            if (stopped) error = Common::Error(4, 0, Common::kErrorWriteFailed, "simulated stop of the disk's writes");
        }
        if (error.IsEmpty()) error = inner_->Io(op, sector, buffer, count);
        if (cancelAfter && ++transfers >= cancelAfter) cancel = 1;
        return error;
    }
    Fdisk::SimpleDisk* inner_;
    std::string name;
    uint64_t cancelAfter = 0;
    uint64_t transfers = 0;
    uint8_t cancel = 0;
    static inline uint64_t writeRequests = 0;
    static inline uint64_t failWriteNumber = 0;
    static inline uint64_t failWritesFrom = 0;
    // 1 + the sector whose reads fail (0: none).
    static inline uint64_t failReadsOf = 0;
    static inline uint64_t tearWrite = 0;
    static inline uint64_t tearSectors = 0;
    static inline bool stopped = false;
    static inline bool listWrites = false;
    static inline bool listReads = false;
    static inline bool failFlush = false;
    static inline uint64_t flushes = 0;
};

// The chunk store file: the unit bytes (32-bit), the volume's sector count
// (64-bit), then per chunk its key (64-bit), its length (32-bit) and its
// bytes; little-endian.
class StoreDisk : public Fdisk::SimpleDisk, public resizer::ChunkStore {
public:
    bool Load(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        uint8_t head[12];
        if (!in.read(reinterpret_cast<char*>(head), 12)) return false;
        unit_ = resizer::GetLe32(head);
        sectors_ = resizer::GetLe64(head + 4);
        for (uint8_t record[12]; in.read(reinterpret_cast<char*>(record), 12);) {
            std::vector<uint8_t>& bytes = chunks_[resizer::GetLe64(record)];
            bytes.resize(resizer::GetLe32(record + 8));
            if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) return false;
        }
        return unit_ != 0 && sectors_ != 0;
    }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::DefaultGeometry(sectors_); }
    Common::Error Io(uint32_t, uint64_t, void*, uint64_t) override {
        return Common::Error(1, 0, 0x70003, "a chunk store is read by chunks");
    }
    uint32_t UnitBytes() const override { return unit_; }
    Common::Error ReadUnit(uint64_t key, uint32_t offset, uint32_t bytes, void* buffer) override {
        auto found = chunks_.find(key);
        if (found == chunks_.end()) return Common::Error(2, 0, 0x70003, "no chunk under that key");
        uint8_t* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, bytes);
        if (offset < found->second.size())
            std::memcpy(out, found->second.data() + offset, std::min<size_t>(bytes, found->second.size() - offset));
        return Common::Error();
    }

private:
    uint32_t unit_ = 0;
    uint64_t sectors_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> chunks_;
};

struct Image {
    std::unique_ptr<Fdisk::ImageDisk> file;
    std::unique_ptr<Fdisk::ErrorSimulation::SimpleDiskErrorMapper> faults;
    std::unique_ptr<CancellingDisk> top;
};

std::map<std::string, Image> g_images;
uint64_t g_cancelAfter = 0;
uint64_t g_failWrite = ~uint64_t(0);

std::string Utf8(const char16_t* text) {
    std::string out;
    (void)Common::Utf16ToUtf8(out, text, 256);
    return out;
}

[[noreturn]] void Fail(const std::string& message) {
    std::printf("error=%s\n", message.c_str());
    std::exit(1);
}

void PrintError(const Common::Error& error) {
    std::printf("code=0x%X\nerror=%s\n", error.GetCode(), Utf8(error.GetText().c_str()).c_str());
    Common::Error cause = error.GetCause();
    if (!cause.IsEmpty()) std::printf("cause=%s\n", Utf8(cause.GetText().c_str()).c_str());
}

Fdisk::SimpleDisk* OpenImage(const std::string& path, uint32_t sectorSize, bool write) {
    auto found = g_images.find(path);
    if (found != g_images.end()) return found->second.top.get();
    Image image;
    image.file = std::make_unique<Fdisk::ImageDisk>();
    Common::Error error = image.file->Open(path, !write, sectorSize);
    if (!error.IsEmpty()) Fail("cannot open " + path);
    image.file->SetGeometry(Fdisk::DefaultGeometry(image.file->GetLastSector() + 1));
    image.faults = std::make_unique<Fdisk::ErrorSimulation::SimpleDiskErrorMapper>(image.file.get());
    if (g_failWrite != ~uint64_t(0))
        image.faults->AddRegion(Fdisk::kIoWrite, g_failWrite, 1,
                                std::make_shared<Fdisk::ErrorSimulation::AbortedErrorDescription>());
    image.top = std::make_unique<CancellingDisk>(image.faults.get());
    image.top->cancelAfter = g_cancelAfter;
    image.top->name = path;
    Fdisk::SimpleDisk* disk = image.top.get();
    g_images[path] = std::move(image);
    return disk;
}

resizer::PartitionInfo Place(const std::string& where, bool write) {
    std::string path = where, rest;
    size_t at = where.find_first_of(":@");
    if (at != std::string::npos) {
        path = where.substr(0, at);
        rest = where.substr(at);
    }
    uint32_t sectorSize = 512;
    size_t percent = path.find('%');
    if (percent != std::string::npos) {
        sectorSize = uint32_t(std::strtoul(path.c_str() + percent + 1, nullptr, 0));
        path = path.substr(0, percent);
    }
    resizer::PartitionInfo info;
    info.disk = OpenImage(path, sectorSize, write);
    info.sectorSize = sectorSize;
    uint64_t total = info.disk->GetLastSector() + 1;
    if (!rest.empty() && rest[0] == '@') {
        int n = std::atoi(rest.c_str() + 1);
        std::vector<uint8_t> mbr(sectorSize);
        if (n < 1 || n > 4 || !info.disk->Read(0, mbr.data(), 1).IsEmpty()) Fail("no partition " + rest);
        const uint8_t* entry = mbr.data() + 446 + 16 * (n - 1);
        info.startSector = resizer::GetLe32(entry + 8);
        info.sectorCount = resizer::GetLe32(entry + 12);
    } else if (!rest.empty()) {
        char* end = nullptr;
        info.startSector = std::strtoull(rest.c_str() + 1, &end, 0);
        info.sectorCount = *end == ':' ? std::strtoull(end + 1, nullptr, 0) : total - info.startSector;
    } else {
        info.sectorCount = total;
    }
    info.fsSectors = info.sectorCount;
    info.sectorsPerBlock = 1;
    info.blockCount = info.sectorCount;
    return info;
}

void PrintRecord(const resizer::PartitionInfo& info) {
    std::printf("kind=%u\nstart=%llu\nsectors=%llu\nsector_size=%u\nfs_sectors=%llu\nsectors_per_block=%u\n"
                "blocks=%llu\nfree_blocks=%llu\ncomplete=%u\nminimum_sectors=%llu\nlabel=%s\n",
                info.kind, (unsigned long long)info.startSector, (unsigned long long)info.sectorCount,
                info.sectorSize, (unsigned long long)info.fsSectors, info.sectorsPerBlock,
                (unsigned long long)info.blockCount, (unsigned long long)info.freeBlocks, info.complete,
                (unsigned long long)info.minimumSectors, Utf8(info.volumeLabel).c_str());
    std::printf("files=%llu\ndirectories=%llu\nfile_bytes=%llu\n", (unsigned long long)info.filesCount,
                (unsigned long long)info.directoriesCount, (unsigned long long)info.totalFileBytes);
    std::printf("condition=0x%x\n", info.conditionFlags);
    std::printf("id=");
    for (uint8_t b : info.volumeId) std::printf("%02x", b);
    std::printf("\n");
    for (int i = 0; i < 2; ++i)
        if (info.trackedSectors[i]) std::printf("tracked%d=%llu\n", i, (unsigned long long)info.trackedSectors[i]);
    if (info.kind >= 4 && info.kind <= 6)
        std::printf("fs_options=0x%x\ninode_size=%u\ninodes=%llu\nfree_inodes=%llu\nused_data_blocks=%llu\n"
                    "journal_size=%llu\n",
                    info.fsOptions, info.inodeSize, (unsigned long long)info.inodeCount,
                    (unsigned long long)info.freeInodeCount, (unsigned long long)info.kindValues[7],
                    (unsigned long long)info.kindValues[6]);
    if (info.kind == 2) {
        // The ReiserFS walk's counts of the objects besides files and directories.
        static const char* const counters[6] = {"extra_hard_links", "symlinks", "block_devices",
                                                "char_devices",     "sockets",  "fifos"};
        for (int i = 0; i < 6; ++i) std::printf("%s=%llu\n", counters[i], (unsigned long long)info.kindValues[i]);
        std::printf("journal_size=%llu\n", (unsigned long long)info.kindValues[6]);
    }
    if (info.kind == resizer::kReiser4Kind || info.kind == resizer::kXfsKind)
        std::printf("fs_options=0x%x\njournal_size=%llu\n", info.fsOptions, (unsigned long long)info.kindValues[6]);
    if (info.kind == resizer::NTFSProcessor::kKind) {
        std::printf("record_bytes=%u\nrecords=%llu\nfree_records=%llu\nextra_names=%llu\nlog_clusters=%llu\n"
                    "boot_sectors=%u\nbad_blocks=%llu\nmid_backup_boot=%u\n",
                    info.inodeSize, (unsigned long long)info.inodeCount, (unsigned long long)info.freeInodeCount,
                    (unsigned long long)info.kindValues[0], (unsigned long long)info.kindValues[1],
                    info.reservedSectors, (unsigned long long)info.badBlockCount,
                    info.kindData[resizer::NTFSProcessor::kMidBackupBootOffset]);
        for (int i = 0; i < 8; ++i)
            std::printf("demand%d=%llu\n", i, (unsigned long long)resizer::GetLe64(info.kindData + 8 * i));
    }
    if (info.kind == resizer::kJfsKind) {
        static const char* const counters[8] = {"regular_files", "directories_checked", "link_total", "symlinks",
                                                "block_devices", "char_devices", "sockets", "fifos"};
        std::printf("inode_size=%u\ninodes=%llu\nfree_inodes=%llu\n", info.inodeSize,
                    (unsigned long long)info.inodeCount, (unsigned long long)info.freeInodeCount);
        for (int i = 0; i < 8; ++i) std::printf("%s=%llu\n", counters[i], (unsigned long long)info.kindValues[i]);
        std::printf("journal_blocks=%llu\ndata_blocks=%llu\ndirectory_pages=%llu\n",
                    (unsigned long long)resizer::GetLe64(info.kindData + 8),
                    (unsigned long long)resizer::GetLe64(info.kindData + 16),
                    (unsigned long long)resizer::GetLe64(info.kindData + 24));
    }
}

// The runs of set bits, as run=FIRST-LAST lines.
void PrintRuns(const resizer::Bitmap& bits) {
    for (uint32_t b = 0; b < bits.Bits();) {
        if (!bits.Test(b)) {
            ++b;
            continue;
        }
        uint32_t end = b;
        while (end + 1 < bits.Bits() && bits.Test(end + 1)) ++end;
        std::printf("run=%u-%u\n", b, end);
        b = end + 1;
    }
}

// The candidate bits of every registered kind but the raw one.
uint32_t RegisteredKinds() {
    uint32_t mask = 0;
    for (uint32_t k = 1; k < resizer::kProcessorKinds; ++k)
        if (resizer::ProcessorFactories[k]) mask |= 1u << k;
    return mask;
}

// The candidate bits of the kinds that read a volume saved as chunks.
uint32_t StoreReadingKinds() {
    uint32_t mask = 0;
    for (uint32_t k = 1; k < resizer::kProcessorKinds; ++k) {
        if (!resizer::ProcessorFactories[k]) continue;
        try {
            resizer::CreateProcessor(k)->SetAlternateMode();
            mask |= 1u << k;
        } catch (const Common::Error&) {
            // This kind reads only disks.
        }
    }
    return mask;
}

// The kind the detection finds on `place` (0: none recognised), said on
// the output; a resize or layout without --kind keeps it.
uint32_t DetectedKind(const resizer::PartitionInfo& place) {
    resizer::PartitionInfo probe = place;
    Common::Error error = resizer::RunOnPartition(resizer::kReqDetect, probe);
    const uint32_t kind = error.IsEmpty() ? probe.kind : 0;
    std::printf("detected_kind=%u\n", kind);
    if (kind == 0) std::printf("note=no file system recognised: the copy is raw\n");
    return kind;
}

int Finish(const Common::Error& error) {
    if (error.IsEmpty()) return 0;
    PrintError(error);
    return 1;
}

}  // namespace

// Each line the engine logs, as log=TEXT on the standard output (the
// reasons the processors give for a refusal).
static void PrintLogText(uint32_t, uint32_t, uint32_t, const char16_t* text) {
    std::string line;
    for (; text && *text; ++text) line += *text < 0x80 ? char(*text) : '?';
    std::printf("log=%s\n", line.c_str());
}

int main(int argc, char** argv) {
    Common::SetLogHooks(Common::LogHooks{nullptr, &PrintLogText, nullptr});
    if (argc < 2) {
        std::fprintf(stderr, "usage: rsz COMMAND [options] PLACE [PLACE]\n");
        return 2;
    }
    resizer::RegisterNoFSProcessor();
    resizer::RegisterLinuxSwapProcessor();
    resizer::RegisterReiserFSProcessor();
    resizer::RegisterExt2fsProcessor();
    resizer::RegisterExt3fsProcessor();
    resizer::RegisterExt4fsProcessor();
    resizer::RegisterReiser4Processor();
    resizer::RegisterXFSProcessor();
    resizer::RegisterJFSProcessor();
    resizer::RegisterFATProcessors();
    resizer::RegisterNTFSProcessor();
    std::string command = argv[1];
    std::vector<std::string> places;
    resizer::OperationParameters params;
    uint8_t excludePagefiles = 0;
    bool snapshotQuery = false, describe = false;
    std::string changesFile;
    uint32_t flags = 0x8, kinds = 0, hint = 0, recordKind = ~0u, chunk = 0;
    bool hintGiven = false, kindGiven = false, kindsGiven = false;
    uint64_t follow = 0;
    std::string store, table, filterFile, chosenFile;
    bool commit = false, details = false;
    uint32_t otherwise = resizer::kTakeFile;
    std::u16string folder;
    bool folderGiven = false, layoutOnly = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail("missing value of " + a);
            return argv[++i];
        };
        if (a == "--full") flags = 0x18;
        else if (a == "--quick") flags = 0x9;
        else if (a == "--locked") flags = 0x18;
        else if (a == "--kinds") kinds = uint32_t(std::strtoul(value().c_str(), nullptr, 0)), kindsGiven = true;
        else if (a == "--hint") hint = uint32_t(std::strtoul(value().c_str(), nullptr, 0)), hintGiven = true;
        else if (a == "--kind") params.fs = uint32_t(std::strtoul(value().c_str(), nullptr, 0)), kindGiven = true;
        else if (a == "--record-kind") recordKind = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--block-size") params.blockSize = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--minimize") params.minimizeSize = 1;
        else if (a == "--fs-options") params.fsOptions = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--fs-options-mask") params.fsOptionsMask = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--bytes-per-inode") params.bytesPerInode = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--reserved") params.reservedSectors = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--fats") params.fatCount = uint8_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--root-size") params.rootSize = uint16_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--large-clusters") params.enable64KClusters = 1;
        else if (a == "--small-fat32") params.allowSmallFat32 = 1;
        else if (a == "--strict") params.disableFitting = 1;
        else if (a == "--alignment") params.alignment = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--mark-dirty") params.markDirty = 1;
        else if (a == "--record-floor") params.kindWord = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--new-id") params.newSerialNumber = 1;
        else if (a == "--no-fit") params.disableFitting = 1;
        else if (a == "--keep-geometry") params.doNotFixGeometry = 1;
        else if (a == "--ext-start") params.extPartitionStart = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--follow") follow = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--store") store = value();
        else if (a == "--table") table = value();
        else if (a == "--filter") filterFile = value();
        else if (a == "--chosen") chosenFile = value();
        else if (a == "--commit") commit = true;
        else if (a == "--details") details = true;
        else if (a == "--otherwise") otherwise = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--layout") layoutOnly = true;
        else if (a == "--folder") {
            std::string text = value();
            (void)Common::Utf8ToUtf16(folder, text.c_str(), text.size());
            folderGiven = true;
        }
        else if (a == "--exclude-pagefiles") excludePagefiles = 1;
        else if (a == "--snapshot") snapshotQuery = true;
        else if (a == "--describe") describe = true;
        else if (a == "--changes") changesFile = value();
        else if (a == "--chunk") chunk = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--cancel-after") g_cancelAfter = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--fail-write") g_failWrite = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--fail-write-number") CancellingDisk::failWriteNumber = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--fail-writes-from") CancellingDisk::failWritesFrom = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--tear-write") {
            // N:K: request N writes its first K sectors, and the disk takes
            // no write after them.
            const std::string v = value();
            CancellingDisk::tearWrite = std::strtoull(v.c_str(), nullptr, 0);
            const size_t colon = v.find(':');
            CancellingDisk::tearSectors = colon == std::string::npos ? 0 : std::strtoull(v.c_str() + colon + 1, nullptr, 0);
            CancellingDisk::failWritesFrom = CancellingDisk::tearWrite + 1;
        } else if (a == "--list-writes") CancellingDisk::listWrites = true;
        else if (a == "--list-reads") CancellingDisk::listReads = true;
        else if (a == "--fail-reads-of") CancellingDisk::failReadsOf = std::strtoull(value().c_str(), nullptr, 0) + 1;
        else if (a == "--fail-flush") CancellingDisk::failFlush = true;
        else if (a == "--label") {
            std::u16string label;
            std::string text = value();
            (void)Common::Utf8ToUtf16(label, text.c_str(), text.size());
            std::memcpy(params.volumeLabel, label.c_str(), std::min<size_t>(label.size(), 255) * 2);
            params.setVolumeLabel = 1;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') Fail("unknown option " + a);
        else places.push_back(a);
    }
    bool writes = command == "resize" || command == "format" || command == "label" || command == "replay" ||
                  command == "finalize" || command == "merge" ||
                  command == "apply-filter";
    if (places.empty()) Fail("no place");
    // Without --kinds every registered kind is tried (a restore: every kind
    // that reads a chunk store); with --hint alone only the hinted kind.
    if (!kindsGiven && !hintGiven) kinds = command == "restore" ? StoreReadingKinds() : RegisteredKinds();
    resizer::Bitmap filter;
    if (!filterFile.empty() && !LoadBitmap(filterFile, filter)) Fail("cannot read the selection " + filterFile);
    if (command == "restore") {
        StoreDisk source;
        if (store.empty() || !source.Load(store)) Fail("restore needs a readable --store");
        resizer::PartitionInfo from;
        from.disk = &source;
        from.sectorSize = 512;
        from.sectorCount = from.fsSectors = from.blockCount = source.GetLastSector() + 1;
        from.sectorsPerBlock = 1;
        from.candidateKinds = kinds;
        resizer::PartitionInfo target = Place(places[0], true);
        uint8_t partly = 0;
        Common::Error error = RunCopy(resizer::kReqAlternate, params, from, target, &partly,
                                      filterFile.empty() ? nullptr : &filter);
        if (error.IsEmpty()) PrintRecord(target);
        return Finish(error);
    }
    resizer::PartitionInfo first = Place(places[0], writes);
    if (hintGiven) first.kind = hint;
    first.candidateKinds = kinds;

    if (command == "query" && snapshotQuery) {
        // Read through a snapshot that announces the listed sectors as changing.
        resizer_test::PlainSnapshot snapshot(first.disk);
        if (!changesFile.empty()) {
            std::ifstream in(changesFile);
            for (uint64_t sector; in >> sector;) snapshot.changes.push_back(sector);
        }
        Common::Error error = resizer::QuerySnapshotInfo(first, &snapshot);
        PrintRecord(first);
        return Finish(error);
    }
    if (command == "query") {
        Common::Error error = resizer::RunOnPartition(flags, first);
        PrintRecord(first);
        return Finish(error);
    }
    if (command == "layout") {
        resizer::PartitionInfo destination;
        if (places.size() == 2) {
            // The layout of a copy: the source's full record first, then the
            // target's layout from it, as the engine asks before a resize.
            resizer::PartitionInfo target = Place(places[1], false);
            // The place's disk too, as the engine names it: a layout over
            // the source's own place is laid out as the resize in place.
            destination.disk = target.disk;
            destination.sectorSize = target.sectorSize;
            destination.startSector = target.startSector;
            destination.sectorCount = target.sectorCount;
            if (!kindGiven) params.fs = DetectedKind(first);
            Common::Error error = resizer::RunOnPartition(0x18, first);
            if (error.IsEmpty()) error = resizer::CalculateNewLayout(destination, first, params);
            PrintRecord(destination);
            return Finish(error);
        }
        destination.sectorSize = first.sectorSize;
        destination.sectorCount = first.sectorCount;
        Common::Error error = resizer::CalculateLayout(destination, params);
        PrintRecord(destination);
        return Finish(error);
    }
    if (command == "format") {
        if (!kindGiven) Fail("format needs --kind");
        Common::Error error = resizer::FormatFileSystem(first, params);
        PrintRecord(first);
        return Finish(error);
    }
    if (command == "resize") {
        if (places.size() != 2) Fail("resize needs SOURCE and TARGET");
        resizer::PartitionInfo target = Place(places[1], true);
        CancellingDisk* cancelling = static_cast<CancellingDisk*>(first.disk);
        first.cancelFlag = &cancelling->cancel;
        if (recordKind != ~0u) first.kind = recordKind;
        if (!kindGiven) params.fs = DetectedKind(first);
        std::printf("target_kind=%u\n", params.fs);
        first.trackedSectors[0] = follow;
        uint8_t partly = 0;
        Common::Error error = RunCopy(0, params, first, target, &partly, filterFile.empty() ? nullptr : &filter);
        std::printf("partly_written=%u\n", partly);
        if (error.IsEmpty()) PrintRecord(target);
        return Finish(error);
    }
    if (command == "merge") {
        if (places.size() != 3) Fail("merge needs FIRST, SECOND and TARGET");
        if (!folderGiven) Fail("merge needs --folder");
        resizer::PartitionInfo second = Place(places[1], true);
        second.candidateKinds = kinds;
        resizer::PartitionInfo target = Place(places[2], true);
        if (!kindGiven) params.fs = 13;
        params.mergeDirName = folder.c_str();
        if (layoutOnly) {
            // The merged layout from the two volumes' records, as the engine
            // asks for it before anything is written.
            Common::Error error = resizer::RunOnPartition(0x18, first);
            if (error.IsEmpty()) error = resizer::RunOnPartition(0x18, second);
            if (error.IsEmpty()) error = resizer::MergeFileSystems(target, first, second, params);
            if (error.IsEmpty()) PrintRecord(target);
            return Finish(error);
        }
        uint8_t partly = 0;
        Common::Error error = resizer::MergeIntoFolder(target, first, second, params, &partly);
        std::printf("partly_written=%u\n", partly);
        if (error.IsEmpty()) PrintRecord(target);
        return Finish(error);
    }
    if (command == "label") {
        uint8_t partly = 0;
        Common::Error error = resizer::SetLabelWithResize(first, params, &partly);
        std::printf("partly_written=%u\n", partly);
        return Finish(error);
    }
    if (command == "bitmap" || command == "chunks" || command == "remap") {
        // The FAT chunks read the volume again through its snapshot.
        resizer_test::PlainSnapshot snapshot(first.disk);
        if (command == "chunks") first.disk = &snapshot;
        resizer::Bitmap bitmap;
        resizer::NumberArray remap;
        resizer::ChunkEnumerator* enumerator = nullptr;
        resizer::ResizeRequest request;
        request.source = &first;
        request.destination = &first;
        request.bitmap = &bitmap;
        request.remapTable = &remap;
        request.enumeratorOut = &enumerator;
        request.chunkSize = chunk;
        request.flags = command == "bitmap" ? 0x2018 : command == "chunks" ? 0x80018 : 0x8018;
        request.excludePagefiles = excludePagefiles;
        if (command == "bitmap" && !filterFile.empty()) {
            request.flags |= resizer::kReqFileFilter;
            request.filterOrBlocks = &filter;
        }
        // A save of the files a table chooses.
        std::unique_ptr<TableChooser> chooser;
        resizer::Bitmap chosen;
        if (command == "chunks" && !table.empty()) {
            chooser = std::make_unique<TableChooser>(ReadTable(table));
            request.flags |= resizer::kReqFileCallback;
            request.fileCallback = chooser.get();
            request.filterOrBlocks = &chosen;
        }
        Common::Error error = resizer::RunRequest(request);
        if (!error.IsEmpty()) return Finish(error);
        if (chooser && !chosenFile.empty() && !SaveBitmap(chosenFile, chosen)) Fail("cannot write " + chosenFile);
        if (command == "bitmap") {
            std::printf("bits=%u\nused=%u\n", bitmap.Bits(), resizer::CountBits(bitmap.Data(), 0, bitmap.Bits()));
            // The clusters the copy needs room for, whatever it leaves out.
            if (first.kind == resizer::NTFSProcessor::kKind)
                for (int i = 0; i < 8; ++i)
                    std::printf("demand%d=%llu\n", i, (unsigned long long)resizer::GetLe64(first.kindData + 8 * i));
            if (!store.empty() && !SaveBitmap(store, bitmap)) Fail("cannot write " + store);
            if (details) PrintRuns(bitmap);
        }
        if (command == "remap") {
            std::printf("entries=%u\n", remap.Count());
            for (uint32_t i = 0; i < remap.Count(); ++i) std::printf("block=%u\n", remap.Get(i));
        }
        if (command == "chunks") {
            std::unique_ptr<resizer::ChunkEnumerator> owned(enumerator);
            std::vector<resizer::ChunkRun> runs(chunk / first.sectorSize + 1);
            uint32_t n = 0;
            std::ofstream out;
            resizer::SectorBuffer buffer;
            if (!store.empty()) {
                if (!owned->SuppliesData()) Fail("the chunks of this processor are not saved");
                out.open(store, std::ios::binary | std::ios::trunc);
                uint8_t head[12];
                resizer::PutLe32(head, chunk);
                resizer::PutLe64(head + 4, first.sectorCount);
                out.write(reinterpret_cast<const char*>(head), 12);
                buffer.Allocate(chunk, first.sectorSize);
            }
            do {
                uint32_t count = owned->GetRuns(runs.data());
                uint64_t at = 0;
                for (uint32_t r = 0; r < count; ++r) {
                    std::printf("run=%lld:%u\n", runs[r].start == resizer::kNone64 ? -1LL : (long long)runs[r].start,
                                runs[r].length);
                    if (store.empty() || runs[r].start == resizer::kNone64) continue;
                    if (at + uint64_t(runs[r].length) * first.sectorSize > buffer.Size()) Fail("runs beyond the chunk");
                    if (!first.disk->Read(first.startSector + runs[r].start, buffer.Data() + at, runs[r].length).IsEmpty())
                        Fail("cannot read a chunk");
                    at += uint64_t(runs[r].length) * first.sectorSize;
                }
                if (!store.empty()) {
                    const uint32_t length = owned->FinishChunk(buffer.Data());
                    uint8_t record[12];
                    resizer::PutLe64(record, owned->ChunkStartSector());
                    resizer::PutLe32(record + 8, length);
                    out.write(reinterpret_cast<const char*>(record), 12);
                    out.write(reinterpret_cast<const char*>(buffer.Data()), length);
                }
                ++n;
            } while (owned->Next());
            if (!store.empty() && !out) Fail("cannot write " + store);
            std::printf("chunks=%u\n", n);
        }
        return 0;
    }
    if (command == "blockmaps") {
        if (store.empty()) Fail("blockmaps needs --store");
        // The store: the map's bit count (32-bit little-endian), its bytes,
        // then 16 bytes of digest per set bit.
        resizer::Bitmap map;
        resizer::SectorBuffer digests;
        std::ifstream in(store, std::ios::binary);
        if (in) {
            std::vector<uint8_t> bytes = Testing::ReadRest<std::vector<uint8_t>>(in);
            if (bytes.size() < 4) Fail("short store " + store);
            uint32_t bits = resizer::GetLe32(bytes.data());
            size_t mapBytes = resizer::Bitmap::WordBytes(bits);
            if (bytes.size() < 4 + mapBytes) Fail("short store " + store);
            map.Resize(bits);
            if (mapBytes) std::memcpy(map.Data(), bytes.data() + 4, mapBytes);
            size_t rest = bytes.size() - 4 - mapBytes;
            if (rest) {
                digests.Allocate(rest, 16);
                std::memcpy(digests.Data(), bytes.data() + 4 + mapBytes, rest);
            }
        }
        resizer_test::PlainSnapshot snapshot(first.disk);
        first.disk = &snapshot;
        resizer::Bitmap unchanged;
        resizer::ResizeRequest request;
        request.source = &first;
        request.destination = &first;
        request.blockMap = &map;
        request.blockMapBuffer = &digests;
        request.unchangedMap = &unchanged;
        request.flags = 0x10008;   // the block maps read the volume themselves
        // With a table, the files the callback chooses.
        std::unique_ptr<TableChooser> chooser;
        if (!table.empty()) {
            chooser = std::make_unique<TableChooser>(ReadTable(table), false, otherwise);
            request.flags |= resizer::kReqFileCallback;
            request.fileCallback = chooser.get();
        }
        Common::Error error = resizer::RunRequest(request);
        if (!error.IsEmpty()) return Finish(error);
        std::printf("records=%zu\nunchanged=%u\n", digests.Size() / 16,
                    resizer::CountBits(unchanged.Data(), 0, unchanged.Bits()));
        PrintRuns(unchanged);
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        uint8_t count[4];
        resizer::PutLe32(count, map.Bits());
        out.write(reinterpret_cast<const char*>(count), 4);
        if (map.Bits())
            out.write(reinterpret_cast<const char*>(map.Data()),
                      std::streamsize(resizer::Bitmap::WordBytes(map.Bits())));
        if (digests.Size()) out.write(reinterpret_cast<const char*>(digests.Data()), std::streamsize(digests.Size()));
        if (!out) Fail("cannot write " + store);
        return 0;
    }
    if (command == "finalize" || command == "apply-filter") {
        if (command == "apply-filter" && filterFile.empty()) Fail("apply-filter needs --filter");
        resizer::ResizeRequest request;
        request.source = &first;
        request.destination = &first;
        request.params = &params;
        request.flags = 0x9 | resizer::kReqFinalize;
        if (!filterFile.empty()) {
            request.flags |= resizer::kReqFileFilter;
            request.filterOrBlocks = &filter;
        }
        return Finish(resizer::RunRequest(request));
    }
    if (command == "select") {
        if (table.empty() || store.empty()) Fail("select needs --table and --store");
        TableChooser chooser(ReadTable(table), false, resizer::kTakeFile, describe);
        resizer_test::PlainSnapshot snapshot(first.disk);
        first.disk = &snapshot;
        resizer::Bitmap chosen;
        resizer::ResizeRequest request;
        request.source = &first;
        request.flags = resizer::kReqDetect | resizer::kReqRead | resizer::kReqFileCallback;
        request.fileCallback = &chooser;
        request.filterOrBlocks = &chosen;
        Common::Error error = resizer::RunRequest(request);
        if (!error.IsEmpty()) return Finish(error);
        std::printf("chosen=%u\n", resizer::CountBits(chosen.Data(), 0, chosen.Bits()));
        if (!SaveBitmap(store, chosen)) Fail("cannot write " + store);
        return 0;
    }
    if (command == "walk") {
        // The directory walk of an ext file system under a callback: the
        // chosen inodes (numbers) and the blocks a copy of them carries.
        if (table.empty()) Fail("walk needs --table");
        TableChooser chooser(ReadTable(table), details, otherwise);
        resizer_test::PlainSnapshot snapshot(first.disk);
        first.disk = &snapshot;
        resizer::Bitmap map, chosen, blocks;
        resizer::SectorBuffer digests;
        resizer::ResizeRequest request;
        request.source = &first;
        request.destination = &first;
        request.flags = resizer::kReqDetect | resizer::kReqBlockMaps | resizer::kReqFileCallback;
        request.fileCallback = &chooser;
        request.fileCallbackValue = 0x5A;
        request.blockMap = &map;
        request.blockMapBuffer = &digests;
        request.filterOrBlocks = &chosen;
        request.bitmap = &blocks;
        Common::Error error = resizer::RunRequest(request);
        if (!error.IsEmpty()) return Finish(error);
        for (uint32_t i = 0; i < chosen.Bits(); ++i)
            if (chosen.Test(i)) std::printf("inode=%u\n", i + 1);
        PrintRuns(blocks);
        std::printf("chosen=%u\nrecords=%zu\nused=%u\n", resizer::CountBits(chosen.Data(), 0, chosen.Bits()),
                    digests.Size() / 16, resizer::CountBits(blocks.Data(), 0, blocks.Bits()));
        if (!store.empty() && !SaveBitmap(store, chosen)) Fail("cannot write " + store);
        return 0;
    }
    if (command == "replay") {
        resizer::PartitionInfo probe = first;
        if (resizer::RunOnPartition(resizer::kReqDetect, probe).IsEmpty() && probe.kind == resizer::kReiser4Kind) {
            first.candidateKinds = 1u << resizer::kReiser4Kind;
            resizer::ResizeRequest request;
            request.flags = resizer::kReqDetect | resizer::kReqFinalize;
            request.source = &first;
            Common::Error error = resizer::RunRequest(request);
            if (error.IsEmpty()) std::printf("replay=finalize\n");
            return Finish(error);
        }
        Fdisk::SimpleDisk* replay = nullptr;
        Common::Error error = resizer::OpenReplayDisk(first, &replay);
        if (!error.IsEmpty()) return Finish(error);
        std::printf("replay=%s\n", replay ? "disk" : "none");
        std::unique_ptr<Fdisk::SimpleDisk> owned(replay);
        if (commit && replay) {
            auto* journal = dynamic_cast<resizer::JournalReplayDisk*>(replay);
            if (!journal) Fail("the replay disk cannot commit");
            return Finish(journal->CommitReplay());
        }
        return 0;
    }
    Fail("unknown command " + command);
}
