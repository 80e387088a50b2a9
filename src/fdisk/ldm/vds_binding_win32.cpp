// Binding the dynamic-disk model to the Virtual Disk Service's objects:
// disks by the number that ends their service name, groups by the pack
// name their own name starts with, volumes and plexes by the byte extents
// their sub-disks occupy.  What cannot be bound keeps a zero id.
#define WZT_SOURCE_ID 0x5D1C0332
#include <cstring>
#include <string>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/vds_com.h"
#include "fdisk/ldm/vds_text.h"
#include "fdisk/stage.h"

namespace Fdisk {

namespace {

constexpr uint32_t kErrBindFailed = kErrLdmVdsRebind;
constexpr uint32_t kErrRefreshFailed = kErrLdmVdsRefresh;
constexpr uint32_t kErrNoVdsGroupInterface = 0x109081;

// Longest service name looked at for a disk number (MAX_PATH units).
constexpr size_t kNameCapacity = 260;

using namespace Vds;

// The service's UTF-16 text for the log (the log's formatter takes no
// wide texts), read no further than kNameCapacity units.
std::string Narrow(const wchar_t* text) {
    // Null gives an empty text. Each UTF-16 unit from 0x80 up becomes one '?', so a surrogate pair
    // gives two. BindVdsGroup compares names in this form too, not just the log.
    std::string out;
    if (!text) return out;
    for (size_t i = 0; i < kNameCapacity && text[i]; ++i) out.push_back(text[i] < 0x80 ? char(text[i]) : '?');
    return out;
}


// Answers 0 when there is no engine disk, no "DiskNumber" property, or reading it throws a
// Common::Error; one unreadable disk thus does not stop the binding of the others.
uint32_t EngineDiskNumber(const LdmDisk& disk) {
    if (!disk.engineDisk) return 0;
    try {
        return disk.engineDisk->GetProperties().GetOr<unsigned int>("DiskNumber", 0);
    } catch (const Common::Error&) {
        return 0;
    }
}

// Walks providers, their packs and the packs' disks, and writes the service's id into each model
// disk with the matching number. Nothing is reported to the caller: a failed step is passed over
// and the disks below it keep the zero id that BindVds gave them.
void BindVdsDisks(LdmComputer& computer, IVdsService* service) {
    LdmLog("** Start Binding VDS disks **");
    IEnumVdsObject* providers = nullptr;
    if (SUCCEEDED(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers)))
        ForEach<IVdsProvider>(providers, kIidIVdsProvider, [&](IVdsProvider* provider, IUnknown* object) {
            VDS_PROVIDER_PROP properties;
            std::memset(&properties, 0, sizeof properties);
            if (SUCCEEDED(provider->GetProperties(&properties))) {
                LdmLog("VDS PROVIDER: %s", Narrow(properties.pwszName).c_str());
                // The service allocates these texts and the caller frees them. CoTaskMemFree
                // accepts null, so an absent text needs no test.
                CoTaskMemFree(properties.pwszName);
                CoTaskMemFree(properties.pwszVersion);
            } else {
                LdmLog("VDS PROVIDER: Get Properties failed");
            }
            IVdsSwProvider* software = nullptr;
            // A provider without the software interface has no packs to offer here and is skipped.
            if (FAILED(object->QueryInterface(kIidIVdsSwProvider, reinterpret_cast<void**>(&software))) ||
                !software)
                return true;
            IEnumVdsObject* packs = nullptr;
            if (SUCCEEDED(software->QueryPacks(&packs)))
                ForEach<IVdsPack>(packs, kIidIVdsPack, [&](IVdsPack* pack, IUnknown*) {
                    LdmLog("VDS Pack");
                    IEnumVdsObject* disks = nullptr;
                    if (SUCCEEDED(pack->QueryDisks(&disks)))
                        ForEach<IVdsDisk>(disks, kIidIVdsDisk, [&](IVdsDisk* disk, IUnknown*) {
                            VDS_DISK_PROP dp;
                            std::memset(&dp, 0, sizeof dp);
                            if (FAILED(disk->GetProperties(&dp))) return true;
                            LdmLog("VDS Disk Name = %s", Narrow(dp.pwszName).c_str());
                            const auto number = VdsDiskNumberFromName(
                                reinterpret_cast<const char16_t*>(dp.pwszName), kNameCapacity);
                            // The engine counts disks from one, the service name from zero: a name
                            // ending in 0 binds the disk whose DiskNumber is 1. The loop does not
                            // stop at a hit, so every model disk with that number gets the id.
                            if (number)
                                for (LdmDisk* d : computer.disks)
                                    if (EngineDiskNumber(*d) == *number + 1) {
                                        d->vdsId = IdOf(dp.id);
                                        LdmLogGuid("Disk GUID = ", d->vdsId.data());
                                    }
                            // Each text is a separate allocation, and all five are freed whether
                            // or not a disk matched.
                            for (LPWSTR text : {dp.pwszDiskAddress, dp.pwszName, dp.pwszFriendlyName,
                                                dp.pwszAdaptorName, dp.pwszDevicePath})
                                CoTaskMemFree(text);
                            return true;
                        });
                    return true;
                });
            // This reference came from the QueryInterface call above, so it is given back here,
            // after the packs have been walked.
            software->Release();
            return true;
        }, [] {
            LdmLog("VDS PROVIDER: Get Generic provider failed");
            return true;
        });
    LdmLog("** End Binding VDS disks");
}

// Fails only when the computer has no connection. Without a provider, without packs or without a
// matching name it still returns success, and the group's pack id stays zero.
Common::Error BindVdsGroup(LdmComputer& computer, LdmDgAccess& group) {
    if (!computer.vds) return Ldm::Error(WZT_SITE(1), kErrNoVdsGroupInterface, u"Cannot obtain the VDS interface.");
    LdmLog("** Start Binding VDS Groups **");
    IEnumVdsObject* packs = nullptr;
    if (computer.vds->provider && SUCCEEDED(computer.vds->provider->QueryPacks(&packs)))
        ForEach<IVdsPack>(packs, kIidIVdsPack, [&](IVdsPack* pack, IUnknown*) {
            VDS_PACK_PROP properties;
            std::memset(&properties, 0, sizeof properties);
            if (FAILED(pack->GetProperties(&properties))) return true;
            // Copied first, because the service's text is freed on the next line.
            const std::string name = Narrow(properties.pwszName);
            CoTaskMemFree(properties.pwszName);
            // The pack name must be a prefix of the group name: pack "Data" binds group "DataDg0",
            // pack "DataDg01" does not. An empty name would be a prefix of every group, so it is
            // excluded. The zero test lets the first matching pack win.
            if (!name.empty() && group.groupName.compare(0, name.size(), name) == 0 && IsZero(group.vdsPackId)) {
                group.vdsPackId = IdOf(properties.id);
                LdmLog("Bind Group = '%s'", group.groupName.c_str());
                LdmLogGuid("Group GUID = ", group.vdsPackId.data());
            }
            return true;
        });
    LdmLog("** End Binding VDS Groups **");
    return Common::Error();
}

// The service's plex (and its volume) holding a data extent on `disk` at
// exactly this byte offset and length.
bool FindPlexByExtent(VdsConnection& vds, const ObjectId& disk, uint64_t offset, uint64_t length, ObjectId& volumeId,
                      ObjectId& plexId) {
    // The ids are written only on a hit, both together; on false the caller's values are
    // untouched. Every callback hands back !found, which passes a hit up through the plex, volume
    // and pack levels.
    bool found = false;
    IEnumVdsObject* packs = nullptr;
    if (!vds.provider || FAILED(vds.provider->QueryPacks(&packs))) return false;
    ForEach<IVdsPack>(packs, kIidIVdsPack, [&](IVdsPack* pack, IUnknown*) {
        IEnumVdsObject* volumes = nullptr;
        if (SUCCEEDED(pack->QueryVolumes(&volumes)))
            ForEach<IVdsVolume>(volumes, kIidIVdsVolume, [&](IVdsVolume* volume, IUnknown*) {
                IEnumVdsObject* plexes = nullptr;
                if (SUCCEEDED(volume->QueryPlexes(&plexes)))
                    ForEach<IVdsVolumePlex>(plexes, kIidIVdsVolumePlex, [&](IVdsVolumePlex* plex, IUnknown*) {
                        VDS_DISK_EXTENT* extents = nullptr;
                        LONG count = 0;
                        if (FAILED(plex->QueryExtents(&extents, &count))) return true;
                        bool match = false;
                        // A match is only noted, not returned from, because the extent array still
                        // has to be freed.
                        for (LONG i = 0; extents && i < count; ++i) {
                            const VDS_DISK_EXTENT& e = extents[i];
                            if (e.type == VDS_DET_DATA && IdOf(e.diskId) == disk && e.ullOffset == offset &&
                                e.ullSize == length)
                                match = true;
                        }
                        // Freed before the early return below, so plexes that do not match leak
                        // nothing.
                        CoTaskMemFree(extents);
                        if (!match) return true;
                        VDS_VOLUME_PLEX_PROP pp;
                        VDS_VOLUME_PROP vp;
                        std::memset(&pp, 0, sizeof pp);
                        std::memset(&vp, 0, sizeof vp);
                        // Both queries must succeed for a hit; otherwise found stays false and the
                        // search goes on. Only the volume record carries an allocated text to
                        // free.
                        if (SUCCEEDED(plex->GetProperties(&pp)) && SUCCEEDED(volume->GetProperties(&vp))) {
                            CoTaskMemFree(vp.pwszName);
                            plexId = IdOf(pp.id);
                            volumeId = IdOf(vp.id);
                            found = true;
                        }
                        return !found;
                    });
                return !found;
            });
        return !found;
    });
    return found;
}

// Needs the disk ids from BindVdsDisks and a non-null connection, which BindVds has checked. It
// goes from each volume record through its plexes to their sub-disks, and one located sub-disk is
// enough to identify both the plex and the volume.
void BindVdsVolumes(LdmComputer& computer, LdmDgAccess& group) {
    LdmLog("** Start Binding VDS Volumes **");
    for (auto& volume : group.records) {
        // The low four bits of kind hold the record type; the rest is masked off before comparing.
        if ((volume->kind & 0x0F) != kLdmRecordVolume) continue;
        for (LdmRecord* plex : volume->children)
            for (LdmRecord* subdisk : plex->children) {
                LdmDisk* disk = group.FindDiskByRid(subdisk->subdisk.diskRid);
                // Without a bound disk there is no service id to compare extents with; another
                // sub-disk may still identify the plex.
                if (!disk || IsZero(disk->vdsId)) continue;
                // A sub-disk's start counts sectors from the disk's public region, while the
                // service counts bytes from the start of the disk. With publicStart 63 and start
                // 2048 the offset is 2111 * 512 = 1,080,832; a size of 2048 sectors is 1,048,576
                // bytes.
                const uint64_t offset = (disk->publicStart + subdisk->subdisk.start) * 512;
                const uint64_t length = subdisk->subdisk.size * 512;
                ObjectId volumeId{}, plexId{};
                if (!FindPlexByExtent(*computer.vds, disk->vdsId, offset, length, volumeId, plexId)) continue;
                // The first hit names the volume and later ones leave it alone, but the walk goes
                // on because each further plex needs its own id.
                if (IsZero(volume->vdsId)) {
                    volume->vdsId = volumeId;
                    LdmLog("BindVdsVolumes: Volume Binded, name = '%s'", volume->name.c_str());
                }
                if (IsZero(plex->vdsId)) plex->vdsId = plexId;
            }
    }
    LdmLog("** End Binding VDS Volumes **");
}

}  // namespace

