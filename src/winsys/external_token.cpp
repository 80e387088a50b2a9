/*
 * Keeps one counted token per thread in a thread-local slot behind a process-wide accessor.
 * StartExternalTokenAccessor must succeed before the instance is fetched, and a pointer to it must
 * not be used after StopExternalTokenAccessor.
 */
#include "winsys/external_token.h"

#include <cstdint>

#include "common/thread.h"

namespace Connectivity {

ExternalTokenAccessor::~ExternalTokenAccessor() = default;

namespace {

uint32_t g_TokenSlot = Common::kTlsOutOfIndexes;

class ExternalTokenAccessorImpl : public ExternalTokenAccessor {
public:
    void SetToken(ExternalToken* token) override {
        // The old reference is dropped before the new one is stored, so setting the token already
        // held needs a further reference of its own.
        if (auto* old = static_cast<ExternalToken*>(Common::TlsSlotGet(g_TokenSlot))) old->Release();
        Common::TlsSlotSet(g_TokenSlot, token);
    }

    void ClearToken() override { SetToken(nullptr); }

    ExternalToken* GetToken() override {
        auto* token = static_cast<ExternalToken*>(Common::TlsSlotGet(g_TokenSlot));
        return token ? token->NewReference() : nullptr;
    }
};

ExternalTokenAccessorImpl* g_Accessor = nullptr;

}  // namespace

bool StartExternalTokenAccessor() {
    // A repeated start keeps the slot and the accessor, and with them the tokens already set.
    if (g_Accessor) return true;
    g_TokenSlot = Common::TlsSlotAlloc(nullptr);
    if (g_TokenSlot == Common::kTlsOutOfIndexes) return false;
    g_Accessor = new ExternalTokenAccessorImpl;
    return true;
}

void StopExternalTokenAccessor() {
    delete g_Accessor;
    g_Accessor = nullptr;
    if (g_TokenSlot != Common::kTlsOutOfIndexes) Common::TlsSlotFree(g_TokenSlot);
    g_TokenSlot = Common::kTlsOutOfIndexes;
}

ExternalTokenAccessor* ExternalTokenAccessorInstance() { return g_Accessor; }

}  // namespace Connectivity
