// The tool's "live-os" command: the live-OS description and an activation
// that asks for it, over disk images opened as an emulated computer through
// the program's own package host (no running Windows here: the lookup finds
// the installation the images boot).
//   live-os IMG[,IMG2...] [--computer NAME] [--print] [--activate LOADER_IMAGE
//           [--ramdisk FILE] [--kernel FILE] [--flags N] [--name FINAL]]
// NAME is the emulated computer's source name, which its object paths
// carry ("images" when not given).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/convert.h"
#include "da_api/da_api.h"
#include "engine/image_source.h"
#include "live_os_activation.h"
#include "loader/engine_package_host.h"
#include "os_inspection/engine_view.h"
#include "os_inspection/partition_fs.h"

namespace {

// The emulated computer of the images is the one to describe.
class ImageHost : public LoaderActivator::EnginePackageHost {
protected:
    std::unique_ptr<qzv::computer_info> TakeComputer(qzv::computers_workspace&) override {
        constexpr int32_t kQueryComputer = 48;
        return qzv::da1_creator().CreateComputerInfo(DaApi::DaApiQuery(kQueryComputer));
    }
};

}  // namespace

int LiveOsCommand(char** args, int count, uint32_t sector_size) {
    constexpr int32_t kCmdOpenEmulated = 85;
    constexpr int32_t kQueryError = 163;
    if (count < 1) return 2;
    LoaderTest::TraceLogWhenAsked();
    // The inspection's seams as the program connects them at start-up: a
    // folder of a mounted volume names its partition through them.
    qzv::connect_os_inspection();
    DaApi::DaApiInit(DaApi::kDaOpenNoLocalComputer, 0);
    auto images = std::make_unique<Engine::ImageEmulationSource>();
    std::vector<std::string> options(args + 1, args + count);
    images->SetSourceComputerName("images");
    for (size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == "--computer") images->SetSourceComputerName(options[i + 1]);
    const std::string list = args[0];
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const Common::Error error = images->AddImage(list.substr(start, end - start), false, sector_size);
        if (error.Code() != 0) {
            std::printf("error 0x%X\n", error.Code());
            return 1;
        }
        start = end + 1;
    }
    DaApi::DaApiCommand64(kCmdOpenEmulated, uint64_t(reinterpret_cast<uintptr_t>(images.release())));
    if (DaApi::DaApiQuery(kQueryError) != 0) {
        std::printf("error: the images do not open as a computer\n");
        return 1;
    }
    DaApi::DaApiRefreshState();
    int status = 0;
    {
        ImageHost host;
        status = LoaderTest::RunLiveOsActivation(host, options);
    }
    // What the activation wrote must be on the images, not only in a cache.
    const Common::Error released = qzv::release_cached_partition_file_systems(nullptr);
    DaApi::DaApiClose();
    if (!released.IsEmpty()) {
        std::printf("error: 0x%X writing back\n", released.Code());
        return 1;
    }
    return status;
}
