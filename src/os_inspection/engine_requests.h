// The engine-backed objects' requests to the command interface, and the few
// answers about the current selection that they take from the engine's
// object model directly (the engine disk object, the extents of an easy
// volume, its GUID, whether an entry is primary, the disk group's GUID and
// name), which the command interface does not offer as queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/seams/inspection_seam.h"

namespace Engine {
class Disk;
class Holder;
}  // namespace Engine

namespace qzv {

// Codes of the command interface used here (commands and queries share
// their numbers).
enum engine_code : int32_t {
    kCodeActive = 2,
    kCodeIsArchive = 6,
    kCodeLocal = 7,
    kCodeEasyVolumeDisk = 18,
    kCodeNextHolder = 21,
    kCodeArchivePoint = 45,
    kCodeComputer = 48,
    kCodeEmulated = 50,
    kCodeDisk = 61,
    kCodeBiosNumber = 63,
    kCodeDiskNumber = 64,
    kCodeFindFolder = 70,
    kCodeFindInterior = 71,
    kCodeHolder = 73,
    kCodeId = 74,
    kCodeLetter = 77,
    kCodePop = 87,
    kCodePush = 88,
    kCodeDiskPath = 96,
    kCodePartitionPath = 97,
    kCodeType = 100,
    kCodeStart = 114,
    kCodeBlock = 116,
    kCodeBootSectors = 118,
    kCodeFats = 119,
    kCodeFileSystem = 120,
    kCodeRootEntries = 135,
    kCodeSize = 136,
    kCodeNextDisk = 161,
    kCodeDiskOrigin = 162,
    kCodeError = 163,
    kCodePartitionOrigin = 177,
    kCodeSortLetters = 182,
    kCodeSortNumbers = 185,
    kCodePath = 189,
    kCodeRecordingOff = 190,
    kCodeDiskArchivePoint = 228,
    kCodeHasBiosNumber = 237,
    kCodeDeviceKind = 239,
    kCodeDeviceNumber1 = 240,
    kCodeDeviceNumber2 = 241,
    kCodeDeviceNumber3 = 242,
    kCodeSignature = 251,
    kCodeLastSector = 255,
    kCodeSchemeType = 259,
    kCodeFat = 263,
    kCodeCylinders = 304,
    kCodeHeads = 306,
    kCodeSectors = 307,
    kCodeNumber = 313,
    kCodeGroupGuid = 324,
    kCodeGroupName = 325,
    kCodeSectorSize = 330,
    kCodeSerial = 331,
    kCodeCallerFlag = 352,
};

inline uint64_t ask(int32_t code) { return DaApi::DaApiQuery(code); }
inline void send(int32_t code, uint64_t argument) { DaApi::DaApiCommand64(code, argument); }

// One extent of a volume: the disk's id, its first sector and its count.
struct engine_extent {
    uint64_t disk = 0;
    uint64_t first = 0;
    uint64_t count = 0;
};

// The engine partition object of the selection (query 73); null when none.
Engine::Holder* current_holder();
// The engine disk object of the current disk; null when none.
Engine::Disk* current_disk_object();
// The extents of the selected partition: of an easy volume its extent
// array, of a basic partition its own range.
std::vector<engine_extent> current_extents();
// The selected easy volume's GUID; all zero for none.
Guid16 current_volume_guid();
// The selected partition's entry lies in its disk's primary table.
bool current_is_primary();
// The first parameter GUID of the current computer's disk group and its
// name; zero and empty when it has none.
Guid16 current_group_guid();
std::string current_group_name();

}  // namespace qzv
