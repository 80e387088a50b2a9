// The component record file in the root of the hidden backup partition: a
// small UTF-16LE text named by the component identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "file/file_object.h"

namespace BtwkManagement {

// Catalog messages of the record.
enum ComponentRecordMessage : uint32_t {
    kMsgNoHiddenPartition = 127,   // "Failed to find Corvane Keepvault."
    kMsgRecordWriteFailed = 145,   // "Failed to save password for Corvane Keepvault."
    kMsgRecordOpenFailed = 146,    // "Failed to change password for Corvane Keepvault."
};

constexpr uint32_t kModeNoHiddenPartition = 0x04;

// The hidden partition as the record needs it.
class HiddenPartitionAccess {
public:
    virtual ~HiddenPartitionAccess();
    // False when the machine has no hidden backup partition.
    virtual bool HasPlace() = 0;
    // Its root folder (owned by the caller), or null.
    virtual rio_dir* OpenRoot() = 0;
};

// Reports one numbered failure message (the launcher's error report).
using ReportMessage = std::function<void(uint32_t message)>;

// The record's bytes: the three texts as UTF-16LE code units joined by line
// feeds, no byte-order mark, no terminator; nothing for an empty first text.
std::string ComponentRecordBytes(const std::u16string& first, const std::u16string& second,
                                 const std::u16string& third);

// Opens or creates the file `name` in the hidden partition's root and, when
// `first` differs from `name`, replaces its content with the record.  Each
// failure is reported once (127, 146, 145) and answers false.
bool WriteComponentRecord(uint32_t mode, HiddenPartitionAccess* place, const ReportMessage& report,
                          const std::u16string& name, const std::u16string& first, const std::u16string& second,
                          const std::u16string& third);

}  // namespace BtwkManagement
