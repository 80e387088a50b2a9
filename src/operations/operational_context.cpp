#include "operations/operational_context.h"

#include "common/message_catalog.h"

namespace ZRB {

namespace {
constexpr uint32_t kCallbackFailedText = 53;   // "Failed to invoke the callback."
}

Common::Error FakeContext::InvokeCallback(uintptr_t, uintptr_t, uintptr_t) {
    return Common::Error(0x3B6A51C2, 0x7E0D94A1, kErrorCallbackFailed,
                         Common::MessageText(kCallbackFailedText));
}

}  // namespace ZRB

namespace Operations {

namespace {

class ContextProgressCallback : public ProgressCallback {
public:
    ContextProgressCallback(uint32_t progressId, Core::OperationalContextAccessor& accessor)
        : context_(accessor.GetContext()) {
        if (context_ == nullptr) {
            substitute_ = std::make_unique<ZRB::FakeContext>(u"", u"", u"");
            context_ = substitute_.get();
        }
        state_.SetId(progressId);
    }

    void UpdateData(ProgressDataWriter& writer) override {
        std::vector<uint8_t> data;
        writer.WriteData(data);
        if (data.empty()) {
            return;
        }
        state_.SetData(data.data(), data.size());
        // The data update has no answer to give.
        Common::DropError(context_->PublishProgress(state_));
    }

    Common::Error UpdateProgress(uint32_t percent, const std::u16string& text) override {
        state_.SetPercent(percent);
        state_.SetText(text);
        return context_->PublishProgress(state_);
    }

private:
    SharedProgressState state_;
    // The obtained context is never owned; the substitute is.
    Core::OperationalContext* context_ = nullptr;
    std::unique_ptr<ZRB::FakeContext> substitute_;
};

}  // namespace

std::unique_ptr<ProgressCallback> CreateProgressCallback(uint32_t progressId,
                                                         Core::OperationalContextAccessor& accessor) {
    return std::make_unique<ContextProgressCallback>(progressId, accessor);
}

std::unique_ptr<ProgressCallback> CreateProgressCallback(uint32_t progressId) {
    return CreateProgressCallback(progressId, Core::GetOperationalContextAccessor());
}

}  // namespace Operations
