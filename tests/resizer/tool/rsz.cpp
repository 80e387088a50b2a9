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
//   layout --kind K [--minimize] [--block-size N] PLACE
//   format --kind K PLACE
//   resize [--kind K] [--record-kind K] [--block-size N] [--minimize] [--label L] [--new-id]
//          [--ext-start S] [--keep-geometry] [--follow SECTOR] [--cancel-after N] [--fail-write SECTOR]
//          SOURCE TARGET
//   label  --label L PLACE
//   bitmap PLACE            used-block count of the processor's bitmap
//   chunks --chunk BYTES PLACE
//   remap  PLACE            the processor's remap table
//   replay PLACE            reads the file system through its replay disk
//
// Output: key=value lines (id= is the volume id in hex); "error=..." and exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/convert.h"
#include "fdisk/error_simulation.h"
#include "fdisk/simple_disk.h"
#include "resizer/chunks.h"
#include "resizer/linux_swap.h"
#include "resizer/ext/ext.h"
#include "resizer/nofs.h"
#include "resizer/reiserfs.h"
#include "resizer/request.h"

namespace {

// Counts transfers and sets the cancel byte after the n-th.
class CancellingDisk : public Fdisk::SimpleDisk {
public:
    explicit CancellingDisk(Fdisk::SimpleDisk* inner) : inner_(inner) {}
    uint32_t GetSectorSize() const override { return inner_->GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_->GetLastSector(); }
    Fdisk::ChsAddress GetGeometry() const override { return inner_->GetGeometry(); }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        Common::Error error = inner_->Io(op, sector, buffer, count);
        if (cancelAfter && ++transfers >= cancelAfter) cancel = 1;
        return error;
    }
    Fdisk::SimpleDisk* inner_;
    uint64_t cancelAfter = 0;
    uint64_t transfers = 0;
    uint8_t cancel = 0;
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
}

int Finish(const Common::Error& error) {
    if (error.IsEmpty()) return 0;
    PrintError(error);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
    std::string command = argv[1];
    std::vector<std::string> places;
    resizer::OperationParameters params;
    uint32_t flags = 0x8, kinds = 0, hint = 0, recordKind = ~0u, chunk = 0;
    bool hintGiven = false, kindGiven = false;
    uint64_t follow = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail("missing value of " + a);
            return argv[++i];
        };
        if (a == "--full") flags = 0x18;
        else if (a == "--quick") flags = 0x9;
        else if (a == "--locked") flags = 0x18;
        else if (a == "--kinds") kinds = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--hint") hint = uint32_t(std::strtoul(value().c_str(), nullptr, 0)), hintGiven = true;
        else if (a == "--kind") params.fs = uint32_t(std::strtoul(value().c_str(), nullptr, 0)), kindGiven = true;
        else if (a == "--record-kind") recordKind = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--block-size") params.blockSize = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--minimize") params.minimizeSize = 1;
        else if (a == "--new-id") params.newSerialNumber = 1;
        else if (a == "--keep-geometry") params.doNotFixGeometry = 1;
        else if (a == "--ext-start") params.extPartitionStart = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--follow") follow = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--chunk") chunk = uint32_t(std::strtoul(value().c_str(), nullptr, 0));
        else if (a == "--cancel-after") g_cancelAfter = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--fail-write") g_failWrite = std::strtoull(value().c_str(), nullptr, 0);
        else if (a == "--label") {
            std::u16string label;
            std::string text = value();
            (void)Common::Utf8ToUtf16(label, text.c_str(), text.size());
            std::memcpy(params.volumeLabel, label.c_str(), std::min<size_t>(label.size(), 255) * 2);
            params.setVolumeLabel = 1;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') Fail("unknown option " + a);
        else places.push_back(a);
    }
    bool writes = command == "resize" || command == "format" || command == "label";
    if (places.empty()) Fail("no place");
    resizer::PartitionInfo first = Place(places[0], writes);
    if (hintGiven) first.kind = hint;
    first.candidateKinds = kinds;

    if (command == "query") {
        Common::Error error = resizer::RunOnPartition(flags, first);
        PrintRecord(first);
        return Finish(error);
    }
    if (command == "layout") {
        resizer::PartitionInfo destination;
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
        first.trackedSectors[0] = follow;
        uint8_t partly = 0;
        Common::Error error = resizer::ResizeFileSystem(target, first, params, &partly);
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
        Common::Error error = resizer::RunRequest(request);
        if (!error.IsEmpty()) return Finish(error);
        if (command == "bitmap")
            std::printf("bits=%u\nused=%u\n", bitmap.Bits(), resizer::CountBits(bitmap.Data(), 0, bitmap.Bits()));
        if (command == "remap") std::printf("entries=%u\n", remap.Count());
        if (command == "chunks") {
            std::unique_ptr<resizer::ChunkEnumerator> owned(enumerator);
            std::vector<resizer::ChunkRun> runs(chunk / first.sectorSize + 1);
            uint32_t n = 0;
            do {
                uint32_t count = owned->GetRuns(runs.data());
                for (uint32_t r = 0; r < count; ++r)
                    std::printf("run=%lld:%u\n", runs[r].start == resizer::kNone64 ? -1LL : (long long)runs[r].start,
                                runs[r].length);
                ++n;
            } while (owned->Next());
            std::printf("chunks=%u\n", n);
        }
        return 0;
    }
    if (command == "replay") {
        Fdisk::SimpleDisk* replay = nullptr;
        Common::Error error = resizer::OpenReplayDisk(first, &replay);
        if (!error.IsEmpty()) return Finish(error);
        std::printf("replay=%s\n", replay ? "disk" : "none");
        delete replay;
        return 0;
    }
    Fail("unknown command " + command);
}
