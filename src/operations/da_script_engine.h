// The engine side of the state script over the command interface and the
// partition object model: it describes what the recorded commands refer to
// (computers, disks, partitions with their ids, locks and open file
// systems) and, reading a script back, finds the same objects again on the
// current engine state, gives them the recorded ids, takes the locks again
// and reopens the file systems.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "operations/script_engine.h"

namespace Engine {
class Computer;
class Disk;
class Holder;
}  // namespace Engine

namespace Operations {

// The open progress of the file systems a script flushes (writer) or
// reopens (reader): the counted total is the client's step count; each
// counted file system is announced to the object-notification callback
// before its work, and the last one again, done, after it.  Finishing
// reports whatever was counted but not worked on as done and releases the
// notification object (command 174 with 0).
class FileSystemSteps {
public:
    void Start(uint32_t total) {
        done_ = 0;
        total_ = total;
    }
    void Count() { ++total_; }
    uint32_t Total() const { return total_; }
    void Begin(uint32_t partitionId);
    void End(uint32_t partitionId);
    void Finish();

private:
    uint32_t done_ = 0;
    uint32_t total_ = 0;
};

class DaApiScriptEngine final : public DaScriptEngine {
public:
    uint64_t Command(int32_t code, uint64_t argument) override;
    uint64_t Query(int32_t code) override;
    void RefreshState() override;
    std::vector<DaScriptRecordedCommand> RecordedCommands() override;
    void DropVerifyRegions() override;
    uint64_t AdoptArgument(std::vector<uint8_t> buffer) override;
    uint64_t AdoptTextArgument(const std::vector<char16_t>& text) override;

    int CollectState(uint32_t computerId, DaScriptState& state) override;

    void PrepareForRead() override;
    void SetCreatedIdCounter(uint64_t value) override;
    void SelectComputer(DaScriptComputerKind kind, uint32_t id, const std::string& emulatedName) override;
    DaScriptMatch SelectDisk(const DaScriptDiskRecord& disk) override;
    DaScriptMatch MarkMainTableToLock() override;
    DaScriptMatch MatchPartition(const DaScriptPartitionRecord& partition) override;
    void CompleteIds() override;
    DaScriptStepResult LockMarked() override;
    DaScriptStepResult ReopenFileSystems(Common::Error& error) override;
    void FinishReopen() override;

private:
    Engine::Computer* computer_ = nullptr;
    Engine::Disk* disk_ = nullptr;
    bool computerIsArchive_ = false;
    std::map<const Engine::Disk*, uint32_t> checksums_;
    // What the script marks "to lock", in its order: a disk's main table
    // or a partition.  Once the ids are complete a partition is kept by its
    // id and found again when the lock is taken, because accepting the
    // table changes may rebuild a disk's holders.
    struct LockMark {
        Engine::Disk* mainTableOf = nullptr;
        Engine::Holder* partition = nullptr;   // until the ids are complete
        uint32_t partitionId = 0;
    };
    std::vector<LockMark> toLock_;
    // In the order the script names them.
    struct RecordedFsFlags {
        Engine::Holder* partition = nullptr;   // until the ids are complete
        uint32_t partitionId = 0;
        uint32_t flags = 0;
    };
    std::vector<RecordedFsFlags> recordedFsFlags_;
    uint32_t highestComputer_ = 0;
    uint32_t highestDisk_ = 0;
    uint32_t highestOddId_ = 0;
    // The open progress of the file systems the script reopens.
    FileSystemSteps reopenSteps_;
};

// The process's engine side over the command interface.
DaScriptEngine& CommandInterfaceScriptEngine();

}  // namespace Operations
