// The archive step: commands 3 and 44 check an archive computer's archive
// when the commit replays them (recorded with the duration the check is
// expected to take); 28 and 141 check it at once.
#include "da_api/da_operation_archive.h"

#include <cstring>

#include "da_api/da_callbacks.h"
#include "da_api/da_operation.h"
#include "da_api/da_records.h"
#include "da_api/da_saved_values.h"
#include "da_api/da_state.h"
#include "da_api/resizer_seam.h"
#include "engine/archive.h"
#include "engine/disk.h"
#include "fdisk/fdisk_error.h"

namespace DaApi {

namespace {

constexpr uint32_t kCodeArchiveCheck = 3;
constexpr uint32_t kCodeArchiveCheckNow = 28;
constexpr uint32_t kCodeArchiveCheckPartsNow = 141;
constexpr uint32_t kModeRecordable = 0;
constexpr uint32_t kModeAtOnce = 1;
// Without a measured disk the check counts one second per byte-per-second
// unit: the 1000 the estimate divides by.
constexpr uint64_t kNoDiskEstimate = 1000;
constexpr uint32_t kSourceArchiveStep = 0x7F;

Common::Error CannotCheck() {
    return Fdisk::Error(kSourceArchiveStep, 1, Resizer::kResizerNotSupported, u"The archive cannot be checked.");
}

// Milliseconds the check of `archive` is expected to take on `computer`.
uint64_t ExpectedDuration(Engine::Computer& computer, ArchiveCheckOperations* check) {
    Engine::Disk* first = computer.disks.First();
    if (!first) return kNoDiskEstimate;
    const uint64_t size = check ? check->ArchiveSize() : 0;
    const uint32_t speed = first->Throughput();
    return speed != 0 ? size * 1000 / speed : 0;
}

}  // namespace

void ArchiveStep(uint32_t mode, uint8_t* object) {
    DaOperationContext& context = Context();
    Engine::Computer* computer = context.CurrentComputer();
    if (!computer || !Engine::IsArchiveComputer(computer)) {
        context.error = kDaNoComputer;
        if (mode == kModeAtOnce) DaApiFreeText(reinterpret_cast<char16_t*>(object));
        return;
    }
    Engine::ArchiveObject* archive = static_cast<Engine::ArchiveComputer*>(computer)->GetArchive();
    auto* check = dynamic_cast<ArchiveCheckOperations*>(archive);
    if (mode == kModeRecordable && context.recordOperations) {
        OperationRecord* record = BuildOperationRecord(kCodeArchiveCheck, nullptr, nullptr, nullptr, 0);
        record->parameter = ExpectedDuration(*computer, check);
        record->duration = record->parameter;
    }
    if (context.direct || mode == kModeAtOnce) {
        if (mode == kModeRecordable) DaApiStepStarted(kCodeArchiveCheck);
        uint32_t count = 0;
        if (object) std::memcpy(&count, object, sizeof count);
        if (!check) {
            context.lastError = CannotCheck();
        } else if (count != 0) {
            context.lastError = check->CheckParts(object + sizeof count, count, &context.stop, DaApiResizerCallback());
        } else {
            context.lastError = check->CheckAll(&context.stop, DaApiResizerCallback());
        }
        if (context.lastError.GetCode() == Resizer::kResizerStopped) {
            context.lastError = Common::Error();
            context.stop = 1;
        } else if (!context.lastError.IsEmpty()) {
            DaFailureRecord failure;
            failure.errorWord = kDaOperationFailed;
            failure.objectId = 0;
            failure.operationCode = kCodeArchiveCheck;
            failure.error = context.lastError;
            DaApiReportError(failure);
            context.error = kDaOperationFailed;
        }
    }
    // A recorded 44 keeps its block in the pending list, and the dispatcher
    // frees it when it ran read-only; the block of 141 is the step's.
    if (mode == kModeAtOnce) DaApiFreeText(reinterpret_cast<char16_t*>(object));
}

void CmdArchiveStep(CommandCall& call) {
    const bool atOnce = call.code == kCodeArchiveCheckNow || call.code == kCodeArchiveCheckPartsNow;
    const bool withObject = call.code == 44 || call.code == kCodeArchiveCheckPartsNow;
    ArchiveStep(atOnce ? kModeAtOnce : kModeRecordable,
                withObject ? reinterpret_cast<uint8_t*>(uintptr_t(call.argument)) : nullptr);
}

}  // namespace DaApi
