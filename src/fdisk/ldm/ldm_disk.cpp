/*
 * Finds out whether a disk is a dynamic one, reads its LDM header and database state, and computes
 * which sectors of it are free. DetectDiskType comes first: it settles MBR or GPT, then loads the
 * private header that supplies the names and the private and public ranges. ValidateDatabase
 * builds on the private range, and CalculatePartitionalSpace on the public one. GetLdmFreeSpaces
 * then starts from that partition area and cuts out the sub-disks in the group's records. Sector
 * access goes through the engine disk, and an object without one answers reads and writes with an
 * error.
 */
#include "fdisk/ldm/ldm_disk.h"

#include <algorithm>
#include <cstring>

#include "common/guid.h"
#include "common/layout.h"
#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_log.h"
#include "fdisk/stage.h"

#define WZT_SOURCE_ID 0x5D1C0301

namespace Fdisk {

namespace {

using LdmLayout::kSectorBytes;

bool GuidIs(const Common::Guid& guid, const char* text) {
    Common::Guid wanted{};
    return Common::ParseGuid(wanted, text) && std::memcmp(&wanted, &guid, sizeof guid) == 0;
}

// Starts and lengths read from a disk can hold any value. A sum that would wrap round to a low
// sector stops at UINT64_MAX instead.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The location is visited during construction, so mbr and gpt can be tested straight after.
// Callers check them for null to learn which kind of partition the portion is.
LdmLowerLayerVisitor::LdmLowerLayerVisitor(const PSPortion& p) : portion(p) { portion.GetLocation().Accept(*this); }

const char* LdmDiskTypeLine(uint32_t type) {
    switch (type) {
    case kLdmDiskUndetermined: return "    ** Disk Type: Unknown (Undeterminated)";
    case kLdmDiskUninitialized: return "    ** Disk Type: Not initialized (no MBR)";
    case kLdmDiskBasic: return "    ** Disk Type: Basic";
    case kLdmDiskDynamic: return "    ** Disk Type: Dynamic";
    case kLdmDiskForeign: return "    ** Disk Type: Dynamic Foreign";
    case kLdmDiskMissing: return "    ** Disk Type: Dynamic Missing";
    case kLdmDiskStalled: return "    ** Disk Type: Dynamic Stalled";
    case kLdmDiskUnsupported: return "    ** Disk Type: Dynamic VERITAS VxVM (Incompatible)";
    case kLdmDiskCorrupted: return "    ** Disk Type: Dynamic Database corrupted";
    default: return "    ** Disk Type: !!INVALID!! Internal Error";
    }
}

LdmDisk::LdmDisk(Disk* disk, LdmComputer* owner) : engineDisk(disk), computer(owner), ownId_(IdObject::NextId()) {}

// Stands for a member that the group's records name but no disk was found for. Host and group
// identity come from the owner, which must not be null, and without an engine disk the sector
// count is 0.
LdmDisk::LdmDisk(LdmDgAccess* owner, const std::string& guid, uint64_t recordRid)
    : computer(owner->computer), group(owner), rid(recordRid), type(kLdmDiskMissing), diskGuid(guid),
      hostGuid(owner->hostGuid), groupGuid(owner->groupGuid), groupName(owner->groupName),
      ownId_(IdObject::NextId()) {}

uint32_t LdmDisk::GetDiskId() const { return engineDisk ? engineDisk->GetId() : ownId_; }

uint64_t LdmDisk::GetSectorCount() const {
    SimpleDisk* io = engineDisk ? engineDisk->GetSimpleDisk() : nullptr;
    return io ? io->GetLastSector() + 1 : 0;
}

Common::Error LdmDisk::ReadSectors(uint64_t sector, void* buffer, uint64_t count) {
    SimpleDisk* io = engineDisk ? engineDisk->GetSimpleDisk() : nullptr;
    // A member without a disk has nothing to read.
    if (!io) return Ldm::Error(WZT_SITE(1), kErrLdmIo);
    // Single sectors go through an aligned buffer, because callers pass plain structures and
    // arrays on the stack. The caller's memory is written only if the read succeeds. Longer reads
    // use the caller's buffer directly, so its alignment is then the caller's concern.
    if (count == 1) {
        AlignedBuffer bounce(2048, 512);
        Common::Error e = io->Io(kIoRead, sector, bounce.Data(), 1);
        if (e.IsEmpty()) std::memcpy(buffer, bounce.Data(), kSectorBytes);
        return e;
    }
    Common::Error e = io->Io(kIoRead, sector, buffer, count);
    if (e.IsEmpty()) return e;
    LdmLog("Error read Ldm Disk");
    return WithCause(Ldm::Error(WZT_SITE(2), kErrLdmIo), e);
}

Common::Error LdmDisk::WriteSectors(uint64_t sector, const void* buffer, uint64_t count) {
    SimpleDisk* io = engineDisk ? engineDisk->GetSimpleDisk() : nullptr;
    if (!io) return Ldm::Error(WZT_SITE(3), kErrLdmIo);
    if (count == 1) {
        AlignedBuffer bounce(2048, 512);
        std::memcpy(bounce.Data(), buffer, kSectorBytes);
        return io->Io(kIoWrite, sector, bounce.Data(), 1);
    }
    Common::Error e = io->Io(kIoWrite, sector, const_cast<void*>(buffer), count);
    if (e.IsEmpty()) return e;
    return WithCause(Ldm::Error(WZT_SITE(4), kErrLdmIo), e);
}

Common::Error LdmDisk::Flush() {
    SimpleDisk* io = engineDisk ? engineDisk->GetSimpleDisk() : nullptr;
    if (!io) return Ldm::Error(WZT_SITE(14), kErrLdmIo);
    Common::Error e = io->Io(kIoFlush, 0, nullptr, 0);
    if (e.IsEmpty()) return e;
    return WithCause(Ldm::Error(WZT_SITE(15), kErrLdmIo), e);
}

// One used partition of the LDM type on this disk is enough to make it dynamic. Without a computer
// there is no partition list, and the answer stays basic.
void LdmDisk::ProbeMbr() {
    type = kLdmDiskBasic;
    if (!computer) return;
    for (const auto& item : computer->lowerLayer) {
        LdmLowerLayerVisitor v(item.second);
        if (!v.mbr || v.mbr->diskId != GetDiskId() || item.second.IsFree()) continue;
        if (v.mbr->data.type == LdmLayout::kLdmMbrType) type = kLdmDiskDynamic;
    }
}

// A GPT disk counts as dynamic only with both an LDM data and an LDM metadata partition. The
// metadata partition's range is stored because ReadPrivHead needs it to find the header, which has
// no fixed sector on GPT.
void LdmDisk::ProbeGpt() {
    type = kLdmDiskBasic;
    if (!computer) return;
    const Layer& layer = computer->lowerLayer;
    bool data = false;
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (v.gpt && v.gpt->diskId == GetDiskId() && !item.second.IsFree() &&
            GuidIs(v.gpt->type, LdmLayout::kLdmDataType)) {
            data = true;
            break;
        }
    }
    if (!data) return;
    for (const auto& item : layer) {
        LdmLowerLayerVisitor v(item.second);
        if (v.gpt && v.gpt->diskId == GetDiskId() && !item.second.IsFree() &&
            GuidIs(v.gpt->type, LdmLayout::kLdmMetadataType)) {
            privateStart = v.gpt->start;
            privateLength = v.gpt->count;
            type = kLdmDiskDynamic;
            return;
        }
    }
}

Common::Error LdmDisk::DetectDiskType() {
    uint8_t sector[kSectorBytes];
    Common::Error e = ReadSectors(0, sector, 1);
    if (!e.IsEmpty()) return e;
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        LdmLog("Uninitialized disk");
        type = kLdmDiskUninitialized;
        return Common::Error();
    }
    isGpt = false;
    // The four partition entries start at byte 446 and are 16 bytes long, with the type at their
    // fifth byte: 450, 466, 482 and 498. Type 0xEE in one of them marks a protective MBR.
    for (int i = 0; i < 4; ++i)
        if (sector[450 + 16 * i] == 0xEE) isGpt = true;
    if (isGpt) {
        LdmLog("GPT disk");
        ProbeGpt();
        if (type == kLdmDiskBasic) {
            LdmLog("GPT basic disk");
            return Common::Error();
        }
        LdmLog("Look like GPT Dynamic disk");
    } else {
        LdmLog("MBR disk");
        ProbeMbr();
        if (type == kLdmDiskBasic) {
            LdmLog("MBR Basic disk");
            return Common::Error();
        }
        LdmLog("Look like MBR Dynamic disk");
    }
    LdmLog("Look like dynamic disk");
    e = ReadPrivHead();
    if (!e.IsEmpty()) return e;
    type = kLdmDiskDynamic;
    LdmLayout::PrivHead head;
    std::memcpy(&head, privHead.data(), sizeof head);
    const uint16_t major = head.versionMajor, minor = head.versionMinor;
    // Only header versions 2.11 and 2.12 are read further. Another version is no error to the
    // caller: the type becomes unsupported, and the names and ranges are not taken from the
    // header.
    if (major != 2 || (minor != 11 && minor != 12)) {
        LdmLog("VERITAS LDM disk");
        type = kLdmDiskUnsupported;
        return Common::Error();
    }
    diskGuid = LdmLayout::FieldText(head.diskGuid, 64);
    hostGuid = LdmLayout::FieldText(head.hostGuid, 64);
    groupGuid = LdmLayout::FieldText(head.groupGuid, 64);
    groupName = LdmLayout::FieldText(head.groupName, 31);
    privateStart = head.privateStart;
    privateLength = head.privateLength;
    publicStart = head.publicStart;
    publicLength = head.publicLength;
    LdmLog("Disk Group = '%s'", groupName.c_str());
    LdmLog("Disk GUID  = '%s'", diskGuid.c_str());
    LdmLog("Dg   GUID  = '%s'", groupGuid.c_str());
    LdmLog("Host GUID  = '%s'", hostGuid.c_str());
    LdmLog("Priv Start = %x", uint32_t(privateStart));
    LdmLog("Priv Len   = %x", uint32_t(privateLength));
    LdmLog("Pub  Start = %x", uint32_t(publicStart));
    LdmLog("Pub  Len   = %x", uint32_t(publicLength));
    return Common::Error();
}

