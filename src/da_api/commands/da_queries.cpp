// `DaApiQuery`: a code in, a 64-bit value out, the error word telling
// whether the value is valid.  Module codes answer first, then the current
// computer's and disk's codes, then the current partition's (or, while
// walking the operation records, the current record's).
#include <algorithm>
#include <string>

#include "da_api/commands/backup.h"
#include "da_api/da_api.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/operation/da_operation.h"
#include "da_api/state/da_pending.h"
#include "da_api/commands/da_query_tables.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_commands.h"
#include "da_api/commands/path_commands.h"
#include "da_api/commands/split_merge_commands.h"
#include "da_api/state/virt_fs.h"
#include "da_api/state/da_shared_values.h"
#include "common/guid.h"
#include "common/text.h"
#include "engine/bridge/core_twin.h"
#include "fdisk/stage.h"
#include "engine/change_notice.h"
#include "engine/chs_align.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/holder_ops.h"
#include "engine/holder_order.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"

namespace DaApi {

namespace {


constexpr int32_t kCodeError = 163;
constexpr uint64_t kNoArchivePointAnswer = 0xFFFFFFFF;

const char16_t* LastErrorText(const Common::Error& error) {
    // One buffer serves all calls: the pointer returned holds until the next query 327, which
    // rewrites it.
    static std::u16string text;
    if (error.IsEmpty()) text = u"No error";
    else text = error.GetText();
    return text.c_str();
}

uint32_t HolderOrderCount() { return Engine::GetHolderOrder().count; }

// Queries 95, 96, 97 and 189: the object path, kept until the next path
// query; 0 when the object cannot be named.
uint64_t PathAnswer(int32_t code) {
    static std::u16string path;
    std::optional<std::u16string> text = QuerySelectionPath(code);
    // A selection without a path answers 0 and leaves the kept text alone, so a pointer given out
    // earlier stays usable; the next path that is found replaces it.
    if (!text) return 0;
    path = std::move(*text);
    return Address(path.c_str());
}

// Table A: the interface's own state.  `known` false: not a module code.
uint64_t ModuleQuery(int32_t code, bool& known) {
    DaOperationContext& c = Context();
    DaModuleState& m = Module();
    const Engine::HolderOrderRule& order = m.holderOrderRule;
    known = true;
    switch (code) {
    case 17: return Address(m.groupId);
    case 48: return uint32_t(c.currentComputer);
    case 61: return uint32_t(c.currentDisk);
    case 67: return c.easyVolShow;
    case 73: return Address(c.CurrentHolder());
    case 103: return (uint64_t(c.lastRange[1]) << 32) | c.lastRange[0];
    // Whether command 110 asked for the copy source's properties; a saved
    // value re-issued with command 110 asks the same again.
    case 110: return c.prepared.clone;
    case 150: return c.stop;
    case 152: return c.verify;
    case 153: return m.deactivatedPartition;
    case 163: return c.error;
    case 168: return m.noRelock;
    case 169: return c.answerThirdImage;
    case 172: return c.answerAfterImage;
    case 173: return c.answerOriginal;
    case 170: return c.loopMode;
    case 171: return c.auxCursor ? 1 : 0;
    case 175: return Engine::GetBatchLevel() >= 0 ? 1 : 0;
    // Widening through int64_t keeps the sign of a negative level: -1 comes back as
    // 0xFFFFFFFFFFFFFFFF, not 0xFFFFFFFF. Query 175 reduces the level to whether it is 0 or more.
    case 176: return uint64_t(int64_t(Engine::GetBatchLevel()));
    case 178: return order.includeAll;
    case 179: return order.computerFilter;
    case 180: return order.descending;
    case 181: return order.diskFilter;
    case 182: return order.letterKeyArgument;
    case 183: return order.orderKind;
    case 184: return order.useNumberedKey;
    case 185: return order.numberedKeyArgument;
    case 186: return order.skipFreeSpace;
    case 190: return c.readOnly;
    case 191: return m.traceDisk;
    case 192: return m.traceSector;
    case 352: return m.bareMetal;
    case 211: return c.prepared.requestedStart;
    case 212: return c.parameters.blockSize;
    case 213: return c.parameters.fatCount;
    case 214: return c.parameters.fs;
    case 215: return c.parameters.bytesPerInode;
    case 216: case 217: case 218: case 219: case 220: case 221: case 222: {
        static const uint32_t kBits[] = {1, 2, 4, 32, 64, 512, 1024};
        const uint32_t bit = kBits[code - 216];
        // Gives back what commands 127 to 133 asked for: 0 when the mask bit is clear, whatever
        // fsOptions holds, 1 for off and 2 for on. The query code is the command code plus 89.
        if (!(c.parameters.fsOptionsMask & bit)) return 0;
        return (c.parameters.fsOptions & bit) ? 2 : 1;
    }
    case 223: return uint64_t(c.parameters.rootSize) * 16;
    case 224: return c.prepared.requestedLength;
    case 79: case 92: return SplitMergeResultQuery(code);
    case 274: return HolderImageCount();
    case 279: return PendingCommandCount();
    case 283: return c.IsPreparedHolder() ? 1 : 0;
    // Without a forced lock the answer is 0 even if reasons are stored. Otherwise bit 0 is added,
    // so the answer is nonzero even with no other reason: 0x200 becomes 0x201.
    case 311: return Engine::GetForcedLockCount() == 0 ? 0 : (m.rebootReasons | 1);
    case 314: return c.auxCursor ? c.auxCursor->code : 0;
    case 315: return c.auxCursor ? c.auxCursor->duration : 0;
    case 316: return OperationRecordCount();
    case 326: return c.lastError.GetCode();
    case 327: return Address(LastErrorText(c.lastError));
    case 333: return HolderOrderCount();
    case 334: return SavedValueDepth();
    case 143: return BackupAnySelected() ? 1 : 0;
    case 145: return Backup().active;
    // The address points into the options string itself, so it holds only while that string is
    // unchanged.
    case 146: return Backup().hasOptions ? Address(Backup().options.c_str()) : 0;
    case 149: return Backup().word;
    default:
        known = false;
        return 0;
    }
}

// The primary dynamic-disk group of a computer is its engine-core twin's.
// Both answers are new copies the caller frees as the interface's texts
// (the GUID's 16 bytes as eight UTF-16 units); a computer without a twin
// answers the empty group.
constexpr size_t kGroupGuidBytes = 16;

char16_t* PrimaryGroupGuidCopy(Engine::Computer& computer) {
    // Filled with zeros, which is the answer for a computer that is not a PlainComputer or has no
    // core twin. The eight units are raw bytes with no terminator, so the caller must not treat
    // them as text.
    auto* copy = new char16_t[kGroupGuidBytes / sizeof(char16_t)]();
    auto* plain = dynamic_cast<Engine::PlainComputer*>(&computer);
    if (Fdisk::Computer* core = plain ? Engine::GetCoreComputer(*plain) : nullptr)
        Common::GuidToBytes(Fdisk::GetDiskGroupGuid(*core), reinterpret_cast<uint8_t*>(copy));
    return copy;
}

char16_t* PrimaryGroupNameCopy(Engine::Computer& computer) {
    auto* plain = dynamic_cast<Engine::PlainComputer*>(&computer);
    Fdisk::Computer* core = plain ? Engine::GetCoreComputer(*plain) : nullptr;
    const std::u16string name = core ? Common::Utf8ToUtf16(Fdisk::GetDiskGroupName(*core)) : std::u16string();
    // The extra unit is the terminator: the zero-filled array keeps it, as std::copy writes the
    // name's units alone. Without a twin this is a one-unit empty text.
    auto* copy = new char16_t[name.size() + 1]();
    std::copy(name.begin(), name.end(), copy);
    return copy;
}

// DaApiQuery consults this list before calling ComputerQuery, so a new computer code has to be
// added in both places or it falls through to the disk and partition codes.
bool IsComputerCode(int32_t code) {
    switch (code) {
    case 6: case 7: case 45: case 46: case 49: case 50: case 95: case 99: case 151: case 199: case 200: case 201:
    case 207: case 208: case 260: case 270: case 310: case 312: case 324: case 325:
        return true;
    default:
        return false;
    }
}

uint64_t ComputerQuery(int32_t code, Engine::Computer& computer) {
    uint64_t value = 0;
    // Archive codes are tried first. Listed codes with no case below, such as 6, 45 or 199, depend
    // on this call; if it declines them the answer is 0 and the error word is not set here.
    if (ArchiveComputerQuery(code, computer, value)) return value;
    switch (code) {
    case 7: return &computer == Engine::GetPlainComputer() ? 1 : 0;
    case 49: return 0;
    case 50: return computer.IsEmulated() ? 1 : 0;
    case kCmdPathComputer: return PathAnswer(code);
    case 99: return 1;
    case 151: return computer.clientWord;
    case 207: return (computer.openFlags & 0x2000) ? 1 : 0;
    case 208: return Address(new Common::Error(computer.lastError));
    case 260: {
        uint64_t count = 0;
        for (Engine::Disk* d = computer.disks.First(); d; d = Engine::DiskList::Next(d))
            if (!d->IsEasyVolDisk()) ++count;
        return count;
    }
    case 270: return computer.freeLetters;
    case 310: return computer.stateBytes[0];
    case 312: return computer.stateBytes[1];
    case 324: return Address(PrimaryGroupGuidCopy(computer));
    case 325: return Address(PrimaryGroupNameCopy(computer));
    default: return 0;
    }
}

bool IsDiskCode(int32_t code) {
    switch (code) {
    case 18: case 63: case 64: case 65: case 66: case 76: case 144: case 158: case 162: case 166:
    case 34: case 96: case 160:
        return true;
    default:
        // The ranges 228 to 259 and 303 to 307 are claimed whole, including codes without a case
        // in DiskQuery, such as 253; those depend on DiskDescriptionQuery and otherwise end as
        // kDaUnknownCode.
        return code >= 228 && code <= 259 ? true : (code >= 303 && code <= 307) || code == 330;
    }
}

uint64_t DiskQuery(int32_t code, Engine::Disk& disk) {
    DaOperationContext& c = Context();
    DaModuleState& m = Module();
    // Stays null for a disk that is not plain; the cases below that read its fields test it first
    // and answer 0.
    Engine::PlainDisk* plain = disk.IsPlainDisk() ? static_cast<Engine::PlainDisk*>(&disk) : nullptr;
    uint64_t value = 0;
    if (DiskDescriptionQuery(code, disk, value)) return value;
    switch (code) {
    case 18: return disk.IsEasyVolDisk() ? 1 : 0;
    case 34: return DaApiCountDiskChecks(&disk) == 0 ? 1 : 0;
    case kCmdPathDisk: return PathAnswer(code);
    case 160: return disk.migrated ? 1 : 0;
    case 144: return disk.backupLevel;
    case 63: return disk.BiosNumber();
    case 64: return disk.GetPosition();
    // count is asked first because operator[] would add an entry for a disk that was merely being
    // asked about.
    case 65: return m.diskData.count(disk.GetNumber()) ? m.diskData[disk.GetNumber()] : 0;
    case 66: return disk.GetDeviceNumber();
    case 76: return plain && plain->beyondChs ? 1 : 0;
    case 158: {
        // A single holder whose volume is not write-locked makes the answer 0. Holders without a
        // volume are passed over, so a disk with no volumes answers 1.
        for (Engine::Holder* h = disk.holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->GetVolume() && !Engine::HandlerIsWriteLocked(h->GetVolume())) return 0;
        return 1;
    }
    case 162: return m.diskRestored.count(disk.GetNumber()) ? m.diskRestored[disk.GetNumber()] : 0;
    case 166: return plain && plain->root ? Engine::GetHolderLockMode(*plain->root) : 0;
    case 235: case 257: return Address(disk.deviceName.c_str());
    case 236: return disk.mark;
    case 237: return disk.BiosVisible() ? 1 : 0;
    case 239: return disk.BusType();
    case 240: return disk.BusA();
    case 241: return disk.BusB();
    case 242: return disk.BusC();
    case 243: return plain && plain->beyondChs ? 1 : 0;
    case 244: return plain && plain->root ? 1 : 0;
    case 245: return plain && plain->infoPresent ? 1 : 0;
    case 246: return disk.listed ? 1 : 0;
    case 247: return disk.IsReady() ? 1 : 0;
    case 250: return plain ? plain->chsLastSector : 0;
    case 251: case 252: {
        // A signature another disk shares is replaced first (on the disk
        // itself: these two queries may write), so that the answer names
        // this disk alone.
        uint32_t signature = 0;
        // On failure the error word tells the caller not to rely on the signature returned, which
        // is 0 unless the call filled it in.
        if (!Engine::EnsureUniqueSignature(plain, signature)) c.error = kDaNotWritable;
        return signature;
    }
    case 255: return disk.GetLastSector();
    case 258: return plain ? plain->schemeByte2 : 0;
    case 259: return plain ? plain->schemeType : 0;
    case 304: return disk.GetGeometry().cylinder;
    case 306: return disk.GetGeometry().head;
    case 307: return disk.GetGeometry().sector;
    case 330: return disk.GetSectorSize();
    default:
        c.error = kDaUnknownCode;
        return 0;
    }
}

// The file-system parameters of what the prepared operation lays out: its
// block's, with the values the parameter commands asked for in their place,
// on the place End computed (the block's own place before that).  The
// counts (blocks, files...) stay the block's until a resizer lays the file
// system out.  Valid until the next call.
const PartitionParameters& PreparedLayoutParameters() {
    // A single static object, rebuilt on each call: a reference kept from an earlier call shows
    // the newer values.
    static PartitionParameters layout;
    const DaOperationContext& c = Context();
    const PreparedOperation& op = c.prepared;
    const Resizer::OperationParameters& asked = c.parameters;
    // Copies the parameter part of the block, so the overrides below do not reach the block
    // itself.
    layout = c.preparedFs ? static_cast<const PartitionParameters&>(*c.preparedFs) : PartitionParameters();
    // The kind is taken over as it stands, while in the numeric fields below 0 means not asked for
    // and the block's value remains.
    layout.fsKind = asked.fs;
    if (asked.blockSize != 0) layout.sectorsPerBlock = asked.blockSize;
    if (asked.fatCount != 0) layout.fatCount = asked.fatCount;
    if (asked.reservedSectors != 0) layout.bootValue = asked.reservedSectors;
    if (asked.bytesPerInode != 0) layout.inodeBytes = asked.bytesPerInode;
    if (asked.rootSize != 0) layout.rootEntries16 = asked.rootSize;
    // Bits outside the mask keep the block's value and bits inside it take the asked one: word 5,
    // mask 3 and options 2 give 4 | 2 = 6.
    layout.optionWord = (layout.optionWord & ~asked.fsOptionsMask) | (asked.fsOptions & asked.fsOptionsMask);
    if (asked.setVolumeLabel) {
        static_assert(Resizer::kLabelUnits <= kLabelChars, "a label asked for fits the parameters' label");
        std::copy(std::begin(asked.volumeLabel), std::end(asked.volumeLabel), layout.label);
        layout.label[kLabelChars - 1] = 0;
    }
    if (op.placed) {
        layout.start = op.newStart;
        layout.length = op.newLength;
    }
    layout.diskNumber = op.targetDisk;
    return layout;
}

// The file-system parameters the partition codes answer from: the file
// system as read (command 173), else what an operation prepared on the
// partition lays out once a parameter command changed it, else the block's.
const PartitionParameters* PartitionParametersOf(Engine::Holder& holder) {
    const DaOperationContext& c = Context();
    VirtFs* block = get_virt_fs(&holder);
    if (!block) return nullptr;
    // With answerOriginal set and no file system open there is nothing as read to show; the null
    // makes PartitionQuery answer kDaNoPartition.
    if (c.answerOriginal) return block->fsState ? &block->fsState->Parameters() : nullptr;
    // All three must hold: an operation is prepared, it is on this very holder, and a parameter
    // command has marked it. Without the holder test another partition would show the prepared
    // one's layout.
    if (c.HasPrepared() && c.preparedHolder == &holder && c.prepared.recomputeMark) return &PreparedLayoutParameters();
    return block;
}

// Answers in layers, and the first that knows the code wins: the cases of the switch, then
// VolumeQuery and OperationQuery, then the file-system parameters through FreeSpaceQuery and
// DaApiQueryObjectInfo. A case that returns hides the later layers for its code; one that breaks
// passes the code on to them.
uint64_t PartitionQuery(int32_t code, Engine::Holder& h) {
    DaOperationContext& c = Context();
    const bool partition = h.IsPartition();
    auto* p = partition ? static_cast<Engine::PartitionHolder*>(&h) : nullptr;
    const int32_t letterView = int32_t(Module().holderOrderRule.letterKeyArgument);
    switch (code) {
    case 2: return h.IsActive() ? 1 : 0;
    case 147: return h.clientWord;
    case 11: return c.prepared.copySource == &h ? 1 : 0;
    case 36: return h.lockState;
    case 60: {
        const uint32_t number = h.GetNumber(0);
        // Numbers from kUnnumbered up mean the holder has none, and the answer is then 0.
        return number >= Engine::kUnnumbered ? 0 : number;
    }
    case 72: return h.GetRestoreCode();
    case 74: return h.GetId();
    case 77: return h.GetViewLetter(letterView);
    case 100: return h.GetType();
    case 101: {
        VirtFs* block = get_virt_fs(&h);
        return block ? block->preparedValue : 0;
    }
    case 107: return h.index;
    case kCmdPathPartition: return PathAnswer(code);
    case 112: return h.disk ? uint32_t(h.disk->GetNumber()) : 0;
    // With answerOriginal on, the case breaks out and the later layers answer, so the start is not
    // taken from the holder; code 136 does the same for the length.
    case 114: if (!c.answerOriginal) return h.start; break;
    case 136: if (!c.answerOriginal) return h.length; break;
    case 123: return c.prepared.secondHolder == &h ? 1 : 0;
    case 125: {
        // The folder command 125 gave the block the operation works on.
        const VirtFs* block = c.IsPreparedHolder() && c.preparedFs ? c.preparedFs : get_virt_fs(&h);
        return block && block->mergeFolder ? Address(block->mergeFolder.get()) : 0;
    }
    case 154: return h.disk && !h.disk->accessLocked ? 1 : 0;
    case 164: return Engine::GetHolderLockMode(h);
    case 177: return p ? p->fileSystemCode : 0;
    case 197: return Engine::CheckHolderRange(h) ? 1 : 0;
    case 262:
        if (!h.parent) {
            // The missing parent sets the error word because 0 alone could be read as a start.
            c.error = kDaNoPartition;
            return 0;
        }
        return h.parent->start;
    case 288: return h.IsFreeSpace() ? 1 : 0;
    case 291: return h.IsTable() && !h.parent ? 1 : 0;
    case 292: return h.IsPartition() ? 1 : 0;
    case 294: return h.IsTable() ? 1 : 0;
    case 295: return h.parent ? 1 : 0;
    case 296: {
        Engine::VolHandler* handler = h.GetVolume();
        if (!handler) return 0;
        // An answer of 1 stands for a volume without an open handle. With a handle the flags are
        // read: the bit of value 8 gives 3, while a clear bit or a failed read gives 2.
        if (!handler->GetVolumeHandle()) return 1;
        uint32_t flags = 0;
        Common::Error error = handler->VolGetFlags(flags);
        return error.IsEmpty() && (flags & 8) ? 3 : 2;
    }
    case 299: return p ? p->GetViewValue(letterView) : 0;
    case 300: {
        // The partition the file-system object belongs to, else this one.
        VirtFs* block = get_virt_fs(&h);
        const uint32_t owner = block && block->fsState ? block->fsState->ownerId : 0;
        return owner != 0 ? owner : h.GetId();
    }
    case 313: return h.GetNumber(int(Module().holderOrderRule.numberedKeyArgument));
    case 335: return h.stateFlags;
    case 336: {
        VirtFs* block = get_virt_fs(&h);
        return block ? block->unusableMark : 0;
    }
    default: break;
    }
    uint64_t value = 0;
    if (VolumeQuery(code, h, value) || OperationQuery(code, &h, value)) return value;
    const PartitionParameters* parameters = PartitionParametersOf(h);
    if (!parameters) {
        c.error = kDaNoPartition;
        return 0;
    }
    if (FreeSpaceQuery(code, h, *parameters, value)) return value;
    bool known = false;
    value = DaApiQueryObjectInfo(code, *parameters, known);
    if (!known) c.error = kDaUnknownCode;
    return value;
}

// The current operation record's answers (loop mode).
uint64_t CurrentObjectQuery(int32_t code) {
    DaOperationContext& c = Context();
    const OperationRecord* record = c.auxCursor;
    // While records are walked a null cursor is an error, just as a missing current holder is
    // otherwise; CmdOpNext can leave this state when it steps past the last record.
    if (!record) {
        c.error = kDaNoPartition;
        return 0;
    }
    if (code == 103) {
        const uint32_t* pair = c.answerAfterImage ? record->rangeAfter : record->rangeBefore;
        return (uint64_t(pair[1]) << 32) | pair[0];
    }
    if (code == 311) {
        const OperationRecord* before = PreviousOperationRecord(record);
        return before ? record->counter - before->counter : 0;
    }
    if (code == 322) return record->parameter;
    const HolderImage* image = nullptr;
    // A missing third image is not replaced by another. Of the other two, the one asked for is
    // preferred and its counterpart is used when it is null: a wipe record has a before image
    // alone, so it answers from that even with answerAfterImage on.
    if (c.answerThirdImage) {
        image = record->third.get();
    } else {
        const HolderImage* wanted = c.answerAfterImage ? record->after.get() : record->before.get();
        const HolderImage* other = c.answerAfterImage ? record->before.get() : record->after.get();
        image = wanted ? wanted : other;
    }
    // A record without images, such as the one command 102 builds, answers 0 here with no error
    // set.
    if (!image) return 0;
    switch (code) {
    case 2: return image->primaryAndActive;
    case 60: return image->holderNumber < Engine::kUnnumbered ? image->holderNumber : 0;
    case 72: return image->restoreCode;
    case 74: return image->id;
    case 77: return image->letter;
    case 100: return image->type;
    case 107: return image->slot;
    case 112: return uint32_t(image->diskNumber);
    case 114: return image->start;
    // Numbers up to 4 count as primary: 3 answers 1 and 5 answers 0.
    case 134: return image->holderNumber <= 4 ? 1 : 0;
    case 136: return image->length;
    // These answers are fixed: a recorded image is presented as a partition, not as a table or
    // free space.
    case 291: case 294: case 288: return 0;
    case 292: return 1;
    case 295: return image->flagByte;
    default: break;
    }
    bool known = false;
    const uint64_t value = DaApiQueryObjectInfo(code, image->parameters, known);
    if (!known) c.error = kDaUnknownCode;
    return value;
}

// Without a current partition, an operation prepared without a holder yet
// (a copy or a new partition) answers for the partition it will make.
uint64_t PreparedWithoutHolderQuery(int32_t code) {
    DaOperationContext& c = Context();
    const PreparedOperation& p = c.prepared;
    switch (code) {
    case 100:
        // A type byte set on the operation wins; 0 means none, and the type is then worked out
        // from the file-system kind, the LBA choice, the requested length and the options.
        if (p.typeByte != 0) return p.typeByte;
        return partition_type_of_fs_kind(c.parameters.fs, p.lba != 0, p.requestedLength,
                                          c.parameters.fsOptions);
    case 112: return uint32_t(p.targetDisk);
    case 292: case 295: return 1;
    default: break;
    }
    uint64_t value = 0;
    if (OperationQuery(code, nullptr, value)) return value;
    bool known = false;
    // Without a preparedFs nothing is asked, known stays false, and the code ends as
    // kDaNoPartition below.
    if (c.preparedFs) value = DaApiQueryObjectInfo(code, PreparedLayoutParameters(), known);
    if (!known) {
        c.error = kDaNoPartition;
        return 0;
    }
    return value;
}

// The letter an operation prepared on the current partition gives it (the
// one asked for, else the one it had), in the letter view command 77 sets;
// false when query 77 answers the partition's own.
bool PreparedLetterQuery(int32_t code, uint64_t& value) {
    constexpr int32_t kCodeLetter = 77;
    constexpr uint32_t kAssignedLetterView = 8;
    const DaOperationContext& c = Context();
    // Declines in four cases: another code, nothing prepared on the current partition, a target
    // disk that is not found, or a letter view other than 8. The value is untouched then and
    // DaApiQueryInfo goes on to the partition itself.
    if (code != kCodeLetter || !PreparedOnCurrent() || !Engine::FindDiskByNumber(c.prepared.targetDisk) ||
        Module().holderOrderRule.letterKeyArgument != kAssignedLetterView)
        return false;
    // A driveLetter of 0 means none was asked for, which is also what command 110 leaves, so
    // rememberedLetter answers then.
    value = c.prepared.driveLetter != 0 ? c.prepared.driveLetter : c.prepared.rememberedLetter;
    return true;
}

uint64_t DaApiQueryInfo(int32_t code) {
    DaOperationContext& c = Context();
    uint64_t value = 0;
    // Prepared results are tried before the current holder is looked at, so they can answer with
    // no partition selected.
    if (PreparedResultQuery(code, value)) return value;
    if (PreparedLetterQuery(code, value)) return value;
    Engine::Holder* holder = c.CurrentHolder();
    if (!holder) {
        // An operation that has a holder of its own does not answer here: with no current
        // partition the result is then kDaNoPartition.
        if (c.HasPrepared() && !c.preparedHolder) return PreparedWithoutHolderQuery(code);
        c.error = kDaNoPartition;
        return 0;
    }
    return PartitionQuery(code, *holder);
}

}  // namespace

uint64_t DaApiQuery(int32_t code) {
    DaOperationContext& c = Context();
    // Resetting the word first means that what it holds afterwards belongs to this query. Code 163
    // reads the word itself and is left out, or it would return the value just reset; callers must
    // therefore fetch 163 before asking anything else.
    if (code != kCodeError) c.error = kDaOk;
    bool known = false;
    const uint64_t value = ModuleQuery(code, known);
    if (known) return value;
    if (IsComputerCode(code)) {
        Engine::Computer* computer = c.CurrentComputer();
        if (!computer) {
            c.error = kDaNoComputer;
            return code == 45 ? kNoArchivePointAnswer : 0;
        }
        return ComputerQuery(code, *computer);
    }
    if (IsDiskCode(code)) {
        Engine::Disk* disk = c.CurrentDisk();
        if (!disk) {
            c.error = kDaNoDisk;
            return 0;
        }
        return DiskQuery(code, *disk);
    }
    // The narrowest object selected, else the local computer: a module code.
    if (code == kCmdPathAny) return PathAnswer(code);
    // Computer and disk codes were handled above, so even while records are walked they describe
    // the current computer and disk; the codes that get this far are taken from the record.
    if (c.loopMode || Module().backupLoopOn) return CurrentObjectQuery(code);
    return DaApiQueryInfo(code);
}

}  // namespace DaApi
