// Fuzz target: what the Windows ways read from the system's answers.  The
// input is a disk name as the disk service returns it (UTF-16 units, not
// necessarily terminated; an over-read shows under the sanitizer) and, as
// 8-bit text, a drive hint for the access path; and, from its first byte
// on, an object of the dynamic-disk service: the kind, then the object's
// data (read as a new record and as one of another kind), also taken as
// an element header with its name text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fdisk/ldm/ldm_record.h"
#include "fdisk/ldm/ldm_win_api.h"
#include "fdisk/ldm/vds_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t units = size / 2;
    std::unique_ptr<char16_t[]> name(new char16_t[units ? units : 1]);
    if (units) std::memcpy(name.get(), data, units * 2);
    const auto number = Fdisk::VdsDiskNumberFromName(units ? name.get() : nullptr, units);
    if (number) {
        // A number comes only from a name of 16 units or more ending in a digit.
        size_t length = 0;
        while (length < units && name[length]) ++length;
        if (length < 16 || name[length - 1] < u'0' || name[length - 1] > u'9') __builtin_trap();
    }
    const std::string hint(reinterpret_cast<const char*>(data), size);
    const std::string path = Fdisk::VdsAccessPathText(hint);
    if (path.find(":\\") == std::string::npos) __builtin_trap();

    if (size == 0) return 0;
    const uint32_t kind = data[0] & 7;
    // An exact copy: a read past the object's end shows under the sanitizer.
    std::unique_ptr<uint8_t[]> object(new uint8_t[size - 1 ? size - 1 : 1]);
    if (size > 1) std::memcpy(object.get(), data + 1, size - 1);
    const Common::Layout::ByteView view(object.get(), size - 1);
    Fdisk::LdmRecord fresh;
    if (Fdisk::LdmWinUpdateRecord(fresh, kind, view) && (fresh.kind != kind || kind < 1 || kind > 5)) __builtin_trap();
    Fdisk::LdmRecord known;
    known.kind = uint8_t(kind == 1 ? 2 : 1);
    known.rid = 7;
    (void)Fdisk::LdmWinUpdateRecord(known, kind, view);
    if (known.rid != 7) __builtin_trap();   // a known record keeps its RID
    Fdisk::LdmWinElement element;
    element.element = view;
    element.header = view;
    (void)Fdisk::LdmWinElementName(element);
    (void)Fdisk::LdmFindImportSlot(view);   // the object taken as a library image
    return 0;
}
