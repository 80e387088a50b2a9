/*
 * Turns computers, disks and partitions of the model into text paths and finds the objects again
 * from such paths. Each builder extends the path of the level above and picks the first identity
 * the object offers, such as a name, signature or serial, before falling back to a position or
 * ordinal. The parsers go the same way: the partition parser calls the disk parser, which calls
 * the computer parser and gets from it the archive point that limits the disks searched. Builders
 * and parsers must agree on the forms and on how partitions are counted. The `uncertain` flag
 * reports that a match may not be the only one.
 */
#include "da_api/commands/object_paths.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "da_api/seams/archive_probes.h"
#include "da_api/state/da_fs_kinds.h"
#include "da_api/commands/path_text.h"
#include "da_api/state/virt_fs.h"
#include "engine/archive.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/partition_types.h"

namespace DaApi {
namespace {

using Engine::Computer;
using Engine::Disk;
using Engine::DiskList;
using Engine::Holder;
using Engine::HolderList;

// The levels are the component numbers given to GetPathComponent: computer first, then disk, then
// partition or volume.
constexpr size_t kComputerLevel = 1;
constexpr size_t kDiskLevel = 2;
constexpr size_t kPartitionLevel = 3;
// The length of both archive point ids and volume GUIDs; the parsers refuse an id of another
// length.
constexpr uint32_t kPathGuidBytes = 16;

// The key of a path matches a serial when it is as long, or when it is a
// 4-byte key and the serial longer, and its bytes begin the serial.
bool SerialMatches(const HexId& key, const HolderSerial& serial) {
    // Without this test a volume that has no serial could match an empty key, since comparing zero
    // bytes succeeds.
    if (serial.sizeBytes == 0) return false;
    // A 4-byte key fits an 8-byte serial that begins with the same bytes, but an 8-byte key does
    // not fit a 4-byte serial.
    if (key.sizeBytes != serial.sizeBytes && !(key.sizeBytes == 4 && serial.sizeBytes > 4)) return false;
    uint8_t keyBytes[16] = {};
    WordsToBlock(key.words, key.sizeBytes, keyBytes);
    return std::memcmp(keyBytes, serial.bytes, key.sizeBytes) == 0;
}

// BlockToWords here and WordsToBlock in SerialMatches must stay inverse to each other, or written
// serials would no longer be found.
void AppendSerialId(std::u16string& path, std::string_view name, const HolderSerial& serial) {
    uint32_t words[kMaxIdWords] = {};
    const size_t count = BlockToWords(serial.bytes, serial.sizeBytes, words);
    AppendHexId(path, name, words, count);
}

const Engine::EmulatedDisk* AsEmulatedDisk(const Disk* disk) {
    return dynamic_cast<const Engine::EmulatedDisk*>(disk);
}

// Disks that are neither an archive's nor plain read as 0, which BuildDiskPath takes as having no
// signature. `disk` must not be null.
uint32_t DiskNtSignature(const Disk* disk) {
    if (const Engine::ArchiveDisk* archiveDisk = AsArchiveDisk(disk)) return archiveDisk->GetSignature();
    return disk->IsPlainDisk() ? static_cast<const Engine::PlainDisk*>(disk)->ntSignature : 0;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so the result does not depend on the locale.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string EmulatedComputerName(const Computer* computer) {
    const auto* emulated = dynamic_cast<const Engine::EmulatedComputer*>(computer);
    // The empty string covers both a computer that is not emulated and one without a source;
    // BuildComputerPath then gives no path.
    if (!emulated || !emulated->GetSource()) return std::string();
    return emulated->GetSource()->SourceComputerName();
}

// The 1-based ordinal of `holder` among the partitions of its disk whose
// type lies in the same family as its own.
uint32_t TypeOrdinalOf(const Holder* holder) {
    // With partitions of families A, B, A in list order, the last one gets ordinal 2.
    // FindPartitionByTypeOrdinal counts in the same way, and both must change together.
    const uint8_t type = holder->GetType();
    uint32_t ordinal = 0;
    for (const Holder* h = holder->disk->holders.First(); h; h = HolderList::Next(h)) {
        if (!h->IsPartition() || !Engine::SameTypeFamily(h->GetType(), type)) continue;
        ++ordinal;
        if (h == holder) return ordinal;
    }
    // 0 means the holder was not met in its disk's list; the lookup by ordinal refuses this value.
    return 0;
}

void SetFlag(bool* flag, bool value) {
    // Callers that do not want the answer pass null.
    if (flag) *flag = value;
}

// ---- disk forms ----------------------------------------------------------

Disk* FindEasyVolDisk(Computer* computer, int32_t archivePoint) {
    // The first match is taken without a look for a second one.
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (DiskInArchivePoint(d, archivePoint) && d->IsEasyVolDisk()) return d;
    return nullptr;
}

Disk* FindEmulatedDisk(Computer* computer, int32_t archivePoint, std::string_view name, bool* uncertain) {
    Disk* found = nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        const auto* emulated = AsEmulatedDisk(d);
        if (!DiskInArchivePoint(d, archivePoint) || !emulated || !EqualIgnoringCase(emulated->Name(), name)) continue;
        // A second match only raises the flag. The first disk in list order is still returned, and
        // the caller decides whether that is good enough.
        if (found) {
            SetFlag(uncertain, true);
            break;
        }
        found = d;
    }
    return found;
}

Disk* FindSignedDisk(Computer* computer, int32_t archivePoint, uint32_t signature, bool* uncertain) {
    Disk* found = nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        // A wanted signature of 0 would match any disk whose signature reads 0, including disks of
        // kinds that have none.
        if (!DiskInArchivePoint(d, archivePoint) || DiskNtSignature(d) != signature) continue;
        if (found) {
            SetFlag(uncertain, true);
            break;
        }
        found = d;
    }
    return found;
}

// A disk is identified through the serial of any partition on it. Several matching partitions on
// one disk raise no doubt; a match on a second disk does, and the first disk is returned.
Disk* FindDiskBySerial(Computer* computer, int32_t archivePoint, const HexId& key, bool* uncertain) {
    Disk* found = nullptr;
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d)) {
        if (!DiskInArchivePoint(d, archivePoint)) continue;
        for (const Holder* h = d->holders.First(); h; h = HolderList::Next(h)) {
            if (!h->IsPartition() || !SerialMatches(key, GetHolderSerial(h))) continue;
            if (!found) {
                found = d;
            } else if (d != found) {
                SetFlag(uncertain, true);
                return found;
            }
        }
    }
    return found;
}

