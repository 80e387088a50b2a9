/*
 * Turns the file interface's partial transfers into all-or-nothing ones and builds errors that
 * carry catalog text. The exact helpers refuse a file that has already failed, and leave an error
 * in the file whenever they return false. An error the file recorded itself takes precedence over
 * the ones made here.
 */
#include "config/archive/file_streams.h"

#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x00C04100

namespace cfg {

namespace {


uint32_t catalog_entry(uint32_t code) {
    switch (code) {
    case Common::kErrorReadFailed: return Common::kMsgFileReadFailed;
    case Common::kErrorEndOfFile: return Common::kMsgFileEndReached;
    case Common::kErrorWriteFailed: return Common::kMsgFileWriteFailed;
    case Common::kErrorDiskFull: return Common::kMsgFileDiskFull;
    case Common::kErrorSeekFailed: return Common::kMsgFileSeekFailed;
    case Common::kErrorNoMemory: return Common::kMsgFileNoMemory;
    case Common::kErrorOpenFailed: return Common::kMsgFileOpenFailed;
    case Common::kErrorDeleteFailed: return Common::kMsgFileDeleteFailed;
    case Common::kErrorCreateFailed: return Common::kMsgFileCreateFailed;
    case Common::kErrorCorrupted: return Common::kMsgFileCorrupted;
    case Common::kErrorNotSupported: return Common::kMsgOperationNotSupported;
    case Common::kErrorNotFound: return Common::kMsgFileNotFound;
    // Serves as the "no entry" mark: file_error tests for it and then builds the error without
    // text.
    default: return Common::kMessageCount;
    }
}

}  // namespace

void record_error(file_object& object, const Common::Error& error) { object.set_error(error); }

Common::Error file_error(uint32_t site1, uint32_t site2, uint32_t code) {
    uint32_t entry = catalog_entry(code);
    const char16_t* text = entry < Common::kMessageCount ? Common::MessageText(entry) : nullptr;
    return text ? Common::Error(site1, site2, code, text) : Common::Error(site1, site2, code);
}

bool read_exact(i_file& file, void* buffer, uint32_t length) {
    if (file.failed()) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    // Reads may come in pieces: for 10 bytes, 4 and then 6 succeed, while 4 and then 0 end in the
    // end-of-file error. A length of 0 succeeds without a read.
    while (total < length) {
        uint32_t done = 0;
        file.read(out + total, length - total, &done);
        if (file.failed()) return false;
        // A read that yields nothing without failing means the end; without this exit the loop
        // would never finish.
        if (done == 0) break;
        total += done;
    }
    if (total < length) {
        record_error(file, file_error(WZT_SITE(1), Common::kErrorEndOfFile));
        return false;
    }
    return true;
}

bool write_exact(o_file& file, const void* buffer, uint32_t length) {
    if (file.failed()) return false;
    uint32_t done = 0;
    // Tried once, unlike reading: a short count is not continued. Writers that record their own
    // error, as disk_output_file does, leave at the next check, so "disk full" is for those that
    // come up short without failing.
    file.write(buffer, length, &done);
    if (file.failed()) return false;
    if (done < length) {
        record_error(file, file_error(WZT_SITE(2), Common::kErrorDiskFull));
        return false;
    }
    return true;
}

}  // namespace cfg
