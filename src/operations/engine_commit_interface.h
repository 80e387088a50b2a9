// The framework interface of an engine commit: the commit through which one
// run of an engine operation applies its prepared work.  Beyond the
// framework commit it starts the work, keeps the engine error that ended
// it, and tells whether the engine can work on the selected machine.  Its
// id and its parent are what enclosing runs and callers ask for through
// `QueryInterface`, so they must never change.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "operations/callback_controller.h"
#include "processor/commit.h"

namespace DaProcessor {

// The engine commit is also an engine callback: the callback is a virtual
// base, shared with the delegator that implements it.  The framework
// commit's part stands for the interface in type-erased references.
class Commit : public Processor::Commit, public virtual Callback {
public:
    static constexpr uint32_t kInterfaceId = 0xACF68464;
    using Bases = Processor::InterfaceBases<Processor::Commit, Callback>;
    using Primary = Processor::Commit;
    // Names both parents have: the query is the object's either way; the
    // commit's query (no arguments) and the disk-access event are two
    // operations.
    using Processor::Commit::GetMetaClass;
    using Processor::Commit::QueryInterface;
    using Processor::Commit::Confirm;
    using Callback::Confirm;

    // Slot 0: starts the commit; `walkFlag` is handed to the build of the
    // report of pending operations.
    virtual uint32_t Begin(bool walkFlag) = 0;
    // Slot 1: the engine error code that ended the work; 0 when none.
    virtual uint64_t GetErrorCode() = 0;
    // Slot 2: true when the engine can work on the selected computer;
    // otherwise the user is told why (and with `closeComputer` the computer
    // is closed).
    virtual bool CheckMachine(const Common::Error& error, bool closeComputer) = 0;
    // Slot 3: the heading and details that describe `error`; both empty for
    // an error without a code.  Always true.
    virtual bool GetErrorTexts(std::u16string& heading, std::u16string& details, const Common::Error& error) = 0;
    // Slot 4.
    virtual void SetErrorCode(uint64_t code) = 0;
};

}  // namespace DaProcessor
