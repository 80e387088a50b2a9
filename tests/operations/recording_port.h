// A recording fake of the command interface for the code that only looks at
// the engine: every command and query goes into one list of lines ("C88
// 187", "Q73"), and the answers come from a small model of one computer's
// holders with a selection stack, so tests can pin the exact sequences and
// check that a session leaves the selection as it found it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "operations/da_port.h"

namespace OperationsTest {

struct FakeHolder {
    uint64_t id = 0;
    bool isPartition = true;
    uint8_t type = 0;
    std::u16string label;
    bool hasLabel = true;
};

class RecordingPort : public DaProcessor::DaCommandPort {
public:
    std::vector<std::string> calls;
    std::vector<FakeHolder> holders;
    uint64_t computerId = 5;
    uint32_t openFlags = 0;
    bool initialised = true;
    // Fixed answers of the queries the model does not answer itself.
    std::map<int32_t, uint64_t> answers;
    // Runs once, when the holder walk first finds no holder left.
    std::function<void()> onWalkEnd;
    // The selected holder (index into `holders`; -1 none).
    int current = -1;
    int fileSystemOpens = 0;
    std::vector<std::pair<uint32_t, uint32_t>> initialisations;
    // Pending operations for the report, as (code, amount): command 171
    // with 0 goes to the first, with 1 to the next; query 171 tells whether
    // one is current, queries 314 and 315 give its code and amount.
    std::vector<std::pair<int32_t, uint64_t>> pendingOperations;
    size_t pendingCursor = 0;

    uint64_t Command(int32_t code, uint64_t argument) override {
        calls.push_back("C" + std::to_string(code) + " " + std::to_string(argument));
        switch (code) {
        case 88:
            if (argument == 187) saved_.push_back(current);
            break;
        case 87:
            if (argument == 187 && !saved_.empty()) {
                current = saved_.back();
                saved_.pop_back();
            }
            break;
        case 60:
            if (argument == 0) current = -1;
            break;
        case 39:
            current = current + 1 < int(holders.size()) ? current + 1 : -1;
            if (current < 0 && onWalkEnd) {
                auto hook = std::move(onWalkEnd);
                onWalkEnd = nullptr;
                hook();
            }
            break;
        case 74:
            current = -1;
            for (size_t i = 0; i < holders.size(); ++i)
                if (holders[i].id == argument) current = int(i);
            break;
        case 150:
            answers[150] = argument;
            break;
        case 171:
            pendingCursor = argument == 0 ? 0 : pendingCursor + 1;
            break;
        default:
            break;
        }
        return 0;
    }

    uint64_t Query(int32_t code) override {
        calls.push_back("Q" + std::to_string(code));
        const FakeHolder* h = current >= 0 ? &holders[size_t(current)] : nullptr;
        switch (code) {
        case 48: return computerId;
        case 73: return h ? 0x1000 + uint64_t(current) : 0;
        case 74: return h ? h->id : 0;
        case 100: return h ? h->type : 0;
        case 292: return h && h->isPartition ? 1 : 0;
        case 75: return h && h->hasLabel ? uint64_t(reinterpret_cast<uintptr_t>(h->label.c_str())) : 0;
        case 171: return pendingCursor < pendingOperations.size() ? 1 : 0;
        case 314: return pendingCursor < pendingOperations.size() ? uint64_t(pendingOperations[pendingCursor].first) : 0;
        case 315: return pendingCursor < pendingOperations.size() ? pendingOperations[pendingCursor].second : 0;
        default: {
            auto found = answers.find(code);
            return found == answers.end() ? 0 : found->second;
        }
        }
    }

    uint32_t OpenFlags() override { return openFlags; }
    bool IsInitialised() override { return initialised; }
    void Initialise(uint32_t flags, uint32_t alignment) override {
        calls.push_back("init " + std::to_string(flags) + " " + std::to_string(alignment));
        initialised = true;
    }
    rio_dir* OpenPlaceFileSystem(uint32_t partitionId) override {
        calls.push_back("open " + std::to_string(partitionId));
        ++fileSystemOpens;
        return nullptr;
    }

    // Markers pushed and not yet popped.
    size_t OpenSessions() const { return saved_.size(); }

private:
    std::vector<int> saved_;
};

}  // namespace OperationsTest
