/*
 * Cuts a stored backup stream into its single streams and checks its format, and supplies the
 * memory blocks, progress counting and transfer errors this work needs. The splitter reads a
 * 20-byte header, picks a consumer by stream id, then either copies header, name and data in
 * blocks or seeks past them, until the input ends exactly between two streams. One byte count runs
 * through the copying and the skipping and has to agree with the input's own position. The checker
 * is separate: it sees the same format in pieces of arbitrary size and keeps its place between
 * calls, so `finish` belongs after the last `feed`.
 */
#include "file/backup_stream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "file/nt_object.h"

#define WZT_SOURCE_ID 0x00C01701

// ---- blocks ----------------------------------------------------------------

file_backup_raw_data_factory::raw_data::raw_data(uint32_t capacity)
    : data_(capacity ? new (std::nothrow) uint8_t[capacity] : nullptr),
      capacity_(data_ ? capacity : 0),
      length_(capacity_) {}

file_backup_raw_data_factory::raw_data::~raw_data() { delete[] data_; }

file_backup_raw_data_factory::~file_backup_raw_data_factory() = default;

file_backup_raw_data_factory::block file_backup_raw_data_factory::create(int64_t size) {
    // The marker -1 is replaced before the range test, so the other negative sizes are refused, as
    // are sizes that do not fit in 32 bits.
    if (size == kDefaultSize) size = kDefaultBlockSize;
    if (size < 0 || size > int64_t(UINT32_MAX)) return nullptr;
    block b(new (std::nothrow) raw_data(uint32_t(size)));
    // When the buffer cannot be allocated the block still exists, but with capacity 0, so the
    // failure shows only as a capacity that differs from the request. A request for 0 bytes passes
    // and gives a block without a buffer.
    if (!b || b->capacity() != uint32_t(size)) return nullptr;
    return b;
}

// Only the caller's reference is given up; the buffer is freed when the last copy of the shared
// pointer is gone.
void file_backup_raw_data_factory::release(block& b) { b.reset(); }

ChunkNTBackupStreamCallback::~ChunkNTBackupStreamCallback() = default;

backup_progress::~backup_progress() = default;

void backup_progress::begin(uint64_t) {}

// ---- the transfer error ----------------------------------------------------

namespace {

// The record of a transfer error: no text of its own, "Path" (wide) and
// "Hints" (a number).
struct transfer_record {
    // Must stay the first member: the getters receive a pointer to this base and cast it back to
    // the whole record.
    Common::ErrorRecord base;
    uintptr_t path;
    uint64_t hints;
};

void transfer_get_text(const Common::ErrorRecord*, Common::WideString& out) { out.clear(); }

uint64_t transfer_get_number(const Common::ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "Hints") != 0) return 0;
    return reinterpret_cast<const transfer_record*>(r)->hints;
}

const char16_t* transfer_get_text_w(const Common::ErrorRecord* r, const char* name) {
    if (!name || std::strcmp(name, "Path") != 0) return nullptr;
    const auto* t = reinterpret_cast<const transfer_record*>(r);
    // The stored path value is no pointer to use directly; it is resolved together with the record
    // that holds it.
    return static_cast<const char16_t*>(Common::ErrorTextReference(r, t->path));
}

const char* transfer_parameter_names(const Common::ErrorRecord*) { return "Path,Hints"; }

const Common::ErrorRecordKind kTransferKind = {
    Common::FreeErrorRecordMemory, Common::CloneErrorRecordBySize, transfer_get_text,
    transfer_get_number,           Common::NoTextParameterA,       transfer_get_text_w,
    transfer_parameter_names};

}  // namespace

