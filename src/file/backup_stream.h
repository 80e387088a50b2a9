// NT backup streams: the pieces the backup and restore of one file are
// built from.
//
// A file on the NT family is more than its data: alternate data streams,
// its security descriptor, extended attributes, reparse data and sparse
// ranges belong to it.  The system's backup interface hands all of it out as
// one byte stream made of streams that each begin with a WIN32_STREAM_ID
// header.  This header declares:
//  - the consumer of blocks (`file_backup_stream`) with its block factory;
//  - the per-transfer `BackupContext` that counts progress, asks the caller
//    whether to go on and builds the errors of one file's backup or restore;
//  - the splitter that parses the headers of a stored stream and routes each
//    stream to a data or a metadata consumer, or skips it.
// The parts that call the system (the read and write pumps, the stream over
// a handle, the privileges) are declared in backup_stream_win32.h.
//
// A stored backup stream is untrusted input: every size it announces is
// checked against what the input really delivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/layout.h"
#include "file/file_object.h"

// ---- the stream header -----------------------------------------------------

// The fixed part of WIN32_STREAM_ID; the UTF-16 name (no terminator) and
// then the data follow it.
struct backup_stream_header {
    Common::Layout::Le32 stream_id;
    Common::Layout::Le32 stream_attributes;
    Common::Layout::Le64 size;        // the data, after the name
    Common::Layout::Le32 name_size;   // bytes
};
static_assert(sizeof(backup_stream_header) == 20);
static_assert(offsetof(backup_stream_header, size) == 8);
static_assert(offsetof(backup_stream_header, name_size) == 16);

enum backup_stream_id : uint32_t {
    kBackupData = 1,
    kBackupEaData = 2,
    kBackupSecurityData = 3,
    kBackupAlternateData = 4,
    kBackupLink = 5,
    kBackupPropertyData = 6,
    kBackupObjectId = 7,
    kBackupReparseData = 8,
    kBackupSparseBlock = 9,
    kBackupTxfsData = 10,
};

// A sparse block's data begins with the 64-bit offset of its range; the
// header's size counts it.
constexpr uint32_t kSparseOffsetSize = 8;

// The main data and the sparse ranges are data streams; every other stream
// (security, alternate data, attributes, links, ...) is metadata.
constexpr bool is_data_stream(uint32_t stream_id) {
    return stream_id == kBackupData || stream_id == kBackupSparseBlock;
}

// Checks a stored backup stream as it flows past, before any of it reaches
// the system: every header must name a known stream, a name of whole UTF-16
// characters no longer than a stream name can be, and a sparse block must
// hold its range offset; at the end the last stream must be complete.
class backup_stream_checker {
public:
    static constexpr uint32_t kLongestName = 1024;   // bytes

    // 0x4000D "The file is corrupted." when the bytes break the format.
    Common::Error feed(const uint8_t* data, size_t size);
    Common::Error finish() const;

private:
    uint8_t header_[sizeof(backup_stream_header)] = {};
    uint32_t header_bytes_ = 0;
    uint64_t remaining_ = 0;   // name and data of the current stream
    bool broken_ = false;
};

// ---- blocks and their consumer ---------------------------------------------

class file_backup_raw_data_factory {
public:
    static constexpr uint32_t kDefaultBlockSize = 0x4000;
    static constexpr int64_t kDefaultSize = -1;

    // One block: `capacity` bytes of buffer, `length` of them valid.
    class raw_data {
    public:
        explicit raw_data(uint32_t capacity);
        virtual ~raw_data();
        raw_data(const raw_data&) = delete;
        raw_data& operator=(const raw_data&) = delete;

        uint8_t* data() const { return data_; }
        uint32_t capacity() const { return capacity_; }
        uint32_t length() const { return length_; }
        void set_length(uint32_t length) { length_ = length < capacity_ ? length : capacity_; }
        bool valid() const { return data_ != nullptr || capacity_ == 0; }

    private:
        uint8_t* data_;
        uint32_t capacity_;
        uint32_t length_;
    };
    using block = std::shared_ptr<raw_data>;

    // A new block of `size` bytes (kDefaultSize: 16384); null when memory
    // runs out.
    virtual block create(int64_t size);
    // Drops a block that will not be written.
    virtual void release(block& b);
    virtual ~file_backup_raw_data_factory();
};

