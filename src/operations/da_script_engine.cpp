/*
 * Captures the command interface's state into script records, and puts recorded numbers, ids,
 * letters and locks back onto the objects present when a script is read. CollectState winds the
 * history back and fills the records. Reading is a fixed sequence over shared member fields:
 * PrepareForRead clears the numbering, SelectComputer and SelectDisk set the current objects that
 * MarkMainTableToLock and MatchPartition work on, CompleteIds numbers what no record claimed, then
 * LockMarked and ReopenFileSystems act on the lists built on the way and FinishReopen closes the
 * progress. During reading, a disk number or partition id of 0 means not yet claimed.
 */
#include "operations/da_script_engine.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>

#include "da_api/seams/archive_probes.h"
#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/commands/disk_filters.h"
#include "da_api/state/virt_fs.h"
#include "engine/archive.h"
#include "engine/callbacks.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/locks.h"
#include "engine/table_changes.h"
#include "engine/vol_handler.h"
#include "fdisk/mbr/mbr_code_checksum.h"

namespace Operations {

namespace {

constexpr uint32_t kErrorVerificationMismatch = 20;
constexpr uint32_t kAccessWithoutHandler = 2;
constexpr uint32_t kLockAccess = 1;
constexpr uint32_t kFsOpen = 0x1;
constexpr uint32_t kFsNoError = 0x2;
constexpr uint32_t kFirstScannedId = 217;
constexpr int32_t kCommandNotifyObject = 174;
// The resynchronisation before a capture rebuilds with this record setting.
constexpr uint32_t kResyncRecordOperations = 2;

// Argument blocks handed to recorded commands stay for the process: the
// command interface keeps their addresses and never frees blocks.
std::deque<std::vector<uint8_t>>& ArgumentBlocks() {
    static std::deque<std::vector<uint8_t>> blocks;
    return blocks;
}

bool IsEmulated(const Engine::Computer* computer) { return computer && computer->IsEmulated(); }

std::string SourceName(Engine::Computer* computer) {
    Engine::EmulationSource* source = Engine::GetEmulatedComputerSource(computer);
    return source ? source->SourceComputerName() : std::string();
}

// The next holder is read after f returns, so f must not remove or free the holder it is given.
// Nothing stops the walk early; callers that want the first match keep their own flag.
template <typename F>
void ForEachHolder(Engine::Disk* disk, F f) {
    for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) f(*h);
}

// A holder without a volume yields 2 rather than 0, so on a live computer MatchPartition later
// sees a non-zero access word and marks that partition for locking too.
uint32_t AccessWord(const Engine::Holder& holder) {
    return holder.GetVolume() ? Engine::GetHolderLockMode(holder) : kAccessWithoutHandler;
}

bool HasLockedVolume(const Engine::Holder& holder) {
    return holder.GetVolume() != nullptr && Engine::GetHolderLockMode(holder) != 0;
}

// Bit 0: the partition's file system is open through its parameter block;
// bit 1: it was read without an error, so a failure to reopen it when the
// script is read back is a new fault and ends the reading.
uint32_t FileSystemFlags(const Engine::Holder& holder) {
    const DaApi::VirtFs* fs = DaApi::get_virt_fs(&holder);
    if (!fs || !fs->fsState) return 0;
    // Gives 3 for a file system read without error and 1 for one open with an error; the early
    // return gives 0 when there is no block or no state object.
    return fs->error.IsEmpty() ? kFsOpen | kFsNoError : kFsOpen;
}

// An archive disk is named by its item in the archive, which stays the
// same however often the archive is opened; 0 for other disks.
uint32_t ArchiveDiskIndex(const Engine::Disk* disk) {
    const Engine::ArchiveDisk* archiveDisk = DaApi::AsArchiveDisk(disk);
    return archiveDisk ? archiveDisk->ItemIndex() : 0;
}

// Every partition holder of the disk; the easy-volume pseudo-disk also
// keeps the platform's own list beside the visible one.
template <typename F>
void ForEachPartitionHolder(Engine::Disk* disk, F f) {
    ForEachHolder(disk, [&](Engine::Holder& h) {
        if (h.IsPartition()) f(static_cast<Engine::PartitionHolder&>(h));
    });
    if (disk->IsEasyVolDisk() && !DaApi::is_archive_disk(disk)) {
        auto* pseudo = static_cast<Engine::DiskEasyVol*>(disk);
        for (Engine::Holder* h = pseudo->platformHolders.First(); h; h = Engine::HolderList::Next(h)) {
            if (h->IsPartition()) f(static_cast<Engine::PartitionHolder&>(*h));
        }
    }
}

// Extent records name other disks by number.  While the numbers are
// cleared and given anew they hold the disk's position in its computer's
// list instead (an archive disk's own number in its archive point).
void ExtentNumbersToPositions() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        ForEachPartitionHolder(d, [](Engine::PartitionHolder& p) {
            if (p.GetLocations().empty()) return;
            std::vector<Engine::VolumeLocation> locations = p.GetLocations();
            for (Engine::VolumeLocation& location : locations) {
                const Engine::Disk* target = Engine::FindDiskByNumber(int32_t(location.diskNumber));
                // A disk numbered 7 at position 2 is stored as 2. A number that finds no disk
                // becomes 0, which ExtentPositionsToNumbers leaves at 0 without searching.
                location.diskNumber = target ? target->GetPosition() : 0;
            }
            p.SetLocations(std::move(locations));
        });
    }
}

