// Split and merge as the command interface holds them: at most one split
// and one merge at a time, each with the paths it moves, its parameter and
// result blocks, its status word and its phase.  The work itself (the file
// movers and the resizes between the moves) goes through the resizer seam;
// until the mover core is part of the program that seam answers "not
// available" and every check, emulation and run fails with its error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/layout.h"

namespace Engine {
class Holder;
}

namespace DaApi {

// ---- the blocks exchanged with clients ------------------------------------
// Every block begins with a 32-bit word holding its allocated size.  The
// sender allocates (DaApiAllocBlock), the receiver frees (DaApiFreeBlock).

// The work the mover list counted, in the order of the external forms.
struct MoveCountsRecord {
    Common::Layout::Le32 sparse;
    Common::Layout::Le32 links;
    Common::Layout::Le32 encrypted;
    Common::Layout::Le32 compressed;
    Common::Layout::Le32 inUse;
};
static_assert(sizeof(MoveCountsRecord) == 20);

// One candidate placement of a split, measured after it was emulated.
struct SplitPlacementRecord {
    Common::Layout::Le64 sourceUse;       // sectors in use on the source
    Common::Layout::Le64 destinationUse;  // sectors in use on the destination
    Common::Layout::Le64 freeBoth;        // free sectors on both together
};
static_assert(sizeof(SplitPlacementRecord) == 24);

struct SplitParameterBlock {
    Common::Layout::Le32 size;
    SplitPlacementRecord placements[3];
    uint8_t spare;
};
static_assert(sizeof(SplitParameterBlock) == 77 && offsetof(SplitParameterBlock, placements) == 4);

struct SplitResultBlock {
    Common::Layout::Le32 size;
    MoveCountsRecord counts;
    Common::Layout::Le32 fields[8];  // the seventh and eighth: the estimate size
    uint8_t last;
    uint8_t spare;
};
static_assert(sizeof(SplitResultBlock) == 58 && offsetof(SplitResultBlock, fields) == 24 &&
              offsetof(SplitResultBlock, last) == 56);

struct MergeParameterBlock {
    Common::Layout::Le32 size;
    Common::Layout::Le64 availableSectors;
    uint8_t spare;
};
static_assert(sizeof(MergeParameterBlock) == 13);

struct MergeResultBlock {
    Common::Layout::Le32 size;
    MoveCountsRecord counts;
    Common::Layout::Le64 expectedUsed;  // sectors the destination uses afterwards
    Common::Layout::Le64 client;        // the estimate size
    uint8_t spare;
};
static_assert(sizeof(MergeResultBlock) == 41 && offsetof(MergeResultBlock, expectedUsed) == 24);

// A zeroed block of `size` bytes whose first word holds the size; null when
// it cannot be allocated or is smaller than the size word.
uint8_t* DaApiAllocBlock(uint32_t size);
void DaApiFreeBlock(const void* block);

// ---- the operations ------------------------------------------------------

// The status word shared with the mover list.
enum SplitMergeStatus : uint32_t {
    kSmReady = 0,
    kSmNeedPrepare = 1,
    kSmPrepareFailed = 2,
    kSmNeedResize = 3,
    kSmNeedFreeSpace = 4,
    kSmLocked = 5,
    kSmDone = 6,
    kSmDoneNotAll = 7,
    kSmFreeHalf = 10,
    kSmFreeQuarter = 11,
    kSmFreeBelowQuarter = 12,
    kSmFreeBelowMinimum = 13,
    kSmCannotCreate = 15,
    kSmCannotResize = 16,
};

enum SplitMergePhase : uint32_t {
    kPhaseIdle = 0,
    kPhaseCommit = 1,
    kPhasePreCheck = 2,
    kPhaseFileCheck = 3,
    kPhaseEmulate = 4,
};

// The error words a check answers.
enum SplitMergeErrorWord : uint32_t {
    kSmErrorFreeSpace = 32,
    kSmErrorFreeSpaceRisk = 33,
    kSmErrorEncrypted = 36,
    kSmErrorPrepare = 37,
};

// The counters the mover list hands on after every prepare.
struct MoveCounters {
    uint32_t sparse = 0;
    uint32_t links = 0;
    uint32_t encrypted = 0;
    uint32_t compressed = 0;
    uint32_t inUse = 0;
};

class SplitMergeOperation {
public:
    virtual ~SplitMergeOperation() = default;

