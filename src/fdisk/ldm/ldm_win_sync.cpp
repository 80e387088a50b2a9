// Reading the Windows dynamic-disk service's objects back into a group's
// records.  The service's objects are untrusted memory: every field is read
// through a bounded view, an object too short for its kind or of an unknown
// kind is skipped, texts end at their NUL or their field's width.
#define WZT_SOURCE_ID 0x5D1C0343
#include <algorithm>
#include <cctype>
#include <cstring>

#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_win_api.h"

namespace Fdisk {

namespace {

using Common::Layout::ByteView;

// A text field of `width` bytes, cut at its first NUL.
std::string Text(ByteView data, uint64_t offset, uint64_t width) {
    // A field that cannot be read gives an empty text. If there is no NUL, find returns npos and
    // substr keeps the full width, so a 32-byte field may yield 32 characters.
    const std::optional<std::string> raw = data.Bytes(offset, width);
    if (!raw) return std::string();
    return raw->substr(0, raw->find('\0'));
}

template <size_t N>
void CopyBytes(std::array<uint8_t, N>& out, ByteView data, uint64_t offset, uint64_t width) {
    // Zeroing first leaves no old bytes behind when the field is narrower than the array or cannot
    // be read; a wider field is cut to N.
    out.fill(0);
    const std::optional<std::string> raw = data.Bytes(offset, std::min<uint64_t>(width, N));
    if (raw) std::memcpy(out.data(), raw->data(), raw->size());
}

// The bytes each kind's data must hold: its last field's end.
uint64_t NeededBytes(uint32_t kind) {
    // The result 0 marks a kind that is not handled, and LdmWinUpdateRecord refuses it before
    // looking at the data.
    switch (kind) {
    case kLdmWinVolume: return 520;
    case kLdmWinPlex: return 372;
    case kLdmWinSubdisk: return 496;
    case kLdmWinDisk: return 744;
    case kLdmWinDiskGroup: return 296;
    default: return 0;
    }
}

// Record versions the service's objects stand for.
uint8_t VersionOf(uint32_t kind) { return kind == kLdmWinVolume ? 5 : 3; }

// A GUID text without braces, in lower case, for comparing.
std::string GuidKey(std::string text) {
    // "{AB12-CD}" and "ab12-cd" both become "ab12-cd". The cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '{' || c == '}'; }), text.end());
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string LdmWinElementName(const LdmWinElement& element) {
    // The size test also guards the subtraction below, which would wrap round to a huge width for
    // a header shorter than 64 bytes. With the live service's 96-byte header, 32 bytes of name are
    // read.
    if (element.header.Empty() || element.header.Size() <= 64) return std::string();
    return Text(element.header, 64, std::min<uint64_t>(element.header.Size() - 64, 256));
}

// Fills the fields of one record from an object's data. All refusals come before the first write,
// so false means the record is unchanged, and callers rely on that to keep what they had.
bool LdmWinUpdateRecord(LdmRecord& record, uint32_t kind, ByteView data) {
    const uint64_t needed = NeededBytes(kind);
    if (needed == 0 || data.Empty()) return false;
    std::vector<uint8_t> shifted;
    if (kind == kLdmWinVolume) {
        if (data.U8(136).value_or(0) != 0) {
            // The longer layout: every offset counts from 8 bytes before the data.
            LdmLog("LdmRecord::UpdateVolumeWin: Volume Object is 0x90 based");
            // Eight zero bytes are put in front so that one set of offsets serves both layouts:
            // the name read at 144 below then comes from byte 136 of the original data, the byte
            // just tested. The copy must live until the function ends, because data now points
            // into it.
            shifted.assign(8, 0);
            shifted.insert(shifted.end(), data.Data(), data.Data() + data.Size());
            data = ByteView(shifted.data(), shifted.size());
        } else {
            LdmLog("LdmRecord::UpdateVolumeWin: Volume Object is 0x88 based");
        }
    }
    // Measured after the shift, so the eight added bytes count. Past this test every offset used
    // for the kind lies inside the view; for a subdisk the last field is 492 + 4 = 496. A field
    // added further out needs a larger value in NeededBytes.
    if (data.Size() < needed) return false;
    const uint32_t base = kind;
    // Kind 0 stands for a record not yet filled. It is noted before the fields are written and
    // decides whether the identity is set at the end.
    const bool isNew = record.kind == 0;
    // The lambdas hold data by reference and so read from the shifted copy when there is one.
    auto u32 = [&data](uint64_t offset) { return data.Le32At(offset).value_or(0); };
    auto u64 = [&data](uint64_t offset) { return data.Le64At(offset).value_or(0); };
    uint64_t rid = 0;
    switch (base) {
    case kLdmWinVolume: {
        LdmVolumeFields& v = record.volume;
        rid = u64(392);
        record.name = Text(data, 144, 32);
        v.volType = Text(data, 277, 32);
        CopyBytes(v.volState, data, 262, 15);
        v.volTypeCode = data.U8(424).value_or(0);
        v.volNum = u32(432);
        v.volFlags = u32(428);
        v.numChild = u32(448);
        v.logComId = u64(408);
        v.id = u64(416);
        v.volSize = u64(456);
        v.partType = u32(500);
        CopyBytes(v.guid, data, 504, 16);
        break;
    }
    case kLdmWinPlex: {
        LdmPlexFields& p = record.plex;
        rid = u64(272);
        record.name = Text(data, 104, 32);
        p.plexState = Text(data, 254, 15);
        p.layout = data.U8(312).value_or(0);
        p.plexFlags = u32(328);
        p.numChild = u32(332);
        p.logComId = u64(296);
        p.parent = u64(280);
        p.stripeSize = u32(320);
        p.numColumns = u32(368);
        break;
    }
    case kLdmWinSubdisk: {
        LdmSubdiskFields& sd = record.subdisk;
        rid = u64(408);
        record.name = Text(data, 176, 32);
        sd.flags = u32(440);
        sd.logComId = u64(432);
        sd.start = u64(464);
        sd.volumeOffset = u64(456);
        sd.size = u64(472);
        sd.plexRid = u64(416);
        sd.diskRid = u64(424);
        sd.plexIndex = u32(492);
        break;
    }
    case kLdmWinDisk: {
        LdmDiskFields& d = record.disk;
        rid = u64(720);
        record.name = Text(data, 504, 32);
        d.diskGuid = Text(data, 622, 65);
        d.flags = u32(736);
        d.logId = u64(728);
        break;
    }
    case kLdmWinDiskGroup:
        rid = u64(280);
        record.name = Text(data, 45, 32);
        record.group.logId = u64(288);
        break;
    default:
        return false;
    }
    // A record that already had a kind keeps its RID, kind, version and flags; only its name and
    // its kind's fields are refreshed from the service.
    if (isNew) {
        record.rid = rid;
        record.kind = uint8_t(base);
        record.version = VersionOf(base);
        record.flags = 0;
    }
    return true;
}

void LdmComputer::MarkServiceDisks() {
    LdmWinApi& api = LdmWinApi::Instance();
    if (!api.service) return;
    DmDiskIterator disks(*api.service);
    // The mark is only ever set here, not cleared, so a disk the service no longer lists keeps an
    // earlier mark.
    for (LdmWinElement element = disks.Next(); !element.Null(); element = disks.Next()) {
        // The disk's data holds its "Harddisk<n>" name at 64.
        const std::string name = element.data.Size() > 64 ? Text(element.data, 64, 32) : std::string();
        if (name.empty()) continue;
        if (LdmDisk* disk = LdmFindDiskByHarddiskName(*this, name)) disk->inService = true;
    }
}

void LdmDgAccess::SynchronizeWinAndRawLdm() {
    LdmWinApi& api = LdmWinApi::Instance();
    if (!api.service || !api.started) {
        LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): LDM API not available");
        return;
    }
    const ByteView serviceGroup = api.FindDiskGroup(groupName);
    if (serviceGroup.Empty()) {
        LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Group '%s' is not found in LDM", groupName.c_str());
        return;
    }
    // There is no return between this call and UnlockConfig; the loops skip objects with continue.
    // An early exit added below must unlock first.
    api.LockConfig();
    if (computer) computer->MarkServiceDisks();
    // Links are dropped along with the marks because records may be erased further down, and a
    // surviving record must not keep a pointer to one of them.
    for (const auto& owned : records) {
        owned->changeMark = false;
        owned->seenMark = false;
        owned->parent = owned->diskParent = nullptr;
        owned->children.clear();
        owned->diskChildren.clear();
    }
    const std::string serviceGroupGuid = GuidKey(Text(serviceGroup, 132, 64));

    LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Start records processing");
    DgObjectIterator objects(*api.service, serviceGroup);
    for (LdmWinElement element = objects.Next(); !element.Null(); element = objects.Next()) {
        const std::string name = LdmWinElementName(element);
        LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Process element '%s'", name.c_str());
        // Only the low four bits hold the kind, so 0x0034 means kind 4. If the word cannot be read
        // the kind is 0, which the range test below turns away.
        const uint32_t kind = element.element.Le16At(14).value_or(0) & 0xF;
        const std::optional<uint64_t> rid = element.element.Le64At(16);
        // Objects of unknown kind are skipped; one whose data cannot be read
        // keeps its record as it is.
        if (!rid || kind < kLdmWinVolume || kind > kLdmWinDiskGroup) continue;
        LdmRecord* record = FindRecordByRid(*rid);
        if (record) {
            // A record of another kind under the same RID stays as it is.
            if (record->kind == 0 || record->kind == kind) (void)LdmWinUpdateRecord(*record, kind, element.data);
        } else {
            auto made = std::make_unique<LdmRecord>();
            // Without a record to fall back on, unreadable data creates nothing.
            if (!LdmWinUpdateRecord(*made, kind, element.data)) continue;
            LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Create record, rid = %d, type=%d", int(*rid), int(kind));
            made->changeMark = true;
            // The element's own RID overrides the one taken from the data, since it is the key
            // FindRecordByRid was asked for. The header's name likewise wins over the data's,
            // unless it is empty.
            made->rid = *rid;
            made->kind = uint8_t(kind);
            if (!name.empty()) made->name = name;
            // The plain pointer is taken before the move, which leaves made empty.
            record = made.get();
            AddRecord(std::move(made));
        }
        // Set even if the update was refused or the kinds differ: the service still lists this
        // RID, so the clean-up below must not remove the record.
        record->seenMark = true;

        if (kind == kLdmWinDisk && computer) {
            LdmDisk* disk = LdmFindDiskByHarddiskName(*computer, Text(element.data, 45, 32));
            // Only a disk still held as basic is changed, so one already known as dynamic keeps
            // its RID and is not added to a group again.
            if (disk && disk->type == kLdmDiskBasic) {
                disk->type = kLdmDiskDynamic;
                disk->rid = *rid;
                for (LdmDgAccess* group : computer->groups)
                    if (!serviceGroupGuid.empty() && GuidKey(group->groupGuid) == serviceGroupGuid) {
                        // The disk goes to the first group with the same GUID; if the service's
                        // GUID text is empty, it joins none.
                        group->AddDisk(disk);
                        break;
                    }
            }
        }
    }

    // The records to go are gathered first, because erasing from the list while walking it would
    // invalidate the loop.
    std::vector<LdmRecord*> unseen;
    for (const auto& owned : records)
        if (!owned->seenMark) unseen.push_back(owned.get());
    for (LdmRecord* record : unseen) {
        LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Remove record, rid = %d, type=%d", int(record->rid),
               int(record->kind));
        if (record->kind == kLdmRecordVolume) {
            // The volume object goes with its record.
            volumes.erase(std::remove_if(volumes.begin(), volumes.end(),
                                         [record](const LdmVolume* v) { return v->record == record; }),
                          volumes.end());
            if (computer) computer->RemoveLdmVolume(record, this);
        }
        EraseRecord(*record);
    }
    // Runs only when the set of records is final, after both the additions and the removals, and
    // still under the configuration lock.
    LinkRecords();
    api.UnlockConfig();
    LdmLog("LdmDgAccess::SynchronizeWinAndRawLdm(): Complete");
}

}  // namespace Fdisk
