#include "config/archive/zip_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

#define WZT_SOURCE_ID 0x00C04104

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kEndRecordSize = 22;
constexpr uint32_t kEntryFixedSize = 46;
constexpr uint32_t kLocalHeaderSize = 30;
constexpr uint32_t kInputBufferSize = 32768;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Central directory entry fields.
uint16_t entry_method(const uint8_t* e) { return le16(e + 10); }
uint32_t entry_crc(const uint8_t* e) { return le32(e + 16); }
uint32_t entry_compressed(const uint8_t* e) { return le32(e + 20); }
uint32_t entry_size(const uint8_t* e) { return le32(e + 24); }
uint16_t entry_name_length(const uint8_t* e) { return le16(e + 28); }
uint32_t entry_length(const uint8_t* e) {
    return kEntryFixedSize + le16(e + 28) + le16(e + 30) + le16(e + 32);
}
uint32_t entry_local_offset(const uint8_t* e) { return le32(e + 42); }

char16_t fold(char16_t c) {
    if (c >= u'a' && c <= u'z') return char16_t(c - u'a' + u'A');
    if (c == u'\\') return u'/';
    return c;
}

}  // namespace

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
    const uint8_t* e = dir_.entry(position_);
    uint16_t n = entry_name_length(e);
    name_.assign(e + kEntryFixedSize, e + kEntryFixedSize + n);
}

void zip_iterator::next() {
    if (failed()) return;
    if (remaining_ <= 1) {
        cfg::record_error(*this, cfg::file_error(WZT_SITE(1), Common::kErrorEndOfFile));
        return;
    }
    position_ += entry_length(dir_.entry(position_));
    --remaining_;
    load_name();
}

zip_identifier* zip_iterator::identifier() { return new (std::nothrow) zip_identifier(position_, remaining_); }

uint64_t zip_iterator::size() { return entry_size(dir_.entry(position_)); }
uint64_t zip_iterator::allocated_size() { return entry_compressed(dir_.entry(position_)); }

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
        directory_.reset(new (std::nothrow) uint8_t[directory_size_ ? directory_size_ : 1]);
        if (directory_)
            std::memcpy(directory_.get(), other.directory_.get(), directory_size_);
        else
            out_of_memory();
    } else {
        set_error(other.last_error());
    }
}

zip_file::~zip_file() = default;

void zip_file::out_of_memory() { set_error(cfg::file_error(WZT_SITE(2), Common::kErrorNoMemory)); }

void zip_file::not_supported_now() { set_error(cfg::file_error(WZT_SITE(11), Common::kErrorNotSupported)); }

bool zip_file::find_end_record(uint64_t* position) {
    uint64_t s = source_->size();
    if (source_->failed()) {
        set_error(source_->take_error());
        return false;
    }
    uint64_t l = s > 18 ? s - 18 : 0;
    uint64_t m = l > 0 ? std::min<uint64_t>(l - 1, 65517) : 0;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[1024]);
    if (!buffer) {
        out_of_memory();
        return false;
    }
    uint64_t b = 4;
    while (b < m) {
        b = std::min<uint64_t>(b + 1020, m);
        uint32_t count = uint32_t(std::min<uint64_t>(b, 1024));
        source_->seek_begin(l - b);
        if (source_->failed() || !cfg::read_exact(*source_, buffer.get(), count)) {
            source_->take_error();
            set_error(cfg::file_error(WZT_SITE(3), Common::kErrorReadFailed));
            return false;
        }
        for (int64_t i = int64_t(count) - 4; i >= 0; --i) {
            if (le32(buffer.get() + i) == kEndSignature) {
                set_error(Common::Error());
                *position = l - b + uint64_t(i);
                return true;
            }
        }
    }
    set_error(cfg::file_error(WZT_SITE(4), Common::kErrorCorrupted));
    return false;
}

void zip_file::read_directory() {
    const uint64_t end = directory_start_;
    directory_start_ = 0;
    uint8_t record[kEndRecordSize];
    source_->seek_begin(end);
    if (source_->failed() || !cfg::read_exact(*source_, record, sizeof record)) {
        source_->take_error();
        set_error(cfg::file_error(WZT_SITE(5), Common::kErrorReadFailed));
        return;
    }
    uint16_t disk = le16(record + 4), directory_disk = le16(record + 6);
    uint16_t on_disk = le16(record + 8), total = le16(record + 10);
    uint32_t size = le32(record + 12), offset = le32(record + 16);
    if (on_disk != total || disk != 0 || directory_disk != 0 || on_disk == 0 ||
        end < uint64_t(offset) + size) {
        set_error(cfg::file_error(WZT_SITE(6), Common::kErrorCorrupted));
        return;
    }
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
        source_->take_error();
        set_error(cfg::file_error(WZT_SITE(7), Common::kErrorReadFailed));
        return;
    }
    directory_ = std::move(bytes);
    // Every entry's fixed part and names must lie inside the copied bytes and
    // every member must start before the central directory.
    if (!directory_is_sound()) {
        directory_.reset();
        set_error(cfg::file_error(WZT_SITE(8), Common::kErrorCorrupted));
    }
}

