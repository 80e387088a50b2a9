// Room state/ (on seams/): context, records, parameter blocks, file-system objects, saved values, pending list.
//
// The one process-wide state of the command interface: the operation
// context (error word, selection, modes, the prepared operation) and the
// module fields beside it.  The context lives for the whole process; opening
// and closing the interface only reset it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/error.h"
#include "da_api/state/da_records.h"
#include "da_api/seams/resizer_seam.h"
#include "da_api/state/virt_fs.h"
#include "engine/holder_order.h"

namespace Engine {
class Computer;
class Disk;
class Holder;
class PartitionHolder;
}  // namespace Engine

namespace DaApi {


// Error words left by every command and query (query 163).
enum DaErrorWord : uint32_t {
    kDaOk = 0,
    kDaNoTargetBlock = 1,
    kDaNoRoom = 2,
    kDaNoDisk = 3,
    kDaBackupClient = 4,
    kDaLayoutFailed = 5,
    kDaUnknownCode = 6,
    kDaNoPartition = 7,
    kDaOperationFailed = 8,
    kDaDiskUnusable = 11,
    kDaCannotPlace = 12,
    kDaStepRefused = 13,
    kDaStackEmpty = 14,
    kDaFileSystem = 15,
    kDaLayoutAfterPlace = 16,
    kDaInvalidType = 17,
    kDaQueryRefused = 18,
    kDaNoComputer = 19,
    kDaVerifyMismatch = 20,
    kDaBackupLoop = 21,
    kDaNotWritable = 22,
    kDaRangeRefused = 23,
    kDaWipeFailed = 24,
    kDaPathLeftover = 25,
    kDaPathUncertain = 26,
    kDaPathLeftoverUncertain = 27,
    kDaDirectNotWritable = 28,
    kDaReadOnlyDelete = 29,
    kDaHandlerRefused = 30,
    kDaUnusableBlock = 31,
    kDaSplitMergeFirst = 32,
    kDaSplitMergeLast = 37,
    kDaDeployFailed = 39,
};

// Operation kinds of the prepared operation.
enum DaOperationKind : uint32_t {
    kOpNone = 0,
    kOpChange = 8,
    kOpCopy = 11,
    kOpCopyNoFs = 12,
    kOpCreate = 14,
    kOpFormat = 111,
    kOpUndelete = 137,
};

constexpr uint32_t kAutomaticSlot = 4;

// A drive letter taken out of a computer's free-letter mask for a partition
// that is not there yet.
struct LetterReservation {
    uint8_t letter = 0;
    int32_t computer = 0;  // its number
};

// The operation being prepared (Begin .. End .. ClosePrepared).
struct PreparedOperation {
    uint8_t recomputeMark = 0;
    uint8_t doneMark = 0;
    uint32_t placementMode = 0;
    Engine::Holder* copySource = nullptr;
    uint8_t secondFsOwned = 0;
    Engine::Holder* secondHolder = nullptr;
    VirtFs* secondFs = nullptr;
    uint32_t kind = kOpNone;
    int32_t targetDisk = 0;
    uint64_t requestedStart = 0;
    uint64_t requestedLength = 0;
    uint8_t active = 0;
    uint8_t primary = 0;
    uint8_t tableSlot = kAutomaticSlot;
    uint8_t typeByte = 0;
    uint8_t exactPlacement = 0;
    uint8_t writableOpen = 0;
    Engine::Holder* reusedHolder = nullptr;
    Engine::Holder* keptHolder = nullptr;
    uint8_t restoreCode = 0;
    uint8_t driveLetter = 0;
    uint8_t letterGiven = 0;
    uint8_t rememberedLetter = 0;
    uint8_t oldLetter = 0;
    int32_t oldComputer = 0;
    uint64_t regionStart = 0, regionLength = 0;
    uint64_t newStart = 0, newLength = 0, offset = 0;
    uint64_t resultStart = 0, resultLength = 0;
    uint8_t placed = 0;
    uint8_t applied = 0;
    uint32_t alignmentRequest = 0;
    uint32_t alignment = 0;
    uint32_t sourceAlignment = 0;
    int32_t sourceDisk = 0;
    uint8_t lba = 0;
    // Set by End with the region: only one partition kind (primary or
    // logical) fits there (query 293).
    uint8_t oneKindOnly = 0;

