/*
 * Reads and edits a boot configuration store held as a registry tree, where each object has an
 * "Elements" key with one sub-key per setting. The factory at the end picks the source: the "BCD"
 * hive if that file opens, otherwise the running system's store, provided its boot manager's
 * device record names the wanted partition. The parser finds the boot manager by its timeout
 * element and reaches the other objects through the iterator. Reads and writes of values go
 * through AccessElement, which decides when something may be created. The setters ending in Saved
 * keep the former value beside the current one for the restore calls.
 */
#include "os_inspection/vista_boot_store.h"

#include <cstdio>

#include "common/error.h"
#include "config/registry/raw_reg_key.h"
#include "file/file_object.h"
#include "os_inspection/names.h"
#include "os_inspection/trace.h"

using Fdisk::NamedVars::Var;

namespace qzv {

namespace {

const char16_t kElementValue[] = u"Element";
// The former value is kept under this name in the same element key, so it stays with the store
// until a restore removes it.
const char16_t kSavedValue[] = u"CorvaneElement";

// Only write_create may make a missing element key or value; plain write refuses, so it can change
// a setting but not introduce one.
enum class element_mode { read, write, write_create };

// The element key `type` below `elements`, created in write-and-create mode.
std::unique_ptr<Fdisk::RegKey> OpenElement(Fdisk::RegKey* elements, uint32_t type, element_mode mode) {
    // An object without an "Elements" key ends up here with null, which makes its reads come back
    // empty and its writes return false.
    if (!elements) return nullptr;
    const std::u16string name = element_key_name(type);
    std::unique_ptr<Fdisk::RegKey> key = elements->OpenKey(name);
    if (!key && mode == element_mode::write_create) {
        try {
            key = elements->CreateKey(name, 0);
        } catch (const Common::Error&) {
            key.reset();   // a damaged key list: the element cannot be made
        }
    }
    return key;
}

// The one primitive under every store operation: reads the value `name` of
// the element into `var`, or stores `var` there.  Read and write modes need
// the value to exist.
bool AccessElement(Fdisk::RegKey* elements, uint32_t type, const char16_t* name, Var& var, element_mode mode) {
    // In read and write modes a missing element key ends the call here, with `var` unchanged.
    std::unique_ptr<Fdisk::RegKey> key = OpenElement(elements, type, mode);
    if (!key) return false;
    std::unique_ptr<Fdisk::RegValue> value = key->GetValue(name);
    if (!value) return false;
    Var current = value->Get(false);
    // A value is taken as missing when its type name is empty; this is how the code tells it from
    // a value that exists but holds no data.
    const bool exists = !current.Name().empty();
    if (!exists && mode != element_mode::write_create) return false;
    if (mode == element_mode::read) {
        // The value is handed over with its type, whatever that is. Callers that expect a certain
        // type compare Name() themselves.
        var = current;
        return true;
    }
    return value->Set(var);
}

// A missing element and one of another type both give the empty string, so callers cannot tell
// them apart.
std::u16string ReadString(Fdisk::RegKey* elements, uint32_t type) {
    Var var;
    if (!AccessElement(elements, type, kElementValue, var, element_mode::read) || var.Name() != "SZ")
        return std::u16string();
    return var.GetWString();
}

// As with ReadString, a missing value and one of another type both come back empty.
std::vector<char> ReadBinary(Fdisk::RegKey* elements, uint32_t type, const char16_t* name = kElementValue) {
    Var var;
    if (!AccessElement(elements, type, name, var, element_mode::read) || var.Name() != "BNR")
        return std::vector<char>();
    return var.GetVectorChar();
}

// Removes one backslash at most, so "\\Windows" and "Windows" written with a single leading
// separator or none compare alike.
std::u16string WithoutLeadingBackslash(std::u16string text) {
    if (!text.empty() && text[0] == u'\\') text.erase(0, 1);
    return text;
}

// Copies value `from` of the element over value `to`; true when the copy
// was stored.
bool CopyValue(Fdisk::RegKey* elements, uint32_t type, const char16_t* from, const char16_t* to) {
    // The type travels inside the Var, so the same routine serves the text of the default object
    // and the bytes of the timeout. If `from` is missing, `to` is not touched.
    Var var;
    if (!AccessElement(elements, type, from, var, element_mode::read)) return false;
    return AccessElement(elements, type, to, var, element_mode::write_create);
}

// The key is opened in read mode, so deleting from an element that is not there does not create
// it.
void DeleteValue(Fdisk::RegKey* elements, uint32_t type, const char16_t* name) {
    if (std::unique_ptr<Fdisk::RegKey> key = OpenElement(elements, type, element_mode::read)) key->DeleteValue(name);
}

// Appends one text to a multi-string: trailing NULs stripped, one NUL as
// separator when anything is left, the text, two NULs at the end.
std::u16string AppendToMultiString(std::u16string multi, const std::u16string& text) {
    while (!multi.empty() && multi.back() == u'\0') multi.pop_back();
    // Without this test an empty list would begin with a NUL, that is, with an empty first text.
    // "A" added to nothing gives A NUL NUL; "B" added to that gives A NUL B NUL NUL.
    if (!multi.empty()) multi.push_back(u'\0');
    multi += text;
    multi.append(2, u'\0');
    return multi;
}

// Gives null for an entry of another boot loader's kind. The setters that take an entry rely on
// this to refuse it instead of reading an identifier it does not have.
const vista_bmgr_entry_impl* StoreEntry(const nt_boot_entry& entry) {
    return dynamic_cast<const vista_bmgr_entry_impl*>(&entry);
}

live_boot_store_opener g_live_opener = nullptr;   // the platform's, until replaced

}  // namespace

// Defined per platform: the registry's store on Windows, none elsewhere.
std::unique_ptr<Fdisk::RegKey> open_platform_boot_store(bool read_only);

// Element keys are named by eight upper-case hex digits with leading zeros: 0x1A becomes
// "0000001A". A 32-bit type never needs more than eight, so the fixed length of the copy is right.
std::u16string element_key_name(uint32_t type) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(type));
    return std::u16string(text, text + 8);
}

