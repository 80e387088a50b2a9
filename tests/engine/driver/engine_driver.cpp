// The object model over image files, driven from the command line: the
// script tests run it on images made by the Linux partitioning tools and
// compare the result with the tools' own view.
//
//   engine_driver [options] image... -- command [args] [; command [args]]...
//
// Options: --emulate (changes stay in memory), --trace (print every sector
// transfer), --fail KEY:OP:FIRST:COUNT (transfers of operation OP, 2 read
// or 3 write, on disk KEY touching those sectors fail), --easy (the computer
// keeps a pseudo-disk for the engine core's GPT and dynamic volumes),
// --hooked (as --easy, with the platform-volume flag: hooked handlers),
// --log (print the engine's log lines).
// Commands: list; create-primary START COUNT TYPE; create-logical START GAP
// COUNT TYPE; delete ID; activate ID; normalize; rewrite-root; accept;
// discard; reread; set-restore ID CODE; archive-list (the images as the
// disks of one archive point of a backup archive, their tables read
// through the archive's read-only plain copies); ldm-holders (the
// pseudo-disk's platform holders); holder-read ID FILE (the whole volume of
// a pseudo-disk holder read through its handler); refresh-volumes.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/archive.h"
#include "engine/bridge/core_twin.h"
#include "engine/bridge/dynamic_volume_plan.h"
#include "engine/bridge/ldm_holders.h"
#include "engine/bridge/volume_block.h"
#include "fdisk/var_keys.h"
#include "engine/easy_vol.h"
#include "engine/partition_record.h"
#include "engine/vol_handler.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "engine/computer.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder_ops.h"
#include "engine/image_source.h"
#include "engine/partition_types.h"
#include "engine/refresh.h"
#include "engine/table_changes.h"

namespace {

using namespace Engine;

// Base 0 lets strtoull choose the base from the prefix: "0x07" is hexadecimal, "63" decimal and
// "010" octal, so 8. Empty or non-numeric text gives 0, which is also what an argument left out at
// the end of the command line becomes.
uint64_t Number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

// Goes to standard output with the results, so a script sees the error in its place among the
// commands. The code is padded to six digits: 0x40007 prints as 0x040007.
void PrintError(const char* what, const Common::Error& error) {
    std::printf("error op=%s code=0x%06" PRIX32 "\n", what, error.GetCode());
}

void PrintExtents(const std::vector<VolumeLocation>& extents);

// The holders of the pseudo-disk as the rest of the engine sees them: the
// engine core's GPT partitions and dynamic volumes, handed back to the
// object model, and the disk groups' free space.
void ListEasyVolumes(Computer& computer) {
    DiskEasyVol* easy = computer.pseudoDisk;
    if (!easy) return;
    std::printf("easy disk=%d position=%u\n", easy->GetNumber(), easy->GetPosition());
    for (Holder* h = easy->holders.First(); h; h = HolderList::Next(h)) {
        std::printf("volume disk=%d id=%" PRIu32 " size=%" PRIu64 " type=0x%02x free=%d", easy->GetNumber(), h->GetId(),
                    h->length, h->GetType(), h->IsFreeSpace() ? 1 : 0);
        // The cast is unchecked, so IsPartition has to be asked first; a holder that fails the
        // test is printed without extents.
        if (!h->IsFreeSpace() && h->IsPartition())
            PrintExtents(static_cast<const PartitionHolder*>(h)->GetLocations());
        std::printf("\n");
    }
}

void List(Computer& computer) {
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d)) {
        // The cast below is valid for plain disks only; volumes of the pseudo-disk are printed by
        // ListEasyVolumes at the end instead.
        if (!d->IsPlainDisk()) continue;
        auto* disk = static_cast<PlainDisk*>(d);
        const DiskCapabilities& c = disk->capabilities;
        std::printf("disk number=%d position=%u listed=%d scheme=0x%02x signature=0x%08" PRIx32
                    " info=%d infosector=%" PRIu32 " infodrive=0x%02x caps=%d%d%d%d%d writeerror=%d state=%" PRIu32 "\n",
                    disk->GetNumber(), disk->GetPosition(), disk->listed ? 1 : 0, disk->schemeType, disk->ntSignature,
                    disk->infoPresent ? 1 : 0, disk->bootInfo.sector, disk->bootInfo.drive, c.logicalChs,
                    c.logicalUnit, c.hideablePrimary, c.primaryChs, c.primaryUnit, disk->HasWriteError() ? 1 : 0,
                    disk->state);
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
            // Tables share the holder list with partitions and free space but get a shorter line
            // of their own, and must leave the loop before the partition cast further down.
            if (h->IsTable()) {
                std::printf("table disk=%d start=%" PRIu64 " flags=%" PRIu32 "\n", disk->GetNumber(), h->start,
                            h->stateFlags);
                continue;
            }
            const bool free = h->IsFreeSpace();
            std::printf("mbr disk=%d id=%" PRIu32 " start=%" PRIu64 " size=%" PRIu64 " type=0x%02x free=%d", disk->GetNumber(),
                        h->GetId(), h->start, h->length, h->GetType(), free ? 1 : 0);
            // Free space has no partition fields, so the line ends early for it and the cast to
            // PartitionHolder is made for the remaining holders.
            if (!free) {
                auto* p = static_cast<PartitionHolder*>(h);
                // Prints a dash for kNoLetter, which keeps the field one character wide and the
                // line easy to split.
                auto letter = [](uint8_t l) { return l == kNoLetter ? '-' : char(l); };
                std::printf(" restore=%" PRIu32 " active=%d primary=%d num=%" PRIu32 ",%" PRIu32 ",%" PRIu32
                            " view0=%c view5=%c flags=%" PRIu32 " seq=%" PRIu32,
                            p->GetRestoreCode(), p->IsActive() ? 1 : 0, p->IsPrimary() ? 1 : 0, p->GetNumber(0),
                            p->GetNumber(1), p->GetNumber(2), letter(p->GetViewLetter(0)),
                            letter(p->GetViewLetter(5)), p->stateFlags, p->sequence);
            }
            std::printf("\n");
        }
    }
    ListEasyVolumes(computer);
}

