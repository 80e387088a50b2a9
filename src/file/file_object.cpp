/*
 * Translates Windows error numbers into the library's codes and texts, builds error records that
 * also carry the failing system function, and supplies the fallback bodies for optional file,
 * directory and iterator operations. A fallback either leaves its reason in last_error_ or returns
 * a neutral value, so a derived class overrides just what its storage can do. Time conversion goes
 * between FILETIME and Unix milliseconds and uses a time zone bias cached for the process.
 * Identifiers are small handles on a reference-counted block, with a static block standing for the
 * empty one.
 */
#include "file/file_object.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x00C01211

// ---- the library's error texts and the "function" record kind --------------

namespace {

struct code_text {
    uint32_t code;
    uint32_t entry;
};

// Searched in order by file_error_text; a code without a row here yields an error whose message
// text is null.
const code_text kFileErrorEntries[] = {
    {Common::kErrorReadFailed, Common::kMsgFileReadFailed},
    {Common::kErrorEndOfFile, Common::kMsgFileEndReached},
    {Common::kErrorWriteFailed, Common::kMsgFileWriteFailed},
    {Common::kErrorDiskFull, Common::kMsgFileDiskFull},
    {Common::kErrorSeekFailed, Common::kMsgFileSeekFailed},
    {Common::kErrorNoMemory, Common::kMsgFileNoMemory},
    {Common::kErrorOpenFailed, Common::kMsgFileOpenFailed},
    {Common::kErrorDeleteFailed, Common::kMsgFileDeleteFailed},
    {Common::kErrorRenameFailed, Common::kMsgFileRenameFailed},
    {Common::kErrorCreateFailed, Common::kMsgFileCreateFailed},
    {Common::kErrorDriveNotReady, Common::kMsgFileDriveNotReady},
    {Common::kErrorReadOnly, Common::kMsgFileReadOnly},
    {Common::kErrorCorrupted, Common::kMsgFileCorrupted},
    {Common::kErrorNotSupported, Common::kMsgOperationNotSupported},
    {Common::kErrorCancelled, Common::kMsgFileCancelled},
    {Common::kErrorNotFound, Common::kMsgFileNotFound},
    {Common::kErrorAlreadyExists, Common::kMsgFileAlreadyExists},
    {Common::kErrorAccessDenied, Common::kMsgFileAccessDenied},
    {Common::kErrorNetworkDisconnected, Common::kMsgFileNetworkDisconnected},
    {Common::kErrorLockFailed, Common::kMsgFileLockFailed},
    {Common::kErrorRestoreItemFailed, Common::kMsgFileRestoreFailed},
};

struct windows_error_code {
    uint32_t windows_error;
    uint32_t code;
};

// Several Windows numbers fold into one code, for example 39 and 112 both become kErrorDiskFull.
// No row may map to code 0, because map_windows_error returns 0 for "not listed".
const windows_error_code kWindowsErrorCodes[] = {
    {2, Common::kErrorNotFound},
    {5, Common::kErrorAccessDenied},
    {32, Common::kErrorAccessDenied},
    {8, Common::kErrorNoMemory},
    {18, Common::kErrorEndOfFile},
    {38, Common::kErrorEndOfFile},
    {19, Common::kErrorReadOnly},
    {21, Common::kErrorDriveNotReady},
    {33, Common::kErrorLockFailed},
    {39, Common::kErrorDiskFull},
    {112, Common::kErrorDiskFull},
    {67, Common::kErrorNetworkDisconnected},
    {1203, Common::kErrorNetworkDisconnected},
    {1231, Common::kErrorNetworkDisconnected},
    {1232, Common::kErrorNetworkDisconnected},
    {183, Common::kErrorAlreadyExists},
    {1219, Common::kErrorAlreadyExists},
    {1005, Common::kErrorNotSupported},
    {1223, Common::kErrorCancelled},
};

// Record of the "function" kind: the message (wide) in the main text
// reference, the failing system function (narrow) behind it.
struct function_record {
    // Must stay the first member: function_get_text_a casts an ErrorRecord pointer back to
    // function_record, and the offset of `text` in the base is used as its offset in the whole
    // record.
    Common::ErrorRecord base;
    // A text reference, not a plain pointer; read it through ErrorTextReference.
    uintptr_t function;
};

// Clears `out` first, so a record without a message gives an empty string and not the caller's old
// text.
void function_get_text(const Common::ErrorRecord* r, Common::WideString& out) {
    out.clear();
    const auto* s = static_cast<const char16_t*>(Common::ErrorTextReference(r, r->text));
    if (s) out.assign(s);
}

// Answers to the single parameter name "function"; a null or different name gives null.
const char* function_get_text_a(const Common::ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "function") != 0) return nullptr;
    const auto* f = reinterpret_cast<const function_record*>(r);
    return static_cast<const char*>(Common::ErrorTextReference(r, f->function));
}

