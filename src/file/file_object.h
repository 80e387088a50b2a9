// The abstract files and directories of the file and directory library.
//
// Every store of files (the running system's file system, archives, memory
// files, the volumes read by the file-system drivers) presents itself through
// these interfaces.  `file_object` is a virtual base of all of them, so an
// object has exactly one last error; `sized_file` and `raccess_file` are
// virtual bases too, so a read-write file has one size and one position.
//
// Error rules:
//  - files and iterators keep a pending error: once a failure is recorded,
//    every later operation returns at once with its neutral result until the
//    caller takes the error;
//  - the running system's directories set or clear the last error on every
//    operation that can fail.
// The objects of this library never throw; they record.
//
// The order of the virtual operations inside each class is part of the
// interface and must not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

class file_identifier;
class change_subscriber;   // see the change-notification watcher

// ---- control requests ------------------------------------------------------

// A tag is four ASCII letters stored in memory in reading order.
constexpr uint32_t make_control_tag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

enum control_tag : uint32_t {
    kControlSetFileTimes = make_control_tag('S', 'F', 'T', 'M'),      // 0x4D544653
    kControlCompression = make_control_tag('C', 'M', 'P', 'R'),       // 0x52504D43
    kControlAllocatedRanges = make_control_tag('A', 'L', 'C', 'M'),   // 0x4D434C41
    kControlVolumeSector = make_control_tag('G', 'S', 'E', 'C'),      // 0x43455347
    kControlIoControl = make_control_tag('W', 'I', 'O', 'C'),         // 0x434F4957
    kControlDefragment = make_control_tag('D', 'F', 'R', 'G'),        // 0x47524644
    kControlSetSecurityBlocks = make_control_tag('S', 'R', 'S', 'Q'), // 0x51535253
    kControlPendingRename = make_control_tag('P', 'D', 'R', 'N'),     // 0x4E524450
    kControlSetEntryTimes = make_control_tag('S', 'T', 'M', 'E'),     // 0x454D5453
    kControlSetShortName = make_control_tag('S', 'S', 'F', 'N'),      // 0x4E465353
    kControlBackup = make_control_tag('B', 'K', 'U', 'P'),            // 0x50554B42
    kControlEncrypt = make_control_tag('C', 'R', 'P', 'T'),           // 0x54505243
    kControlRestore = make_control_tag('R', 'S', 'T', 'R'),           // 0x52545352
    kControlFileSystemName = make_control_tag('G', 'F', 'S', 'T'),    // 0x54534647
    kControlMakeSpecial = make_control_tag('M', 'K', 'F', 'F'),       // 0x46464B4D
    kControlNocacheDir = make_control_tag('N', 'C', 'D', 'R'),        // 0x5244434E
    kControlConnect = make_control_tag('S', 'P', 'W', 'D'),           // 0x44575053
    kControlPathText = make_control_tag('G', 'S', 'Y', 'P'),          // 0x50595347
    kControlSecurityBlocks = make_control_tag('G', 'R', 'S', 'Q'),    // 0x51535247
    kControlReadAllAttributes = make_control_tag('I', 'B', 'S', 'I'), // 0x49534249
};

// Request records: a plain structure owned by the caller, the tag first.
struct control_request {
    uint32_t tag;
};

struct set_file_times_request {   // "SFTM"
    uint32_t tag;
    int64_t write_time;
    int64_t creation_time;
    int64_t access_time;
};

struct compression_request {      // "CMPR": low byte non-zero compresses
    uint32_t tag;
    uint32_t flag;
};

struct allocated_ranges_request { // "ALCM"
    uint32_t tag;
    int64_t start;
    int64_t length;
    // Answer: a new block owned by the caller (see allocated_ranges_block).
    void* block;
};

