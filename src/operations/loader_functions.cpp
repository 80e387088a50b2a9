#include "operations/loader_functions.h"

#include "processor/log.h"

namespace Parvell {

namespace {

constexpr int32_t kLogLevelError = 4;

// Stands in while no loader is installed: every call fails, loudly.
class MissingLoader : public LoaderFunctions {
public:
    bool DeactivateRecoveryLoader(int32_t, Progress::ProgressCallback*, LoaderMessageSink*) override {
        return Missing();
    }
    bool WriteVaultComponentFile(int32_t, Progress::ProgressCallback*, LoaderMessageSink*, const Processor::String&,
                                 const Processor::String&, const Processor::String&,
                                 const Processor::String&) override {
        return Missing();
    }
    bool WriteLoaderPackage(int32_t, Progress::ProgressCallback*, LoaderMessageSink*, const Processor::String&,
                            const Processor::String&) override {
        return Missing();
    }

private:
    bool Missing() {
        Processor::LogTextA(kLogLevelError, kLoaderLogCategory, 0, "The recovery launcher's loader is not available.");
        return false;
    }
};

LoaderFunctions* g_installed = nullptr;

}  // namespace

void LoaderFunctions::LogLoaderMessage(int32_t level, uint16_t messageCode, const Processor::String& text) {
    Processor::String copy(text);
    Processor::LogText(level, kLoaderLogCategory, messageCode, copy.c_str());
}

// Returning the previous pointer lets a caller put it back after a temporary replacement.
LoaderFunctions* InstallLoaderFunctions(LoaderFunctions* functions) {
    LoaderFunctions* previous = g_installed;
    g_installed = functions;
    return previous;
}

LoaderFunctions& CurrentLoaderFunctions() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static MissingLoader missing;
    return g_installed ? *g_installed : missing;
}

void LogLoaderMessage(int32_t level, uint16_t messageCode, const Processor::String& text) {
    CurrentLoaderFunctions().LogLoaderMessage(level, messageCode, text);
}

}  // namespace Parvell
