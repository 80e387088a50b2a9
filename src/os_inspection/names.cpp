// Volume, device and path names; text rules; file sectors and copies.
#include "os_inspection/names.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/convert.h"
#include "common/guid.h"
#include "common/log_text.h"
#include "file/file_object.h"

// Converts between volume, drive and device names and the letters or 16-byte GUIDs they carry,
// follows paths down to the last folder that exists, finds the disk sector behind a file offset
// and copies streams between folders. The parse functions test lengths before they index and
// answer through an out-parameter; the make functions build the same forms back. The parsers of
// GUID texts end in ParseGuid36, and both sector lookups end in locate_open_file_sector. Two
// values outlive a call, the root separator and the list of disks already logged, until
// reset_name_state clears them.
#define WZT_SOURCE_ID 0x0A110201

namespace qzv {
namespace {

const char16_t kDosDevicePrefix[] = u"\\DosDevices\\";   // 12 characters
const char16_t kVolumeGuidPrefix[] = u"\\??\\Volume";     // 10 characters
const char16_t kWin32VolumePrefix[] = u"\\\\?\\Volume";   // 10 characters
const char kDmioPrefix[] = "DMIO:ID:";                    // 8 characters
// The prefix's 12 characters, the letter at index 12 and the colon at index 13.
constexpr size_t kDosDeviceNameLength = 14;
// 10 characters of prefix, then '{', 36 of GUID text and '}': 10 + 1 + 36 + 1 = 48.
constexpr size_t kVolumeGuidNameLength = 48;
constexpr size_t kGuidTextLength = 36;
constexpr size_t kDmioIdLength = 24;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
char16_t AsciiUpper16(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - u'a' + u'A') : c; }

bool PrefixNoCase(const std::u16string& text, const char16_t* prefix) {
    const size_t n = std::char_traits<char16_t>::length(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (AsciiUpper16(text[i]) != AsciiUpper16(prefix[i])) return false;
    return true;
}

bool ParseGuid36(const std::u16string& text, size_t position, Guid16& guid) {
    // The position is tested first because the subtraction is unsigned and would wrap to a huge
    // length for a position past the end.
    if (position > text.size() || text.size() - position < kGuidTextLength) return false;
    const std::string narrowText = narrow(text.substr(position, kGuidTextLength));
    Common::Guid parsed{};
    if (!Common::ParseGuid(parsed, narrowText.c_str())) return false;
    Common::GuidToBytes(parsed, guid.data());
    return true;
}

}  // namespace

// ---- GUID texts ------------------------------------------------------------------

bool is_guid_text(const std::u16string& text, size_t position, bool braced) {
    if (braced) {
        if (position > text.size() || text.size() - position < 38) return false;
        // The opening brace moves each dash one place on, from 8, 13, 18 and 23 to 9, 14, 19 and
        // 24. Only the punctuation is tested; the characters between are left to the parser.
        return text[position] == u'{' && text[position + 9] == u'-' && text[position + 14] == u'-' &&
               text[position + 19] == u'-' && text[position + 24] == u'-' && text[position + 37] == u'}';
    }
    if (position > text.size() || text.size() - position < kGuidTextLength) return false;
    return text[position + 8] == u'-' && text[position + 13] == u'-' && text[position + 18] == u'-' &&
           text[position + 23] == u'-';
}

bool parse_guid_text(const std::u16string& text, size_t position, bool braced, Guid16& guid) {
    if (!is_guid_text(text, position, braced)) return false;
    return ParseGuid36(text, braced ? position + 1 : position, guid);
}

std::u16string guid_text(const Guid16& guid) {
    return widen(Common::GuidToString(Common::GuidFromBytes(guid.data())));
}

// ---- names -----------------------------------------------------------------------

bool parse_dos_device_name(const std::u16string& name, char& letter) {
    // The length test must come first, as it is what makes index 13 valid.
    if (name.size() != kDosDeviceNameLength || name[13] != u':' || !PrefixNoCase(name, kDosDevicePrefix))
        return false;
    letter = AsciiUpper(char(name[12]));
    return true;
}

std::u16string make_dos_device_name(char letter) {
    std::u16string name = kDosDevicePrefix;
    // The cast through uint8_t stops a negative char from being sign-extended: 0xE9 stays 0x00E9
    // instead of becoming 0xFFE9.
    name += char16_t(uint8_t(AsciiUpper(letter)));
    name += u':';
    return name;
}

bool parse_volume_guid_name(const std::u16string& name, Guid16& guid) {
    // The length must match exactly, so the Win32 form with its trailing backslash, 49 characters,
    // is refused here.
    if (name.size() != kVolumeGuidNameLength || !PrefixNoCase(name, kVolumeGuidPrefix)) return false;
    return parse_guid_text(name, 10, true, guid);
}

std::u16string make_volume_guid_name(const Guid16& guid) {
    return std::u16string(kVolumeGuidPrefix) + u"{" + guid_text(guid) + u"}";
}

bool parse_win32_volume_name(const std::u16string& name, Guid16& guid) {
    // 48 characters are enough for the GUID text, which ends at index 11 + 36 = 47; a trailing
    // backslash may follow or be absent.
    if (name.size() < kVolumeGuidNameLength) return false;
    return ParseGuid36(name, 11, guid);
}

std::u16string make_win32_volume_name(const Guid16& guid) {
    return std::u16string(kWin32VolumePrefix) + u"{" + guid_text(guid) + u"}\\";
}

bool parse_dmio_id(const std::string& value, Guid16& guid) {
    // The prefix is compared with case, unlike the device name prefixes. The exact length of 24
    // leaves 16 bytes after it for the copy.
    if (value.size() != kDmioIdLength || value.compare(0, 8, kDmioPrefix) != 0) return false;
    std::memcpy(guid.data(), value.data() + 8, guid.size());
    return true;
}

std::string make_dmio_id(const Guid16& guid) {
    std::string id(kDmioPrefix);
    // The length is passed explicitly because the GUID is raw bytes and may contain zeros, which
    // would end a C string early.
    id.append(reinterpret_cast<const char*>(guid.data()), guid.size());
    return id;
}

bool parse_drive_path(const std::u16string& path, char& letter) {
    if (path.size() <= 2 || path[1] != u':' || path[2] != u'\\') return false;
    const char16_t upper = AsciiUpper16(path[0]);
    // The range is tested on the full 16-bit value, so the narrowing to char below loses nothing.
    if (upper < u'A' || upper > u'Z') return false;
    letter = char(upper);
    return true;
}

std::u16string make_drive_root(char letter) {
    std::u16string root;
    root += char16_t(uint8_t(letter));
    root += u":\\";
    return root;
}

// ---- paths -----------------------------------------------------------------------

std::u16string join_path(const std::u16string& first, const std::u16string& second, const std::u16string& third,
                         char16_t separator) {
    std::u16string path = first;
    // Looks at the path as built so far, so an empty middle part adds no second separator: "a", ""
    // and "b" give "a\b". An empty third part leaves a separator at the end: "a", "b" and "" give
    // "a\b\".
    auto separate = [&] {
        if (!path.empty() && path.back() != separator) path += separator;
    };
    separate();
    path += second;
    separate();
    path += third;
    return path;
}

namespace {

// The separator that names a volume's root, taken from the first folder
// asked (all folders of one run share it).
char16_t g_rootSeparator = 0;

// Turns a null result into an error that is not empty: the folder's own if it recorded one, else
// "not found". WZT_SITE supplies both site arguments.
Common::Error FolderError(i_dir& folder, uint32_t site1, uint32_t site2) {
    if (folder.failed()) return folder.take_error();
    return Common::Error(site1, site2, Common::kErrorNotFound);
}

}  // namespace

Common::Error split_at_volume_root(i_dir& folder, std::u16string& rootPath, std::u16string& rest) {
    if (g_rootSeparator == 0) g_rootSeparator = folder.separator();
    const char16_t name[2] = {g_rootSeparator, 0};
    std::unique_ptr<i_dir> root(folder.open_dir(name));
    if (!root) return FolderError(folder, WZT_SITE(4));
    const char16_t* rootText = root->path_text();
    const char16_t* ownText = folder.path_text();
    rootPath = rootText ? rootText : u"";
    const std::u16string own = ownText ? ownText : u"";
    // With the root "C:\" and the folder "C:\Windows" the rest is "Windows". A path that does not
    // begin with the root text is handed back whole.
    rest = own.compare(0, rootPath.size(), rootPath) == 0 ? own.substr(rootPath.size()) : own;
    return Common::Error();
}

Common::Error split_volume_path(i_dir& folder, const std::u16string& path, volume_path_split& out) {
    // Opening "." gives the walk a folder object of its own, which it can replace at each step and
    // finally hand to the caller, while `folder` stays the caller's.
    std::unique_ptr<i_dir> current(folder.open_dir(u"."));
    if (!current) return FolderError(folder, WZT_SITE(5));
    size_t at = 0;
    // `at` stays on the first component not yet entered. For "Windows\New\x" where only Windows
    // exists, the walk stops with `at` at 8 and the missing part is "New\x".
    while (at < path.size()) {
        size_t end = at;
        while (end < path.size() && !folder.is_separator(path[end])) ++end;
        const std::u16string component = path.substr(at, end - at);
        // Leading or doubled separators yield empty components, which are stepped over.
        if (!component.empty()) {
            // A folder exists when its parent lists it as a folder.
            std::unique_ptr<i_dir::iterator> entry(current->iterate_name(component.c_str()));
            const bool isFolder = entry && entry->ok() && entry->kind() == kKindDirectory;
            entry.reset();
            // A failed lookup counts as "does not exist", so its error must not stay on the
            // folder, where later calls would report it.
            current->clear_error();
            if (!isFolder) break;
            std::unique_ptr<i_dir> next(current->open_dir(component.c_str()));
            // A folder that is listed but cannot be opened is an error, not a missing part.
            if (!next) return FolderError(*current, WZT_SITE(6));
            current = std::move(next);
        }
        at = end < path.size() ? end + 1 : end;
    }
    out.missing = path.substr(at);
    Common::Error error = split_at_volume_root(*current, out.rootPath, out.folderPath);
    if (!error.IsEmpty()) return error;
    // The folder is handed over only on success; the text members of `out` may already be filled
    // when an error is returned.
    out.folder = std::move(current);
    return Common::Error();
}

// ---- text ------------------------------------------------------------------------

std::u16string widen(const std::string& text) { return Common::WideFromNarrow(text.data(), text.size()); }

std::string narrow(const std::u16string& text) {
    std::string out(text.size(), '\0');
    // Keeps the low byte of each unit, so the length never changes and units above 0xFF lose their
    // high byte: U+0141 becomes 0x41, 'A'.
    for (size_t i = 0; i < text.size(); ++i) out[i] = char(uint8_t(text[i] & 0xFF));
    return out;
}

bool equal_narrow_nocase(const std::u16string& a, const std::u16string& b) {
    const std::string x = narrow(a), y = narrow(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (AsciiUpper(x[i]) != AsciiUpper(y[i])) return false;
    return true;
}

bool equal_nocase(const std::u16string& a, const std::u16string& b) {
    std::u16string x = a, y = b;
    // The simple mapping fails only on unpaired input it leaves unchanged.
    (void)Common::ToUpperCase(x);
    (void)Common::ToUpperCase(y);
    return x == y;
}

// ---- sectors -----------------------------------------------------------------------

namespace {

// Disks whose refused sector size has been logged, by identifier.
std::vector<std::unique_ptr<disk_identifier>>& LoggedDisks() {
    static std::vector<std::unique_ptr<disk_identifier>> disks;
    return disks;
}

}  // namespace

Common::Error sector_size_error(uint32_t size, int diskNumber) {
    char text[96];
    std::snprintf(text, sizeof(text), "Sector size %u of disk %d is not supported", unsigned(size), diskNumber);
    return Common::Error(WZT_SITE(1), kErrorSectorSizeUnsupported, text);
}

Common::Error check_sector_size(const disk_info& disk) {
    const uint32_t size = disk.GetSectorSize();
    if (size == kInspectionSectorSize) return Common::Error();
    Common::Error error = sector_size_error(size, int(disk.GetBiosNumber()));
    std::unique_ptr<disk_identifier> id = disk.GetIdentifier();
    bool logged = false;
    for (const auto& known : LoggedDisks())
        if (id && known->IsEqual(*id)) logged = true;
    // Only the logging is limited to once per disk; the error is returned on each call. A disk
    // without an identifier cannot be remembered and is logged each time.
    if (!logged) {
        Common::LogError(Common::kLogError, error);
        if (id) LoggedDisks().push_back(std::move(id));
    }
    return error;
}

Common::Error locate_open_file_sector(const partition_info& partition, i_file& file, uint64_t offset,
                                      uint64_t& sector) {
    std::unique_ptr<disk_info> disk = partition.GetDisk();
    // A partition that yields no disk skips the size check.
    if (disk) {
        Common::Error refused = check_sector_size(*disk);
        if (!refused.IsEmpty()) return refused;
    }
    auto* seekable = dynamic_cast<raccess_file*>(&file);
    if (!seekable) return Common::Error(WZT_SITE(2), Common::kErrorNotSupported);
    // The control request carries no offset, so the file position set here selects the byte whose
    // sector is reported.
    seekable->seek_begin(offset);
    if (file.failed()) return file.take_error();
    volume_sector_request request{};
    request.tag = kControlVolumeSector;
    file.control(&request);
    if (file.failed()) return file.take_error();
    sector = partition.GetStart() + request.sector;
    // With a partition start of 2048, a reported sector of 100 and a FAT data start of 500, the
    // result is 2648 when `found` is set and 2148 when it is not.
    if (request.found) sector += partition.GetFatDataStart();
    return Common::Error();
}

Common::Error locate_file_sector(const partition_info& partition, i_dir& folder, const std::u16string& path,
                                 uint64_t offset, uint64_t& sector) {
    std::unique_ptr<i_file> file(folder.open_file(path.c_str(), true));
    if (!file) {
        Common::Error folderError = folder.take_error();
        Common::DropError(folderError);   // the caller learns only that the file did not open
        return Common::Error(WZT_SITE(3), Common::kErrorOpenFailed, Common::FileErrorCatalogText(Common::kErrorOpenFailed));
    }
    return locate_open_file_sector(partition, *file, offset, sector);
}

// ---- copies --------------------------------------------------------------------------

Common::Error copy_stream_to_folder(i_file& input, uint64_t size, rio_dir& destination, const std::u16string& name) {
    std::unique_ptr<rio_file> output(destination.create_file(name.c_str(), false, nullptr));
    if (!output) return destination.take_error();
    constexpr uint64_t kCopyBuffer = 0x80000;
    // `size` only chooses the buffer, between 1 byte and 0x80000; the loop itself runs until the
    // input gives no more. The minimum of 1 matters because a read into an empty buffer would
    // return 0 and look like the end.
    std::vector<uint8_t> buffer(size_t(std::max<uint64_t>(1, std::min(size, kCopyBuffer))));
    for (;;) {
        uint32_t got = 0;
        input.read(buffer.data(), uint32_t(buffer.size()), &got);
        // End of input and a read error both leave the loop; the check after it tells them apart.
        if (got == 0 || input.failed()) break;
        uint32_t written = 0;
        output->write(buffer.data(), got, &written);
        // A short write that reports no error is recorded as a full disk, so the copy cannot pass
        // as complete.
        if (output->ok() && written != got) output->record(Common::kErrorDiskFull);
        if (output->failed()) return output->take_error();
    }
    if (input.failed()) return input.take_error();
    return Common::Error();
}

Common::Error copy_file(i_dir& source, const std::u16string& path, rio_dir& destination, const std::u16string& name) {
    std::unique_ptr<i_file> input(source.open_file(path.c_str(), true));
    if (!input) return source.take_error();
    uint64_t size = 0;
    // A file that cannot tell its size is still copied, with `size` left at 0.
    if (auto* sized = dynamic_cast<sized_file*>(input.get())) size = sized->size();
    if (input->failed()) return input->take_error();
    if (auto* seekable = dynamic_cast<raccess_file*>(input.get())) seekable->seek_begin(0);
    return copy_stream_to_folder(*input, size, destination, name);
}

void reset_name_state() {
    LoggedDisks().clear();
    // Zero makes the next split_at_volume_root ask its folder for the separator again.
    g_rootSeparator = 0;
}

}  // namespace qzv