// Layout of the "ALCM" answer: a 32-bit count, then per range a 64-bit
// offset and a 64-bit length starting at the next 8-byte boundary.
struct allocated_range {
    int64_t offset;
    int64_t length;
};
struct allocated_ranges_block {
    uint32_t count;
    uint32_t reserved;
    allocated_range ranges[1];
};

struct volume_sector_request {    // "GSEC"
    uint32_t tag;
    uint64_t sector;
    uint8_t found;
};

struct io_control_request {       // "WIOC"
    uint32_t tag;
    uint32_t code;
    void* input;
    uint32_t input_length;
    void* output;
    uint32_t output_length;
    uint32_t bytes_returned;
    uint32_t error;
};

struct file_system_name_request { // "GFST"
    uint32_t tag;
    char16_t name[64];
};

struct encrypt_request {          // "CRPT"
    uint32_t tag;
    const char16_t* name;
    uint8_t encrypt;              // 1 encrypts, 0 decrypts
};

struct set_security_blocks_request {  // "SRSQ": a serialised file_security_blocks
    uint32_t tag;
    const char16_t* name;
    const void* block;
    uint32_t size;
};

struct pending_rename_request {   // "PDRN": without a target, a deletion
    uint32_t tag;
    const char16_t* source;
    const char16_t* target;
};

struct entry_times_request {      // "STME": milliseconds since 1970, 0 unchanged
    uint32_t tag;
    const char16_t* name;
    uint64_t write_time;
    uint64_t creation_time;
    uint64_t access_time;
};

struct short_name_request {       // "SSFN"
    uint32_t tag;
    const char16_t* name;
    const char16_t* short_name;
};

class nocache_dir;
struct nocache_dir_request {      // "NCDR"
    uint32_t tag;
    nocache_dir* dir;
};

struct connect_request {          // "SPWD", also "GSYP"
    uint32_t tag;
    const char16_t* user;
    const char16_t* password;
    const char16_t* sub_path;
};

// ---- kinds of entries and directories --------------------------------------

enum entry_kind : uint32_t {
    kKindFile = 0,
    kKindFileSymlink = 5,
    kKindShellShortcut = 6,
    kKindDirectory = 128,
    kKindRemovableDrive = 130,
    kKindFixedDrive = 131,
    kKindRemoteDrive = 132,
    kKindCdromDrive = 133,
    kKindRamDisk = 136,
    kKindUnknownDrive = 137,
    kKindAllDrives = 138,
    kKindNetworkPlaces = 139,
    kKindNetworkComputer = 141,
    kKindNetworkShare = 142,
    kKindCommonAppData = 143,
    kKindAppData = 144,
    kKindLocalAppData = 145,
    kKindDocuments = 147,
    kKindDesktop = 148,
    kKindTemporary = 149,
    kKindMountPoint = 150,
    kKindDirSymlink = 151,
    kKindReparse80000009 = 154,
};

// The drive types of the operating system (GetDriveType) as kinds.
uint32_t drive_type_kind(uint32_t drive_type);

// ---- times -----------------------------------------------------------------

// Times of the library are signed 64-bit milliseconds since 1970-01-01 UTC,
// 0 meaning unknown.  Windows file times count 100 ns since 1601-01-01 UTC.
constexpr int64_t kUnixEpochMs1601 = 11644473600000LL;
constexpr uint64_t kFileTime1980Utc = 119600064000000000ULL;

uint64_t time_to_filetime(int64_t ms);
// A FAT entry without a date shows as 1980-01-01 00:00 local time; that
// instant reads as 0 too.  The zone bias is taken once per process.
int64_t filetime_to_time(uint64_t filetime);
// The same with an explicit bias in minutes (UTC = local + bias).
int64_t filetime_to_time_with_bias(uint64_t filetime, int32_t bias_minutes);
// The bias that the system's zone report gives: `zone_id` 1 standard time
// (base + standard bias), 2 daylight time (base + daylight bias), 0 no zone
// rule (base alone), anything else a failure (0).
int32_t time_zone_bias_from(uint32_t zone_id, int32_t bias, int32_t standard_bias,
                            int32_t daylight_bias);
