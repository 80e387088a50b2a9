/*
 * Adapts the registry of a Windows installation to a changed disk layout. RepairInstallation makes
 * sure both hives can be read, marks the boot as clean, then opens, changes and commits the system
 * hive and after it the software hive. Within the system hive, RepairSystemHive handles the volume
 * instances, the dynamic disk group and MountedDevices, in that order. Where an entry names an old
 * partition, its name or record is parsed into an identity, the partition is found on the old
 * layout, MapToNew finds it on the new one, and an entry for that place is written.
 */
#include "os_inspection/registry_repair.h"

#include <cstdio>
#include <type_traits>
#include <vector>

#include "config/registry/raw_reg_key.h"
#include "file/file_object.h"
#include "os_inspection/live_hives.h"
#include "os_inspection/names.h"
#include "os_inspection/offline_registry.h"
#include "os_inspection/volume_records.h"

namespace qzv {

// The same text, braces included, forms the class key's path and the "Driver" references made by
// create_volume_class_instance, so both must go on using this one constant.
const char16_t kVolumeClassGuid[] = u"{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

namespace {

// A damaged hive may claim more sub-keys or values than any real key has;
// walks stop here.
constexpr size_t kMaxListed = 65536;
// Depth counts from 0 at the key first copied. A key at depth 64 still has its values copied, but
// not its sub-keys, which bounds the recursion.
constexpr int kMaxCopyDepth = 64;
// Windows counts a boot as clean when these bytes of "bootstat.dat" are set.
constexpr uint64_t kBootStatusOffset = 10;
const char kBootStatusClean[2] = {1, 1};

const char16_t kVolumeInstances[] = u"Enum\\STORAGE\\Volume";
const char16_t kDiskGroup[] = u"Services\\dmio\\Boot Info\\Primary Disk Group";

std::u16string VolumeClassKeyPath() { return std::u16string(u"Control\\Class\\") + kVolumeClassGuid; }

// Returns the names as a finished list, so that callers can add sub-keys without an iterator open
// on the same key. `walked` tells a key that could not be listed (false) from one that has no
// sub-keys (true with an empty list).
std::vector<std::u16string> SubkeyNames(Fdisk::RegKey& key, bool& walked) {
    std::vector<std::u16string> names;
    std::unique_ptr<Fdisk::RegKey::KeyIterator> it = key.GetKeys();
    walked = it != nullptr;
    for (; it && it->IsValid() && names.size() < kMaxListed; it->Next()) {
        std::unique_ptr<Fdisk::RegKey> sub = it->GetKey();
        if (sub) names.push_back(sub->GetName());
    }
    return names;
}

std::vector<std::u16string> ValueNames(Fdisk::RegKey& key) {
    std::vector<std::u16string> names;
    std::unique_ptr<Fdisk::RegKey::ValueIterator> it = key.GetValues();
    for (; it && it->IsValid() && names.size() < kMaxListed; it->Next()) {
        std::unique_ptr<Fdisk::RegValue> value = it->GetValue();
        if (value) names.push_back(value->GetName());
    }
    return names;
}

// Finding a value object is not enough: the name of its content is the value's type text, and an
// empty one counts as no value.
bool ValueExists(Fdisk::RegKey& key, const std::u16string& name) {
    std::unique_ptr<Fdisk::RegValue> value = key.FindValue(name);
    return value && !value->Get(false).Name().empty();
}

// Merges rather than replaces: values of the same name are overwritten, while values and sub-keys
// that only the destination has stay. An item that cannot be read or made is skipped and the copy
// goes on.
void CopyKey(Fdisk::RegKey& source, Fdisk::RegKey& destination, bool recursive, int depth) {
    std::unique_ptr<Fdisk::RegKey::ValueIterator> values = source.GetValues();
    for (size_t n = 0; values && values->IsValid() && n < kMaxListed; values->Next(), ++n) {
        std::unique_ptr<Fdisk::RegValue> value = values->GetValue();
        if (!value) continue;
        std::unique_ptr<Fdisk::RegValue> copy = destination.GetValue(value->GetName());
        if (copy) copy->Set(value->Get(false));
    }
    if (!recursive || depth >= kMaxCopyDepth) return;
    bool walked = false;
    for (const std::u16string& name : SubkeyNames(source, walked)) {
        std::unique_ptr<Fdisk::RegKey> from = source.OpenKey(name);
        if (!from) continue;
        std::unique_ptr<Fdisk::RegKey> to = destination.CreateKey(name, 0);
        if (to) CopyKey(*from, *to, true, depth + 1);
    }
}

// Copies the sub-key `from` of `parent` to its sub-key `to` (made when
// missing); nothing when `from` does not exist.
void CopyKeyByName(Fdisk::RegKey& parent, const std::u16string& from, const std::u16string& to, bool recursive) {
    std::unique_ptr<Fdisk::RegKey> source = parent.OpenKey(from);
    if (!source) return;
    std::unique_ptr<Fdisk::RegKey> destination = parent.CreateKey(to, 0);
    if (!destination) return;
    copy_registry_key(*source, *destination, recursive);
}

// "0000" to "9999" and longer runs of digits; false for any other name.
bool ParseClassNumber(const std::u16string& name, uint16_t& number) {
    // Nine digits stay below 1,000,000,000, so the sum in `value` cannot overflow 32 bits.
    if (name.empty() || name.size() > 9) return false;
    uint32_t value = 0;
    for (char16_t c : name) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + uint32_t(c - u'0');
    }
    number = uint16_t(value);
    return true;
}

// The volume instances key and the volume class key of one control set.
struct volume_keys {
    // Only references: RepairSystemHive owns both keys and keeps them open for as long as this
    // pair is used.
    Fdisk::RegKey& volumes;
    Fdisk::RegKey& classes;
};

// The instance `to` as a copy of `from` with a class instance of its own.
void CloneVolumeInstance(const volume_keys& keys, const std::u16string& from, const std::u16string& to) {
    // The class instance comes first, so that without one no volume instance is made that would
    // still point at the driver entry of `from`.
    const std::u16string reference = create_volume_class_instance(keys.classes);
    if (reference.empty()) return;
    CopyKeyByName(keys.volumes, from, to, false);
    std::unique_ptr<Fdisk::RegKey> instance = keys.volumes.OpenKey(to);
    // The copied "Driver" value still names the class instance of `from`, so it is redirected to
    // the new one. An instance that had no such value does not get one.
    if (instance && ValueExists(*instance, u"Driver"))
        Common::DropError(write_string_value(*instance, u"", u"Driver", reference, kValueString));   // traced
}

// The new disk of a partition found on the new layout, when the inspection
// can count on it (512-byte sectors).
std::unique_ptr<disk_info> UsableDisk(const partition_info& partition) {
    std::unique_ptr<disk_info> disk = partition.GetDisk();
    if (disk && !check_sector_size(*disk).IsEmpty()) return nullptr;   // logged once per disk
    return disk;
}

// The gate through which the repairs reach the new layout. A partition on a disk with another
// sector size is refused on either side, because starts and sizes would not be comparable. One
// whose disk is unknown is let through, so callers that need the disk must test for it themselves.
std::unique_ptr<partition_info> MapToNew(const installation_repair& in, const partition_info& old_partition) {
    std::unique_ptr<disk_info> old_disk = old_partition.GetDisk();
    if (old_disk && !check_sector_size(*old_disk).IsEmpty()) return nullptr;
    std::unique_ptr<partition_info> mapped =
        map_partition_to_layout(*in.newComputer, old_partition, in.mapping, in.partition, in.disk);
    if (mapped && mapped->GetDisk() && !UsableDisk(*mapped)) return nullptr;
    return mapped;
}

// ---- volume instances ----------------------------------------------------------

std::u16string RenamedDynamicInstance(const installation_repair& in, const std::string& name) {
    Guid16 guid{};
    if (!parse_dynamic_volume_instance(name, guid)) return std::u16string();
    std::unique_ptr<partition_info> old_partition = in.oldComputer->FindPartitionByGuid(guid);
    if (!old_partition) return std::u16string();
    std::unique_ptr<partition_info> mapped = MapToNew(in, *old_partition);
    // A volume restored onto a basic partition has no dynamic name (an
    // all-zero GUID would name no volume); its basic instance is added with
    // the missing ones.
    if (!mapped || mapped->GetGuid() == Guid16{}) return std::u16string();
    return widen(make_dynamic_volume_instance(mapped->GetGuid()));
}

std::u16string RenamedBasicInstance(const installation_repair& in, const std::string& name) {
    basic_volume_instance fields;
    if (!parse_basic_volume_instance(name, fields)) return std::u16string();
    std::unique_ptr<disk_info> old_disk = in.oldComputer->FindDiskBySignature(fields.signature, in.oldPit);
    if (!old_disk) return std::u16string();
    std::unique_ptr<partition_info> old_partition = old_disk->FindPartitionByStart(fields.startSector);
    // The start alone does not prove identity: a name that records another size belongs to a
    // partition that the old layout no longer had, and is left alone.
    if (!old_partition || old_partition->GetSize() != fields.sectorCount) return std::u16string();
    std::unique_ptr<partition_info> mapped = MapToNew(in, *old_partition);
    if (!mapped) return std::u16string();
    std::unique_ptr<disk_info> new_disk = mapped->GetDisk();
    // A basic instance is identified by disk signature, start and size, so a disk without a
    // signature cannot be named.
    if (!new_disk || new_disk->GetSignature() == 0) return std::u16string();
    basic_volume_instance renamed{new_disk->GetSignature(), mapped->GetStart(), mapped->GetSize()};
    return widen(replace_basic_volume_instance(name, renamed));
}

// Despite the name, the old instances stay: each changed one gets a clone under its new name.
// Names that parse neither as dynamic nor as basic come back empty and are skipped.
void RenameVolumeInstances(const installation_repair& in, const volume_keys& keys) {
    bool walked = false;
    // Every name is read before the first instance is made.
    const std::vector<std::u16string> names = SubkeyNames(keys.volumes, walked);
    for (const std::u16string& name : names) {
        const std::string bytes = narrow(name);
        Guid16 unused{};
        const std::u16string renamed = parse_dynamic_volume_instance(bytes, unused)
                                           ? RenamedDynamicInstance(in, bytes)
                                           : RenamedBasicInstance(in, bytes);
        // An unchanged name must be skipped, since cloning it would copy the key onto itself and
        // use up a class instance for nothing.
        if (!renamed.empty() && renamed != name) CloneVolumeInstance(keys, name, renamed);
    }
}

// Gives each partition on a usable, signed disk of the new layout a basic instance if it has none.
// It runs after RenameVolumeInstances, so the clones made there are already in the list and are
// not made twice.
void AddMissingBasicInstances(const installation_repair& in, const volume_keys& keys) {
    bool walked = false;
    std::vector<std::u16string> names = SubkeyNames(keys.volumes, walked);
    // A new instance is cloned from an existing one; with none there is nothing to take the values
    // from.
    if (names.empty()) return;
    const std::u16string template_name = names.front();
    const std::string template_bytes = narrow(template_name);
    std::unique_ptr<disk_iterator> disks = in.newComputer->CreateDiskIterator();
    for (; disks && disks->IsValid(); disks->Next()) {
        std::unique_ptr<disk_info> disk = disks->Get();
        if (!disk || disk->GetSignature() == 0) continue;
        if (!check_sector_size(*disk).IsEmpty()) continue;   // logged once per disk
        std::unique_ptr<partition_iterator> partitions = disk->CreatePartitionIterator();
        for (; partitions && partitions->IsValid(); partitions->Next()) {
            std::unique_ptr<partition_info> partition = partitions->Get();
            if (!partition) continue;
            const basic_volume_instance fields{disk->GetSignature(), partition->GetStart(), partition->GetSize()};
            const std::u16string name = widen(replace_basic_volume_instance(template_bytes, fields));
            bool present = false;
            // Registry key names do not distinguish case, so an instance that differs only in case
            // is the same key.
            for (const std::u16string& existing : names)
                if (equal_narrow_nocase(existing, name)) present = true;
            if (present) continue;
            CloneVolumeInstance(keys, template_name, name);
            // Keeps the list in step with the key, so a later partition that yields the same name
            // is not cloned again.
            names.push_back(name);
        }
    }
}

// ---- the dynamic disk group ---------------------------------------------------------

std::u16string LowerGuidText(const Guid16& guid) {
    std::u16string text = guid_text(guid);
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return text;
}

void RepairDiskGroup(const installation_repair& in, Fdisk::RegKey& control_set) {
    const Guid16 group = in.newComputer->GetParameterGuid();
    const std::string group_name = in.newComputer->GetParameterText();
    // Without a dynamic disk group on the new layout the hive's entry is left as it is, and the
    // key is not created.
    if (group == Guid16{} || group_name.empty()) return;
    std::unique_ptr<Fdisk::RegKey> key = control_set.CreateKey(kDiskGroup, 0);
    if (!key) return;
    for (const auto& entry : {std::make_pair(u"ID", LowerGuidText(group)), std::make_pair(u"Name", widen(group_name))}) {
        std::unique_ptr<Fdisk::RegValue> value = key->GetValue(entry.first);
        if (value) value->Set(Fdisk::NamedVars::Var(value_type_text(kValueString), entry.second));
    }
    // `in.partition` must not be null here; RepairInstallation checks it before the hive is
    // opened. An all-zero GUID means the system lies on a basic partition, and the driver's start
    // is left alone.
    if (in.partition->GetGuid() == Guid16{}) return;
    // The system lies on a dynamic volume: its boot driver starts with the
    // kernel.
    std::unique_ptr<Fdisk::RegKey> boot_driver = control_set.OpenKey(u"Services\\dmboot");
    if (boot_driver && ValueExists(*boot_driver, u"Start")) {
        std::unique_ptr<Fdisk::RegValue> start = boot_driver->GetValue(u"Start");
        start->Set(Fdisk::NamedVars::Var(value_type_text(kValueDword), 0ul));
    }
}

}  // namespace

