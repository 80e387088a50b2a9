/*
 * Reads, writes, seeks, locks and queries files through a Win32 handle, and turns an open kind
 * into a handle wrapped in a file object. Errors stick to the object: while failed() is true the
 * transfer, seek, lock and control methods do nothing, and fail() converts the thread's last error
 * into the recorded one. Both write methods send their data through write_call and retry with
 * smaller chunks when nothing could be written, so a full disk still receives what fits. Some
 * control requests use ntdll functions found at run time, so these may be missing and are tested
 * before use.
 */
#include "file/win32_file.h"

#include <winioctl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "windows/layer.h"

#define WZT_SOURCE_ID 0x00C01221

namespace {

// ---- ntdll, looked up once per process -------------------------------------

struct io_status {
    // The pointer member makes the union pointer-sized, which puts information at the offset ntdll
    // expects in 64-bit processes as well.
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};

struct fs_size_information {   // FileFsSizeInformation, 24 bytes
    LARGE_INTEGER total_units;
    LARGE_INTEGER available_units;
    ULONG sectors_per_unit;
    ULONG bytes_per_sector;
};

using NtQueryVolumeInformationFile_fn = LONG(NTAPI*)(HANDLE, io_status*, PVOID, ULONG, ULONG);
using NtFsControlFile_fn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, io_status*, ULONG, PVOID,
                                        ULONG, PVOID, ULONG);
using RtlNtStatusToDosError_fn = ULONG(NTAPI*)(LONG);

struct ntdll_entries {
    NtQueryVolumeInformationFile_fn query_volume;
    NtFsControlFile_fn fs_control;
    RtlNtStatusToDosError_fn status_to_error;
};

// Computed on first use without a lock: doing it twice stores the same values.
const ntdll_entries& ntdll() {
    static bool done = false;
    static ntdll_entries entries{};
    if (!done) {
        // The module is already loaded in an NT process, so no reference is taken. Entries that
        // are not found stay null, and callers test them before use.
        HMODULE module = ::GetModuleHandleA("ntdll.dll");
        if (module) {
            entries.query_volume = reinterpret_cast<NtQueryVolumeInformationFile_fn>(
                reinterpret_cast<void*>(::GetProcAddress(module, "NtQueryVolumeInformationFile")));
            entries.fs_control = reinterpret_cast<NtFsControlFile_fn>(
                reinterpret_cast<void*>(::GetProcAddress(module, "NtFsControlFile")));
            entries.status_to_error = reinterpret_cast<RtlNtStatusToDosError_fn>(
                reinterpret_cast<void*>(::GetProcAddress(module, "RtlNtStatusToDosError")));
        }
        done = true;
    }
    return entries;
}

// File-system control codes go to NtFsControlFile on NT 4 and older.
bool fs_control_through_ntdll() {
    static int decided = -1;
    if (decided < 0) {
        DWORD version = ::GetVersion();
        // The top bit of GetVersion is set on 9x, and the low byte is the major version, so NT 4
        // gives a low byte of 4 and decides for ntdll.
        bool nt = version < 0x80000000u;
        decided = (nt && (version & 0xFF) <= 4) ? 1 : 0;
    }
    return decided == 1;
}

// These errors count as "nothing more fits" and not as failures. Both write methods answer them by
// trying a smaller chunk or ending short; the caller then sees a count below the requested length
// and no error.
bool write_error_is_short(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT ||
           error == ERROR_HANDLE_DISK_FULL || error == ERROR_INVALID_PARAMETER ||
           error == ERROR_DISK_FULL;
}

FILETIME to_filetime(int64_t ms) {
    uint64_t value = time_to_filetime(ms);
    FILETIME ft;
    ft.dwLowDateTime = DWORD(value);
    ft.dwHighDateTime = DWORD(value >> 32);
    return ft;
}

}  // namespace

// ---- win32_file ------------------------------------------------------------

