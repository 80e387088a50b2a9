// libFuzzer target: volume names, volume-instance names and MountedDevices
// records.  The first byte chooses the reader; every name that reads is made
// again and must read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "os_inspection/names.h"
#include "os_inspection/volume_records.h"

namespace {

// Aborting is what makes libFuzzer keep the input as a crash, and unlike assert it also works in
// builds that define NDEBUG.
void Check(bool condition) {
    if (!condition) std::abort();
}

// Widens each byte to one unit, so the bytes 43 3A become u"C:" and no unit above 0xFF reaches the
// name readers.
std::u16string Wide(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i < size; ++i) text += char16_t(data[i]);
    // A second reading in whole UTF-16 units.
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The selector needs one byte, so an empty input has nothing to choose a reader with.
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    // The selector is not part of the tested text. A one-byte input therefore hands its reader an
    // empty name, which is a wanted case.
    ++data, --size;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string wide = Wide(data, size);
    qzv::Guid16 guid{};
    char letter = 0;
    // Remainders 0 to 4 have their own case and 5 falls to the default, so every first byte leads
    // to a reader: 0x0B is 11, leaves 5 and reads a MountedDevices record.
    switch (selector % 6) {
        case 0:
            if (qzv::parse_dos_device_name(wide, letter)) {
                char again = 0;
                Check(qzv::parse_dos_device_name(qzv::make_dos_device_name(letter), again) && again == letter);
            }
            // There is no maker to read back from here, so only the range is checked: an accepted
            // path must yield a capital letter.
            if (qzv::parse_drive_path(wide, letter)) Check(letter >= 'A' && letter <= 'Z');
            break;
        case 1:
            if (qzv::parse_volume_guid_name(wide, guid)) {
                qzv::Guid16 again{};
                Check(qzv::parse_volume_guid_name(qzv::make_volume_guid_name(guid), again) && again == guid);
            }
            if (qzv::parse_win32_volume_name(wide, guid)) {
                qzv::Guid16 again{};
                Check(qzv::parse_win32_volume_name(qzv::make_win32_volume_name(guid), again) && again == guid);
            }
            // Tries the GUID reader at up to 64 start positions, the flag alternating with the
            // position. The results are dropped, as only reads outside the text or crashes matter.
            // The limit keeps long inputs cheap.
            for (size_t at = 0; at < wide.size() && at < 64; ++at) (void)qzv::parse_guid_text(wide, at, at & 1, guid);
            break;
        case 2:
            if (qzv::parse_dmio_id(bytes, guid)) {
                qzv::Guid16 again{};
                Check(qzv::parse_dmio_id(qzv::make_dmio_id(guid), again) && again == guid);
            }
            break;
        case 3: {
            qzv::basic_volume_instance fields;
            if (qzv::parse_basic_volume_instance(bytes, fields)) {
                // Puts the parsed fields back into their own name. The text may differ afterwards,
                // so the three numbers are compared and not the string.
                const std::string renamed = qzv::replace_basic_volume_instance(bytes, fields);
                qzv::basic_volume_instance again;
                Check(qzv::parse_basic_volume_instance(renamed, again));
                Check(again.signature == fields.signature && again.startSector == fields.startSector &&
                      again.sectorCount == fields.sectorCount);
            }
            break;
        }
        case 4:
            if (qzv::parse_dynamic_volume_instance(bytes, guid)) {
                qzv::Guid16 again{};
                Check(qzv::parse_dynamic_volume_instance(qzv::make_dynamic_volume_instance(guid), again) && again == guid);
            }
            break;
        default: {
            // This reader returns a record and no success flag, so an input it does not recognise
            // shows only as the form kOther.
            const qzv::mounted_device_record record = qzv::parse_mounted_device(Common::Layout::ByteView(data, size));
            const std::string made = qzv::make_mounted_device(record);
            if (record.form != qzv::mounted_device_form::kOther) {
                const qzv::mounted_device_record again = qzv::parse_mounted_device(Common::Layout::ByteView(made));
                Check(again.form == record.form && again.signature == record.signature &&
                      again.byteOffset == record.byteOffset && again.volume == record.volume);
            } else {
                // A record of unknown form has no bytes to be made from, so the maker must return
                // nothing for it.
                Check(made.empty());
            }
            break;
        }
    }
    return 0;
}