// ---- entries -----------------------------------------------------------------

std::u16string vista_bmgr_entry_impl::GetDescription() const { return ReadString(elements_.get(), kElementDescription); }

std::u16string vista_bmgr_entry_impl::GetSystemRoot() const {
    return WithoutLeadingBackslash(ReadString(elements_.get(), kElementSystemRoot));
}

// Builds a text that identifies the loader by device and folder: the bytes of the OS device record
// as two lower-case hex digits each, then the system root as stored, with its leading backslash.
// Record bytes 06 00 would start the text with "0600". If either part is missing the result is
// empty, so a half-known entry yields no partial text.
std::string vista_bmgr_entry_impl::GetLoaderPath() const {
    BootDeviceRecord record;
    const std::string root = narrow(ReadString(elements_.get(), kElementSystemRoot));
    if (!GetDeviceRecord(kElementOsDevice, record) || root.empty()) return std::string();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    std::string text;
    char digits[4];
    for (size_t i = 0; i < sizeof record; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", unsigned(bytes[i]));
        text += digits;
    }
    return text + root;
}

// The alternative path element must match as a whole. Only when it is empty is the application
// path used, and then just its last 20 characters: "Windows\system32\winload.exe" has 28, so the
// cut starts at 8 and the Windows folder's name does not matter. A shorter application path leaves
// `path` empty, and the comparison fails.
bool vista_bmgr_entry_impl::IsNtLoaderEntry() const {
    static const std::u16string kWinload = u"system32\\winload.exe";
    std::u16string path = WithoutLeadingBackslash(ReadString(elements_.get(), kElementApplicationPathAlt));
    if (path.empty()) {
        const std::u16string application = WithoutLeadingBackslash(ReadString(elements_.get(), kElementApplicationPath));
        if (application.size() >= kWinload.size()) path = application.substr(application.size() - kWinload.size());
    }
    return equal_narrow_nocase(path, kWinload);
}

// Here the whole path has to match, with or without one leading backslash; a loader of that name
// inside a folder does not count.
bool vista_bmgr_entry_impl::IsLegacyLoaderEntry() const {
    return equal_narrow_nocase(WithoutLeadingBackslash(ReadString(elements_.get(), kElementApplicationPath)), u"ntldr");
}

// The record is read from the front of the element's bytes. The typed getters and setters below
// all start here, so a missing element makes them return false.
bool vista_bmgr_entry_impl::GetDeviceRecord(uint32_t type, BootDeviceRecord& out) const {
    const std::vector<char> bytes = ReadBinary(elements_.get(), type);
    return Common::Layout::ByteView(bytes).Read(0, out);
}

