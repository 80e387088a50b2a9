/*
 * Reads the drive and volume records of a Windows installation and uses them to express partitions
 * and paths in that installation's own terms. Load fills one list of name and data pairs, and the
 * const lookups walk that list in its stored order. Two records belong together when their data is
 * byte for byte equal, so a drive letter leads to its volume name and back through the data.
 * PartitionPath starts from a partition and builds or looks up that data; TranslatePath starts
 * from a path, splits off the volume root and swaps it. An index equal to the list's size means
 * that nothing was found.
 */
#include "loader/mounted_devices.h"

#include <memory>

#include "common/layout.h"
#include "common/log_text.h"
#include "file/file_object.h"
#include "os_inspection/names.h"
#include "os_inspection/trace.h"

namespace LoaderActivator {

namespace {

constexpr uint32_t kMountedDevicesLogCode = 0x39;

// The record is compared as raw bytes with registry data, so it must have no padding. A plain
// aligned 64-bit offset would usually move to byte 8 and make the record 16 bytes long; the two
// assertions below stop such a change at build time.
struct BasicPartitionId {
    Common::Layout::Le32 signature;
    Common::Layout::Le64 offset;
};
static_assert(sizeof(BasicPartitionId) == 12, "NT signature and byte offset");
static_assert(offsetof(BasicPartitionId, offset) == 4, "the offset follows the signature");

void LogMountedDevices(const char* text) { Common::LogTextA(Common::kLogDebug, kMountedDevicesLogCode, 0, text); }

bool IsDrive(const std::u16string& name) {
    char letter = 0;
    return qzv::parse_dos_device_name(name, letter);
}

bool IsVolume(const std::u16string& name) {
    qzv::Guid16 guid{};
    return qzv::parse_volume_guid_name(name, guid);
}

}  // namespace

// Signature 0x12345678 and offset 1048576 (0x100000) give 78 56 34 12 00 00 10 00 00 00 00 00. The
// result holds zero bytes, so it must be handled with its length and not as a C string.
std::string BasicPartitionData(uint32_t nt_signature, uint64_t byte_offset) {
    std::string data(sizeof(BasicPartitionId), '\0');
    BasicPartitionId id{};
    id.signature = nt_signature;
    id.offset = byte_offset;
    Common::Layout::MutableByteView(reinterpret_cast<uint8_t*>(&data[0]), data.size()).Write(0, id);
    return data;
}

// The list is emptied first, so entries from Add or an earlier Load are gone even when this call
// fails.
bool MountedDevicesList::Load(Fdisk::RegKey& system) {
    entries_.clear();
    std::unique_ptr<Fdisk::RegKey> key = system.OpenKey(u"MountedDevices");
    if (!key) {
        qzv_trace_printf("MountedDevices key not opened");
        return false;
    }
    std::unique_ptr<Fdisk::RegKey::ValueIterator> values = key->GetValues();
    if (!values) {
        qzv_trace_printf("MountedDevices key corrupted");
        return false;
    }
    for (; values->IsValid(); values->Next()) {
        std::unique_ptr<Fdisk::RegValue> value = values->Current();
        if (!value) continue;
        const Fdisk::NamedVars::Var content = value->Get(false);
        // Only binary data identifies a partition; text values are someone else's.
        if (content.Name() != "BNR") continue;
        const std::vector<char> bytes = content.GetVectorChar();
        // The range constructor keeps zero bytes, which the 12-byte records usually contain.
        entries_.push_back({value->GetName(), std::string(bytes.begin(), bytes.end())});
    }
    // A key that opens but holds no binary value counts as a failure too, so success means at
    // least one entry.
    if (entries_.empty()) {
        qzv_trace_printf("MountedDevices key is empty");
        return false;
    }
    return true;
}

size_t MountedDevicesList::FindByName(const std::u16string& name) const {
    for (size_t i = 0; i < entries_.size(); ++i)
        if (qzv::equal_nocase(entries_[i].name, name)) return i;
    return entries_.size();
}

// Take entry 0 a volume, 1 a drive and 2 a volume, with equal data. kAny and kVolume stop at 0;
// kDrive notes 0, goes on and stops at 1. Without entry 1, kDrive would answer 2, the last volume
// seen. Entries whose name is neither form are passed over even if their data matches, and a start
// beyond the end answers the list's size.
size_t MountedDevicesList::FindByData(const std::string& data, size_t start, MountedPathKind kind) const {
    size_t found = entries_.size();
    for (size_t i = start; i < entries_.size(); ++i) {
        if (entries_[i].data != data) continue;
        if (IsDrive(entries_[i].name)) {
            found = i;
            if (kind != MountedPathKind::kVolume) break;
        } else if (IsVolume(entries_[i].name)) {
            found = i;
            if (kind != MountedPathKind::kDrive) break;
        }
    }
    return found;
}

// With kVolume the drive root is kept as a fallback while a volume name is sought. A drive entry
// with "DMIO:ID:" data then answers the volume root, while one with the 12 basic bytes still
// answers "X:\".
std::u16string EntryPath(const MountedDevice& entry, MountedPathKind kind) {
    std::u16string result;
    char letter = 0;
    if (qzv::parse_dos_device_name(entry.name, letter)) {
        result = qzv::make_drive_root(letter);
        if (kind != MountedPathKind::kVolume) return result;
    }
    qzv::Guid16 guid{};
    if (qzv::parse_volume_guid_name(entry.name, guid) || qzv::parse_dmio_id(entry.data, guid))
        result = qzv::make_win32_volume_name(guid);
    return result;
}

std::u16string MountedDevicesList::PartitionPath(const qzv::partition_info& partition, MountedPathKind kind) const {
    std::unique_ptr<qzv::disk_info> disk = partition.GetDisk();
    if (!disk) return std::u16string();
    size_t found = entries_.size();
    switch (disk->GetSchemeType()) {
    case 0:
        // The start is counted in sectors but the registry records bytes: start 2048 with 512-byte
        // sectors is looked up as offset 1048576.
        found = FindByData(BasicPartitionData(disk->GetSignature(), partition.GetStart() * disk->GetSectorSize()), 0,
                           kind);
        if (found == entries_.size()) LogMountedDevices("Not found mounted device by nt signature and offset");
        break;
    case 0x42:
    case 0xEE: {
        const qzv::Guid16 guid = partition.GetGuid();
        // The volume's own record is preferred as the source of the data, because a drive letter
        // of the same volume carries equal bytes. Without that record the data is built from the
        // GUID, which can still match a drive entry.
        const size_t named = FindByName(qzv::make_volume_guid_name(guid));
        const std::string data = named < entries_.size() ? entries_[named].data : qzv::make_dmio_id(guid);
        found = FindByData(data, 0, kind);
        if (found == entries_.size()) {
            LogMountedDevices("Not found mounted device by LDM(GPT) volume guid");
            // The GUID alone is enough to form a volume root, so this case answers one even when a
            // drive was asked for. The basic case has no such substitute and ends empty.
            return qzv::make_win32_volume_name(guid);
        }
        break;
    }
    default:
        LogMountedDevices("Not supported partition scheme type detected");
        break;
    }
    return found < entries_.size() ? EntryPath(entries_[found], kind) : std::u16string();
}

std::u16string MountedDevicesList::TranslatePath(const qzv::computer_info& computer, i_dir& folder,
                                                 const std::u16string& path, bool running,
                                                 MountedPathKind kind) const {
    // The folder holding the last component, its volume's root and its own
    // path below that root.
    const char16_t* rest = path.c_str();
    std::unique_ptr<i_dir> holder(folder.open_parent_dir(&rest));
    if (!holder) {
        Common::DropError(folder.take_error());   // an untranslatable path answers empty
        return std::u16string();
    }
    const std::u16string last = rest ? rest : u"";
    std::u16string root, below;
    if (!qzv::split_at_volume_root(*holder, root, below).IsEmpty()) return std::u16string();
    const char16_t separator = u'\\';
    // Another installation may give the same partition a different letter, so the root seen here
    // is not reused: the partition is found first and then named from the list. A miss on this
    // branch answers an empty string.
    if (!running) {
        std::unique_ptr<qzv::partition_info> partition = computer.FindPartitionOfFile(holder.get());
        if (!partition) return std::u16string();
        const std::u16string translated_root = PartitionPath(*partition, kind);
        if (translated_root.empty()) return std::u16string();
        return qzv::join_path(translated_root, below, last, separator);
    }
    // For the running system the path is already valid as it stands, so it becomes the answer
    // whenever a later lookup finds nothing better.
    const std::u16string result = qzv::join_path(root, below, last, separator);
    std::u16string lookup;
    char letter = 0;
    qzv::Guid16 guid{};
    // A root already in the preferred form is returned at once. Otherwise it becomes a value name
    // whose data leads to the other form: "C:\" with kVolume looks up "\DosDevices\C:" and then a
    // volume entry with equal data. kAny also takes the lookup, so its root may change form.
    if (qzv::parse_drive_path(root, letter)) {
        if (kind == MountedPathKind::kDrive) return result;
        lookup = qzv::make_dos_device_name(letter);
    } else if (root.size() >= 48 && qzv::parse_win32_volume_name(root, guid)) {
        if (kind == MountedPathKind::kVolume) return result;
        lookup = qzv::make_volume_guid_name(guid);
    }
    // A root that is neither a drive nor a volume name has no record to look up and stays
    // unchanged.
    if (lookup.empty()) return result;
    const size_t named = FindByName(lookup);
    if (named == entries_.size()) return result;
    const size_t found = FindByData(entries_[named].data, 0, kind);
    if (found == entries_.size()) return result;
    const std::u16string translated_root = EntryPath(entries_[found], kind);
    return translated_root.empty() ? result : qzv::join_path(translated_root, below, last, separator);
}

}  // namespace LoaderActivator
