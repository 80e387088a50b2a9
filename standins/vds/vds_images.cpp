#include "vds_images.h"

#include <algorithm>
#include <memory>

#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/var_keys.h"

namespace VdsStandin {

namespace {

// `ldm` and `packs` own nothing: they point into the session's model or into `own`, and must be
// set again whenever those are replaced. `packs` runs parallel to the settings' packs, so every
// change to one list needs the same change to the other.
struct ImageModel {
    std::vector<std::string> paths;
    std::unique_ptr<Fdisk::ImageSession> session;
    std::unique_ptr<Fdisk::LdmComputer> own;  // the model when the images hold no readable group
    Fdisk::LdmComputer* ldm = nullptr;
    std::vector<Fdisk::LdmDgAccess*> packs;   // in pack order; null for a pending pack
    std::vector<std::wstring> pending;        // packs the service made that no disk joined yet
    std::vector<uint64_t> diskRids;           // by disk index; 0: no dynamic disk
};

ImageModel g_images;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
// Each character outside ASCII becomes one '?', so Wide gives back the original name only for
// plain ASCII text.
std::string NarrowName(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

uint32_t DiskIndex(const Fdisk::LdmDisk& disk) {
    if (!disk.engineDisk) return UINT32_MAX;
    const unsigned number = disk.engineDisk->GetProperties().GetOr<unsigned int>("DiskNumber", 0);
    return number ? number - 1 : UINT32_MAX;
}

uint32_t VdsTypeOf(uint32_t layout) {
    switch (layout) {
    case Fdisk::kLdmVolSimple: return 10;
    case Fdisk::kLdmVolSpanned: return 11;
    case Fdisk::kLdmVolStriped: return 12;
    case Fdisk::kLdmVolMirrored: return 13;
    case Fdisk::kLdmVolRaid5: return 14;
    default: return 0;
    }
}

// Rebuilds the disks and packs of `settings` from g_images.paths and leaves the other settings
// alone. `why` is written only when an image cannot be opened.
bool Fill(Settings& settings, std::string& why) {
    using namespace Fdisk;
    g_images.session = std::make_unique<ImageSession>();
    for (const std::string& path : g_images.paths) {
        Common::Error e = g_images.session->AddImage(path, false);
        if (!e.IsEmpty()) {
            why = "cannot open " + path;
            return false;
        }
    }
    // The scan comes after the last image is added, since the disks of one group can lie in
    // several images.
    g_images.session->Refresh();
    // The dynamic-disk driver's model, or (no readable group) the same scan
    // of the layers below, so that basic disks can be made dynamic.
    g_images.own = std::make_unique<LdmComputer>();
    g_images.ldm = &LdmModelOf(g_images.session->GetComputer(), *g_images.own);
    settings.disks.clear();
    settings.packs.clear();
    g_images.packs.clear();
    // Every disk starts with id 0, and only the members found below get one. CreateOnImages relies
    // on this to turn away disks that are not dynamic.
    g_images.diskRids.assign(g_images.paths.size(), 0);
    for (size_t i = 0; i < g_images.paths.size(); ++i)
        settings.disks.push_back({L"\\\\?\\PhysicalDrive" + std::to_wstring(i), 0});
    // Groups, their disks and their records are all walked from back to front. The pack and volume
    // indexes that callers hold follow from this order.
    for (auto g = g_images.ldm->groups.rbegin(); g != g_images.ldm->groups.rend(); ++g) {
        LdmDgAccess& group = **g;
        Pack pack;
        pack.name = Wide(group.groupName);
        for (auto d = group.disks.rbegin(); d != group.disks.rend(); ++d) {
            const uint32_t index = DiskIndex(**d);
            if (index >= settings.disks.size()) continue;
            pack.disks.push_back(index);
            g_images.diskRids[index] = (*d)->rid;
            // Only members of a group get a size; other disks keep the 0 they were listed with.
            settings.disks[index].bytes = (*d)->GetSectorCount() * 512;
        }
        for (auto r = group.records.rbegin(); r != group.records.rend(); ++r) {
            const LdmRecord& record = **r;
            // The low four bits of the kind tell a volume from the other records, so the upper
            // bits must be masked off before comparing.
            if ((record.kind & 0x0F) != kLdmRecordVolume) continue;
            Volume volume;
            volume.name = Wide(record.name);
            volume.type = VdsTypeOf(group.ClassifyVolume(record));
            for (const LdmRecord* plexRecord : record.children) {
                Plex plex;
                for (const LdmRecord* sub : plexRecord->children) {
                    const LdmDisk* disk = group.FindDiskByRid(sub->subdisk.diskRid);
                    // A sub-disk on a disk that is not among the images gives no extent, so its
                    // plex is listed with fewer.
                    if (!disk || DiskIndex(*disk) >= settings.disks.size()) continue;
                    // Sub-disk starts count from the disk's public region, in sectors. With a
                    // region at 63 and a start of 2048 the offset is 2111 * 512 = 1080832 bytes.
                    plex.extents.push_back({DiskIndex(*disk), (disk->publicStart + sub->subdisk.start) * 512,
                                            sub->subdisk.size * 512});
                }
                volume.plexes.push_back(plex);
            }
            pack.volumes.push_back(volume);
        }
        settings.packs.push_back(pack);
        g_images.packs.push_back(&group);
    }
    // Pending packs follow the real groups. The null entry keeps both lists aligned and tells
    // MigrateOnImages that a group must be made first.
    for (const std::wstring& name : g_images.pending) {
        Pack pack;
        pack.name = name;
        settings.packs.push_back(pack);
        g_images.packs.push_back(nullptr);
    }
    return true;
}

// After a change: the images are closed (everything written reaches the
// files) and read again.
HRESULT ReadAgain(Settings& settings) {
    std::string why;
    // Groups, disks and records taken from the session must not be used after this line.
    g_images.session.reset();
    return Fill(settings, why) ? S_OK : E_FAIL;
}

}  // namespace

bool LoadImages(const std::vector<std::string>& paths, Settings& settings, std::string& why) {
    CloseImages();
    // The paths are set after CloseImages, which empties them along with the pending packs.
    g_images.paths = paths;
    return Fill(settings, why);
}

HRESULT CreateOnImages(uint32_t pack, uint32_t type, const std::vector<std::pair<uint32_t, uint64_t>>& disks,
                       uint64_t stripeBytes, Settings& settings, uint32_t& volume) {
    using namespace Fdisk;
    // A pending pack has no group to hold a volume, so it is refused until a disk has migrated
    // into it.
    if (!g_images.ldm || pack >= g_images.packs.size() || !g_images.packs[pack] || disks.empty()) return E_INVALIDARG;
    uint32_t ldmType = 0;
    switch (type) {
    case 10: ldmType = kLdmVolSimple; break;
    case 11: ldmType = kLdmVolSpanned; break;
    case 12: ldmType = kLdmVolStriped; break;
    case 13: ldmType = kLdmVolMirrored; break;
    case 14: ldmType = kLdmVolRaid5; break;
    default: return E_NOTIMPL;
    }
    // The service's stripe, in sectors; 0 asks for its default of 64 KiB.
    if (stripeBytes % 512) return E_INVALIDARG;
    const uint64_t stripe = stripeBytes ? stripeBytes / 512 : 128;
    std::vector<LdmSpaceRequest> requests;
    uint64_t total = 0, smallest = UINT64_MAX;
    for (const auto& d : disks) {
        // Each disk must belong to a group and each size must be whole sectors. All of this is
        // checked before the engine is called, so a refused request leaves the images as they
        // were.
        if (d.first >= g_images.diskRids.size() || !g_images.diskRids[d.first] || d.second % 512) return E_INVALIDARG;
        LdmSpaceRequest q;
        q.diskRid = g_images.diskRids[d.first];
        q.count = d.second / 512;
        total += q.count;
        smallest = std::min(smallest, q.count);
        requests.push_back(q);
    }
    // Each disk's share is the volume's size on it: a mirror holds one
    // share, a parity volume one share less than it has disks.
    uint64_t size = total;
    if (type == 13) size = smallest;
    if (type == 14) size = smallest * (requests.size() - 1);
    LdmDgAccess& group = *g_images.packs[pack];
    LdmRecord* made = nullptr;
    Common::Error e = group.CreateVolume(ldmType, size, 1, stripe, requests, 0, &made);
    // CreateVolume works on the group and StoreDatabase follows only if it succeeded; an error
    // from either one ends the call.
    if (e.IsEmpty()) e = group.StoreDatabase();
    if (!e.IsEmpty()) return E_FAIL;
    // The name is copied now because `made` belongs to the model that the next step drops.
    const std::wstring name = Wide(made->name);
    // Read the images again, as the service would after the change.
    if (FAILED(ReadAgain(settings)) || pack >= settings.packs.size()) return E_FAIL;
    // The reading sets the order of the volumes, so the new one need not be the last and is looked
    // up by its name.
    for (uint32_t i = 0; i < settings.packs[pack].volumes.size(); ++i)
        if (settings.packs[pack].volumes[i].name == name) {
            volume = i;
            return S_OK;
        }
    return E_FAIL;
}

// No image is touched. The entry in `pending` lets the pack survive later readings; the other two
// make it visible at once.
void AddPendingPack(const std::wstring& name, Settings& settings) {
    g_images.pending.push_back(name);
    Pack pack;
    pack.name = name;
    settings.packs.push_back(pack);
    g_images.packs.push_back(nullptr);
}

HRESULT MigrateOnImages(uint32_t disk, uint32_t pack, Settings& settings) {
    using namespace Fdisk;
    if (!g_images.ldm || pack >= g_images.packs.size()) return E_INVALIDARG;
    LdmDisk* member = nullptr;
    for (LdmDisk* d : g_images.ldm->disks)
        if (DiskIndex(*d) == disk) member = d;
    // Only a basic disk moves into a dynamic pack.
    if (!member || member->GetState() != kLdmDiskBasic) return E_INVALIDARG;
    LdmDgAccess* group = g_images.packs[pack];
    // Stays empty when the pack already has a group. Otherwise it holds the pending name that is
    // used up if the conversion succeeds.
    std::wstring madeGroup;
    if (!group) {
        madeGroup = settings.packs[pack].name;
        group = g_images.ldm->AddGroup(LdmDgAccess::InitNewGroup(NarrowName(madeGroup), g_images.ldm));
        group->ordinal = 1;
        group->root = true;
    }
    const Common::Error e = group->ConvertMbrDisk(*member, g_images.session->GetComputer().GetFactory());
    if (!e.IsEmpty()) {
        // The conversion put back what it wrote; the failure is the status,
        // and the new group's pack stays pending.
        Common::DropError(e);
        // The reading also discards the group added above, which exists only in memory here. Its
        // own result is not needed, as the call fails either way.
        ReadAgain(settings);
        return E_FAIL;
    }
    // The name must go before the images are read again, or the pack would be listed twice, once
    // as a group and once as pending.
    if (!madeGroup.empty())
        g_images.pending.erase(std::find(g_images.pending.begin(), g_images.pending.end(), madeGroup));
    return ReadAgain(settings);
}

bool ImagesLoaded() { return !g_images.paths.empty(); }

// Also works when nothing is open. With `ldm` null, CreateOnImages and MigrateOnImages answer
// E_INVALIDARG until images are loaded again.
void CloseImages() {
    g_images.session.reset();
    g_images.own.reset();
    g_images.pending.clear();
    g_images.ldm = nullptr;
    g_images.packs.clear();
    g_images.diskRids.clear();
    g_images.paths.clear();
}

}  // namespace VdsStandin
