// The System Restore setting of volumes, applied by the command interface
// when it commits.
#include <vector>

#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/vol_handler.h"

namespace Engine {

// The platform is consulted only while the stored setting is still "ask"; if it cannot answer, the
// setting stays as it was. A stored 0 or 1 is replaced without asking, even by 2.
bool VolHandler::SetState(uint32_t state) {
    uint32_t present = 0;
    if (systemRestoreState >= kSystemRestoreAsk && !QueryState(present)) return false;
    systemRestoreState = state;
    return true;
}

bool GetHandlerState(VolHandler* handler, uint32_t& state) {
    state = 0;
    if (!handler) return false;
    if (handler->systemRestoreState < kSystemRestoreAsk) {
        state = handler->systemRestoreState;
        return true;
    }
    return handler->QueryState(state);
}

namespace {

// Walks the tree depth first, a holder before its entries. `budget` is shared by the whole
// recursion and drops by one per holder, with or without a volume, so the walk ends even if the
// tables form a loop.
void CollectHandlers(Holder* holder, std::vector<VolHandler*>& out, size_t& budget) {
    if (!holder || budget == 0) return;
    --budget;
    if (VolHandler* handler = holder->GetVolume()) out.push_back(handler);
    if (!holder->IsTable()) return;
    for (TableEntry& entry : static_cast<TableHolder*>(holder)->entries) CollectHandlers(entry.holder, out, budget);
}

}  // namespace

void SetComputerHandlerStates(Computer* computer, uint32_t state) {
    if (!computer) return;
    std::vector<VolHandler*> handlers;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        if (!d->IsPlainDisk()) continue;
        // Each disk gets its own allowance of 65536 holders, so a huge tree does not cut short the
        // disks after it.
        size_t budget = 1u << 16;
        CollectHandlers(static_cast<PlainDisk*>(d)->root, handlers, budget);
    }
    for (VolHandler* handler : handlers) {
        if (state < kSystemRestoreAskedOn) {
            (void)handler->SetState(state);  // a handler the platform cannot answer for keeps its state
        } else if (handler->systemRestoreState == kSystemRestoreAsk) {
            (void)handler->SetState(kSystemRestoreOn);
        }
    }
}

}  // namespace Engine
