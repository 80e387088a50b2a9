#include "vds_images.h"

#include <memory>

#include "fdisk/image_old_disk.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/var_keys.h"

namespace VdsStandin {

namespace {

struct ImageModel {
    std::vector<std::string> paths;
    std::unique_ptr<Fdisk::ImageSession> session;
    Fdisk::LdmComputer* ldm = nullptr;
    std::vector<Fdisk::LdmDgAccess*> packs;   // in pack order
    std::vector<uint64_t> diskRids;           // by disk index; 0: no dynamic disk
};

ImageModel g_images;

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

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
    g_images.session->Refresh();
    g_images.ldm = nullptr;
    for (const auto& item : g_images.session->GetComputer().GetFactory().GetHeadDrivers())
        if (auto* driver = dynamic_cast<PSLdmDriver*>(item.second.get())) g_images.ldm = &driver->GetLdmComputer();
    if (!g_images.ldm) {
        why = "no dynamic disk on the images";
        return false;
    }
    settings.disks.clear();
    settings.packs.clear();
    g_images.packs.clear();
    g_images.diskRids.assign(g_images.paths.size(), 0);
    for (size_t i = 0; i < g_images.paths.size(); ++i)
        settings.disks.push_back({L"\\\\?\\PhysicalDrive" + std::to_wstring(i), 0});
    for (auto g = g_images.ldm->groups.rbegin(); g != g_images.ldm->groups.rend(); ++g) {
        LdmDgAccess& group = **g;
        Pack pack;
        pack.name = Wide(group.groupName);
        for (auto d = group.disks.rbegin(); d != group.disks.rend(); ++d) {
            const uint32_t index = DiskIndex(**d);
            if (index >= settings.disks.size()) continue;
            pack.disks.push_back(index);
            g_images.diskRids[index] = (*d)->rid;
            settings.disks[index].bytes = (*d)->GetSectorCount() * 512;
        }
        for (auto r = group.records.rbegin(); r != group.records.rend(); ++r) {
            const LdmRecord& record = **r;
            if ((record.kind & 0x0F) != kLdmRecordVolume) continue;
            Volume volume;
            volume.name = Wide(record.name);
            volume.type = VdsTypeOf(group.ClassifyVolume(record));
            for (const LdmRecord* plexRecord : record.children) {
                Plex plex;
                for (const LdmRecord* sub : plexRecord->children) {
                    const LdmDisk* disk = group.FindDiskByRid(sub->subdisk.diskRid);
                    if (!disk || DiskIndex(*disk) >= settings.disks.size()) continue;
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
    return true;
}

}  // namespace

bool LoadImages(const std::vector<std::string>& paths, Settings& settings, std::string& why) {
    CloseImages();
    g_images.paths = paths;
    return Fill(settings, why);
}

HRESULT CreateOnImages(uint32_t pack, uint32_t type, const std::vector<std::pair<uint32_t, uint64_t>>& disks,
                       Settings& settings, uint32_t& volume) {
    using namespace Fdisk;
    if (!g_images.ldm || pack >= g_images.packs.size()) return E_INVALIDARG;
    const uint32_t ldmType = type == 10   ? uint32_t(kLdmVolSimple)
                             : type == 11 ? uint32_t(kLdmVolSpanned)
                             : type == 12 ? uint32_t(kLdmVolStriped)
                                          : 0u;
    if (!ldmType) return E_NOTIMPL;   // the raw way makes no others here
    std::vector<LdmSpaceRequest> requests;
    uint64_t total = 0;
    for (const auto& d : disks) {
        if (d.first >= g_images.diskRids.size() || !g_images.diskRids[d.first]) return E_INVALIDARG;
        LdmSpaceRequest q;
        q.diskRid = g_images.diskRids[d.first];
        q.count = d.second / 512;
        total += q.count;
        requests.push_back(q);
    }
    LdmDgAccess& group = *g_images.packs[pack];
    LdmRecord* made = nullptr;
    Common::Error e = group.CreateVolume(ldmType, total, 1, 128, requests, 0, &made);
    if (e.IsEmpty()) e = group.StoreDatabase();
    if (!e.IsEmpty()) return E_FAIL;
    const std::wstring name = Wide(made->name);
    // Read the images again, as the service would after the change.
    std::string why;
    g_images.session.reset();
    if (!Fill(settings, why) || pack >= settings.packs.size()) return E_FAIL;
    for (uint32_t i = 0; i < settings.packs[pack].volumes.size(); ++i)
        if (settings.packs[pack].volumes[i].name == name) {
            volume = i;
            return S_OK;
        }
    return E_FAIL;
}

void CloseImages() {
    g_images.session.reset();
    g_images.ldm = nullptr;
    g_images.packs.clear();
    g_images.diskRids.clear();
    g_images.paths.clear();
}

}  // namespace VdsStandin
