// Access to the program's resources: the resource archive (a ZIP beside the
// program as "<program>.dat", else appended to the program file itself) and,
// in developer set-ups, loose files beside the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/resource_hook.h"
#include "config/archive/file_streams.h"

class i_file;
class zip_file;

// A stream that reads exactly the number of bytes asked for: a short read
// records 0x40002 "End of file has been encountered." as its last error.
class resource_stream final : public Common::ResourceReader {
public:
    explicit resource_stream(i_file* file) : file_(file) {}   // takes ownership
    ~resource_stream() override;
    resource_stream(const resource_stream&) = delete;
    resource_stream& operator=(const resource_stream&) = delete;

    bool read(void* buffer, uint32_t length) override;
    const Common::Error& last_error() const override { return error_; }
    // The size of the whole resource; UINT64_MAX when the file cannot tell.
    uint64_t size() override;
    // The underlying file (still owned by the stream).
    i_file* file() const { return file_; }

private:
    i_file* file_;
    Common::Error error_;
};

// Opens `name` (widened byte by byte): a loose file of that name beside the
// program, else the member of the resource archive.  Null when neither exists.
// The first call decides whether loose files are looked for at all: when it
// finds none, later calls go straight to the archive.
resource_stream* open_resource_stream_narrow(const char* name);

// The process-wide resource-open hook (common/resource_hook.h); the message
// catalog loader, the branding strings and the ICU data open their resources
// through it.  Tests may point it elsewhere.
using Common::ResourceOpenHook;
using Common::g_ResourceOpenHook;

// Points the hook at open_resource_stream_narrow.  The program calls it first
// thing at start-up; any other program that links this file gets it during
// static initialisation when no hook is installed yet.
void InstallResourceOpener();

// 0 not decided yet, 1 loose files are looked up, 2 they never are.
extern uint32_t loose_resource_mode;

// Opens the archive once: "<program path without its extension>.dat" when
// that file exists, else the program file itself.  The holders keep the
// directory and its file; a later call returns the same directory.  Null when
// neither file can be opened (the holders stay empty, so a later call tries
// again).  A file that is not an archive gives a directory in the error state.
zip_file* open_resource_archive(const std::u16string& program_path, std::unique_ptr<zip_file>& archive,
                                std::unique_ptr<random_input_file>& file);

// The archive member `name` as a stream the caller owns; null when there is no
// archive or no such member.  A member whose local header does not check out
// comes back in the error state.
sized_input_file* open_resource_stream(const std::u16string& name);

// Copies the whole of `source` into `destination`; false on any failure.
bool copy_resource_stream(o_file& destination, i_file& source);

// Copies the archive member `name` to `target` (relative to the current
// folder).  A target left by a failed copy is deleted.
bool extract_resource_file(const std::u16string& name, const std::u16string& target);

// Copies the archive member `name` into the temporary folder under `target`
// (the member's name when empty).  On success `target` holds the full path.
// The name put behind the folder must be a plain file name.
bool extract_resource_to_temp(const std::u16string& name, std::u16string& target);

// The temporary folder into `buffer` (at most `length` units with the NUL);
// its length, or 0 when it cannot be read or does not fit.
uint32_t get_temp_path(uint32_t length, char16_t* buffer);

// The memory of ICU's common data as handed to ICU.
struct icu_data_memory {
    const void* header = nullptr;
    void* map_handle = nullptr;
    void* map_address = nullptr;
    uint32_t length = 0;
};

// Serves ICU data from the resources: ".\<package>.dat" is the resource
// "<package>.dat", ".\<package>\<item path>" the resource "<item path>" with
// every '\' made '_'.  The resource must hold 24 bytes to 2 GiB.
bool icu_map_data_file(icu_data_memory* memory, const char* path, const char* package);
void icu_unmap_data_file(icu_data_memory* memory);

// The second hook for a directory of resources by a pointer-sized key; none
// is installed in this program, so the answer is null.
using ZipResourceCallback = file_object* (*)(uintptr_t key);
extern ZipResourceCallback g_ZipResourceCallback;
file_object* zip_resource_callback(uintptr_t key);

// The platform layer's names of the two resource opens.
inline sized_input_file* OpenArchiveResource(const std::u16string& name) { return open_resource_stream(name); }
inline resource_stream* OpenResourceStream(const char* name) { return open_resource_stream_narrow(name); }

#ifdef _WIN32
// Forms for Windows callers, whose wide texts are wchar_t.
inline sized_input_file* open_resource_stream(const wchar_t* name) {
    return open_resource_stream(std::u16string(reinterpret_cast<const char16_t*>(name)));
}
inline bool extract_resource_file(const wchar_t* name, const wchar_t* target) {
    return extract_resource_file(std::u16string(reinterpret_cast<const char16_t*>(name)),
                                 std::u16string(reinterpret_cast<const char16_t*>(target)));
}
inline bool extract_resource_to_temp(const wchar_t* name, std::wstring& target) {
    std::u16string path(target.begin(), target.end());
    bool ok = extract_resource_to_temp(std::u16string(reinterpret_cast<const char16_t*>(name)), path);
    target.assign(path.begin(), path.end());
    return ok;
}
#endif

// Forgets the archive and the loose-file decision and takes `program_path`
// (empty: the running program) as the program whose resources are served.
// For tests and tools; the program itself never calls it.
void reset_resources(const std::u16string& program_path);
