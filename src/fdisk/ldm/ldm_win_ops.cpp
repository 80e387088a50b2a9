// Changes of a disk group carried out by the Windows dynamic-disk service:
// each is one request (see ldm_win_request.cpp) and, once the service
// reports success, the group's records are read back from the service's
// objects.  A failed request changes nothing in the model.
#define WZT_SOURCE_ID 0x5D1C0344
#include <chrono>
#include <thread>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_api.h"

namespace Fdisk {

namespace {

// The same bit as kPlatformNoMirrors in the creation checks; the two must stay equal, as both are
// tested against the caller's platform flags.
constexpr uint32_t kWinNoMirrors = 0x1;
constexpr uint32_t kWinRaid01RemoveMirror = 0x100;
constexpr uint32_t kWinSpannedAddMirror = 0x200;

// Each operation has its own range of site numbers. One that goes through Run needs two in a row,
// since Run reports the second for a failed request.
Common::Error Failed(uint32_t site, uint32_t code, const char16_t* text) {
    return Fdisk::Error(site, uint32_t(WZT_SOURCE_ID), code, text);
}

// The codes of one operation: the service not started, the request failed.
struct Codes {
    // Reported with a fixed text by Run; the text below goes with the failed code only.
    uint32_t unavailable;
    uint32_t failed;
    const char16_t* text;
};

// Whether the way is started; the root group's id goes into the request.
bool Ready(LdmWinRequest& request) {
    LdmWinApi& api = LdmWinApi::Instance();
    if (!api.started || !api.service) return false;
    // Asked anew for each request. BuildLdmWinBlock writes it at offset 20 for the requests that
    // name the root group.
    request.root = api.GetRootDgaId();
    return true;
}

// Sends a built request; its status.  With `waitTask` the service's
// resynchronisation is awaited too (its task-completion report).
uint32_t Send(const LdmWinRequest& request, bool waitTask) {
    LdmWinApi& api = LdmWinApi::Instance();
    // The event source is passed as a callback so that an event is made only for those requests
    // whose context has a slot for one.
    LdmWinBlock block = BuildLdmWinBlock(request, CurrentFileTime(), [&api] { return api.service->NewEvent(); });
    // Must be cleared before the request goes out. Cleared afterwards, it could wipe a report that
    // arrived while the request was still running, and the loop below would miss it.
    if (waitTask) api.taskCompleted = 0;
    const uint32_t status = api.Request(request.opcode, block);
    // Polls every 100 ms, and only after a success: a request that failed returns its status at
    // once.
    if (status == 0 && waitTask)
        while (!api.taskCompleted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return status;
}

// The common frame: ready, sent, its status turned into the operation's error.
Common::Error Run(LdmWinRequest& request, uint32_t site, const Codes& codes, bool waitTask = false) {
    if (!Ready(request)) return Failed(site, codes.unavailable, u"LDM API is not available.");
    // Any status but 0 counts as a failure here. Encapsulation has to tell some of them apart and
    // therefore calls Ready and Send itself.
    if (Send(request, waitTask) != 0) return Failed(site + 1, codes.failed, codes.text);
    return Common::Error();
}

std::vector<LdmWinRequest::Pair> Pairs(const std::vector<LdmSpaceRequest>& requests) {
    std::vector<LdmWinRequest::Pair> pairs;
    for (const LdmSpaceRequest& r : requests) pairs.push_back({r.diskRid, r.count});
    return pairs;
}

void ClearNewMarks(LdmDgAccess& group) {
    // WinCreateVolume takes the first marked volume record for the new one, so a mark left from an
    // earlier change could be mistaken for a creation.
    for (const auto& record : group.records) record->changeMark = false;
}

// After a change of a volume: the group read back from the service, the
// new marks cleared, the volume's object refreshed from its record.
void ReadBackVolume(LdmDgAccess& group, uint64_t rid) {
    // The rid came in by value, so the search below does not depend on the caller's record after
    // the group has been read back.
    group.SynchronizeWinAndRawLdm();
    ClearNewMarks(group);
    // Looked up only after the read-back, to get the record the group holds now. If the volume is
    // gone, the result is null and no object is refreshed.
    const LdmRecord* kept = group.FindRecordByRid(rid);
    for (LdmVolume* v : group.volumes)
        if (kept && v->record == kept) v->Refresh();
}

}  // namespace

Common::Error LdmDgAccess::WinCreateVolume(uint32_t type, uint64_t size, uint32_t /*mirrors*/, uint64_t /*stripe*/,
                                           const std::vector<LdmSpaceRequest>& requests, uint32_t& newObjectId) {
    // Relies on the order of the type constants, with simple as the lowest and RAID-01 as the
    // highest.
    if (type < kLdmVolSimple || type > kLdmVolRaid01) return Failed(1, 0x10900E, u"An invalid volume type.");
    if (type == kLdmVolParityStripeSet || type == kLdmVolRaid01)
        return Failed(2, 0x109032, u"Failed to create volume: Unsupported volume type.");
    LdmWinRequest request;
    request.opcode = kLdmWinCreateVolume;
    request.size = size;
    // The service's layout numbers: 1 mirrored, 2 RAID-5, 3 striped, and 4 for both simple and
    // spanned volumes.
    request.layout = type == kLdmVolStriped ? 3 : type == kLdmVolMirrored ? 1 : type == kLdmVolRaid5 ? 2 : 4;
    request.pairs = Pairs(requests);
    LdmWinApi::Instance().taskCompleted = 0;
    // Mirrored and RAID-5 volumes have copies or parity to bring in step, so for them Run also
    // waits for the task report before the records are read back.
    const bool redundant = type == kLdmVolMirrored || type == kLdmVolRaid5;
    Common::Error e = Run(request, 3, {0x109054, 0x109055, u"Failed to create the volume."}, redundant);
    if (!e.IsEmpty()) return e;
    SynchronizeWinAndRawLdm();
    // The service's new volume is the first volume record read back new.
    LdmRecord* made = nullptr;
    // The marks are the only link between the request and its result, as the service's answer is
    // not used to name the new volume. The search must therefore run before the marks are cleared.
    for (const auto& record : records)
        if (record->changeMark && record->kind == kLdmRecordVolume) {
            made = record.get();
            break;
        }
    // Cleared ahead of the test for a missing volume, so that the error return leaves no marks
    // behind either.
    ClearNewMarks(*this);
    // A success without a new volume is no volume the caller could use.
    if (!made) return Failed(5, 0x109055, u"Failed to create the volume.");
    // Written only on success; on each error return the caller's value stays as it was.
    newObjectId = made->objectId;
    if (computer) {
        // The computer takes over the object, and the group's list keeps just the plain pointer,
        // put at the front. Without a computer the volume exists as a record only.
        LdmVolume* object = computer->AddVolume(std::make_unique<LdmVolume>(made, this));
        volumes.insert(volumes.begin(), object);
    }
    return Common::Error();
}

Common::Error LdmDgAccess::WinDeleteVolume(LdmRecord& volume) {
    LdmWinRequest request;
    request.opcode = kLdmWinDeleteVolume;
    request.rid = volume.rid;
    Common::Error e = Run(request, 10, {0x109056, 0x109057, u"Failed to delete the volume."});
    if (!e.IsEmpty()) return e;
    // Done only once the service has succeeded, and before the read-back. The volume's record is
    // not touched again after this call.
    DeleteVolume(volume);
    SynchronizeWinAndRawLdm();
    ClearNewMarks(*this);
    return Common::Error();
}

// The type of the volume and the number of disks are not tested here; WinCheckGrowVolume does that
// and has to be called beforehand.
Common::Error LdmDgAccess::WinGrowVolume(LdmRecord& volume, uint64_t size, const std::vector<LdmSpaceRequest>& requests) {
    LdmWinRequest request;
    request.opcode = kLdmWinGrowVolume;
    request.rid = volume.rid;
    request.size = size;
    request.pairs = Pairs(requests);
    Common::Error e = Run(request, 20, {0x109058, 0x109059, u"Failed to grow the volume."});
    if (!e.IsEmpty()) return e;
    ReadBackVolume(*this, volume.rid);
    return Common::Error();
}

Common::Error LdmDgAccess::WinCheckRemoveMirror(const LdmRecord& volume, const LdmRecord&, uint32_t platform) const {
    if (platform & kWinNoMirrors)
        return Failed(30, 0x10903D,
                      u"The mirror cannot be removed by VDS because operations under mirrors are not supported by the "
                      u"current operating system.");
    const uint32_t type = ClassifyVolume(volume);
    if (type == kLdmVolMirrored) {
        // A mirrored volume must have exactly two children, so that one remains after the removal.
        if (volume.volume.numChild != 2) return Failed(31, 0x109040, u"The mirror volume cannot be removed.");
        return Common::Error();
    }
    // RAID-01 passes only with its platform flag; without it, the type falls through to the error
    // like the others.
    if (type == kLdmVolRaid01 && (platform & kWinRaid01RemoveMirror)) return Common::Error();
    return Failed(32, 0x10903F, u"An unexpected volume type.");
}

Common::Error LdmDgAccess::WinRemoveMirror(LdmRecord& volume, LdmRecord& plex) {
    // A plex without subdisks is refused before the service is asked.
    if (plex.children.empty()) return Failed(33, 0x10907B, u"An invalid plex record.");
    LdmWinRequest request;
    request.opcode = kLdmWinRemoveMirror;
    request.rid = volume.rid;
    request.rid2 = plex.rid;
    Common::Error e = Run(request, 34, {0x10905A, 0x10905B, u"Failed to remove the mirror."});
    if (!e.IsEmpty()) return e;
    ReadBackVolume(*this, volume.rid);
    return Common::Error();
}

Common::Error LdmDgAccess::WinCheckAddMirror(const LdmRecord& volume, size_t n, uint32_t platform) const {
    if (platform & kWinNoMirrors)
        return Failed(40, 0x109048, u"The client OS does not support add mirror operations.");
    switch (ClassifyVolume(volume)) {
    case kLdmVolSimple:
        // A simple volume takes exactly one disk for its mirror. For a spanned one the platform
        // flag decides and the count is not looked at.
        if (n != 1) return Failed(41, 0x10904A, u"An invalid parameter for simple volumes.");
        return Common::Error();
    case kLdmVolSpanned:
        if (!(platform & kWinSpannedAddMirror))
            return Failed(42, 0x10904B, u"Client OS does not support add mirror operations.");
        return Common::Error();
    default:
        return Failed(43, 0x10904C, u"An unexpected volume type for add mirror operations.");
    }
}

Common::Error LdmDgAccess::WinAddMirror(LdmRecord& volume, const std::vector<LdmSpaceRequest>& requests) {
    LdmWinRequest request;
    request.opcode = kLdmWinAddMirror;
    request.rid = volume.rid;
    request.pairs = Pairs(requests);
    // Waits for the resynchronisation, so the records are read back after the new mirror has been
    // filled.
    Common::Error e = Run(request, 44, {0x10905E, 0x10905F, u"Failed to add the mirror."}, true);
    if (!e.IsEmpty()) return e;
    ReadBackVolume(*this, volume.rid);
    return Common::Error();
}

Common::Error LdmDgAccess::WinReplaceRaid5Column(LdmRecord& volume, uint32_t column, uint64_t newDiskRid) {
    uint64_t oldDiskRid = 0;
    // The caller names a column, but the service wants the disk. The subdisks of the first plex
    // are searched for that column, and a rid of 0 stands for not found.
    if (!volume.children.empty())
        for (const LdmRecord* sd : volume.children.front()->children)
            if (sd->subdisk.plexIndex == column) {
                oldDiskRid = sd->subdisk.diskRid;
                break;
            }
    if (oldDiskRid == 0) return Common::Error(WZT_SITE(50), kErrLdmParameter, u"invalid stripe index");
    // The column already lies on that disk, so this is a success without a request. The test comes
    // after the search, so a wrong column is still an error.
    if (oldDiskRid == newDiskRid) return Common::Error();
    LdmWinRequest request;
    request.opcode = kLdmWinReplaceColumn;
    request.rid = volume.rid;
    request.rid2 = oldDiskRid;
    request.rid3 = newDiskRid;
    Common::Error e = Run(request, 51, {0x109060, 0x109061, u"Cannot replace the RAID-5 column."}, true);
    if (!e.IsEmpty()) return e;
    ReadBackVolume(*this, volume.rid);
    return Common::Error();
}

Common::Error LdmDgAccess::WinSetDriveLetter(LdmRecord& volume, const std::string* letter) {
    LdmWinRequest request;
    request.opcode = kLdmWinDriveLetter;
    request.rid = volume.rid;
    // A null letter leaves the field empty, and the block then carries zeros in place of a letter.
    if (letter) request.letter = *letter;
    Common::Error e = Run(request, 60, {0x109062, 0x109063, u"Cannot assign a drive letter."});
    if (!e.IsEmpty()) return e;
    // The hint follows the service's success, so a refused letter leaves the record's old hint in
    // place.
    SetDriveHint(volume, letter);
    SynchronizeWinAndRawLdm();   // the new marks stay
    return Common::Error();
}

// Without encapsulation this is one request to add the disk. With it, the service is first queried
// and then asked to convert, both with the same request object and a changed opcode.
Common::Error LdmComputer::WinConvertDiskToDynamic(LdmDisk& disk, bool encapsulate, uint64_t groupId) {
    LdmWinRequest request;
    request.diskName = LdmHarddiskName(disk);
    request.groupId = groupId;
    if (!encapsulate) {
        LdmLog("WinConvertDiskToDynamic: disk name = '%s'", request.diskName.c_str());
        request.opcode = kLdmWinAddDisk;
        return Run(request, 70, {0x109067, 0x109068, u"Failed to request disk addition."});
    }
    LdmLog("WinConvertDiskToDynamic: Query encapsulation, disk = '%s'", request.diskName.c_str());
    request.opcode = kLdmWinQueryEncapsulation;
    if (!Ready(request)) return Failed(72, 0x109069, u"LDM API is not available.");
    uint32_t status = Send(request, false);
    if (status == kLdmWinStatusNoSpace)
        return Failed(73, kErrLdmNoDatabaseSpace, u"There is no space on the disk for LDM database creation.");
    // A restart status from the query is no obstacle; the conversion is still requested, and its
    // own status decides.
    if (status != 0 && status != kLdmWinStatusRestart)
        return Failed(74, 0x10906A, u"Failed to request LDM encapsulation.");
    LdmLog("WinConvertDiskToDynamic: Encapsulate disk = '%s'", request.diskName.c_str());
    request.opcode = kLdmWinEncapsulate;
    status = Send(request, false);
    // Reported as an error although the service accepted the request, so WinAddDiskToGroup returns
    // before it reads the group back.
    if (status == kLdmWinStatusRestart)
        return Fdisk::Error(WZT_SITE(75), kErrRestartRequired, u"Machine restart is required.");
    if (status != 0) return Failed(76, 0x10906B, u"Failed to convert the disk to dynamic.");
    return Common::Error();
}

Common::Error LdmComputer::WinEncapsulateDisk(LdmDisk& disk) { return WinConvertDiskToDynamic(disk, true, 0); }

Common::Error LdmDgAccess::WinAddDiskToGroup(LdmDisk& disk, bool encapsulate) {
    if (!computer) return Failed(80, 0x109067, u"LDM API is not available.");
    LdmWinApi& api = LdmWinApi::Instance();
    // With the service not started the id is 0, which does no harm: the conversion tests the same
    // condition and returns the unavailable error.
    const uint64_t root = api.started && api.service ? api.GetRootDgaId() : 0;
    Common::Error e = computer->WinConvertDiskToDynamic(disk, encapsulate, root);
    if (!e.IsEmpty()) return e;
    SynchronizeWinAndRawLdm();
    ClearNewMarks(*this);
    return Common::Error();
}

// Three requests in a fixed order: the first step on the disk's rid, a rescan, then the conversion
// by disk name. A failure ends the sequence, and the steps already done are not undone.
Common::Error LdmDgAccess::WinConvertEmptyDiskToBasic(LdmDisk& disk) {
    const uint64_t time = CurrentFileTime();   // both requests carry the same stamp
    LdmWinRequest first;
    first.opcode = kLdmWinBasicFirstStep;
    first.rid = disk.rid;
    first.conversionTime = time;
    Common::Error e = Run(first, 90, {0x109071, 0x109072, u"Error occurred while requesting LDM."});
    if (!e.IsEmpty()) return e;
    // The first step has already changed the group, so it is read back now, before the rescan can
    // fail and return.
    SynchronizeWinAndRawLdm();
    ClearNewMarks(*this);
    LdmWinRequest rescan;
    rescan.opcode = kLdmWinRescanDisks;
    e = Run(rescan, 92, {0x109071, 0x109073, u"Failed to request LDM rescan disk."});
    if (!e.IsEmpty()) return e;
    LdmWinRequest last;
    last.opcode = kLdmWinEmptyDiskToBasic;
    last.diskName = LdmHarddiskName(disk);
    last.conversionTime = time;
    return Run(last, 94, {0x109071, 0x109074, u"Failed to convert an empty dynamic disk to basic."});
}

Common::Error LdmDgAccess::WinReactivateDisk(LdmDisk& disk) {
    LdmWinRequest request;
    request.opcode = kLdmWinReactivateDisk;
    request.rid = disk.rid;
    Common::Error e = Run(request, 100, {0x109079, 0x10907A, u"Failed to reactivate the disk."});
    if (!e.IsEmpty()) return e;
    // Only the records are read back; unlike ReadBackVolume, no volume object is refreshed here.
    SynchronizeWinAndRawLdm();
    ClearNewMarks(*this);
    return Common::Error();
}

}  // namespace Fdisk