Common::Error make_transfer_error(uint32_t site1, uint32_t site2, bool reading,
                                  const char16_t* path, uint64_t hints,
                                  const Common::Error& cause) {
    const uint32_t code =
        reading ? Common::kErrorBackupItemFailed : Common::kErrorRestoreItemFailed;
    const Common::ErrorText texts[1] = {Common::ErrorText::Wide(path ? path : u"")};
    const size_t offsets[1] = {offsetof(transfer_record, path)};
    Common::ErrorRecord* record = Common::BuildErrorRecord(
        &kTransferKind, site1, site2, code, sizeof(transfer_record), texts, offsets, 1);
    // The out-of-memory record was not built with the size of `transfer_record`, so it has no
    // place for the hints and must not be written to.
    if (record && record != Common::OutOfMemoryErrorRecord())
        reinterpret_cast<transfer_record*>(record)->hints = hints;
    Common::Error e(record);
    if (!cause.IsEmpty()) e.AddCause(cause);
    return e;
}

// ---- BackupContext ---------------------------------------------------------

bool BackupContext::AddProcessed(uint64_t count) {
    // Without a progress object nothing is added to the total and the transfer cannot be stopped
    // from here.
    if (!progress_) return true;
    if (progress_->cancelled()) return false;
    total_ += count;
    progress_->progress(total_);
    return true;
}

bool BackupContext::AddProcessedHalf(uint64_t count) {
    // With a total of 10 and a count of 5, 2 is added and 12 reported; the other 3 then bring the
    // total to 15 unreported, so they show up in the next report. An odd byte falls to the silent
    // part.
    const uint64_t reported = count / 2;
    const bool go_on = AddProcessed(reported);
    total_ += count - reported;
    return go_on;
}

uint32_t BackupContext::AskSecurity() {
    if (!progress_) return backup_progress::kStop;
    return progress_->ask(backup_progress::kQuestionSecurity, path_);
}

Common::Error BackupContext::MakeError(uint32_t site1, uint32_t site2, uint64_t hints) const {
    // Read before anything else, because building the error may run calls that change the thread's
    // system error.
    const uint32_t system = current_system_error();
    Common::Error e = make_transfer_error(site1, site2, reading_, path_, hints, Common::Error());
    if (system != 0) e.AddWin32Cause(int32_t(system));
    return e;
}

Common::Error BackupContext::MakeErrorWithCause(uint32_t site1, uint32_t site2,
                                                const Common::Error& cause,
                                                uint64_t hints) const {
    return make_transfer_error(site1, site2, reading_, path_, hints, cause);
}

// ---- the splitter ----------------------------------------------------------

