// Object paths from untrusted text: every scan and parser, and the
// selection commands, on a small model; built paths must resolve back to
// their objects whatever the parsers were fed before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "da_api/state/da_state.h"
#include "da_api/commands/object_paths.h"
#include "da_api/commands/path_commands.h"
#include "da_api/commands/path_text.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/easy_vol.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "da_api/split_merge/split_merge.h"

// The harness links the path and state files only: the split and merge
// objects, whose slots the state reset empties, are not part of it.
void DaApi::ResetSplitMerge() {}

namespace {

using namespace Engine;

struct Model {
    PlainComputer* computer = nullptr;
    TableHolder* tables[2] = {};
    PartitionHolder* partitions[6] = {};
};

Model& TheModel() {
    static Model model;
    if (model.computer) return model;
    model.computer = new PlainComputer();
    GetComputerList().Append(model.computer);
    SetPlainComputer(model.computer);
    const uint8_t serial[8] = {0xCD, 0xAB, 0x34, 0x12, 1, 2, 3, 4};
    for (int d = 0; d < 2; ++d) {
        auto* disk = new PlainDisk(model.computer);
        model.computer->disks.Append(disk);
        disk->ntSignature = d == 0 ? 0 : 0x1A2B3C4D;
        model.tables[d] = new TableHolder(disk, 0, 0, nullptr);
        for (int p = 0; p < 2; ++p) {
            model.tables[d]->entries[p].raw.type = p == 0 ? 0x07 : 0x0B;
            auto* holder = new PartitionHolder(disk, 63 + uint64_t(p) * (1ull << 33), 100, uint8_t(p),
                                               model.tables[d], NextScannedObjectId());
            disk->holders.Append(holder);
            if (p == 0) {
                auto* block = new DaApi::VirtFs();
                block->fsKind = 10;  // an 8-byte serial
                std::memcpy(block->serial, serial, sizeof serial);
                holder->userData = block;
            }
            model.partitions[d * 2 + p] = holder;
        }
    }
    // The easy-volume disk: one volume named by its GUID, one by its type.
    auto* easyVol = new DiskEasyVol(model.computer);
    model.computer->disks.Append(easyVol);
    VolumeLocation location;
    location.diskNumber = uint32_t(model.computer->disks.First()->GetNumber());
    location.firstSector = 63;
    location.sectorCount = 100;
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    model.partitions[4] = new HolderEasyVol(easyVol, {location}, 100, guid, NextScannedObjectId());
    model.partitions[5] = new HolderEasyVol(easyVol, {location}, 100, nullptr, NextScannedObjectId());
    easyVol->holders.Append(model.partitions[4]);
    easyVol->holders.Append(model.partitions[5]);
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model& model = TheModel();
    // Bytes as UTF-16 units; an odd last byte is a unit of its own.
    std::u16string path;
    for (size_t i = 0; i < size; i += 2) path.push_back(char16_t(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0)));
    const std::string narrow(reinterpret_cast<const char*>(data), size);

    for (size_t n = 0; n <= 4; ++n) {
        bool more = false;
        (void)DaApi::GetPathComponent(path, n, &more);
    }
    (void)DaApi::ParseHexIdComponent(narrow, "part_sn", "start");
    (void)DaApi::ParseHexIdComponent(narrow, "hd_partsn");
    (void)DaApi::ParseNamedComponent(narrow, "comp_emu");
    (void)DaApi::ScanEmulatedDiskName(narrow);
    (void)DaApi::ScanDiskSignature(narrow);
    (void)DaApi::ScanDiskNumber(narrow);
    (void)DaApi::ScanTypeOrdinal(narrow);
    (void)DaApi::UnescapePathChars(narrow);

    bool more = false, uncertain = false;
    int32_t archivePoint = -1;
    (void)DaApi::ParseComputerPath(model.computer, path, &archivePoint, &more);
    (void)DaApi::ParseDiskPath(model.computer, path, &more, &uncertain);
    (void)DaApi::ParsePartitionPath(nullptr, path, &more, &uncertain);

    // The commands read a zero-terminated text.
    std::u16string terminated = path;
    terminated.push_back(u'\0');
    const uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(terminated.data()));
    for (const int32_t code : {95, 96, 97, 189}) {
        DaApi::Context().SetComputer(model.computer);
        DaApi::Context().error = 0;
        std::vector<DaApi::RecordedForm> recorded;
        DaApi::RunPathSelection(code, address, &recorded);
    }

    for (PartitionHolder* holder : model.partitions) {
        const std::optional<std::u16string> built = DaApi::BuildPartitionPath(holder);
        if (!built || DaApi::ParsePartitionPath(nullptr, *built, &more, &uncertain) != holder) std::abort();
    }
    return 0;
}