Common::Error LdmComputer::BindVds() {
    if (!vds) return Ldm::Error(WZT_SITE(2), kErrLdmNoVdsInterface);
    // A connection object can exist without a service, so this is tested before the pointer is
    // used.
    if (!vds->HasService()) return Ldm::Error(WZT_SITE(3), kErrLdmVdsNotInitialized);
    // The service rescans and refreshes before anything is read from it. If either call fails, the
    // function returns before the ids are cleared, so those of an earlier binding remain.
    HRESULT hr = vds->service->Reenumerate();
    if (FAILED(hr)) return Failure(WZT_SITE(4), kErrBindFailed, u"Failed rebind the VDS to the database.", hr);
    hr = vds->service->Refresh();
    if (FAILED(hr)) return Failure(WZT_SITE(5), kErrRefreshFailed, u"Failed to refresh the VDS service.", hr);

    // Old ids have to go first: packs, volumes and plexes are bound only while their id is zero,
    // and a disk that is no longer found would otherwise keep its former one.
    for (LdmDisk* d : disks) d->vdsId.fill(0);
    for (LdmDgAccess* g : groups) {
        g->vdsPackId.fill(0);
        for (auto& r : g->records) r->vdsId.fill(0);
    }
    // Disks come before volumes, because the extents are matched by disk id.
    BindVdsDisks(*this, vds->service);
    for (LdmDgAccess* g : groups) {
        Common::Error bound = BindVdsGroup(*this, *g);
        // Stops at the first failing group; the disks and the groups before it stay bound.
        if (!bound.IsEmpty()) return bound;
    }
    for (LdmDgAccess* g : groups) {
        LdmLog("Binding volumes in Group : '%s'", g->groupName.c_str());
        BindVdsVolumes(*this, *g);
    }
    // Success means the walk was completed, not that everything was bound: an object without a
    // counterpart still has a zero id, which users of the ids must test for.
    return Common::Error();
}

}  // namespace Fdisk