// An image file read through the archive: every read is counted.
class CountedImage : public Fdisk::SimpleDisk {
public:
    // Takes ownership of the image but only borrows the counter, which must outlive this object.
    CountedImage(std::unique_ptr<Fdisk::ImageDisk> image, uint64_t* reads) : image_(std::move(image)), reads_(reads) {}
    uint32_t GetSectorSize() const override { return image_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return image_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return image_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        // Adds the requested count rather than one per call, and does so before the transfer, so a
        // failing read is counted too. Reads of 1 and 63 make 64; other operations add nothing.
        if (op == Fdisk::kIoRead) *reads_ += count;
        return image_->Io(op, sector, buffer, count);
    }

private:
    std::unique_ptr<Fdisk::ImageDisk> image_;
    uint64_t* reads_;
};

// A backup archive of one archive point whose disks are the image files.
class ImageArchive : public ArchiveObject {
public:
    ImageArchive(std::vector<std::string> paths, uint64_t* reads) : paths_(std::move(paths)), reads_(reads) {}
    // Item 0 is the archive point and the images follow as items 1 to n. Two images give three
    // items, and item 2 stands for paths_[1]. ItemKind and OpenDiskImage depend on the same
    // numbering.
    uint32_t ItemCount() override { return uint32_t(paths_.size() + 1); }
    uint32_t ItemKind(uint32_t item) override { return item == 0 ? kItemArchivePoint : kItemDisk; }
    Common::Error DescribePartition(uint32_t, ArchiveVolumeImage&, PartitionRecordWithGroups&) override {
        return Common::Error();
    }
    Common::Error VolumeNumber(uint32_t, uint32_t& number) override {
        number = 0;
        return Common::Error();
    }
    // Starts from a zeroed description, so the fields not set here read as zero. The position is
    // the item number and therefore starts at 1, and both sizes are fixed at 512 whatever the
    // image is.
    Common::Error DescribeDisk(uint32_t item, DiskDescriptionBuffer& buffer) override {
        DiskDescription description{};
        description.position = item;
        description.sectorSize = 512;
        description.tableSize = 512;
        Common::Layout::MutableByteView(buffer).Write(0, description);
        return Common::Error();
    }
    Common::Error ClientValue(uint32_t, uint32_t& value) override {
        value = 0;
        return Common::Error();
    }
    std::unique_ptr<Fdisk::SimpleDisk> OpenDiskImage(uint32_t item) override {
        // Refuses the archive point and numbers past the last image before item - 1 is used as an
        // index; for item 0 that subtraction would wrap around.
        if (item == 0 || item > paths_.size()) return nullptr;
        auto image = std::make_unique<Fdisk::ImageDisk>();
        Common::Error error = image->Open(paths_[item - 1], true);
        if (!error.IsEmpty()) {
            Common::DropError(error);  // the archive has no image of this disk
            return nullptr;
        }
        return std::make_unique<CountedImage>(std::move(image), reads_);
    }

private:
    std::vector<std::string> paths_;
    uint64_t* reads_;
};

