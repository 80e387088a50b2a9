/*
 * Provides the groundwork for NT file access: native object names, reparse data in both
 * directions, the error of a failed file call, a container for security blocks, exact reads and
 * time conversion. file_call_error maps a Windows code and lets file_call_error_plain build the
 * record, whose texts are read back through the functions in kFileCallKind. serialise and load
 * share one format and one entry order, so a change to either must be made in both. The parsers
 * report truncated data by returning false.
 */
#include "file/nt_object.h"

#include <cstring>
#include <new>

#include "common/layout.h"
#include "file/reparse_layout.h"

#define WZT_SOURCE_ID 0x00C01601

// ---- native object names ---------------------------------------------------

std::u16string nt_native_name(const std::u16string& path) {
    static const char16_t kDevice[] = u"\\Device\\";
    if (path.compare(0, 8, kDevice) == 0) return path;
    std::u16string out = u"\\??\\";
    if (path.size() < 2 || path[0] != u'\\' || path[1] != u'\\') {
        out += path;
    } else if (path.size() >= 4 && path[2] == u'?' && path[3] == u'\\') {
        out.append(path, 4, std::u16string::npos);
    } else {
        out += u"UNC\\";
        out.append(path, 2, std::u16string::npos);
    }
    return out;
}

// ---- reparse data ----------------------------------------------------------

