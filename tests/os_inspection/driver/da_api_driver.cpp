// The command interface over image files, driven from the command line: the
// script tests run the numbered commands on images made by the Linux
// partitioning tools and check the result with the tools.
//
//   da_api_driver [--fail KEY:OP:FIRST:COUNT] [--flags N] [--stop-at-progress N] [--mount-cache]
//                 [--fail-from KEY:OP:FIRST:COUNT:N] [--fail-write-number N] [--fail-writes-from N]
//                 [--trace FILE] [--log] [--sector-size N] image... -- step...
//
// The images become an emulated computer opened by command 85.  Steps:
//   c CODE [ARG]    a command (CODE a number or a keyword); ARG a number,
//                   @TYPE (the id of the first partition of that type byte)
//                   or 'text' (a label or folder text, handed over)
//   q CODE          print "query CODE=VALUE error=WORD"
//   qt CODE         print the text the query's address names
//   commit          the commit under the boot-record restore
//   undo N | redo N | undo-all | redo-all | rollback
//   unchanged       every image still equals its bytes at the start
//   expect-error W  the error word is W (else exit status 3)
//   list            one line per partition: id start size type
//   disk-of IMAGE   print "disk IMAGE=NUMBER" (the engine's number of the
//                   image's disk, by its position among the images)
//   move SRC DST [path P] [exclude P] [target P] [flags N] ;
//                   runs a mover list from partition SRC to DST (a number,
//                   @TYPE or @TYPE.K, the K-th of that type) and prints every
//                   status it passes, the number of steps (Execute calls),
//                   the counters and each entry's state;
//                   flags: 1 size by maximum, 2 hard links, 4 copy security
// Every failure the engine reports prints "reported WORD OBJECT OP CODE";
// --stop-at-progress sets the stop flag (command 150) at that progress report;
// --mount-cache connects the inspection's mount cache (each open prints
// "mount-cache open mode M"); --trace writes every sector transfer of the
// run to FILE, one "KEY OP SECTOR COUNT FAILED" line each (OP 2 read,
// 3 write), so that a script can pick the transfers of a phase to fail;
// --log prints every line the program logs as "log LEVEL CODE1 CODE2 TEXT";
// --fail-from makes the range go bad at its N-th transfer of OP (from 1):
// that transfer and every later one fail (the engine's retry of a failed
// sector meets the same fault), the ones before it go through, so that a
// script can fail one write of a phase and leave the same sectors' earlier
// writes alone.  --fail-write-number N and --fail-writes-from N count the
// write requests of all images from 1 (the trace's order): the N-th fails
// and the later ones go on (a bad sector), or the N-th and every later write
// and flush fail (a disk that stops taking writes, as at a power cut).
// --sector-size N gives the images named after it sectors of N bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/log_text.h"
#include "da_api/da_api.h"
#include "da_api/operation/da_boot_restore.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/commands/da_dispatch.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/inspection_seam.h"
#include "da_api/split_merge/mover_list.h"
#include "engine/image_source.h"
#include "fsdriver/probe.h"
#include "os_inspection/partition_fs.h"

namespace {

using namespace DaApi;

// The file's contents as (offset, bytes) runs of its data; the holes of a
// sparse image read as zeros and are left out, so a comparison of two
// snapshots is cheap and exact (a hole filled with zeros compares equal).
using Snapshot = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

Snapshot ReadFile(const std::string& path) {
    Snapshot runs;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return runs;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        std::vector<uint8_t> bytes(size_t(hole - data));
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), data);
        if (got < 0) break;
        bytes.resize(size_t(got));
        // Zero blocks inside the data compare like holes.
        const size_t kBlock = 4096;
        for (size_t off = 0; off < bytes.size(); off += kBlock) {
            const size_t n = std::min(kBlock, bytes.size() - off);
            if (std::any_of(bytes.begin() + off, bytes.begin() + off + n, [](uint8_t b) { return b != 0; }))
                runs.emplace_back(uint64_t(data) + off, std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + off + n));
        }
        at = hole;
    }
    ::close(fd);
    return runs;
}

// Fails from the n-th transfer that reaches it on.  Transfers come from
// several threads at once (a resize reads on one and writes on another).
class FailsFromNthTransfer : public Fdisk::ErrorSimulation::ErrorDescription {
public:
    explicit FailsFromNthTransfer(uint64_t n) : n_(n) {}
    Common::Error Apply(uint32_t, uint64_t, void*, uint64_t) override {
        if (seen_.fetch_add(1) + 1 < n_) return Common::Error();
        return failed_.Apply(0, 0, nullptr, 0);
    }

private:
    uint64_t n_;
    std::atomic<uint64_t> seen_{0};
    Fdisk::ErrorSimulation::AbortedErrorDescription failed_;
};