// The bias source; replaceable before the first conversion (tests).
using time_zone_bias_source = int32_t (*)();
void set_time_zone_bias_source(time_zone_bias_source source);
void reset_time_zone_bias_for_testing();

// ---- security source -------------------------------------------------------

// The caller's record that supplies security attributes to a creating
// operation; the pointers are SECURITY_ATTRIBUTES on Windows.
struct security_source {
    uint32_t value;                               // the caller's own
    void* (*make)(security_source* self);         // null: out of memory
    uint32_t (*error)(void* attributes);          // 0: usable
    void (*free)(void* attributes);
};

// ---- file_object -----------------------------------------------------------

class file_object {
public:
    file_object() = default;
    file_object(const file_object&) = delete;
    file_object& operator=(const file_object&) = delete;
    virtual ~file_object();
    // Tagged optional requests; answers go into the record, failures into
    // the last error.  The default answers "not supported".
    virtual void control(void* request);

    bool ok() const { return last_error_.Code() == 0; }
    bool failed() const { return !ok(); }
    Common::Error take_error() {
        Common::Error e = std::move(last_error_);
        last_error_ = Common::Error();
        return e;
    }
    const Common::Error& last_error() const { return last_error_; }

    void set_error(const Common::Error& error) { last_error_ = error; }
    void clear_error() { last_error_ = Common::Error(); }
    // Records 0x4000E "The operation is not supported." unless an error is
    // already pending (the rule of `control` and the lock operations).
    void not_supported();
    // Records 0x4000E whatever was pending (the rule of the other defaults).
    void unsupported();
    // Records `code` with its catalog text, replacing what was pending.
    void record(uint32_t code);

private:
    Common::Error last_error_;
};

// ---- files -----------------------------------------------------------------

class sized_file : public virtual file_object {
public:
    // Back to the first byte; returns the new position.
    virtual uint64_t rewind() = 0;
    virtual uint64_t size() = 0;
};

class raccess_file : public virtual sized_file {
public:
    // Each returns the new position, 0 with the error recorded on failure.
    virtual uint64_t seek_begin(uint64_t offset) = 0;
    virtual uint64_t seek_current(int64_t delta) = 0;
    virtual uint64_t seek_end(int64_t delta) = 0;
    virtual void unlock(uint64_t offset, uint64_t length);

    // A random-access file answers sized_file by seeking.
    uint64_t rewind() override;
    uint64_t size() override;
};

class i_file : public virtual file_object {
public:
    // Reads up to `length` bytes; fewer means the end was reached.  An error
    // is recorded only when the read itself fails.
    virtual void read(void* buffer, uint32_t length, uint32_t* done) = 0;
};

// An input file that also knows its size and can start again.
class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
public:
    virtual void lock_shared(uint64_t offset, uint64_t length, bool wait);
};

class o_file : public virtual file_object {
public:
    virtual void write(const void* buffer, uint32_t length, uint32_t* done) = 0;
    virtual void flush();
};

class ro_file : public o_file, public virtual raccess_file {
public:
    // Moves the position to `size` and cuts or extends the file there.
    virtual void set_end(uint64_t size) = 0;
    virtual void lock_exclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// ---- identifiers -----------------------------------------------------------

class file_identifier {
public:
    virtual ~file_identifier();
    virtual file_identifier* clone() const = 0;
};

// A name and optional extra bytes in one shared, counted block.
class the_identifier : public file_identifier {
public:
    // A null name counts as empty.
    explicit the_identifier(const char16_t* name, const void* extra = nullptr,
                            size_t extra_size = 0);
    the_identifier(const the_identifier& other);
    the_identifier& operator=(const the_identifier&) = delete;
    ~the_identifier() override;
    the_identifier* clone() const override;