// Prints depth first, a table before the holders of its entries. The budget is passed by reference
// and so shared by the whole recursion: each printed holder costs one, and at zero the walk stops,
// which ends it even if tables link back to each other. Entries without a holder cost nothing.
void ListTree(const Holder* h, uint32_t disk, size_t& budget) {
    if (!h || budget == 0) return;
    --budget;
    if (h->IsTable()) {
        std::printf("archive-table disk=%" PRIu32 " start=%" PRIu64 " flags=%" PRIu32 "\n", disk, h->start,
                    h->stateFlags);
        for (const TableEntry& e : static_cast<const TableHolder*>(h)->entries) ListTree(e.holder, disk, budget);
        return;
    }
    std::printf("archive disk=%" PRIu32 " id=%" PRIu32 " start=%" PRIu64 " size=%" PRIu64 " type=0x%02x\n", disk,
                h->GetId(), h->start, h->length, h->GetType());
}

void ListArchive(const std::vector<std::string>& paths) {
    // The archive's images add to this local through a pointer, so it has to stay alive until the
    // archive is closed at the end of the function.
    uint64_t reads = 0;
    ArchiveComputer* archive = CreateArchiveComputer(std::make_unique<ImageArchive>(paths, &reads), 0);
    if (!archive) return;
    for (Disk* d = archive->disks.First(); d; d = DiskList::Next(d)) {
        auto* disk = static_cast<ArchiveDisk*>(d);
        // The tables are read through this copy, not through the archive disk itself. A disk that
        // yields no copy is passed over and the others are still listed.
        ArchivePlainDisk* copy = disk->MakePlainCopy();
        if (!copy) continue;
        // Renewed for each disk, so one disk with a runaway tree cannot use up the output of the
        // next.
        size_t budget = 100000;
        ListTree(copy->root, disk->GetDiskNumberInPoint(), budget);
    }
    // Printed before Close, so the figure covers what creating the archive computer and listing
    // its tables have read up to here.
    std::printf("archive-reads %" PRIu64 "\n", reads);
    archive->Close();
}

// Writes one diskNumber:deviceNumber:firstSector:sectorCount group per extent, separated by
// commas, and leaves the line open for the caller to finish. An empty list still prints the bare
// key.
void PrintExtents(const std::vector<VolumeLocation>& extents) {
    std::printf(" extents=");
    for (size_t i = 0; i < extents.size(); ++i)
        std::printf("%s%" PRIu32 ":%" PRIu32 ":%" PRIu64 ":%" PRIu64, i ? "," : "", extents[i].diskNumber,
                    extents[i].deviceNumber, extents[i].firstSector, extents[i].sectorCount);
}

