// The boot manager's boot store (the registry hive "Boot\BCD" on the
// partition that holds "bootmgr"; on the running system also mounted as
// HKEY_LOCAL_MACHINE\BCD00000000) read and edited through the boot
// configuration interface.
//
// The store as a key tree: "Objects" holds one key per object, named by
// its identifier (a GUID in braces); an object's "Elements" key holds one
// key per element, named by the 32-bit element type in eight upper-case
// hexadecimal digits; the element's value is "Element".  The saving parser
// operations keep the former value beside it as "CorvaneElement".
//
// Nothing here raises: a missing file, key, value or element answers false,
// null or an empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout.h"
#include "config/registry/engine_reg_key.h"
#include "os_inspection/nt_boot.h"

class i_dir;

namespace qzv {

// Element types of the store.
enum bcd_element_type : uint32_t {
    kElementLoaderDevice = 0x11000001,     // device record: where the loader program lies
    kElementApplicationPath = 0x12000002,  // text
    kElementDescription = 0x12000004,      // text
    kElementOsDevice = 0x21000001,         // device record: where the system folder lies
    kElementSystemRoot = 0x22000002,       // text, below the OS device's root
    kElementDefaultObject = 0x23000003,    // text, on the boot manager: the default object's identifier
    kElementBootSequence = 0x24000002,     // multi-string, on the boot manager: the next start only
    kElementTimeout = 0x25000004,          // 64-bit little-endian seconds, on the boot manager
    kElementApplicationPathAlt = 0x42000002,
};

// The first 88 bytes of a device element's binary value: all the program
// reads or changes of it (every other byte is kept as read).
struct BootDeviceRecord {
    uint8_t head[16];
    Common::Layout::Le32 kind;             // 16: a device_kind
    uint8_t gap1[12];
    Common::Layout::Le32 location_low;     // 32: kind 6: start in bytes (low half); kind 2: partition number
    Common::Layout::Le32 location_high;    // 36: kind 6: start in bytes (high half)
    uint8_t gap2[16];
    Common::Layout::Le32 disk_signature;   // 56: the MBR disk signature
    uint8_t tail[28];
};
static_assert(sizeof(BootDeviceRecord) == 88, "the device record is 88 bytes");
static_assert(offsetof(BootDeviceRecord, kind) == 16 && offsetof(BootDeviceRecord, location_low) == 32 &&
                  offsetof(BootDeviceRecord, disk_signature) == 56,
              "device record field offsets");

enum device_kind : uint32_t {
    kDeviceByNumber = 2,   // a partition given by its number
    kDeviceByStart = 6,    // a partition given by its start offset
};

// The name of an element key: the type in eight upper-case hexadecimal digits.
std::u16string element_key_name(uint32_t type);

class vista_bmgr_entry_impl : public nt_boot_entry {
public:
    // `elements` is the object's "Elements" key, null when it has none.
    vista_bmgr_entry_impl(std::u16string identifier, std::shared_ptr<Fdisk::RegKey> elements)
        : identifier_(std::move(identifier)), elements_(std::move(elements)) {}

    const std::u16string& Identifier() const { return identifier_; }
    const std::shared_ptr<Fdisk::RegKey>& Elements() const { return elements_; }

