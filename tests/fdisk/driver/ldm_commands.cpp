// ldm-scan: the dynamic-disk model as JSON, with the field names ldmtool's
// "show" commands use, so that a test can compare the two.
#include "ldm_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "fdisk/ldm/ldm_group.h"
#include "fdisk/ldm/ldm_layout.h"

using namespace Fdisk;

namespace {

std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", uint8_t(c));
            out += buf;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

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

const char* HealthName(uint32_t health) {
    switch (health) {
    case kLdmHealthHealthy: return "HEALTHY";
    case kLdmHealthFailedRedundancy: return "FAILED REDUNDANCY";
    case kLdmHealthFailed: return "FAILED";
    default: return "INVALID";
    }
}

std::string DeviceOf(const LdmDisk& disk, const std::vector<std::string>& images) {
    if (!disk.engineDisk) return "";
    const uint32_t id = disk.engineDisk->GetId();
    return id >= 1 && id <= images.size() ? images[id - 1] : "";
}

void PrintScan(LdmComputer& ldm, const std::vector<std::string>& images) {
    std::printf("{\n  \"groups\": [");
    const char* groupSep = "";
    for (auto it = ldm.groups.rbegin(); it != ldm.groups.rend(); ++it) {
        LdmDgAccess& g = **it;
        std::printf("%s\n    {\"name\": %s, \"guid\": %s, \"ordinal\": %u,\n     \"disks\": [", groupSep,
                    Quote(g.groupName).c_str(), Quote(g.groupGuid).c_str(), g.ordinal);
        groupSep = ",";
        const char* sep = "";
        for (const LdmDisk* d : g.disks) {
            std::printf("%s\n       {\"name\": %s, \"guid\": %s, \"present\": %s, \"state\": %s", sep,
                        Quote(d->name).c_str(), Quote(d->diskGuid).c_str(),
                        d->type == kLdmDiskMissing ? "false" : "true", Quote(StateName(d->type)).c_str());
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
            uint64_t chunk = 0;
            if (!r.children.empty() && (v->layout == kLdmVolStriped || v->layout == kLdmVolRaid5 ||
                                        v->layout == kLdmVolParityStripeSet || v->layout == kLdmVolRaid01))
                chunk = r.children.front()->plex.stripeSize;
            std::string guid;
            if (r.version >= 5) {
                // The volume GUID is stored in plain byte order.
                const uint8_t* b = r.volume.guid.data();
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
            sep = ",";
            const char* psep = "";
            for (const LdmRecord* plex : r.children)
                for (const LdmRecord* sd : plex->children) {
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

}  // namespace

int RunLdmCommand(Computer& computer, const std::string& command, const std::vector<std::string>& args,
                  const std::vector<std::string>& images) {
    if (command.compare(0, 4, "ldm-") != 0) return -1;
    LdmComputer ldm;
    ldm.lowerLayer = computer.GetManager().GetHeadLayer();
    Common::DropError(LdmStartInit(computer.GetDiskMap(), ldm));  // it always succeeds
    if (command == "ldm-scan" && args.empty()) {
        PrintScan(ldm, images);
        return 0;
    }
    std::fprintf(stderr, "unknown command or arguments\n");
    return 64;
}
