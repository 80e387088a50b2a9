/*
 * Builds one loggable error from a failed script read: it looks up both texts, fills them into a
 * catalog message and wraps the result in a new error.
 */
#include "operations/script_failure.h"

#include <memory>

#include "common/message_catalog.h"
#include "operations/script_errors.h"
#include "processor/message_format.h"

namespace Operations {

namespace {
constexpr uint32_t kPrepareFailedMessage = 1105;
constexpr uint32_t kPrepareFailedCode = 0xA0001;
}  // namespace

Common::Error ScriptFailureError(int scriptError, const Common::Error& engineError) {
    const std::u16string scriptText = FormatDaScriptError(scriptError);
    const std::u16string engineText = DaEngineErrorText(engineError);
    // The order is the one in which the pattern's arguments are numbered, and the count passed to
    // Format must match. The third is 1 when there is an engine error, else 0. The strings are
    // named locals so that their pointers stay valid through formatting.
    const Processor::Variant arguments[] = {
        Processor::Variant(static_cast<int32_t>(scriptError)),
        Processor::Variant(scriptText.c_str()),
        Processor::Variant(static_cast<int32_t>(engineError.GetCode() != 0 ? 1 : 0)),
        Processor::Variant(engineError.GetCode()),
        Processor::Variant(engineText.c_str()),
    };
    const char16_t* pattern = Common::MessageText(kPrepareFailedMessage);
    Processor::String text;
    std::unique_ptr<Processor::MessageFormat> format(Processor::NewMessageFormat());
    // Without a formatter or a pattern the text stays empty, but the error still carries its code
    // and cause.
    if (format && pattern) {
        format->Format(text, Processor::String(pattern), arguments, 5);
    }
    const std::u16string formatted = text.ToU16();
    Common::Error error(0x45F35D75, 0x6B87E19A, kPrepareFailedCode, formatted.c_str());
    if (engineError.GetCode() != 0) {
        error.AddCause(engineError);
    }
    return error;
}

}  // namespace Operations