// And back: the number of the disk of the holder's computer at that
// position, within the archive point of the holder's own disk; 0 when
// there is none.
void ExtentPositionsToNumbers() {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        const DaApi::ArchPitIndexDiskFilter samePoint(DaApi::DiskArchivePoint(*d));
        ForEachPartitionHolder(d, [&](Engine::PartitionHolder& p) {
            if (p.GetLocations().empty()) return;
            std::vector<Engine::VolumeLocation> locations = p.GetLocations();
            for (Engine::VolumeLocation& location : locations) {
                uint32_t number = 0;
                for (Engine::Disk* other = Engine::NextDisk(nullptr); other && location.diskNumber != 0;
                     other = Engine::NextDisk(other)) {
                    // Computer and archive point are compared as well, because the same position
                    // can occur on several of them. For position 2 the first disk that passes, say
                    // number 9, supplies the new value.
                    if (other->GetComputer() != d->GetComputer() || other->GetPosition() != location.diskNumber ||
                        !samePoint.Accepts(*other)) {
                        continue;
                    }
                    number = uint32_t(other->GetNumber());
                    break;
                }
                location.diskNumber = number;
            }
            p.SetLocations(std::move(locations));
        });
    }
}

// Every parameter block of the disk's holders (a partition's, and a
// table's when it carries one).
template <typename F>
void ForEachBlock(Engine::Disk* disk, F f) {
    ForEachHolder(disk, [&](Engine::Holder& h) {
        if (DaApi::VirtFs* fs = DaApi::get_virt_fs(&h)) f(h, *fs);
    });
}

// Looks at partitions alone: a locked table holder does not count here, while the search for the
// changed computer in CollectState counts both.
bool ComputerHasLockedPartition(Engine::Computer* computer) {
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        if (d->GetComputer() != computer) continue;
        bool locked = false;
        ForEachHolder(d, [&](Engine::Holder& h) { locked = locked || (h.IsPartition() && HasLockedVolume(h)); });
        if (locked) return true;
    }
    return false;
}

DaScriptComputerKind KindOf(Engine::Computer* computer) {
    if (Engine::IsArchiveComputer(computer)) return DaScriptComputerKind::kArchive;
    if (IsEmulated(computer)) return DaScriptComputerKind::kEmulated;
    return DaScriptComputerKind::kLocal;
}

Engine::TableHolder* MainTable(Engine::Disk* disk) {
    Engine::TableHolder* root = nullptr;
    ForEachHolder(disk, [&](Engine::Holder& h) {
        // The first root table in list order wins. Callers must expect null from a disk without
        // one.
        if (!root && h.IsTable() && static_cast<Engine::TableHolder&>(h).IsRoot()) {
            root = static_cast<Engine::TableHolder*>(&h);
        }
    });
    return root;
}

}  // namespace

void FileSystemSteps::Begin(uint32_t partitionId) {
    if (total_ != 0) DaApi::DaApiNotify(partitionId, 0, done_, total_);
}

// With two steps, the first Begin reports 0 of 2, the first End just counts, the second Begin
// reports 1 of 2, and the last End reports 2 of 2 and clears both counters. After that Finish has
// no progress left to report.
void FileSystemSteps::End(uint32_t partitionId) {
    if (total_ == 0 || ++done_ < total_) return;
    DaApi::DaApiNotify(partitionId, 0, done_, total_);
    done_ = total_ = 0;
}