namespace {

using Common::Layout::ByteView;
using Common::Layout::MutableByteView;

bool is_drive(const std::u16string& text) {
    return text.size() == 2 && text[1] == u':' &&
           ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

}  // namespace

uint32_t find_entry_kind(uint32_t attributes, uint32_t reparse_tag) {
    constexpr uint32_t kDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
    constexpr uint32_t kReparse = 0x400;      // FILE_ATTRIBUTE_REPARSE_POINT
    constexpr uint32_t kOffline = 0x1000;     // FILE_ATTRIBUTE_OFFLINE
    const bool directory = (attributes & kDirectory) != 0;
    // The tag counts only with the reparse attribute set, and an offline entry is reported as a
    // plain file or directory whatever its tag.
    if (!(attributes & kReparse) || (attributes & kOffline))
        return directory ? kKindDirectory : kKindFile;
    if (reparse_tag == kReparseTagSymlink) return directory ? kKindDirSymlink : kKindFileSymlink;
    if (reparse_tag == 0x80000009u) return kKindReparse80000009;
    // Tests one bit, not one tag, so directories with tags other than kReparseTagMountPoint can be
    // reported as mount points too. Symbolic links must be handled before this.
    if (directory && (reparse_tag & 0x20000000u)) return kKindMountPoint;
    return directory ? kKindDirectory : kKindFile;
}

bool mount_point_reparse_data(const std::u16string& target_long, const std::u16string& print,
                              std::vector<uint8_t>& out) {
    const size_t substitute_bytes = 2 * target_long.size();
    const size_t print_bytes = 2 * print.size();
    // Both names are followed by a NUL unit.
    const size_t path_bytes = substitute_bytes + 2 + print_bytes + 2;
    const size_t total = sizeof(Reparse::MountPointRecord) + path_bytes;
    // Comes before the casts to 16 bits below, so that no larger size reaches them, and before out
    // is touched.
    if (total > kReparseBufferSize) return false;
    out.assign(total, 0);
    Reparse::MountPointRecord record{};
    record.header.tag = kReparseTagMountPoint;
    record.header.dataLength = uint16_t(total - sizeof(Reparse::Header));
    // Offsets and lengths are in bytes, and offsets count from the end of the fixed record. For
    // \\?\C:\x with print name C:\x, the substitute name has length 16 at 0 and the print name
    // length 8 at 18, after the NUL.
    record.names.substituteNameOffset = 0;
    record.names.substituteNameLength = uint16_t(substitute_bytes);
    record.names.printNameOffset = uint16_t(substitute_bytes + 2);
    record.names.printNameLength = uint16_t(print_bytes);
    const MutableByteView bytes(out);
    bytes.Write(0, record);
    // The substitute name is the long path with its second character made
    // '?' (\\?\C:\x becomes \??\C:\x).
    uint64_t at = sizeof(Reparse::MountPointRecord);
    for (size_t i = 0; i < target_long.size(); ++i, at += 2)
        bytes.PutLe16(at, i == 1 ? u'?' : target_long[i]);
    // Steps over the substitute name's NUL, already zero from assign, to reach printNameOffset.
    // The final NUL comes from the same zero fill.
    at += 2;
    for (char16_t c : print) {
        bytes.PutLe16(at, c);
        at += 2;
    }
    return true;
}

bool reparse_link_target(const uint8_t* data, size_t size, std::u16string& out) {
    out.clear();
    // Shorter than a symbolic link's record is too short for either kind.
    const ByteView bytes(data, size);
    // A mount point is read through this record as well, since the name fields sit at the same
    // place in both. flags is meaningful only for a symbolic link, so it is used below only
    // together with that tag.
    Reparse::SymlinkRecord record;
    if (!bytes.Read(0, record)) return false;
    const uint32_t tag = record.header.tag;
    size_t path_buffer;
    if (tag == kReparseTagMountPoint)
        path_buffer = sizeof(Reparse::MountPointRecord);
    else if (tag == kReparseTagSymlink)
        path_buffer = sizeof(Reparse::SymlinkRecord);
    else
        return false;
    // The name's offset counts from the path buffer, which starts at a different place for each
    // tag. A name reaching beyond the data gives no slice, and the parse fails.
    const std::optional<ByteView> name =
        bytes.Slice(path_buffer + record.names.substituteNameOffset, record.names.substituteNameLength);
    if (!name) return false;
    std::u16string text;
    // Ends at a NUL or when fewer than two bytes are left, so an odd last byte is ignored.
    for (uint64_t at = 0; name->Has(at, 2); at += 2) {
        const char16_t c = char16_t(*name->Le16At(at));
        if (c == 0) break;
        text += c;
    }
    const bool relative = tag == kReparseTagSymlink && (record.flags & Reparse::kSymlinkRelative) != 0;
    if (!relative) {
        if (text.compare(0, 4, u"\\??\\") != 0) return false;
        text.erase(0, 4);
        const std::u16string first = text.substr(0, text.find(u'\\'));
        if (is_drive(text))
            text += u'\\';
        else if (!is_drive(first))
            text.insert(0, u"\\\\?\\");
    }
    out = std::move(text);
    return true;
}

// ---- the file-call error ---------------------------------------------------

namespace {

// The record: the message in the main text reference, then "function"
// (narrow) and "filename" (wide).
struct file_call_record {
    // Must stay the first member, because the getters cast a pointer to the base record into a
    // file_call_record.
    Common::ErrorRecord base;
    uintptr_t function;
    uintptr_t filename;
};

void call_get_text(const Common::ErrorRecord* r, Common::WideString& out) {
    out.clear();
    const auto* s = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    if (s) out.assign(s);
}

const char* call_get_text_a(const Common::ErrorRecord* r, const char* name) {
    // Narrow and wide parameters have separate getters, so asking this one for "filename" gives
    // null.
    if (!name || std::strcmp(name, "function") != 0) return nullptr;
    const auto* c = reinterpret_cast<const file_call_record*>(r);
    return static_cast<const char*>(Common::ErrorTextReference(r, c->function));
}

const char16_t* call_get_text_w(const Common::ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "filename") != 0) return nullptr;
    const auto* c = reinterpret_cast<const file_call_record*>(r);
    return static_cast<const char16_t*>(Common::ErrorTextReference(r, c->filename));
}

const char* call_parameter_names(const Common::ErrorRecord*) { return "function,filename"; }

const Common::ErrorRecordKind kFileCallKind = {
    Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize, call_get_text,
    Common::NoNumberParameter,     call_get_text_a,                call_get_text_w,
    call_parameter_names};

}  // namespace

Common::Error file_call_error_plain(uint32_t site1, uint32_t site2, uint32_t code,
                                    const char* function, const char16_t* filename) {
    // texts and offsets run in parallel: each text belongs to the field at the same index, so both
    // arrays and the count change together.
    const Common::ErrorText texts[3] = {Common::ErrorText::Wide(file_error_text(code)),
                                        Common::ErrorText::Narrow(function),
                                        Common::ErrorText::Wide(filename)};
    const size_t offsets[3] = {offsetof(Common::ErrorRecord, text),
                               offsetof(file_call_record, function),
                               offsetof(file_call_record, filename)};
    return Common::Error(Common::BuildErrorRecord(&kFileCallKind, site1, site2, code,
                                                  sizeof(file_call_record), texts, offsets, 3));
}