bool zip_file::directory_is_sound() const {
    uint64_t at = 0;
    for (uint32_t i = 0; i < entry_count_; ++i) {
        if (at + kEntryFixedSize > directory_size_) return false;
        const uint8_t* e = directory_.get() + at;
        uint64_t length = entry_length(e);
        if (at + length > directory_size_) return false;
        if (uint64_t(entry_local_offset(e)) + kLocalHeaderSize > directory_start_ - base_offset_) return false;
        at += length;
    }
    return true;
}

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
    return x && y && x->position() == y->position() && x->remaining() == y->remaining() ? 0 : 1;
}

// ---- file_in_zip ------------------------------------------------------------

struct file_in_zip::inflater {
    z_stream stream{};
    uint8_t input[kInputBufferSize];
    bool ready = false;
    ~inflater() {
        if (ready) inflateEnd(&stream);
    }
};

file_in_zip::file_in_zip(const zip_file& dir, uint32_t entry_position) : dir_(dir) {
    const uint8_t* e = dir.entry(entry_position);
    method_ = entry_method(e);
    expected_crc_ = entry_crc(e);
    header_position_ = dir.base_offset() + entry_local_offset(e);
    size_ = entry_size(e);
    data_end_ = dir.directory_start();
    if (method_ != 0 && method_ != 8) {
        fail(WZT_SITE(20), Common::kErrorNotSupported);
        return;
    }
    random_input_file* source = dir.source();
    uint8_t header[kLocalHeaderSize];
    source->seek_begin(header_position_);
    if (source->failed() || !cfg::read_exact(*source, header, sizeof header)) {
        source->take_error();
        fail(WZT_SITE(21), Common::kErrorReadFailed);
        return;
    }
    bool descriptor = (le16(header + 6) & 8) != 0;
    if (le32(header) != kLocalSignature || le16(header + 8) != method_ ||
        (!descriptor && (le32(header + 14) != expected_crc_ || le32(header + 18) != entry_compressed(e) ||
                         le32(header + 22) != entry_size(e)))) {
        fail(WZT_SITE(22), Common::kErrorCorrupted);
        return;
    }
    read_position_ = header_position_ + kLocalHeaderSize + le16(header + 26) + le16(header + 28);
    // The member's data must lie before the central directory.
    if (read_position_ + entry_compressed(e) > data_end_) {
        fail(WZT_SITE(23), Common::kErrorCorrupted);
        return;
    }
    if (method_ == 8) {
        inflater_.reset(new (std::nothrow) inflater);
        if (!inflater_ || inflateInit2(&inflater_->stream, -15) != Z_OK) {
            inflater_.reset();
            fail(WZT_SITE(24), Common::kErrorNoMemory);
            return;
        }
        inflater_->ready = true;
    }
    crc_ = 0;
    remaining_compressed_ = entry_compressed(e);
    remaining_uncompressed_ = entry_size(e);
}

file_in_zip::~file_in_zip() = default;

void file_in_zip::fail(uint32_t site1, uint32_t site2, uint32_t code) {
    set_error(cfg::file_error(site1, site2, code));
}

// Reads raw bytes at the member's own position; 0 and the error state on a
// failure of the shared source.
uint32_t file_in_zip::read_source(void* buffer, uint32_t length) {
    random_input_file* source = dir_.source();
    source->seek_begin(read_position_);
    uint32_t done = 0;
    if (!source->failed()) source->read(buffer, length, &done);
    if (source->failed()) {
        source->take_error();
        fail(WZT_SITE(25), Common::kErrorReadFailed);
        return 0;
    }
    read_position_ += done;
    return done;
}

void file_in_zip::read(void* buffer, uint32_t length, uint32_t* done) {
    *done = 0;
    if (length == 0 || failed()) return;
    if (remaining_uncompressed_ == 0) {
        if (crc_ != expected_crc_) fail(WZT_SITE(26), Common::kErrorCorrupted);
        return;
    }
    length = std::min(length, remaining_uncompressed_);
    uint32_t delivered = 0;
    if (method_ == 8) {
        z_stream& z = inflater_->stream;
        z.next_out = static_cast<Bytef*>(buffer);
        z.avail_out = length;
        while (z.avail_out > 0) {
            if (z.avail_in == 0 && remaining_compressed_ > 0) {
                uint32_t got = read_source(inflater_->input, std::min(remaining_compressed_, kInputBufferSize));
                if (failed()) return;
                remaining_compressed_ -= got;
                z.next_in = inflater_->input;
                z.avail_in = got;
            }
            if (inflate(&z, Z_SYNC_FLUSH) != Z_OK) break;
        }
        delivered = length - z.avail_out;
    } else {
        delivered = read_source(buffer, std::min(length, remaining_compressed_));
        if (failed()) return;
        remaining_compressed_ -= delivered;
    }
    remaining_uncompressed_ -= delivered;
    if (delivered > 0) crc_ = uint32_t(crc32(crc_, static_cast<const Bytef*>(buffer), delivered));
    *done = delivered;
    if (delivered == 0 && !failed()) fail(WZT_SITE(27), Common::kErrorCorrupted);
}
