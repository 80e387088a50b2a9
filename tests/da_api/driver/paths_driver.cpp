// Drives the command interface over disk images opened as an emulated
// computer, for the script tests that compare its answers with the Linux
// tools:
//   da_api_paths_driver IMAGE paths    one line per partition: its start, the path
//                                query 97 names and what command 97 selects
//                                with that path
//   da_api_paths_driver IMAGE queries  one line per disk and per partition: the
//                                answers of the disk and partition queries
//   da_api_paths_driver IMAGE backup   every partition marked for backup; a backup
//                                client prints the records it is given
//   da_api_paths_driver IMAGE signatures [IMAGE...]
//                                every image opened writable, one line per
//                                disk: the NT signature queries 252 and 251
//                                answer, with their error words
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "da_api/commands/backup.h"
#include "da_api/da_api.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "fdisk/snapshot_volume.h"

namespace {

using namespace DaApi;

// Commands and queries are numbered separately: 97 is used both as a command that selects by path
// and as a query that returns a path, and 143 is the backup commit as a command but the selection
// test as a query. A number alone therefore does not tell which call is meant.
constexpr int32_t kCmdId = 74;
constexpr int32_t kCmdOpenEmulated = 85;
constexpr int32_t kCmdPartitionPath = 97;
constexpr int32_t kCmdDiskPath = 96;
constexpr int32_t kQueryDiskPosition = 64;
constexpr int32_t kCmdCurrentDisk = 61;
constexpr int32_t kCmdDiskLevel = 144;
constexpr int32_t kCmdPartitionLevel = 147;
constexpr int32_t kCmdBackupPrepare = 148;
constexpr int32_t kCmdBackupCommit = 143;
constexpr int32_t kQueryError = 163;
constexpr int32_t kQueryStart = 114;
constexpr int32_t kQueryAnySelected = 143;

// Command arguments and query answers are plain 64-bit integers, so pointers cross the interface
// in this form and are cast back on the other side.
uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Keeps only the low byte of each UTF-16 unit, so ASCII survives and anything else is mangled:
// U+0141 would print as the letter A (0x41). A null pointer gives an empty string, which lets
// callers pass a query's answer without testing it first.
std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(char(*text));
    return out;
}

// Every partition of the emulated computer, in disk order.
std::vector<Engine::Holder*> Partitions(Engine::Computer* computer) {
    // The pointers are borrowed from the computer's own lists and are usable only while it stays
    // open.
    std::vector<Engine::Holder*> out;
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d))
        for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition()) out.push_back(h);
    return out;
}

int Paths(Engine::Computer* computer) {
    // The disk by the NT signature its MBR carries.
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        // The static_cast below does no check of its own, so only disks that pass this test may
        // reach it.
        if (!d->IsPlainDisk()) continue;
        char signature[16];
        std::snprintf(signature, sizeof signature, "%08X", unsigned(static_cast<Engine::PlainDisk*>(d)->ntSignature));
        // The parentheses in the computer name are written as %28 and %29, because bare ones
        // delimit the path's own fields. The name must match the one Run gives the source, so
        // change both together. A signature of 0x1234ABCD ends the path with hd_sign(1234ABCD).
        const std::string text = std::string("\\comp_emu(Fixture%281%29)\\hd_sign(") + signature + ")";
        const std::u16string path(text.begin(), text.end());
        DaApiCommand64(kCmdDiskPath, Address(path.c_str()));
        // Read in its own statement straight after the command, so the word printed belongs to the
        // selection and not to the position query that follows.
        const uint64_t error = DaApiQuery(kQueryError);
        std::printf("disk-by-signature %s selected %" PRIu64 " error %" PRIu64 "\n", signature,
                    DaApiQuery(kQueryDiskPosition), error);
    }
    // A round trip for each partition: select it by id, ask for its path, then select by that path
    // alone. When the path leads back to the same partition, the start after "path" equals the one
    // after "selected".
    for (Engine::Holder* h : Partitions(computer)) {
        DaApiCommand64(kCmdId, h->GetId());
        const uint64_t text = DaApiQuery(kCmdPartitionPath);
        // A zero answer means there is no text to read; the partition still gets a line, so the
        // output accounts for every one.
        if (!text) {
            std::printf("path %" PRIu64 " none\n", uint64_t(h->start));
            continue;
        }
        // The text lives until the next path query: keep a copy.
        const std::u16string path(reinterpret_cast<const char16_t*>(uintptr_t(text)));
        // Moves the selection off this partition first. Were its id still selected, a path command
        // that did nothing would still report the right start and look like a success.
        DaApiCommand64(kCmdId, 0);
        DaApiCommand64(kCmdPartitionPath, Address(path.c_str()));
        const uint64_t error = DaApiQuery(kQueryError);
        const uint64_t selected = DaApiQuery(kQueryStart);
        std::printf("path %" PRIu64 " %s selected %" PRIu64 " error %" PRIu64 "\n", uint64_t(h->start),
                    Narrow(path.c_str()).c_str(), selected, error);
    }
    return 0;
}

