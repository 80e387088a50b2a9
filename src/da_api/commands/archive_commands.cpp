// The commands of archive computers: the archive points (4, 45, 46), the
// speed of their disks (142) and the archive step (3, 28, 44, 141), which
// has the client's archive check itself or the archive points it names.
//
// Only an archive computer has archive points: on any other computer these
// commands answer error word 19 (45 still stores its value, so a replay on
// the wrong computer leaves what was asked).
#include <cstdint>
#include <cstring>
#include <vector>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/commands/da_handlers.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"

namespace DaApi {

namespace {

constexpr int32_t kCodeArchiveCheck = 3;
constexpr int32_t kCodeArchiveCheckNow = 28;
constexpr int32_t kCodeArchiveCheckPits = 44;
constexpr int32_t kCodeArchivePoint = 45;
constexpr int32_t kNoArchivePoint = -1;
// The record of an archive check carries its estimated duration in
// thousandths of the archive's size over the first disk's speed.
constexpr uint64_t kDurationScale = 1000;

Engine::ArchiveComputer* CurrentArchiveComputer() {
    return dynamic_cast<Engine::ArchiveComputer*>(Context().CurrentComputer());
}

// The value of a recorded archive check: the archive's size times 1000 over
// the speed of the computer's first disk; 1000 when there is no disk to
// measure by (or it has no speed yet).
uint64_t CheckEstimate(Engine::ArchiveComputer& computer) {
    const Engine::Disk* first = computer.disks.First();
    const uint64_t speed = first ? first->Throughput() : 0;
    if (speed == 0) return kDurationScale;
    const uint64_t size = computer.GetArchive() ? computer.GetArchive()->Size() : 0;
    // The size is the archive's: an estimate that would overflow saturates.
    if (size > UINT64_MAX / kDurationScale) return UINT64_MAX / speed;
    return size * kDurationScale / speed;
}

// The archive points a command names: a block of 32-bit words, the count
// first.  No list names more points than the archive has items: a larger
// count is taken as that many.
struct PointList {
    uint32_t count = 0;
    std::vector<uint32_t> points;
};

PointList ReadPointList(uint64_t argument, uint32_t itemCount) {
    PointList list;
    const auto* block = reinterpret_cast<const uint8_t*>(uintptr_t(argument));
    if (!block) return list;
    std::memcpy(&list.count, block, sizeof list.count);
    if (list.count > itemCount) list.count = itemCount;
    list.points.resize(list.count);
    if (list.count != 0) std::memcpy(list.points.data(), block + sizeof list.count, list.count * sizeof(uint32_t));
    return list;
}

// Mode 0 (commands 3 and 44) runs only when the commit replays it; mode 1
// (28 and 141) runs at once.  `argument` is the point list, 0 for none.
void ArchiveStep(bool now, uint64_t argument) {
    DaOperationContext& context = Context();
    Engine::ArchiveComputer* computer = CurrentArchiveComputer();
    if (!computer) {
        context.error = kDaNoComputer;
        return;
    }
    if (!now && context.recordOperations)
        BuildOperationRecord(kCodeArchiveCheck, nullptr, nullptr, nullptr, CheckEstimate(*computer));
    if (!context.direct && !now) return;
    if (!now) DaApiStepStarted(kCodeArchiveCheck);
    Engine::ArchiveObject* archive = computer->GetArchive();
    if (!archive) return;
    const PointList list = ReadPointList(argument, archive->ItemCount());
    context.lastError = list.count != 0
                            ? archive->CheckPoints(list.points.data(), list.count, &context.stop, DaApiResizerCallback())
                            : archive->Check(&context.stop, DaApiResizerCallback());
    if (context.lastError.GetCode() == Resizer::kResizerStopped) {
        context.lastError = Common::Error();
        context.stop = 1;
        return;
    }
    if (context.lastError.IsEmpty()) return;
    DaFailureRecord record;
    record.errorWord = kDaOperationFailed;
    record.objectId = 0;
    record.operationCode = kCodeArchiveCheck;
    record.error = context.lastError;
    DaApiReportError(record);
    context.error = kDaOperationFailed;
}

}  // namespace

void CmdArchiveStep(CommandCall& call) {
    switch (call.code) {
    case kCodeArchiveCheck: ArchiveStep(false, 0); break;
    case kCodeArchiveCheckNow: ArchiveStep(true, 0); break;
    case kCodeArchiveCheckPits: ArchiveStep(false, call.argument); break;
    default: {
        // 141: the point list is the command's, freed once the step ran.
        ArchiveStep(true, call.argument);
        DaApiFreeText(ArgumentText(call.argument));
        break;
    }
    }
}

void CmdArchivePitNext(CommandCall&) {
    DaOperationContext& context = Context();
    Engine::ArchiveComputer* computer = CurrentArchiveComputer();
    if (!computer) {
        context.archivePoint = kNoArchivePoint;
        context.error = kDaNoComputer;
        return;
    }
    // The point of the first disk past the current point, in list order.
    int32_t next = kNoArchivePoint;
    for (const Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) {
        const int32_t point = ArchivePointOfDisk(d);
        if (context.archivePoint == kNoArchivePoint || point > context.archivePoint) {
            next = point;
            break;
        }
    }
    context.archivePoint = next;
}

void CmdArchivePitCur(CommandCall& call) {
    DaOperationContext& context = Context();
    context.archivePoint = int32_t(uint32_t(call.argument));
    if (!CurrentArchiveComputer()) context.error = kDaNoComputer;
}

void CmdArchivePitUuid(CommandCall& call) {
    DaOperationContext& context = Context();
    Engine::ArchiveComputer* computer = CurrentArchiveComputer();
    const auto* wanted = reinterpret_cast<const uint8_t*>(uintptr_t(call.argument));
    context.archivePoint = kNoArchivePoint;
    if (!computer) {
        context.error = kDaNoComputer;
    } else if (wanted) {
        uint8_t id[16];
        std::memcpy(id, wanted, sizeof id);
        context.archivePoint = FindArchivePointIndex(computer, id);
    }
    // A replay selects the point by its index, not by the client's id.
    call.recordCode = kCodeArchivePoint;
    call.recordArgument = uint32_t(context.archivePoint);
}

void CmdArchiveSpeed(CommandCall& call) {
    Engine::ArchiveComputer* computer = CurrentArchiveComputer();
    if (!computer) {
        Context().error = kDaNoComputer;
        return;
    }
    const uint32_t speed = uint32_t(call.argument);
    if (speed == 0) return;
    for (Engine::Disk* d = computer->disks.First(); d; d = Engine::DiskList::Next(d)) d->SetThroughput(speed);
}

}  // namespace DaApi
