// Fuzz target: raw changes of a loaded disk group.  The input is one disk
// in the compact form of ldm_fuzz_disk.h; its last 24 bytes also choose the
// operations (create, delete, mirrors, columns, shrink, grow, reactivate,
// a disk taken out of the volumes, stalled disks taken back, layouts),
// each stored on the disk when it succeeds.  The disk is then scanned
// again: every record the model holds must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/stage.h"
#include "ldm_fuzz_disk.h"

namespace {

// The record's encoded form without the block headers a store writes.
std::vector<uint8_t> Encoded(const Fdisk::LdmRecord& record) {
    Fdisk::LdmRecord copy = record;
    copy.Pack();
    std::vector<uint8_t> blocks = copy.Blocks();
    for (size_t at = 0; at < blocks.size(); at += Fdisk::LdmRecord::kBlockBytes)
        std::fill(blocks.begin() + long(at), blocks.begin() + long(at) + 16, 0);
    return blocks;
}

Common::Error Apply(Fdisk::LdmDgAccess& group, uint8_t op, uint8_t arg) {
    using namespace Fdisk;
    std::vector<LdmRecord*> diskRecords, volumes;
    for (const auto& r : group.records) {
        if ((r->kind & 0x0F) == kLdmRecordDisk) diskRecords.push_back(r.get());
        if ((r->kind & 0x0F) == kLdmRecordVolume) volumes.push_back(r.get());
    }
    auto request = [&](size_t i, uint64_t count) {
        LdmSpaceRequest q;
        q.diskRid = diskRecords.empty() ? arg : diskRecords[i % diskRecords.size()]->rid;
        q.count = count;
        q.plex = uint32_t(i % 2);
        return q;
    };
    std::vector<LdmSpaceRequest> some;
    for (size_t i = 0; i < size_t(1 + arg % 4); ++i) some.push_back(request(i, 64u * (1 + arg % 5)));
    LdmRecord* volume = volumes.empty() ? nullptr : volumes[arg % volumes.size()];
    switch (op % 12) {
    case 0: return group.CreateVolume(2 + arg % 7, 64u * (1 + arg), arg % 3, arg % 3 == 2 ? 0 : 8, some, 7, nullptr);
    case 1:
        if (volume) group.DeleteVolume(*volume);
        return Common::Error();
    case 2: return volume ? group.AddMirror(*volume, some) : Common::Error();
    case 3:
        if (!volume || volume->children.empty()) return Common::Error();
        return group.RemoveMirror(*volume, *volume->children[arg % volume->children.size()]);
    case 4: return volume ? group.ReplaceRAID5Column(*volume, arg % 4, request(arg, 0).diskRid) : Common::Error();
    case 5: return volume ? group.ShrinkVolume(*volume, volume->volume.volSize / (2 + arg % 3)) : Common::Error();
    case 6:
        return volume ? group.GrowVolume(*volume, volume->volume.volSize + 8u * (1 + arg), some, false, arg & 1)
                      : Common::Error();
    case 7: return volume ? group.ReactivateVolume(*volume, nullptr) : Common::Error();
    case 8:
        // A disk taken out of every volume: the group keeps its records
        // consistent for the store that follows.
        group.RemoveDiskFromVolumes(request(arg, 0).diskRid);
        return Common::Error();
    case 9: {
        if (!volume) return group.ReactivateStalledDisks(some);
        uint32_t count = 0;
        Common::Error e = group.GetVolumeLayout(*volume, nullptr, count);
        std::vector<LdmLayoutItem> items(count);
        if (e.IsEmpty() && count) e = group.GetVolumeLayout(*volume, items.data(), count);
        return e.IsEmpty() ? group.ReactivateStalledDisks(some) : e;
    }
    case 10:
        if (volume) group.DeleteVolume(*volume, 0x04);
        return Common::Error();
    default: return group.StoreDatabase();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fdisk::SetLogSink(nullptr);   // the trace is not what is fuzzed
    if (size < 1024 + 24) return 0;
    const uint32_t diskId = 7;
    LdmFuzzDisk disk(diskId, data, size);
    Fdisk::DiskMap disks{{diskId, &disk}};
    const uint8_t* ops = data + size - 24;
    try {
        Fdisk::LdmComputer computer;
        AddFuzzLowerLayer(disk, diskId, computer.lowerLayer);
        Common::DropError(Fdisk::LdmStartInit(disks, computer));   // it always succeeds
        if (computer.groups.empty()) return 0;
        Fdisk::LdmDgAccess& group = *computer.groups.front();
        bool stored = false;
        for (size_t i = 0; i + 1 < 24; i += 2) {
            if (!Apply(group, ops[i], ops[i + 1]).IsEmpty()) continue;
            stored = group.StoreDatabase().IsEmpty() && group.primary && group.primary->engineDisk == &disk;
        }
        if (!stored) return 0;
        // What the last store wrote is what a new scan reads.
        Fdisk::LdmComputer again;
        AddFuzzLowerLayer(disk, diskId, again.lowerLayer);
        Common::DropError(Fdisk::LdmStartInit(disks, again));   // it always succeeds
        if (again.groups.empty()) std::abort();
        std::map<uint64_t, std::vector<uint8_t>> read;
        for (const auto& r : again.groups.front()->records) read[r->rid] = Encoded(*r);
        if (read.size() != group.records.size()) std::abort();
        for (const auto& r : group.records) {
            auto found = read.find(r->rid);
            if (found == read.end() || found->second != Encoded(*r)) std::abort();
        }
    } catch (const Fdisk::Error&) {
        // Engine errors raised on damaged input are answers, not crashes.
    }
    return 0;
}