// Writes two uppercase digits per byte in memory order, so a little-endian word comes out
// reversed. The buffer needs three characters: two digits and the terminator.
std::string Hex(const uint8_t* bytes, size_t count) {
    std::string out;
    char text[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", bytes[i]);
        out += text;
    }
    return out;
}

uint64_t Q(int32_t code) { return DaApiQuery(code); }

// The current disk's and every partition's answers, one line each, with
// the error word after every value that has to be valid.
int Queries(Engine::Computer* computer) {
    std::printf("images %" PRIu64 "\n", Q(274));
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        // The disk queries take no disk argument and answer for the current one, so this has to
        // come before them.
        DaApiCommand64(kCmdCurrentDisk, uint64_t(d->GetNumber()));
        // The "self" field compares query 254 with the disk's address and prints 1 or 0, since a
        // raw address would differ from run to run and could not be compared by a script.
        std::printf("disk %" PRIu64 " last %" PRIu64 " sector %" PRIu64 " spt %" PRIu64 " lasthead %" PRIu64
                    " cylinders %" PRIu64 " trackend %" PRIu64 " cyllimit %" PRIu64 " self %d archpit %" PRIu64
                    " counters %" PRIu64 "/%" PRIu64 " scheme %" PRIu64 " error %" PRIu64 "\n",
                    Q(64), Q(255), Q(330), Q(307), Q(306), Q(304), Q(253), Q(305), Q(254) == Address(d) ? 1 : 0,
                    Q(228), Q(233), Q(234), Q(259), Q(kQueryError));
    }
    for (Engine::Holder* h : Partitions(computer)) {
        DaApiCommand64(kCmdId, h->GetId());
        const auto* serial = reinterpret_cast<const uint8_t*>(uintptr_t(Q(331)));
        const uint64_t kind = Q(120);
        // Only kinds 12 and 13 have their serial printed, as four bytes; other kinds get a length
        // of zero and a dash.
        const size_t serialBytes = kind == 12 || kind == 13 ? 4 : 0;
        // For bytes 78 56 34 12 Hex gives "78563412"; taking the digit pairs from last to first
        // then yields "12345678".
        std::string serialText = serial && serialBytes ? Hex(serial, serialBytes) : "-";
        // The FAT serial is one little-endian word: print it as blkid does.
        if (serialBytes == 4) serialText = serialText.substr(6, 2) + serialText.substr(4, 2) + serialText.substr(2, 2) + serialText.substr(0, 2);
        std::string label = Narrow(reinterpret_cast<const char16_t*>(uintptr_t(Q(75))));
        // Keeps the label a single word, so that a script can split the line at spaces.
        for (char& c : label) if (c == ' ') c = '_';
        // Query 343 is read as a pointer to the first extent only when query 342 counts at least
        // one; otherwise extent0 prints as 0. The type is the one field in hexadecimal.
        std::printf("part start %" PRIu64 " size %" PRIu64 " type %02" PRIx64 " active %" PRIu64 " primary %" PRIu64
                    " kind %" PRIu64 " label [%s] serial %s spb %" PRIu64 " blocks %" PRIu64 " free %" PRIu64
                    " free205 %" PRIu64 " free267 %" PRIu64 " free269 %" PRIu64 " align %" PRIu64 " block128 %" PRIu64
                    " extents %" PRIu64 " extent0 %" PRIu64 " scheme %" PRIu64 " path %" PRIu64 " error %" PRIu64 "\n",
                    Q(114), Q(136), Q(100), Q(2), Q(134), kind, label.c_str(), serialText.c_str(), Q(116), Q(202),
                    Q(204), Q(205), Q(267), Q(269), Q(109), Q(117), Q(342),
                    Q(342) ? reinterpret_cast<const Engine::VolumeLocation*>(uintptr_t(Q(343)))->firstSector : 0,
                    Q(193), Q(86), Q(kQueryError));
    }
    return 0;
}