namespace {

Common::Error with_cause(uint32_t site1, uint32_t site2, uint32_t code,
                         const Common::Error& cause) {
    Common::Error e(site1, site2, code, file_error_text(code));
    // An empty cause is left out, which lets callers pass {} when there is nothing beneath the
    // error.
    if (!cause.IsEmpty()) e.AddCause(cause);
    return e;
}

// Skips one stream that no consumer takes: its name (and a sparse block's
// offset) is read, its data passed over with forward seeks.
Common::Error skip_stream(ri_file* input, const backup_stream_header& header, uint64_t& count) {
    const uint32_t id = header.stream_id;
    const uint64_t declared = header.size;
    const bool sparse = id == kBackupSparseBlock;
    // Keeps the subtraction of the offset size further down from wrapping below zero.
    if (sparse && declared < kSparseOffsetSize)
        return Common::Error(WZT_SITE(1), Common::kErrorCorrupted,
                             file_error_text(Common::kErrorCorrupted));
    const uint64_t to_read = uint64_t(uint32_t(header.name_size)) + (sparse ? kSparseOffsetSize : 0);
    // The name is read and dropped through one small buffer, piece by
    // piece: a size announced by untrusted data never decides an allocation.
    uint64_t left = to_read;
    while (left != 0) {
        uint8_t buffer[1024];
        const uint32_t piece = left < sizeof(buffer) ? uint32_t(left) : uint32_t(sizeof(buffer));
        read_exact(input, buffer, piece);
        if (input->failed())
            return with_cause(WZT_SITE(4), Common::kErrorReadFailed, input->take_error());
        left -= piece;
        count += piece;
    }
    // The offset was already read with the name. A sparse block of size 0x10008 without a name has
    // 8 bytes read and 0x10000 passed over.
    const uint64_t to_pass = declared - (sparse ? kSparseOffsetSize : 0);
    if (to_pass != 0) {
        if (to_pass > uint64_t(INT64_MAX))
            return with_cause(WZT_SITE(5), Common::kErrorSeekFailed, {});
        const uint64_t at = input->seek_current(int64_t(to_pass));
        if (input->failed())
            return with_cause(WZT_SITE(6), Common::kErrorSeekFailed, input->take_error());
        count += to_pass;
        // `count` holds the bytes consumed since the splitter started, so it equals the input's
        // position only if the input stood at 0 then. An input that stops a seek at its end
        // returns a smaller position, and the stream is reported as cut short.
        if (at != count) return with_cause(WZT_SITE(7), Common::kErrorSeekFailed, {});
    }
    return Common::Error();
}

// Copies one stream, header first, into `consumer`.
Common::Error copy_stream(ri_file* input, const uint8_t (&raw_header)[20],
                          const backup_stream_header& header, file_backup_stream* consumer,
                          ChunkNTBackupStreamCallback* chunk, uint64_t& count) {
    file_backup_raw_data_factory::block head = consumer->create(sizeof(raw_header));
    if (!head || consumer->failed()) {
        if (head) consumer->release(head);
        return with_cause(WZT_SITE(8), Common::kErrorNoMemory, consumer->last_error());
    }
    std::memcpy(head->data(), raw_header, sizeof(raw_header));
    // `create` is virtual and a consumer may hand out a larger block than asked for, so the valid
    // length is set explicitly.
    head->set_length(sizeof(raw_header));
    consumer->write(head);
    if (consumer->failed())
        return with_cause(WZT_SITE(9), Common::kErrorWriteFailed, consumer->take_error());
    if (chunk && !chunk->OnChunk(sizeof(raw_header)))
        return with_cause(WZT_SITE(10), Common::kErrorCancelled, {});

    // The header's 20 bytes are already in `count`, added by the caller; only name and data are
    // left, copied as one run. With default blocks, 40000 bytes go out as 16384, 16384 and 7232.
    uint64_t remaining = uint64_t(uint32_t(header.name_size)) + uint64_t(header.size);
    while (remaining != 0) {
        file_backup_raw_data_factory::block b = consumer->create(file_backup_raw_data_factory::kDefaultSize);
        if (!b || consumer->failed()) {
            if (b) consumer->release(b);
            return with_cause(WZT_SITE(11), Common::kErrorNoMemory, consumer->last_error());
        }
        const uint32_t size = remaining < b->capacity() ? uint32_t(remaining) : b->capacity();
        read_exact(input, b->data(), size);
        if (input->failed()) {
            consumer->release(b);
            return with_cause(WZT_SITE(12), Common::kErrorReadFailed, input->take_error());
        }
        b->set_length(size);
        consumer->write(b);
        if (consumer->failed())
            return with_cause(WZT_SITE(13), Common::kErrorWriteFailed, consumer->take_error());
        // Asked after the write, so a stop leaves this block already with the consumer.
        if (chunk && !chunk->OnChunk(size))
            return with_cause(WZT_SITE(14), Common::kErrorCancelled, {});
        remaining -= size;
        count += size;
    }
    return Common::Error();
}

}  // namespace