// Closes a count that was not used up, for example 1 of 3, by reporting 3 of 3. The command with
// argument 0 is sent even when there were no steps.
void FileSystemSteps::Finish() {
    if (total_ != 0) DaApi::DaApiNotify(0, 0, total_, total_);
    done_ = total_ = 0;
    DaApi::DaApiCommand64(kCommandNotifyObject, 0);
}

uint64_t DaApiScriptEngine::Command(int32_t code, uint64_t argument) { return DaApi::DaApiCommand64(code, argument); }
uint64_t DaApiScriptEngine::Query(int32_t code) { return DaApi::DaApiQuery(code); }
void DaApiScriptEngine::RefreshState() { DaApi::DaApiRefreshState(); }

std::vector<DaScriptRecordedCommand> DaApiScriptEngine::RecordedCommands() {
    std::vector<DaScriptRecordedCommand> out;
    for (DaApi::DaRecordedCommand* node = DaApi::DaApiFirstRecordedCommand(); node; node = node->next) {
        out.push_back(DaScriptRecordedCommand{node->code, node->argument});
    }
    return out;
}

void DaApiScriptEngine::DropVerifyRegions() { DaApi::DaApiStripGeneratedBlocks(); }

uint64_t DaApiScriptEngine::AdoptArgument(std::vector<uint8_t> buffer) {
    // push_back on a deque leaves the blocks already held in place, so addresses given out earlier
    // stay valid. For an empty buffer data() may be null.
    ArgumentBlocks().push_back(std::move(buffer));
    return uint64_t(reinterpret_cast<uintptr_t>(ArgumentBlocks().back().data()));
}

uint64_t DaApiScriptEngine::AdoptTextArgument(const std::vector<char16_t>& text) {
    std::vector<char16_t> terminated(text);
    // DaApiCopyText receives a bare pointer, so the zero is its only sign of where the text ends.
    // The copy's address is returned because this vector dies with the call.
    if (terminated.empty() || terminated.back() != 0) terminated.push_back(0);
    return uint64_t(reinterpret_cast<uintptr_t>(DaApi::DaApiCopyText(terminated.data())));
}