// Relies on isGpt and, for GPT, on the range ProbeGpt stored. The first header tells where the
// private area ends, and its last sector must hold another: a start of 1000 and a length of 2048
// lead to sector 3047. Both must carry the signature, and it is the one at the end that is kept in
// privHead.
Common::Error LdmDisk::ReadPrivHead() {
    firstPrivHead = isGpt ? privateStart + privateLength - 1 : LdmLayout::kMbrPrivHeadSector;
    LdmLayout::PrivHead first, last;
    if (!ReadSectors(firstPrivHead, &first, 1).IsEmpty()) {
        LdmLog("ReadPrivHead: Load PRIVHEAD at sector 6 error");
        return Ldm::Error(WZT_SITE(5), kErrLdmIo);
    }
    if (std::memcmp(first.magic, "PRIVHEAD", 8) != 0) {
        LdmLog("ReadPrivHead: Sector 6 PRIVHEAD signature failed");
        return Ldm::Error(WZT_SITE(6), kErrLdmCorrupt);
    }
    const uint64_t endSector = SaturatingAdd(first.privateStart, first.privateLength) - 1;
    if (!ReadSectors(endSector, &last, 1).IsEmpty()) {
        LdmLog("ReadPrivHead: Load PRIVHEAD at end of DB error");
        return Ldm::Error(WZT_SITE(7), kErrLdmIo);
    }
    if (std::memcmp(last.magic, "PRIVHEAD", 8) != 0) {
        LdmLog("ReadPrivHead: End DB PRIVHEAD signature failed");
        return Ldm::Error(WZT_SITE(8), kErrLdmCorrupt);
    }
    // The header stores the places of its copies relative to the private area, so its start is
    // added to get disk sectors.
    privHeadCopy2 = first.endCopyOffset + first.privateStart;
    privHeadCopy3 = first.middleCopyOffset + first.privateStart;
    std::memcpy(privHead.data(), &last, sizeof last);
    hasPrivHead = true;
    LdmLog("ReadPrivHead: success");
    return Common::Error();
}