// ---- MountedDevices ---------------------------------------------------------------------

// One MountedDevices value: finds the partition its record names on the old
// layout and rewrites the record for a partition of the new layout.
class DosDeviceKeyProcessor {
public:
    virtual ~DosDeviceKeyProcessor() = default;
    virtual std::unique_ptr<partition_info> FindOldPartition(const computer_info& old_computer,
                                                             const pit_identifier* old_pit) const = 0;
    // True when the record changed and was written.
    virtual bool Update(const partition_info& partition) = 0;
};

// `Record` serves only as a tag that selects the basic or the dynamic form; the data itself is
// held in a mounted_device_record for both. An object is built either from a parsed record, to
// find the old partition, or fresh, to write the record of the new one.
template <class Record>
class IoDosDeviceProcessor : public DosDeviceKeyProcessor {
    static constexpr bool kBasic = std::is_same<Record, reg_mounted_device_struct>::value;

public:
    // A fresh record (all zero; the dynamic one with its prefix).
    IoDosDeviceProcessor(Fdisk::RegValue& value, std::string current) : value_(value), current_(std::move(current)) {
        record_.form = kBasic ? mounted_device_form::kBasic : mounted_device_form::kDynamic;
    }
    IoDosDeviceProcessor(Fdisk::RegValue& value, std::string current, const mounted_device_record& record)
        : IoDosDeviceProcessor(value, std::move(current)) {
        record_ = record;
    }

