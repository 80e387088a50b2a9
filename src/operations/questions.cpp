#include "operations/questions.h"

#include "common/message_catalog.h"
#include "processor/number_format.h"

namespace Operations {

namespace {

constexpr uint32_t kRebootQuestionCode = QuestionCode(11, 1003);
constexpr uint32_t kCompleteCaption = 3356;       // "Operation Complete"
constexpr uint32_t kRebootCaption = 2855;
constexpr uint32_t kRebootText = 2854;
constexpr uint32_t kRebootStyle = 0x20113;
constexpr uint32_t kObligatoryCaption = 2516;
constexpr uint32_t kObligatoryText = 2515;
constexpr uint32_t kObligatoryStyle = 0x113;

std::u16string QuestionText(uint32_t entry) {
    const char16_t* text = Common::MessageText(entry);
    return text ? std::u16string(text) : std::u16string();
}

QuestionRecord RebootRecord(uint32_t caption, uint32_t text, uint32_t style) {
    QuestionRecord question;
    question.code = kRebootQuestionCode;
    question.heading = QuestionText(caption);
    question.details = QuestionText(text);
    question.style = style;
    question.caption = QuestionText(kCompleteCaption);
    return question;
}

void Restart(RebootHandler* reboot, bool restartNow) {
    if (reboot) reboot->RequestReboot();
    if (restartNow) {
        // Whether the platform started the restart is the platform's
        // business: the user already agreed to it.
        (void)Processor::RequestReboot(false);
    }
}

}  // namespace

MessageHandler* AsMessageHandler(Processor::Messenger* messenger) {
    return dynamic_cast<MessageHandler*>(messenger);
}

uint32_t AskQuestion(Processor::Messenger* messenger, QuestionRecord& question) {
    MessageHandler* handler = AsMessageHandler(messenger);
    return handler ? handler->Ask(question) : 0;
}

bool AskRebootQuestion(Processor::Messenger* messenger, RebootHandler* reboot, bool restartNow) {
    MessageHandler* handler = AsMessageHandler(messenger);
    if (!handler) {
        // Nobody can be asked: the restart is wanted, so the reboot handler
        // hears of it, but a machine is never restarted without a yes.
        if (reboot) reboot->RequestReboot();
        return true;
    }
    QuestionRecord question = RebootRecord(kRebootCaption, kRebootText, kRebootStyle);
    if (handler->Ask(question) != kAnswerYes) return false;
    Restart(reboot, restartNow);
    return true;
}

bool AskObligatoryRebootQuestion(Processor::Messenger* messenger, RebootHandler* reboot, bool restartNow) {
    MessageHandler* handler = AsMessageHandler(messenger);
    if (!handler) return false;
    QuestionRecord question = RebootRecord(kObligatoryCaption, kObligatoryText, kObligatoryStyle);
    (void)handler->Ask(question);   // the user is only told: the restart is obligatory
    Restart(reboot, restartNow);
    return true;
}

}  // namespace Operations