// Needs privateStart from DetectDiskType. A TOC that can't be read or lacks its signature is
// skipped, and one good copy is enough. On an error the type says whether the database is
// corrupted or unsupported, and dbState stays at validating. An inconsistent database still
// returns success, so callers have to look at dbState.
Common::Error LdmDisk::ValidateDatabase() {
    dbState = kLdmDbValidating;
    LdmLog("Validate Database for disk '%s'", diskGuid.c_str());
    LdmLayout::TocBlock tocs[4];
    bool kept[4] = {false, false, false, false};
    for (int i = 0; i < 4; ++i) {
        LdmLog("Private Start = %x", uint32_t(privateStart));
        if (!ReadSectors(privateStart + LdmLayout::kTocOffsets[i], &tocs[i], 1).IsEmpty()) {
            LdmLog("Read TOCBLOCK %d failed", i);
            continue;
        }
        LdmLogHex("TOC", reinterpret_cast<const uint8_t*>(&tocs[i]), kSectorBytes);
        if (std::memcmp(tocs[i].magic, "TOCBLOCK", 8) != 0) {
            LdmLog("TOCBLOCK signature %d failed", i);
            continue;
        }
        LdmLog("TOC %d preloaded", i);
        kept[i] = true;
    }
    LdmLog("Scanning database area");
    int primaryToc = -1;
    uint64_t best = 0;
    for (int i = 0; i < 4; ++i) {
        if (!kept[i]) continue;
        const uint64_t sequence = tocs[i].sequence;
        LdmLog("Sequence 2 = %x", uint32_t(sequence));
        // The highest sequence wins, and the first of equals is kept: 5, 7, 7 and 4 select TOC 1.
        // A sequence of 0 is never selected, since best starts there.
        if (sequence > best) {
            best = sequence;
            primaryToc = i;
        }
    }
    if (primaryToc < 0) {
        LdmLog("No primary TOC selected");
        type = kLdmDiskCorrupted;
        return Ldm::Error(WZT_SITE(9), kErrLdmCorrupt);
    }
    LdmLog("TOC %d selected as primary", primaryToc);
    bool haveLog = false;
    for (const LdmLayout::TocEntry& entry : tocs[primaryToc].entries) {
        if (std::memcmp(entry.name, "config", 6) == 0) {
            configStart = SaturatingAdd(privateStart, entry.start);
            configSize = entry.size;
        } else if (std::memcmp(entry.name, "log", 3) == 0) {
            logStart = SaturatingAdd(privateStart, entry.start);
            logSize = entry.size;
            haveLog = true;
            break;
        }
    }
    if (!haveLog) {
        LdmLog("Error in primary TOC Block");
        type = kLdmDiskCorrupted;
        return Ldm::Error(WZT_SITE(10), kErrLdmCorrupt);
    }
    LdmLayout::Vmdb vmdb;
    if (!ReadSectors(configStart, &vmdb, 1).IsEmpty()) {
        LdmLog("Error read VMDB");
        type = kLdmDiskCorrupted;
        return Ldm::Error(WZT_SITE(11), kErrLdmCorrupt);
    }
    if (std::memcmp(vmdb.magic, "VMDB", 4) != 0) {
        LdmLog("VMDB Signature failed");
        type = kLdmDiskCorrupted;
        return Ldm::Error(WZT_SITE(12), kErrLdmCorrupt);
    }
    if (vmdb.versionMajor != 4 || vmdb.versionMinor != 10) {
        LdmLog("VMDB database version mismatch");
        type = kLdmDiskUnsupported;
        return Ldm::Error(WZT_SITE(13), kErrLdmVersion);
    }
    vmdbTimestamp = vmdb.timestamp;
    if (vmdb.state == 1) {
        dbState = kLdmDbValid;
        LdmLog("Database is valid");
    } else {
        dbState = kLdmDbInconsistent;
        LdmLog("VMDB is inconsistent");
    }
    return Common::Error();
}