    std::unique_ptr<partition_info> FindOldPartition(const computer_info& old_computer,
                                                     const pit_identifier* old_pit) const override {
        // A dynamic record names its volume by GUID alone, so `old_pit` matters only in the search
        // by disk signature.
        if (!kBasic) return old_computer.FindPartitionByGuid(record_.volume);
        std::unique_ptr<disk_info> disk = old_computer.FindDiskBySignature(record_.signature, old_pit);
        // The record holds a byte offset while the layout counts sectors: with 512-byte sectors,
        // 1048576 becomes sector 2048. Update does the reverse.
        return disk ? disk->FindPartitionByStart(record_.byteOffset / kInspectionSectorSize) : nullptr;
    }

    bool Update(const partition_info& partition) override {
        mounted_device_record fresh;
        fresh.form = record_.form;
        if (kBasic) {
            std::unique_ptr<disk_info> disk = partition.GetDisk();
            if (!disk) return false;
            record_.signature = disk->GetSignature();
            record_.byteOffset = partition.GetStart() * kInspectionSectorSize;
        } else {
            record_.volume = partition.GetGuid();
        }
        // `fresh` holds the default fields. A record that still equals it, such as a dynamic one
        // with an all-zero GUID, would name no volume and is not written.
        if (record_.signature == fresh.signature && record_.byteOffset == fresh.byteOffset &&
            record_.volume == fresh.volume)
            return false;
        const std::string bytes = make_mounted_device(record_);
        // An unchanged record is not rewritten: the hive stays byte for byte.
        if (bytes == current_) return false;
        return value_.Set(Fdisk::NamedVars::Var(value_type_text(kValueBinary), std::vector<char>(bytes.begin(), bytes.end())));
    }

private:
    // A reference, so the value must outlive the processor. `current_` holds the bytes read from
    // it, against which Update detects an unchanged record.
    Fdisk::RegValue& value_;
    std::string current_;
    mounted_device_record record_;
};

