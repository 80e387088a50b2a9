// A recording fake of the engine side of the state script: it logs every
// command, query answer and state step in order, keeps the argument
// buffers it is handed, and answers matches from tables the test fills.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "operations/script_engine.h"

namespace OperationsTest {

using namespace Operations;

class RecordingEngine : public DaScriptEngine {
public:
    struct IssuedCommand {
        int32_t code;
        uint64_t argument;
    };

    // Commands issued, in order.
    std::vector<IssuedCommand> commands;
    // Every call as one line of text, in order.
    std::vector<std::string> calls;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> buffers;
    std::map<int32_t, uint64_t> queryAnswers;
    // Codes after which the error word or cancel flag turn on.
    int32_t mismatchAfterCode = -1;
    int32_t cancelAfterCode = -1;

    // The state the writer describes.
    DaScriptState state;
    int collectResult = 0;
    std::vector<DaScriptRecordedCommand> recorded;

    // What the reader's state steps see.
    bool hasCurrentDisk = false;
    DaScriptMatch diskMatch = DaScriptMatch::kMatched;
    DaScriptMatch partitionMatch = DaScriptMatch::kMatched;
    DaScriptStepResult lockResult;
    DaScriptStepResult reopenResult;
    std::vector<DaScriptDiskRecord> disksSeen;
    std::vector<DaScriptPartitionRecord> partitionsSeen;
    std::vector<std::string> computersSeen;

    uint64_t Command(int32_t code, uint64_t argument) override {
        commands.push_back({code, argument});
        calls.push_back("command " + std::to_string(code));
        if (code == mismatchAfterCode) queryAnswers[163] = 20;
        if (code == cancelAfterCode) queryAnswers[150] = 1;
        if (code == 190) queryAnswers[190] = argument != 0 ? 1 : 0;
        return 0;
    }
    uint64_t Query(int32_t code) override {
        auto found = queryAnswers.find(code);
        return found == queryAnswers.end() ? 0 : found->second;
    }
    void RefreshState() override { calls.push_back("refresh"); }
    std::vector<DaScriptRecordedCommand> RecordedCommands() override { return recorded; }
    void DropVerifyRegions() override { calls.push_back("drop_verify"); }
    uint64_t AdoptArgument(std::vector<uint8_t> buffer) override {
        buffers.push_back(std::make_unique<std::vector<uint8_t>>(std::move(buffer)));
        return reinterpret_cast<uintptr_t>(buffers.back()->data());
    }
    // The computer ids the writer asked to describe, in order.
    std::vector<uint32_t> collectedFor;

    int CollectState(uint32_t computerId, DaScriptState& out) override {
        collectedFor.push_back(computerId);
        out = state;
        return collectResult;
    }
    void PrepareForRead() override { calls.push_back("prepare"); }
    void SetCreatedIdCounter(uint64_t value) override { calls.push_back("id_new " + std::to_string(value)); }
    void SelectComputer(DaScriptComputerKind kind, uint32_t id, const std::string& name) override {
        const char* kinds[] = {"local", "archive", "emulated"};
        computersSeen.push_back(std::string(kinds[int(kind)]) + " " + std::to_string(id) + " " + name);
        calls.push_back("computer");
        hasCurrentDisk = false;
    }
    DaScriptMatch SelectDisk(const DaScriptDiskRecord& disk) override {
        disksSeen.push_back(disk);
        calls.push_back("disk " + std::to_string(disk.number));
        hasCurrentDisk = diskMatch == DaScriptMatch::kMatched;
        return diskMatch;
    }
    DaScriptMatch MarkMainTableToLock() override {
        calls.push_back("lock_mbr");
        return hasCurrentDisk ? DaScriptMatch::kMatched : DaScriptMatch::kNoCurrentDisk;
    }
    DaScriptMatch MatchPartition(const DaScriptPartitionRecord& partition) override {
        partitionsSeen.push_back(partition);
        calls.push_back("partition " + std::to_string(partition.id));
        return hasCurrentDisk ? partitionMatch : DaScriptMatch::kNoCurrentDisk;
    }
    void CompleteIds() override { calls.push_back("complete_ids"); }
    DaScriptStepResult LockMarked() override {
        calls.push_back("lock");
        return lockResult;
    }
    DaScriptStepResult ReopenFileSystems(Common::Error&) override {
        calls.push_back("reopen");
        return reopenResult;
    }
    void FinishReopen() override { calls.push_back("finish_reopen"); }
};

}  // namespace OperationsTest