// Replaces the element's whole value with exactly one record. Write mode means that an entry
// without this device element does not gain one.
bool vista_bmgr_entry_impl::PutDeviceRecord(uint32_t type, const BootDeviceRecord& record) {
    std::vector<char> bytes(sizeof record);
    if (!Common::Layout::MutableByteView(bytes).Write(0, record)) return false;
    Var var("BNR", std::move(bytes));
    return AccessElement(elements_.get(), type, kElementValue, var, element_mode::write);
}

bool vista_bmgr_entry_impl::GetDiskSignatureOf(uint32_t type, uint32_t& out) const {
    BootDeviceRecord record;
    if (!GetDeviceRecord(type, record)) return false;
    out = record.disk_signature;
    return true;
}

// The record is read, changed in one field and written back, so its kind and location survive.
// Unlike the location setters, this works for every kind of record.
bool vista_bmgr_entry_impl::SetDiskSignatureOf(uint32_t type, uint32_t value) {
    BootDeviceRecord record;
    if (!GetDeviceRecord(type, record)) return false;
    record.disk_signature = value;
    return PutDeviceRecord(type, record);
}

bool vista_bmgr_entry_impl::GetPartitionStartOf(uint32_t type, uint64_t& out) const {
    BootDeviceRecord record;
    if (!GetDeviceRecord(type, record) || record.kind != kDeviceByStart) return false;
    // For this kind the two location halves form a byte offset, and callers get sectors of 512
    // bytes. High 0 and low 0x00100000 make 1,048,576 bytes, hence sector 2048.
    out = ((uint64_t(record.location_high) << 32) | record.location_low) / 512;
    return true;
}

bool vista_bmgr_entry_impl::SetPartitionStartOf(uint32_t type, uint64_t sectors) {
    BootDeviceRecord record;
    // The kind is checked before writing because the same location fields hold a partition number
    // in the other kind; storing an offset there would corrupt its meaning.
    if (!GetDeviceRecord(type, record) || record.kind != kDeviceByStart) return false;
    // The inverse of the getter: sector 2048 becomes 1,048,576 bytes, stored as low 0x00100000 and
    // high 0. The product fits 64 bits for sector numbers below 2^55.
    const uint64_t bytes = sectors * 512;
    record.location_low = uint32_t(bytes);
    record.location_high = uint32_t(bytes >> 32);
    return PutDeviceRecord(type, record);
}

bool vista_bmgr_entry_impl::GetPartitionNumberOf(uint32_t type, uint32_t& out) const {
    BootDeviceRecord record;
    if (!GetDeviceRecord(type, record) || record.kind != kDeviceByNumber) return false;
    // For records by number the low half alone is the partition number; the high half is not
    // looked at, and the setter leaves it as it was.
    out = record.location_low;
    return true;
}

bool vista_bmgr_entry_impl::SetPartitionNumberOf(uint32_t type, uint32_t value) {
    BootDeviceRecord record;
    if (!GetDeviceRecord(type, record) || record.kind != kDeviceByNumber) return false;
    record.location_low = value;
    return PutDeviceRecord(type, record);
}

// ---- the iterator -------------------------------------------------------------

vista_bmgr_iterator_impl::vista_bmgr_iterator_impl(Fdisk::RegKey& root) {
    // Without an "Objects" key `keys_` stays null, and the iterator is invalid from the start.
    objects_ = root.OpenKey(u"Objects");
    if (objects_) keys_ = objects_->GetKeys();
}

void vista_bmgr_iterator_impl::Next() {
    if (!keys_) return;
    keys_->Next();
    ++position_;
}

// The position limit ends the walk even when a damaged key list never reports its end.
bool vista_bmgr_iterator_impl::IsValid() const { return keys_ && position_ < kMaxObjects && keys_->IsValid(); }

// May return null while IsValid() is still true, when a single object key cannot be opened. Loops
// therefore test the entry and go on with Next(). An object without "Elements" still yields an
// entry, one with a null element key.
std::unique_ptr<nt_boot_entry> vista_bmgr_iterator_impl::GetEntry() {
    if (!IsValid()) return nullptr;
    std::unique_ptr<Fdisk::RegKey> object = keys_->GetKey();
    if (!object) return nullptr;
    std::shared_ptr<Fdisk::RegKey> elements = object->OpenKey(u"Elements");
    return std::make_unique<vista_bmgr_entry_impl>(object->GetName(), std::move(elements));
}

