// Drive-letter bookkeeping of the prepared operation and the property
// commands: a letter is reserved in the free-letter mask of a computer that
// keeps letters (open flag 0x2), and every change of the mask is a toggle
// of the letter's bit, so giving back what was taken is the same step.
#include "da_api/operation/da_letters.h"

#include "da_api/state/da_engine_ops.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/holder.h"
#include "engine/holder_marks.h"

namespace DaApi {

namespace {


bool KeepsLetters(const Engine::Computer* computer) {
    return computer && (computer->openFlags & Engine::kOpenKeepLetters);
}

void Toggle(Engine::Computer* computer, uint8_t letter) {
    if (KeepsLetters(computer) && IsDriveLetter(letter)) computer->freeLetters ^= 1u << (letter - 'C');
}

}  // namespace

void ReleaseDriveLetter(LetterReservation& reservation) {
    Toggle(Engine::FindComputer(reservation.computer), reservation.letter);
    reservation = LetterReservation();
}

void ChooseDriveLetter(LetterReservation& reservation, Engine::Disk* disk, uint8_t wanted, bool given,
                       bool noAutomatic, uint8_t type) {
    ReleaseDriveLetter(reservation);
    Engine::Computer* computer = disk ? disk->GetComputer() : nullptr;
    if (!KeepsLetters(computer)) return;
    const auto isFree = [computer](uint8_t letter) { return (computer->freeLetters >> (letter - 'C')) & 1u; };
    const bool wantedCounts = IsDriveLetter(wanted) && isFree(wanted);
    uint8_t chosen = 0;
    if (given) {
        chosen = wantedCounts ? wanted : 0;
    } else if (!noAutomatic && is_windows_fs_type(type)) {
        if (wantedCounts) {
            chosen = wanted;
        } else {
            for (uint8_t letter = 'C'; letter <= 'Z' && chosen == 0; ++letter)
                if (isFree(letter)) chosen = letter;
        }
    }
    Toggle(computer, chosen);
    reservation.letter = chosen;
    reservation.computer = computer->number;
}

void ReserveHolderLetter(Engine::Holder* holder) {
    if (!holder || !holder->IsPartition()) return;
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    Toggle(partition->GetComputer(), partition->GetLetter());
}

void RefreshPreparedLetter(Engine::Disk* disk) {
    DaOperationContext& context = Context();
    PreparedOperation& op = context.prepared;
    if (!context.preparedFs) return;
    // The holder the new partition replaces hands its letter over: freed
    // once here, so the choice below may take it.  A holder already taken
    // is not toggled again (that would give the letter back).
    Engine::Holder* target = PreparedTargetHolder();
    if (op.reuseFlag) {
        if (target != op.targetHolder) {
            ReserveHolderLetter(op.targetHolder);
            op.targetHolder = target;
            ReserveHolderLetter(target);
        }
    } else if (disk && disk->IsEasyVolDisk() && !IsDriveLetter(op.reservation.letter) && target &&
               target != op.targetHolder) {
        op.targetHolder = target;
        ReserveHolderLetter(target);
    }
    // A changed partition keeps its own letter (the remembered one); one
    // that handed its letter over as the target holder chooses it again.
    if ((op.kind == kOpChange || op.kind == kOpFormat) && !op.targetHolder) return;
    ChooseDriveLetter(op.reservation, disk, op.driveLetter, op.letterGiven != 0, op.restoreCode != 0,
                      PreparedTypeByte());
}

void ReleasePreparedLetter() {
    DaOperationContext& context = Context();
    ReleaseDriveLetter(context.prepared.reservation);
    // A prepared holder that is not marked deleted holds its letter again;
    // one that is itself the replaced holder (a volume of the easy-volume
    // disk taken as it is, which no table can mark) gets it back below.
    Engine::Holder* holder = context.preparedHolder;
    if (holder && holder->IsPartition() && holder->lockState == Engine::kLockNone &&
        holder != context.prepared.targetHolder) {
        auto* partition = static_cast<Engine::PartitionHolder*>(holder);
        Toggle(partition->GetComputer(), partition->GetLetter());
    }
    // The replaced holder takes its letter back.
    ReserveHolderLetter(context.prepared.targetHolder);
    context.prepared.targetHolder = nullptr;
}

void RederiveCurrentLetter() {
    DaOperationContext& context = Context();
    Engine::Holder* holder = context.CurrentHolder();
    VirtFs* block = get_virt_fs(holder);
    if (!block || !holder->IsPartition()) return;
    auto* partition = static_cast<Engine::PartitionHolder*>(holder);
    Engine::Computer* computer = partition->GetComputer();
    // The partition's own letter is the reservation: given back first.
    LetterReservation reservation;
    reservation.letter = partition->GetLetter();
    reservation.computer = computer ? computer->number : 0;
    ChooseDriveLetter(reservation, holder->disk, block->driveLetter, block->letterGiven != 0,
                      partition->GetRestoreCode() != 0, partition->GetType());
    FailWithIoError(77, partition->GetId(), Engine::ChangeLetter(partition, reservation.letter, context.direct != 0));
}

}  // namespace DaApi
