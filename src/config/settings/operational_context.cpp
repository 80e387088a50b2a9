/*
 * Asks the loader anew on every request and stores no context here. The loader sits in an atomic,
 * so one thread may swap it while another is inside GetContext, which works on its own copy.
 */
#include "config/settings/operational_context.h"

#include <atomic>

#include "common/error.h"
#include "common/log_text.h"

#define WZT_SOURCE_ID 0x4B1E0C01

namespace Core {

namespace {

std::atomic<OperationalContextLoader> g_loader{nullptr};

}  // namespace

OperationalContextLoader SetOperationalContextLoader(OperationalContextLoader loader) {
    return g_loader.exchange(loader);
}

OperationalContext* OperationalContextAccessorImpl::GetContext() {
    OperationalContextLoader loader = g_loader.load();
    // A null loader selects the default, so handing back the null that the first exchange returned
    // restores the initial state.
    if (!loader) loader = DefaultOperationalContextLoader();
    OperationalContext* context = nullptr;
    bool answered = false;
    try {
        GetOperationalContextFunction fetch = loader ? loader() : nullptr;
        // A null export counts as unanswered.
        answered = fetch && fetch(&context, 1) != 0;
    } catch (const Common::Error& load_failure) {
        // No library is no context, like a false answer.
        Common::DropError(load_failure);
        answered = false;
    }
    if (answered) return context;
    Common::LogError(Common::kLogDebug, Common::Error(WZT_SITE(1), kErrorNoOperationalContext));
    return nullptr;
}

OperationalContextAccessor& GetOperationalContextAccessor() {
    static OperationalContextAccessorImpl accessor;
    return accessor;
}

}  // namespace Core
