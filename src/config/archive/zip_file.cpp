/*
 * Opens a ZIP archive by finding its end record, copying the central directory into memory and
 * checking it once. From then on iterators, identifiers and members name an entry by its byte
 * position in that copy. A lookup by name walks an iterator to the matching entry, and its
 * position is used to build a file_in_zip, which compares the local header with the entry before
 * it delivers data. Iterators and members keep a reference to their zip_file, so it must outlive
 * them. Copies own their directory bytes but read through the same source.
 */
#include "config/archive/zip_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "config/archive/zip_layout.h"

#define WZT_SOURCE_ID 0x00C04104

namespace {

using Common::Layout::ByteView;

// The end record's bytes behind its signature: the signature of a record
// at the very end of the file starts this far before the end.
constexpr uint64_t kEndRecordTail = sizeof(Zip::EndOfDirectoryRecord) - sizeof(Zip::Le32);
// How far before the tail the signature may start: a full-length comment.
constexpr uint64_t kFarthestSignature = Zip::kMaxCommentLength - kEndRecordTail;
// The backwards search reads the file in windows of this size that overlap
// by a signature's length.
constexpr uint32_t kSearchWindow = 1024;
// Each further window adds 1020 new bytes and repeats 4 old ones, so a signature that straddles a
// border is whole in one of the two windows.
constexpr uint32_t kSearchStep = kSearchWindow - sizeof(Zip::Le32);
constexpr uint32_t kInputBufferSize = 32768;

// Only ASCII letters are folded; any other character has to match exactly.
char16_t fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - u'a' + u'A');
    if (c == u'\\') return u'/';
    return c;
}

}  // namespace

// For example, "data\a.txt" matches "DATA/A.TXT", as both fold to the same characters.
bool zip_names_match(const std::u16string& asked, const std::u16string& stored) {
    if (asked.size() != stored.size()) return false;
    for (size_t i = 0; i < asked.size(); ++i)
        if (fold(asked[i]) != fold(stored[i])) return false;
    return true;
}

// ---- zip_iterator -----------------------------------------------------------

zip_iterator::zip_iterator(const zip_file& dir, uint32_t position, uint32_t remaining)
    : dir_(dir), position_(position), remaining_(remaining) {
    load_name();
}

void zip_iterator::load_name() {
    const Zip::DirectoryEntry entry = dir_.entry(position_);
    // Cleared first, so an entry whose name cannot be sliced has an empty name and not the
    // previous one.
    name_.clear();
    // The name follows the entry; its bytes are widened one to one.
    if (auto name = dir_.directory().Slice(uint64_t(position_) + sizeof(Zip::DirectoryEntry), entry.nameLength))
        name_.assign(name->Data(), name->Data() + name->Size());
}

void zip_iterator::next() {
    if (failed()) return;
    // The count includes the current entry, so 1 means the last one. The position does not move
    // here, and size() still answers for that entry after the failure.
    if (remaining_ <= 1) {
        cfg::record_error(*this, cfg::file_error(WZT_SITE(1), Common::kErrorEndOfFile));
        return;
    }
    // An entry with a 9-byte name and no extra field or comment moves the position by 46 + 9 = 55.
    position_ += dir_.entry(position_).TotalLength();
    --remaining_;
    load_name();
}

zip_identifier* zip_iterator::identifier() { return new (std::nothrow) zip_identifier(position_, remaining_); }

uint64_t zip_iterator::size() { return dir_.entry(position_).uncompressedSize; }
uint64_t zip_iterator::allocated_size() { return dir_.entry(position_).compressedSize; }

// ---- zip_file ---------------------------------------------------------------

zip_file::zip_file(random_input_file* source) : source_(source) {
    uint64_t end;
    if (find_end_record(&end)) {
        directory_start_ = end;   // read_directory() takes the record's position from here
        read_directory();
    }
}

zip_file::zip_file(const zip_file& other)
    : file_object(),
      si_dir(),
      source_(other.source_),
      base_offset_(other.base_offset_),
      directory_start_(other.directory_start_),
      entry_count_(other.entry_count_),
      directory_size_(other.directory_size_) {
    if (other.directory_) {
        // A non-null directory_ is what marks an archive as usable. If this allocation fails, the
        // copy has the counts but no directory, and it opens nothing.
        directory_.reset(new (std::nothrow) uint8_t[directory_size_ ? directory_size_ : 1]);
        if (directory_)
            std::memcpy(directory_.get(), other.directory_.get(), directory_size_);
        else
            out_of_memory();
    } else {
        // A copy of an archive that could not be read carries the same error.
        set_error(other.last_error());
    }
}