// Returns 0 with the records filled, 2 when the changed computer is ambiguous, and 3 when
// replaying the commands ends in a verification mismatch. Records are appended, so anything
// already in state stays in front of them.
int DaApiScriptEngine::CollectState(uint32_t computerId, DaScriptState& state) {
    // The state on which the recorded commands were made: undone commands
    // dropped, the emulated state brought up to date, then the history moved
    // before the first recorded command.
    DaApi::DaApiDropRedo();
    DaApi::DaApiRebuild(kResyncRecordOperations);
    DaApi::DaApiUndoRedo(false, true, 0);
    Engine::Computer* changed = nullptr;
    Engine::Computer* archive = nullptr;
    uint32_t toFlush = 0;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        Engine::Computer* computer = d->GetComputer();
        if (IsEmulated(computer)) continue;
        if (!archive && Engine::IsArchiveComputer(computer)) archive = computer;
        ForEachBlock(d, [&](Engine::Holder&, DaApi::VirtFs& fs) {
            if (fs.NeedsFlush()) ++toFlush;
        });
        bool locked = false;
        ForEachHolder(d, [&](Engine::Holder& h) { locked = locked || HasLockedVolume(h); });
        if (!locked) continue;
        // A script has one changed computer, so locked volumes on a second one end the capture.
        // Emulated computers were skipped above and do not count towards this.
        if (changed && changed != computer) return 2;
        changed = computer;
    }
    // Without a lock the single live computer is taken. Two of them leave no way to choose, hence
    // 2 again; with none, changed stays null and the flush loop does not run.
    if (!changed) {
        for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
            if (Engine::IsArchiveComputer(c) || IsEmulated(c)) continue;
            if (changed) return 2;
            changed = c;
        }
    }
    // Writes that opens for writing left pending reach their volumes before
    // the state is described; each file system to flush is one step of the
    // open progress.  Those of other computers are not flushed here and
    // count as done at the end.
    FileSystemSteps flushSteps;
    flushSteps.Start(toFlush);
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d && changed; d = Engine::NextDisk(d)) {
        if (d->GetComputer() != changed) continue;
        ForEachBlock(d, [&](Engine::Holder& h, DaApi::VirtFs& fs) {
            if (!fs.NeedsFlush()) return;
            flushSteps.Begin(uint32_t(h.GetId()));
            // A flush that fails keeps its writes pending, and the file
            // system's error shows when the script is read and it is
            // reopened.
            Common::DropError(fs.OpenFileSystem(DaApi::kFsFlushRequest, nullptr));
            flushSteps.End(uint32_t(h.GetId()));
        });
    }
    flushSteps.Finish();
    // Replays the history once so that a mismatch shows before anything is described. The undo
    // below then returns to the point before the first recorded command, which is the state the
    // records must hold.
    DaApi::DaApiUndoRedo(true, true, 0);
    if (DaApi::Context().error == kErrorVerificationMismatch) {
        DaApi::DaApiRefreshState();
        return 3;
    }
    DaApi::DaApiUndoRedo(false, true, 0);

    state.savedCreatedIdCounter = Engine::GetObjectIdMark();
    Engine::Computer* previous = nullptr;
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        Engine::Computer* computer = d->GetComputer();
        // Besides the changed computer and the archive, this takes the computer the caller asked
        // for by number, and an emulated one if it has a locked partition.
        const bool wanted = computer == changed || computer == archive ||
                            (computer && uint32_t(computer->number) == computerId) ||
                            (IsEmulated(computer) && ComputerHasLockedPartition(computer));
        if (!wanted) continue;
        // A new computer record starts whenever the computer differs from that of the last disk
        // taken. Disks of one computer therefore share a record as long as no wanted disk of
        // another computer stands between them in the list.
        if (computer != previous || state.computers.empty()) {
            DaScriptComputerRecord record;
            record.kind = computer == archive ? DaScriptComputerKind::kArchive : KindOf(computer);
            record.id = uint32_t(computer->number);
            if (record.kind == DaScriptComputerKind::kEmulated) record.emulatedName = SourceName(computer);
            state.computers.push_back(std::move(record));
            previous = computer;
        }
        const bool archiveDisk = state.computers.back().kind == DaScriptComputerKind::kArchive;
        DaScriptDiskRecord disk;
        disk.easyVolumes = d->IsEasyVolDisk();
        disk.number = uint32_t(d->GetNumber());
        disk.sectorSize = d->GetSectorSize();
        if (archiveDisk) disk.archiveDiskIndex = ArchiveDiskIndex(d);
        // SelectDisk finds a live disk again by sector size and checksum, then puts the BIOS
        // number and geometry back. Archive disks go by item index, and a live easy-volume disk by
        // its kind, so they need none of this.
        if (!archiveDisk && !disk.easyVolumes) {
            disk.mbrCodeChecksum = Fdisk::Mbr::MbrCodeChecksum(d);
            disk.biosDrive = d->BiosNumber();
            disk.sectorsPerTrack = d->GetSectorsPerTrack();
            disk.lastHead = d->GetHighestHead();
            disk.lastSector = d->GetLastSector();
        }
        Engine::TableHolder* mainTable = MainTable(d);
        disk.lockMainTable = mainTable && HasLockedVolume(*mainTable);
        ForEachHolder(d, [&](Engine::Holder& h) {
            if (!h.IsPartition()) return;
            DaScriptPartitionRecord partition;
            // MatchPartition recognises easy volumes by GUID instead of type, start and size, so
            // one without a GUID could not be found again and is left out.
            if (disk.easyVolumes && !h.GetVolumeGuid(partition.volumeGuid)) return;
            partition.id = h.GetId();
            partition.type = h.GetType();
            partition.start = h.start;
            partition.size = h.length;
            const uint8_t letter = static_cast<Engine::PartitionHolder&>(h).GetLetter();
            // 'C' is kept as 'C', while 0 or another non-letter becomes '*', which MatchPartition
            // takes as no letter to assign.
            partition.letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z') ? char(letter) : '*';
            // One field with two meanings: the item within the archive, or the access word of
            // another computer's partition. The reader tells them apart by the kind of the
            // selected computer.
            partition.access = archiveDisk ? DaApi::ArchivePartitionItem(&h) : AccessWord(h);
            partition.fileSystemFlags = FileSystemFlags(h);
            disk.partitions.push_back(partition);
        });
        state.computers.back().disks.push_back(std::move(disk));
    }
    return 0;
}