void LdmDisk::LogDiskType() const { LdmLog("%s", LdmDiskTypeLine(type)); }

// For MBR disks the copies' sectors come from ReadPrivHead, which must have run. For GPT they are
// counted from the end of the private area: with start 34 and length 2048, index 1 gives 2081 and
// another index 1890.
uint64_t LdmDisk::GetPrivHeadSector(uint8_t index) const {
    if (!isGpt) return index == 0 ? privHeadCopy2 : index == 1 ? privHeadCopy3 : LdmLayout::kMbrPrivHeadSector;
    return index == 1 ? privateStart + privateLength - 1 : privateStart + privateLength - 192;
}

// Collects this disk's LDM partitions and also its unpartitioned portions, each clipped to the
// public area. It must run before GetLdmFreeSpaces, which starts from this list.
void LdmDisk::CalculatePartitionalSpace() {
    partitionalArea.clear();
    if (!computer) return;
    const uint64_t p = publicStart, end = SaturatingAdd(publicStart, publicLength);
    for (const auto& item : computer->lowerLayer) {
        LdmLowerLayerVisitor v(item.second);
        uint64_t s = 0, n = 0;
        if (v.mbr) {
            if (v.mbr->diskId != GetDiskId()) continue;
            if (!item.second.IsFree() && v.mbr->data.type != LdmLayout::kLdmMbrType) continue;
            s = v.mbr->start;
            n = v.mbr->data.length;
        } else if (v.gpt) {
            if (v.gpt->diskId != GetDiskId()) continue;
            if (!item.second.IsFree() && !GuidIs(v.gpt->type, LdmLayout::kLdmDataType)) continue;
            s = v.gpt->start;
            n = v.gpt->count;
        } else {
            continue;
        }
        if (n == 0) continue;
        // e is the last sector, while end is one past the public area. With a public area of 1000
        // sectors from 63, a portion of 200 sectors from 0 ends at 199 and is clipped to start 63,
        // length 137.
        const uint64_t e = SaturatingAdd(s, n - 1);
        if (e < p || s >= end) continue;
        if (s < p) {
            n -= p - s;
            s = p;
        }
        if (e >= end) n = end - s;
        partitionalArea.insert(partitionalArea.begin(), LdmRegion{s, n});
    }
}

