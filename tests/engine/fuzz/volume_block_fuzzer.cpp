// The readers of dynamic-volume description blocks on fuzzed bytes: the
// block is read, unpacked as a creation request, and opened as a composite
// volume over three small disks of an emulated computer, whose first and
// last sectors are then read and written.  Any crash, leak, endless loop,
// huge allocation or undefined behaviour is a finding; refusals are not.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/bridge/volume_block.h"
#include "engine/computer.h"
#include "engine/emulated.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;

constexpr uint32_t kDisks = 3;
constexpr uint64_t kSectors = 2048;

// Members name their disks by number (1 to 3) or by the handle of one.
class ThreeDisks : public EmulationSource {
public:
    ThreeDisks() {
        for (uint32_t i = 0; i < kDisks; ++i) {
            disks_.push_back(std::make_shared<Fdisk::MemoryDisk>(kSectors));
            pristine_.emplace_back(disks_.back()->Bytes().size());
            for (size_t b = 0; b < pristine_.back().size(); ++b) pristine_.back()[b] = uint8_t(b * 7 + i);
        }
        Restore();
    }
    // The same bytes before every input, whatever the last one wrote.
    void Restore() {
        for (uint32_t i = 0; i < kDisks; ++i)
            std::memcpy(disks_[i]->Bytes().data(), pristine_[i].data(), pristine_[i].size());
    }
    uint32_t DiskCount() override { return kDisks; }
    std::shared_ptr<Fdisk::SimpleDisk> OpenDisk(uint64_t key) override {
        return key >= 1 && key <= kDisks ? disks_[key - 1] : nullptr;
    }
    Common::Error DescribeByNumber(uint32_t number, EmulatedDiskDescription& out) override {
        return DescribeByKey(number, out);
    }
    Common::Error DescribeByKey(uint64_t key, EmulatedDiskDescription& out) override {
        if (key < 1 || key > kDisks) return Common::Error(1, 2, 0x1000BD);
        std::memset(&out, 0, sizeof out);
        out.key = key;
        out.biosWord = uint32_t(0x80 + key - 1);
        return Common::Error();
    }
    void RegisterRefreshHandler(RefreshHandler*) override {}
    void UnregisterRefreshHandler(RefreshHandler*) override {}

private:
    std::vector<std::shared_ptr<Fdisk::MemoryDisk>> disks_;
    std::vector<std::vector<uint8_t>> pristine_;
};

// Every transfer of one sector at `sector`, both ways; the write puts back
// what the read found, or zeros.
void Touch(Fdisk::DM::PlextorIO& io, uint64_t sector) {
    std::vector<uint8_t> buffer(512, 0);
    Common::DropError(io.Io(Fdisk::kIoRead, sector, buffer.data(), 1));   // findings are crashes, not refusals
    Common::DropError(io.Io(Fdisk::kIoWrite, sector, buffer.data(), 1));  // as above
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The computer stays for the whole run; its disks get their bytes back
    // before every input.
    static ThreeDisks* disks = nullptr;
    static EmulatedComputer* computer = [] {
        auto source = std::make_unique<ThreeDisks>();
        disks = source.get();
        return CreateEmulatedComputer(std::move(source), 0);
    }();
    if (!computer) return 0;
    disks->Restore();

    Fdisk::Old::VolumeDescriptionBlock block(data, data + size);
    Fdisk::Old::BlockView view;
    if (!Fdisk::Old::ReadBlock(block, view).IsEmpty()) return 0;
    try {
        (void)Fdisk::Old::UnpackCreateRequest(block);
    } catch (const Common::Error&) {
    }
    try {
        std::shared_ptr<Fdisk::DM::PlextorIO> io = Fdisk::Old::OpenCompositeVolume(block);
        if (view.volumeSize > 0) {
            Touch(*io, 0);
            Touch(*io, view.volumeSize - 1);
            Touch(*io, view.volumeSize / 2);
        }
    } catch (const Common::Error&) {
    }
    return 0;
}