zip_file::~zip_file() = default;

void zip_file::out_of_memory() { set_error(cfg::file_error(WZT_SITE(2), Common::kErrorNoMemory)); }

void zip_file::not_supported_now() { set_error(cfg::file_error(WZT_SITE(11), Common::kErrorNotSupported)); }

bool zip_file::find_end_record(uint64_t* position) {
    const uint64_t file_size = source_->size();
    if (source_->failed()) {
        set_error(source_->take_error());
        return false;
    }
    // The search runs backwards from where a record without comment would
    // end its signature, over at most a full-length comment.
    const uint64_t search_end = file_size > kEndRecordTail ? file_size - kEndRecordTail : 0;
    // The test for zero keeps the unsigned subtraction from wrapping in a file too short for an
    // end record.
    const uint64_t search_length = search_end > 0 ? std::min<uint64_t>(search_end - 1, kFarthestSignature) : 0;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSearchWindow]);
    if (!buffer) {
        out_of_memory();
        return false;
    }
    uint64_t searched = sizeof(Zip::Le32);   // bytes before search_end covered so far
    while (searched < search_length) {
        // The first window covers the 1024 bytes before search_end; the second starts 2044 bytes
        // before it and again reads 1024. The last step is cut to search_length, so it may overlap
        // more.
        searched = std::min<uint64_t>(searched + kSearchStep, search_length);
        const uint32_t count = uint32_t(std::min<uint64_t>(searched, kSearchWindow));
        const uint64_t window_start = search_end - searched;
        source_->seek_begin(window_start);
        if (source_->failed() || !cfg::read_exact(*source_, buffer.get(), count)) {
            Common::DropError(source_->take_error());   // reported as the archive's read failure below
            set_error(cfg::file_error(WZT_SITE(3), Common::kErrorReadFailed));
            return false;
        }
        const ByteView window(buffer.get(), count);
        // Scanning from the back makes the signature nearest the end of the file win. The index is
        // signed so that the loop can stop below zero.
        for (int64_t at = int64_t(count) - int64_t(sizeof(Zip::Le32)); at >= 0; --at) {
            if (window.Le32At(uint64_t(at)) == Zip::kEndOfDirectorySignature) {
                set_error(Common::Error());
                *position = window_start + uint64_t(at);
                return true;
            }
        }
    }
    set_error(cfg::file_error(WZT_SITE(4), Common::kErrorCorrupted));
    return false;
}

void zip_file::read_directory() {
    const uint64_t end = directory_start_;
    // Reset at once, so a failure below does not leave the end record's position behind as the
    // directory's start.
    directory_start_ = 0;
    uint8_t record_bytes[sizeof(Zip::EndOfDirectoryRecord)];
    source_->seek_begin(end);
    if (source_->failed() || !cfg::read_exact(*source_, record_bytes, sizeof record_bytes)) {
        Common::DropError(source_->take_error());   // reported as the archive's read failure below
        set_error(cfg::file_error(WZT_SITE(5), Common::kErrorReadFailed));
        return;
    }
    Zip::EndOfDirectoryRecord record{};
    ByteView(record_bytes, sizeof record_bytes).Read(0, record);
    const uint16_t on_disk = record.entriesOnThisDisk;
    const uint32_t size = record.directorySize;
    const uint32_t offset = record.directoryOffset;
    // Archives spanning several disks are not read.
    if (on_disk != record.entriesTotal || record.diskNumber != 0 || record.directoryDisk != 0 || on_disk == 0 ||
        end < uint64_t(offset) + size) {
        // An archive without entries ends here too. So does one whose size and offset add up to
        // more than the record's position, which would make the subtractions below wrap.
        set_error(cfg::file_error(WZT_SITE(6), Common::kErrorCorrupted));
        return;
    }
    // The directory ends where the end record begins, and this reveals any data in front of the
    // archive. With the record at 1500, size 200 and offset 1000, the directory starts at 1300 and
    // the archive at 300.
    base_offset_ = end - size - offset;
    directory_start_ = end - size;
    entry_count_ = on_disk;
    directory_size_ = size;
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
    if (!bytes) {
        out_of_memory();
        return;
    }
    source_->seek_begin(directory_start_);
    if (source_->failed() || !cfg::read_exact(*source_, bytes.get(), size)) {
        Common::DropError(source_->take_error());   // reported as the archive's read failure below
        set_error(cfg::file_error(WZT_SITE(7), Common::kErrorReadFailed));
        return;
    }
    directory_ = std::move(bytes);
    // Every entry's fixed part and names must lie inside the copied bytes and
    // every member must start before the central directory.
    if (!directory_is_sound()) {
        // Dropping the bytes makes each later open or iteration fail on its test of directory_.
        directory_.reset();
        set_error(cfg::file_error(WZT_SITE(8), Common::kErrorCorrupted));
    }
}