// Must run before records are applied: matching depends on disk numbers and partition ids being 0,
// and marks left from an earlier reading would otherwise be acted on again.
void DaApiScriptEngine::PrepareForRead() {
    checksums_.clear();
    toLock_.clear();
    recordedFsFlags_.clear();
    computer_ = nullptr;
    disk_ = nullptr;
    highestComputer_ = highestDisk_ = highestOddId_ = 0;
    reopenSteps_.Start(0);
    Engine::GetLockProgress() = Engine::LockProgress();
    // Has to come before the numbers are cleared, because it looks disks up by number.
    ExtentNumbersToPositions();
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        if (!Engine::IsArchiveComputer(d->GetComputer()) && !d->IsEasyVolDisk()) {
            // Taken here for the disks that SelectDisk compares by checksum, so the value is not
            // computed again for each record.
            checksums_[d] = Fdisk::Mbr::MbrCodeChecksum(d);
        }
        d->SetNumber(0);
        ForEachHolder(d, [&](Engine::Holder& h) {
            if (h.IsPartition()) static_cast<Engine::PartitionHolder&>(h).SetId(0);
        });
    }
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) c->number = 0;
}

void DaApiScriptEngine::SetCreatedIdCounter(uint64_t value) { Engine::SetObjectIdCounter(int32_t(value)); }

// The recorded id plays no part in the search; it is assigned to the first computer of the right
// kind, or for emulated ones with the right source name. Clearing disk_ makes partition records
// fail with kNoCurrentDisk until a disk is selected.
void DaApiScriptEngine::SelectComputer(DaScriptComputerKind kind, uint32_t id, const std::string& emulatedName) {
    computer_ = nullptr;
    disk_ = nullptr;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c && !computer_; c = Engine::NextComputer(c)) {
        switch (kind) {
        case DaScriptComputerKind::kLocal:
            if (Engine::IsLocalComputer(c)) computer_ = c;
            break;
        case DaScriptComputerKind::kArchive:
            if (Engine::IsArchiveComputer(c)) computer_ = c;
            break;
        case DaScriptComputerKind::kEmulated:
            if (IsEmulated(c) && SourceName(c) == emulatedName) computer_ = c;
            break;
        }
    }
    computerIsArchive_ = kind == DaScriptComputerKind::kArchive;
    if (computer_) {
        computer_->number = int32_t(id);
        highestComputer_ = std::max(highestComputer_, id);
    }
}

DaScriptMatch DaApiScriptEngine::SelectDisk(const DaScriptDiskRecord& record) {
    disk_ = nullptr;
    if (record.number == 0 || (!record.easyVolumes && record.sectorSize == 0) ||
        (!record.easyVolumes && !computerIsArchive_ && record.sectorsPerTrack == 0)) {
        return DaScriptMatch::kDuplicateNumber;   // a corrupt record
    }
    if (!computer_) return DaScriptMatch::kNoMatch;
    // A recorded number may occur once per computer. This pass covers all its disks before one is
    // chosen, so a repeated number is refused without renumbering a disk.
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        if (d->GetComputer() != computer_) continue;
        if (d->GetNumber() == int32_t(record.number)) return DaScriptMatch::kDuplicateNumber;
    }
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        // A non-zero number means an earlier record took the disk. Two live disks with equal
        // sector size and checksum are thus handed out in list order: the first record gets the
        // first, the next record the second.
        if (d->GetComputer() != computer_ || d->GetNumber() != 0) continue;
        if (record.easyVolumes != d->IsEasyVolDisk()) continue;
        if (!record.easyVolumes && d->GetSectorSize() != record.sectorSize) continue;
        if (computerIsArchive_) {
            if (ArchiveDiskIndex(d) != record.archiveDiskIndex) continue;
        } else if (!record.easyVolumes) {
            auto found = checksums_.find(d);
            if (found == checksums_.end() || found->second != record.mbrCodeChecksum) continue;
        }
        disk_ = d;
        break;
    }
    if (!disk_) return DaScriptMatch::kNoMatch;
    disk_->SetNumber(int32_t(record.number));
    highestDisk_ = std::max(highestDisk_, record.number);
    if (!computerIsArchive_ && !record.easyVolumes) {
        disk_->SetBiosByte(record.biosDrive);
        disk_->SetGeometry(record.sectorsPerTrack, record.lastHead);
    }
    return DaScriptMatch::kMatched;
}