Disk* FindDiskAtPosition(Computer* computer, int32_t archivePoint, uint32_t position) {
    for (Disk* d = computer->disks.First(); d; d = DiskList::Next(d))
        if (DiskInArchivePoint(d, archivePoint) && d->GetPosition() == position) return d;
    return nullptr;
}

// ---- partition forms -----------------------------------------------------

Holder* FindPartitionBySerial(Disk* disk, const HexId& key, bool* uncertain) {
    Holder* found = nullptr;
    for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
        // Suppose two partitions share the serial, at starts 63 and 2048. A key with start 2048
        // returns the second as a certain match. A key with start 4096 returns the first, with the
        // flag raised.
        if (!h->IsPartition() || !SerialMatches(key, GetHolderSerial(h))) continue;
        // The start tells partitions with one serial apart (a copied volume).
        if (h->start == key.suffixValue) {
            // This clears doubt raised earlier in the loop and also doubt left by the disk lookup,
            // which shares the flag.
            SetFlag(uncertain, false);
            return h;
        }
        if (found)
            SetFlag(uncertain, true);
        else
            found = h;
    }
    return found;
}

Holder* FindPartitionByTypeOrdinal(Disk* disk, const TypeOrdinal& wanted) {
    // Ordinals begin at 1, so 0 names no partition.
    if (wanted.ordinal == 0) return nullptr;
    uint32_t seen = 0;
    for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
        if (!h->IsPartition() || !Engine::SameTypeFamily(h->GetType(), wanted.type)) continue;
        if (++seen == wanted.ordinal) return h;
    }
    return nullptr;
}

}  // namespace

HolderSerial GetHolderSerial(const Holder* holder) {
    HolderSerial serial;
    const VirtFs* block = get_virt_fs(holder);
    // Without a parameter block the serial keeps its default state, as nothing is known of the
    // file system.
    if (!block) return serial;
    serial.sizeBytes = serial_length(block->fsKind);
    static_assert(sizeof serial.bytes == sizeof block->serial);
    // The file system kind decides how many bytes count. The assertion above ties the two arrays
    // to one size, so a length that fits one fits the other.
    std::memcpy(serial.bytes, block->serial, serial.sizeBytes);
    return serial;
}