namespace {

// Null for a record that is neither basic nor dynamic; the caller then leaves that value
// untouched.
std::unique_ptr<DosDeviceKeyProcessor> MakeProcessor(Fdisk::RegValue& value, const std::string& data) {
    const mounted_device_record record = parse_mounted_device(Common::Layout::ByteView(data.data(), data.size()));
    switch (record.form) {
        case mounted_device_form::kBasic:
            return std::make_unique<IoDosDeviceProcessor<reg_mounted_device_struct>>(value, data, record);
        case mounted_device_form::kDynamic:
            return std::make_unique<IoDosDeviceProcessor<reg_mounted_dynamic_device_struct>>(value, data, record);
        case mounted_device_form::kOther:
            break;
    }
    return nullptr;
}

void RepairMountedDevices(const installation_repair& in, Fdisk::RegKey& system) {
    std::unique_ptr<Fdisk::RegKey> devices = system.OpenKey(u"MountedDevices");
    if (!devices) return;
    // The names are listed in full before the first value is rewritten, so no iterator is open on
    // the key while it changes.
    for (const std::u16string& name : ValueNames(*devices)) {
        std::unique_ptr<Fdisk::RegValue> value = devices->GetValue(name);
        if (!value) continue;
        const Fdisk::NamedVars::Var content = value->Get(false);
        if (content.Name() != value_type_text(kValueBinary)) continue;
        const std::vector<char> raw = content.GetVectorChar();
        const std::string data(raw.begin(), raw.end());
        std::unique_ptr<DosDeviceKeyProcessor> processor = MakeProcessor(*value, data);
        if (!processor) continue;
        std::unique_ptr<partition_info> old_partition = processor->FindOldPartition(*in.oldComputer, in.oldPit);
        if (!old_partition) continue;
        std::unique_ptr<partition_info> mapped = MapToNew(in, *old_partition);
        if (!mapped) continue;
        std::unique_ptr<DosDeviceKeyProcessor> fresh;
        // The form follows the new partition, not the old record: a dynamic volume restored onto a
        // basic partition gets a basic record, and the other way round. Both get the old bytes, so
        // an identical result is not written.
        if (mapped->GetGuid() == Guid16{})
            fresh = std::make_unique<IoDosDeviceProcessor<reg_mounted_device_struct>>(*value, data);
        else
            fresh = std::make_unique<IoDosDeviceProcessor<reg_mounted_dynamic_device_struct>>(*value, data);
        fresh->Update(*mapped);
    }
}

// ---- the installation ------------------------------------------------------------------

// Opens `path` ("WINDOWS" or "a\\b") below `folder`, one name at a time;
// null for an empty path.
std::unique_ptr<rio_dir> OpenFolderPath(rio_dir& folder, const std::u16string& path) {
    rio_dir* current = &folder;
    std::unique_ptr<rio_dir> owned;
    size_t begin = 0;
    // For "SYSTEM32\\CONFIG" the rounds take characters 0 to 7 and then 9 to 14, and `begin` ends
    // at 16, past the size of 15. Empty parts, as from a doubled or trailing backslash, are
    // skipped.
    while (begin <= path.size()) {
        size_t end = path.find(u'\\', begin);
        if (end == std::u16string::npos) end = path.size();
        const std::u16string name = path.substr(begin, end - begin);
        if (!name.empty()) {
            std::unique_ptr<rio_dir> next(current->open_dir(name.c_str()));
            if (!next || next->failed()) {
                current->clear_error();
                return nullptr;
            }
            // Closes the folder of the previous round, but only after `next` was opened from it.
            // The caller's `folder` is never owned here.
            owned = std::move(next);
            current = owned.get();
        }
        begin = end + 1;
    }
    return owned;
}

// Only a probe: the file is closed again on return, and the folder's error is cleared so that a
// missing hive does not leave the folder failed for later calls.
bool OpensForReading(i_dir& folder, const char16_t* name) {
    std::unique_ptr<i_file> file(folder.open_file(name, true));
    const bool opened = file && !file->failed();
    folder.clear_error();
    return opened;
}

Common::Error MarkCleanBoot(rio_dir& windows) {
    std::unique_ptr<rio_file> file(windows.open_file_for_update(u"bootstat.dat", true));
    if (!file || file->failed()) {
        windows.clear_error();   // no boot status file: nothing to mark
        return Common::Error();
    }
    file->seek_begin(kBootStatusOffset);
    uint32_t done = 0;
    // After a failed seek nothing is written, since the bytes would land at the wrong offset; the
    // error returned below is then the seek's.
    if (!file->failed()) file->write(kBootStatusClean, sizeof kBootStatusClean, &done);
    return file->take_error();
}

// The hive file `name` of the CONFIG folder, writable; else the running
// system's hive when this installation is the running one.
std::unique_ptr<Fdisk::RegKey> OpenHive(const installation_repair& in, rio_dir& config, const std::u16string& name) {
    std::unique_ptr<Fdisk::RegKey> hive = RawRegKey::Open(&config, name, false);
    // The same folder object serves both hives, so a failed open must not leave its error behind
    // for the next one.
    config.clear_error();
    if (hive) return hive;
    return open_running_installation_hive(*in.newComputer, *in.partition, in.systemRoot, name);
}

void MarkBareMetal(Fdisk::RegKey& software) {
    // 64-bit Windows keeps the keys of 32-bit programs under "Wow6432Node", so that place is tried
    // second. When neither key exists, none is created.
    std::unique_ptr<Fdisk::RegKey> agent = software.OpenKey(u"Corvane\\Tarvex2");
    if (!agent) agent = software.OpenKey(u"Wow6432Node\\Corvane\\Tarvex2");
    if (!agent) return;
    std::unique_ptr<Fdisk::RegValue> value = agent->GetValue(u"BareMetal");
    if (value) value->Set(Fdisk::NamedVars::Var(value_type_text(kValueDword), 1ul));
}

}  // namespace

