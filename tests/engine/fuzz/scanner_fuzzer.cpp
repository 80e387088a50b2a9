// The object model's table scanner on fuzzed disk images: the model is
// built, refreshed, re-read, changed and written on a copy in memory.  Any
// crash, leak, endless walk or undefined behaviour is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/computer.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder_ops.h"
#include "engine/table_changes.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;

class FuzzSource : public EmulationSource {
public:
    explicit FuzzSource(std::shared_ptr<Fdisk::MemoryDisk> disk) : disk_(std::move(disk)) {}
    uint32_t DiskCount() override { return 1; }
    std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) override { return key == 1 ? disk_ : nullptr; }
    Common::Error DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) override {
        return number == 1 ? DescribeByKey(1, out) : Common::Error(1, 1, 0x1000BD);
    }
    Common::Error DescribeByKey(uint64_t key, EmulatedDiskDescription& out) override {
        if (key != 1) return Common::Error(1, 2, 0x1000BD);
        std::memset(&out, 0, sizeof out);
        out.key = 1;
        out.biosWord = 0x80;
        return Common::Error();
    }
    void RegisterRefreshHandler(RefreshHandler*) override {}
    void UnregisterRefreshHandler(RefreshHandler*) override {}

private:
    std::shared_ptr<Fdisk::MemoryDisk> disk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At least one sector; at most 2048 sectors of which the input fills
    // the first ones.
    const uint64_t sectors = std::min<uint64_t>(2048, std::max<uint64_t>(64, (size + 511) / 512));
    auto disk = std::make_shared<Fdisk::MemoryDisk>(sectors);
    disk->SetGeometry(Fdisk::DefaultGeometry(sectors));
    std::memcpy(disk->Bytes().data(), data, std::min<size_t>(size, disk->Bytes().size()));

    EmulatedComputer* computer = CreateEmulatedComputer(std::make_unique<FuzzSource>(disk), 0);
    if (computer) {
        Disk* first = computer->disks.First();
        PlainDisk* plain = first && first->IsPlainDisk() ? static_cast<PlainDisk*>(first) : nullptr;
        if (plain) {
            plain->state |= kDiskReread;
            ProcessChangeNotes(*computer, 0);
            Holder* victim = nullptr;
            for (Holder* h = plain->holders.First(); h; h = HolderList::Next(h))
                if (h->IsPartition()) victim = h;
            if (victim && victim->IsPrimary()) Common::DropError(MakeActive(victim, true));  // findings are crashes
            if (victim) Common::DropError(DeletePartition(static_cast<PartitionHolder*>(victim), true, false, nullptr, false));
            AcceptTableChanges();
            Common::Error error;  // findings are crashes, not refusals
            CreateHolder(sectors / 2, 1, 8, false, plain, 0x83, nullptr, true, 0xFFFFFFFFu, &error);
            Common::DropError(error);
        }
    }
    ResetEngineState();
    return 0;
}