// Succeeds even when the disk has no root table, and then marks nothing. The mark stores the disk,
// not the table, and LockMarked looks the table up again.
DaScriptMatch DaApiScriptEngine::MarkMainTableToLock() {
    if (!disk_) return DaScriptMatch::kNoCurrentDisk;
    if (Engine::TableHolder* table = MainTable(disk_)) {
        toLock_.push_back(LockMark{disk_, nullptr, 0});
        // Only a volume the platform opened takes a lock step of its own.
        const Engine::VolHandler* volume = table->GetVolume();
        if (volume && volume->GetVolumeHandle() != 0) ++Engine::GetLockProgress().total;
    }
    return DaScriptMatch::kMatched;
}

DaScriptMatch DaApiScriptEngine::MatchPartition(const DaScriptPartitionRecord& record) {
    if (!disk_) return DaScriptMatch::kNoCurrentDisk;
    Engine::PartitionHolder* match = nullptr;
    ForEachHolder(disk_, [&](Engine::Holder& h) {
        // Partitions with a non-zero id were taken by earlier records. On ordinary disks type,
        // start and length must all agree, so a moved or resized partition gives kNoMatch.
        if (match || !h.IsPartition() || h.GetId() != 0) return;
        if (disk_->IsEasyVolDisk()) {
            uint8_t guid[16] = {};
            if (!h.GetVolumeGuid(guid) || std::memcmp(guid, record.volumeGuid, sizeof guid) != 0) return;
        } else if (h.GetType() != record.type || h.start != record.start || h.length != record.size) {
            return;
        }
        // On an archive the access field names the partition's item.
        if (computerIsArchive_ && DaApi::ArchivePartitionItem(&h) != record.access) return;
        match = static_cast<Engine::PartitionHolder*>(&h);
    });
    if (!match) return DaScriptMatch::kNoMatch;
    match->SetId(uint32_t(record.id));
    // Even ids are left out because CompleteIds hands out odd ones, which cannot collide with
    // them.
    if (record.id % 2 == 1) highestOddId_ = std::max(highestOddId_, uint32_t(record.id));
    // A computer whose platform reports its volumes keeps the platform's
    // letters; the others take the recorded one, and on a live computer the
    // volume follows.
    const bool lettersFromScript = (computer_->openFlags & Engine::kOpenPlatformVolumes) == 0;
    if (record.letter != '*' && lettersFromScript) {
        match->SetLetter(uint8_t(record.letter));
        Engine::VolHandler* volume = computerIsArchive_ ? nullptr : match->GetVolume();
        if (volume) {
            bool restart = false;
            // A letter the platform refuses leaves the partition's own one.
            Common::DropError(volume->VolSetLetter(uint8_t(record.letter), restart));
        }
    }
    // On an archive the access field is an item number, so it must not be read as a lock. Each
    // mark adds one step to the lock progress.
    if (!computerIsArchive_ && record.access != 0) {
        toLock_.push_back(LockMark{nullptr, match, 0});
        ++Engine::GetLockProgress().total;
    }
    // Flags are kept even when 0, and ReopenFileSystems skips those. A step is counted just for a
    // file system that was open when recorded and needs opening now.
    if (DaApi::VirtFs* fs = DaApi::get_virt_fs(match)) {
        if (fs->fsState) {
            recordedFsFlags_.push_back(RecordedFsFlags{match, 0, record.fileSystemFlags});
            if ((record.fileSystemFlags & kFsOpen) != 0 && fs->fsState->NeedsOpen()) reopenSteps_.Count();
        }
    }
    return DaScriptMatch::kMatched;
}

