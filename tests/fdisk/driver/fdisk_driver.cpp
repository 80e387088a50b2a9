// A command-line driver of the partition engine over image files, for
// comparing the engine with the Linux partitioning tools.  Not part of the
// product.
//
//   fdisk_driver [options] IMAGE... -- COMMAND [ARGS]
//   options: --disk N (the disk commands act on, default 1)
//            --fail-write FIRST:COUNT, --fail-read FIRST:COUNT (simulated
//            errors on the disk of the --disk before it, or on the chosen
//            disk when none comes before it; several disks may fail),
//            --fail-writes-from N (the stop mode: the N-th write request
//            of all images, counted from 1, and every later one fail, the
//            flushes too, as at a power cut), --fail-disk-writes-from N
//            (the same on the disk of the --disk before it alone, its own
//            requests counted), --list-writes (each write request to
//            stderr as write=N:IMAGE:FIRST:COUNT, N over all images),
//            --log (engine log to stderr),
//            --read-only, --sector-size N (bytes per sector of the images),
//            --heads N (heads of the images' geometry, 63 sectors a track),
//            --mbr-layer (commands find portions in the MBR driver's layer
//            instead of the head layer), --platform FLAGS (the platform's
//            dynamic-disk flags; 0 when not given)
//   commands: list
//             delete START
//             create-mbr START SIZE TYPE primary|logical [noalign]
//             create-gpt START SIZE TYPEGUID [NAME]
//             change START key=value... (type, hidden, primary, active,
//                                        start, size, typeguid, name, required)
//             convert-gpt (a new empty GPT with its protective MBR)
//             ldm-scan (the dynamic disks' groups, disks and volumes as JSON;
//                       "list" shows the dynamic volumes and free space too)
//             ldm-free (the free regions of each dynamic disk)
//             ldm-root-group (GUID and name of the machine's first own group;
//                             all zero and empty when it has none)
//             ldm-read VOL FILE [SECTOR COUNT], ldm-write VOL FILE [SECTOR] (a dynamic volume's sectors)
//             ldm-parity VOL (stripes whose columns do not XOR to zero)
//             ldm-copy-plex VOL FROM TO (plex FROM copied onto plex TO, the
//                           plexes numbered 1, 2, ... by their names)
//             ldm-store (every group's database stored again from the model;
//                        prints each group's primary disk)
//             ldm-create simple|spanned|striped SIZE DISK[:COUNT]... [--stripe N] [--hint X]
//                        (a new volume in the first group, on the named disk
//                        records' free space; stored), ldm-delete VOL
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "fdisk/gpt/gpt_driver.h"
#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/mbr/mbr_driver.h"
#include "fdisk/mbr/mbr_partition.h"
#include "fdisk/var_keys.h"
#include "ldm_commands.h"
#include "support/catalog_fixture.h"

using namespace Fdisk;

