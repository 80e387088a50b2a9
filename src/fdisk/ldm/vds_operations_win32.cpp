// Changes carried out by the Virtual Disk Service: a new volume, a drive
// letter or mount path, a basic disk taken into a dynamic group.  Every
// interface obtained is released on every path; a failing service call's
// HRESULT is attached to the error as its cause.
#define WZT_SOURCE_ID 0x5D1C0333
#include <cstring>
#include <string>
#include <vector>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/vds_com.h"
#include "fdisk/ldm/vds_text.h"

namespace Fdisk {

namespace {

using namespace Vds;

// The asynchronous call's own status when waiting failed, else its result.
HRESULT VdsWait(IVdsAsync* async, VDS_ASYNC_OUTPUT& output) {
    HRESULT result = S_OK;
    const HRESULT hr = async->Wait(&result, &output);
    // Waiting can succeed for an operation that failed: with hr S_OK and result E_FAIL, the caller
    // gets E_FAIL.
    return FAILED(hr) ? hr : result;
}

}  // namespace

// Creates the volume in the service first, then rescans the group and finds the new record by the
// volume's service id. newObjectId is written only when that record is found; on an error it keeps
// its old value.
Common::Error LdmDgAccess::VdsCreateVolume(uint32_t type, const LdmOpRequests& entries, uint32_t& newObjectId) {
    VdsVolumeShape shape;
    switch (VdsVolumeShapeFor(type, shape)) {
    case 0: break;
    case kErrLdmVolumeParameter: return Failure(WZT_SITE(1), kErrLdmVolumeParameter, u"An invalid volume type.");
    default: return Failure(WZT_SITE(2), 0x109012, u"Forced way is restricted.");
    }

    std::vector<VDS_INPUT_DISK> inputs;
    for (const LdmOpRequest& entry : entries) {
        const LdmDisk* disk = FindDiskByRid(entry.diskKey);
        if (!disk) return Failure(WZT_SITE(3), 0x109097, u"Failed to obtain the input disk list from VDS.");
        VDS_INPUT_DISK input;
        std::memset(&input, 0, sizeof input);
        input.diskId = GuidOf(disk->vdsId);
        // The service takes bytes and the request counts 512-byte sectors: a count of 2048 becomes
        // 1048576.
        input.ullSize = entry.count * 512;
        inputs.push_back(input);
    }
    VdsConnection* vds = computer ? computer->vds : nullptr;
    // An all-zero id marks a group not bound to a pack, so no search is made for it. A pack found
    // here also proves that computer is not null, which the refresh further down relies on.
    IVdsPack* pack = vds && !IsZero(vdsPackId) ? vds->FindPack(vdsPackId) : nullptr;
    if (!pack) return Failure(WZT_SITE(4), 0x109098, u"Failed to obtain the VDS pack.");

    IVdsAsync* async = nullptr;
    IVdsVolume* volume = nullptr;
    VDS_VOLUME_PROP properties;
    std::memset(&properties, 0, sizeof properties);
    HRESULT hr = pack->CreateVolume(VDS_VOLUME_TYPE(shape.type), inputs.data(), LONG(inputs.size()), shape.stripeBytes,
                                    &async);
    ReleaseAndClear(pack);
    // Success without an async object would leave nothing to wait on, so it is turned into a
    // failure before the pointer is used.
    if (SUCCEEDED(hr) && !async) hr = E_POINTER;
    if (SUCCEEDED(hr)) {
        VDS_ASYNC_OUTPUT output;
        std::memset(&output, 0, sizeof output);
        hr = VdsWait(async, output);
        // The zeroed output makes this null unless the service delivered a volume. The reference
        // is ours and is released below whether or not the later steps succeed.
        IUnknown* made = output.cv.pVolumeUnk;
        if (SUCCEEDED(hr) && made) {
            hr = made->QueryInterface(kIidIVdsVolume, reinterpret_cast<void**>(&volume));
            if (SUCCEEDED(hr) && volume) {
                hr = volume->GetProperties(&properties);
                if (SUCCEEDED(hr)) CoTaskMemFree(properties.pwszName);
            }
        } else if (SUCCEEDED(hr)) {
            hr = E_POINTER;
        }
        if (made) made->Release();
    }
    ReleaseAndClear(volume);
    ReleaseAndClear(async);

    bool found = false;
    if (SUCCEEDED(hr)) {
        const ObjectId made = IdOf(properties.id);
        // The rescan comes before the refresh, and both before the search: the loop needs a record
        // for the new volume and a service id bound to it.
        primary = nullptr;
        ScanDiskGroup();
        Common::Error refreshed = computer->VdsRefresh();
        if (!refreshed.IsEmpty()) {
            // The search still runs after a failed refresh. A matching record makes the call
            // succeed; without one, this E_FAIL becomes the cause.
            hr = HRESULT(E_FAIL);
            Common::DropError(refreshed);   // the creation's error below tells
        }
        for (const auto& record : records)
            if ((record->kind & 0x0F) == kLdmRecordVolume && record->vdsId == made) {
                newObjectId = record->objectId;
                found = true;
                break;
            }
    }
    if (found) return Common::Error();
    // An id without a matching record also ends here, so this error does not prove that the
    // service created nothing.
    LdmLog("VdsCreateVolume, HRESULT = %x", unsigned(hr));
    return Failure(WZT_SITE(5), 0x109088, u"Failed to create the volume via VDS. There are operating system restrictions.",
                    hr);
}

Common::Error LdmDgAccess::VdsAddAccessPath(const LdmRecord& volume, const std::string& path) {
    VdsConnection* vds = computer ? computer->vds : nullptr;
    IVdsVolumeMF* modify = vds && !IsZero(volume.vdsId) ? vds->FindVolume(volume.vdsId) : nullptr;
    if (!modify)
        return Failure(WZT_SITE(6), 0x10909E, u"The interface for volume modification is not available.");
    const std::string text = VdsAccessPathText(path);
    std::wstring wide(text.begin(), text.end());
    // The call wants a writable buffer. Taking the first element is valid because
    // VdsAccessPathText returns at least ":\"; a hint of "E" arrives as "E:\".
    const HRESULT hr = modify->AddAccessPath(&wide[0]);
    modify->Release();
    if (FAILED(hr)) return Failure(WZT_SITE(7), 0x10908B, u"Failed to assign the drive letter via VDS.", hr);
    return Common::Error();
}

// The target is this group's own pack. computer must be set, as it is used without a check.
Common::Error LdmDgAccess::VdsAddDiskToGroup(const LdmDisk& disk) {
    return computer->VdsMigrateDisk(disk.vdsId, vdsPackId);
}

// Refreshing means binding the model to the service's objects again.
Common::Error LdmComputer::VdsRefresh() { return BindVds(); }

// Finds the disk by id, asks it for its present pack, and has that pack move the disk to packId.
// The model is bound again afterwards, so its ids follow the change.
Common::Error LdmComputer::VdsMigrateDisk(const std::array<uint8_t, 16>& diskId, const std::array<uint8_t, 16>& packId) {
    if (!vds) return Failure(WZT_SITE(8), 0x1090A4, u"Failed to obtain the VDS interface.");
    if (!vds->service) return Failure(WZT_SITE(9), 0x1090A5, u"VDS services are not initialized.");
    IUnknown* object = nullptr;
    IVdsDisk* disk = nullptr;
    IVdsPack* pack = nullptr;
    HRESULT hr = vds->service->GetObject(GuidOf(diskId), VDS_OT_DISK, &object);
    // Each step runs only if the one before succeeded and delivered an object. A null on the way
    // leaves pack null with a success code, which is reported below as E_POINTER.
    if (SUCCEEDED(hr) && object) hr = object->QueryInterface(kIidIVdsDisk, reinterpret_cast<void**>(&disk));
    if (SUCCEEDED(hr) && disk) hr = disk->GetPack(&pack);
    ReleaseAndClear(disk);
    ReleaseAndClear(object);
    if (FAILED(hr) || !pack) {
        ReleaseAndClear(pack);
        return Failure(WZT_SITE(10), 0x1090A3, u"Failed to convert the disk from one partition scheme to another.",
                        FAILED(hr) ? hr : E_POINTER);
    }
    VDS_OBJECT_ID ids[1] = {GuidOf(diskId)};
    HRESULT results[1] = {S_OK};
    LONG reboot = FALSE;
    // The two FALSE arguments are force and queryOnly: the migration is really carried out, but
    // not forced.
    hr = pack->MigrateDisks(ids, 1, GuidOf(packId), FALSE, FALSE, results, &reboot);
    ReleaseAndClear(pack);
    if (FAILED(hr))
        return Failure(WZT_SITE(11), 0x10908E, u"Failed to migrate disks from one partition scheme to another.", hr);
    Common::Error refreshed = VdsRefresh();
    if (!refreshed.IsEmpty())
        return WithCause(Ldm::Error(WZT_SITE(12), 0x1090A3,
                                    u"Failed to convert the disk from one partition scheme to another."),
                         refreshed);
    // The migration is already done and the model refreshed at this point. This error tells the
    // caller that a restart is needed, not that the disk stayed where it was.
    if (reboot) return Fdisk::Error(WZT_SITE(13), kErrRestartRequired);
    return Common::Error();
}

// Creates an empty pack, reads its id and migrates the disk into it, so the errors of
// VdsMigrateDisk can come back from here too.
Common::Error LdmComputer::VdsCreateGroupWithDisk(const LdmDisk& disk) {
    if (!vds) return Failure(WZT_SITE(14), 0x1090A6, u"Failed to obtain the VDS interface.");
    if (!vds->service) return Failure(WZT_SITE(15), 0x1090A7, u"VDS services are not initialized.");
    if (!vds->provider) return Failure(WZT_SITE(16), 0x1090A8, u"Dynamic VDS provider is not available.");
    IVdsPack* pack = nullptr;
    HRESULT hr = vds->provider->CreatePack(&pack);
    if (FAILED(hr) || !pack)
        return Failure(WZT_SITE(17), 0x109090, u"Failed to convert the basic disk to dynamic.",
                        FAILED(hr) ? hr : E_POINTER);
    VDS_PACK_PROP properties;
    std::memset(&properties, 0, sizeof properties);
    hr = pack->GetProperties(&properties);
    // Only the id is needed from here on, and it was copied into properties, so the pack is
    // released before the result is tested.
    ReleaseAndClear(pack);
    if (FAILED(hr))
        return Failure(WZT_SITE(18), 0x10908F,
                        u"The interface for converting a basic disk to dynamic is not available.", hr);
    CoTaskMemFree(properties.pwszName);
    return VdsMigrateDisk(disk.vdsId, IdOf(properties.id));
}

}  // namespace Fdisk