// A backup client that prints what it is told.
class PrintingClient : public DaBackupClient {
public:
    void SetOptions(const char16_t* options) override { std::printf("options %s\n", Narrow(options).c_str()); }
    // Builds one output line in three steps: the fixed fields, the regions, then the target flag
    // with the newline. lastHead counts from zero, so 254 prints as 255 heads.
    bool DescribeDisk(uint32_t diskNumber, Engine::Disk*, const Engine::DiskDescription& d,
                      const Engine::SectorRange* regions, uint32_t regionCount, bool holdsTarget) override {
        std::printf("disk %u position %u last %" PRIu64 " sector %u cylinders %" PRIu64 " heads %u spt %u model [%s] "
                    "client %u regions",
                    diskNumber, uint32_t(d.position), uint64_t(d.lastSector), uint32_t(d.sectorSize),
                    uint64_t(d.geometry.cylinders), d.geometry.lastHead + 1u, d.geometry.sectorsPerTrack, d.model,
                    uint32_t(d.clientValue));
        // Each region prints as start+length in the units received: start 2048 with length 100
        // gives "2048+100". With no regions nothing follows the word "regions".
        for (uint32_t i = 0; i < regionCount; ++i)
            std::printf(" %" PRIu64 "+%" PRIu64, regions[i].start, regions[i].length);
        std::printf(" target %d\n", holdsTarget ? 1 : 0);
        return false;
    }
    bool DescribeEasyVolDisk(Engine::Disk*, const EasyVolDiskDescription& d) override {
        std::printf("easy-vol-disk positions %u\n", uint32_t(d.positionCount));
        return false;
    }
    // The volume arrives by value in a unique_ptr and is not kept, so it is destroyed once the
    // call is over.
    bool DescribeSnapshotPartition(uint32_t id, std::unique_ptr<Fdisk::SnapshotVolume>, const BackupPartitionParameters&,
                                   const Engine::PartitionRecordWithGroups&, bool) override {
        std::printf("snapshot-part %u\n", id);
        return false;
    }
    // Start, length and kind come from the parameters, while the type and the flags come from the
    // record, so the line shows both structures handed over for one partition.
    bool DescribePartition(uint32_t, const BackupPartitionParameters& p,
                           const Engine::PartitionRecordWithGroups& record, bool isTarget) override {
        const Engine::HolderPartitionRecord& r = record.record;
        std::printf("part start %" PRIu64 " size %" PRIu64 " type %02x active %u primary %u sized %u kind %u "
                    "target %d\n",
                    p.parameters.start, p.parameters.length, r.type, r.active, r.primary, r.sizedBackup,
                    p.parameters.fsKind, isTarget ? 1 : 0);
        return false;
    }
    // Hands no records to the callback.
    void EnumerateObjects(BackupRecordCallback) override {}
    // Copies no data. It calls the step callback once with 7, prints what comes back, and returns
    // a default-constructed Error.
    Common::Error RunBackup(const volatile uint8_t*, BackupStepCallback step, Resizer::ResizerCallback*) override {
        std::printf("run %" PRIu64 "\n", step(7));
        return Common::Error();
    }
    uint32_t TargetPartitionId() override { return 0; }
    bool SkipTarget() override { return false; }
};