// Walks the entries exactly as zip_iterator::next() does later. That method adds the entry length
// without a check of its own, so it depends on this walk having passed for all entry_count_
// entries.
bool zip_file::directory_is_sound() const {
    const ByteView bytes = directory();
    uint64_t at = 0;
    for (uint32_t i = 0; i < entry_count_; ++i) {
        Zip::DirectoryEntry entry;
        if (!bytes.Read(at, entry)) return false;
        const uint64_t length = entry.TotalLength();
        if (!bytes.Has(at, length)) return false;
        // The difference is the directory's offset within the archive. If that is 1000, a local
        // header at 970 just fits with its 30 bytes, and one at 971 is refused.
        if (uint64_t(entry.localHeaderOffset) + sizeof(Zip::LocalFileHeader) > directory_start_ - base_offset_)
            return false;
        at += length;
    }
    return true;
}

Common::Layout::ByteView zip_file::directory() const {
    return directory_ ? ByteView(directory_.get(), directory_size_) : ByteView();
}

Zip::DirectoryEntry zip_file::entry(uint32_t position) const {
    // Positions come from the iterators, which only stand on entries the
    // soundness check has seen whole; anything else reads as an empty entry.
    return directory().Get<Zip::DirectoryEntry>(position).value_or(Zip::DirectoryEntry{});
}

// The member is returned even when its constructor failed. Its error stays in the member, while
// the directory's own error is cleared, so callers must check the member.
file_in_zip* zip_file::open_entry(uint32_t position) {
    auto* member = new (std::nothrow) file_in_zip(*this, position);
    if (!member) {
        out_of_memory();
        return nullptr;
    }
    set_error(Common::Error());
    return member;
}

file_in_zip* zip_file::open_file(const file_identifier* id, bool) {
    // The cast gives null for a null pointer as well as for an identifier of another class, and
    // both end as "not found".
    auto* zid = dynamic_cast<const zip_identifier*>(id);
    if (!directory_ || !zid) {
        set_error(cfg::file_error(WZT_SITE(9), Common::kErrorNotFound));
        return nullptr;
    }
    return open_entry(zid->position());
}

file_in_zip* zip_file::open_file(iterator* at, bool) {
    auto* zat = dynamic_cast<zip_iterator*>(at);
    if (!directory_ || !zat || zat->failed()) {
        set_error(cfg::file_error(WZT_SITE(10), Common::kErrorOpenFailed));
        return nullptr;
    }
    return open_entry(zat->position());
}

file_in_zip* zip_file::open_file(const char16_t* name, bool) {
    std::unique_ptr<zip_iterator> at(iterate_name(name));
    // On null, iterate_name() has already set the error. The iterator can be freed on return
    // because the member uses only its position.
    if (!at) return nullptr;
    return open_file(at.get(), false);
}

zip_file* zip_file::open_dir(const file_identifier*) {
    not_supported_now();
    return nullptr;
}

zip_file* zip_file::open_dir(iterator*) {
    not_supported_now();
    return nullptr;
}

zip_file* zip_file::copy() {
    // The copy may lack its directory if memory ran out inside the constructor. It is still
    // returned, with that error set in it.
    auto* dir = new (std::nothrow) zip_file(*this);
    if (!dir) {
        out_of_memory();
        return nullptr;
    }
    set_error(Common::Error());
    return dir;
}

zip_file* zip_file::open_dir(const char16_t* name) {
    if (!name || std::u16string(name) != u".") {
        not_supported_now();
        return nullptr;
    }
    return copy();
}

zip_file* zip_file::open_parent_dir(const char16_t**) { return copy(); }

