// The loader configuration text ("lodekit.cfg") and the read-only file over
// bytes in memory through which texts, saved MBRs and tables are stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file/file_object.h"

namespace LoaderActivator {

// A read-only file over `size` bytes at `data` (not owned; they must
// outlive the file); without data it reads as zeros.
class StrFileImpl : public si_file {
public:
    explicit StrFileImpl(uint32_t size) : data_(nullptr), size_(size) {}
    StrFileImpl(const void* data, uint32_t size) : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    void read(void* buffer, uint32_t length, uint32_t* done) override;
    uint64_t size() override { return size_; }
    uint64_t rewind() override {
        position_ = 0;
        return 0;
    }

private:
    const uint8_t* data_;
    uint32_t size_;
    uint32_t position_ = 0;
};

// The roles of stored records that give configuration lines.
enum class RecordKind : uint32_t {
    kKernel = 3,
    kRamdisk = 4,
    kProgram = 5,
    kMbrToWriteBack = 8,
    kConfiguration = 9,
    kPlainFile = 14,
};

// Option bits of an activation that the text shows.
enum ConfigurationOption : uint32_t {
    kOptionAutomatic = 0x1,
    kOptionQuiet = 0x2,
    kOptionBootMenu = 0x4,
    kOptionEmergency = 0x8,
    kOptionNoPreviousMbr = 0x10000,   // no "prev_mbr.dat" and no WRITEMBR lines
};

struct StoredRecord {
    uint32_t kind = uint32_t(RecordKind::kPlainFile);
    std::string name;
    std::string parameters;
};

// The partition the loader boots next (SYSBOOT): its disk's BIOS number
// (0 when the disk has none) and its number on the disk.
struct SystemBootPartition {
    bool has_disk = true;
    uint8_t bios_number = 0;
    uint32_t partition_number = 0;
};

class LoaderConfigurationText {
public:
    // "[28-3-28]" starts every text.
    void Reset();
    void AddMessageLine(const std::string& text);
    // "SYSBOOT /ACTIVE" with `active`, else "SYSBOOT d-p" for a given
    // partition (throws 0x5F0016 without a disk, 0x5F0017 for BIOS number 0),
    // else nothing.
    void AddSystemBootLine(bool active, const std::optional<SystemBootPartition>& partition);
    // The lines of the stored records, RESTART unless a SYSBOOT line was
    // asked for, the [BOOTMGR] section and its four switches.
    void Finish(const std::vector<StoredRecord>& records, uint32_t options, bool system_boot);

    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

}  // namespace LoaderActivator