// The pseudo-disk's platform holders: the engine core's volumes and the
// disk groups' free space.
void ListLdmHolders(Computer& computer) {
    if (!computer.pseudoDisk) return;
    for (Holder* h = computer.pseudoDisk->platformHolders.First(); h; h = HolderList::Next(h)) {
        // Free space is tested first because it gets its own line format and has no use for the
        // volume fields; holders that are neither this nor a HolderEasyVol are skipped.
        if (auto* free = dynamic_cast<Fdisk::Old::LdmFreeSpace*>(h)) {
            std::printf("ldmfree size=%" PRIu64, free->length);
            PrintExtents(free->GetLocations());
            std::printf("\n");
            continue;
        }
        auto* easy = dynamic_cast<HolderEasyVol*>(h);
        if (!easy) continue;
        // Names the more specific class found, LdmHolder before GptHolder, and falls back to
        // "easy" for a holder that is neither.
        const char* kind = dynamic_cast<Fdisk::Old::LdmHolder*>(h) ? "ldm" : dynamic_cast<Fdisk::Old::GptHolder*>(h) ? "gpt" : "easy";
        std::printf("holder kind=%s id=%" PRIu32 " type=%u size=%" PRIu64 " handler=%d stale=%d", kind, h->GetId(),
                    unsigned(h->GetType()), h->length, h->GetVolume() ? 1 : 0, int(h->stale));
        PrintExtents(easy->GetLocations());
        PartitionRecordWithGroups record;
        // The record part appears only when the holder can supply one. Groups are divided by a
        // slash and members by a comma, so two groups of one member each print as
        // 1:2048:100/2:2048:100, each member being drive key, start and length.
        if (h->GetPartitionRecord(record)) {
            std::printf(" record=0x%02x voltype=%" PRIu32 " state=%" PRIu32 " groups=", unsigned(record.record.kindFlags),
                        uint32_t(record.record.volumeType), uint32_t(record.record.volumeState));
            for (size_t g = 0; g < record.groups.size(); ++g) {
                std::printf("%s", g ? "/" : "");
                for (size_t m = 0; m < record.groups[g].members.size(); ++m) {
                    const VolumeGroupMember& member = record.groups[g].members[m];
                    std::printf("%s%" PRIu32 ":%" PRIu64 ":%" PRIu64, m ? "," : "", member.driveKey, member.start,
                                member.length);
                }
            }
        }
        std::printf("\n");
    }
    // The list the rest of the engine sees.
    for (Holder* h = computer.pseudoDisk->holders.First(); h; h = HolderList::Next(h))
        std::printf("visible id=%" PRIu32 " free=%d size=%" PRIu64 " handler=%d\n", h->GetId(), h->IsFreeSpace() ? 1 : 0,
                    h->length, h->GetVolume() ? 1 : 0);
}

// The whole volume of a pseudo-disk holder, through its handler.
Common::Error ReadHolder(Computer& computer, uint32_t id, const std::string& path) {
    Holder* h = computer.pseudoDisk ? Fdisk::Old::FindLdmHolder(computer.pseudoDisk, id) : nullptr;
    // An unknown id, a holder without a handler and a computer without a pseudo-disk all end in
    // this one error, before an output file is created.
    if (!h || !h->GetVolume()) return Common::Error(1, 1, 0x101C10, u"no such volume");
    VolHandler* handler = h->GetVolume();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return Common::Error(1, 2, 0x40007, u"cannot create the output");
    std::vector<uint8_t> buffer(512 * 2048);
    Common::Error error;
    // Copies in steps of at most 2048 sectors, the size of the buffer at 512 bytes each. A length
    // of 5000 is read as 2048, 2048 and 904. The first failing read ends the loop without being
    // written, so the output then holds just the steps before it.
    for (uint64_t at = 0; at < h->length && error.IsEmpty();) {
        const uint64_t count = std::min<uint64_t>(2048, h->length - at);
        error = handler->OpInt(Fdisk::kIoRead, at, buffer.data(), count);
        if (error.IsEmpty()) std::fwrite(buffer.data(), 512, size_t(count), out);
        at += count;
    }
    std::fclose(out);
    return error;
}

