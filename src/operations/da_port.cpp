#include "operations/da_port.h"

#include "da_api/da_api.h"
#include "da_api/state/da_state.h"
#include "fsdriver/probe.h"
#include "os_inspection/partition_fs.h"

namespace DaProcessor {

namespace {

// The process's own command interface.
class EngineDaPort : public DaCommandPort {
public:
    uint64_t Command(int32_t code, uint64_t argument) override { return DaApi::DaApiCommand64(code, argument); }
    uint64_t Query(int32_t code) override { return DaApi::DaApiQuery(code); }
    uint32_t OpenFlags() override { return DaApi::Context().openFlags; }
    bool IsInitialised() override { return DaApi::Module().open != 0; }
    void Initialise(uint32_t openFlags, uint32_t alignment) override { DaApi::DaApiInit(openFlags, alignment); }
    rio_dir* OpenPlaceFileSystem(uint32_t partitionId) override {
        // The hidden partition is FAT: the FAT driver alone, or the system's
        // own view of the mounted volume (by Win32 or NT device name).
        return qzv::open_partition_file_system(FsDriver::kFatVolumeOpener, partitionId,
                                               qzv::kFsModeSystemViewOrDevice);
    }
};

DaCommandPort* g_installed = nullptr;

}  // namespace

DaCommandPort& CurrentDaPort() {
    static EngineDaPort engine;
    return g_installed ? *g_installed : engine;
}

ScopedDaPort::ScopedDaPort(DaCommandPort& port) : previous_(g_installed) { g_installed = &port; }

ScopedDaPort::~ScopedDaPort() { g_installed = previous_; }

}  // namespace DaProcessor
