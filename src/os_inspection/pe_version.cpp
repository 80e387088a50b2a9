// The kernel image's version resource.
#include "os_inspection/pe_version.h"

#include <cstring>
#include <memory>

#include "file/file_object.h"

namespace qzv {
namespace {

using Common::Layout::Le16;
using Common::Layout::Le32;

constexpr uint16_t kDosMagic = 0x5A4D;     // "MZ"
constexpr uint16_t kPeMagic = 0x4550;      // "PE"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// File offset of the DOS header field that holds the 32-bit file offset of the PE signature.
constexpr uint32_t kPeHeaderPointer = 60;
// Counted from the signature: 4 bytes of signature, 20 of file header, 96 of fixed optional-header
// fields and two 8-byte directory entries ahead of the resource one give 136. PE32+ has 112 fixed
// bytes, hence 152.
constexpr uint32_t kResourceEntryPe32 = 136;       // from the PE signature
constexpr uint32_t kResourceEntryPe32Plus = 152;
constexpr uint32_t kVersionResourceType = 16;
constexpr uint32_t kSubdirectoryBit = 0x80000000u;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr size_t kSignatureSearchWords = 50;     // the first 200 bytes

struct section_header {
    char name[8];
    Le32 virtualSize;
    Le32 virtualAddress;
    Le32 rawSize;
    Le32 rawPointer;
    uint8_t rest[16];
};
// These records are filled straight from file bytes, so padding or a reordered member would shift
// the fields after it; the assertions stop the build instead.
static_assert(sizeof(section_header) == 40);
static_assert(offsetof(section_header, virtualAddress) == 12 && offsetof(section_header, rawPointer) == 20);

struct resource_directory {
    Le32 characteristics;
    Le32 timeStamp;
    Le16 majorVersion;
    Le16 minorVersion;
    Le16 namedEntries;
    Le16 idEntries;
};
static_assert(sizeof(resource_directory) == 16);

struct resource_entry {
    Le32 nameOrId;       // top bit: a named entry
    Le32 offsetToData;   // top bit: a subdirectory
};
static_assert(sizeof(resource_entry) == 8);

struct resource_data_entry {
    Le32 dataRva;
    Le32 size;
    Le32 codePage;
    Le32 reserved;
};
static_assert(sizeof(resource_data_entry) == 16);

struct fixed_file_info {
    Le32 signature;
    Le32 structureVersion;
    Le32 fileVersionMs;
    Le32 fileVersionLs;
    uint8_t rest[36];
};
static_assert(sizeof(fixed_file_info) == 52);

// The read window: reads at base + offset, refused past the limit.
class read_window {
public:
    explicit read_window(pe_byte_source& source) : source_(source) {}
    void Set(uint64_t base, uint64_t limit, bool limited) {
        base_ = base, limit_ = limit, limited_ = limited;
    }
    uint64_t Limit() const { return limit_; }
    bool Limited() const { return limited_; }
    template <typename Record>
    bool Read(uint64_t offset, Record& record) {
        return ReadBytes(offset, &record, sizeof(record));
    }
    bool ReadBytes(uint64_t offset, void* buffer, size_t count) {
        if (limited_ && !Common::Layout::RangeInside(offset, count, limit_)) return false;
        // The sum below must not wrap round to a low, readable position in the file.
        if (offset > UINT64_MAX - base_) return false;
        return source_.ReadAt(base_ + offset, buffer, count);
    }

private:
    pe_byte_source& source_;
    uint64_t base_ = 0, limit_ = 0;
    bool limited_ = false;
};

// The first of at most `count` section headers from `table` that holds `rva`.
bool FindSection(read_window& window, uint64_t table, uint32_t count, uint32_t rva, section_header& found,
                 uint64_t* foundAt = nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
        section_header header;
        const uint64_t at = table + uint64_t(i) * sizeof(section_header);
        if (!window.Read(at, header)) return false;
        // Widened to 64 bits so that a section ending near 4 GB cannot wrap. The range is
        // half-open: a start of 0x5000 and a size of 0x1000 hold 0x5FFF but not 0x6000.
        const uint64_t start = header.virtualAddress;
        if (start <= rva && start + header.virtualSize.Get() > rva) {
            found = header;
            if (foundAt) *foundAt = at;
            return true;
        }
    }
    return false;
}

enum class descent_step { kVersionType, kAnySubdirectory, kData };

// One step down the resource tree from the directory at `offset`.
bool Descend(read_window& window, uint32_t& offset, descent_step step) {
    resource_directory directory;
    if (!window.Read(offset, directory)) return false;
    const uint32_t entries = uint32_t(directory.namedEntries) + directory.idEntries;
    for (uint32_t i = 0; i < entries; ++i) {
        resource_entry entry;
        if (!window.Read(uint64_t(offset) + sizeof(directory) + uint64_t(i) * sizeof(entry), entry)) return false;
        const bool subdirectory = (entry.offsetToData & kSubdirectoryBit) != 0;
        bool wanted = false;
        switch (step) {
            case descent_step::kVersionType:
                // Named entries precede those with numeric ids, so the type can only stand at or
                // after index `namedEntries`; it must also lead to a further directory.
                wanted = i >= directory.namedEntries && (entry.nameOrId & kSubdirectoryBit) == 0 &&
                         entry.nameOrId == kVersionResourceType && subdirectory;
                break;
            case descent_step::kAnySubdirectory: wanted = subdirectory; break;
            case descent_step::kData: wanted = !subdirectory; break;
        }
        if (wanted) {
            // Offsets count from the start of the resource tree, which is the window's base, not
            // from the directory just read: 0x80000018 leads to the directory at 0x18.
            offset = entry.offsetToData & ~kSubdirectoryBit;
            return true;
        }
    }
    return false;
}

}  // namespace