// A dynamic volume of `type` as the older model makes one from a copy
// source whose record names no disks: members of `lengths` (one group per
// member for the mirrors, else one group), planned over the pseudo-disk's
// free space with the fallbacks, then created through the engine core.
// Prints the plan and the new volume's members.
Common::Error CreatePlannedVolume(PlainComputer& computer, uint32_t type, uint64_t size,
                                  const std::vector<uint64_t>& lengths) {
    if (!computer.pseudoDisk) return Common::Error(1, 3, 0x101C06, u"no pseudo-disk");
    PartitionRecordWithGroups record;
    record.record.kindFlags = 0x10;
    record.record.volumeType = type;
    // Types 5 and 8 give each length a group of its own, the other types put all lengths in one.
    // Lengths 100 and 100 thus make two groups of one member for type 5, but one group of two for
    // type 2.
    const bool mirror = type == 5 || type == 8;
    for (uint64_t length : lengths) {
        if (mirror || record.groups.empty()) record.groups.emplace_back();
        VolumeGroupMember member;
        member.length = length;
        record.groups.back().members.push_back(member);
    }
    // The count is stored apart from the vector, so it is set once the groups are complete and
    // must agree with them.
    record.record.groupCount = uint32_t(record.groups.size());
    Fdisk::Old::DynamicVolumeTarget target;
    // Summed up from the pseudo-disk's holders as they stand now; the planner gets this as the
    // room it may place members in.
    target.freeSectors = Fdisk::Old::FreeSectorsPerDisk(computer.pseudoDisk->holders);
    Fdisk::LdmOpRequests queue;
    Common::Error e = Fdisk::Old::PlanDynamicVolumeWithFallbacks(record, target, queue, size, false);
    if (!e.IsEmpty()) return e;
    // Takes the type from the record as it is after planning, not from the argument, followed by
    // disk key and sector count of each planned request.
    std::printf("planned type=%" PRIu32 " size=%" PRIu64, uint32_t(record.record.volumeType), size);
    for (const Fdisk::LdmOpRequest& r : queue) std::printf(" %" PRIu64 ":%" PRIu64, r.diskKey, r.count);
    std::printf("\n");
    Fdisk::VarContainer bag;
    // A plan with a single request is created as type 2 whatever the record says; with two or more
    // requests the record's type is kept. A record of type 5 with one request therefore goes to
    // the core as 2.
    bag.Put(Fdisk::Keys::kVolumeType, Fdisk::LdmVolType(queue.size() == 1 ? 2 : uint32_t(record.record.volumeType)));
    bag.Put(Fdisk::Keys::kVolumeSize, size);
    bag.Put(Fdisk::Keys::kOpRequest, queue);
    Fdisk::Computer* core = GetCoreComputer(computer);
    if (!core) return Common::Error(1, 4, 0x101C06, u"no engine-core computer");
    Fdisk::Old::VolumeDescriptionBlock made;
    e = Fdisk::Old::CreateVolumeThroughEngine(*core, Fdisk::Old::PackCreateRequest(bag), made);
    if (!e.IsEmpty()) return e;
    Fdisk::Old::BlockView view;
    // The engine core answers with a packed block, which is unpacked here so that the members
    // actually made can be compared with the plan printed above.
    e = Fdisk::Old::ReadBlock(made, view);
    if (!e.IsEmpty()) return e;
    std::printf("made size=%" PRIu64, view.volumeSize);
    for (const Fdisk::Old::BlockGroupView& g : view.groups)
        for (const Fdisk::Old::BlockMemberView& m : g.members)
            std::printf(" %" PRIu32 ":%" PRIu64 ":%" PRIu64, m.diskNumber, m.start, m.count);
    std::printf("\n");
    // The core reads its disks again, as the older model's creation does,
    // and finds the new volume among its portions.
    core->Refresh();
    const bool found = Fdisk::Old::FindPortionOfVolume(core->GetManager().GetHeadLayer(), made) !=
                       core->GetManager().GetHeadLayer().end();
    std::printf("found=%d\n", found ? 1 : 0);
    return Common::Error();
}

void PrintLog(int, uint32_t, uint32_t, const char* text) { std::printf("log %s\n", text); }

// Picks the target of the create, normalize and rewrite-root commands, which take no disk
// argument: the first disk in list order that is both plain and listed, or null if there is none.
// To work on another image, put it first on the command line.
PlainDisk* FirstDisk(Computer& computer) {
    for (Disk* d = computer.disks.First(); d; d = DiskList::Next(d))
        if (d->IsPlainDisk() && d->listed) return static_cast<PlainDisk*>(d);
    return nullptr;
}

// An unknown id and the id of a holder that is no partition both give null, which the commands
// turn into exit status 4.
PartitionHolder* Partition(uint32_t id) {
    Holder* h = FindHolder(id);
    return h && h->IsPartition() ? static_cast<PartitionHolder*>(h) : nullptr;
}