void copy_registry_key(Fdisk::RegKey& source, Fdisk::RegKey& destination, bool recursive) {
    CopyKey(source, destination, recursive, 0);
}

// Takes the highest number in use plus one and does not fill gaps: "0000" and "0003" give "0004".
// Names that are not numbers are ignored. The new key receives the values of "0000" without its
// sub-keys, and the answer is the reference to store in "Driver". Empty means the class key could
// not be listed.
std::u16string create_volume_class_instance(Fdisk::RegKey& class_key) {
    bool walked = false;
    const std::vector<std::u16string> names = SubkeyNames(class_key, walked);
    if (!walked) return std::u16string();
    uint16_t largest = 0;
    for (const std::u16string& name : names) {
        uint16_t number = 0;
        if (ParseClassNumber(name, number) && number > largest) largest = number;
    }
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", int(largest) + 1);
    const std::u16string instance = widen(digits);
    CopyKeyByName(class_key, u"0000", instance, false);
    return std::u16string(kVolumeClassGuid) + u"\\" + instance;
}

// Changes the open hive but does not commit it; that is left to the caller.
void RepairSystemHive(Fdisk::RegKey& system, const installation_repair& in) {
    std::unique_ptr<Fdisk::RegKey> control_set;
    // A hive without a current control set is simply not repaired; the
    // reason is in the trace.
    Common::DropError(open_current_control_set(system, control_set));
    if (!control_set) return;
    std::unique_ptr<Fdisk::RegKey> volumes = control_set->OpenKey(kVolumeInstances);
    std::unique_ptr<Fdisk::RegKey> classes = control_set->OpenKey(VolumeClassKeyPath());
    // Both keys are required for any repair: without either of them the disk group and
    // MountedDevices are left unchanged too.
    if (!volumes || !classes) return;
    const volume_keys keys{*volumes, *classes};
    RenameVolumeInstances(in, keys);
    AddMissingBasicInstances(in, keys);
    RepairDiskGroup(in, *control_set);
    // MountedDevices lies at the root of the hive, outside the control sets, so this step gets the
    // hive itself.
    RepairMountedDevices(in, system);
}