// A consumer of blocks.  `write` takes one block and turns a failure into
// the consumer's last error.
class file_backup_stream : public virtual file_object, public file_backup_raw_data_factory {
public:
    virtual void write(const block& data) = 0;
};

// Told that a further count of bytes has been processed; false stops.
class ChunkNTBackupStreamCallback {
public:
    virtual ~ChunkNTBackupStreamCallback();
    virtual bool OnChunk(uint64_t count) = 0;
};

// The caller's progress object of a backup or a restore.
class backup_progress {
public:
    enum : uint32_t { kQuestionSecurity = 0 };
    enum answer : uint32_t { kStop = 0, kRetry = 1, kWithoutSecurity = 2 };

    virtual ~backup_progress();
    // The total is about to be known; not used by one file's transfer.
    virtual void begin(uint64_t total);
    virtual void progress(uint64_t done) = 0;
    virtual bool cancelled() = 0;
    // Question kQuestionSecurity: the security data of `path` cannot be
    // written.  Answers: stop, try again, go on without security data.
    virtual uint32_t ask(uint32_t question, const char16_t* path) = 0;
};

// ---- the transfer of one file ----------------------------------------------

// The error hints: which part of a transfer failed.
enum backup_hint : uint64_t { kHintStream = 1, kHintRawEncrypted = 3 };

class BackupContext : public ChunkNTBackupStreamCallback {
public:
    BackupContext(backup_progress* progress, const char16_t* path, bool reading)
        : progress_(progress), path_(path), reading_(reading) {}

    bool OnChunk(uint64_t count) override { return AddProcessed(count); }
    // Adds `count` and reports the new total; false (total unchanged) when
    // the user asked to stop.
    bool AddProcessed(uint64_t count);
    // Half of `count` is reported, the rest added silently.
    bool AddProcessedHalf(uint64_t count);
    // The caller's answer to "the security data cannot be written"; stop
    // without a progress object.
    uint32_t AskSecurity();

    // 0x40019 "Error occurred while backing up." (reading) or 0x4001A
    // "Error occurred while recovering.", with "Path" and "Hints"; the
    // thread's current system error, when there is one, as cause.
    Common::Error MakeError(uint32_t site1, uint32_t site2, uint64_t hints) const;
    Common::Error MakeErrorWithCause(uint32_t site1, uint32_t site2, const Common::Error& cause,
                                     uint64_t hints) const;

    uint64_t total() const { return total_; }
    const char16_t* path() const { return path_; }
    bool reading() const { return reading_; }

private:
    backup_progress* progress_;
    uint64_t total_ = 0;
    const char16_t* path_;
    bool reading_;
};

// The error of a transfer without a system cause (tests and portable code).
Common::Error make_transfer_error(uint32_t site1, uint32_t site2, bool reading,
                                  const char16_t* path, uint64_t hints, const Common::Error& cause);

// The thread's current system error (0 when none, and always 0 off Windows).
uint32_t current_system_error();

// ---- the splitter ----------------------------------------------------------

// Parses the stored stream read from `input` and routes each stream, header
// first, to `data` (main data and sparse blocks) or `metadata` (all others);
// a null consumer skips its streams (forward seeks on the input).
// `chunk` (may be null) is told of every copied block.  Errors: 0x40001 a
// failed read, 0x4000D a truncated header or a stream that ends early,
// 0x40005 a failed skip, 0x40006 a block that cannot be made, 0x40003 a
// consumer error, 0x4000F a stop through `chunk`.
Common::Error split_backup_streams(ri_file* input, file_backup_stream* data,
                                   file_backup_stream* metadata,
                                   ChunkNTBackupStreamCallback* chunk);

// The backup flags that shape a stored stream.
enum backup_flag : uint32_t {
    kBackupNoSecurity = 1,
    kBackupNoRawEncrypted = 2,
    kBackupNoDataStreams = 4,
    kBackupDataOnly = 8,
    kBackupFollowReparse = 0x10,
};

// `split_backup_streams` into one consumer: without the data streams under
// kBackupNoDataStreams, without the metadata under kBackupDataOnly.
Common::Error split_backup_streams_by_flags(file_backup_stream* consumer, ri_file* input,
                                            uint32_t flags, ChunkNTBackupStreamCallback* chunk);
