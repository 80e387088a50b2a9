/*
 * Replays script text into an engine in two passes over one cursor: state records first, then
 * recorded commands. The state pass selects computers and disks and matches partitions; locking
 * and reopening of file systems happen between the passes, so no command runs before both have
 * succeeded. Both passes pull tokens through the shared token buffer, which the next read
 * overwrites. A cancel reported by the engine ends the read with the success code, not with an
 * error.
 */
#include <string_view>

#include "operations/script_arguments.h"
#include "operations/script_errors.h"
#include "operations/script_names.h"
#include "operations/script_text.h"
#include "operations/state_script.h"

namespace Operations {

namespace {

// The writer queries 191 and 192 for the values that ReadTrace sets back under the same numbers,
// so the two files must change together.
constexpr int32_t kCommandTraceDisk = 191;
constexpr int32_t kCommandTraceSector = 192;
constexpr int32_t kCommandTemporaryMode = 190;   // 0: record, else off
constexpr int32_t kQueryErrorWord = 163;
constexpr int32_t kQueryCancelFlag = 150;
// The one value of the error word that ends a replay as inconsistent; other values do not stop the
// command loop.
constexpr uint64_t kReaderVerificationMismatch = 20;
constexpr uint32_t kScriptVersion = 1;

// Reads the records of the state section, stopping at "[commands]" or at
// the first error.
class StateSectionReader {
public:
    StateSectionReader(DaScriptCursor& cursor, DaScriptEngine& engine) : cursor_(cursor), engine_(engine) {}

    // Takes one keyword per record. Each branch must consume exactly its record's fields, or a
    // leftover field would be taken for the next keyword. Text that ends before "[commands]" is an
    // error even if the last record was complete.
    int Read() {
        while (ReadDaScriptToken(cursor_)) {
            // A copy, so the keyword holds while the field readers overwrite the shared token
            // buffer.
            const std::string keyword = DaScriptToken();
            int result = kDaScriptOk;
            if (keyword == "[commands]") {
                return kDaScriptOk;
            } else if (keyword == "version") {
                result = ReadVersion();
            } else if (keyword == "id_new") {
                uint64_t counter = 0;
                result = Field64(counter);
                if (result == kDaScriptOk) {
                    engine_.SetCreatedIdCounter(counter);
                }
            } else if (keyword == "computer") {
                result = ReadComputer(DaScriptComputerKind::kLocal);
            } else if (keyword == "archive") {
                result = ReadComputer(DaScriptComputerKind::kArchive);
            } else if (keyword == "emulated") {
                result = ReadComputer(DaScriptComputerKind::kEmulated);
            } else if (keyword == "disk") {
                result = ReadDisk(false);
            } else if (keyword == "easy_volumes") {
                result = ReadDisk(true);
            } else if (keyword == "lock_mbr") {
                // Acts on the engine's current disk, so this line fails when no disk was selected
                // before it.
                result = engine_.MarkMainTableToLock() == DaScriptMatch::kNoCurrentDisk ? kDaScriptDiskNotFound
                                                                                       : kDaScriptOk;
            } else if (keyword == "trace") {
                result = ReadTrace();
            } else {
                // Partition records have no keyword and open with their id. Any word not known
                // above therefore lands here, and one that is not a number reads as id 0.
                result = ReadPartition(keyword);
            }
            if (result != kDaScriptOk) {
                return result;
            }
        }
        return kDaScriptUnexpectedEnd;
    }

    bool sawVersion() const { return sawVersion_; }

private:
    // Fails only when the text runs out. A token that is not a number yields 0, so a caller that
    // cannot accept 0 must test for it.
    int Field32(uint32_t& value) {
        if (!ReadDaScriptToken(cursor_)) {
            return kDaScriptUnexpectedEnd;
        }
        value = ParseScriptNumber32(DaScriptToken());
        return kDaScriptOk;
    }

    int Field64(uint64_t& value) {
        if (!ReadDaScriptToken(cursor_)) {
            return kDaScriptUnexpectedEnd;
        }
        value = ParseScriptNumber64(DaScriptToken());
        return kDaScriptOk;
    }

    int ReadVersion() {
        uint32_t version = 0;
        if (const int result = Field32(version)) {
            return result;
        }
        // Set before the value is compared: it records that a version field was present, not that
        // it matched.
        sawVersion_ = true;
        return version == kScriptVersion ? kDaScriptOk : kDaScriptBadVersion;
    }