win32_file::~win32_file() {
    // Both values are tested because Win32 functions differ in which of them means "no handle".
    if (handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) ::CloseHandle(handle_);
}

// Must be called directly after the failing function, since another system call in between could
// replace the thread's last error.
void win32_file::fail(uint32_t default_code, const char* function) {
    set_error(file_system_error(WZT_SITE(1), ::GetLastError(), default_code, function));
}

void win32_file::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    DWORD got = 0;
    // At the end of a disk file ReadFile succeeds with 0 bytes, so the caller recognises the end
    // by a zero count and not by an error.
    if (!::ReadFile(handle_, buffer, length, &got, nullptr)) {
        fail(Common::kErrorReadFailed, "ReadFile");
        return;
    }
    *done = got;
}

BOOL win32_file::write_call(const void* buffer, DWORD length, DWORD* written) {
    return ::WriteFile(handle_, buffer, length, written, nullptr);
}

// Writes the whole block in one call if possible. When a call writes nothing, the chunk is halved
// until something fits or even one byte is refused, which fills the medium to its last free byte.
void win32_file::write(const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    const auto* at = static_cast<const uint8_t*>(buffer);
    uint32_t left = length;
    uint32_t chunk = length;
    while (left != 0) {
        DWORD written = 0;
        if (!write_call(at, chunk, &written)) {
            if (!write_error_is_short(::GetLastError())) {
                fail(Common::kErrorWriteFailed, "WriteFile");
                return;
            }
        }
        if (written == 0) {
            // Nothing fitted: try half as much, down to one byte.
            if (chunk < 2) return;
            // Rounding up keeps the chunk at 1 or more: 5 becomes 3, then 2, then 1, and a refused
            // chunk of 1 ends the loop above.
            chunk = (chunk + 1) / 2;
            continue;
        }
        *done += written;
        left -= written;
        // A partly written chunk means the medium has no more room, so the write ends here with
        // the count reached so far.
        if (left == 0 || written < chunk) return;
        at += written;
        // Reached only after a reduced chunk went through. With 100 bytes, a refused 100 and an
        // accepted 50, 50 are left; that amount together was already refused, so 25 is tried next.
        // This also keeps the chunk from exceeding what is left.
        if (left <= chunk) chunk = (left + 1) / 2;
    }
}

void win32_file::flush() {
    if (failed()) return;
    if (!::FlushFileBuffers(handle_)) fail(Common::kErrorWriteFailed, "FlushFileBuffers");
}

uint64_t win32_file::seek(int64_t distance, DWORD method) {
    if (failed()) return 0;
    LONG high = LONG(uint64_t(distance) >> 32);
    ::SetLastError(NO_ERROR);
    DWORD low = ::SetFilePointer(handle_, LONG(uint32_t(uint64_t(distance))), &high, method);
    // 0xFFFFFFFF is also a valid low half, for example at position 0x1FFFFFFFF, so the last error
    // decides. It was cleared before the call so that an old error is not mistaken for a failure.
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) {
        fail(Common::kErrorSeekFailed, "SetFilePointer");
        return 0;
    }
    return (uint64_t(uint32_t(high)) << 32) | low;
}

uint64_t win32_file::seek_begin(uint64_t offset) { return seek(int64_t(offset), FILE_BEGIN); }
uint64_t win32_file::seek_current(int64_t delta) { return seek(delta, FILE_CURRENT); }
uint64_t win32_file::seek_end(int64_t delta) { return seek(delta, FILE_END); }

void win32_file::set_end(uint64_t size) {
    if (failed()) return;
    // SetEndOfFile cuts or extends the file at the current position, so the position is moved
    // first and stays at the new end. If the seek fails, the check below prevents a cut at the
    // wrong place.
    seek_begin(size);
    if (failed()) return;
    if (!::SetEndOfFile(handle_)) fail(Common::kErrorWriteFailed, "SetEndOfFile");
}