int Run(int argc, char** argv) {
    bool emulate = false;
    bool trace = false;
    uint32_t openFlags = 0;
    auto source = std::make_unique<ImageEmulationSource>();
    // Ownership of the source moves to the emulated computer below, so this plain pointer is kept
    // for arming the failures and reading the trace afterwards.
    ImageEmulationSource* images = source.get();
    std::vector<std::string> commands;
    struct Failure {
        uint64_t key;
        uint32_t op;
        uint64_t first, count;
    };
    std::vector<Failure> failures;
    std::vector<std::string> paths;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg == "--emulate") emulate = true;
        else if (arg == "--trace") trace = true;
        else if (arg == "--easy") openFlags |= kOpenEasyVolDisk;
        else if (arg == "--hooked") openFlags |= kOpenEasyVolDisk | kOpenPlatformVolumes;
        else if (arg == "--log") Fdisk::SetLogSink(PrintLog);
        else if (arg == "--fail" && i + 1 < argc) {
            unsigned long long key, first, count;
            unsigned op;
            // All four fields have to parse, otherwise the run ends with status 2. They are
            // decimal here, unlike the command arguments: 0:3:63:1 fails writes on disk key 0 that
            // touch sector 63.
            if (std::sscanf(argv[++i], "%llu:%u:%llu:%llu", &key, &op, &first, &count) != 4) return 2;
            failures.push_back(Failure{key, op, first, count});
        } else {
            // Whatever is not a known option counts as an image path. Paths are also remembered by
            // name, because the archive view opens the files itself.
            paths.push_back(arg);
            Common::Error error = images->AddImage(arg, false);
            if (!error.IsEmpty()) {
                std::fprintf(stderr, "cannot open %s\n", arg.c_str());
                return 2;
            }
        }
    }
    // Steps over the "--" first. Without one, the loop above has already reached argc and the
    // command list stays empty.
    for (++i; i < argc; ++i) commands.push_back(argv[i]);

    // The archive's own view needs no emulated computer over the images.
    if (commands.size() == 1 && commands[0] == "archive-list") {
        ListArchive(paths);
        ResetEngineState();
        return 0;
    }
    // Failures are armed and the trace is cleared only after this call, so the reads made while
    // opening the disks neither fail on purpose nor show up in the trace.
    EmulatedComputer* computer = CreateEmulatedComputer(std::move(source), openFlags);
    if (!computer) return 2;
    for (const Failure& f : failures) images->FailIo(f.key, f.op, f.first, f.count);
    images->ClearTrace();
    const bool writeNow = !emulate;
    int status = 0;
    size_t at = 0;
    // Hands out the next word, or an empty string once the words run out, so a command cut short
    // at the end sees empty arguments instead of reading past the vector.
    auto next = [&]() -> std::string { return at < commands.size() ? commands[at++] : std::string(); };
    while (at < commands.size()) {
        const std::string command = next();
        if (command == ";" || command.empty()) continue;
        Common::Error error;
        if (command == "list") {
            List(*computer);
        } else if (command == "create-primary" || command == "create-logical") {
            const bool primary = command == "create-primary";
            // Each argument is read in a statement of its own because next() moves the position;
            // inside one call's argument list the order of evaluation would be unspecified. A
            // primary partition takes no GAP word, so its start is passed in that place too.
            const uint64_t start = Number(next());
            const uint64_t gap = primary ? start : Number(next());
            const uint64_t count = Number(next());
            const uint8_t type = uint8_t(Number(next()));
            PartitionHolder* p = CreateHolder(start, gap, count, primary, FirstDisk(*computer), type, nullptr,
                                              writeNow, 0xFFFFFFFFu, &error);
            std::printf("created id=%" PRIu32 "\n", p ? p->GetId() : 0);
            // A missing partition without an error gets status 4 here; one with an error is
            // reported and given status 3 at the end of the loop.
            if (!p && error.IsEmpty()) status = 4;
        } else if (command == "delete") {
            PartitionHolder* p = Partition(uint32_t(Number(next())));
            if (!p) status = 4;
            else error = DeletePartition(p, writeNow, false, nullptr, false);
        } else if (command == "activate") {
            PartitionHolder* p = Partition(uint32_t(Number(next())));
            if (!p) status = 4;
            else error = MakeActive(p, writeNow);
        } else if (command == "set-restore") {
            PartitionHolder* p = Partition(uint32_t(Number(next())));
            const uint32_t code = uint32_t(Number(next()));
            if (!p) status = 4;
            else error = SetRestoreCode(p, code, writeNow);
        } else if (command == "normalize") {
            error = NormalizePartitionTypes(computer, true, FirstDisk(*computer), writeNow);
        } else if (command == "rewrite-root") {
            PlainDisk* disk = FirstDisk(*computer);
            if (disk && disk->root) {
                // Nothing in the table has changed, so the flag is set by hand to have
                // ApplyDiskChanges treat the root table as due for writing. Without a plain disk
                // or a root table the command does nothing and reports no error.
                disk->root->modified = true;
                error = ApplyDiskChanges(computer, true, disk, false);
            }
        } else if (command == "archive-list") {
            ListArchive(paths);
        } else if (command == "ldm-holders") {
            ListLdmHolders(*computer);
        } else if (command == "holder-read") {
            // The id is taken before the call so that it is consumed ahead of the file name.
            const uint32_t id = uint32_t(Number(next()));
            error = ReadHolder(*computer, id, next());
        } else if (command == "ldm-create-planned") {
            // TYPE SIZE LENGTH... (until ";")
            const uint32_t type = uint32_t(Number(next()));
            // The lengths that follow have no fixed number: they run to the next ";" or the end of
            // the words. In "5 4096 4096 4096 ; list" the type is 5, the size 4096 and two lengths
            // remain; the ";" is left for the main loop to skip.
            const uint64_t size = Number(next());
            std::vector<uint64_t> lengths;
            while (at < commands.size() && commands[at] != ";") lengths.push_back(Number(next()));
            error = CreatePlannedVolume(*computer, type, size, lengths);
        } else if (command == "copy-dynamic") {
            // SOURCE-ID SIZE direct|model: a dynamic volume for the copy of
            // a holder, on the pseudo-disk.
            Holder* source = FindHolder(uint32_t(Number(next())));
            const uint64_t size = Number(next());
            // Any word other than "direct" selects the other way of creation.
            const bool direct = next() == "direct";
            HolderIdentity identity;
            // A missing source holder and a missing pseudo-disk lead to the same null as a failed
            // creation, and so to status 4 without an error line.
            Holder* made = source && computer->pseudoDisk
                               ? Fdisk::Old::CreateDynamicVolume(direct, *source, identity, size, *computer->pseudoDisk)
                               : nullptr;
            if (!made) {
                status = 4;
            } else {
                PartitionRecordWithGroups record;
                made->GetPartitionRecord(record);
                std::printf("copied id=%" PRIu32 " size=%" PRIu64 " voltype=%" PRIu32 " handler=%d", made->GetId(),
                            made->length, uint32_t(record.record.volumeType), made->GetVolume() ? 1 : 0);
                if (auto* easy = dynamic_cast<HolderEasyVol*>(made)) PrintExtents(easy->GetLocations());
                std::printf("\n");
            }
        } else if (command == "refresh-volumes") {
            computer->RefreshVolumes();
        } else if (command == "accept") {
            AcceptTableChanges();
        } else if (command == "discard") {
            DiscardTableChanges();
        } else if (command == "reread") {
            // The flag goes on all plain disks first, then one pass over the change notes deals
            // with them together.
            for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
                if (d->IsPlainDisk()) static_cast<PlainDisk*>(d)->state |= kDiskReread;
            ProcessChangeNotes(*computer, 0);
        } else {
            std::fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        // The one place where a command's error is reported. The run goes on with the next
        // command; later successes do not clear the status, while a later failure may replace 3
        // with 4 or the reverse.
        if (!error.IsEmpty()) {
            PrintError(command.c_str(), error);
            status = 3;
        }
    }
    // The transfers come out in one block after the output of all commands, not between their
    // lines.
    if (trace) {
        for (const TraceRecord& r : images->Trace())
            std::printf("io op=%s disk=%" PRIu32 " sector=%" PRIu64 " count=%" PRIu64 " failed=%d\n",
                        r.operation == 2 ? "R" : r.operation == 3 ? "W" : "?", r.disk, r.sector, r.count,
                        r.failed ? 1 : 0);
    }
    // Comes last, after the trace has been read through the borrowed source pointer.
    ResetEngineState();
    return status;
}

}  // namespace

// The exit status is 0 when no command failed, 2 for a bad option, image or command name, 3 after
// a reported error and 4 when a command found or made no holder.
int main(int argc, char** argv) {
    return Run(argc, argv);
}
