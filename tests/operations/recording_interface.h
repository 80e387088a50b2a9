// A recording fake of the command interface as the operation layer sees
// it: every command and query is logged in order; queries answer from a
// table; the pending list is a plain vector the test fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "operations/da_interface.h"

namespace OperationsTest {

class RecordingInterface : public DaProcessor::DaCommandPort, public Operations::DaPendingCommands {
public:
    std::vector<std::string> calls;
    std::map<int32_t, uint64_t> answers;
    std::vector<uint64_t> pending;   // arguments, oldest first
    bool open = true;
    uint32_t optionWord = 0;
    int commits = 0;

    uint64_t Command(int32_t code, uint64_t argument) override {
        calls.push_back("c " + std::to_string(code) + " " + std::to_string(argument));
        if (code == 150) answers[150] = argument;
        return 0;
    }
    uint64_t Query(int32_t code) override {
        if (code == 279) return pending.size();
        auto found = answers.find(code);
        return found == answers.end() ? 0 : found->second;
    }
    bool IsInitialised() override { return open; }
    rio_dir* OpenPlaceFileSystem(uint32_t) override { return nullptr; }
    void Initialise(uint32_t flags, uint32_t alignment) override {
        calls.push_back("open " + std::to_string(flags) + " " + std::to_string(alignment));
        open = true;
    }
    uint32_t OpenFlags() override { return optionWord; }
    uint64_t NewestPendingArgument() override { return pending.empty() ? 0 : pending.back(); }
    bool UndoOne() override {
        if (pending.empty()) return false;
        calls.push_back("undo " + std::to_string(pending.back()));
        pending.pop_back();
        return true;
    }
    Common::Error CommitWithBootRestore() override {
        ++commits;
        calls.push_back("commit");
        return Common::Error();
    }
};

// Installs the fake as the command port and the pending list for one scope.
class InterfaceScope {
public:
    explicit InterfaceScope(RecordingInterface& da) : port_(da) { Operations::SetDaPendingCommandsForTesting(&da); }
    ~InterfaceScope() { Operations::SetDaPendingCommandsForTesting(nullptr); }

private:
    DaProcessor::ScopedDaPort port_;
};

}  // namespace OperationsTest