// ---- the parser ---------------------------------------------------------------

std::unique_ptr<vista_bmgr_entry_impl> vista_bmgr_parser_base::FindBootManager() {
    if (!root_) return nullptr;
    for (vista_bmgr_iterator_impl it(*root_); it.IsValid(); it.Next()) {
        std::unique_ptr<nt_boot_entry> entry = it.GetEntry();
        auto* object = dynamic_cast<vista_bmgr_entry_impl*>(entry.get());
        if (!object || !object->Elements()) continue;
        // The object's role is recognised by content, not by identifier: the first object that has
        // a timeout element is taken as the boot manager.
        if (object->Elements()->OpenKey(element_key_name(kElementTimeout))) {
            // `object` points into `entry`, so the entry gives up ownership before the new pointer
            // takes it; otherwise the object would be deleted twice.
            entry.release();
            return std::unique_ptr<vista_bmgr_entry_impl>(object);
        }
    }
    return nullptr;
}

std::unique_ptr<nt_boot_entry> vista_bmgr_parser_base::GetDefaultEntry() {
    const std::unique_ptr<vista_bmgr_entry_impl> manager = FindBootManager();
    if (!manager) return nullptr;
    // The boot manager stores the default entry as the identifier of another object. The second
    // walk looks for that object, and the match is exact, including case.
    const std::u16string wanted = ReadString(manager->Elements().get(), kElementDefaultObject);
    for (vista_bmgr_iterator_impl it(*root_); it.IsValid(); it.Next()) {
        std::unique_ptr<nt_boot_entry> entry = it.GetEntry();
        const vista_bmgr_entry_impl* object = entry ? StoreEntry(*entry) : nullptr;
        if (object && object->Identifier() == wanted) return entry;
    }
    return nullptr;
}

bool vista_bmgr_parser_base::SetDefaultEntry(const nt_boot_entry& entry) {
    const vista_bmgr_entry_impl* object = StoreEntry(entry);
    // An entry of a foreign kind skips the search and ends in the same false as a store without a
    // boot manager.
    const std::unique_ptr<vista_bmgr_entry_impl> manager = object ? FindBootManager() : nullptr;
    if (!manager) return false;
    Var var("SZ", object->Identifier());
    return AccessElement(manager->Elements().get(), kElementDefaultObject, kElementValue, var, element_mode::write);
}

bool vista_bmgr_parser_base::SetDefaultEntrySaved(const nt_boot_entry& entry) {
    const std::unique_ptr<vista_bmgr_entry_impl> manager = FindBootManager();
    if (!manager) return false;
    Fdisk::RegKey* elements = manager->Elements().get();
    // An older saved copy goes first, so that a failed copy cannot leave it behind for a later
    // restore to bring back. What is saved is thus the value from just before the latest call.
    DeleteValue(elements, kElementDefaultObject, kSavedValue);
    // The default changes only once its former value is stored; on failure the current setting
    // stays as it is.
    if (!CopyValue(elements, kElementDefaultObject, kElementValue, kSavedValue)) return false;
    return SetDefaultEntry(entry);
}

bool vista_bmgr_parser_base::SetBootOnceEntry(const nt_boot_entry& entry) {
    const vista_bmgr_entry_impl* object = StoreEntry(entry);
    const std::unique_ptr<vista_bmgr_entry_impl> manager = object ? FindBootManager() : nullptr;
    if (!manager) return false;
    // Starting from an empty list replaces any earlier sequence instead of extending it: the
    // result is this one identifier followed by two NULs.
    Var var("MSZ", AppendToMultiString(std::u16string(), object->Identifier()));
    // The boot sequence element need not exist beforehand, unlike the default object and the
    // timeout, hence the creating mode.
    return AccessElement(manager->Elements().get(), kElementBootSequence, kElementValue, var,
                         element_mode::write_create);
}

// The saved copy goes back over the value first; only once that is stored
// is the copy removed, so a failed copy leaves both values as they were.
bool vista_bmgr_parser_base::RestoreSaved(uint32_t type) {
    const std::unique_ptr<vista_bmgr_entry_impl> manager = FindBootManager();
    if (!manager) return false;
    Fdisk::RegKey* elements = manager->Elements().get();
    Var saved;
    // Without a saved copy there is nothing to restore: the current value stays and the caller
    // gets false. A second restore in a row ends here.
    if (!AccessElement(elements, type, kSavedValue, saved, element_mode::read)) return false;
    if (!AccessElement(elements, type, kElementValue, saved, element_mode::write_create)) return false;
    DeleteValue(elements, type, kSavedValue);
    return true;
}