void win32_file::lock(uint64_t offset, uint64_t length, DWORD flags) {
    // The structure carries the start of the range, split into 32-bit halves; the file position
    // plays no part in locking.
    OVERLAPPED overlapped{};
    overlapped.Offset = DWORD(offset);
    overlapped.OffsetHigh = DWORD(offset >> 32);
    if (!::LockFileEx(handle_, flags, 0, DWORD(length), DWORD(length >> 32), &overlapped))
        fail(Common::kErrorLockFailed, "LockFileEx");
}

void win32_file::lock_shared(uint64_t offset, uint64_t length, bool wait) {
    if (failed()) return;
    // Without wait, a range held by someone else is reported at once as a lock error; with it, the
    // call blocks until the range is free.
    lock(offset, length, wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
}

void win32_file::lock_exclusive(uint64_t offset, uint64_t length, bool wait) {
    if (failed()) return;
    lock(offset, length,
         LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : DWORD(LOCKFILE_FAIL_IMMEDIATELY)));
}

void win32_file::unlock(uint64_t offset, uint64_t length) {
    if (failed()) return;
    OVERLAPPED overlapped{};
    overlapped.Offset = DWORD(offset);
    overlapped.OffsetHigh = DWORD(offset >> 32);
    if (!::UnlockFileEx(handle_, 0, DWORD(length), DWORD(length >> 32), &overlapped))
        fail(Common::kErrorLockFailed, "UnlockFileEx");
}

// ---- control requests ------------------------------------------------------

void win32_file::control(void* request) {
    if (failed()) return;
    if (!request) {
        not_supported();
        return;
    }
    switch (static_cast<control_request*>(request)->tag) {
    case kControlSetFileTimes: {
        auto* r = static_cast<set_file_times_request*>(request);
        FILETIME creation = to_filetime(r->creation_time);
        FILETIME access = to_filetime(r->access_time);
        FILETIME write = to_filetime(r->write_time);
        if (!::SetFileTime(handle_, &creation, &access, &write))
            fail(Common::kErrorWriteFailed, "SetFileTime");
        return;
    }
    case kControlCompression: {
        auto* r = static_cast<compression_request*>(request);
        // Only the low byte of the flag counts: 1 switches compression on, 0x100 leaves it off.
        USHORT format = (r->flag & 0xFF) ? COMPRESSION_FORMAT_DEFAULT : COMPRESSION_FORMAT_NONE;
        DWORD returned = 0;
        if (!::DeviceIoControl(handle_, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0,
                               &returned, nullptr))
            fail(Common::kErrorNotSupported, "FSCTL_SET_COMPRESSION");
        return;
    }
    case kControlAllocatedRanges:
        allocated_ranges(static_cast<allocated_ranges_request*>(request));
        return;
    case kControlVolumeSector:
        volume_sector(static_cast<volume_sector_request*>(request));
        return;
    case kControlIoControl:
        io_control(static_cast<io_control_request*>(request));
        return;
    default:
        not_supported();
        return;
    }
}