// The write requests of every image counted from 1; the one numbered `once`
// fails, and from `from` on every write and flush fails.
class CountedWriteFailure : public Fdisk::ErrorSimulation::ErrorDescription {
public:
    CountedWriteFailure(uint64_t once, uint64_t from) : once_(once), from_(from) {}
    Common::Error Apply(uint32_t operation, uint64_t, void*, uint64_t) override {
        if (operation == Fdisk::kIoWrite) {
            const uint64_t n = writes_.fetch_add(1) + 1;
            if (from_ != 0 && n >= from_) stopped_ = true;
            if (n == once_ || stopped_) return failed_.Apply(0, 0, nullptr, 0);
        } else if (operation == Fdisk::kIoFlush && stopped_) {
            return failed_.Apply(0, 0, nullptr, 0);
        }
        return Common::Error();
    }

private:
    uint64_t once_, from_;
    std::atomic<uint64_t> writes_{0};
    std::atomic<bool> stopped_{false};
    Fdisk::ErrorSimulation::AbortedErrorDescription failed_;
};

uint32_t g_stopAtProgress = 0;
uint32_t g_progressReports = 0;

int32_t StopAtProgress(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    if (g_stopAtProgress != 0 && ++g_progressReports == g_stopAtProgress) DaApiCommand64(150, 1);
    return 0;
}

void PrintLog(uint32_t level, uint32_t code1, uint32_t code2, const char16_t* text) {
    std::string narrow;
    for (; text && *text; ++text) narrow.push_back(*text < 0x80 ? char(*text) : '?');
    std::printf("log %c %u %u %s\n", Common::LogLevelLetter(level), code1, code2, narrow.c_str());
}

std::string Narrow(const char16_t* text);

void PrintReported(uint32_t word, uint32_t objectId, uint32_t operationCode, const Common::Error& error, uint8_t) {
    std::printf("reported %u %u %u 0x%06" PRIX32 "\n", word, objectId, operationCode, error.GetCode());
    // What the failure names as its causes, one line each, outermost first.
    size_t depth = 0;
    for (Common::Error cause = error.GetCause(); !cause.IsEmpty() && depth < 16; cause = cause.GetCause(), ++depth)
        std::printf("reported-cause 0x%06" PRIX32 " %s\n", cause.GetCode(), Narrow(cause.GetText().c_str()).c_str());
}

int32_t CodeOf(const std::string& text) {
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) return int32_t(std::strtol(text.c_str(), nullptr, 0));
    return DaApiCodeOfKeyword(text.c_str());
}

// The id of the `nth` partition (from 1) with `type`, walking the global order.
uint64_t IdOfType(uint8_t type, uint32_t nth = 1) {
    // Looking is not recorded, and the current partition stays current.
    const uint64_t readOnly = DaApiQuery(190);
    DaApiCommand64(190, 1);
    const uint64_t current = DaApiQuery(74);
    DaApiCommand64(74, 0);
    uint64_t found = 0;
    for (;;) {
        DaApiCommand64(22, 0);
        const uint64_t id = DaApiQuery(74);
        if (DaApiQuery(163) != 0) break;
        if (DaApiQuery(292) == 1 && DaApiQuery(100) == type && --nth == 0) {
            found = id;
            break;
        }
    }
    DaApiCommand64(74, current);
    DaApiCommand64(190, readOnly);
    return found;
}

std::u16string Utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out.push_back(*text < 0x80 ? char(*text) : '?');
    return out;
}

void List() {
    const uint64_t readOnly = DaApiQuery(190);
    DaApiCommand64(190, 1);
    DaApiCommand64(74, 0);
    for (;;) {
        DaApiCommand64(22, 0);
        const uint64_t id = DaApiQuery(74);
        if (DaApiQuery(163) != 0) break;
        if (DaApiQuery(292) != 1) continue;
        std::printf("partition id=%" PRIu64 " start=%" PRIu64 " size=%" PRIu64 " type=0x%02" PRIx64 "\n", id,
                    DaApiQuery(114), DaApiQuery(136), DaApiQuery(100));
    }
    DaApiCommand64(74, 0);
    DaApiCommand64(190, readOnly);
}

