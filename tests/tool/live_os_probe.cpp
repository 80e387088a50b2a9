// The live-OS description on Windows, as the program makes it: built with
// the program's own start-up objects, the probe loads the raw-disk library
// the way the disk steps do, opens the command interface over the local
// computer and hands the program's package host to the shared activation
// routine (live_os_activation.h: --print, --activate ...).  Exit code 0
// when every step worked.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "delay_load/raw_disk_loader.h"
#include "loader/tools/live_os_activation.h"
#include "loader/engine_package_host.h"
#include "os_inspection/partition_fs.h"

namespace {

// The command interface's open flags of the disk steps: the local
// computer's disks, volumes locked through the library.
constexpr uint32_t kDiskStepOpenFlags = 0x881;

}  // namespace

int main(int argc, char** argv) {
    LoaderTest::TraceLogWhenAsked();
    const DWORD loaded = Windows::LoadSnapshotLibrary(0);
    if (loaded != 0) {
        std::printf("error: the raw-disk library did not load (%lu)\n", static_cast<unsigned long>(loaded));
        return 1;
    }
    DaApi::DaApiRegisterResizers();
    DaApi::DaApiInit(kDiskStepOpenFlags, 0);
    int status = 0;
    {
        LoaderActivator::EnginePackageHost host;
        status = LoaderTest::RunLiveOsActivation(host, std::vector<std::string>(argv + 1, argv + argc));
    }
    // What the activation wrote must be on the drives, not only in a cache.
    const Common::Error released = qzv::release_cached_partition_file_systems(nullptr);
    DaApi::DaApiClose();
    Windows::UnloadSnapshotLibrary();
    if (!released.IsEmpty()) {
        std::printf("error: 0x%X writing back\n", released.Code());
        return 1;
    }
    std::fflush(stdout);
    return status;
}