bool pe_memory_source::ReadAt(uint64_t offset, void* buffer, size_t count) {
    const auto slice = bytes_.Slice(offset, count);
    if (!slice) return false;
    if (count) std::memcpy(buffer, slice->Data(), count);
    return true;
}

bool pe_file_source::ReadAt(uint64_t offset, void* buffer, size_t count) {
    auto* seekable = dynamic_cast<raccess_file*>(&file_);
    if (!seekable || file_.failed()) return false;
    if (seekable->seek_begin(offset) != offset || file_.failed()) return false;
    size_t have = 0;
    // A read may deliver less than asked, so it is repeated until the buffer is full; zero bytes
    // without an error mean the end of the file and fail the whole request.
    while (have < count) {
        uint32_t got = 0;
        file_.read(static_cast<uint8_t*>(buffer) + have, uint32_t(count - have), &got);
        if (file_.failed() || got == 0) return false;
        have += got;
    }
    return true;
}

// Walks from the DOS header over the PE headers to the resource section, down its tree to the
// version data, and on to the fixed information inside. `version` is written only at the last
// step, so a false answer leaves it as it was.
bool read_pe_file_version(pe_byte_source& source, file_version& version) {
    read_window window(source);
    Le16 dosMagic, peMagic, sectionCount, optionalSize, optionalMagic;
    Le32 header, resourceRva;
    if (!window.Read(0, dosMagic) || dosMagic != kDosMagic) return false;
    if (!window.Read(kPeHeaderPointer, header)) return false;
    const uint64_t pe = header;
    if (!window.Read(pe, peMagic) || peMagic != kPeMagic) return false;
    if (!window.Read(pe + 6, sectionCount) || sectionCount == 0) return false;
    if (!window.Read(pe + 20, optionalSize)) return false;
    // The section table follows the optional header, whose size varies; 24 is the signature and
    // file header in front of it.
    const uint64_t sectionTable = pe + 24 + optionalSize.Get();
    if (!window.Read(pe + 24, optionalMagic)) return false;
    uint64_t resourceEntry;
    if (optionalMagic == kPe32Magic) resourceEntry = pe + kResourceEntryPe32;
    else if (optionalMagic == kPe32PlusMagic) resourceEntry = pe + kResourceEntryPe32Plus;
    else return false;
    if (!window.Read(resourceEntry, resourceRva) || resourceRva == 0) return false;

    section_header resources;
    uint64_t resourcesHeaderAt = 0;
    if (!FindSection(window, sectionTable, sectionCount, resourceRva, resources, &resourcesHeaderAt)) return false;
    // Turns the image address into a file offset through its section: address 0x5100 in a section
    // mapped at 0x5000 and stored at 0x3000 gives 0x3100.
    const uint64_t resourceBase = uint64_t(resourceRva) - resources.virtualAddress + resources.rawPointer;
    const uint64_t limit = uint64_t(resources.rawSize) + resources.virtualAddress - resourceRva;
    window.Set(resourceBase, limit, true);

    uint32_t offset = 0;
    // The tree has three levels: type, name and language. The type must be the version one; below
    // it the first subdirectory and then the first data entry are taken, whichever name and
    // language they stand for.
    if (!Descend(window, offset, descent_step::kVersionType)) return false;
    if (!Descend(window, offset, descent_step::kAnySubdirectory)) return false;
    if (!Descend(window, offset, descent_step::kData)) return false;
    resource_data_entry data;
    if (!window.Read(offset, data)) return false;

    // The data's own section, looked up from the resource section's header on.
    window.Set(0, 0, false);
    section_header holder;
    // The limit was lifted because section headers lie at plain file offsets. The count includes
    // the resource section itself: with six sections and the resource one at index 3, the three at
    // indexes 3 to 5 are searched.
    const uint32_t remaining = uint32_t(sectionCount) - uint32_t((resourcesHeaderAt - sectionTable) / sizeof(section_header));
    if (!FindSection(window, resourcesHeaderAt, remaining, data.dataRva, holder)) return false;
    window.Set(uint64_t(data.dataRva) - holder.virtualAddress + holder.rawPointer, limit, true);

    // The fixed information follows a header and a key string, so its signature is sought at each
    // 4-byte step. All 200 bytes must be readable, wherever the signature lies.
    Le32 words[kSignatureSearchWords];
    if (!window.Read(0, words)) return false;
    for (size_t i = 0; i < kSignatureSearchWords; ++i) {
        if (words[i] != kFixedInfoSignature) continue;
        fixed_file_info info;
        if (!window.Read(i * sizeof(Le32), info)) return false;
        // A word of 0x00060001 gives major 6 and minor 1.
        version.major = info.fileVersionMs >> 16;
        version.minor = info.fileVersionMs & 0xFFFF;
        return true;
    }
    return false;
}

bool read_kernel_version(i_dir& root, const std::u16string& systemRoot, file_version& version) {
    std::unique_ptr<i_dir> folder(root.open_dir(systemRoot.c_str()));
    if (!folder) {
        // The root belongs to the caller, so the error of a missing folder is not left on it.
        root.clear_error();
        return false;
    }
    std::unique_ptr<i_file> image(folder->open_file(u"system32\\ntoskrnl.exe", true));
    if (!image) return false;
    // An image that opened in a failed state needs no test here: the source checks for that before
    // each read, and the version then comes back as false.
    pe_file_source source(*image);
    return read_pe_file_version(source, version);
}

}  // namespace qzv