Common::Error file_call_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                              uint32_t default_code, const char* function,
                              const char16_t* filename) {
    uint32_t code = map_windows_error(windows_error);
    // A Windows error without a mapping takes the caller's default code. The raw number is still
    // attached as the cause, so it is not lost.
    if (code == 0) code = default_code;
    Common::Error e = file_call_error_plain(site1, site2, code, function, filename);
    e.AddWin32Cause(int32_t(windows_error));
    return e;
}

// ---- security blocks -------------------------------------------------------

file_security_blocks::file_security_blocks()
    : entries_{{kDacl, nullptr, 0}, {kGroup, nullptr, 0}, {kOwner, nullptr, 0},
               {kSacl, nullptr, 0}} {}

bool file_security_blocks::assign(size_t index, const void* bytes, uint32_t size) {
    entry& e = entries_[index];
    // The old bytes go first, so a failed allocation leaves an empty block whose size and data
    // agree. Null or zero-length input also empties the block but counts as success. index must be
    // below kCount.
    e.data.reset();
    e.size = 0;
    if (size == 0 || !bytes) return true;
    e.data.reset(new (std::nothrow) uint8_t[size]);
    if (!e.data) return false;
    std::memcpy(e.data.get(), bytes, size);
    e.size = size;
    return true;
}

void file_security_blocks::clear() {
    for (entry& e : entries_) {
        e.data.reset();
        e.size = 0;
    }
}

size_t file_security_blocks::serialised_size() const {
    // Each entry costs four bytes for its count even when empty: four empty blocks take 16 bytes,
    // and one of 28 bytes makes it 44.
    size_t total = 4 * kCount;
    for (const entry& e : entries_) total += e.size;
    return total;
}

uint8_t* file_security_blocks::serialise(uint32_t* size) const {
    const size_t total = serialised_size();
    if (size) *size = 0;
    // The size is reported in 32 bits, so a larger total is refused and not cut short. The caller
    // then sees null and a size of 0.
    if (total > UINT32_MAX) return nullptr;
    auto* block = new (std::nothrow) uint8_t[total];
    if (!block) return nullptr;
    uint8_t* at = block;
    for (const entry& e : entries_) {
        const uint32_t n = e.size;
        MutableByteView(at, sizeof(Common::Layout::Le32)).PutLe32(0, n);
        at += sizeof(Common::Layout::Le32);
        if (n) std::memcpy(at, e.data.get(), n);
        at += n;
    }
    if (size) *size = uint32_t(total);
    return block;
}

bool file_security_blocks::load(const void* block, size_t size) {
    // Earlier content is gone even if loading fails, and blocks read before the failure remain, so
    // the object should be used only after true. Bytes after the last block are ignored.
    clear();
    // Each block is its little-endian byte count, then its bytes.
    const ByteView bytes(block, block ? size : 0);
    uint64_t at = 0;
    for (entry& e : entries_) {
        const std::optional<uint32_t> n = bytes.Le32At(at);
        if (!n) return false;
        at += sizeof(Common::Layout::Le32);
        // Checks the count against the bytes left before anything is allocated, so an oversized
        // count in short data fails here.
        const std::optional<ByteView> data = bytes.Slice(at, *n);
        if (!data) return false;
        if (*n) {
            e.data.reset(new (std::nothrow) uint8_t[*n]);
            if (!e.data) return false;
            std::memcpy(e.data.get(), data->Data(), *n);
            e.size = *n;
            at += *n;
        }
    }
    return true;
}

// ---- exact reads -----------------------------------------------------------

void read_exact(i_file* input, void* buffer, uint32_t count) {
    if (!input) return;
    uint32_t done = 0;
    input->read(buffer, count, &done);
    if (input->failed()) return;
    // read() can deliver fewer bytes without failing; recording the end of file lets the caller
    // test failed() alone. An error set by read() itself is kept.
    if (done < count) input->record(Common::kErrorEndOfFile);
}

int64_t filetime_to_unix_millis(uint64_t filetime) {
    // A FILETIME counts 100 ns steps since 1601, so 10000 make a millisecond and 25000 give 2,
    // with the rest dropped. The division precedes the cast, so every input fits the signed type;
    // times before 1970 come out negative.
    return int64_t(filetime / 10000u) - kUnixEpochMs1601;
}
