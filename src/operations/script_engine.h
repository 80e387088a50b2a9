// What the state script needs of the engine: the numbered command
// interface, and the object-model work of matching the recorded computers,
// disks and partitions, giving them their ids, locking and reopening.  The
// reader and writer hold the text format; this seam holds the engine side,
// so both can be driven by a recording fake in tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/error.h"

namespace Operations {

enum class DaScriptComputerKind { kLocal, kArchive, kEmulated };

struct DaScriptPartitionRecord {
    uint64_t id = 0;
    // On the easy-volume disk a partition is named by its volume GUID,
    // elsewhere by type, start and size.
    uint8_t volumeGuid[16] = {};
    uint32_t type = 0;
    uint64_t start = 0;
    uint64_t size = 0;
    char letter = '*';   // "*": no letter
    // Real computer: the volume handler's access flags (0 not locked).
    // Archive computer: the archive partition index.
    uint32_t access = 0;
    uint32_t fileSystemFlags = 0;   // bit 0 open, bit 1 no error
};

struct DaScriptDiskRecord {
    bool easyVolumes = false;
    uint32_t number = 0;
    uint32_t sectorSize = 0;       // not written for easy volumes
    uint32_t archiveDiskIndex = 0; // archive computers only
    // Plain disks of real computers only:
    uint32_t mbrCodeChecksum = 0;
    uint8_t biosDrive = 0;
    uint8_t sectorsPerTrack = 0;
    uint8_t lastHead = 0;
    uint64_t lastSector = 0;
    bool lockMainTable = false;
    std::vector<DaScriptPartitionRecord> partitions;
};

struct DaScriptComputerRecord {
    DaScriptComputerKind kind = DaScriptComputerKind::kLocal;
    uint32_t id = 0;
    std::string emulatedName;   // 8-bit, the emulated computer's source name
    std::vector<DaScriptDiskRecord> disks;
};

struct DaScriptState {
    uint64_t savedCreatedIdCounter = 0;
    std::vector<DaScriptComputerRecord> computers;
};

struct DaScriptRecordedCommand {
    int32_t code = 0;
    uint64_t argument = 0;
};

enum class DaScriptMatch { kMatched, kNoMatch, kDuplicateNumber, kNoCurrentDisk };

// The outcome of a step that may be cancelled through command 150.
struct DaScriptStepResult {
    bool cancelled = false;
    int error = 0;   // a script error code; 0 none
};

class DaScriptEngine {
public:
    virtual ~DaScriptEngine() = default;

    // The numbered command interface.
    virtual uint64_t Command(int32_t code, uint64_t argument) = 0;
    virtual uint64_t Query(int32_t code) = 0;
    virtual void RefreshState() = 0;
    virtual std::vector<DaScriptRecordedCommand> RecordedCommands() = 0;
    virtual void DropVerifyRegions() = 0;
    // Keeps an argument buffer for the recorded command that will carry it
    // (the reader hands buffers over and never frees them); answers the
    // address passed as the argument.
    virtual uint64_t AdoptArgument(std::vector<uint8_t> buffer) = 0;
    // The same for a text argument (NUL-terminated UTF-16): the command
    // interface owns the texts of its recorded commands and frees them in
    // its own way.
    virtual uint64_t AdoptTextArgument(const std::vector<char16_t>& text) {
        std::vector<uint8_t> bytes(text.size() * sizeof(char16_t));
        if (!bytes.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
        return AdoptArgument(std::move(bytes));
    }

    // Writer: brings the interface to the state before the recorded
    // commands and describes what they refer to; 0, 2 (several changed
    // computers) or 3 (verification mismatch).
    virtual int CollectState(uint32_t computerId, DaScriptState& state) = 0;

    // Reader, in the order it calls them.
    virtual void PrepareForRead() = 0;   // checksums stored, ids cleared
    virtual void SetCreatedIdCounter(uint64_t value) = 0;
    virtual void SelectComputer(DaScriptComputerKind kind, uint32_t id, const std::string& emulatedName) = 0;
    virtual DaScriptMatch SelectDisk(const DaScriptDiskRecord& disk) = 0;
    virtual DaScriptMatch MarkMainTableToLock() = 0;
    virtual DaScriptMatch MatchPartition(const DaScriptPartitionRecord& partition) = 0;
    virtual void CompleteIds() = 0;
    virtual DaScriptStepResult LockMarked() = 0;
    virtual DaScriptStepResult ReopenFileSystems(Common::Error& error) = 0;
    virtual void FinishReopen() = 0;
};

}  // namespace Operations