    const char16_t* name() const;
    const void* data() const;   // null when there are no extra bytes

    // For tests: does this identifier share the process-wide empty block?
    bool uses_empty_block() const;
    int32_t share_count() const;

    struct block;

private:
    block* block_;
};

// ---- directories -----------------------------------------------------------

class i_dir;
class o_dir;
class rio_dir;

struct dir_and_identifier {
    i_dir* dir;
    file_identifier* identifier;
};

class i_dir : public virtual file_object {
public:
    class iterator;

    virtual i_file* open_file(const file_identifier* id, bool share) = 0;
    virtual i_file* open_file(iterator* entry, bool share) = 0;
    virtual i_file* open_file(const char16_t* name, bool share) = 0;
    virtual i_dir* open_dir(const file_identifier* id) = 0;
    virtual i_dir* open_dir(iterator* entry) = 0;
    virtual i_dir* open_dir(const char16_t* name) = 0;
    // Opens the part of *path up to and including its last '/', '\' or ':'
    // and on success advances *path to the last element; without any of
    // them opens "." and leaves the pointer.
    virtual i_dir* open_parent_dir(const char16_t** path) = 0;
    virtual i_dir* open_self();
    virtual i_dir* open_special_dir(uint32_t kind);
    virtual iterator* iterate_identifier(const file_identifier* id) = 0;
    virtual iterator* iterate_name(const char16_t* name) = 0;
    virtual iterator* iterate_all() = 0;
    virtual iterator* iterate_self() = 0;
    virtual const char16_t* path_text();
    // 0 the same, 1 the other lies inside this one, 2 unrelated or null.
    virtual int relation(i_dir* other) = 0;
    virtual int compare_names(const file_identifier* a, const file_identifier* b) = 0;
    virtual uint32_t volume_kind();
    virtual void free_space(uint64_t* total, uint64_t* free, uint64_t* available);
    virtual void volume_label(char16_t* buffer, uint32_t size);
    virtual bool is_separator(char16_t c);
    virtual char16_t separator();
    virtual bool is_system_dir();
    virtual void watch(change_subscriber* subscriber);
    virtual void rearm_watch();
    virtual dir_and_identifier resolve_link(const file_identifier* id, bool resolve);
    virtual const void* location_data(const file_identifier* id, bool own_only);
    virtual dir_and_identifier locate(const void* location);
    virtual void* host_object();
};

class i_dir::iterator : public virtual file_object {
public:
    virtual void next() = 0;
    virtual file_identifier* identifier() = 0;
    virtual const char16_t* name() = 0;
    virtual const char16_t* short_name();
    virtual const char16_t* display_name();
    virtual void* reserved();
    virtual uint64_t size() = 0;
    virtual uint64_t allocated_size();
    virtual uint32_t kind() = 0;
    virtual int64_t write_time();
    virtual int64_t change_time();
    virtual int64_t creation_time();
    virtual int64_t access_time();
    virtual uint32_t attributes();
    virtual uint32_t mode();
    virtual bool is_hidden();
    virtual uint32_t user_id();
    virtual uint32_t group_id();
    virtual const char16_t* owner();
    virtual uint32_t link_count();
    virtual uint32_t device_major();
    virtual uint32_t device_minor();
    virtual uint32_t entry_class();
    virtual uint64_t file_index();
    virtual const char16_t* link_target();
};

class si_dir : public i_dir {};
class ri_dir : public si_dir {};

class o_dir : public virtual file_object {
public:
    virtual o_file* open_file_for_write(const char16_t* name, bool share) = 0;
    virtual void delete_file(const char16_t* name) = 0;
    virtual void move(const char16_t* source, const char16_t* target) = 0;
    virtual void create_hard_link(const char16_t* new_name, const char16_t* existing);
    virtual void create_junction(const char16_t* name, const char16_t* target, uint32_t, uint32_t);
    virtual void create_dir(const char16_t* name, security_source* security) = 0;
    virtual void remove_dir(const char16_t* name) = 0;
    virtual void set_security(const char16_t* name, security_source* security);
    virtual void set_attributes(const char16_t* name, uint32_t attributes);
    virtual void set_posix_value(const char16_t* name, uint32_t value);
    virtual void set_posix_pair(const char16_t* name, uint32_t first, uint32_t second);
    virtual void create_posix_node(const char16_t* name, uint32_t a, uint32_t b, uint32_t c,
                                   uint32_t d);
    virtual o_file* create_file(const char16_t* name, bool share, security_source* security) = 0;
    virtual o_dir* open_dir(const char16_t* name) = 0;
    virtual o_dir* open_parent_dir(const char16_t** path) = 0;
};

class ro_dir : public o_dir {};

class rio_dir : public ri_dir, public ro_dir {
public:
    using i_dir::open_dir;
    using i_dir::open_file;
    using o_dir::open_file_for_write;

