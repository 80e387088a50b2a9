// Finding the import slot the start-up patches in the configuration
// library's image (the PE format: DOS header, NT headers, the import
// directory of the optional header, then 20-byte import descriptors).
// Every offset read from the image is checked against the image's end.
#include <cstring>

#include "fdisk/ldm/ldm_win_api.h"

namespace Fdisk {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kDescriptorBytes = 20;
constexpr uint32_t kMaxDescriptors = 4096;   // a bound for a table without its end mark
constexpr char kNtdll[] = "ntdll.dll";

}  // namespace

std::optional<uint32_t> LdmFindImportSlot(Common::Layout::ByteView image, uint32_t slotBytes) {
    if (!image.Matches(0, "MZ", 2)) return std::nullopt;
    const std::optional<uint32_t> nt = image.Le32At(0x3C);
    if (!nt || !image.Matches(*nt, "PE\0\0", 4)) return std::nullopt;
    const uint64_t optional = uint64_t(*nt) + 24;   // behind the signature and the file header
    // The 64-bit optional header has 16 more bytes before its data directories.
    const bool wide = slotBytes == 8;
    if (slotBytes != 4 && !wide) return std::nullopt;
    if (image.Le16At(optional) != (wide ? kPe32PlusMagic : kPe32Magic)) return std::nullopt;
    const std::optional<uint16_t> major = image.Le16At(optional + 40);
    const std::optional<uint16_t> minor = image.Le16At(optional + 42);
    const std::optional<uint32_t> imports = image.Le32At(optional + (wide ? 120 : 104));   // data directory 1
    if (!major || !minor || !imports) return std::nullopt;
    const uint32_t slot = LdmImportSlot(*major, *minor);
    for (uint32_t i = 0; i < kMaxDescriptors; ++i) {
        const uint64_t descriptor = uint64_t(*imports) + uint64_t(i) * kDescriptorBytes;
        const std::optional<uint32_t> name = image.Le32At(descriptor + 12);
        const std::optional<uint32_t> table = image.Le32At(descriptor + 16);
        if (!name || !table) return std::nullopt;
        if (*name == 0) return std::nullopt;   // the end of the table
        if (!image.Matches(*name, kNtdll, sizeof kNtdll - 1)) continue;
        const uint64_t entry = uint64_t(*table) + uint64_t(slot) * slotBytes;
        if (!image.Has(entry, slotBytes)) return std::nullopt;
        return uint32_t(entry);
    }
    return std::nullopt;
}

Common::Layout::ByteView LdmLoadedImage(const void* base) {
    // The headers lie in the image's first page.
    const Common::Layout::ByteView headers(base, 0x400);
    if (!headers.Matches(0, "MZ", 2)) return {};
    const std::optional<uint32_t> nt = headers.Le32At(0x3C);
    if (!nt || !headers.Matches(*nt, "PE\0\0", 4)) return {};
    const std::optional<uint32_t> bytes = headers.Le32At(uint64_t(*nt) + 24 + 56);
    return bytes ? Common::Layout::ByteView(base, *bytes) : Common::Layout::ByteView();
}

}  // namespace Fdisk