    // Error word 0, 32, 33, 36 or 37.
    uint32_t Check(bool preCheck);
    // The destination partition's id; 0 when the emulation failed.
    uint64_t Emulate();
    // Runs the whole operation on the disks; the destination id, or 0.
    uint64_t Commit();
    // Whether `available` bytes leave the reserve the moves need; sets the
    // status word.
    virtual bool CheckFreeSpace(uint64_t available);

    void AddPath(const char16_t* path);
    void AddExcludedPath(const char16_t* path);
    void SetTargetDirectory(const char16_t* path);

    virtual uint64_t GetEstimateSize() const = 0;
    // A new copy of the block (the caller frees it); null when none.
    virtual uint8_t* GetParameterBlock() const = 0;
    virtual void SetParameterBlock(Common::Layout::ByteView block) = 0;
    virtual uint8_t* GetResultBlock() const = 0;
    virtual void SetResultBlock(Common::Layout::ByteView block) = 0;
    // The command that runs the operation (94 split, 81 merge).
    virtual uint32_t GetCommandCode() const = 0;

    uint32_t status = kSmNeedPrepare;
    uint32_t phase = kPhaseIdle;
    uint64_t sourceId = 0;
    uint64_t destinationId = 0;
    MoveCounters counters;
    // What moves, what stays, and where it goes in the destination.
    std::vector<std::u16string> paths;
    std::vector<std::u16string> excludedPaths;
    std::u16string targetDirectory;
    // The cause of the last failure.
    Common::Error lastError;

protected:
    // The mover list's prepare: what moves and how much room it needs.
    bool Prepare();
    // The partition's file-system kind by its id (0 when unknown).
    static uint32_t KindOf(uint64_t id);
    // Bytes the moves write (the list's total); 0 until a prepare counted.
    uint64_t writeSize_ = 0;
};

class SplitOperation : public SplitMergeOperation {
public:
    uint64_t GetEstimateSize() const override;
    uint8_t* GetParameterBlock() const override;
    void SetParameterBlock(Common::Layout::ByteView block) override;
    uint8_t* GetResultBlock() const override;
    void SetResultBlock(Common::Layout::ByteView block) override;
    uint32_t GetCommandCode() const override { return 94; }

    float ratio = 0.5f;  // the share of the spare space the source keeps
    SplitPlacementRecord placements[3] = {};
    uint32_t resultFields[8] = {};
    uint32_t lastWord = 2;
    uint64_t expectedSourceUse = 0;
    uint64_t expectedDestinationUse = 0;
};

class MergeOperation : public SplitMergeOperation {
public:
    uint64_t GetEstimateSize() const override { return clientValue; }
    uint8_t* GetParameterBlock() const override;
    void SetParameterBlock(Common::Layout::ByteView block) override;
    uint8_t* GetResultBlock() const override;
    void SetResultBlock(Common::Layout::ByteView block) override;
    uint32_t GetCommandCode() const override { return 81; }

    uint64_t availableSectors = 0;
    uint64_t expectedUsed = 0;
    uint64_t clientValue = 0;
};

// The operations' hooks into the command interface.
// Marks the parameter block of a partition a split takes space from: Begin
// refuses it (error 31) until the commit clears the mark.
void MarkTakenBySplit(Engine::Holder* holder);
// The reboot-reason bits of a split (8) and a merge (0x10).
constexpr uint32_t kRebootForSplit = 0x8;
constexpr uint32_t kRebootForMerge = 0x10;

// While an operation runs one of its steps, the commands it issues are
// neither recorded nor turned into operation records.
class SplitMergeStepScope {
public:
    SplitMergeStepScope();
    ~SplitMergeStepScope();
    SplitMergeStepScope(const SplitMergeStepScope&) = delete;
    SplitMergeStepScope& operator=(const SplitMergeStepScope&) = delete;

private:
    uint32_t recordOperations_;
    uint8_t noRecord_;
};

// The context's slots.
struct SplitMergeSlots {
    std::unique_ptr<SplitOperation> split;
    std::unique_ptr<MergeOperation> merge;
    uint8_t emulating = 0;     // an operation emulates its change
    uint32_t replayWarnings = 0;
};
SplitMergeSlots& SplitMergeState();
// Drops both operations (the context's reset, close, process reset).
void ResetSplitMerge();

}  // namespace DaApi