namespace {

void PrintLog(int, uint32_t word1, uint32_t, const char* text) { std::fprintf(stderr, "log[%u] %s\n", word1, text); }

std::string Narrow(const std::u16string& s) { return Common::Utf16ToUtf8(s); }

int Fail(const Common::Error& e, const char* what) {
    std::u16string text = e.GetText();
    std::fprintf(stdout, "error %s code=0x%06X text=%s\n", what, e.GetCode(), Narrow(text).c_str());
    Common::Error cause = e.GetCause();
    while (!cause.IsEmpty()) {
        std::fprintf(stdout, "cause code=0x%06X text=%s\n", cause.GetCode(), Narrow(cause.GetText()).c_str());
        cause = cause.GetCause();
    }
    return 2;
}

struct Row {
    uint32_t portionId;
    uint32_t disk;
    uint64_t start;
    std::string line;
};

class Lister : public LocationVisitor {
public:
    void VisitMbr(MbrLocation& l) override {
        char buf[256];
        std::snprintf(buf, sizeof buf, "mbr disk=%u start=%llu size=%llu type=0x%02x logical=%u active=%u num=%u,%u,%u",
                      l.diskId, (unsigned long long)l.start, (unsigned long long)l.data.length, l.data.type,
                      l.data.logical, l.data.active, l.data.numbers[0], l.data.numbers[1], l.data.numbers[2]);
        line = buf;
        disk = l.diskId;
        start = l.start;
    }
    void VisitGpt(GptLocation& l) override {
        char a[40], b[40], buf[256];
        Common::GuidToText(a, l.type);
        Common::GuidToText(b, l.unique);
        std::snprintf(buf, sizeof buf, "gpt disk=%u start=%llu size=%llu typeguid=%s unique=%s", l.diskId,
                      (unsigned long long)l.start, (unsigned long long)l.count, a, b);
        line = buf;
        disk = l.diskId;
        start = l.start;
    }
    void VisitLdm(LdmLocation& l) override {
        char buf[256];
        std::snprintf(buf, sizeof buf, "ldm group=%s size=%llu layout=%u state=%u stripe=%u extents=", l.groupName.c_str(),
                      (unsigned long long)l.size, l.layout, l.state, l.stripeSize);
        line = buf;
        for (const auto& item : l.extents) {
            std::snprintf(buf, sizeof buf, "%s%u:%llu:%llu", item.first ? "," : "", item.second.diskId,
                          (unsigned long long)item.second.start, (unsigned long long)item.second.size);
            line += buf;
        }
        if (!l.extents.empty()) {
            disk = l.extents.begin()->second.diskId;
            start = l.extents.begin()->second.start;
        }
    }
    void VisitRaw(RawLocation& l) override {
        char buf[128];
        std::snprintf(buf, sizeof buf, "raw disk=%u sectors=%llu content=%u", l.GetDiskId(),
                      (unsigned long long)(l.GetDisk()->GetLastSector() + 1), l.GetContentKind());
        line = buf;
        disk = l.GetDiskId();
        start = 0;
    }
    std::string line;
    uint32_t disk = 0;
    uint64_t start = 0;
};

// The layer commands work on: the head layer, or the MBR driver's.
bool g_mbrLayer = false;

Layer& CommandLayer(Computer& computer) {
    PSManager& manager = computer.GetManager();
    if (g_mbrLayer)
        for (uint32_t id : manager.GetDriverIds()) {
            PSDriver& driver = computer.GetFactory().GetDriver(id);
            if (dynamic_cast<PSMbrDriver*>(&driver)) return const_cast<Layer&>(manager.GetLayer(id));
        }
    return manager.GetHeadLayer();
}

std::vector<Row> HeadRows(Computer& computer) {
    std::vector<Row> rows;
    for (auto& item : CommandLayer(computer)) {
        Lister v;
        item.second.GetLocation().Accept(v);
        Row r{item.first, v.disk, v.start, v.line + (item.second.IsFree() ? " free=1" : " free=0")};
        rows.push_back(r);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.disk != b.disk ? a.disk < b.disk : a.start < b.start;
    });
    return rows;
}

// The head-layer portion on `disk` that starts at `start`; used or, when
// `freeSpace`, the free one that contains it.
bool FindPortion(Computer& computer, uint32_t disk, uint64_t start, bool freeSpace, uint32_t& id) {
    for (auto& item : CommandLayer(computer)) {
        Lister v;
        item.second.GetLocation().Accept(v);
        if (v.disk != disk || item.second.IsFree() != freeSpace) continue;
        uint64_t s = 0, n = 0;
        if (MbrLocation* m = dynamic_cast<MbrLocation*>(&item.second.GetLocation())) {
            s = m->start;
            n = m->data.length;
        } else if (GptLocation* g = dynamic_cast<GptLocation*>(&item.second.GetLocation())) {
            s = g->start;
            n = g->count;
        } else {
            continue;
        }
        if (freeSpace ? (start >= s && start < s + n) : s == start) {
            id = item.first;
            return true;
        }
    }
    return false;
}

