/*
 * Stores a three-part text record as a file in the root of the hidden partition.
 * WriteComponentRecord checks the place, opens or creates the file, then replaces its content with
 * the bytes laid out by ComponentRecordBytes. A failure ends the call after one report, so the
 * report function must not be empty.
 */
#include "loader/component_record.h"

#include <memory>

namespace BtwkManagement {

HiddenPartitionAccess::~HiddenPartitionAccess() = default;

std::string ComponentRecordBytes(const std::u16string& first, const std::u16string& second,
                                 const std::u16string& third) {
    if (first.empty()) return std::string();
    const std::u16string text = first + u'\n' + second + u'\n' + third;
    std::string bytes;
    bytes.reserve(text.size() * 2);
    // Splitting by value puts the low byte first on any host: "A", "B" and "C" give 41 00 0A 00 42
    // 00 0A 00 43 00.
    for (char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    return bytes;
}

bool WriteComponentRecord(uint32_t mode, HiddenPartitionAccess* place, const ReportMessage& report,
                          const std::u16string& name, const std::u16string& first, const std::u16string& second,
                          const std::u16string& third) {
    if ((mode & kModeNoHiddenPartition) || !place || !place->HasPlace()) {
        report(kMsgNoHiddenPartition);
        return false;
    }
    std::unique_ptr<rio_dir> root(place->OpenRoot());
    if (!root) {
        report(kMsgRecordOpenFailed);
        return false;
    }
    std::unique_ptr<ro_file> file;
    std::unique_ptr<i_dir::iterator> existing(root->iterate_name(name.c_str()));
    if (existing && existing->ok()) {
        file.reset(root->open_file_for_write(existing.get(), false));
    } else {
        Common::DropError(root->take_error());   // not there yet: it is created below
        file.reset(root->create_file(name.c_str(), false, nullptr));
    }
    if (!file) {
        report(kMsgRecordOpenFailed);
        return false;
    }
    // When first equals name, the file is only opened or created and old content stays.
    if (first != name) {
        // Cutting first keeps a shorter record from leaving a tail of the old one. An empty first
        // text stops here with an empty file, and 0 bytes done still counts as success.
        file->set_end(0);
        const std::string bytes = ComponentRecordBytes(first, second, third);
        uint32_t done = 0;
        if (!bytes.empty()) file->write(bytes.data(), uint32_t(bytes.size()), &done);
        file->flush();
        if (file->failed() || done != bytes.size()) {
            report(kMsgRecordWriteFailed);
            return false;
        }
    }
    return true;
}

}  // namespace BtwkManagement