// Asks the system for the allocated parts of a range and hands them over in a malloc block that
// this object does not keep. request->block stays null on failure.
void win32_file::allocated_ranges(allocated_ranges_request* request) {
    request->block = nullptr;
    FILE_ALLOCATED_RANGE_BUFFER query;
    query.FileOffset.QuadPart = request->start;
    query.Length.QuadPart = request->length;
    // Starts with room for one range and grows fourfold while the system reports more data: 16,
    // 64, 256 bytes and so on. The old buffer's contents are dropped, as the query starts again
    // from the beginning.
    size_t room = sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    void* ranges = nullptr;
    DWORD returned = 0;
    for (;;) {
        std::free(ranges);
        ranges = std::malloc(room);
        if (!ranges) {
            record(Common::kErrorNoMemory);
            return;
        }
        if (::DeviceIoControl(handle_, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query, ranges,
                              DWORD(room), &returned, nullptr))
            break;
        DWORD error = ::GetLastError();
        // A different error, or a buffer already above 0x10000000 bytes, ends the search, which
        // bounds the growth.
        if (error != ERROR_MORE_DATA || room > 0x10000000u) {
            std::free(ranges);
            set_error(file_function_error(WZT_SITE(2), Common::kErrorNotSupported,
                                          file_error_text(Common::kErrorNotSupported),
                                          "FSCTL_QUERY_ALLOCATED_RANGES"));
            return;
        }
        room *= 4;
    }
    if (returned % sizeof(FILE_ALLOCATED_RANGE_BUFFER) != 0) {
        std::free(ranges);
        record(Common::kErrorNotSupported);
        return;
    }
    uint32_t count = returned / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    // The count, then the ranges from the next 8-byte boundary.
    auto* block = static_cast<uint8_t*>(std::malloc(8 + size_t(count) * 16));
    if (!block) {
        std::free(ranges);
        record(Common::kErrorNoMemory);
        return;
    }
    // The count fills 4 of the first 8 bytes; clearing them all keeps the padding defined.
    std::memset(block, 0, 8);
    std::memcpy(block, &count, 4);
    const auto* from = static_cast<const FILE_ALLOCATED_RANGE_BUFFER*>(ranges);
    // Range i has its offset at byte 8 + 16 * i and its length 8 bytes later, so range 1 occupies
    // bytes 24 to 39.
    for (uint32_t i = 0; i < count; ++i) {
        int64_t offset = from[i].FileOffset.QuadPart;
        int64_t length = from[i].Length.QuadPart;
        std::memcpy(block + 8 + size_t(i) * 16, &offset, 8);
        std::memcpy(block + 16 + size_t(i) * 16, &length, 8);
    }
    std::free(ranges);
    request->block = block;
    clear_error();
}

// Translates the current file position into a sector number on the volume: position to file
// cluster, file cluster to volume cluster through the extent list, then back to sectors. found
// stays 0 unless the last step succeeds.
void win32_file::volume_sector(volume_sector_request* request) {
    request->found = 0;
    const ntdll_entries& nt = ntdll();
    if (!nt.query_volume || !nt.status_to_error) {
        not_supported();
        return;
    }
    io_status status{};
    fs_size_information sizes{};
    LONG result = nt.query_volume(handle_, &status, &sizes, sizeof sizes, 3 /* FileFsSizeInformation */);
    if (result < 0) {
        ::SetLastError(nt.status_to_error(result));
        // fail() reads the thread's last error, which ntdll does not set, so the status was
        // converted and stored there first.
        fail(Common::kErrorNotSupported, "NtQueryVolumeInformationFile");
        return;
    }
    // A seek by 0 reports the position without moving it.
    uint64_t position = seek_current(0);
    if (failed()) return;
    if (sizes.bytes_per_sector == 0 || sizes.sectors_per_unit == 0 ||
        int64_t(position) < 0 || position % sizes.bytes_per_sector != 0) {
        record(Common::kErrorEndOfFile);
        return;
    }
    uint64_t sector = position / sizes.bytes_per_sector;
    // With 512-byte sectors and 8 sectors per cluster, position 6144 is sector 12, which lies in
    // cluster 1 at remainder 4.
    int64_t cluster = int64_t(sector / sizes.sectors_per_unit);
    STARTING_VCN_INPUT_BUFFER start;
    start.StartingVcn.QuadPart = cluster;
    // The 32 bytes hold the header and exactly one extent, which is enough because the query
    // starts at the wanted cluster.
    union {
        RETRIEVAL_POINTERS_BUFFER pointers;
        uint8_t bytes[32];
    } out{};
    DWORD returned = 0;
    if (!::DeviceIoControl(handle_, FSCTL_GET_RETRIEVAL_POINTERS, &start, sizeof start, &out,
                           sizeof out, &returned, nullptr) &&
        ::GetLastError() != ERROR_MORE_DATA) {
        fail(Common::kErrorEndOfFile, "FSCTL_GET_RETRIEVAL_POINTERS");
        return;
    }
    const RETRIEVAL_POINTERS_BUFFER& p = out.pointers;
    if (returned >= 32 && p.ExtentCount >= 1 && cluster >= p.StartingVcn.QuadPart &&
        cluster < p.Extents[0].NextVcn.QuadPart) {
        // If the extent starts at file cluster 0 and volume cluster 100, file cluster 1 with
        // remainder 4 gives (1 - 0 + 100) * 8 + 4 = 812.
        request->sector = uint64_t(cluster - p.StartingVcn.QuadPart + p.Extents[0].Lcn.QuadPart) *
                              sizes.sectors_per_unit +
                          sector % sizes.sectors_per_unit;
        request->found = 1;
        return;
    }
    record(Common::kErrorEndOfFile);
}