const char* function_parameter_names(const Common::ErrorRecord*) { return "function"; }

// The entries are positional and must follow the field order of ErrorRecordKind.
const Common::ErrorRecordKind kFunctionKind = {
    Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize, function_get_text,
    Common::NoNumberParameter,     function_get_text_a,            Common::NoTextParameterW,
    function_parameter_names};

}  // namespace

const char16_t* file_error_text(uint32_t code) {
    for (const auto& e : kFileErrorEntries)
        if (e.code == code) return Common::MessageText(e.entry);
    return nullptr;
}

uint32_t map_windows_error(uint32_t windows_error) {
    for (const auto& e : kWindowsErrorCodes)
        if (e.windows_error == windows_error) return e.code;
    return 0;
}

Common::Error file_function_error(uint32_t site1, uint32_t site2, uint32_t code,
                                  const char16_t* text, const char* function) {
    // `texts` and `offsets` run in parallel: entry 0 is the wide message for the base record,
    // entry 1 the narrow function name for the field behind it. A further text needs an entry in
    // both arrays and a higher count in the call below.
    const Common::ErrorText texts[2] = {Common::ErrorText::Wide(text),
                                        Common::ErrorText::Narrow(function)};
    const size_t offsets[2] = {offsetof(Common::ErrorRecord, text),
                               offsetof(function_record, function)};
    return Common::Error(Common::BuildErrorRecord(&kFunctionKind, site1, site2, code,
                                                  sizeof(function_record), texts, offsets, 2));
}

// Windows error 32 becomes kErrorAccessDenied, while an unlisted number such as 1234 takes
// default_code. The original number is attached as the cause, so errors that share a code can
// still be told apart.
Common::Error file_system_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                                uint32_t default_code, const char* function) {
    uint32_t code = map_windows_error(windows_error);
    if (code == 0) code = default_code;
    Common::Error e = file_function_error(site1, site2, code, file_error_text(code), function);
    e.AddWin32Cause(int32_t(windows_error));
    return e;
}

// ---- file_object -----------------------------------------------------------

file_object::~file_object() = default;

void file_object::control(void*) { not_supported(); }

// Keeps an error that is already pending, so the first failure is the one reported; unsupported()
// replaces it unconditionally.
void file_object::not_supported() {
    if (last_error_.Code() != 0) return;
    unsupported();
}

void file_object::unsupported() {
    last_error_ = Common::Error(WZT_SITE(1), Common::kErrorNotSupported,
                                Common::MessageText(Common::kMsgOperationNotSupported));
}

void file_object::record(uint32_t code) {
    last_error_ = Common::Error(WZT_SITE(2), code, file_error_text(code));
}

// ---- files -----------------------------------------------------------------

void raccess_file::unlock(uint64_t, uint64_t) { not_supported(); }

uint64_t raccess_file::rewind() { return seek_begin(0); }

// Finds the size by moving the file position: at position 10 of a 100-byte file it seeks to the
// end, gets 100 and seeks back to 10. Nothing else may read or write through this object between
// the seeks.
uint64_t raccess_file::size() {
    uint64_t at = seek_current(0);
    uint64_t end = seek_end(0);
    seek_begin(at);
    return end;
}