uint64_t PartitionArgument(const std::string& text) {
    if (text.empty() || text[0] != '@') return std::strtoull(text.c_str(), nullptr, 0);
    char* end = nullptr;
    const uint8_t type = uint8_t(std::strtoul(text.c_str() + 1, &end, 16));
    const uint32_t nth = end && *end == '.' ? uint32_t(std::strtoul(end + 1, nullptr, 0)) : 1;
    return IdOfType(type, nth);
}

std::u16string Backslashed(const std::string& text) {
    std::u16string out = Utf16(text);
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

bool g_mountCache = false;

// The partitions' file systems as the program opens them at its start:
// through the inspection's mount cache, quietly.
rio_dir* QuietOpen(uint64_t partitionId) {
    return qzv::open_partition_file_system(FsDriver::kFileSystemProbe, partitionId, 0);
}

// A mover list between two partitions, stepped to its end; the statuses it
// passes, its counters and every entry's state are printed.  Without
// --mount-cache the mounters still open the partitions through the mount
// cache (quietly), as the program does: a move that mounted nothing would
// answer "done" having moved nothing.
int Move(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    if (!g_mountCache) parter_operation::Mounter::SetRootOpener(&QuietOpen);
    parter_operation::Mounter source(PartitionArgument(args[0]));
    parter_operation::Mounter destination(PartitionArgument(args[1]));
    int status = 0;
    {
        parter_operation::MoverListImpl list(source, destination);
        for (size_t k = 2; k + 1 < args.size(); k += 2) {
            if (args[k] == "path") list.AddPath(Backslashed(args[k + 1]));
            else if (args[k] == "exclude") list.AddExcludedPath(Backslashed(args[k + 1]));
            else if (args[k] == "target") list.SetTargetDirectory(Backslashed(args[k + 1]));
            else if (args[k] == "flags") {
                const unsigned value = unsigned(std::strtoul(args[k + 1].c_str(), nullptr, 0));
                list.flags.sizeByMaximum = value & 1;
                list.flags.hardLinks = (value >> 1) & 1;
                list.flags.copySecurity = (value >> 2) & 1;
            } else return 2;
        }
        const bool prepared = list.Prepare();
        std::printf("move prepare=%d status=%u\n", prepared ? 1 : 0, list.GetStatus());
        if (prepared) {
            // What the operation's free-space check does when the room is there.
            list.SetStatus(0);
            uint32_t last = list.GetStatus();
            uint32_t steps = 0;
            // Bounded: every step either moves a chunk or ends an object.
            while (steps < 100000) {
                ++steps;
                const bool more = list.Execute();
                if (list.GetStatus() != last) {
                    last = list.GetStatus();
                    std::printf("move status %u\n", last);
                }
                if (!more) break;
            }
            std::printf("move steps=%u\n", steps);
            parter_operation::SimpleMoverList& simple = *list.List();
            std::printf("move counts sparse=%u links=%u encrypted=%u compressed=%u inuse=%u entries=%u finished=%u "
                        "notmoved=%u total=%" PRIu64 " done=%" PRIu64 "\n",
                        simple.GetSparseCount(), simple.GetLinkCount(), simple.GetEncryptedCount(),
                        simple.GetCompressedCount(), simple.GetInUseCount(), simple.GetEntryCount(),
                        simple.GetFinishedCount(), simple.GetNotMovedCount(), list.GetTotal(), list.GetDone());
            const parter_operation::MoverEntryStore& store = simple.Store();
            for (uint32_t k = 0; k < store.EntryCount(); ++k) {
                const parter_operation::MoverEntry* entry = store.EntryAt(k);
                std::printf("entry state=%d kind=%u flags=0x%04x %s%s\n", entry->state, entry->info.kind,
                            entry->info.flags, Narrow(store.DirectoryPath(entry->sourceDirectory).c_str()).c_str(),
                            Narrow(entry->name.c_str()).c_str());
            }
        }
        list.UmountAll();
    }
    const Common::Error released = qzv::release_partition_file_systems();
    std::printf("move release=0x%06" PRIX32 "\n", released.GetCode());
    if (!released.IsEmpty()) status = 3;
    return status;
}

// The inspection's mount cache, as the program connects it; every open is
// printed so that a script sees the queue went through it.
rio_dir* CachedOpen(uint64_t partitionId, uint8_t mode) {
    std::printf("mount-cache open mode %u\n", unsigned(mode));
    return qzv::open_partition_file_system(FsDriver::kFileSystemProbe, partitionId, mode);
}

int Run(int argc, char** argv) {
    auto source = std::make_unique<Engine::ImageEmulationSource>();
    Engine::ImageEmulationSource* images = source.get();
    std::vector<std::string> paths;
    uint32_t flags = 0x881 | kDaOpenNoLocalComputer;
    struct Failure {
        unsigned long long key, first, count;
        unsigned op;
        unsigned long long nth = 0;   // the first transfer that fails (0: every one)
    };
    std::vector<Failure> failures;
    std::string tracePath;
    unsigned long long failWriteNumber = 0, failWritesFrom = 0;
    uint32_t sectorSize = 512;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--flags" && i + 1 < argc) {
            flags = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--mount-cache") {
            g_mountCache = true;
            qzv::InspectionSeam seam;
            seam.openPartitionFileSystem = &CachedOpen;
            qzv::SetInspectionSeam(seam);
        } else if (arg == "--log") {
            Common::LogHooks hooks{};
            hooks.logText = &PrintLog;
            Common::SetLogHooks(hooks);
        } else if (arg == "--trace" && i + 1 < argc) {
            tracePath = argv[++i];
        } else if (arg == "--stop-at-progress" && i + 1 < argc) {
            g_stopAtProgress = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--fail" && i + 1 < argc) {
            Failure f{};
            if (std::sscanf(argv[++i], "%llu:%u:%llu:%llu", &f.key, &f.op, &f.first, &f.count) != 4) return 2;
            failures.push_back(f);
        } else if (arg == "--fail-write-number" && i + 1 < argc) {
            failWriteNumber = std::strtoull(argv[++i], nullptr, 0);
        } else if (arg == "--sector-size" && i + 1 < argc) {
            sectorSize = uint32_t(std::strtoul(argv[++i], nullptr, 0));
        } else if (arg == "--fail-writes-from" && i + 1 < argc) {
            failWritesFrom = std::strtoull(argv[++i], nullptr, 0);
        } else if (arg == "--fail-from" && i + 1 < argc) {
            Failure f{};
            if (std::sscanf(argv[++i], "%llu:%u:%llu:%llu:%llu", &f.key, &f.op, &f.first, &f.count, &f.nth) != 5 ||
                f.nth == 0)
                return 2;
            failures.push_back(f);
        } else {
            if (!images->AddImage(arg, false, sectorSize).IsEmpty()) {
                std::fprintf(stderr, "cannot open %s\n", arg.c_str());
                return 2;
            }
            paths.push_back(arg);
        }
    }
    // The images' bytes at the start, kept only when a step compares with
    // them (large images are not read for nothing).
    std::vector<Snapshot> initial;
    if (std::find(argv + i, argv + argc, std::string("unchanged")) != argv + argc)
        for (const std::string& p : paths) initial.push_back(ReadFile(p));
    for (const Failure& f : failures) {
        if (f.nth == 0) images->FailIo(f.key, f.op, f.first, f.count);
        else images->FailIo(f.key, f.op, f.first, f.count, std::make_shared<FailsFromNthTransfer>(f.nth));
    }
    if (failWriteNumber != 0 || failWritesFrom != 0) {
        // One counter over every image; each image's sectors but its last
        // (a region may not reach it), its writes and its flushes.
        if (!failures.empty()) return 2;
        auto counted = std::make_shared<CountedWriteFailure>(failWriteNumber, failWritesFrom);
        for (size_t k = 0; k < paths.size(); ++k) {
            const int fd = ::open(paths[k].c_str(), O_RDONLY);
            const off_t bytes = fd >= 0 ? ::lseek(fd, 0, SEEK_END) : 0;
            if (fd >= 0) ::close(fd);
            const uint64_t sectors = uint64_t(bytes) / sectorSize;
            if (sectors < 2) return 2;
            images->FailIo(k + 1, Fdisk::kIoWrite, 0, sectors - 1, counted);
            images->FailIo(k + 1, Fdisk::kIoFlush, 0, sectors - 1, counted);
        }
    }

    DaApiInit(flags, 0);
    DaApiRegisterResizers();
    DaApiCallbacks callbacks = DaApiGetCallbacks();
    callbacks.error = PrintReported;
    callbacks.progress = StopAtProgress;
    DaApiSetCallbacks(callbacks);
    DaApiCommand64(85, uint64_t(reinterpret_cast<uintptr_t>(source.release())));
    if (DaApiQuery(163) != 0) return 2;
    int status = 0;
    std::vector<std::string> steps(argv + (i < argc ? i + 1 : argc), argv + argc);
    size_t at = 0;
    auto next = [&]() { return at < steps.size() ? steps[at++] : std::string(); };
    while (at < steps.size()) {
        const std::string step = next();
        if (step == "c") {
            const int32_t code = CodeOf(next());
            uint64_t argument = 0;
            if (at < steps.size() && !steps[at].empty() && steps[at] != "c" && steps[at] != "q" &&
                (std::isdigit(static_cast<unsigned char>(steps[at][0])) || steps[at][0] == '@' || steps[at][0] == '\'')) {
                const std::string value = next();
                if (value[0] == '@') argument = IdOfType(uint8_t(std::strtoul(value.c_str() + 1, nullptr, 16)));
                else if (value[0] == '\'') argument = TextArgument(DaApiCopyText(Utf16(value.substr(1, value.size() - 2)).c_str()));
                else argument = std::strtoull(value.c_str(), nullptr, 0);
            }
            DaApiCommand64(code, argument);
        } else if (step == "q" || step == "qt") {
            const int32_t code = CodeOf(next());
            const uint64_t value = DaApiQuery(code);
            const uint32_t word = uint32_t(DaApiQuery(163));
            if (step == "q") std::printf("query %d=%" PRIu64 " error=%u\n", code, value, word);
            else std::printf("query %d='%s' error=%u\n", code, Narrow(ArgumentText(value)).c_str(), word);
        } else if (step == "commit") {
            Common::Error error = run_da_api_boot_restore();
            // Every query but 163 clears the error word: read it first.
            const uint32_t word = uint32_t(DaApiQuery(163));
            const uint32_t cause = uint32_t(DaApiQuery(326));
            DaApiCommand64(163, word);
            std::printf("commit error=%u cause=0x%06" PRIX32 " watcher=0x%06" PRIX32 "\n", word, cause, error.GetCode());
        } else if (step == "undo" || step == "redo") {
            DaApiUndoRedo(step == "redo", false, uint32_t(std::strtoul(next().c_str(), nullptr, 0)));
        } else if (step == "undo-all" || step == "redo-all") {
            DaApiUndoRedo(step == "redo-all", true, 0);
        } else if (step == "rollback") {
            (void)DaApiRollback(DaRollbackMove::kOneCommandBack);   // nothing left: nothing to do
        } else if (step == "unchanged") {
            for (size_t k = 0; k < paths.size(); ++k) {
                if (ReadFile(paths[k]) != initial[k]) {
                    std::printf("changed %s\n", paths[k].c_str());
                    status = 3;
                }
            }
        } else if (step == "expect-error") {
            const uint32_t wanted = uint32_t(std::strtoul(next().c_str(), nullptr, 0));
            const uint32_t word = uint32_t(DaApiQuery(163));
            if (word != wanted) {
                std::printf("error word %u, expected %u\n", word, wanted);
                status = 3;
            }
        } else if (step == "disk-of") {
            // The emulated computer lists the images' disks in their order.
            const uint32_t position = uint32_t(std::strtoul(next().c_str(), nullptr, 0));
            const uint64_t readOnly = DaApiQuery(190);
            DaApiCommand64(190, 1);
            const uint64_t before = DaApiQuery(61);
            DaApiCommand64(64, position);
            std::printf("disk %u=%" PRIu64 "\n", position, DaApiQuery(61));
            DaApiCommand64(61, before);
            DaApiCommand64(190, readOnly);
        } else if (step == "list") {
            List();
        } else if (step == "move") {
            std::vector<std::string> args;
            while (at < steps.size() && steps[at] != ";") args.push_back(next());
            next();
            const int moved = Move(args);
            if (moved == 2) return 2;
            if (moved != 0) status = moved;
        } else if (!step.empty() && step != ";") {
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
    }
    if (!tracePath.empty()) {
        FILE* trace = std::fopen(tracePath.c_str(), "w");
        if (!trace) return 2;
        for (const Engine::TraceRecord& r : images->Trace())
            std::fprintf(trace, "%u %u %" PRIu64 " %" PRIu64 " %d\n", r.disk, r.operation, r.sector, r.count,
                         r.failed ? 1 : 0);
        if (std::fclose(trace) != 0) return 2;
    }
    DaApiClose();
    DaApiResetProcessState();
    return status;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
