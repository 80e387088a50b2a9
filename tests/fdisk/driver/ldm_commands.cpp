// ldm-scan: the dynamic-disk model as JSON, with the field names ldmtool's
// "show" commands use, so that a test can compare the two.
#include "ldm_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "fdisk/ldm/ldm_driver.h"
#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"
#include "fdisk/ldm/ldm_simple_disk.h"
#include "fdisk/stage.h"
#include "fdisk/var_keys.h"

using namespace Fdisk;

namespace {

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // Adds just the backslash; the character itself follows at the end of the loop body.
        if (c == '"' || c == '\\') out += '\\';
        // The cast matters where char is signed: there a UTF-8 byte such as 0xC3 is negative and
        // would be taken for a control character.
        if (uint8_t(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", uint8_t(c));
            out += buf;
            // The escape replaces the control byte, which JSON does not allow raw inside a string.
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Words for the "type" field of the scan. They are output words, not the ones ldm-create reads:
// that command takes "raid5" where this gives "RAID5". An unlisted layout still gives a string, so
// callers can quote the result without a null test.
const char* TypeName(uint32_t layout) {
    switch (layout) {
    case kLdmVolSimple: return "simple";
    case kLdmVolSpanned: return "spanned";
    case kLdmVolStriped: return "striped";
    case kLdmVolMirrored: return "mirrored";
    case kLdmVolRaid5: return "RAID5";
    case kLdmVolParityStripeSet: return "parity-stripe-set";
    case kLdmVolRaid01: return "raid01";
    default: return "invalid";
    }
}

// Takes the disk's type field, which the scan prints under "state". A value outside the list gives
// "Unknown" rather than null.
const char* StateName(uint32_t type) {
    switch (type) {
    case kLdmDiskDynamic: return "Dynamic";
    case kLdmDiskForeign: return "Dynamic Foreign";
    case kLdmDiskMissing: return "Dynamic Missing";
    case kLdmDiskStalled: return "Dynamic Stalled";
    case kLdmDiskUnsupported: return "Unsupported";
    case kLdmDiskCorrupted: return "Corrupted";
    case kLdmDiskBasic: return "Basic";
    case kLdmDiskUninitialized: return "Uninitialized";
    default: return "Unknown";
    }
}

// Words for a volume's "state" in the scan, which comes from its health field and not from the
// disk states above.
const char* HealthName(uint32_t health) {
    switch (health) {
    case kLdmHealthHealthy: return "HEALTHY";
    case kLdmHealthFailedRedundancy: return "FAILED REDUNDANCY";
    case kLdmHealthFailed: return "FAILED";
    default: return "INVALID";
    }
}

// Finds the image path behind a member disk. Engine ids count from 1 in the order of the command
// line, so id 2 is images[1]. The result is empty for a disk with no engine disk and for an id
// beyond the images, as a placeholder can have.
std::string DeviceOf(const LdmDisk& disk, const std::vector<std::string>& images) {
    if (!disk.engineDisk) return "";
    const uint32_t id = disk.engineDisk->GetId();
    return id >= 1 && id <= images.size() ? images[id - 1] : "";
}

// Writes the whole model in one pass, group by group, without changing it. Every separator is
// printed in front of an item and starts out empty, so the first item gets none and no list ends
// with a comma.
void PrintScan(LdmComputer& ldm, const std::vector<std::string>& images) {
    std::printf("{\n  \"groups\": [");
    const char* groupSep = "";
    // Walks from the back of the list, because its last element is what the commands treat as the
    // first group; ldm-create takes groups.back() for the same reason.
    for (auto it = ldm.groups.rbegin(); it != ldm.groups.rend(); ++it) {
        LdmDgAccess& g = **it;
        std::printf("%s\n    {\"name\": %s, \"guid\": %s, \"ordinal\": %u, \"damaged\": %u,\n     \"disks\": [",
                    groupSep, Quote(g.groupName).c_str(), Quote(g.groupGuid).c_str(), g.ordinal, g.damagedRecords);
        groupSep = ",";
        const char* sep = "";
        for (const LdmDisk* d : g.disks) {
            std::printf("%s\n       {\"name\": %s, \"guid\": %s, \"present\": %s, \"state\": %s", sep,
                        Quote(d->name).c_str(), Quote(d->diskGuid).c_str(),
                        d->type == kLdmDiskMissing ? "false" : "true", Quote(StateName(d->type)).c_str());
            // A missing member is known from the group's records alone, so it is printed without a
            // device, areas or free space.
            if (d->type != kLdmDiskMissing)
                std::printf(", \"device\": %s, \"data-start\": %llu, \"data-size\": %llu, \"metadata-start\": %llu, "
                            "\"metadata-size\": %llu, \"free\": %llu",
                            Quote(DeviceOf(*d, images)).c_str(), (unsigned long long)d->publicStart,
                            (unsigned long long)d->publicLength, (unsigned long long)d->privateStart,
                            (unsigned long long)d->privateLength, (unsigned long long)d->GetTotalFreeSpace());
            std::printf("}");
            sep = ",";
        }
        std::printf("],\n     \"volumes\": [");
        sep = "";
        for (const LdmVolume* v : g.volumes) {
            const LdmRecord& r = *v->record;
            // Stays 0 for simple, spanned and mirrored volumes, which have no stripes.
            uint64_t chunk = 0;
            if (v->layout == kLdmVolStriped || v->layout == kLdmVolRaid5 || v->layout == kLdmVolParityStripeSet ||
                v->layout == kLdmVolRaid01)
                chunk = g.FirstPlexStripeSize(r);
            // Left empty for a volume record of a version below 5.
            std::string guid;
            if (r.version >= 5) {
                // The volume GUID is stored in plain byte order.
                const uint8_t* b = r.volume.guid.data();
                // The text takes 32 digits, 4 hyphens and the end mark, 37 bytes in all.
                char text[40];
                std::snprintf(text, sizeof text,
                              "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                              b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
                guid = text;
            }
            std::printf("%s\n       {\"name\": %s, \"guid\": %s, \"type\": %s, \"size\": %llu, \"chunk-size\": %llu, "
                        "\"hint\": %s, \"state\": %s, \"partitions\": [",
                        sep, Quote(v->name).c_str(), Quote(guid).c_str(), Quote(TypeName(v->layout)).c_str(),
                        (unsigned long long)v->size, (unsigned long long)chunk,
                        Quote(r.volume.ntMountName).c_str(), Quote(HealthName(v->health)).c_str());
            // Set for the next volume now; the partitions below have a separator of their own.
            sep = ",";
            const char* psep = "";
            // The tree of volume, plexes and sub-disks is flattened into one list of partitions.
            // The plex number printed with each entry is what tells the copies of a mirror apart.
            for (const LdmRecord* plex : r.children)
                for (const LdmRecord* sd : plex->children) {
                    // Null when the group has no disk for this record id; the partition is then
                    // printed with an empty disk name.
                    const LdmDisk* d = g.FindDiskByRid(sd->subdisk.diskRid);
                    std::printf("%s\n         {\"name\": %s, \"start\": %llu, \"size\": %llu, \"disk\": %s, "
                                "\"offset\": %llu, \"column\": %u, \"plex\": %u}",
                                psep, Quote(sd->name).c_str(), (unsigned long long)sd->subdisk.start,
                                (unsigned long long)sd->subdisk.size, Quote(d ? d->name : "").c_str(),
                                (unsigned long long)sd->subdisk.volumeOffset, sd->subdisk.plexIndex,
                                plex->GetPlexIndexFromName());
                    psep = ",";
                }
            std::printf("]}");
        }
        std::printf("]}");
    }
    std::printf("\n  ]\n}\n");
}

const char* Bool(bool b) { return b ? "true" : "false"; }

// What the group lookups answer for every group, disk, volume and plex of
// the model, as JSON: each find is asked for what the model holds and
// reports whether it found that; the values are for comparing with ldmtool.
// Last, every volume object is taken out of its group's list.
void PrintLookups(LdmComputer& ldm) {
    // The lookups run first, on the intact model, and the unlisting of a group's volumes follows
    // once its JSON for them is written. The model is not fit for further volume commands
    // afterwards, so the caller returns directly.
    std::printf("[");
    const char* groupSep = "";
    for (auto it = ldm.groups.rbegin(); it != ldm.groups.rend(); ++it) {
        LdmDgAccess& g = **it;
        std::string name;
        g.GetName(name);
        Common::Guid guid{};
        // The result is printed beside the GUID, so that a reader can tell a GUID that was read
        // from one that was not.
        const bool guidRead = g.GetGroupGuid(guid);
        // A scratch record that just receives the name the group would give its next disk; it is
        // not added to the group here.
        LdmRecord probe;
        g.NameDiskRecord(probe);
        std::printf("%s\n {\"name\": %s, \"guid\": %s, \"guid-read\": %s, \"next-disk-name\": %s,\n  \"disks\": [",
                    groupSep, Quote(name).c_str(), Quote(Common::GuidToString(guid)).c_str(), Bool(guidRead),
                    Quote(probe.name).c_str());
        groupSep = ",";
        const char* sep = "";
        for (LdmDisk* d : g.disks) {
            std::printf("%s{\"name\": %s, \"state\": %u}", sep, Quote(d->name).c_str(), d->GetState());
            sep = ", ";
        }
        std::printf("],\n  \"volumes\": [");
        sep = "";
        // Gathered from the records rather than from g.volumes, so the unlisting further down does
        // not disturb the list being walked.
        std::vector<LdmRecord*> volumeRecords;
        // The low four bits of the kind tell the record type, so the high bits are masked off
        // first: a kind of 0x53 is compared as 3.
        for (const auto& r : g.records)
            if ((r->kind & 0x0F) == kLdmRecordVolume) volumeRecords.push_back(r.get());
        for (LdmRecord* v : volumeRecords) {
            const std::array<uint8_t, 16>& vg = g.GetVolumeGuid(*v);
            char text[40];
            std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          vg[0], vg[1], vg[2], vg[3], vg[4], vg[5], vg[6], vg[7], vg[8], vg[9], vg[10], vg[11], vg[12],
                          vg[13], vg[14], vg[15]);
            // May be null; the "by-rid" answer tests for that before it compares the record.
            const LdmVolume* object = g.FindLdmVolumeByRid(v->rid);
            // Stays true for a volume with no sub-disks. Once one sub-disk leads to a different
            // volume it turns false, and the && skips the remaining lookups.
            bool ownsSubDisks = true;
            for (const LdmRecord* plex : v->children)
                for (const LdmRecord* sd : plex->children) ownsSubDisks = ownsSubDisks && g.VolumeOfSubDisk(*sd) == v;
            // The finds are compared by pointer, not by content: a lookup that returns another
            // record with the same GUID or id is reported as false.
            std::printf("%s\n   {\"name\": %s, \"guid\": %s, \"by-guid\": %s, \"by-object-id\": %s, \"by-rid\": %s, "
                        "\"redundant\": %s, \"stripe\": %llu, \"of-sub-disks\": %s, \"plexes\": [",
                        sep, Quote(v->name).c_str(), Quote(text).c_str(), Bool(g.FindVolumeByGuid(vg) == v),
                        Bool(g.FindVolumeByObjectId(v->objectId) == v), Bool(object && object->record == v),
                        Bool(g.IsRedundantVolume(*v)), (unsigned long long)g.FirstPlexStripeSize(*v),
                        Bool(ownsSubDisks));
            sep = ",";
            const char* psep = "";
            for (auto p = v->children.rbegin(); p != v->children.rend(); ++p) {
                // The number comes from the plex's own name and is then looked up again, so
                // "found" checks that the name and the index search agree.
                const uint32_t index = (*p)->GetPlexIndexFromName();
                std::printf("%s{\"index\": %u, \"found\": %s, \"columns\": %u, \"extent\": %llu}", psep, index,
                            Bool(g.FindPlexByIndex(*v, index) == *p), (*p)->plex.numColumns,
                            (unsigned long long)LdmDgAccess::PlexExtent(**p));
                psep = ", ";
            }
            std::printf("]}");
        }
        // True as well for a group without volumes, where there is nothing to take out.
        bool unlisted = true;
        for (LdmRecord* v : volumeRecords) {
            // Kept as a statement of its own, outside the && below, so that each volume is
            // unlisted even after an earlier one failed the check.
            g.UnlistLdmVolume(*v);
            unlisted = unlisted && !g.FindLdmVolumeByRid(v->rid);
        }
        // The count is taken after the unlisting, so 0 means that no volume object is left in the
        // group's list.
        std::printf("],\n  \"unlisted\": %s, \"volume-objects-left\": %zu}", Bool(unlisted), g.volumes.size());
    }
    std::printf("\n]\n");
}

// Reports an engine error on stdout and gives the exit code 2, which sets it apart from 3, used
// here for things not found or not possible, and from 64 for wrong usage. Just the outermost error
// is printed, not its causes.
int IoFailure(const Common::Error& e, const char* what) {
    std::printf("error %s code=0x%06X text=%s\n", what, e.GetCode(), Common::Utf16ToUtf8(e.GetText()).c_str());
    return 2;
}

// Looks through the volumes of all groups for an exact name. The first match wins, and null means
// there is none, which callers must test.
LdmVolume* FindVolume(LdmComputer& ldm, const std::string& name) {
    for (LdmVolume* v : ldm.volumes)
        if (v->name == name) return v;
    return nullptr;
}

// Any status other than the two named ones is shown as "failed".
const char* StatusName(uint32_t status) {
    return status == DM::kVolumeHealthy ? "healthy" : status == DM::kVolumeRedundancyLost ? "redundancy-lost" : "failed";
}

// Reads `count` sectors from `first` (the whole volume by default) into `path`.
int ReadVolume(DM::LdmSimpleDisk& disk, const std::string& path, uint64_t first, uint64_t count) {
    // Opening comes first and empties an existing file, so a failed read leaves a file with the
    // sectors read before the failure. The result is 0, 2 for an engine error, or 3 when the file
    // cannot be opened or written.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 3;
    // This is the end sector, not a length. With first 100 and count 50 it is 150; with count 0 on
    // a volume whose last sector is 999 it is 1000.
    const uint64_t total = count ? first + count : disk.GetLastSector() + 1;
    // One request's worth, 2048 sectors of 512 bytes or 1 MiB, whatever the size of the volume.
    std::vector<uint8_t> buffer(2048 * 512);
    int result = 0;
    for (uint64_t at = first; at < total && result == 0;) {
        // The last request is cut to what is left: 5000 sectors go as 2048, 2048 and 904.
        const uint64_t n = std::min<uint64_t>(2048, total - at);
        Common::Error e = disk.Io(kIoRead, at, buffer.data(), n);
        if (!e.IsEmpty()) {
            // The first sector of the request that failed; the bad one may lie up to 2047 sectors
            // further on.
            std::printf("at sector %llu\n", (unsigned long long)at);
            result = IoFailure(e, "read");
            // Leaves the loop rather than the function, so that the file is closed on this path
            // too.
            break;
        }
        // With an item size of 512, fwrite returns whole sectors, which compare directly with n. A
        // short write sets the result that ends the loop.
        if (std::fwrite(buffer.data(), 512, size_t(n), out) != n) result = 3;
        at += n;
    }
    std::fclose(out);
    return result;
}

// Writes the bytes of `path` (whole sectors) at `sector`.
int WriteVolume(DM::LdmSimpleDisk& disk, const std::string& path, uint64_t sector) {
    // The whole file is read into memory and its length checked before the first write, so an
    // unsuitable file changes nothing on the volume. An engine error part of the way leaves the
    // earlier requests written.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) return 3;
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) data.insert(data.end(), chunk, chunk + got);
    std::fclose(in);
    // A file of 1000 bytes leaves a rest of 488 and is refused. The caller answers 64 with its
    // usage message. An empty file passes and writes nothing.
    if (data.size() % 512) return 64;
    const uint64_t total = data.size() / 512;
    for (uint64_t at = 0; at < total;) {
        const uint64_t n = std::min<uint64_t>(2048, total - at);
        // `at` counts from the start of the file, so the target adds the start sector while the
        // data offset is `at` in bytes.
        Common::Error e = disk.Io(kIoWrite, sector + at, data.data() + at * 512, n);
        if (!e.IsEmpty()) return IoFailure(e, "write");
        at += n;
    }
    return 0;
}

// Copies plex `from` of a volume onto plex `to`, the whole volume: plexes
// are numbered 1, 2, ... in the order of the numbers in their names.
int CopyPlex(DM::LdmSimpleDisk& disk, uint64_t sectors, uint64_t from, uint64_t to) {
    // Both the builder and the I/O object are needed: the first lists the plexes, the second does
    // the copy. A volume lacking either is reported as taking no I/O.
    DM::PlextorBuilder* builder = disk.GetBuilder();
    if (!builder || !disk.GetPlextorIo()) {
        std::printf("error copy-plex: the volume takes no I/O\n");
        return 3;
    }
    // The keys may have gaps, which is why the arguments are positions and not ids: with plexes 2
    // and 5, number 1 is id 2 and number 2 is id 5.
    std::vector<uint32_t> ids;   // ascending: the order the plexes were built in
    for (const auto& item : builder->GetPlextor().Plexes()) ids.push_back(item.first);
    // Has to come before the subtraction below, where 0 would wrap around. A word that is no
    // number is parsed as 0 and so ends here as well.
    if (from < 1 || from > ids.size() || to < 1 || to > ids.size()) {
        std::printf("error copy-plex: the volume has %zu plexes\n", ids.size());
        return 3;
    }
    Common::Error e = disk.GetPlextorIo()->CopyPlex(ids[size_t(from - 1)], {ids[size_t(to - 1)]}, sectors);
    return e.IsEmpty() ? 0 : IoFailure(e, "copy-plex");
}

// Counts the stripes of a parity volume whose columns do not XOR to zero,
// reading the members directly.
int CheckParity(LdmVolume& volume) {
    // Relies on the XOR of all columns of a stripe, parity included, being zero: 0x0F, 0xF0 and
    // 0xFF give 0x00. The check therefore need not know which column holds the parity of a given
    // stripe.
    const LdmRecord& record = *volume.record;
    // Exactly one plex is expected, as the code below looks at the first child alone.
    if (record.children.size() != 1 || (volume.layout != kLdmVolRaid5 && volume.layout != kLdmVolParityStripeSet)) {
        std::printf("error parity: not a parity volume\n");
        return 3;
    }
    const LdmRecord& plex = *record.children.front();
    // Counted in sectors; the buffers below turn it into bytes.
    const uint64_t chunk = plex.plex.stripeSize;
    std::vector<std::pair<LdmDisk*, const LdmRecord*>> columns;
    // Starts at the maximum so that the first column sets it; the shortest column then bounds the
    // check.
    uint64_t rows = UINT64_MAX;
    for (const LdmRecord* sd : plex.children) {
        LdmDisk* d = volume.group->FindDiskByRid(sd->subdisk.diskRid);
        // All columns must be readable: with one absent, the XOR of the others is that column's
        // content and says nothing about the parity.
        if (!d || d->type != kLdmDiskDynamic) {
            std::printf("error parity: a column is missing\n");
            return 3;
        }
        columns.push_back({d, sd});
        rows = std::min(rows, sd->subdisk.size);
    }
    // A chunk of 0 would keep the loop below from ending, since stripe * 0 stays under rows. With
    // no columns, rows would still hold its starting maximum.
    if (chunk == 0 || columns.size() < 2) return 3;
    uint64_t bad = 0, stripes = 0;
    std::vector<uint8_t> sum(size_t(chunk) * 512), piece(size_t(chunk) * 512);
    for (uint64_t stripe = 0; stripe * chunk < rows; ++stripe) {
        // The last stripe may be short. With 1000 rows and a chunk of 128 there are 8 stripes, and
        // the last has 1000 - 896 = 104 sectors.
        const uint64_t n = std::min(rows - stripe * chunk, chunk);
        // Cleared for every stripe, or the remains of a bad one would spoil the count of those
        // after it.
        std::fill(sum.begin(), sum.end(), 0);
        for (auto& column : columns) {
            // A sector of the whole disk: the start of the data area, then the sub-disk's place in
            // it, then the row. With 63, 1000, stripe 2 and a chunk of 128 that is 63 + 1000 + 256
            // = 1319.
            const uint64_t at = column.first->publicStart + column.second->subdisk.start + stripe * chunk;
            if (!column.first->ReadSectors(at, piece.data(), n).IsEmpty()) return 3;
            for (size_t i = 0; i < n * 512; ++i) sum[i] ^= piece[i];
        }
        // Adds a truth value, so a stripe counts once however many of its bytes differ.
        bad += std::any_of(sum.begin(), sum.begin() + long(n * 512), [](uint8_t b) { return b != 0; });
        ++stripes;
    }
    // Bad stripes do not change the exit code: the check itself succeeded, and the caller has to
    // read the count.
    std::printf("stripes=%llu bad=%llu\n", (unsigned long long)stripes, (unsigned long long)bad);
    return 0;
}

// Space requests from words "DISK[:COUNT]" naming disk records of `group`.
bool ParseRequests(const LdmDgAccess& group, const std::vector<std::string>& words,
                   std::vector<LdmSpaceRequest>& requests) {
    // Appends one request per word, in the order of the words; the grow commands depend on this to
    // match plex numbers to requests by position. At an unknown name it prints the error and
    // returns false, with the requests made so far still in the vector.
    for (const std::string& word : words) {
        // Without a colon, find gives npos and substr takes the whole word. "Disk1:4096" splits
        // into the name "Disk1" and the count 4096.
        const std::string name = word.substr(0, word.find(':'));
        const LdmRecord* disk = group.FindRecordByName(name);
        if (!disk) {
            std::printf("error: no disk %s\n", name.c_str());
            return false;
        }
        LdmSpaceRequest q;
        q.diskRid = disk->rid;
        // A count left out keeps the request's initial value, which the callers may replace with a
        // length of their own.
        if (word.find(':') != std::string::npos) q.count = std::strtoull(word.substr(word.find(':') + 1).c_str(), nullptr, 0);
        requests.push_back(q);
    }
    return true;
}

// The changes of one volume, each stored at once: add-mirror
// DISK[:COUNT]... (a count left out: the plex's whole length on that
// disk), remove-mirror PLEX (its index), replace-column COLUMN DISK,
// reactivate (which brings marked plexes and columns in line first),
// shrink SIZE and grow SIZE DISK:COUNT[:PLEX]...
int ChangeVolume(const std::string& command, const std::vector<std::string>& args, LdmVolume& volume,
                     const DiskMap& disks) {
    // The way for a machine without a dynamic-disk driver. Each branch changes the group's model
    // in memory, and the common end stores the database. A result of -1 means the command is not
    // one of these changes, and the caller then tries the sector commands.
    LdmDgAccess& group = *volume.group;
    LdmRecord& record = *volume.record;
    Common::Error e;
    if (command == "ldm-add-mirror" && args.size() >= 2) {
        std::vector<LdmSpaceRequest> requests;
        if (!ParseRequests(group, std::vector<std::string>(args.begin() + 1, args.end()), requests)) return 3;
        // The new plex must be as long as the existing ones, so the first plex gives the count for
        // words that name none.
        const uint64_t length = record.children.empty() ? 0 : LdmDgAccess::PlexExtent(*record.children.front());
        for (LdmSpaceRequest& q : requests)
            if (q.count == 0) q.count = length;
        e = group.AddMirror(record, requests);
    } else if (command == "ldm-remove-mirror" && args.size() == 2) {
        LdmRecord* plex = group.FindPlexByIndex(record, uint32_t(std::strtoul(args[1].c_str(), nullptr, 0)));
        if (!plex) {
            std::printf("error: no plex %s\n", args[1].c_str());
            return 3;
        }
        e = group.RemoveMirror(record, *plex);
    } else if (command == "ldm-replace-column" && args.size() == 3) {
        const LdmRecord* disk = group.FindRecordByName(args[2]);
        if (!disk) {
            std::printf("error: no disk %s\n", args[2].c_str());
            return 3;
        }
        e = group.ReplaceRAID5Column(record, uint32_t(std::strtoul(args[1].c_str(), nullptr, 0)), disk->rid);
    } else if (command == "ldm-shrink" && args.size() == 2) {
        e = group.ShrinkVolume(record, std::strtoull(args[1].c_str(), nullptr, 0));
    } else if (command == "ldm-grow" && args.size() >= 3) {
        // DISK:COUNT[:PLEX], the plex counted from 0.
        std::vector<LdmSpaceRequest> requests;
        std::vector<std::string> words;
        // The arguments from 2 on are disk words, after the volume and the size. Each is cut at
        // its second colon, because ParseRequests knows no plex: "Disk1:4096:1" becomes
        // "Disk1:4096".
        for (size_t k = 2; k < args.size(); ++k) {
            // Without a first colon, npos + 1 wraps to 0; the search then starts over, finds
            // nothing and gives npos again, so the word stays whole.
            const size_t second = args[k].find(':', args[k].find(':') + 1);
            words.push_back(args[k].substr(0, second));
        }
        if (!ParseRequests(group, words, requests)) return 3;
        // A second pass adds the plex numbers. Argument k belongs to request k - 2, since
        // ParseRequests made one request per word.
        for (size_t k = 2; k < args.size(); ++k) {
            const size_t second = args[k].find(':', args[k].find(':') + 1);
            if (second != std::string::npos && args[k].find(':') != std::string::npos)
                requests[k - 2].plex = uint32_t(std::strtoul(args[k].substr(second + 1).c_str(), nullptr, 0));
        }
        e = group.GrowVolume(record, std::strtoull(args[1].c_str(), nullptr, 0), requests, false, false);
    } else if (command == "ldm-reactivate" && args.size() == 1) {
        // The group calls back to bring the volume's content in line. The disk map is captured by
        // reference and has to stay alive until the call returns, which it does as the caller's
        // own object.
        e = group.ReactivateVolume(record, [&disks](LdmVolume& v) { return SynchronizeLdmVolume(v, disks); });
    } else {
        return -1;
    }
    // Stored only when the change succeeded, so after a refused change this function writes no
    // database.
    if (e.IsEmpty()) e = group.StoreDatabase();
    // Skips the "ldm-" prefix, which RunLdmCommand has already checked: "ldm-shrink" is reported
    // as "shrink".
    if (!e.IsEmpty()) return IoFailure(e, command.c_str() + 4);
    std::printf("changed\n");
    return 0;
}

// The same change as the dynamic-disk driver's portion change, stored for
// real: the volume by its portion, disks by their engine ids.
int ChangeThroughDriver(PSLdmDriver& driver, const std::string& command, const std::vector<std::string>& args,
                        LdmVolume& volume) {
    // Each branch fills the bag with the keys of one kind of change, and a single ChangePortion
    // call at the end carries it out. The commands and exit codes match those of ChangeVolume,
    // with ldm-hint in addition. A result of -1 means that no branch matched and the driver was
    // not called.
    LdmDgAccess& group = *volume.group;
    VarContainer bag;
    // The record's object id is also the key of the volume in the driver's portions.
    bag.Put(Keys::kChangedPortion, static_cast<unsigned long>(volume.record->objectId));
    bag.Put(Keys::kRealOperation, true);
    // Parses words as ChangeVolume does, then turns each record id into the engine's disk id,
    // which is what the driver's requests carry. `fallback` is the count for words without one. It
    // returns false when a word names no disk.
    auto requests = [&group](std::vector<std::string> words, uint64_t fallback, LdmOpRequests& out) {
        std::vector<LdmSpaceRequest> parsed;
        if (!ParseRequests(group, words, parsed)) return false;
        for (const LdmSpaceRequest& q : parsed) {
            LdmOpRequest r;
            const LdmDisk* d = group.FindDiskByRid(q.diskRid);
            // A disk the group has no object for is passed as key 0; engine ids of the images
            // start at 1.
            r.diskKey = d ? d->GetDiskId() : 0;
            r.count = q.count ? q.count : fallback;
            r.plex = q.plex;
            out.push_back(r);
        }
        return true;
    };
    LdmOpRequests list;
    if (command == "ldm-add-mirror" && args.size() >= 2) {
        const uint64_t length = volume.record->children.empty() ? 0 : LdmDgAccess::PlexExtent(*volume.record->children.front());
        if (!requests(std::vector<std::string>(args.begin() + 1, args.end()), length, list)) return 3;
        bag.Put(Keys::kAddMirror, true);
        bag.Put(Keys::kOpRequest, list);
    } else if (command == "ldm-remove-mirror" && args.size() == 2) {
        bag.Put(Keys::kRemoveMirror, true);
        bag.Put(Keys::kPlexIndex, std::strtoul(args[1].c_str(), nullptr, 0));
    } else if (command == "ldm-replace-column" && args.size() == 3) {
        // The column's size is not given by the user, so a plain disk name goes out with count 0.
        if (!requests({args[2]}, 0, list)) return 3;
        bag.Put(Keys::kReplaceColumn, true);
        bag.Put(Keys::kStripeIndex, std::strtoul(args[1].c_str(), nullptr, 0));
        bag.Put(Keys::kOpRequest, list);
    } else if (command == "ldm-reactivate" && args.size() == 1) {
        bag.Put(Keys::kReactivateVolume, true);
    } else if (command == "ldm-shrink" && args.size() == 2) {
        // Shrink and grow use the same key, and the driver sees only the new size; RunLdmCommand
        // has already checked that it lies on the right side of the present one.
        bag.Put(Keys::kVolumeSize, uint64_t(std::strtoull(args[1].c_str(), nullptr, 0)));
    } else if (command == "ldm-hint" && args.size() == 2) {
        bag.Put(Keys::kDriveHint, args[1]);
        // The present size goes along with the hint, so the change asks for no resize.
        bag.Put(Keys::kVolumeSize, uint64_t(volume.size));
    } else if (command == "ldm-grow" && args.size() >= 3) {
        // DISK:COUNT[:PLEX], the plex counted from 0.
        std::vector<std::string> words;
        std::vector<uint32_t> plexes;
        // Splits each word into the part ParseRequests understands and the plex number, kept in
        // two vectors of equal length. "Disk1:4096:1" gives "Disk1:4096" and 1.
        for (size_t k = 2; k < args.size(); ++k) {
            const size_t first = args[k].find(':');
            // The test keeps npos from being used as a start position when the word has no colon
            // at all.
            const size_t second = first == std::string::npos ? first : args[k].find(':', first + 1);
            words.push_back(args[k].substr(0, second));
            plexes.push_back(second == std::string::npos ? 0 : uint32_t(std::strtoul(args[k].substr(second + 1).c_str(), nullptr, 0)));
        }
        if (!requests(words, 0, list)) return 3;
        // The parsed requests know nothing of the plex, so it is filled in by position; the list
        // has one entry per word.
        for (size_t k = 0; k < list.size(); ++k) list[k].plex = plexes[k];
        bag.Put(Keys::kVolumeSize, uint64_t(std::strtoull(args[1].c_str(), nullptr, 0)));
        bag.Put(Keys::kOpRequest, list);
        bag.Put(Keys::kModifyVolumeType, false);
    } else {
        return -1;
    }
    Common::Error e = driver.ChangePortion(bag);
    if (!e.IsEmpty()) return IoFailure(e, command.c_str() + 4);
    std::printf("changed\n");
    return 0;
}

}  // namespace

// Runs one "ldm-" command and returns the exit code, or -1 for any other command, which tells main
// to try its own. The commands for the whole model or for a disk come first and return by
// themselves. Everything after them takes a volume name as its first argument and is tried in turn
// as a parity check, a change and a sector command.
int RunLdmCommand(Computer& computer, const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& images) {
    if (command.compare(0, 4, "ldm-") != 0) return -1;
    if (command == "ldm-root-group" && args.empty()) {
        // What the machine's queries answer: its first own group.
        std::printf("%s %s\n", Common::GuidToString(GetDiskGroupGuid(computer)).c_str(),
                    GetDiskGroupName(computer).c_str());
        return 0;
    }
    // Handed to LdmModelOf below, which may return a reference to it, so it has to live as long as
    // the function.
    LdmComputer own;
    PSLdmDriver* ldmDriver = nullptr;
    // Stays null when none of the head drivers handles dynamic disks. The commands below then work
    // on the model directly and store the database themselves.
    for (const auto& item : computer.GetFactory().GetHeadDrivers())
        if (auto* driver = dynamic_cast<PSLdmDriver*>(item.second.get())) ldmDriver = driver;
    if (command == "ldm-clone-read" && args.size() == 2) {
        // A copy of the driver reads on after the driver itself forgot
        // every disk: the copy's model and placeholders are its own.
        if (!ldmDriver) return 3;
        // The copy has to be made before the next step, which empties the driver by giving it no
        // disks; the other way round there would be no volumes left to copy.
        std::unique_ptr<PSDriver> copy = ldmDriver->Clone();
        auto* clone = static_cast<PSLdmDriver*>(copy.get());
        Common::DropError(ldmDriver->ProcessRawDisks(DiskMap(), Layer()));  // it always succeeds
        LdmVolume* volume = FindVolume(clone->GetLdmComputer(), args[0]);
        if (!volume) return 3;
        // Portions are keyed by the object id of the volume's record, not by its record id.
        auto found = clone->GetPortions().find(volume->record->objectId);
        if (found == clone->GetPortions().end()) return 3;
        auto* disk = dynamic_cast<DM::LdmSimpleDisk*>(found->second.GetLocation().GetDisk());
        if (!disk) return 3;
        // Compares the ids of the two drivers; it is printed ahead of the read, so the line
        // appears even if the read fails.
        std::printf("clone id=%s\n", clone->GetId() != ldmDriver->GetId() ? "new" : "same");
        // Start 0 and count 0 read the whole volume.
        return ReadVolume(*disk, args[1], 0, 0);
    }
    LdmComputer& ldm = LdmModelOf(computer, own);
    if (command == "ldm-scan" && args.empty()) {
        PrintScan(ldm, images);
        return 0;
    }
    if (command == "ldm-lookups" && args.empty()) {
        // Empties the groups' volume lists, so nothing may use the model after it.
        PrintLookups(ldm);
        return 0;
    }
    if (command == "ldm-store" && args.empty()) {
        // Every group's database written back as it was read.
        for (auto g = ldm.groups.rbegin(); g != ldm.groups.rend(); ++g) {
            LdmDgAccess& group = **g;
            // Taken before the store, so that the line names the disk that was primary going in,
            // on success and on failure alike.
            const std::string primary = group.primary ? DeviceOf(*group.primary, images) : "";
            Common::Error e = group.StoreDatabase();
            // Stops at the first group that fails; the groups before it stay stored.
            if (!e.IsEmpty()) {
                std::printf("primary=%s\n", primary.c_str());
                return IoFailure(e, "store");
            }
            std::printf("stored %s primary=%s\n", group.groupName.c_str(), primary.c_str());
        }
        return 0;
    }
    if (command == "ldm-create" && args.size() >= 3) {
        // TYPE SIZE DISK[:COUNT]... [--stripe N] [--mirrors N] [--hint X] [--auto STRATEGY]
        // [--retain [--active]], on the first group.
        static const std::pair<const char*, uint32_t> kTypes[] = {
            {"simple", kLdmVolSimple}, {"spanned", kLdmVolSpanned}, {"striped", kLdmVolStriped},
            {"mirrored", kLdmVolMirrored}, {"raid5", kLdmVolRaid5}, {"parity-stripe-set", kLdmVolParityStripeSet},
            {"raid01", kLdmVolRaid01}};
        // A number is accepted in place of a name. A name gives 0 here and is then replaced from
        // the table.
        uint32_t type = uint32_t(std::strtoul(args[0].c_str(), nullptr, 0));
        for (const auto& t : kTypes)
            if (args[0] == t.first) type = t.second;
        const uint64_t size = std::strtoull(args[1].c_str(), nullptr, 0);
        uint64_t stripe = 128;
        uint32_t mirrors = 1;
        std::string hint;
        // A factory set in here is the mark that --retain was given.
        LdmRetain retain;
        bool automatic = false;
        uint32_t strategy = 4;
        LdmDgAccess* group = ldm.groups.empty() ? nullptr : ldm.groups.back();
        if (!group) return 3;
        std::vector<std::string> diskWords;
        // An option that needs a value but stands last matches no option branch and ends among the
        // disk words, where ParseRequests reports it as an unknown disk.
        for (size_t k = 2; k < args.size(); ++k) {
            if (args[k] == "--stripe" && k + 1 < args.size()) stripe = std::strtoull(args[++k].c_str(), nullptr, 0);
            else if (args[k] == "--mirrors" && k + 1 < args.size())
                mirrors = uint32_t(std::strtoul(args[++k].c_str(), nullptr, 0));
            else if (args[k] == "--hint" && k + 1 < args.size()) hint = args[++k];
            else if (args[k] == "--auto" && k + 1 < args.size()) {
                automatic = true;
                strategy = uint32_t(std::strtoul(args[++k].c_str(), nullptr, 0));
            } else if (args[k] == "--retain") retain.factory = &computer.GetFactory();
            else if (args[k] == "--active") retain.active = true;
            else diskWords.push_back(args[k]);
        }
        std::vector<LdmSpaceRequest> requests;
        if (!ParseRequests(*group, diskWords, requests)) return 3;
        if (automatic) {
            // The group chooses the disks: the words name none.
            Common::Error e = group->AutoSpaceRequests(type, size, mirrors, stripe, strategy, requests);
            if (!e.IsEmpty()) return IoFailure(e, "create");
        }
        // Requests the group chose by itself go through the direct path below even when there is a
        // driver.
        if (ldmDriver && !automatic) {
            // The driver's portion creation, for real.
            VarContainer bag;
            bag.Put(Keys::kRealOperation, true);
            bag.Put(Keys::kVolumeType, LdmVolType(type));
            bag.Put(Keys::kVolumeSize, uint64_t(size));
            bag.Put(Keys::kNumberOfMirrors, static_cast<unsigned long>(mirrors));
            bag.Put(Keys::kStripeSize, static_cast<unsigned long>(stripe));
            bag.Put(Keys::kType, 0ul);
            LdmOpRequests list;
            for (const LdmSpaceRequest& q : requests) {
                LdmOpRequest r;
                const LdmDisk* d = group->FindDiskByRid(q.diskRid);
                r.diskKey = d ? d->GetDiskId() : 0;
                r.count = q.count;
                list.push_back(r);
            }
            bag.Put(Keys::kOpRequest, list);
            bag.Put(Keys::kDriveHint, hint);
            // On this path --active counts only together with --retain, as both keys are put here.
            if (retain.factory) {
                bag.Put(Keys::kRetainingVolume, true);
                bag.Put(Keys::kPSDriverFactory, retain.factory);
                bag.Put(Keys::kActiveBootStatus, retain.active);
            }
            // Receives the id of the new portion. As that is the volume's object id, the loop
            // below can find the record, and with it the name, in whichever group holds it.
            uint32_t id = 0;
            Common::Error e = ldmDriver->CreatePortion(bag, id);
            if (!e.IsEmpty()) return IoFailure(e, "create");
            for (const LdmDgAccess* g : ldm.groups)
                if (const LdmRecord* made = g->FindVolumeByObjectId(id)) std::printf("created %s\n", made->name.c_str());
            return 0;
        }
        LdmRecord* made = nullptr;
        // `made` is set by the group and is used only while the error is empty. The hint is put in
        // before StoreDatabase, so that one store writes it with the volume.
        Common::Error e = group->CreateVolume(type, size, mirrors, stripe, requests, 0, &made, &retain);
        if (e.IsEmpty() && !hint.empty()) LdmDgAccess::SetDriveHint(*made, &hint);
        if (e.IsEmpty()) e = group->StoreDatabase();
        if (!e.IsEmpty()) return IoFailure(e, "create");
        std::printf("created %s\n", made->name.c_str());
        return 0;
    }
    // Removal shares the path of ldm-basic, through ClearScheme, and differs by the cleanup key
    // put into the bag.
    const bool removal = command == "ldm-remove-disk";
    if ((command == "ldm-convert" || command == "ldm-basic" || removal) && args.size() == 1) {
        // Through the dynamic-disk driver's conversions: the disk numbered by
        // the argument joins the first group (a new one when there is none),
        // or leaves its group (ldm-remove-disk: taken out of every volume
        // and of the group's records as a disk that departed).  Without dynamic disks the factory holds no
        // such driver; one is made over the layers below the head.
        uint32_t diskId = uint32_t(std::strtoul(args[0].c_str(), nullptr, 0));
        // Hides the model of the same name outside. It stands in this block, not inside the if,
        // because `driver` may point to it until the command ends.
        PSLdmDriver own;
        PSLdmDriver* driver = ldmDriver;
        if (!driver) {
            Common::DropError(own.ProcessRawDisks(computer.GetDiskMap(), ldm.lowerLayer));   // it always succeeds
            driver = &own;
        }
        // A disk record's name names a member, an absent one too.
        for (const LdmDisk* d : driver->GetLdmComputer().disks)
            if (!d->name.empty() && d->name == args[0]) diskId = d->GetDiskId();
        // Also finds a disk that is not dynamic yet, which is what ldm-convert needs, as long as
        // the model lists it.
        LdmDisk* disk = driver->GetLdmComputer().FindDiskByEngineId(diskId);
        if (!disk) {
            std::printf("error: no disk %s\n", args[0].c_str());
            return 3;
        }
        DiskMap one;
        // The map stays empty for a member with no engine disk.
        if (disk->engineDisk) one[diskId] = disk->engineDisk;
        Layer portions;
        // A disk to be converted still has its partitions in the layer below; one that leaves its
        // group has its volumes among the driver's own portions.
        for (const auto& item : command == "ldm-convert" ? driver->GetLdmComputer().lowerLayer : driver->GetPortions()) {
            LdmLowerLayerVisitor v(item.second);
            // 0 for a portion that is neither an MBR nor a GPT partition; such a one can belong to
            // the disk through its extents alone.
            const uint32_t on = v.mbr ? v.mbr->diskId : v.gpt ? v.gpt->diskId : 0;
            bool ours = on == diskId;
            // A volume counts as the disk's if any extent lies there, so one striped over disks 1
            // and 2 is passed along for either of them.
            if (auto* location = dynamic_cast<LdmLocation*>(&item.second.GetLocation()))
                for (const auto& extent : location->extents) ours = ours || extent.second.diskId == diskId;
            if (ours) portions.emplace(item.first, item.second);
        }
        VarContainer bag;
        bag.Put(Keys::kRealOperation, true);
        if (removal) bag.Put(Keys::kRemoveCleanup, true);
        Common::Error e = command != "ldm-convert" ? driver->ClearScheme(&computer.GetFactory(), one, portions, bag)
                                                 : driver->ConvertDisk(&computer.GetFactory(), one, portions, bag);
        if (!e.IsEmpty()) return IoFailure(e, command.c_str() + 4);
        // The name is read after the change, so a disk that has just joined is shown with the name
        // it has by then.
        std::printf("%s %s\n", removal ? "removed" : "converted", disk->name.c_str());
        return 0;
    }
    if (command == "ldm-delete" && args.size() == 1) {
        LdmVolume* gone = FindVolume(ldm, args[0]);
        if (!gone) {
            std::printf("error: no volume %s\n", args[0].c_str());
            return 3;
        }
        Common::Error e;
        // The driver takes the volume by its portion id; without one, the record is deleted from
        // the group and the database stored here.
        if (ldmDriver) {
            VarContainer bag;
            bag.Put(Keys::kPortionID, static_cast<unsigned long>(gone->record->objectId));
            bag.Put(Keys::kRealOperation, true);
            e = ldmDriver->DeletePortion(bag);
        } else {
            LdmDgAccess& group = *gone->group;
            group.DeleteVolume(*gone->record);
            e = group.StoreDatabase();
        }
        if (!e.IsEmpty()) return IoFailure(e, "delete");
        std::printf("deleted\n");
        return 0;
    }
    if (command == "ldm-free" && args.empty()) {
        for (auto g = ldm.groups.rbegin(); g != ldm.groups.rend(); ++g)
            for (const LdmDisk* d : (*g)->disks) {
                // Regions are listed for members that are present and healthy as dynamic disks;
                // missing, foreign and other states are passed over.
                if (d->type != kLdmDiskDynamic) continue;
                for (const LdmRegion& r : d->freeSpaces)
                    std::printf("%s start=%llu size=%llu\n", d->name.c_str(), (unsigned long long)r.start,
                                (unsigned long long)r.count);
            }
        return 0;
    }
    // Absent members are the driver's placeholders, which refuse all I/O.
    DiskMap disks = computer.GetDiskMap();
    // Adds the placeholders to a local copy of the machine's map, so that the description of a
    // volume finds an entry for an absent member as well.
    for (const LdmDisk* d : ldm.disks)
        if (d->type == kLdmDiskMissing && d->engineDisk) disks[d->GetDiskId()] = d->engineDisk;
    // From here on the first argument is a volume name. An unknown command with an unknown name
    // therefore reports the missing volume, not the usage.
    LdmVolume* volume = args.empty() ? nullptr : FindVolume(ldm, args[0]);
    if (!volume) {
        std::printf("error: no volume %s\n", args.empty() ? "" : args[0].c_str());
        return 3;
    }
    if (command == "ldm-parity" && args.size() == 1) return CheckParity(*volume);
    // A grow never shrinks and a shrink never grows: the driver's change
    // takes a new size whichever side of the volume's it lies on.
    if ((command == "ldm-grow" || command == "ldm-shrink") && args.size() >= 2) {
        const bool grow = command == "ldm-grow";
        const uint64_t size = std::strtoull(args[1].c_str(), nullptr, 0);
        // The present size is refused both ways: for a volume of 2048 sectors, a grow needs at
        // least 2049 and a shrink at most 2047.
        if (grow ? size <= volume->size : size >= volume->size) {
            std::printf("error %s: %llu sectors is not %s the volume's %llu\n", command.c_str() + 4,
                        (unsigned long long)size, grow ? "above" : "below", (unsigned long long)volume->size);
            return 3;
        }
    }
    const int changed = ldmDriver ? ChangeThroughDriver(*ldmDriver, command, args, *volume)
                                  : ChangeVolume(command, args, *volume, disks);
    // -1 says the command is no change and goes on to the sector commands; any other value is the
    // final exit code, failures included.
    if (changed != -1) return changed;
    // The volume's sectors through the driver's own volume disk, as the
    // engine reaches them (it records members that miss a write); without
    // the driver, through one made here.
    std::unique_ptr<DM::LdmSimpleDisk> made;
    DM::LdmSimpleDisk* disk = nullptr;
    if (ldmDriver) {
        auto found = ldmDriver->GetPortions().find(volume->record->objectId);
        if (found != ldmDriver->GetPortions().end())
            disk = dynamic_cast<DM::LdmSimpleDisk*>(found->second.GetLocation().GetDisk());
    }
    // Reached without a driver, and also when the driver has no such portion or its disk is of
    // another class.
    if (!disk) {
        // `made` owns the disk and `disk` merely points to it, so both kinds of disk are used
        // alike below.
        made = std::make_unique<DM::LdmSimpleDisk>(DescribeLdmVolume(*volume, disks));
        disk = made.get();
    }
    // Stands for a command or argument count that no branch takes. WriteVolume returns the same
    // value for a file that is not whole sectors, so that case ends in the same message.
    int result = 64;
    // Arguments 2 and 3 are the start and the count: 100 and 50 read sectors 100 to 149. With both
    // left out, two zeros mean the whole volume.
    if (command == "ldm-read" && (args.size() == 2 || args.size() == 4))
        result = ReadVolume(*disk, args[1], args.size() == 4 ? std::strtoull(args[2].c_str(), nullptr, 0) : 0,
                            args.size() == 4 ? std::strtoull(args[3].c_str(), nullptr, 0) : 0);
    else if (command == "ldm-write" && (args.size() == 2 || args.size() == 3))
        result = WriteVolume(*disk, args[1], args.size() == 3 ? std::strtoull(args[2].c_str(), nullptr, 0) : 0);
    else if (command == "ldm-copy-plex" && args.size() == 3)
        result = CopyPlex(*disk, volume->size, std::strtoull(args[1].c_str(), nullptr, 0),
                          std::strtoull(args[2].c_str(), nullptr, 0));
    if (result == 64) {
        std::fprintf(stderr, "unknown command or arguments\n");
        return 64;
    }
    // Asked after the I/O, so it shows redundancy lost during the command, and printed for a
    // failed command too. It goes to stderr to keep stdout for the results.
    if (disk->GetPlextorIo()) std::fprintf(stderr, "volume status %s\n", StatusName(disk->GetPlextorIo()->GetStatus()));
    return result;
    std::fprintf(stderr, "unknown command or arguments\n");
    return 64;
}