void ri_file::lock_shared(uint64_t, uint64_t, bool) { not_supported(); }

// Does nothing and reports no error, so callers may flush any output file without checking whether
// it buffers.
void o_file::flush() {}

void ro_file::lock_exclusive(uint64_t, uint64_t, bool) { not_supported(); }

// ---- kinds -----------------------------------------------------------------

uint32_t drive_type_kind(uint32_t drive_type) {
    switch (drive_type) {
    case 2: return kKindRemovableDrive;   // DRIVE_REMOVABLE
    case 3: return kKindFixedDrive;       // DRIVE_FIXED
    case 4: return kKindRemoteDrive;      // DRIVE_REMOTE
    case 5: return kKindCdromDrive;       // DRIVE_CDROM
    case 6: return kKindRamDisk;          // DRIVE_RAMDISK
    default: return kKindUnknownDrive;
    }
}

// ---- times -----------------------------------------------------------------

int32_t system_time_zone_bias();   // time_zone_win32.cpp / time_zone_posix.cpp

namespace {

// A plain pointer, not an atomic one: replace it only while no other thread is converting times.
time_zone_bias_source g_bias_source = system_time_zone_bias;
std::atomic<bool> g_bias_known{false};
std::atomic<int32_t> g_bias{0};

int32_t process_bias() {
    // Computing it twice gives the same value, so no lock is taken.
    if (!g_bias_known.load(std::memory_order_acquire)) {
        // The value must be stored before the flag. The release store below pairs with the acquire
        // load above, so a thread that sees the flag set also sees the bias.
        g_bias.store(g_bias_source(), std::memory_order_relaxed);
        g_bias_known.store(true, std::memory_order_release);
    }
    return g_bias.load(std::memory_order_relaxed);
}

}  // namespace

// zone_id follows the result of GetTimeZoneInformation: 0 unknown, 1 standard, 2 daylight. With
// bias -60, standard 0 and daylight -60, id 1 gives -60 and id 2 gives -120. Other ids, the
// failure value included, give 0.
int32_t time_zone_bias_from(uint32_t zone_id, int32_t bias, int32_t standard_bias,
                            int32_t daylight_bias) {
    switch (zone_id) {
    case 0: return bias;
    case 1: return bias + standard_bias;
    case 2: return bias + daylight_bias;
    default: return 0;
    }
}

void set_time_zone_bias_source(time_zone_bias_source source) {
    // Null brings back the system source. Clearing the flag afterwards makes the next conversion
    // ask the new source.
    g_bias_source = source ? source : system_time_zone_bias;
    g_bias_known.store(false, std::memory_order_release);
}

void reset_time_zone_bias_for_testing() { set_time_zone_bias_source(nullptr); }

// Zero means "no time" on both sides and stays zero instead of becoming 1970. Otherwise the epoch
// is shifted to 1601 and each millisecond becomes 10000 units of 100 ns. Times before 1601 would
// wrap in the unsigned cast.
uint64_t time_to_filetime(int64_t ms) {
    if (ms == 0) return 0;
    return uint64_t(ms + kUnixEpochMs1601) * 10000u;
}

int64_t filetime_to_time_with_bias(uint64_t filetime, int32_t bias_minutes) {
    if (filetime == 0) return 0;
    // The zero date of FAT, the start of 1980 in local time, expressed in UTC; one minute is
    // 600000000 units. A bias of -60 moves it 36000000000 units earlier, the unsigned addition
    // wrapping to a subtraction. A file time equal to it counts as "no time".
    uint64_t fat_zero = kFileTime1980Utc + uint64_t(int64_t(bias_minutes) * 600000000LL);
    if (filetime == fat_zero) return 0;
    // The division drops fractions of a millisecond, so converting back may give a value up to
    // 9999 units smaller.
    return int64_t(filetime / 10000u) - kUnixEpochMs1601;
}

int64_t filetime_to_time(uint64_t filetime) {
    // Returns before process_bias(), so an absent time doesn't trigger the bias lookup.
    if (filetime == 0) return 0;
    return filetime_to_time_with_bias(filetime, process_bias());
}