Common::Error RepairInstallation(const installation_repair& in) {
    // Missing input, a missing folder or an unreadable hive gives an empty error, which a caller
    // cannot tell from a completed repair.
    if (!in.newComputer || !in.oldComputer || !in.partition || !in.root) return Common::Error();
    std::unique_ptr<rio_dir> windows = OpenFolderPath(*in.root, in.systemRoot);
    if (!windows) return Common::Error();
    std::unique_ptr<rio_dir> config = OpenFolderPath(*windows, u"SYSTEM32\\CONFIG");
    // Both hives are probed before the first write, so a folder that lacks either one is left
    // wholly unchanged, boot status included.
    if (!config || !OpensForReading(*config, u"software") || !OpensForReading(*config, u"system"))
        return Common::Error();

    Common::Error first = MarkCleanBoot(*windows);
    // Only the first failure is kept; the later steps still run, so a failed boot mark or system
    // hive does not stop the software hive.
    auto keep = [&first](Common::Error error) {
        if (first.IsEmpty()) first = std::move(error);
    };
    // Each hive is written here, so that a failed write reaches the caller.
    if (std::unique_ptr<Fdisk::RegKey> system = OpenHive(in, *config, u"system")) {
        RepairSystemHive(*system, in);
        keep(RawRegKey::Commit(*system));
    }
    if (std::unique_ptr<Fdisk::RegKey> software = OpenHive(in, *config, u"software")) {
        if (in.callerFlag) MarkBareMetal(*software);
        keep(RawRegKey::Commit(*software));
    }
    return first;
}

}  // namespace qzv
