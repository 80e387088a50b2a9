/*
 * Serves named resources as streams, taken from loose files beside the program or from one archive
 * that is opened on first use and then kept. A request by narrow name comes in through the Common
 * hook, may try the program's folder and otherwise falls back to the archive; opens by wide name
 * and the extraction functions go straight to the archive. ICU data is requested through
 * Common::OpenResource and ends up in one heap block. The holders, the loose-file mode and the
 * path override are shared by these functions without a lock, so callers on several threads must
 * order their calls themselves.
 */
#include "config/resource_stream.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/message_catalog.h"
#include "config/archive/disk_file.h"
#include "config/archive/zip_file.h"

#define WZT_SOURCE_ID 0x00C04101

ZipResourceCallback g_ZipResourceCallback = nullptr;
uint32_t loose_resource_mode = 0;

namespace {

// The archive and its file, opened on the first request and kept to process
// exit; the directory goes first, then the file.
struct archive_holders {
    // The archive is built on a raw pointer to this file, so the file has to outlive it. The
    // declaration order gives the same result, since members are destroyed in reverse.
    std::unique_ptr<random_input_file> file;
    std::unique_ptr<zip_file> archive;
    ~archive_holders() {
        archive.reset();
        file.reset();
    }
};

// A function-local static is built on the first call, so code that runs during static
// initialisation can already use it.
archive_holders& holders() {
    static archive_holders h;
    return h;
}

std::u16string& program_path_override() {
    static std::u16string path;
    return path;
}

std::u16string program_path() {
    const std::u16string& set = program_path_override();
    return set.empty() ? cfg::module_file_name() : set;
}

// Keeps the trailing separator so that a name can be appended directly: "C:\app\tool.exe" gives
// "C:\app\". A path without a separator gives an empty text, which makes the caller skip the
// loose-file lookup.
std::u16string folder_of(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

// The name is later joined to a folder, so anything that could lead out of that folder is refused:
// separators, a drive colon, and a NUL that would end the path early for C-style calls. "a/b.dat"
// fails, "..x" passes.
bool is_plain_file_name(const std::u16string& name) {
    if (name.empty() || name == u"." || name == u"..") return false;
    for (char16_t c : name)
        if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
    return true;
}

// The hook needs a function that returns the base class pointer. A pointer to
// open_resource_stream_narrow has another type and does not convert, hence this wrapper.
Common::ResourceReader* open_resource_reader(const char* name) { return open_resource_stream_narrow(name); }

// Programs that link the resource code serve their resources from the start.
struct OpenerAtStartup {
    OpenerAtStartup() {
        if (!Common::g_ResourceOpenHook) InstallResourceOpener();
    }
} g_OpenerAtStartup;

constexpr uint32_t kCopyBlock = 102400;
constexpr uint32_t kTempPathCapacity = 260;

}  // namespace

void InstallResourceOpener() { Common::g_ResourceOpenHook = &open_resource_reader; }

// ---- resource_stream --------------------------------------------------------

resource_stream::~resource_stream() { delete file_; }

// An error sticks: after the first failure every later read returns false without touching the
// file. A failed read may already have filled the front of the buffer, and a length of 0 succeeds
// without reading.
bool resource_stream::read(void* buffer, uint32_t length) {
    if (error_.Code() != 0) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t total = 0;
    // The file may deliver less than asked for. With 100 bytes wanted and 60 delivered, the next
    // turn asks for 40 at offset 60.
    while (total < length) {
        uint32_t done = 0;
        file_->read(out + total, length - total, &done);
        if (file_->failed()) {
            error_ = file_->take_error();
            return false;
        }
        // No bytes and no failure means end of data; without this exit the loop would never
        // finish.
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

uint64_t resource_stream::size() {
    auto* sized = dynamic_cast<sized_file*>(file_);
    return sized ? sized->size() : UINT64_MAX;
}

// ---- the archive ------------------------------------------------------------

zip_file* open_resource_archive(const std::u16string& path, std::unique_ptr<zip_file>& archive,
                                std::unique_ptr<random_input_file>& file) {
    // A cached archive is returned without looking at `path`, so another path takes effect only
    // once the holders are emptied.
    if (archive) return archive.get();
    if (!file) {
        // The side file: the path up to the last '.' of the file name, then
        // ".dat" (a '.' in a folder name does not count: the side file stays
        // in the program's folder).
        size_t dot = path.rfind(u'.');
        size_t slash = path.find_last_of(u"\\/");
        // In "C:\v1.2\tool" the last dot is at 5 and the last slash at 7, so the dot belongs to
        // the folder and the side file becomes "C:\v1.2\tool.dat".
        if (slash != std::u16string::npos && dot != std::u16string::npos && dot < slash) dot = std::u16string::npos;
        std::u16string side = (dot == std::u16string::npos || dot == 0) ? path : path.substr(0, dot);
        side += u".dat";
        file.reset(disk_input_file::open(side));
        if (!file) file.reset(disk_input_file::open(path));
        if (!file) return nullptr;
    }
    // When this allocation fails the file stays in its holder, so the next call skips the opening
    // and retries only the directory.
    archive.reset(new (std::nothrow) zip_file(file.get()));
    return archive.get();
}

sized_input_file* open_resource_stream(const std::u16string& name) {
    archive_holders& h = holders();
    zip_file* archive = open_resource_archive(program_path(), h.archive, h.file);
    if (!archive) return nullptr;
    return archive->open_file(name);
}

resource_stream* open_resource_stream_narrow(const char* name) {
    std::u16string wide;
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes 0x00E9, where a signed
    // char would give 0xFFE9.
    for (const char* p = name; *p; ++p) wide.push_back(char16_t(static_cast<unsigned char>(*p)));

    // Loose files are looked for only beside the program, never in the
    // current folder, where anybody could plant a catalog or branding file.
    if (loose_resource_mode != 2) {
        disk_input_file* loose = nullptr;
        std::u16string folder = folder_of(program_path());
        if (!folder.empty() && is_plain_file_name(wide)) loose = disk_input_file::open(folder + wide);
        // The first request settles the mode. A hit sets 1, and later misses still look in the
        // folder; a miss sets 2, which lasts until reset_resources. A name refused as not plain
        // counts as a miss too.
        if (loose_resource_mode == 0) loose_resource_mode = loose ? 1 : 2;
        if (loose) return new resource_stream(loose);
    }
    sized_input_file* member = open_resource_stream(wide);
    return member ? new resource_stream(member) : nullptr;
}

// ---- copying and extraction -------------------------------------------------

bool copy_resource_stream(o_file& destination, i_file& source) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kCopyBlock]);
    if (!buffer) return false;
    for (;;) {
        uint32_t done = 0;
        source.read(buffer.get(), kCopyBlock, &done);
        // Failure is tested before the byte count, so a failed read that delivered nothing is not
        // taken for the end of the source.
        if (source.failed()) return false;
        if (done == 0) return true;
        uint32_t written = 0;
        destination.write(buffer.get(), done, &written);
        if (destination.failed()) return false;
        if (written != done) return false;
    }
}

