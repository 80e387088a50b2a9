/*
 * Builds the loader's configuration as text lines and serves bytes in memory as a file. Reset
 * discards the old text and writes the first line; the other steps only append, so the order of
 * calls is the order of lines. Finish belongs last, and once per Reset, since it closes with the
 * switches section.
 */
#include "loader/loader_config.h"

#include <algorithm>
#include <cstring>

#include "loader/activator_errors.h"
#include "loader/loader_mbr.h"

#define WZT_SOURCE_ID 0x00B13301

namespace LoaderActivator {

namespace {

const char kLineEnd[] = "\r\n";

// The separating blank is added only with parameters, so a line without them does not end in one.
std::string WithParameters(const std::string& line, const std::string& parameters) {
    return parameters.empty() ? line + kLineEnd : line + " " + parameters + kLineEnd;
}

const char* Switch(uint32_t options, uint32_t bit) { return (options & bit) ? "ON\r\n" : "OFF\r\n"; }

}  // namespace

void StrFileImpl::read(void* buffer, uint32_t length, uint32_t* done) {
    // Cuts the read at the end of the bytes: with size 10, position 8 and length 4, count is 2,
    // and the next read gives 0.
    const uint32_t count = std::min(length, size_ - std::min(position_, size_));
    if (data_) {
        std::memcpy(buffer, data_ + position_, count);
    } else if (count) {
        std::memset(buffer, 0, count);
    }
    position_ += count;
    *done = count;
}

void LoaderConfigurationText::Reset() { text_ = std::string("[28-3-28]") + kLineEnd; }

void LoaderConfigurationText::AddMessageLine(const std::string& text) { text_ += "ECHO " + text + kLineEnd; }

void LoaderConfigurationText::AddSystemBootLine(bool active, const std::optional<SystemBootPartition>& partition) {
    if (active) {
        text_ += std::string("SYSBOOT /ACTIVE") + kLineEnd;
        return;
    }
    if (!partition) return;
    if (!partition->has_disk) RaisePartitionWithoutDisk(WZT_SITE(1));
    // Number 0 would come out below as disk -127; 0x81 gives disk 2.
    if (partition->bios_number == 0) RaiseDiskWithoutBiosNumber(WZT_SITE(2));
    // BIOS disk 0x80 is the loader's disk 1.
    text_ += "SYSBOOT " + std::to_string(int(partition->bios_number) - (int(kFirstBiosDisk) - 1)) + "-" +
             std::to_string(partition->partition_number) + kLineEnd;
}

void LoaderConfigurationText::Finish(const std::vector<StoredRecord>& records, uint32_t options, bool system_boot) {
    for (const StoredRecord& record : records) {
        switch (RecordKind(record.kind)) {
        case RecordKind::kKernel:
            text_ += WithParameters("KERNEL " + record.name + " quiet", record.parameters);
            break;
        case RecordKind::kRamdisk:
            text_ += std::string("VGA VESA") + kLineEnd + "MBRCRCS ON" + kLineEnd;
            text_ += WithParameters("INITRD " + record.name + " /S", record.parameters);
            break;
        case RecordKind::kProgram:
            text_ += WithParameters("RUN " + record.name, record.parameters);
            break;
        case RecordKind::kMbrToWriteBack:
            if (!(options & kOptionNoPreviousMbr)) text_ += WithParameters("WRITEMBR " + record.name, record.parameters);
            break;
        // Configuration, plain file and unknown kinds give no line.
        default:
            break;
        }
    }
    // Nothing here checks text_, so system_boot must match what AddSystemBootLine added: true
    // after a call without a partition leaves neither SYSBOOT nor RESTART.
    if (!system_boot) text_ += std::string("RESTART") + kLineEnd;
    text_ += std::string("[BOOTMGR]") + kLineEnd;
    text_ += std::string("AUTOMATIC ") + Switch(options, kOptionAutomatic);
    text_ += std::string("QUIET ") + Switch(options, kOptionQuiet);
    text_ += std::string("BOOTMENU ") + Switch(options, kOptionBootMenu);
    text_ += std::string("EMERGENCY ") + Switch(options, kOptionEmergency);
}

}  // namespace LoaderActivator