// An image's sectors as the engine reaches them in the stop mode: write
// requests are numbered over all images; from the chosen one on, a
// stopped image fails every write and flush (nothing of it lands).
class StoppingDisk : public SimpleDisk {
public:
    StoppingDisk(SimpleDisk& inner, std::string name) : inner_(inner), name_(std::move(name)) {}
    uint32_t GetSectorSize() const override { return inner_.GetSectorSize(); }
    uint64_t GetLastSector() const override { return inner_.GetLastSector(); }
    ChsAddress GetGeometry() const override { return inner_.GetGeometry(); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == kIoWrite) {
            const uint64_t number = ++allWrites;
            ++ownWrites_;
            if (listWrites)
                std::fprintf(stderr, "write=%llu:%s:%llu:%llu\n", (unsigned long long)number, name_.c_str(),
                             (unsigned long long)sector, (unsigned long long)count);
            if ((allFrom && number >= allFrom) || (ownFrom && ownWrites_ >= ownFrom)) stopped_ = true;
        }
        if (stopped_ && (operation == kIoWrite || operation == kIoFlush))
            return Fdisk::Error(1, 1, kErrSimulated);
        return inner_.Io(operation, sector, buffer, count);
    }
    uint64_t ownFrom = 0;   // this image's own write count to stop at (0: none)
    static inline uint64_t allWrites = 0;
    static inline uint64_t allFrom = 0;   // the count over all images to stop at (0: none)
    static inline bool listWrites = false;

private:
    SimpleDisk& inner_;
    std::string name_;
    uint64_t ownWrites_ = 0;
    bool stopped_ = false;
};

