// Room seams/ (the lowest): what the interface asks of the layers below: resizers, inspection, platform.
//
// What the command interface uses of the file-system resizers: the
// parameter record of a resizer request (the resizers' own), the
// file-system parameters of a volume, and the calls that query, lay out,
// resize, merge, format and relabel.  The calls adapt the command
// interface's records to the resizer core's requests; kinds whose processor
// is not registered keep their "not available" answers (0x70007/0x70008);
// before any processor is registered the FAT driver describes FAT volumes.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "da_api/seams/partition_parameters.h"
#include "resizer/progress.h"
#include "resizer/records.h"

namespace Fdisk {
class SimpleDisk;
}

namespace Resizer {

// File-system kinds of the resizers (the kind word of a request).
enum FsKind : uint32_t {
    kFsNone = 0,
    kFsReiser4 = 1,
    kFsReiser = 2,
    kFsJfs = 3,
    kFsExt4 = 4,
    kFsExt3 = 5,
    kFsExt2 = 6,
    kFsHfsPlus = 7,
    kFsHfsx = 8,
    kFsXfs = 9,
    kFsNtfs = 10,
    kFsHpfs = 11,
    kFsFat16 = 12,  // FAT12 and FAT16
    kFsFat32 = 13,
    kFsLinuxSwap = 15,
};

enum ResizerCode : uint32_t {
    kResizerNoProcessor = 0x70007,  // no resizer for this file system
    kResizerNotSupported = 0x70008,  // the operation is not available
    kResizerStopped = 0x70022,      // stopped through the stop flag: no error
};

constexpr uint32_t kLabelUnits = 256;

// The zero-initialised parameter record of a resizer request: the
// resizers' record.  The parameter commands of the command interface write
// its fields.
using OperationParameters = resizer::OperationParameters;

// The command interface's progress sink: the resizers' notification
// (per-mille, scale, position and two values) reaches it as eight 32-bit
// words, the 64-bit values low word first.
class ResizerCallback : public resizer::ResizerCallback {
public:
    virtual int32_t Progress(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                             int32_t h) = 0;
    void Notify(uint32_t perMille, uint32_t scale, uint64_t position, uint64_t value1, uint64_t value2) override {
        (void)Progress(int32_t(perMille), int32_t(scale), int32_t(uint32_t(position)), int32_t(uint32_t(position >> 32)),
                       int32_t(uint32_t(value1)), int32_t(uint32_t(value1 >> 32)), int32_t(uint32_t(value2)),
                       int32_t(uint32_t(value2 >> 32)));
    }
};

// The three forms of a file-system query, as the resizers' request flags.
enum QueryForm : uint32_t {
    kQueryDetect = 0x8,      // detection: the recognised kind's superblock
    kQueryQuick = 0x9,       // and the quick read of its control structures
    kQueryLockedFull = 0x18,  // and the full read, the volume held locked
};

// The form of a query the command interface asks for: a full read of a
// volume held locked reads every control structure; a full read of a
// volume nobody holds takes the quick form, and only once the complete
// resizer set is registered (before that it detects only); anything else
// detects.
uint32_t QueryFormFor(bool fullRead, bool volumeLocked, bool resizersRegistered);

// The file-system parameters of the volume at [first, first + count) of
// `disk`: kind, label, serial and block counts, read in the query's `form`.
// Every registered kind is a candidate; a range whose first sector cannot
// be read holds nothing recognisable and answers kind 0 and no error (the
// easy-volume pseudo-disk has no sectors of its own), as does content no
// processor recognises; without any registered processor FAT12/16/32 are
// read through the FAT driver.  The result is the error of a file system
// that was recognised but could not be read.
Common::Error QueryFileSystemInfo(Fdisk::SimpleDisk& disk, uint64_t first, uint64_t count,
                                  DaApi::PartitionParameters& out, uint32_t form = kQueryDetect);

// The registrars of the resizer factories: those of the processors the
// program has store their factory; the others only count that they were
// called (kept for the order of registration).
void RegisterNoFSProcessor();
void RegisterFAT16Processor();
void RegisterFAT32Processor();
void RegisterHPFSProcessor();
void RegisterNTFSProcessor();
void RegisterExt2fsProcessor();
void RegisterExt3fsProcessor();
void RegisterExt4fsProcessor();
void RegisterReiserFSProcessor();
void RegisterLinuxSwapProcessor();
// The extra kinds of the boot-loader engine.
void RegisterXFSProcessor();
void RegisterJFSProcessor();
void RegisterReiser4Processor();

// The file-system objects of a run as the resizer takes them: the new
// object (its range is the new place), the object it starts from and, for
// a merge, the partner's; the stop flag travels with them.  The source's
// followed sector is the boot-record pointer's sector that the run must
// keep pointing at the same data, its position a sector a previous run
// handed on; the resizer reports where both ended up in the new object.
struct RunObjects {
    const DaApi::PartitionParameters* target = nullptr;
    const DaApi::PartitionParameters* source = nullptr;
    const DaApi::PartitionParameters* second = nullptr;
    const uint8_t* stop = nullptr;
    // The target's sectors when they are a volume's rather than a range of
    // its disk's (a volume of the easy-volume pseudo-disk): the target's
    // start then counts from the volume's first sector.  Null: the disk
    // the target names.
    Fdisk::SimpleDisk* targetIo = nullptr;
    uint64_t sourceFollowed = 0;
    uint64_t sourcePosition = 0;
    uint64_t targetFollowed = 0;   // out
    uint64_t targetPosition = 0;   // out
    // out: the target's first sector after a successful resize or merge.  A
    // resizer moving a file system within its own disk may begin it a few
    // sectors later than asked, so that its blocks keep their places on the
    // source's grid; the place then begins there.
    uint64_t targetStart = 0;
};

// The layouts.  `size` receives the sectors the layout needs (on failure
// the length asked for).  A layout of kind 0 (the request's kind: no file
// system to lay out) takes the length asked for; a kind without a
// registered processor answers "not supported" (0x70008); every other is
// the resizer core's.
// A new file system of the request's kind on `requestedLength` sectors.
Common::Error CalculateLayout(const OperationParameters& request, uint64_t requestedLength, uint64_t& size);
// The source's file system laid out anew on the target's place.
Common::Error CalculateNewLayout(RunObjects& objects, const OperationParameters& request, uint64_t& size);
// The source's and the second object's file systems merged on the target's
// place; "no resizer for this file system" (0x70007) unless all three
// kinds have a registered processor.
Common::Error MergeFileSystems(RunObjects& objects, const OperationParameters& request, uint64_t& size);

// The calls of a direct-mode run.  `outFlag` is set when the failure also
// belongs to the source objects.  Each is the resizer core's when the
// kinds involved have a registered processor; otherwise it answers "no
// resizer for this file system" and changes nothing, with two exceptions
// that need no file-system knowledge: formatting kind 0 lays nothing down,
// and a disk clone's copy (the request's clone mark) into a place of the
// same start and length on another disk is the source's sectors as they
// are.  The stop flag ends that copy with "stopped" (0x70022).
Common::Error ResizeFileSystem(RunObjects& objects, const OperationParameters& request, bool& outFlag);
Common::Error MergeIntoFolder(RunObjects& objects, const OperationParameters& request, bool& outFlag);
Common::Error FormatFileSystem(RunObjects& objects, const OperationParameters& request);

// Writes the pending label of a partition parameter block
// (`pending.volumeLabel` when `pending.setVolumeLabel`) and its pending
// check request (`pending.markDirty`) to the volume that `volume`
// describes, growing the file system's label area when the new label
// needs room.  `outFlag` is set when the failure
// also belongs to the volume's file-system object.  A volume without a
// file system, or of a kind without a registered processor: "no resizer
// for this file system", nothing written.
Common::Error SetLabelWithResize(const DaApi::PartitionParameters& volume, const OperationParameters& pending,
                                 bool& outFlag);
// Test hook: replaces the label writer above (null puts the stand-in back).
using LabelWriter = Common::Error (*)(const DaApi::PartitionParameters& volume, const OperationParameters& pending,
                                      bool& outFlag);
void SetLabelWriterForTesting(LabelWriter writer);
// Test hook: how often each layout entry was called since the last reset
// of the registrations.
struct LayoutCallCounts {
    uint32_t calculateLayout = 0;
    uint32_t calculateNewLayout = 0;
    uint32_t mergeFileSystems = 0;
};
const LayoutCallCounts& LayoutCalls();

// The kinds 1..16 whose processor is registered, as a candidate mask.
uint32_t RegisteredKinds();
// The command interface's record and the resizers' record, field by field;
// the engine disk of the record's number is its disk object.
void ToPartitionInfo(const DaApi::PartitionParameters& in, resizer::PartitionInfo& out);
void ToParameters(const resizer::PartitionInfo& in, DaApi::PartitionParameters& out);

// Test hook: forget the registrations.
void ResetRegistrations();
uint32_t RegistrationCount();

}  // namespace Resizer
