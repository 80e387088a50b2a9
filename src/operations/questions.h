// Questions to the user and the reboot request: the question record a
// commit hands to its message handler, the message handler that answers it,
// the reboot handler, and the two reboot questions an operation asks after
// it applied its changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "processor/commit.h"
#include "processor/object.h"

namespace Operations {

// Answers of the framework's question path.
enum QuestionAnswer : uint32_t {
    kAnswerYes = 0x100,
    kAnswerRetry = 0x200,
    kAnswerIgnore = 0x400,
    kAnswerCancel = 0x800,
};

struct QuestionRecord {
    uint32_t kind = 0;
    uint32_t code = 0;   // category in the upper 16 bits, number in the lower
    std::u16string heading;
    std::u16string details;
    uint32_t style = 0;
    std::u16string caption;   // the first further text
    std::u16string extra;     // the second further text
    // A set of named values, in the form a progress record carries them
    // (the framework's item tree as a text XML document); empty when built.
    std::vector<uint8_t> namedValues;
};

constexpr uint32_t QuestionCode(uint16_t category, uint16_t number) {
    return (uint32_t(category) << 16) | number;
}

// The object that receives a commit's questions.  It is the framework's
// messenger (the commit keeps it weakly); its asking operation takes the
// question record itself, which the messenger's 32-bit delivery word cannot
// carry on a 64-bit build.
class MessageHandler : public Processor::Messenger {
public:
    virtual uint32_t Ask(QuestionRecord& question) = 0;
    uint32_t Deliver(uint32_t) override { return 0; }
};

// The messenger as a message handler; null when it is none.
MessageHandler* AsMessageHandler(Processor::Messenger* messenger);
// Hands the question to the handler; 0 without one.
uint32_t AskQuestion(Processor::Messenger* messenger, QuestionRecord& question);

using Processor::RebootHandler;

// After changes that want a restart: without a message handler the answer
// counts as yes, the reboot handler is told, and the machine is never
// restarted unasked.  With a handler, anything but yes gives false; yes
// tells the reboot handler and, with `restartNow`, restarts the machine.
bool AskRebootQuestion(Processor::Messenger* messenger, RebootHandler* reboot, bool restartNow);
// After changes that need a restart: false without a message handler;
// otherwise the user is told (the answer does not matter), then as above.
bool AskObligatoryRebootQuestion(Processor::Messenger* messenger, RebootHandler* reboot, bool restartNow);

}  // namespace Operations