    int ReadComputer(DaScriptComputerKind kind) {
        uint32_t id = 0;
        if (const int result = Field32(id)) {
            return result;
        }
        std::string name;
        if (kind == DaScriptComputerKind::kEmulated) {
            if (!ReadDaScriptToken(cursor_)) {
                return kDaScriptUnexpectedEnd;
            }
            name = DaScriptToken();
        }
        // These flags choose the layout of the disk and partition lines that follow, so each
        // computer line sets both anew; a flag left from the previous computer would make the
        // reader take the wrong number of fields.
        archive_ = kind == DaScriptComputerKind::kArchive;
        easyVolumeDisk_ = false;
        engine_.SelectComputer(kind, id, name);
        return kDaScriptOk;
    }

    // Reads one of several layouts. A "disk" line holds number and sector size, then the archive
    // index or, outside an archive, five further fields; "easy_volumes" holds the number, plus the
    // index in an archive. The order must match AppendDiskLine field for field.
    int ReadDisk(bool easyVolumes) {
        DaScriptDiskRecord disk;
        disk.easyVolumes = easyVolumes;
        if (const int result = Field32(disk.number)) {
            return result;
        }
        if (!easyVolumes) {
            if (const int result = Field32(disk.sectorSize)) {
                return result;
            }
        }
        if (archive_) {
            if (const int result = Field32(disk.archiveDiskIndex)) {
                return result;
            }
        } else if (!easyVolumes) {
            uint32_t bios = 0;
            uint32_t sectorsPerTrack = 0;
            uint32_t lastHead = 0;
            int result = Field32(disk.mbrCodeChecksum);
            if (result == kDaScriptOk) result = Field32(bios);
            if (result == kDaScriptOk) result = Field32(sectorsPerTrack);
            if (result == kDaScriptOk) result = Field32(lastHead);
            if (result != kDaScriptOk) {
                return result;
            }
            if (!ReadDaScriptToken(cursor_)) {
                return kDaScriptUnexpectedEnd;
            }
            disk.lastSector = ParseScriptDecimal64(DaScriptToken());
            // The engine keeps these three in 8 bits.
            disk.biosDrive = static_cast<uint8_t>(bios);
            disk.sectorsPerTrack = static_cast<uint8_t>(sectorsPerTrack);
            disk.lastHead = static_cast<uint8_t>(lastHead);
            // Tested after the narrowing, so 256, which becomes 0 in 8 bits, is refused like a
            // plain 0.
            if (disk.sectorsPerTrack == 0) {
                return kDaScriptCorrupted;
            }
        }
        if (disk.number == 0 || (!easyVolumes && disk.sectorSize == 0)) {
            return kDaScriptCorrupted;
        }
        // Kept for the partition lines below this disk, which carry a GUID under easy volumes and
        // type, start and size otherwise. Only a duplicate number is refused here; a disk the
        // engine could not match surfaces later, when a partition or lock_mbr needs it.
        easyVolumeDisk_ = easyVolumes;
        return engine_.SelectDisk(disk) == DaScriptMatch::kDuplicateNumber ? kDaScriptCorrupted : kDaScriptOk;
    }

    // Both fields are read before either command is issued, so a record cut short changes neither
    // setting.
    int ReadTrace() {
        uint64_t disk = 0;
        uint64_t sector = 0;
        int result = Field64(disk);
        if (result == kDaScriptOk) result = Field64(sector);
        if (result != kDaScriptOk) {
            return result;
        }
        engine_.Command(kCommandTraceDisk, disk);
        engine_.Command(kCommandTraceSector, sector);
        return kDaScriptOk;
    }

    int ReadPartition(const std::string& idToken) {
        DaScriptPartitionRecord partition;
        partition.id = ParseScriptNumber64(idToken);
        if (easyVolumeDisk_) {
            if (!ReadDaScriptToken(cursor_)) {
                return kDaScriptUnexpectedEnd;
            }
            // A token shorter than the GUID is accepted; the bytes it does not reach keep the
            // record's initial value.
            DecodeLetterHex(DaScriptToken(), partition.volumeGuid, sizeof(partition.volumeGuid));
        } else {
            int result = Field32(partition.type);
            if (result == kDaScriptOk) result = Field64(partition.start);
            if (result == kDaScriptOk) result = Field64(partition.size);
            if (result != kDaScriptOk) {
                return result;
            }
        }
        if (!ReadDaScriptToken(cursor_)) {
            return kDaScriptUnexpectedEnd;
        }
        // Index 0 exists because an empty quoted part never makes a token. The writer's "*" for a
        // missing letter is passed on as it stands.
        partition.letter = DaScriptToken()[0];
        int result = Field32(partition.access);
        if (result == kDaScriptOk) result = Field32(partition.fileSystemFlags);
        if (result != kDaScriptOk) {
            return result;
        }
        const DaScriptMatch match = engine_.MatchPartition(partition);
        // A partition that cannot be found matters only if its access is not 0 and the computer is
        // not an archive. With access 0 on a missing disk the record is passed over; with access 1
        // the read stops with "disk not found".
        const bool lockedOnRealComputer = !archive_ && partition.access != 0;
        if (match == DaScriptMatch::kNoCurrentDisk) {
            return lockedOnRealComputer ? kDaScriptDiskNotFound : kDaScriptOk;
        }
        if (match == DaScriptMatch::kNoMatch) {
            return lockedOnRealComputer ? kDaScriptPartitionNotFound : kDaScriptOk;
        }
        return kDaScriptOk;
    }

