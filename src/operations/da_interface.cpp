#include "operations/da_interface.h"

#include "da_api/da_api.h"
#include "da_api/da_boot_restore.h"
#include "da_api/da_pending.h"
#include "da_api/da_state.h"

namespace Operations {

namespace {

class CommandInterface final : public DaInterface {
public:
    uint64_t Command(int32_t code, uint64_t argument) override { return DaApi::DaApiCommand64(code, argument); }
    uint64_t Query(int32_t code) override { return DaApi::DaApiQuery(code); }
    bool IsOpen() override { return DaApi::Module().open != 0; }
    void Open(uint32_t openFlags, uint32_t alignment) override { DaApi::DaApiInit(openFlags, alignment); }
    uint32_t OptionWord() override { return DaApi::Context().openFlags; }
    uint64_t NewestPendingArgument() override { return DaApi::DaApiLastRecordedArgument(); }
    bool UndoOne() override {
        DaApi::DaRecordedCommand* mark = DaApi::DaApiUndoMark();
        const bool anyLeft = mark ? mark->previous != nullptr : DaApi::DaApiFirstRecordedCommand() != nullptr;
        if (!anyLeft) return false;
        DaApi::DaApiRollback();
        return true;
    }
    Common::Error CommitWithBootRestore() override { return DaApi::run_da_api_boot_restore(); }
};

DaInterface* g_testing = nullptr;

}  // namespace

DaInterface& CurrentDaInterface() {
    static CommandInterface real;
    return g_testing ? *g_testing : real;
}

void SetDaInterfaceForTesting(DaInterface* da) { g_testing = da; }

}  // namespace Operations