    std::u16string GetDescription() const override;
    bool GetOsBiosDisk(uint32_t& out) const override { return GetBiosDiskOf(kElementOsDevice, out); }
    bool SetOsBiosDisk(uint32_t value) override { return SetBiosDiskOf(kElementOsDevice, value); }
    bool GetLoaderBiosDisk(uint32_t& out) const override { return GetBiosDiskOf(kElementLoaderDevice, out); }
    bool SetLoaderBiosDisk(uint32_t value) override { return SetBiosDiskOf(kElementLoaderDevice, value); }
    bool GetOsDiskSignature(uint32_t& out) const override { return GetDiskSignatureOf(kElementOsDevice, out); }
    bool SetOsDiskSignature(uint32_t value) override { return SetDiskSignatureOf(kElementOsDevice, value); }
    bool GetLoaderDiskSignature(uint32_t& out) const override { return GetDiskSignatureOf(kElementLoaderDevice, out); }
    bool SetLoaderDiskSignature(uint32_t value) override { return SetDiskSignatureOf(kElementLoaderDevice, value); }
    bool GetOsPartitionStart(uint64_t& out) const override { return GetPartitionStartOf(kElementOsDevice, out); }
    bool SetOsPartitionStart(uint64_t value) override { return SetPartitionStartOf(kElementOsDevice, value); }
    bool GetLoaderPartitionStart(uint64_t& out) const override {
        return GetPartitionStartOf(kElementLoaderDevice, out);
    }
    bool SetLoaderPartitionStart(uint64_t value) override { return SetPartitionStartOf(kElementLoaderDevice, value); }
    bool GetOsPartitionNumber(uint32_t& out) const override { return GetPartitionNumberOf(kElementOsDevice, out); }
    bool SetOsPartitionNumber(uint32_t value) override { return SetPartitionNumberOf(kElementOsDevice, value); }
    bool GetLoaderPartitionNumber(uint32_t& out) const override {
        return GetPartitionNumberOf(kElementLoaderDevice, out);
    }
    bool SetLoaderPartitionNumber(uint32_t value) override {
        return SetPartitionNumberOf(kElementLoaderDevice, value);
    }
    // The OS device record as 176 lower-case hexadecimal digits, then the
    // system root (8-bit, leading backslash kept); empty without either.
    std::string GetLoaderPath() const override;
    std::u16string GetSystemRoot() const override;
    std::u16string GetBootSectorFile() const override { return std::u16string(); }
    bool IsNtLoaderEntry() const override;
    bool IsLegacyLoaderEntry() const override;
    bool IsDosPathEntry() const override { return false; }

    // ---- the device elements, by element type
    virtual bool GetBiosDiskOf(uint32_t, uint32_t&) const { return false; }
    virtual bool SetBiosDiskOf(uint32_t, uint32_t) { return false; }
    virtual bool GetDiskSignatureOf(uint32_t type, uint32_t& out) const;
    virtual bool SetDiskSignatureOf(uint32_t type, uint32_t value);
    // Kind 6 only; sectors of 512 bytes (a start that is no multiple of 512
    // reads as the whole sectors below it).
    virtual bool GetPartitionStartOf(uint32_t type, uint64_t& out) const;
    virtual bool SetPartitionStartOf(uint32_t type, uint64_t sectors);
    // Kind 2 only.
    virtual bool GetPartitionNumberOf(uint32_t type, uint32_t& out) const;
    virtual bool SetPartitionNumberOf(uint32_t type, uint32_t value);

    // The device record of the element; false when it is missing or shorter
    // than 88 bytes.
    bool GetDeviceRecord(uint32_t type, BootDeviceRecord& out) const;

private:
    bool PutDeviceRecord(uint32_t type, const BootDeviceRecord& record);

    std::u16string identifier_;
    std::shared_ptr<Fdisk::RegKey> elements_;
};

class vista_bmgr_iterator_impl : public nt_boot_iterator {
public:
    // A store holds a few dozen objects; a damaged hive may claim billions.
    // The walk ends after this many.
    static constexpr uint32_t kMaxObjects = 4096;

    // Stands on the first object of `root`'s "Objects" key.
    explicit vista_bmgr_iterator_impl(Fdisk::RegKey& root);

    void Reset() override {}
    void Next() override;
    bool IsValid() const override;
    std::unique_ptr<nt_boot_entry> GetEntry() override;

private:
    std::shared_ptr<Fdisk::RegKey> objects_;
    std::unique_ptr<Fdisk::RegKey::KeyIterator> keys_;
    uint32_t position_ = 0;
};

class vista_bmgr_parser_base : public nt_boot_parser {
public:
    // `root` is the store's root key; null when the store did not open
    // (then every operation answers false or null).
    explicit vista_bmgr_parser_base(std::shared_ptr<Fdisk::RegKey> root) : root_(std::move(root)) {}