// Removes the k sectors from c on, but none at or beyond limit. Cutting 20 sectors at 130 out of a
// region of 100 sectors at 100 leaves 30 at 100 and 50 at 150. Regions that merely touch the cut
// stay whole, and the new pieces are put in front of them.
void CutRegion(LdmRegionList& list, uint64_t c, uint64_t k, uint64_t limit) {
    if (c >= limit) return;
    const uint64_t cutEnd = std::min(SaturatingAdd(c, k), limit);
    LdmRegionList kept, added;
    for (const LdmRegion& r : list) {
        const uint64_t s = r.start, end = SaturatingAdd(r.start, r.count);
        if (r.count == 0 || s >= cutEnd || end <= c) {
            kept.push_back(r);
            continue;
        }
        if (s >= c && end <= cutEnd) {
            LdmLog("CutRegion: Full overlapped");
            continue;
        }
        if (s < c) {
            LdmLog("CutRegion: Before subdisk");
            added.insert(added.begin(), LdmRegion{s, c - s});
        }
        if (end > cutEnd) {
            LdmLog("CutRegion: After subdisk");
            added.insert(added.begin(), LdmRegion{cutEnd, end - cutEnd});
        }
    }
    added.insert(added.end(), kept.begin(), kept.end());
    list.swap(added);
}

void LdmDisk::GetLdmFreeSpaces() {
    LdmLog("LdmDisk::GetLdmFreeSpaces() checkpoint 1");
    if (type != kLdmDiskDynamic) return;
    // Starting over from the partition area drops the clipping FindFreeSpace may have done and
    // gives back the space of deleted sub-disks. Pointers into the old list are invalid from here
    // on.
    freeSpaces = partitionalArea;
    LdmLog("LdmDisk::GetLdmFreeSpaces() checkpoint 2");
    if (!group) return;
    // A sub-disk range that runs past the disk's end is cut there: the
    // space behind the end does not exist, and the space before it is used.
    const uint64_t limit = GetSectorCount() ? GetSectorCount() : UINT64_MAX;
    for (const auto& record : group->records) {
        if ((record->kind & 0x0F) != kLdmRecordSubdisk || record->subdisk.diskRid != rid) continue;
        const uint64_t start = SaturatingAdd(publicStart, record->subdisk.start);
        LdmLog("CutRegion: %08x size=%08x", uint32_t(start), uint32_t(record->subdisk.size));
        CutRegion(freeSpaces, start, record->subdisk.size, limit);
    }
}

// The sum says nothing about how the space is split, so a sufficient total may still need several
// sub-disks.
uint64_t LdmDisk::GetTotalFreeSpace() const {
    uint64_t total = 0;
    for (const LdmRegion& r : freeSpaces) total = SaturatingAdd(total, r.count);
    return total;
}

}  // namespace Fdisk