    DaScriptCursor& cursor_;
    DaScriptEngine& engine_;
    bool sawVersion_ = false;
    bool archive_ = false;
    bool easyVolumeDisk_ = false;
};

int ReadCommandSection(DaScriptCursor& cursor, DaScriptEngine& engine) {
    // The previous mode is reduced to 0 or 1 and put back at "commit"; mode 0 in between makes the
    // engine record the replayed commands.
    const uint64_t wasTemporary = engine.Query(kCommandTemporaryMode) != 0 ? 1 : 0;
    engine.Command(kCommandTemporaryMode, 0);
    while (ReadDaScriptToken(cursor)) {
        // The only regular end of the section. Commands are issued as they are read, so those
        // before a missing "commit" have already reached the engine when the error is returned.
        if (DaScriptToken() == "commit") {
            engine.Command(kCommandTemporaryMode, wasTemporary);
            engine.DropVerifyRegions();
            return kDaScriptOk;
        }
        const int32_t code = DaCommandCodeOfName(DaScriptToken());
        uint64_t argument = 0;
        // The command code alone decides whether an argument token follows. The writer asks the
        // same function; if the two disagreed, an argument would be read as a command name.
        if (DaArgumentEncodingOf(code) != DaArgumentEncoding::kNone) {
            if (!ReadDaScriptToken(cursor)) {
                return kDaScriptUnexpectedEnd;
            }
            if (const int result = DecodeDaArgument(DaScriptToken(), code, engine, argument)) {
                return result;
            }
        }
        engine.Command(code, argument);
        // Tested before the cancel flag, so a mismatch is reported even when the engine was
        // cancelled as well.
        if (engine.Query(kQueryErrorWord) == kReaderVerificationMismatch) {
            engine.RefreshState();
            return kDaScriptInconsistent;
        }
        if (engine.Query(kQueryCancelFlag) != 0) {
            engine.RefreshState();
            return kDaScriptOk;
        }
    }
    return kDaScriptUnexpectedEnd;
}

}  // namespace

int ReadDaStateScript(const char* text, size_t length, DaScriptEngine& engine, Common::Error& error) {
    error = Common::Error();
    if (text == nullptr) {
        return kDaScriptNullText;
    }
    DaScriptCursor cursor{std::string_view(text, length), 0};
    engine.RefreshState();
    // Skips whatever precedes "[state]"; a text without that word gives "unexpected end".
    for (;;) {
        if (!ReadDaScriptToken(cursor)) {
            return kDaScriptUnexpectedEnd;
        }
        if (DaScriptToken() == "[state]") {
            break;
        }
    }
    engine.PrepareForRead();
    StateSectionReader records(cursor, engine);
    int result = records.Read();
    // Replaces whatever the records returned: a script that stops before its version number
    // reports a bad version, not an unexpected end.
    if (!records.sawVersion()) {
        result = kDaScriptBadVersion;
    }
    // Ids are completed even after an error, so the engine stays consistent.
    engine.CompleteIds();
    if (result != kDaScriptOk) {
        return result;
    }
    // In this step and the next, cancel is tested before the error, so a cancelled step returns
    // success even if it also carries an error code.
    const DaScriptStepResult locked = engine.LockMarked();
    if (locked.cancelled) {
        return kDaScriptOk;
    }
    if (locked.error != 0) {
        return locked.error;
    }
    const DaScriptStepResult reopened = engine.ReopenFileSystems(error);
    if (reopened.cancelled) {
        return kDaScriptOk;
    }
    if (reopened.error != 0) {
        return reopened.error;
    }
    engine.FinishReopen();
    return ReadCommandSection(cursor, engine);
}

}  // namespace Operations