void win32_file::io_control(io_control_request* request) {
    // Answers go into the record only; the object's last error is untouched.
    const ntdll_entries& nt = ntdll();
    // The upper 16 bits of a control code are its device type, and 9 is the file system. Other
    // codes, and systems without the ntdll entries, take the DeviceIoControl path below.
    if ((request->code >> 16) == 9 && fs_control_through_ntdll() && nt.fs_control &&
        nt.status_to_error) {
        io_status status{};
        LONG result = nt.fs_control(handle_, nullptr, nullptr, nullptr, &status, request->code,
                                    request->input, request->input_length, request->output,
                                    request->output_length);
        request->error = nt.status_to_error(result);
        request->bytes_returned = uint32_t(status.information);
        return;
    }
    DWORD returned = 0;
    if (::DeviceIoControl(handle_, request->code, request->input, request->input_length,
                          request->output, request->output_length, &returned, nullptr)) {
        request->bytes_returned = returned;
        request->error = 0;
    } else {
        request->bytes_returned = 0;
        request->error = ::GetLastError();
    }
}

// ---- win32_nocache_file ----------------------------------------------------

void win32_nocache_file::write(const void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (failed()) return;
    if (sector_size_ == 0) {
        not_supported();
        return;
    }
    const auto* at = static_cast<const uint8_t*>(buffer);
    uint32_t left = length;
    // Begins at the largest size the system has accepted so far, so a limit met in an earlier
    // write is not run into again.
    uint32_t chunk = length < largest_transfer_ ? length : largest_transfer_;
    bool working_set_raised = false;
    for (;;) {
        // Rounds down to whole sectors, also after the halvings below. With 512-byte sectors,
        // 10000 bytes become 9728, and the remaining 272 are left unwritten.
        chunk -= chunk % sector_size_;
        if (chunk == 0) return;   // less than one sector: nothing to write
        DWORD written = 0;
        bool shrink = false;
        if (!write_call(at, chunk, &written)) {
            DWORD error = ::GetLastError();
            if (write_error_is_short(error)) {
                // as a short write below
            } else if (error == ERROR_WORKING_SET_QUOTA) {
                SIZE_T minimum = 0, maximum = 0;
                // The process's working-set limits are raised by the chunk size and the same chunk
                // is tried again. This is done at most once per write; a second quota error
                // shrinks the chunk instead.
                if (written == 0 && !working_set_raised &&
                    ::GetProcessWorkingSetSize(::GetCurrentProcess(), &minimum, &maximum) &&
                    ::SetProcessWorkingSetSize(::GetCurrentProcess(), minimum + chunk,
                                               maximum + chunk)) {
                    working_set_raised = true;
                    continue;
                }
                shrink = true;
            } else if (error == ERROR_IO_DEVICE || error == ERROR_NO_SYSTEM_RESOURCES) {
                shrink = true;
            } else {
                fail(Common::kErrorWriteFailed, "WriteFileNoCache");
                return;
            }
            if (shrink) {
                if (written == 0 && chunk > sector_size_) {
                    // Adding one sector before halving keeps the result at a sector or more, and
                    // the rounding at the loop's top makes it smaller than before: 1536 becomes
                    // 1024, and 1024 becomes 768, then 512.
                    chunk = uint32_t((uint64_t(chunk) + sector_size_) / 2);
                    largest_transfer_ = chunk;
                    continue;
                }
                ::SetLastError(error);
                // The working-set calls may have changed the thread's last error, so the write's
                // own error was put back for fail() to read.
                fail(Common::kErrorWriteFailed, "WriteFileNoCache");
                return;
            }
            // A full medium shrinks the chunk as well but leaves largest_transfer_ alone, since
            // free space says nothing about the size of transfer the system can handle.
            if (written == 0) {
                if (chunk <= sector_size_) return;
                chunk = uint32_t((uint64_t(chunk) + sector_size_) / 2);
                continue;
            }
        }
        *done += written;
        left -= written;
        if (left < sector_size_ || written < chunk) return;
        at += written;
        // With 5120 bytes left and 512-byte sectors this gives 2816, rounded to 2560 above; with a
        // single sector left it gives exactly 512.
        if (chunk >= left) chunk = uint32_t((uint64_t(left) + sector_size_) / 2);
    }
}