// ---- identifiers -----------------------------------------------------------

struct the_identifier::block {
    std::atomic<int32_t> count;
    // Points behind the name's terminator in the same allocation, or is null without extra data.
    // Only two-byte alignment is certain there, so copy the bytes out before reading wider types.
    const uint8_t* extra;
    char16_t name[1];
};

namespace {

// Starts with a reference of its own that no identifier gives back; release() also checks the
// address, as static memory must not reach free().
the_identifier::block g_empty_block = {{1}, nullptr, {0}};

void add_ref(the_identifier::block* b) { b->count.fetch_add(1, std::memory_order_relaxed); }

void release(the_identifier::block* b) {
    // The acquire-release order makes the other holders' accesses finish before the last one frees
    // the block.
    if (b->count.fetch_sub(1, std::memory_order_acq_rel) == 1 && b != &g_empty_block)
        std::free(b);
}

}  // namespace

file_identifier::~file_identifier() = default;

// Copies name and extra bytes into one allocation. If memory runs out, the identifier falls back
// to the empty block, so uses_empty_block() after non-empty input means the copy failed.
the_identifier::the_identifier(const char16_t* name, const void* extra, size_t extra_size)
    : block_(&g_empty_block) {
    size_t length = 0;
    if (name)
        while (name[length]) ++length;
    if (!extra) extra_size = 0;
    if (length == 0 && extra_size == 0) {
        add_ref(block_);
        return;
    }
    const size_t head = offsetof(block, name);
    size_t total = 0;
    // Keeps (length + 1) * 2 + head from overflowing; the extra size is then checked by
    // subtraction for the same reason.
    bool fits = length < (SIZE_MAX - head) / 2 - 1;
    if (fits) {
        // With a 16-byte head, the name "ab" and 3 extra bytes, this gives 16 + 6 = 22, and the
        // total becomes 25 with the extra bytes at offset 22.
        total = head + (length + 1) * sizeof(char16_t);
        fits = extra_size <= SIZE_MAX - total;
        total += extra_size;
    }
    void* mem = fits ? std::malloc(total) : nullptr;
    if (!mem) {
        add_ref(block_);
        return;
    }
    auto* b = static_cast<block*>(mem);
    // malloc gives raw memory, so the counter is constructed in place, starting with this object's
    // reference.
    new (&b->count) std::atomic<int32_t>(1);
    if (length) std::memcpy(b->name, name, length * sizeof(char16_t));
    b->name[length] = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(b->name + length + 1);
    if (extra_size) std::memcpy(bytes, extra, extra_size);
    b->extra = extra_size ? bytes : nullptr;
    // The empty block needs no release here, because on this path no reference to it was taken.
    block_ = b;
}

the_identifier::the_identifier(const the_identifier& other) : block_(other.block_) {
    // Copies share one block, which works because name and extra bytes are not written after
    // construction.
    add_ref(block_);
}

the_identifier::~the_identifier() { release(block_); }

// The caller owns the result; null means no memory, which resolve_link checks for.
the_identifier* the_identifier::clone() const { return new (std::nothrow) the_identifier(*this); }

const char16_t* the_identifier::name() const { return block_->name; }

const void* the_identifier::data() const { return block_->extra; }

bool the_identifier::uses_empty_block() const { return block_ == &g_empty_block; }

// A snapshot that other threads may change at once; for the empty block it includes the permanent
// reference.
int32_t the_identifier::share_count() const { return block_->count.load(); }

// ---- directories: defaults -------------------------------------------------

i_dir* i_dir::open_self() {
    unsupported();
    return nullptr;
}

i_dir* i_dir::open_special_dir(uint32_t) {
    unsupported();
    return nullptr;
}

const char16_t* i_dir::path_text() { return nullptr; }

uint32_t i_dir::volume_kind() { return kKindUnknownDrive; }