zip_iterator* zip_file::iterate_identifier(const file_identifier* id) {
    auto* zid = dynamic_cast<const zip_identifier*>(id);
    if (!zid || !directory_) {
        set_error(cfg::file_error(WZT_SITE(12), Common::kErrorNotFound));
        return nullptr;
    }
    // The stored count lets the new iterator stop at the same last entry as the one the identifier
    // came from.
    auto* at = new (std::nothrow) zip_iterator(*this, zid->position(), zid->remaining());
    if (!at) {
        out_of_memory();
        return nullptr;
    }
    set_error(Common::Error());
    return at;
}

zip_iterator* zip_file::iterate_all() {
    if (!directory_) {
        set_error(cfg::file_error(WZT_SITE(13), Common::kErrorCorrupted));
        return nullptr;
    }
    // Position 0 is a real entry, because read_directory() refuses an archive with a count of
    // zero.
    auto* at = new (std::nothrow) zip_iterator(*this, 0, entry_count_);
    if (!at) {
        out_of_memory();
        return nullptr;
    }
    set_error(Common::Error());
    return at;
}

zip_iterator* zip_file::iterate_name(const char16_t* name) {
    std::unique_ptr<zip_iterator> at(iterate_all());
    if (!at) return nullptr;
    const std::u16string asked = name ? name : u"";
    // The search is linear and the first match in directory order wins. Without a match the
    // iterator's end-of-file error becomes the directory's error.
    for (; !at->failed(); at->next())
        if (zip_names_match(asked, at->name())) return at.release();
    set_error(at->take_error());
    return nullptr;
}

zip_iterator* zip_file::iterate_self() {
    not_supported_now();
    return nullptr;
}

int zip_file::compare_names(const file_identifier* a, const file_identifier* b) {
    auto* x = dynamic_cast<const zip_identifier*>(a);
    auto* y = dynamic_cast<const zip_identifier*>(b);
    // A null identifier, or one of another class, equals nothing, not even itself.
    return x && y && x->position() == y->position() && x->remaining() == y->remaining() ? 0 : 1;
}

// ---- file_in_zip ------------------------------------------------------------

struct file_in_zip::inflater {
    // Zeroed because inflateInit2() reads the allocator fields, and null there selects zlib's own
    // allocator.
    z_stream stream{};
    uint8_t input[kInputBufferSize];
    // Set only after inflateInit2() succeeded, so the destructor never ends a stream that was not
    // started.
    bool ready = false;
    ~inflater() {
        if (ready) inflateEnd(&stream);
    }
};

file_in_zip::file_in_zip(const zip_file& dir, uint32_t entry_position) : dir_(dir) {
    const Zip::DirectoryEntry entry = dir.entry(entry_position);
    method_ = entry.method;
    expected_crc_ = entry.crc32;
    // Stored offsets count from the start of the archive. With a base of 300, a member at offset 0
    // has its header at 300 in the source.
    header_position_ = dir.base_offset() + entry.localHeaderOffset;
    size_ = entry.uncompressedSize;
    data_end_ = dir.directory_start();
    if (method_ != Zip::kMethodStored && method_ != Zip::kMethodDeflated) {
        fail(WZT_SITE(20), Common::kErrorNotSupported);
        return;
    }
    random_input_file* source = dir.source();
    uint8_t header_bytes[sizeof(Zip::LocalFileHeader)];
    source->seek_begin(header_position_);
    if (source->failed() || !cfg::read_exact(*source, header_bytes, sizeof header_bytes)) {
        Common::DropError(source->take_error());   // reported as the member's read failure below
        fail(WZT_SITE(21), Common::kErrorReadFailed);
        return;
    }
    Zip::LocalFileHeader header{};
    ByteView(header_bytes, sizeof header_bytes).Read(0, header);
    // With a data descriptor the local header's sizes and CRC are zero.
    const bool descriptor = (header.flags & Zip::kFlagDataDescriptor) != 0;
    // The directory entry is the reference. When a descriptor follows the data, the local CRC and
    // sizes are not compared, but the signature and method still are.
    if (header.signature != Zip::kLocalHeaderSignature || header.method != method_ ||
        (!descriptor && (header.crc32 != expected_crc_ || header.compressedSize != entry.compressedSize ||
                         header.uncompressedSize != entry.uncompressedSize))) {
        fail(WZT_SITE(22), Common::kErrorCorrupted);
        return;
    }
    // The lengths come from the local header, because its extra field may differ in length from
    // the one in the directory. A header at 300 with a 9-byte name and no extra field puts the
    // data at 339.
    read_position_ = header_position_ + sizeof(Zip::LocalFileHeader) + header.nameLength + header.extraLength;
    // The member's data must lie before the central directory.
    if (read_position_ + entry.compressedSize > data_end_) {
        fail(WZT_SITE(23), Common::kErrorCorrupted);
        return;
    }
    if (method_ == Zip::kMethodDeflated) {
        inflater_.reset(new (std::nothrow) inflater);
        // The negative window size asks for raw deflate data, as ZIP stores it without a zlib
        // header, with a window of up to 32 KiB.
        if (!inflater_ || inflateInit2(&inflater_->stream, -15) != Z_OK) {
            inflater_.reset();
            fail(WZT_SITE(24), Common::kErrorNoMemory);
            return;
        }
        inflater_->ready = true;
    }
    crc_ = 0;
    // Both counts come from the directory entry, since the local header may hold zeros. They stay
    // 0 when the constructor fails earlier.
    remaining_compressed_ = entry.compressedSize;
    remaining_uncompressed_ = entry.uncompressedSize;
}

