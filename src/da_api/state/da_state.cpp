// The context object and the module fields: constructed once at process
// start, reset by open, close and the test hook.
#include "da_api/state/da_state.h"

#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/lookups.h"

namespace DaApi {

namespace {

DaOperationContext& ContextInstance() {
    static DaOperationContext context;
    return context;
}

DaModuleState& ModuleInstance() {
    static DaModuleState module;
    return module;
}

// Whether `holder` is still part of the model: some disk of some computer
// lists it, or a disk's current table tree holds it.  A partition marked
// deleted (the holder of an operation prepared in read-only mode, the place
// a copy takes) stays in its table but leaves the disk's list with the next
// table walk; commands 73 and 74 still select it, and it must stay the
// current partition then.
bool HolderIsLive(const Engine::Holder* holder) {
    if (!holder) return false;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
        for (Engine::Disk* d = c->disks.First(); d; d = Engine::DiskList::Next(d))
            for (Engine::Holder* h = d->holders.First(); h; h = Engine::HolderList::Next(h))
                if (h == holder) return true;
    return Engine::FindHolderInTrees(holder) != nullptr;
}

}  // namespace

DaOperationContext& Context() { return ContextInstance(); }
DaModuleState& Module() { return ModuleInstance(); }

void DaOperationContext::SetComputer(Engine::Computer* computer) {
    currentComputer = computer ? computer->number : 0;
    // Only archive computers have archive points; one starts at its last.
    const auto* archive = dynamic_cast<const Engine::ArchiveComputer*>(computer);
    archivePoint = archive ? archive->ArchivePointIndex() : -1;
}

void DaOperationContext::SetDisk(Engine::Disk* disk) {
    currentDisk = disk ? disk->GetNumber() : 0;
    // A disk of the computer already current keeps the archive point chosen
    // on it, so stepping through one point's disks stays in that point.
    if (disk && (!disk->GetComputer() || disk->GetComputer()->number != currentComputer))
        SetComputer(disk->GetComputer());
}

void DaOperationContext::SetPartition(Engine::Holder* holder) {
    currentPartition = holder;
    if (holder && holder->disk) SetDisk(holder->disk);
}

Engine::Computer* DaOperationContext::CurrentComputer() const {
    return currentComputer ? Engine::FindComputer(currentComputer) : nullptr;
}

Engine::Disk* DaOperationContext::CurrentDisk() const {
    return currentDisk ? Engine::FindDiskByNumber(currentDisk) : nullptr;
}

Engine::Holder* DaOperationContext::CurrentHolder() const {
    return HolderIsLive(currentPartition) ? currentPartition : nullptr;
}

bool DaOperationContext::IsPreparedHolder() const {
    return HasPrepared() && preparedHolder != nullptr && preparedHolder == currentPartition;
}

void DaOperationContext::Reset(bool directMode, uint32_t recordOps, bool keepSelection) {
    recordOperations = recordOps;
    direct = directMode ? 1 : 0;
    if (!keepSelection) {
        error = kDaOk;
        currentDisk = 0;
        currentPartition = nullptr;
        lastRange[0] = lastRange[1] = 0;
        SetComputer(Engine::GetPlainComputer());
        easyVolShow = (openFlags & 0x1000) ? 1 : 0;
    }
    loopMode = 0;
    answerAfterImage = answerThirdImage = answerOriginal = 0;
    auxCursor = nullptr;
    verify = 0;
    progressValue = 0;
    if (!keepSelection) {
        prepared = PreparedOperation();
        preparedHolder = nullptr;
        preparedFs = nullptr;
        parameters = Resizer::OperationParameters();
        ResetSplitMerge();
    }
}

void ResetStateBlock() {
    ContextInstance() = DaOperationContext();
    ModuleInstance() = DaModuleState();
    ResetSplitMerge();
}

}  // namespace DaApi