bool extract_resource_file(const std::u16string& name, const std::u16string& target) {
    std::unique_ptr<sized_input_file> member(open_resource_stream(name));
    // Checked before the target is created, so an unknown or damaged member leaves an existing
    // target file untouched.
    if (!member || member->failed()) return false;
    std::unique_ptr<disk_output_file> out(disk_output_file::create(target));
    if (!out) return false;
    bool copied = copy_resource_stream(*out, *member);
    // close() stands first so that it runs even after a failed copy; its own failure also makes
    // the extraction fail. The stream is then destroyed before the target is deleted.
    copied = out->close() && copied;
    out.reset();
    if (!copied) cfg::delete_file(target);
    return copied;
}

uint32_t get_temp_path(uint32_t length, char16_t* buffer) {
    std::u16string folder = cfg::temp_folder();
    // The extra unit is for the NUL: with a length of 260, a folder of 259 units fits and one of
    // 260 returns 0.
    if (folder.empty() || folder.size() + 1 > length) return 0;
    std::memcpy(buffer, folder.c_str(), (folder.size() + 1) * sizeof(char16_t));
    return uint32_t(folder.size());
}

bool extract_resource_to_temp(const std::u16string& name, std::u16string& target) {
    std::u16string file_name = target.empty() ? name : target;
    // The file must land in the temporary folder itself.
    if (!is_plain_file_name(file_name)) return false;
    char16_t folder[kTempPathCapacity];
    uint32_t length = get_temp_path(kTempPathCapacity, folder);
    if (length == 0 || length + 1 > kTempPathCapacity) return false;
    std::u16string path(folder, length);
    if (path.back() != cfg::kPathSeparator) path += cfg::kPathSeparator;
    // The requested name was saved in file_name, so `target` can be overwritten here. It holds the
    // full path even when the extraction then fails.
    target = path + file_name;
    return extract_resource_file(name, target);
}

// ---- ICU data ---------------------------------------------------------------

bool icu_map_data_file(icu_data_memory* memory, const char* path, const char* package) {
    if (!memory || !path || !package) return false;
    const std::string prefix = std::string(".\\") + package + "\\";
    const std::string whole = std::string(".\\") + package + ".dat";
    std::string item;
    // For package "pkg", the path ".\pkg\brkitr\root.res" leaves "brkitr\root.res", which the loop
    // below turns into "brkitr_root.res".
    if (std::strncmp(path, prefix.c_str(), prefix.size()) == 0)
        item = path + prefix.size();
    else if (whole == path)
        item = std::string(package) + ".dat";
    else
        return false;
    for (char& c : item)
        if (c == '\\') c = '_';

    std::unique_ptr<Common::ResourceReader> stream(Common::OpenResource(item.c_str()));
    if (!stream) return false;
    uint64_t size = stream->size();
    // The upper bound keeps the later casts to uint32_t lossless and also turns away UINT64_MAX,
    // the answer of a stream that cannot tell its size.
    if (size < 24 || size > 0x7FFFFFFF) return false;
    uint8_t* block = new (std::nothrow) uint8_t[size_t(size)];
    if (!block) return false;
    if (!stream->read(block, uint32_t(size))) {
        delete[] block;
        return false;
    }
    // `memory` is written only after the whole read succeeded. All three pointers name the same
    // block, which now belongs to the caller until icu_unmap_data_file.
    memory->header = block;
    memory->map_handle = block;
    memory->map_address = block;
    memory->length = uint32_t(size);
    return true;
}

void icu_unmap_data_file(icu_data_memory* memory) {
    if (!memory || !memory->map_address) return;
    // The type must match the uint8_t array allocated in icu_map_data_file. Clearing the fields
    // afterwards makes a second call do nothing.
    delete[] static_cast<uint8_t*>(memory->map_address);
    memory->map_address = nullptr;
    memory->map_handle = nullptr;
    memory->header = nullptr;
    memory->length = 0;
}

file_object* zip_resource_callback(uintptr_t key) {
    return g_ZipResourceCallback ? g_ZipResourceCallback(key) : nullptr;
}

void reset_resources(const std::u16string& path) {
    archive_holders& h = holders();
    // The archive goes before the file it points to. With both holders empty, the next open builds
    // them again from the new path.
    h.archive.reset();
    h.file.reset();
    loose_resource_mode = 0;
    program_path_override() = path;
}