    virtual ro_file* open_file_for_write(const file_identifier* id, bool share) = 0;
    virtual ro_file* open_file_for_write(iterator* entry, bool share) = 0;
    virtual rio_file* open_file_for_update(const file_identifier* id, bool share) = 0;
    virtual rio_file* open_file_for_update(iterator* entry, bool share) = 0;
    virtual rio_file* open_file_for_update(const char16_t* name, bool share) = 0;
    // Creates or truncates the file and opens it for update.
    rio_file* create_file(const char16_t* name, bool share, security_source* security) override = 0;

    // The o_dir slots of a rio_dir answer with the i_dir operations.
    rio_dir* open_dir(const char16_t* name) override = 0;
    rio_dir* open_parent_dir(const char16_t** path) override = 0;
    i_dir* open_self() override;
};

class nocache_dir : public virtual file_object {
public:
    // Creates (or truncates) the file for update without system buffering;
    // transfers are whole sectors.
    virtual rio_file* create_unbuffered_file(const char16_t* name) = 0;
    virtual uint32_t sector_size() = 0;
};

// The common base of the running system's directories and the file-system
// drivers' Windows-style directories: one full path ending in a backslash
// (empty for the root of all drives).
class windows_dir : public rio_dir {
public:
    using rio_dir::open_dir;

    explicit windows_dir(std::u16string path) : path_(std::move(path)) {}

    i_dir* open_dir(const file_identifier* id) override;
    rio_dir* open_parent_dir(const char16_t** path) override;
    const char16_t* path_text() override { return path_.c_str(); }

    const std::u16string& path() const { return path_; }

    // One directory entry name, in drive form for the root of all drives.
    bool is_valid_name(const char16_t* name) const;
    // make_full_path with this directory's path as base.
    bool make_path(std::u16string& out, const char16_t* name, bool allow_streams) const;
    // The full path of `name` in the long form, without a trailing backslash.
    bool long_path(std::u16string& out, const char16_t* name, bool allow_streams) const;
    // This directory's path in the long form, with a trailing backslash.
    bool own_long_path(std::u16string& out) const;

protected:
    std::u16string path_;
};

// ---- the library's errors --------------------------------------------------

// The catalog text of one of the library's codes (0x40001 ... 0x4001A).
const char16_t* file_error_text(uint32_t code);

// A failed system call: the code and text chosen by the Windows error
// through the mapping table (else `default_code` and its text), the name of
// the failing function as the parameter "function", the system error as
// the cause.
Common::Error file_system_error(uint32_t site1, uint32_t site2, uint32_t windows_error,
                                uint32_t default_code, const char* function);
// The code that a Windows error maps to, 0 when it is not in the table.
uint32_t map_windows_error(uint32_t windows_error);
// An error of the "function" kind without a cause.
Common::Error file_function_error(uint32_t site1, uint32_t site2, uint32_t code,
                                  const char16_t* text, const char* function);