bool vista_bmgr_parser_base::RestoreDefaultEntry() { return RestoreSaved(kElementDefaultObject); }

bool vista_bmgr_parser_base::SetTimeout(uint32_t seconds) {
    const std::unique_ptr<vista_bmgr_entry_impl> manager = FindBootManager();
    if (!manager) return false;
    // The present value is read for its length, which the new one keeps. This also makes a store
    // without a binary timeout refuse the change.
    std::vector<char> bytes = ReadBinary(manager->Elements().get(), kElementTimeout);
    if (bytes.empty()) return false;
    uint64_t value = seconds;
    // Writes the number with its lowest byte first, in up to eight bytes: 300 seconds, 0x12C,
    // becomes 2C 01 and then zeros. The widening to 64 bits makes the upper bytes zero, so no old
    // digits remain in them.
    for (size_t i = 0; i < bytes.size() && i < 8; ++i, value >>= 8) bytes[i] = char(value & 0xFF);
    Var var("BNR", std::move(bytes));
    return AccessElement(manager->Elements().get(), kElementTimeout, kElementValue, var, element_mode::write);
}

// Same order as SetDefaultEntrySaved: drop the old copy, save the current value, and only then
// change it.
bool vista_bmgr_parser_base::SetTimeoutSaved(uint32_t seconds) {
    const std::unique_ptr<vista_bmgr_entry_impl> manager = FindBootManager();
    if (!manager) return false;
    Fdisk::RegKey* elements = manager->Elements().get();
    DeleteValue(elements, kElementTimeout, kSavedValue);
    if (!CopyValue(elements, kElementTimeout, kElementValue, kSavedValue)) return false;
    return SetTimeout(seconds);
}

bool vista_bmgr_parser_base::RestoreTimeout() { return RestoreSaved(kElementTimeout); }

// Each call starts a new walk at the first object, independent of other iterators on the same
// root.
std::unique_ptr<nt_boot_iterator> vista_bmgr_parser_base::CreateIterator() {
    if (!root_) return nullptr;
    return std::make_unique<vista_bmgr_iterator_impl>(*root_);
}

// ---- the hive file's store ------------------------------------------------------

vista_bmgr_parser_raw::vista_bmgr_parser_raw(std::unique_ptr<i_dir> root_folder, std::unique_ptr<i_dir> boot_folder,
                                             bool read_only)
    : vista_bmgr_parser_base(OpenHive(boot_folder.get(), read_only)),
      root_folder_(std::move(root_folder)),
      boot_folder_(std::move(boot_folder)) {}

// Does not call Commit; an owner that wants its edits committed calls it while the parser still
// exists.
vista_bmgr_parser_raw::~vista_bmgr_parser_raw() = default;

Common::Error vista_bmgr_parser_raw::Commit() {
    // When the hive did not open there is nothing to commit, and that is reported as no error.
    if (!Root()) return Common::Error();
    return RawRegKey::Commit(*Root());
}

// Runs while the base class is being built, before the folder is moved into its member. It
// therefore works on the pointer it is given and must not use members of the parser.
std::shared_ptr<Fdisk::RegKey> vista_bmgr_parser_raw::OpenHive(i_dir* boot_folder, bool read_only) {
    return std::shared_ptr<Fdisk::RegKey>(RawRegKey::Open(boot_folder, u"BCD", read_only));
}

// ---- the live store ---------------------------------------------------------------

live_boot_store_opener set_live_boot_store_opener(live_boot_store_opener opener) {
    // The former opener is returned so that a caller can put it back afterwards; setting null
    // brings back the platform's store.
    const live_boot_store_opener previous = g_live_opener;
    g_live_opener = opener;
    return previous;
}

std::unique_ptr<Fdisk::RegKey> open_live_boot_store(bool read_only) {
    return g_live_opener ? g_live_opener(read_only) : open_platform_boot_store(read_only);
}