    bool HasStore() const { return root_ != nullptr; }

    std::unique_ptr<nt_boot_entry> GetDefaultEntry() override;
    bool SetDefaultEntry(const nt_boot_entry& entry) override;
    bool SetDefaultEntrySaved(const nt_boot_entry& entry) override;
    bool SetBootOnceEntry(const nt_boot_entry& entry) override;
    bool RestoreDefaultEntry() override;
    bool SetTimeout(uint32_t seconds) override;
    bool SetTimeoutSaved(uint32_t seconds) override;
    bool RestoreTimeout() override;
    std::unique_ptr<nt_boot_iterator> CreateIterator() override;
    int GetNumberingConvention() override { return kNumberingNt4; }

    // The boot manager: the first object (in the store's key order) with a
    // time-out element; null when there is none.
    std::unique_ptr<vista_bmgr_entry_impl> FindBootManager();

protected:
    Fdisk::RegKey* Root() const { return root_.get(); }

private:
    bool RestoreSaved(uint32_t type);

    std::shared_ptr<Fdisk::RegKey> root_;
};

// The store in the hive file "Boot\BCD" of a mounted partition; the folders
// stay open while the parser lives, the hive reader reads through them.
class vista_bmgr_parser_raw : public vista_bmgr_parser_base {
public:
    vista_bmgr_parser_raw(std::unique_ptr<i_dir> root_folder, std::unique_ptr<i_dir> boot_folder, bool read_only);
    ~vista_bmgr_parser_raw() override;
    // Writes the edits to the hive file; the first error of its writes.
    Common::Error Commit() override;

private:
    static std::shared_ptr<Fdisk::RegKey> OpenHive(i_dir* boot_folder, bool read_only);

    std::unique_ptr<i_dir> root_folder_;
    std::unique_ptr<i_dir> boot_folder_;
};

// The running system's store (HKEY_LOCAL_MACHINE\BCD00000000).
class vista_bmgr_parser_win32 : public vista_bmgr_parser_base {
public:
    explicit vista_bmgr_parser_win32(std::shared_ptr<Fdisk::RegKey> live_root)
        : vista_bmgr_parser_base(std::move(live_root)) {}
};

// Where a partition lies, as the store's device records name it.
struct boot_store_partition {
    uint32_t disk_signature = 0;
    uint64_t start_sector = 0;   // 512-byte sectors
    uint32_t number = 0;         // numbering convention 2
};

// Does the record name the partition (kind 6 by signature and start, kind 2
// by signature and number)?
bool device_record_names(const BootDeviceRecord& record, const boot_store_partition& partition);

// The running system's store, or none: opened with read access when
// `read_only`, full access otherwise.  Only Windows has one; tests put
// their own in its place.
using live_boot_store_opener = std::unique_ptr<Fdisk::RegKey> (*)(bool read_only);
live_boot_store_opener set_live_boot_store_opener(live_boot_store_opener opener);
std::unique_ptr<Fdisk::RegKey> open_live_boot_store(bool read_only);

// A parser for the partition whose root folder is `root`, or null:
// - null without "bootmgr" (or with an empty one) or without "Boot\BCD";
// - the hive file's store when "Boot\BCD" opens for reading;
// - otherwise (the running system holds the file) the live store, but only
//   when its boot manager's loader device record names `partition`: the
//   live store of another partition is never edited in its place.  Without
//   `partition` there is no live store.
std::unique_ptr<nt_boot_parser> create_vista_boot_parser(i_dir* root, bool read_only,
                                                         const boot_store_partition* partition = nullptr);

}  // namespace qzv