file_in_zip::~file_in_zip() = default;

// WZT_SITE supplies the first two arguments, which is why the calls appear to pass only two.
void file_in_zip::fail(uint32_t site1, uint32_t site2, uint32_t code) {
    set_error(cfg::file_error(site1, site2, code));
}

// Reads raw bytes at the member's own position; 0 and the error state on a
// failure of the shared source.
uint32_t file_in_zip::read_source(void* buffer, uint32_t length) {
    random_input_file* source = dir_.source();
    // Other members and the directory move the shared source, so each raw read seeks first. This
    // lets reads of several members alternate.
    source->seek_begin(read_position_);
    uint32_t done = 0;
    if (!source->failed()) source->read(buffer, length, &done);
    if (source->failed()) {
        Common::DropError(source->take_error());   // reported as the member's read failure below
        fail(WZT_SITE(25), Common::kErrorReadFailed);
        return 0;
    }
    // Moves by what was really read, so a short read continues at the right byte.
    read_position_ += done;
    return done;
}

void file_in_zip::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (length == 0 || failed()) return;
    if (remaining_uncompressed_ == 0) {
        // The CRC is checked only by a read after the last byte. For a 10-byte member, the read
        // that delivers byte 10 succeeds, and the next non-empty request returns 0 and reports a
        // mismatch. Callers must therefore read until they get 0.
        if (crc_ != expected_crc_) fail(WZT_SITE(26), Common::kErrorCorrupted);
        return;
    }
    // Output never goes beyond the size in the directory, even if the compressed data holds more.
    length = std::min(length, remaining_uncompressed_);
    uint32_t delivered = 0;
    if (method_ == Zip::kMethodDeflated) {
        z_stream& z = inflater_->stream;
        z.next_out = static_cast<Bytef*>(buffer);
        z.avail_out = length;
        while (z.avail_out > 0) {
            // Refills only when the input is used up, as input left from an earlier call is still
            // waiting in the stream. 70000 compressed bytes arrive as 32768, 32768 and 4464 if the
            // source reads in full.
            if (z.avail_in == 0 && remaining_compressed_ > 0) {
                uint32_t got = read_source(inflater_->input, std::min(remaining_compressed_, kInputBufferSize));
                // `done` is still 0 here, so bytes already inflated by this call are not reported.
                if (failed()) return;
                remaining_compressed_ -= got;
                z.next_in = inflater_->input;
                z.avail_in = got;
            }
            // The end of the stream, damaged data and a call that can make no progress all leave
            // the loop. The last case also stops it when the source has no more bytes to give.
            if (inflate(&z, Z_SYNC_FLUSH) != Z_OK) break;
        }
        delivered = length - z.avail_out;
    } else {
        // Stored data is limited by both sizes. If the entry claims 10 bytes but only 6 are
        // stored, 6 are delivered and the next read fails.
        delivered = read_source(buffer, std::min(length, remaining_compressed_));
        if (failed()) return;
        remaining_compressed_ -= delivered;
    }
    remaining_uncompressed_ -= delivered;
    // Runs over the delivered bytes in order, continuing from the previous call. The start value 0
    // set in the constructor is the one zlib expects.
    if (delivered > 0) crc_ = uint32_t(crc32(crc_, static_cast<const Bytef*>(buffer), delivered));
    *done = delivered;
    // Bytes were still due at this point, so delivering none means the data ended early or could
    // not be inflated. Without this error a caller would take the 0 for a normal end.
    if (delivered == 0 && !failed()) fail(WZT_SITE(27), Common::kErrorCorrupted);
}