// ---- opening ---------------------------------------------------------------

win32_open_parameters open_parameters(win32_open_kind kind, bool share) {
    const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    switch (kind) {
    case win32_open_kind::read:
        // Without share, other readers are still admitted but writers are not; the writing kinds
        // admit nobody.
        return {GENERIC_READ, share ? all : FILE_SHARE_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    case win32_open_kind::write:
        return {GENERIC_WRITE, share ? all : 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
    case win32_open_kind::update:
        return {GENERIC_READ | GENERIC_WRITE, share ? all : 0, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL};
    case win32_open_kind::create:
        return {GENERIC_READ | GENERIC_WRITE, share ? all : 0, CREATE_ALWAYS,
                FILE_ATTRIBUTE_NORMAL};
    // Takes no notice of share: the file is replaced if it exists and stays closed to others while
    // open.
    case win32_open_kind::unbuffered:
    default:
        return {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_NO_BUFFERING};
    }
}

win32_file* wrap_handle(HANDLE handle, win32_open_kind kind, uint32_t sector_size,
                        file_object& reporter) {
    // The sector size matters only to the unbuffered class, which refuses to write when it is 0.
    win32_file* file = kind == win32_open_kind::unbuffered
                           ? new (std::nothrow) win32_nocache_file(handle, sector_size)
                           : new (std::nothrow) win32_file(handle);
    if (!file) {
        ::CloseHandle(handle);
        reporter.record(Common::kErrorNoMemory);
    }
    return file;
}

win32_file* open_win32_file(const wchar_t* path, win32_open_kind kind, bool share,
                            file_object& reporter, uint32_t sector_size,
                            LPSECURITY_ATTRIBUTES security) {
    win32_open_parameters p = open_parameters(kind, share);
    HANDLE handle = Windows::Layer().CreateFile(path, p.access, p.share, security, p.disposition,
                                                p.flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // The two kinds that make a new file report a create error by default, the others an open
        // error.
        uint32_t code = (kind == win32_open_kind::create || kind == win32_open_kind::unbuffered)
                            ? Common::kErrorCreateFailed
                            : Common::kErrorOpenFailed;
        reporter.set_error(file_system_error(WZT_SITE(3), ::GetLastError(), code, "CreateFile"));
        return nullptr;
    }
    win32_file* file = wrap_handle(handle, kind, sector_size, reporter);
    // On a null result wrap_handle has already recorded the error, which must not be cleared.
    if (file) reporter.clear_error();
    return file;
}