// Tells whether a device record means the given partition. The disk signature must agree in either
// case; the record's kind then decides whether start or number is compared, and records of other
// kinds match nothing.
bool device_record_names(const BootDeviceRecord& record, const boot_store_partition& partition) {
    if (record.disk_signature != partition.disk_signature) return false;
    if (record.kind == kDeviceByStart) {
        const uint64_t start = (uint64_t(record.location_high) << 32) | record.location_low;
        // The remainder is tested because the division drops it: an offset of 1,048,577 bytes
        // would otherwise pass for sector 2048.
        return start % 512 == 0 && start / 512 == partition.start_sector;
    }
    if (record.kind == kDeviceByNumber) return record.location_low == partition.number;
    return false;
}

// ---- the factory -------------------------------------------------------------------

namespace {

// Is there an entry `name` in the folder?  A damaged volume may list
// without end: the walk stops after as many entries as a FAT folder holds.
bool FolderHolds(i_dir& folder, const std::u16string& name) {
    constexpr int kMaxEntries = 65536;
    std::unique_ptr<i_dir::iterator> it(folder.iterate_all());
    int seen = 0;
    for (; it && it->ok() && seen < kMaxEntries; it->next(), ++seen) {
        const char16_t* entry = it->name();
        // An entry without a name is passed over and does not end the walk.
        if (entry && equal_nocase(entry, name)) return true;
    }
    return false;
}

// An empty "bootmgr" counts as none. The failure state is asked last, so it also covers trouble
// that shows up while the size is read.
bool HasBootManagerFile(i_dir& folder) {
    std::unique_ptr<i_file> file(folder.open_file(u"bootmgr", true));
    auto* sized = dynamic_cast<sized_file*>(file.get());
    return sized && sized->size() != 0 && !sized->failed();
}

// The live store, when its boot manager starts from `partition`.
std::unique_ptr<nt_boot_parser> LiveParser(bool read_only, const boot_store_partition* partition) {
    // The live store belongs to the running system, not necessarily to the folder being inspected.
    // Without a partition to compare with, that cannot be decided, so the store is not even
    // opened.
    if (!partition) {
        qzv_trace_printf("Boot store of the running system skipped: the partition is not known");
        return nullptr;
    }
    std::shared_ptr<Fdisk::RegKey> live(open_live_boot_store(read_only));
    if (!live) {
        qzv_trace_printf("Boot store of the running system skipped: it does not open");
        return nullptr;
    }
    // The parser is made before the check because finding the boot manager is its job; if the
    // check fails it is simply dropped.
    auto parser = std::make_unique<vista_bmgr_parser_win32>(live);
    const std::unique_ptr<vista_bmgr_entry_impl> manager = parser->FindBootManager();
    BootDeviceRecord record;
    // The boot manager's own loader device is compared, not that of the default entry. A mismatch
    // means the store describes another volume, and using it would read or change the wrong
    // system's settings.
    if (!manager || !manager->GetDeviceRecord(kElementLoaderDevice, record) ||
        !device_record_names(record, *partition)) {
        qzv_trace_printf("Boot store of the running system skipped: its boot manager is not on this partition");
        return nullptr;
    }
    return parser;
}

}  // namespace

// Returns null unless the folder holds a non-empty "bootmgr" and a "Boot" folder with a "BCD"
// entry. With `read_only` false the store is opened for writing, whichever source is chosen.
std::unique_ptr<nt_boot_parser> create_vista_boot_parser(i_dir* root, bool read_only,
                                                         const boot_store_partition* partition) {
    if (!root || !HasBootManagerFile(*root)) return nullptr;
    std::unique_ptr<i_dir> boot(root->open_dir(u"Boot"));
    // The folder is listed instead of just trying to open the file, so a "BCD" that exists but
    // refuses to open is told from one that is absent. Only the former leads on to the live store.
    if (!boot || boot->failed() || !FolderHolds(*boot, u"BCD")) return nullptr;
    bool readable = false;
    {
        // Opened only to learn whether the file can be read; the block closes it again before the
        // hive itself is opened.
        std::unique_ptr<i_file> probe(boot->open_file(u"BCD", true));
        readable = probe && !probe->failed();
    }
    if (!readable) return LiveParser(read_only, partition);
    // The parser keeps its folders, while `root` stays the caller's; opening "." gives it a folder
    // object of its own to hold.
    std::unique_ptr<i_dir> own_root(root->open_dir(u"."));
    return std::make_unique<vista_bmgr_parser_raw>(std::move(own_root), std::move(boot), read_only);
}

}  // namespace qzv
