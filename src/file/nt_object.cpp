#include "file/nt_object.h"

#include <cstring>
#include <new>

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

void put16(uint8_t* at, size_t value) {
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
}

uint16_t get16(const uint8_t* at) { return uint16_t(at[0] | at[1] << 8); }

uint32_t get32(const uint8_t* at) {
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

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
    if (!(attributes & kReparse) || (attributes & kOffline))
        return directory ? kKindDirectory : kKindFile;
    if (reparse_tag == kReparseTagSymlink) return directory ? kKindDirSymlink : kKindFileSymlink;
    if (reparse_tag == 0x80000009u) return kKindReparse80000009;
    if (directory && (reparse_tag & 0x20000000u)) return kKindMountPoint;
    return directory ? kKindDirectory : kKindFile;
}

bool mount_point_reparse_data(const std::u16string& target_long, const std::u16string& print,
                              std::vector<uint8_t>& out) {
    const size_t substitute_bytes = 2 * target_long.size();
    const size_t print_bytes = 2 * print.size();
    const size_t total = substitute_bytes + print_bytes + 20;
    if (total > kReparseBufferSize) return false;
    out.assign(total, 0);
    uint8_t* b = out.data();
    put16(b, kReparseTagMountPoint & 0xFFFF);
    put16(b + 2, kReparseTagMountPoint >> 16);
    put16(b + 4, total - 8);
    put16(b + 8, 0);
    put16(b + 10, substitute_bytes);
    put16(b + 12, substitute_bytes + 2);
    put16(b + 14, print_bytes);
    // The substitute name is the long path with its second character made
    // '?' (\\?\C:\x becomes \??\C:\x).
    uint8_t* at = b + 16;
    for (size_t i = 0; i < target_long.size(); ++i, at += 2)
        put16(at, i == 1 ? u'?' : target_long[i]);
    at += 2;
    for (char16_t c : print) {
        put16(at, c);
        at += 2;
    }
    return true;
}

bool reparse_link_target(const uint8_t* data, size_t size, std::u16string& out) {
    out.clear();
    if (!data || size < 20) return false;
    const uint32_t tag = get32(data);
    size_t base;
    if (tag == kReparseTagMountPoint)
        base = 16;
    else if (tag == kReparseTagSymlink)
        base = 20;
    else
        return false;
    const size_t offset = get16(data + 8);
    const size_t length = get16(data + 10);
    if (base + offset + length > size) return false;
    std::u16string text;
    for (size_t i = 0; i + 1 < length; i += 2) {
        const char16_t c = char16_t(get16(data + base + offset + i));
        if (c == 0) break;
        text += c;
    }
    const bool relative = tag == kReparseTagSymlink && (get32(data + 16) & 1) != 0;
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
    size_t total = 4 * kCount;
    for (const entry& e : entries_) total += e.size;
    return total;
}

uint8_t* file_security_blocks::serialise(uint32_t* size) const {
    const size_t total = serialised_size();
    if (size) *size = 0;
    if (total > UINT32_MAX) return nullptr;
    auto* block = new (std::nothrow) uint8_t[total];
    if (!block) return nullptr;
    uint8_t* at = block;
    for (const entry& e : entries_) {
        const uint32_t n = e.size;
        at[0] = uint8_t(n);
        at[1] = uint8_t(n >> 8);
        at[2] = uint8_t(n >> 16);
        at[3] = uint8_t(n >> 24);
        at += 4;
        if (n) std::memcpy(at, e.data.get(), n);
        at += n;
    }
    if (size) *size = uint32_t(total);
    return block;
}

bool file_security_blocks::load(const void* block, size_t size) {
    clear();
    const auto* at = static_cast<const uint8_t*>(block);
    size_t left = block ? size : 0;
    for (entry& e : entries_) {
        if (left < 4) return false;
        const uint32_t n = uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 |
                           uint32_t(at[3]) << 24;
        at += 4;
        left -= 4;
        if (n > left) return false;
        if (n) {
            e.data.reset(new (std::nothrow) uint8_t[n]);
            if (!e.data) return false;
            std::memcpy(e.data.get(), at, n);
            e.size = n;
            at += n;
            left -= n;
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
    if (done < count) input->record(Common::kErrorEndOfFile);
}

int64_t filetime_to_unix_millis(uint64_t filetime) {
    return int64_t(filetime / 10000u) - kUnixEpochMs1601;
}