std::optional<std::u16string> BuildComputerPath(const Computer* computer, int32_t archivePoint) {
    std::u16string path;
    if (is_archive_computer(computer)) {
        // An archive computer is named by the id of the archive point, which
        // stays the same when the archive is opened again.
        uint8_t id[kPathGuidBytes];
        // Without an id there is no path at all, and the disk and partition builders pass that
        // result on.
        if (!ArchivePointId(computer, archivePoint, id)) return std::nullopt;
        uint32_t words[kMaxIdWords] = {};
        const size_t count = BlockToWords(id, sizeof id, words);
        path.push_back(u'\\');
        AppendHexId(path, "archpit", words, count);
        return path;
    }
    if (computer && computer->IsEmulated()) {
        const std::string name = EmulatedComputerName(computer);
        if (name.empty()) return std::nullopt;
        AppendNarrow(path, "\\comp_emu(");
        // ParseComputerPath undoes this escaping before it compares names, so both calls must stay
        // paired.
        AppendNarrow(path, EscapePathChars(name));
        path.push_back(u')');
        return path;
    }
    // A null computer is written as the local one too.
    AppendNarrow(path, "\\local");
    return path;
}

// The forms are tried in a fixed order: easy volume disk, emulated name, NT signature, serial of a
// partition, position. Changing the order would give the same disk another path than before.
std::optional<std::u16string> BuildDiskPath(const Disk* disk) {
    if (!disk) return std::nullopt;
    std::optional<std::u16string> path = BuildComputerPath(disk->GetComputer(), ArchivePointOfDisk(disk));
    if (!path) return std::nullopt;
    AppendNarrow(*path, "\\hd_");
    if (disk->IsEasyVolDisk()) {
        AppendNarrow(*path, "ev");
        return path;
    }
    // An emulated disk without a name falls through to the forms below.
    if (const auto* emulated = AsEmulatedDisk(disk); emulated && !emulated->Name().empty()) {
        AppendNarrow(*path, "emu(");
        AppendNarrow(*path, emulated->Name());
        path->push_back(u')');
        return path;
    }
    // Eight hexadecimal digits are written, so signature 0xABCD gives `sign(0000ABCD)`. A
    // signature of 0 falls through, as it would not tell disks apart.
    if (const uint32_t signature = DiskNtSignature(disk)) {
        char text[24];
        std::snprintf(text, sizeof text, "sign(%08lX)", static_cast<unsigned long>(signature));
        AppendNarrow(*path, text);
        return path;
    }
    for (const Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
        if (!h->IsPartition()) continue;
        // The first partition that has a serial stands for the disk; FindDiskBySerial accepts a
        // match on any of the disk's partitions.
        const HolderSerial serial = GetHolderSerial(h);
        if (serial.sizeBytes == 0) continue;
        AppendSerialId(*path, "partsn", serial);
        return path;
    }
    // The last resort: a position can pass to another disk, so ParseDiskPath reports matches by it
    // as uncertain.
    char text[24];
    std::snprintf(text, sizeof text, "num(%u)", unsigned(disk->GetPosition()));
    AppendNarrow(*path, text);
    return path;
}

std::optional<std::u16string> BuildPartitionPath(const Holder* holder) {
    if (!holder || !holder->IsPartition() || !holder->disk) return std::nullopt;
    std::optional<std::u16string> path = BuildDiskPath(holder->disk);
    if (!path) return std::nullopt;
    uint8_t guid[kPathGuidBytes];
    // A holder of the easy volume disk without a GUID falls through to the partition forms.
    if (holder->disk->IsEasyVolDisk() && holder->GetVolumeGuid(guid)) {
        uint32_t words[kMaxIdWords] = {};
        const size_t count = BlockToWords(guid, sizeof guid, words);
        AppendNarrow(*path, "\\vol_");
        AppendHexId(*path, "guid", words, count);
        return path;
    }
    AppendNarrow(*path, "\\part_");
    const HolderSerial serial = GetHolderSerial(holder);
    // The start is added because a copied volume can carry the same serial; FindPartitionBySerial
    // uses it to tell such partitions apart.
    if (serial.sizeBytes != 0) {
        AppendSerialId(*path, "sn", serial);
        char text[40];
        std::snprintf(text, sizeof text, "start(%" PRIu64 ")", uint64_t(holder->start));
        AppendNarrow(*path, text);
        return path;
    }
    char text[40];
    // The second partition in the family of type 0x07 becomes `type(07)num(2)`.
    std::snprintf(text, sizeof text, "type(%02X)num(%u)", unsigned(holder->GetType()), unsigned(TypeOrdinalOf(holder)));
    AppendNarrow(*path, text);
    return path;
}