// Runs after the last record, so new numbers can start above the highest recorded one without a
// clash. With highest disk number 3, unclaimed disks get 4, 5 and so on.
void DaApiScriptEngine::CompleteIds() {
    uint32_t computerNumber = highestComputer_;
    for (Engine::Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c)) {
        if (c->number == 0) c->number = int32_t(++computerNumber);
    }
    uint32_t diskNumber = highestDisk_;
    // Starts odd and grows by 2, so new ids stay odd and above the recorded odd ones. With a
    // highest odd id of 5 the first new id is 219; with 301 it is 303.
    uint32_t partitionId = std::max(highestOddId_, kFirstScannedId);
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        if (d->GetNumber() == 0) d->SetNumber(int32_t(++diskNumber));
    }
    for (Engine::Disk* d = Engine::NextDisk(nullptr); d; d = Engine::NextDisk(d)) {
        ForEachHolder(d, [&](Engine::Holder& h) {
            if (h.IsPartition() && h.GetId() == 0) {
                partitionId += 2;
                static_cast<Engine::PartitionHolder&>(h).SetId(partitionId);
            }
        });
    }
    // The engine's counters are set to the last values used here, so that numbering goes on from
    // them.
    Engine::SetComputerNumberCounter(int32_t(computerNumber));
    Engine::SetDiskNumberCounter(int32_t(diskNumber));
    Engine::SetScannedObjectIdCounter(int32_t(partitionId));
    // Needs the final disk numbers, so it follows the numbering loops.
    ExtentPositionsToNumbers();
    for (LockMark& mark : toLock_) {
        // LockMarked and ReopenFileSystems look partitions up by id, and ids are final only after
        // the loop above. The pointers are cleared so that neither list holds on to a holder.
        if (mark.partition) mark.partitionId = mark.partition->GetId();
        mark.partition = nullptr;
    }
    for (RecordedFsFlags& recorded : recordedFsFlags_) {
        recorded.partitionId = recorded.partition->GetId();
        recorded.partition = nullptr;
    }
    Engine::AcceptTableChanges();
    Engine::MarkObjectIds();
    DaApi::Context().Reset(false, 0, false);
}

DaScriptStepResult DaApiScriptEngine::LockMarked() {
    DaScriptStepResult result;
    for (const LockMark& mark : toLock_) {
        Engine::Holder* holder = mark.mainTableOf ? static_cast<Engine::Holder*>(MainTable(mark.mainTableOf))
                                                  : Engine::FindHolder(mark.partitionId);
        if (!holder) continue;
        const bool locked = Engine::HolderRequestAccess(*holder, kLockAccess, false);
        const bool cancelled = DaApi::Context().stop != 0;
        // A stop request counts even if the lock was granted. Locks of this access are released so
        // that no partial set remains, and cancelling takes precedence over error 11.
        if (!locked || cancelled) {
            Engine::ReleaseAllHolderLocks(kLockAccess);
            if (cancelled) result.cancelled = true;
            else result.error = 11;
            return result;
        }
    }
    toLock_.clear();
    // Steps no lock reported itself (volumes without a platform handle) are
    // done now as well.
    Engine::LockProgress& steps = Engine::GetLockProgress();
    if (steps.total != 0) {
        Engine::ReportProgress(0, steps.total, steps.total, 0);
        steps = Engine::LockProgress();
    }
    return result;
}

DaScriptStepResult DaApiScriptEngine::ReopenFileSystems(Common::Error& error) {
    DaScriptStepResult result;
    for (const RecordedFsFlags& entry : recordedFsFlags_) {
        if ((entry.flags & kFsOpen) == 0) continue;
        DaApi::VirtFs* fs = DaApi::get_virt_fs(Engine::FindHolder(entry.partitionId));
        if (!fs) continue;
        // A file system that must be read again is one step of the open
        // progress.
        const bool counted = fs->fsState && fs->fsState->NeedsOpen();
        // The need to open is tested before the call, which can change it, so Begin and End stay
        // paired.
        if (counted) reopenSteps_.Begin(entry.partitionId);
        Common::Error reopened = fs->OpenFileSystem(DaApi::kFsReopenRequest, nullptr);
        if (counted) reopenSteps_.End(entry.partitionId);
        // The stop is checked before the result, so an open that was broken off counts as
        // cancelled and not as error 9.
        if (DaApi::Context().stop != 0) {
            result.cancelled = true;
            return result;
        }
        // With flags 3 a failure ends the reading; with flags 1 the file system already had an
        // error when recorded, and the loop goes on.
        if (!reopened.IsEmpty() && (entry.flags & kFsNoError) != 0) {
            error = reopened;
            result.error = 9;
            return result;
        }
    }
    return result;
}

void DaApiScriptEngine::FinishReopen() {
    recordedFsFlags_.clear();
    // Steps counted but not reopened (the file system was read meanwhile)
    // are done as well.
    reopenSteps_.Finish();
}

// One instance serves the process and is built on first use. The marks and current objects live in
// it, so two readings must not be interleaved.
DaScriptEngine& CommandInterfaceScriptEngine() {
    static DaApiScriptEngine engine;
    return engine;
}

}  // namespace Operations