Common::Error split_backup_streams(ri_file* input, file_backup_stream* data,
                                   file_backup_stream* metadata,
                                   ChunkNTBackupStreamCallback* chunk) {
    if (!input) return with_cause(WZT_SITE(15), Common::kErrorReadFailed, {});
    uint64_t count = 0;
    for (;;) {
        uint8_t raw[sizeof(backup_stream_header)];
        uint32_t got = 0;
        input->read(raw, sizeof(raw), &got);
        if (input->failed())
            return with_cause(WZT_SITE(16), Common::kErrorReadFailed, input->take_error());
        // No bytes at a header's place is the regular end; 1 to 19 bytes are a header cut short.
        if (got == 0) return Common::Error();
        if (got < sizeof(raw))
            return Common::Error(WZT_SITE(17), Common::kErrorCorrupted,
                                 file_error_text(Common::kErrorCorrupted));
        count += sizeof(raw);
        backup_stream_header header{};
        if (!Common::Layout::ByteView(raw, sizeof(raw)).Read(0, header))
            return with_cause(WZT_SITE(18), Common::kErrorCorrupted, {});
        // Ids other than the two data ids, unknown ones included, go to the metadata consumer; the
        // splitter does not reject them.
        file_backup_stream* consumer = is_data_stream(header.stream_id) ? data : metadata;
        Common::Error e = consumer ? copy_stream(input, raw, header, consumer, chunk, count)
                                   : skip_stream(input, header, count);
        if (!e.IsEmpty()) return e;
    }
}

Common::Error split_backup_streams_by_flags(file_backup_stream* consumer, ri_file* input,
                                            uint32_t flags, ChunkNTBackupStreamCallback* chunk) {
    // Passing the same consumer twice keeps the streams in their stored order. With both flags set
    // both pointers are null, and the whole input is only skipped.
    file_backup_stream* data = (flags & kBackupNoDataStreams) ? nullptr : consumer;
    file_backup_stream* metadata = (flags & kBackupDataOnly) ? nullptr : consumer;
    return split_backup_streams(input, data, metadata, chunk);
}

// ---- the stored-stream check -----------------------------------------------

Common::Error backup_stream_checker::feed(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (!broken_ && at < size) {
        // Name and data are passed over without being looked at, across calls if need be. With a
        // body of 5000 bytes, a first piece of 4096 holds the header and 4076 bytes of it; the
        // remaining 924 are taken from the next piece.
        if (remaining_ != 0) {
            const size_t take = remaining_ < size - at ? size_t(remaining_) : size - at;
            remaining_ -= take;
            at += take;
            continue;
        }
        // A header may be split between two calls: 12 bytes from one and 8 from the next are
        // joined in `header_` before it is decoded.
        const size_t take = std::min<size_t>(sizeof(header_) - header_bytes_, size - at);
        std::memcpy(header_ + header_bytes_, data + at, take);
        header_bytes_ += uint32_t(take);
        at += take;
        if (header_bytes_ < sizeof(header_)) break;
        header_bytes_ = 0;
        backup_stream_header header{};
        if (!Common::Layout::ByteView(header_, sizeof(header_)).Read(0, header)) {
            broken_ = true;
            break;
        }
        const uint32_t id = header.stream_id;
        const uint32_t name_size = header.name_size;
        const uint64_t data_size = header.size;
        const bool known = id >= kBackupData && id <= kBackupTxfsData;
        const bool name_fits = name_size % 2 == 0 && name_size <= kLongestName;
        const bool sparse_fits = id != kBackupSparseBlock || data_size >= kSparseOffsetSize;
        const uint64_t body = uint64_t(name_size) + data_size;
        // The last test catches a sum that wraps: a size of 2^64-1 with a name of 2 bytes gives a
        // body of 1, which is less than the size.
        if (!known || !name_fits || !sparse_fits || body < data_size) {
            broken_ = true;
            break;
        }
        remaining_ = body;
    }
    // `broken_` is never cleared, so after one bad header later calls fail too, whatever they are
    // given.
    if (broken_)
        return Common::Error(WZT_SITE(19), Common::kErrorCorrupted,
                             file_error_text(Common::kErrorCorrupted));
    return Common::Error();
}

Common::Error backup_stream_checker::finish() const {
    // Both counters are zero only between two streams, so a partial header or an unfinished body
    // fails here. Input of no bytes at all passes.
    if (broken_ || remaining_ != 0 || header_bytes_ != 0)
        return Common::Error(WZT_SITE(20), Common::kErrorCorrupted,
                             file_error_text(Common::kErrorCorrupted));
    return Common::Error();
}
