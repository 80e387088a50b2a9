/*
 * Turns an operation's progress calls into records published to the operational context. A
 * callback takes its context from the accessor once, at construction, and falls back to a
 * substitute of its own when there is none, so the update methods need no null test. Both kinds of
 * update fill the same record object and publish it; only the percent update reports the context's
 * answer back.
 */
#include "operations/operational_context.h"

#include <memory>

#include "common/message_catalog.h"

namespace ZRB {

namespace {
constexpr uint32_t kCallbackFailedText = 53;   // "Failed to invoke the callback."
}

// Unlike the substitute's other calls, which succeed or do nothing, this one answers an error,
// because it has no callback to run.
Common::Error FakeContext::InvokeCallback(uintptr_t, uintptr_t, uintptr_t) {
    return Common::Error(0x3B6A51C2, 0x7E0D94A1, kErrorCallbackFailed,
                         Common::MessageText(kCallbackFailedText));
}

}  // namespace ZRB

namespace Operations {

namespace {

class ContextProgressCallback final : public Progress::ProgressCallback {
public:
    ContextProgressCallback(uint32_t progressId, Core::OperationalContextAccessor& accessor)
        : context_(accessor.GetContext()) {
        // The substitute belongs to this object, so the raw pointer to it stays valid as long as
        // the callback lives.
        if (context_ == nullptr) {
            substitute_ = std::make_unique<ZRB::FakeContext>(u"", u"", u"");
            context_ = substitute_.get();
        }
        state_.SetId(progressId);
    }

    void QueryInterface(Processor::InterfaceEntry& out, uint32_t id) override {
        if (!Processor::AnswerInterface<Progress::ProgressCallback>(this, id, out)) out = Processor::InterfaceEntry();
    }
    Processor::MetaClass* GetMetaClass() override {
        return Processor::InterfaceMetaClass<Progress::ProgressCallback>::Instance();
    }

    void UpdateData(Progress::DataWriter* writer) override {
        if (writer == nullptr) return;
        std::vector<uint8_t> block;
        // A block the writer leaves empty means there is nothing to send: the record is left alone
        // and nothing is published.
        writer->WriteData(block);
        if (block.empty()) return;
        state_.SetData(block.data(), block.size());
        // The data update has no answer to give.
        Common::DropError(context_->PublishProgress(state_));
    }

    int32_t UpdateProgress(int32_t percent, const Processor::String& text) override {
        state_.SetPercent(uint32_t(percent));
        state_.SetText(text.ToU16());
        const Common::Error answer = context_->PublishProgress(state_);
        return int32_t(answer.GetCode());
    }

private:
    SharedProgressState state_;
    // The obtained context is never owned; the substitute is.
    Core::OperationalContext* context_ = nullptr;
    std::unique_ptr<ZRB::FakeContext> substitute_;
};

}  // namespace

Processor::AutoRef<Progress::ProgressCallback> CreateProgressCallback(uint32_t progressId,
                                                                     Core::OperationalContextAccessor& accessor) {
    return Processor::AutoRef<Progress::ProgressCallback>(new ContextProgressCallback(progressId, accessor));
}

Processor::AutoRef<Progress::ProgressCallback> CreateProgressCallback(uint32_t progressId) {
    return CreateProgressCallback(progressId, Core::GetOperationalContextAccessor());
}

}  // namespace Operations