void i_dir::free_space(uint64_t* total, uint64_t* free, uint64_t* available) {
    // The outputs are optional and are zeroed, so a caller that ignores the error doesn't read
    // uninitialized values.
    if (total) *total = 0;
    if (free) *free = 0;
    if (available) *available = 0;
    unsupported();
}

void i_dir::volume_label(char16_t* buffer, uint32_t size) {
    if (buffer && size != 0) buffer[0] = 0;
    unsupported();
}

bool i_dir::is_separator(char16_t c) { return c == u'/' || c == u'\\'; }

char16_t i_dir::separator() { return u'\\'; }

bool i_dir::is_system_dir() { return false; }

void i_dir::watch(change_subscriber*) { unsupported(); }

void i_dir::rearm_watch() {}

// Follows no link: the result is this directory opened anew plus a copy of `id`, both owned by the
// caller. A null `id` gives the directory alone.
dir_and_identifier i_dir::resolve_link(const file_identifier* id, bool) {
    dir_and_identifier result{open_dir(u"."), nullptr};
    if (!result.dir || !id) return result;
    result.identifier = id->clone();
    if (!result.identifier) {
        // Without the copy the directory is given up too, so a caller that passed an `id` gets
        // both or neither.
        delete result.dir;
        result.dir = nullptr;
        record(Common::kErrorNoMemory);
    }
    return result;
}

const void* i_dir::location_data(const file_identifier*, bool) { return nullptr; }

dir_and_identifier i_dir::locate(const void*) {
    unsupported();
    return {nullptr, nullptr};
}

void* i_dir::host_object() { return nullptr; }

i_dir* rio_dir::open_self() { return open_dir(u"."); }

// ---- iterators: defaults (neutral while an error is pending) ---------------

const char16_t* i_dir::iterator::short_name() { return nullptr; }
const char16_t* i_dir::iterator::display_name() { return name(); }
void* i_dir::iterator::reserved() { return nullptr; }
// Falls back to the plain size when the storage reports no allocation, and to 0 while an error is
// pending.
uint64_t i_dir::iterator::allocated_size() { return failed() ? 0 : size(); }
// Zero is the "no time" value that filetime_to_time also returns.
int64_t i_dir::iterator::write_time() { return 0; }
int64_t i_dir::iterator::change_time() { return 0; }
int64_t i_dir::iterator::creation_time() { return 0; }
int64_t i_dir::iterator::access_time() { return 0; }
// UINT32_MAX marks an unknown value, since 0 is a valid set of attributes or a valid mode; the
// user and group ids below do the same, where 0 would mean root.
uint32_t i_dir::iterator::attributes() { return UINT32_MAX; }
uint32_t i_dir::iterator::mode() { return UINT32_MAX; }
bool i_dir::iterator::is_hidden() { return failed(); }
uint32_t i_dir::iterator::user_id() { return UINT32_MAX; }
uint32_t i_dir::iterator::group_id() { return UINT32_MAX; }
const char16_t* i_dir::iterator::owner() { return nullptr; }
uint32_t i_dir::iterator::link_count() { return 1; }
uint32_t i_dir::iterator::device_major() { return 0; }
uint32_t i_dir::iterator::device_minor() { return 0; }
uint32_t i_dir::iterator::entry_class() { return 1; }
uint64_t i_dir::iterator::file_index() { return 0; }
const char16_t* i_dir::iterator::link_target() { return nullptr; }

// ---- o_dir defaults --------------------------------------------------------

void o_dir::create_hard_link(const char16_t*, const char16_t*) { unsupported(); }
void o_dir::create_junction(const char16_t*, const char16_t*, uint32_t, uint32_t) {
    unsupported();
}
void o_dir::set_security(const char16_t*, security_source*) { unsupported(); }
void o_dir::set_attributes(const char16_t*, uint32_t) { unsupported(); }
void o_dir::set_posix_value(const char16_t*, uint32_t) { unsupported(); }
void o_dir::set_posix_pair(const char16_t*, uint32_t, uint32_t) { unsupported(); }
void o_dir::create_posix_node(const char16_t*, uint32_t, uint32_t, uint32_t, uint32_t) {
    unsupported();
}
