// The demonstration machine's disks as the program finds them: built with
// the program's own start-up objects (the library registrations), the probe
// loads the raw-disk library the way the disk steps do, opens the local
// computer over it and lists every drive and partition in the form the
// demonstration script derives from sfdisk -J of the disk images:
//   module <path of the loaded raw-disk library>
//   disk <number> <sectors>
//   partition <number> <first sector> <sectors>
// followed by "unload <code>".  Exit code 0 when every step worked.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/error.h"
#include "delay_load/raw_disk_loader.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/bridge/core_twin.h"
#include "engine/windows/windows_computer.h"
#include "fdisk/portion.h"
#include "fdisk/stage.h"

namespace {

std::string ModulePath(const char* name) {
    HMODULE module = GetModuleHandleA(name);
    if (!module) return "(not loaded)";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    return path;
}

// GPT partitions are the engine core's: its twin of the computer lists them.
class GptLister : public Fdisk::LocationVisitor {
public:
    void VisitGpt(Fdisk::GptLocation& l) override {
        std::printf("partition %u %llu %llu\n", l.diskId, static_cast<unsigned long long>(l.start),
                    static_cast<unsigned long long>(l.count));
    }
};

// The library's open flags of the disk steps: the engine on the real drives,
// no emulation.
constexpr uint32_t kDiskStepOpenFlags = 0x881;

}  // namespace

int main() {
    const DWORD loaded = Windows::LoadSnapshotLibrary(0);
    std::printf("load %lu\n", loaded);
    std::printf("module %s\n", ModulePath("frzcore.dll").c_str());
    if (loaded != 0) return 1;

    Engine::ResetEngineState();
    Engine::EngineLock(Engine::kLockCreate);
    int status = 0;
    try {
        Engine::WindowsLocalComputer* computer = Engine::CreateWindowsComputer(kDiskStepOpenFlags);
        if (!computer) {
            std::printf("no local computer\n");
            status = 1;
        } else if (!computer->lastError.IsEmpty()) {
            std::printf("start-up error 0x%X\n", computer->lastError.GetCode());
            status = 1;
        } else {
            for (Engine::Disk* disk = computer->disks.First(); disk; disk = Engine::DiskList::Next(disk)) {
                std::printf("disk %u %llu\n", disk->GetPosition(),
                            static_cast<unsigned long long>(disk->GetLastSector() + 1));
                for (Engine::Holder* h = disk->holders.First(); h; h = Engine::HolderList::Next(h)) {
                    if (!h->IsPartition()) continue;
                    std::printf("partition %u %llu %llu\n", disk->GetPosition(),
                                static_cast<unsigned long long>(h->start), static_cast<unsigned long long>(h->length));
                }
            }
            // The core twin builds its layers from the listed disks when asked.
            const Common::Error rebuilt = Engine::RebuildCoreDiskSet(*computer);
            if (!rebuilt.IsEmpty()) std::printf("core rebuild error 0x%X\n", rebuilt.GetCode());
            if (Fdisk::Computer* twin = Engine::GetCoreComputer(*computer)) {
                GptLister lister;
                for (auto& item : twin->GetManager().GetHeadLayer())
                    if (!item.second.IsFree()) item.second.GetLocation().Accept(lister);
            }
        }
    } catch (const Common::Error& error) {
        std::printf("error 0x%X\n", error.GetCode());
        status = 1;
    }
    Engine::CloseAllComputers();
    Engine::ResetEngineState();
    std::printf("unload %lu\n", Windows::UnloadSnapshotLibrary());
    std::fflush(stdout);
    return status;
}