// Levels apply to whatever is selected, so each partition and then each disk is selected before
// its level is set. The selection query is printed before and after the backup to show what the
// commands did to it.
int Backup(Engine::Computer* computer, uint32_t diskLevel, uint32_t partitionLevel) {
    for (Engine::Holder* h : Partitions(computer)) {
        DaApiCommand64(kCmdId, h->GetId());
        DaApiCommand64(kCmdPartitionLevel, partitionLevel);
    }
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        DaApiCommand64(kCmdCurrentDisk, uint64_t(d->GetNumber()));
        DaApiCommand64(kCmdDiskLevel, diskLevel);
    }
    std::printf("selected %" PRIu64 "\n", DaApiQuery(kQueryAnySelected));
    auto* client = new PrintingClient();
    // Prepare comes before commit and both get the same client, which must therefore stay alive
    // across the two commands.
    DaApiCommand64(kCmdBackupPrepare, Address(client));
    DaApiCommand64(kCmdBackupCommit, Address(client));
    std::printf("error %" PRIu64 " selected %" PRIu64 "\n", DaApiQuery(kQueryError), DaApiQuery(kQueryAnySelected));
    return 0;
}

int Signatures(Engine::Computer* computer) {
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        DaApiCommand64(kCmdCurrentDisk, uint64_t(d->GetNumber()));
        const uint64_t signature = DaApiQuery(252);
        // Saved before query 251 runs, so that the signature keeps its own error word.
        const uint64_t signatureError = DaApiQuery(kQueryError);
        const uint64_t serial = DaApiQuery(251);
        std::printf("disk %" PRIu64 " signature 0x%08" PRIx64 " error %" PRIu64 " serial 0x%08" PRIx64
                    " error %" PRIu64 "\n",
                    DaApiQuery(kQueryDiskPosition), signature, signatureError, serial, DaApiQuery(kQueryError));
    }
    return 0;
}

// Returns 2 for too few arguments or an unknown mode, 1 when an image or the emulated computer
// cannot be opened, and otherwise the mode's own result.
int Run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IMAGE paths|backup [disk-level partition-level]\n", argv[0]);
        return 2;
    }
    DaApiInit(kDaOpenNoLocalComputer, 0);
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    // Paths name an emulated computer by its source computer's name.
    source->SetSourceComputerName("Fixture(1)");
    const std::string what = argv[2];
    // The signature queries may write sector 0: those images are writable.
    const bool signatures = what == "signatures";
    std::vector<std::string> images{argv[1]};
    // Extra arguments are images only in this mode; backup reads the same positions as its two
    // levels.
    if (signatures)
        for (int i = 3; i < argc; ++i) images.push_back(argv[i]);
    for (const std::string& image : images) {
        // An empty error means the image was added. The flag is false only for the signature mode,
        // which needs writable images.
        if (!source->AddImage(image, !signatures).IsEmpty()) {
            std::fprintf(stderr, "cannot open %s\n", image.c_str());
            return 1;
        }
    }
    // Every image must be added by now, because release() gives up the source and leaves only the
    // address passed to the command.
    DaApiCommand64(kCmdOpenEmulated, Address(source.release()));
    if (DaApiQuery(kQueryError) != 0) {
        std::fprintf(stderr, "command 85 failed: %" PRIu64 "\n", DaApiQuery(kQueryError));
        return 1;
    }
    DaApiRefreshState();
    // Passing null starts the walk, so this is the first computer in the list.
    Engine::Computer* computer = Engine::NextComputer(nullptr);
    // Stays 2 when no mode matches, so a mistyped mode ends with a failing exit code.
    int result = 2;
    if (signatures) result = Signatures(computer);
    if (what == "paths") result = Paths(computer);
    if (what == "queries") result = Queries(computer);
    // Without further arguments the disks get level 0 and the partitions level 1.
    if (what == "backup")
        result = Backup(computer, argc > 3 ? uint32_t(std::stoul(argv[3])) : 0,
                        argc > 4 ? uint32_t(std::stoul(argv[4])) : 1);
    // Closing waits until the mode has returned, since the modes walk the computer's disks and
    // partitions through raw pointers.
    DaApiClose();
    DaApiResetProcessState();
    return result;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