Computer* ParseComputerPath(Computer* current, std::u16string_view path, int32_t* archivePoint, bool* more) {
    const std::optional<std::string> component = GetPathComponent(path, kComputerLevel, more);
    if (!component) return nullptr;
    // The current computer is kept if there is one, whatever its kind; the plain computer is used
    // only when none was given.
    if (*component == "local") return current ? current : Engine::GetPlainComputer();
    if (const std::optional<HexId> id = ParseHexIdComponent(*component, "archpit")) {
        // The archive point is looked for on the current computer; an id it
        // does not know leaves every disk of it a candidate.
        if (id->sizeBytes != kPathGuidBytes || !current) return nullptr;
        // On other computers the caller's value stays as it is, so callers must set it beforehand,
        // as ParseDiskPath does.
        if (archivePoint && is_archive_computer(current)) {
            uint8_t block[kPathGuidBytes] = {};
            WordsToBlock(id->words, id->sizeBytes, block);
            *archivePoint = kAllArchivePoints;
            *archivePoint = FindArchivePointIndex(current, block);
        }
        return current;
    }
    if (const std::optional<std::string_view> escaped = ParseNamedComponent(*component, "comp_emu")) {
        // Computer names must agree in case, unlike the names of emulated disks.
        const std::string name = UnescapePathChars(*escaped);
        for (Computer* c = Engine::NextComputer(nullptr); c; c = Engine::NextComputer(c))
            if (c->IsEmulated() && EmulatedComputerName(c) == name) return c;
    }
    return nullptr;
}

Disk* ParseDiskPath(Computer* current, std::u16string_view path, bool* more, bool* uncertain) {
    // Reset first, so that a return without a match does not leave an old answer in the flag.
    SetFlag(uncertain, false);
    int32_t archivePoint = kAllArchivePoints;
    // `more` is not passed here, because the caller wants to know about what follows the disk
    // component, not the computer.
    Computer* computer = ParseComputerPath(current, path, &archivePoint, nullptr);
    const std::optional<std::string> component = GetPathComponent(path, kDiskLevel, more);
    if (!computer || !component) return nullptr;
    if (*component == "hd_ev") return FindEasyVolDisk(computer, archivePoint);
    if (const std::optional<std::string_view> name = ScanEmulatedDiskName(*component))
        return FindEmulatedDisk(computer, archivePoint, *name, uncertain);
    if (const std::optional<uint32_t> signature = ScanDiskSignature(*component))
        return FindSignedDisk(computer, archivePoint, *signature, uncertain);
    if (const std::optional<HexId> key = ParseHexIdComponent(*component, "hd_partsn"))
        return FindDiskBySerial(computer, archivePoint, *key, uncertain);
    if (const std::optional<uint32_t> position = ScanDiskNumber(*component)) {
        // Positions change when disks come and go: never a certain match.
        SetFlag(uncertain, true);
        return FindDiskAtPosition(computer, archivePoint, *position);
    }
    return nullptr;
}

Holder* ParsePartitionPath(Computer* current, std::u16string_view path, bool* more, bool* uncertain) {
    // Doubt about the disk carries over to the partition, since both lookups use the same flag.
    Disk* disk = ParseDiskPath(current, path, nullptr, uncertain);
    // Read before the disk is tested, so `more` is handed on even when no disk was found.
    const std::optional<std::string> component = GetPathComponent(path, kPartitionLevel, more);
    if (!disk || !component) return nullptr;
    if (const std::optional<HexId> id = ParseHexIdComponent(*component, "vol_guid")) {
        // Must come before the conversion, whose target holds exactly 16 bytes.
        if (id->sizeBytes != kPathGuidBytes) return nullptr;
        uint8_t wanted[kPathGuidBytes] = {};
        WordsToBlock(id->words, id->sizeBytes, wanted);
        // Holders are not tested for being partitions here; having the wanted GUID is enough.
        for (Holder* h = disk->holders.First(); h; h = HolderList::Next(h)) {
            uint8_t guid[kPathGuidBytes];
            if (h->GetVolumeGuid(guid) && std::memcmp(guid, wanted, sizeof guid) == 0) return h;
        }
        return nullptr;
    }
    if (const std::optional<HexId> key = ParseHexIdComponent(*component, "part_sn", "start"))
        return FindPartitionBySerial(disk, *key, uncertain);
    // A match by ordinal leaves the flag as the disk lookup set it.
    if (const std::optional<TypeOrdinal> wanted = ScanTypeOrdinal(*component))
        return FindPartitionByTypeOrdinal(disk, *wanted);
    return nullptr;
}

}  // namespace DaApi
