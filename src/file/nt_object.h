// Small helpers shared by the NT directory and the backup code: the native
// object name of a Win32 path, the file-call error, the security blocks of
// a file and their serialised form, exact reads, and the file-times record.
//
// Everything here but the parts marked "Windows" is portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file_object.h"

// ---- native object names ---------------------------------------------------

// The NT name of a Win32 path: "\Device\..." stays as it is; otherwise
// "\??\" followed by the path ("C:\x"), by the path without "\\?\"
// ("\\?\C:\x"), or by "UNC\" and the path without its two leading
// backslashes ("\\server\share\x").
std::u16string nt_native_name(const std::u16string& path);

// ---- reparse data ----------------------------------------------------------

constexpr uint32_t kReparseTagMountPoint = 0xA0000003u;
constexpr uint32_t kReparseTagSymlink = 0xA000000Cu;
constexpr size_t kReparseBufferSize = 16384;

// The entry kind of a found entry from its attributes and the reparse tag
// the search reports: 0 file, 5 file symbolic link, 128 directory, 150
// junction or mount point (a name surrogate), 151 directory symbolic link,
// 154 tag 0x80000009.  An offline reparse point counts as a plain entry.
uint32_t find_entry_kind(uint32_t attributes, uint32_t reparse_tag);

// The mount-point reparse data of a junction: `target_long` is the target's
// long path (a drive root with its backslash), `print` its plain full path
// without a trailing backslash (a drive root keeps it).  False, with `out`
// untouched, when the data would exceed kReparseBufferSize bytes.
bool mount_point_reparse_data(const std::u16string& target_long, const std::u16string& print,
                              std::vector<uint8_t>& out);

// The target of mount-point or symbolic-link reparse data of `size` bytes,
// as the directory shows it: "\??" taken off, a bare drive given its
// backslash, a target not on a drive letter put in long form (\?\...); a
// relative link's text unchanged.  False for any other tag, for data that
// does not hold the name it announces, or for an absolute name without
// "\??".
bool reparse_link_target(const uint8_t* data, size_t size, std::u16string& out);

// ---- the file-call error ---------------------------------------------------

// A failed call on a path: code and text chosen by the Windows error
// through the library's mapping (else `default_code`), the parameters
// "function" (narrow) and "filename" (wide), the Windows error as cause.
Common::Error file_call_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                              uint32_t default_code, const char* function,
                              const char16_t* filename);
// The same record with the code's own text and no cause.
Common::Error file_call_error_plain(uint32_t site1, uint32_t site2, uint32_t code,
                                    const char* function, const char16_t* filename);

// ---- security blocks -------------------------------------------------------

// The four security parts of a file, each the self-relative descriptor the
// system gives when asked for that part alone, in the order DACL, group,
// owner, SACL.
class file_security_blocks {
public:
    enum : uint32_t {
        kOwner = 1,   // OWNER_SECURITY_INFORMATION
        kGroup = 2,   // GROUP_SECURITY_INFORMATION
        kDacl = 4,    // DACL_SECURITY_INFORMATION
        kSacl = 8,    // SACL_SECURITY_INFORMATION
    };
    static constexpr size_t kCount = 4;

    struct entry {
        uint32_t kind;
        std::unique_ptr<uint8_t[]> data;   // null when empty
        uint32_t size;                     // 0 when empty
    };

    file_security_blocks();

    const entry& at(size_t index) const { return entries_[index]; }
    // Replaces one entry's bytes (a copy); false when memory runs out.
    bool assign(size_t index, const void* bytes, uint32_t size);
    void clear();

    // Size of the serialised form: 16 plus the entries' lengths.
    size_t serialised_size() const;
    // A new buffer (free with delete[]) holding, per entry, a little-endian
    // 32-bit length and that many bytes; null when memory runs out.
    uint8_t* serialise(uint32_t* size) const;
    // Fills the entries from a serialised block of `size` bytes.  Reading
    // stays inside the block: an entry whose length runs past its end, and
    // every entry after it, stays empty and the answer is false.
    bool load(const void* block, size_t size);

    // Windows: the file's security read with GetFileSecurityW / written
    // with SetFileSecurityW; false when the function is not available.
    bool read_from(const char16_t* path);
    bool write_to(const char16_t* path) const;

private:
    entry entries_[kCount];
};

// ---- exact reads and the file-times record ---------------------------------

// One read of `count` bytes; when fewer came without an error, 0x40002
// "The end of the file has been reached." becomes the input's last error.
// The bytes that did come stay in the buffer.
void read_exact(i_file* input, void* buffer, uint32_t count);

// The record of the "SFTM" request with the tag set and the times cleared.
struct file_info_record : set_file_times_request {
    file_info_record() {
        tag = kControlSetFileTimes;
        write_time = 0;
        creation_time = 0;
        access_time = 0;
    }
};

// Milliseconds since 1970-01-01 of a count of 100 ns since 1601-01-01.
int64_t filetime_to_unix_millis(uint64_t filetime);
// Windows: the present UTC time in milliseconds since 1970-01-01 and the
// present zone bias in milliseconds.
int64_t CurrentTimeMillis();
int64_t TimeZoneBiasMillis();
