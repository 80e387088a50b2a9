#include "config/resources.h"

#include <memory>

#include "common/message_catalog.h"
#include "file/std_file.h"

#define WZT_SOURCE_ID 0x00C04101

ResourceOpenHook g_ResourceOpenHook = &open_resource_stream_narrow;

resource_stream::~resource_stream() { delete file_; }

bool resource_stream::read(void* buffer, uint32_t length) {
    if (error_.Code() != 0) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    while (total < length) {
        uint32_t done = 0;
        file_->read(out + total, length - total, &done);
        if (file_->failed()) {
            error_ = file_->take_error();
            return false;
        }
        if (done == 0) break;
        total += done;
    }
    if (total < length) {
        error_ = Common::Error(WZT_SITE(1), Common::kErrorEndOfFile,
                               Common::MessageText(Common::kMsgEndOfFileEncountered));
        return false;
    }
    return true;
}

namespace {

// The archive side comes with the resource archive reader.
resource_stream* open_archive_member(const std::u16string&) { return nullptr; }

}  // namespace

resource_stream* open_resource_stream_narrow(const char* name) {
    // Loose files are looked for only beside the program, never in the
    // current folder, where anybody could plant a catalog or branding file.
    static int loose_files = -1;   // unknown, 0 none found, 1 found
    std::u16string wide;
    for (const char* p = name; *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));

    if (loose_files != 0) {
        std::u16string folder = program_folder();
        if (!folder.empty()) {
            if (std_file* f = std_file::open(folder + wide)) {
                loose_files = 1;
                return new resource_stream(f);
            }
        }
        if (loose_files < 0) loose_files = 0;
    }
    return open_archive_member(wide);
}