    // The prepared block while it belongs to the context (a copy or a new
    // partition before it is attached, or a block taken back from a holder
    // that was dropped); null while a holder owns the block.
    std::unique_ptr<VirtFs> ownedBlock;
    // The partner's block when the partner itself was deleted (a merge).
    std::unique_ptr<VirtFs> ownedSecond;
    // The before and after images and the image of the second partition.
    std::unique_ptr<HolderImage> before, after, third;
    // What command 113 remembered of the place the operation takes.
    struct SavedPlacement {
        uint8_t valid = 0;
        int32_t disk = 0;
        uint64_t start = 0, length = 0, offset = 0;
        uint8_t primary = 0;
    } saved;
    uint8_t idRemembered = 0;      // Begin ran in read-only mode
    uint32_t rememberedId = 0;     // the next object id then
    uint8_t moveFlag = 0;          // a move in place may follow
    uint8_t reuseFlag = 0;         // the reused holder became the prepared holder
    uint8_t clone = 0;             // command 110
    uint8_t alignmentApplies = 0;  // the target disk is known
    uint8_t placeFromKept = 0;     // End took the place of a kept holder
    LetterReservation reservation; // the letter the new place gets
    uint64_t layoutSize = 0;       // the resizer's answer for the place
    Common::Error layoutError;
    // The holder whose letter the operation reserved (the holder it
    // replaces, or the volume at its place on an easy-volume disk).
    Engine::Holder* targetHolder = nullptr;
    // On an easy-volume disk: the volume holder End took as the place.
    Engine::Holder* easyPlace = nullptr;
    // The range the layout is computed for (SetTargetRange).
    int32_t rangeDisk = 0;
    uint64_t rangeStart = 0, rangeLength = 0;
};

class DaOperationContext {
public:
    // Selection: the number of the computer (archive point with it), the
    // disk number with its computer, the holder with its disk.
    void SetComputer(Engine::Computer* computer);
    void SetDisk(Engine::Disk* disk);
    void SetPartition(Engine::Holder* holder);

    Engine::Computer* CurrentComputer() const;
    Engine::Disk* CurrentDisk() const;
    // The current partition when it is still part of the model.
    Engine::Holder* CurrentHolder() const;
    // An operation is prepared and its holder is the current partition.
    bool IsPreparedHolder() const;
    bool HasPrepared() const { return prepared.kind != kOpNone; }

    // Reset (direct, record_operations, keep the selection).
    void Reset(bool directMode, uint32_t recordOps, bool keepSelection);

    Resizer::OperationParameters parameters;
    uint32_t recordOperations = 0;
    uint8_t readOnly = 1;
    uint8_t direct = 0;
    uint32_t error = kDaOk;
    Common::Error lastError;
    int32_t currentDisk = 0;
    Engine::Holder* currentPartition = nullptr;
    uint32_t lastRange[2] = {0, 0};
    int32_t currentComputer = 0;
    uint8_t stop = 0;
    uint32_t openFlags = 0;
    uint8_t verify = 0;
    int32_t archivePoint = -1;
    uint8_t easyVolShow = 0;
    uint8_t loopMode = 0;
    OperationRecord* auxCursor = nullptr;
    uint8_t answerAfterImage = 0;   // command 172
    uint8_t answerThirdImage = 0;   // command 169
    uint8_t answerOriginal = 0;     // command 173
    Engine::Holder* preparedHolder = nullptr;
    VirtFs* preparedFs = nullptr;
    PreparedOperation prepared;
    uint32_t rangeCounter = 0;  // command 103's counter
    uint64_t copyProgress = 0;  // the progress value long copies report into
    // The caller's progress value that travels with the resizer callback
    // to every run (its address goes into the parameters).
    uint64_t progressValue = 0;
};

// The module fields beside the context.
struct DaModuleState {
    uint8_t open = 0;
    uint8_t resizersRegistered = 0;
    uint8_t osNt = 0;
    uint8_t osNew = 0;
    uint8_t storeResizes = 0;
    uint64_t storedParameters[32] = {};
    uint8_t storedSet[32] = {};
    Engine::HolderOrderRule holderOrderRule;
    uint8_t groupId[16] = {};
    uint32_t traceDisk = 0;        // command 191
    uint64_t traceSector = 0;      // command 192
    uint8_t bareMetal = 0;         // command 352
    uint8_t noRelock = 0;          // command 168
    uint8_t noRecord = 0;          // set by split and merge steps
    uint32_t defaultAlignment = 0;
    uint32_t rebootReasons = 0;
    // Makes a computer from a client object and the open flags (command 84).
    Engine::Computer* (*creatorCallback)(uint64_t object, uint32_t openFlags) = nullptr;
    uint32_t deactivatedPartition = 0;  // query 153
    uint8_t watcherGiven = 0;
    uint8_t backupLoopOn = 0;      // the backup loop is switched on
    uint64_t backupLoopRate = 0;   // the backup loop's bytes a second; 0 not known
    std::map<int32_t, uint64_t> diskData;      // command 65, by disk number
    std::map<int32_t, uint32_t> diskRestored;  // command 162, by disk number
};

DaOperationContext& Context();
DaModuleState& Module();

// Process-wide reset of the context and the module fields.
void ResetStateBlock();
// Drops the split and the merge the context holds (its reset, close, the
// process reset); the split and merge keep their slots themselves
// (split_merge.cpp).
void ResetSplitMerge();

}  // namespace DaApi
