// Backup selection: a client marks disks and partitions with backup levels,
// the engine describes the marked objects to the client's backup object,
// records them as operations and runs the client's backup with the
// engine's progress and stop handling.  Four loops walk every disk of every
// computer and turn the marks into calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/layout.h"
#include "da_api/seams/partition_parameters.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/backup_records.h"
#include "engine/holder_ranges.h"
#include "engine/partition_record.h"

namespace Fdisk {
class SnapshotVolume;
}

namespace Engine {
class Computer;
class Disk;
class Holder;
}  // namespace Engine

namespace DaApi {

// The partition parameters as a backup client receives them: the volume's
// file-system parameters and the sector the boot-time launcher's pointer
// names inside it (0 when none).
struct BackupPartitionParameters {
    PartitionParameters parameters;
    uint64_t followedSector = 0;
};

// The description of a computer's easy-volume disk (the volumes the engine
// core manages) as a backup client receives it, 96 bytes: the client word of
// the computer, the positions of the disks those volumes lie on, ascending
// (`GetPosition`: 1-based places in the computer's disk list), and a fixed
// word 16.  The list's address fills the word at 8; on 64-bit builds its
// high half fills the word at 16, which the 32-bit form leaves 0.
struct EasyVolDiskDescription {
    Common::Layout::Le32 clientWord;
    Common::Layout::Le32 positionCount;
    Common::Layout::Le32 positionsLow;
    Common::Layout::Le32 fixedWord;
    Common::Layout::Le32 positionsHigh;
    uint8_t reserved[76];
};
static_assert(sizeof(EasyVolDiskDescription) == 96);
static_assert(offsetof(EasyVolDiskDescription, positionCount) == 4);
static_assert(offsetof(EasyVolDiskDescription, positionsLow) == 8);
static_assert(offsetof(EasyVolDiskDescription, fixedWord) == 12);
static_assert(offsetof(EasyVolDiskDescription, positionsHigh) == 16);
constexpr uint32_t kEasyVolDescriptionWord = 16;

// What an enumerating client hands back for each object to record.
enum class BackupObjectKind : uint32_t { kDisk = 0, kPartition = 1 };
using BackupRecordCallback = void (*)(BackupObjectKind kind, uint32_t numberOrId);
// Passed to the client's run: 0 and 1 report the start of a disk's and a
// partition's backup; any other value is answered unchanged.
using BackupStepCallback = uint64_t (*)(uint64_t value);

// The client's backup object.  Its description calls answer true to end
// the walk early.
class DaBackupClient {
public:
    virtual ~DaBackupClient() = default;
    // The options text (zero-terminated UTF-16), before a preparation.
    virtual void SetOptions(const char16_t* options) = 0;
    // A disk that takes part, with its regions for its level.
    virtual bool DescribeDisk(uint32_t diskNumber, Engine::Disk* disk, const Engine::DiskDescription& description,
                              const Engine::SectorRange* regions, uint32_t regionCount, bool holdsTarget) = 0;
    // The computer's easy-volume disk, when volumes on it are selected.
    virtual bool DescribeEasyVolDisk(Engine::Disk* disk, const EasyVolDiskDescription& description) = 0;
    // A partition's 688-byte record comes with the group table of a volume
    // spread over disks (as archives hand records in).
    // A selected partition whose volume handler takes snapshots: the
    // snapshot made for it (none when the handler made none) passes to the
    // client.
    virtual bool DescribeSnapshotPartition(uint32_t partitionId, std::unique_ptr<Fdisk::SnapshotVolume> snapshot,
                                           const BackupPartitionParameters& parameters,
                                           const Engine::PartitionRecordWithGroups& record, bool isTarget) = 0;
    // Any other selected partition (its access of flags 1 is taken).
    virtual bool DescribePartition(uint32_t partitionId, const BackupPartitionParameters& parameters,
                                   const Engine::PartitionRecordWithGroups& record, bool isTarget) = 0;
    // The objects to record, one callback each.
    virtual void EnumerateObjects(BackupRecordCallback record) = 0;
    // The backup itself; `stop` becomes non-zero when the user cancels.
    virtual Common::Error RunBackup(const volatile uint8_t* stop, BackupStepCallback step,
                                    Resizer::ResizerCallback* progress) = 0;
    // The id of the partition the backup is written to; 0 none.
    virtual uint32_t TargetPartitionId() = 0;
    // Whether that partition is to be left out of the backup.
    virtual bool SkipTarget() = 0;
};

// The process-wide state of the facility.
class DaBackup {
public:
    virtual ~DaBackup() = default;

    uint8_t active = 0;                        // command 145
    std::u16string options;                    // command 146
    bool hasOptions = false;
    std::unique_ptr<DaBackupClient> client;    // command 148
    uint32_t word = 0;                         // command 149
};
DaBackup& Backup();

// ---- levels --------------------------------------------------------------

// A partition's effective level: 0 when its own level is above 2, else the
// larger of its own and its disk's.
uint32_t EffectiveBackupLevel(const Engine::Holder& holder);
// The selection test of the loops before any loop's own skip: a partition
// takes part when its effective level is above 0.  The rescan of command 30
// refreshes exactly these partitions as selected.
bool BackupSelects(const Engine::Holder& holder);

// ---- commands and queries ------------------------------------------------

// The client objects of commands 143 and 148 are passed by address and
// given to the facility, which deletes them.
void BackupSetClient(uint64_t clientAddress);     // 148
void BackupSetMode(bool on);                       // 145
void BackupCommit(uint64_t clientAddress);         // 143
void BackupDiscard();                              // 29 (and the clean-up of 143)
void BackupFastCheck();                            // 30
void BackupSetOptions(uint64_t textAddress);       // 146: the text is copied
void BackupSetWord(uint32_t word);                 // 149
void BackupSetDiskLevel(Engine::Disk& disk, uint32_t level);           // 144
void BackupSetPartitionLevel(Engine::Holder& holder, uint32_t level);  // 147
// Query 143: whether any partition is selected.
bool BackupAnySelected();

// The 688-byte record a backup client receives for a partition: the
// holder's own record (a dynamic volume's, with its group table) overlaid
// with the engine's view of the partition (levels, flags, type, letters,
// numbers, volume GUID, volume device name).
void FillPartitionRecord(const Engine::Holder& holder, const PartitionParameters& parameters,
                         Engine::PartitionRecordWithGroups& out);

// Test hook.
void ResetBackupState();

}  // namespace DaApi