bool ParseRange(const char* text, ErrorSimulation::ErrorEntry& e) {
    unsigned long long first = 0, count = 1;
    if (std::sscanf(text, "%llu:%llu", &first, &count) < 1) return false;
    e.first = first;
    e.count = count;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t diskNumber = 1;
    bool diskGiven = false;
    bool readOnly = false;
    uint32_t sectorSize = 512;
    uint32_t heads = 0;
    std::vector<std::string> images;
    // Each fault with its disk (0: the chosen disk, known at the end).
    std::vector<std::pair<uint32_t, ErrorSimulation::ErrorEntry>> errors;
    std::vector<std::pair<uint32_t, uint64_t>> stops;   // disk, its own write to stop at
    bool stopMode = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--disk" && i + 1 < argc) {
            diskNumber = uint32_t(std::strtoul(argv[++i], nullptr, 0));
            diskGiven = true;
        } else if ((a == "--fail-write" || a == "--fail-read") && i + 1 < argc) {
            ErrorSimulation::ErrorEntry e;
            e.operation = a == "--fail-write" ? kIoWrite : kIoRead;
            e.kind = 0;
            if (!ParseRange(argv[++i], e)) return 64;
            errors.push_back({diskGiven ? diskNumber : 0, e});
        } else if ((a == "--fail-writes-from" || a == "--fail-disk-writes-from") && i + 1 < argc) {
            const uint64_t from = std::strtoull(argv[++i], nullptr, 0);
            if (from == 0) return 64;
            if (a == "--fail-writes-from") StoppingDisk::allFrom = from;
            else stops.push_back({diskGiven ? diskNumber : 0, from});
            stopMode = true;
        } else if (a == "--list-writes") {
            StoppingDisk::listWrites = true;
            stopMode = true;
        } else if (a == "--log") {
            SetLogSink(PrintLog);
        } else if (a == "--read-only") {
            readOnly = true;
        } else if (a == "--sector-size" && i + 1 < argc) {
            sectorSize = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--heads" && i + 1 < argc) {
            heads = uint32_t(std::strtoul(argv[++i], nullptr, 0));
            if (heads == 0 || heads > 255) return 64;
        } else if (a == "--platform" && i + 1 < argc) {
            SetLdmPlatformFlags(uint32_t(std::strtoul(argv[++i], nullptr, 0)));
        } else if (a == "--mbr-layer") {
            g_mbrLayer = true;
        } else {
            images.push_back(a);
        }
    }
    if (i >= argc || images.empty()) {
        std::fprintf(stderr, "usage: fdisk_driver [options] IMAGE... -- COMMAND [ARGS]\n");
        return 64;
    }
    // A fault meant for a disk that is not there would fail nothing.
    for (auto& e : errors)
        if (e.first == 0) e.first = diskNumber;
    for (auto& stop : stops)
        if (stop.first == 0) stop.first = diskNumber;
    auto absent = [&images](uint32_t disk) { return disk == 0 || disk > images.size(); };
    for (const auto& e : errors)
        if (absent(e.first)) {
            std::fprintf(stderr, "fdisk_driver: no disk %u to fail (disks 1 to %zu)\n", e.first, images.size());
            return 64;
        }
    for (const auto& stop : stops)
        if (absent(stop.first)) {
            std::fprintf(stderr, "fdisk_driver: no disk %u to fail (disks 1 to %zu)\n", stop.first, images.size());
            return 64;
        }
    std::string command = argv[i++];
    std::vector<std::string> args(argv + i, argv + argc);
    // Error texts come from the product's catalog, as in the product.
    setenv("WZT_BUILD", WZT_DEFAULT_BUILD, 0);
    try {
        Testing::EnsureProductCatalog();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fdisk_driver: %s\n", e.what());
        return 70;
    }

    std::vector<std::unique_ptr<StoppingDisk>> stopping;   // outlive the session that reaches them
    try {
        ImageSession session;
        for (const std::string& image : images) {
            Common::Error e = session.AddImage(image, readOnly, sectorSize);
            if (!e.IsEmpty()) return Fail(e, "open");
            ImageOldDisk& old = session.GetOldDisk(session.DiskCount() - 1);
            if (heads) {
                ImageDisk& disk = old.Image();
                disk.SetGeometry(DefaultGeometry(disk.GetLastSector() + 1, 63, uint8_t(heads - 1)));
            }
            if (stopMode) {
                stopping.push_back(std::make_unique<StoppingDisk>(old.Image(), image));
                for (const auto& stop : stops)
                    if (stop.first == session.DiskCount()) stopping.back()->ownFrom = stop.second;
                old.RouteIo(stopping.back().get());
            }
        }
        for (const auto& e : errors) session.AddSimulatedError(e.first, e.second);
        session.Refresh();
        Computer& computer = session.GetComputer();
        VarContainer bag;
        bag.Put(Keys::kStageID, static_cast<unsigned long>(session.GetStageId()));
        bag.Put(Keys::kComputerID, static_cast<unsigned long>(session.GetComputerId()));

        int ldmResult = RunLdmCommand(computer, command, args, images);
        if (ldmResult >= 0) return ldmResult;
        if (command == "list") {
            for (const Row& r : HeadRows(computer)) std::printf("%s\n", r.line.c_str());
            return 0;
        }
        if (command == "delete" && args.size() == 1) {
            uint32_t id;
            if (!FindPortion(computer, diskNumber, std::strtoull(args[0].c_str(), nullptr, 0), false, id)) {
                std::printf("error delete: no partition starts there\n");
                return 3;
            }
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(id));
            Common::Error e = computer.GetManager().DeletePortion(bag);
            if (!e.IsEmpty()) return Fail(e, "delete");
            std::printf("deleted\n");
            return 0;
        }
        if ((command == "create-mbr" && args.size() >= 4) || (command == "create-gpt" && args.size() >= 3)) {
            uint64_t start = std::strtoull(args[0].c_str(), nullptr, 0);
            uint32_t id;
            if (!FindPortion(computer, diskNumber, start, true, id)) {
                std::printf("error create: no free space there\n");
                return 3;
            }
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(id));
            bag.Put(Keys::kDiskID, static_cast<unsigned long>(diskNumber));
            bag.Put(Keys::kStart, static_cast<unsigned long long>(start));
            bag.Put(Keys::kSize, static_cast<unsigned long long>(std::strtoull(args[1].c_str(), nullptr, 0)));
            if (command == "create-mbr") {
                bag.Put(Keys::kType, static_cast<unsigned long>(std::strtoul(args[2].c_str(), nullptr, 16)));
                bag.Put(Keys::kPrimaryFlag, args[3] == "primary");
                if (args.size() > 4 && args[4] == "noalign") bag.Put(Keys::kBeginAligned, false);
            } else {
                Common::Guid type{};
                if (!Common::ParseGuid(type, args[2].c_str())) return 64;
                bag.Put(Keys::kPartitionType, type);
                if (args.size() > 3) bag.Put(Keys::kFriendlyName, Common::Utf8ToUtf16(args[3]));
            }
            uint32_t newId = 0;
            Common::Error e;
            if (g_mbrLayer) {
                // Straight to the MBR driver: the manager routes head-layer
                // portions only.
                PSDriver& mbr = computer.GetFactory().GetDriver(computer.GetManager().FindPortion(id).GetDriverId());
                e = mbr.CreatePortion(bag, newId);
                if (e.IsEmpty()) e = mbr.Commit();
                if (!e.IsEmpty()) e = WithCause(Fdisk::Error(1, 1, kErrNotImplemented), e);
            } else {
                e = computer.GetManager().CreatePortion(bag, newId);
            }
            if (!e.IsEmpty()) return Fail(e, "create");
            std::printf("created\n");
            return 0;
        }
        if (command == "change" && args.size() >= 2) {
            uint32_t id;
            if (!FindPortion(computer, diskNumber, std::strtoull(args[0].c_str(), nullptr, 0), false, id)) {
                std::printf("error change: no partition starts there\n");
                return 3;
            }
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(id));
            for (size_t k = 1; k < args.size(); ++k) {
                std::string key = args[k].substr(0, args[k].find('='));
                std::string value = args[k].find('=') == std::string::npos ? "" : args[k].substr(args[k].find('=') + 1);
                unsigned long long n = std::strtoull(value.c_str(), nullptr, 0);
                if (key == "type") bag.Put(Keys::kType, static_cast<unsigned long>(n));
                else if (key == "hidden") bag.Put(Keys::kHiddenFlag, static_cast<Mbr::HiddenMode>(n));
                else if (key == "primary") bag.Put(Keys::kPrimaryFlag, n != 0);
                else if (key == "active") bag.Put(Keys::kActiveBootStatus, n != 0);
                else if (key == "start") bag.Put(Keys::kStart, n);
                else if (key == "size") bag.Put(Keys::kSize, n);
                else if (key == "required") bag.Put(Keys::kFlagPartitionAsHardwarePart, n != 0);
                else if (key == "name") bag.Put(Keys::kFriendlyName, Common::Utf8ToUtf16(value));
                else if (key == "typeguid") {
                    Common::Guid g{};
                    if (!Common::ParseGuid(g, value.c_str())) return 64;
                    bag.Put(Keys::kPartitionType, g);
                } else {
                    return 64;
                }
            }
            Common::Error e = computer.GetManager().ChangePortion(bag);
            if (!e.IsEmpty()) return Fail(e, "change");
            std::printf("changed\n");
            return 0;
        }
        if (command == "convert-gpt") {
            DiskMap disks;
            disks[diskNumber] = &computer.GetDisk(diskNumber);
            PSGptDriver driver;
            Common::Error e = driver.ConvertDisk(&computer.GetFactory(), disks, Layer(), bag);
            if (!e.IsEmpty()) return Fail(e, "convert");
            e = driver.Commit();
            if (!e.IsEmpty()) return Fail(e, "commit");
            std::printf("converted\n");
            return 0;
        }
        std::fprintf(stderr, "unknown command or arguments\n");
        return 64;
    } catch (const Common::Error& e) {
        return Fail(e, "raised");
    }
}
