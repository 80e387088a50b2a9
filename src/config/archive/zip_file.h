// A ZIP archive held in a random-access file, read as a flat, read-only
// directory.  Members are found by name or by iteration and read as
// sequential streams that inflate on the fly and check their CRC-32 after the
// last byte.  The archive may be appended to another file: its start is found
// from the end record.
//
// Nothing here throws: failures are the objects' last errors with null or 0
// results.  The archive's source file is shared by all its members and
// positioned before each raw read, so one archive belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/layout.h"
#include "config/archive/file_streams.h"
#include "config/archive/zip_layout.h"
#include "file/file_object.h"

class zip_file;
class file_in_zip;

// One member being read.
class file_in_zip final : public sized_input_file {
public:
    file_in_zip(const zip_file& dir, uint32_t entry_position);
    ~file_in_zip() override;
    file_in_zip(const file_in_zip&) = delete;
    file_in_zip& operator=(const file_in_zip&) = delete;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    // Not supported: members are read once from the start.
    uint64_t rewind() override {
        not_supported();
        return 0;
    }
    uint64_t size() override { return size_; }

private:
    void fail(uint32_t site1, uint32_t site2, uint32_t code);
    uint32_t read_source(void* buffer, uint32_t length);

    const zip_file& dir_;
    struct inflater;
    std::unique_ptr<inflater> inflater_;
    uint16_t method_ = 0;
    uint32_t expected_crc_ = 0;
    uint64_t header_position_ = 0;
    uint64_t read_position_ = 0;
    uint64_t data_end_ = 0;
    uint32_t crc_ = 0;
    uint32_t remaining_compressed_ = 0;
    uint32_t remaining_uncompressed_ = 0;
    uint64_t size_ = 0;
};

// Where an iterator stood: the entry's place in the central directory and
// the number of entries from it to the end.  Valid only while the directory
// that produced it lives.
class zip_identifier : public file_identifier {
public:
    zip_identifier(uint32_t position, uint32_t remaining) : position_(position), remaining_(remaining) {}
    zip_identifier* clone() const override { return new zip_identifier(*this); }
    uint32_t position() const { return position_; }
    uint32_t remaining() const { return remaining_; }

private:
    uint32_t position_;
    uint32_t remaining_;
};

class zip_iterator : public i_dir::iterator {
public:
    zip_iterator(const zip_file& dir, uint32_t position, uint32_t remaining);

    // Moves to the next entry; at the last one records "The end of the file
    // has been reached." and stays.  A failed iterator does nothing.
    void next() override;
    // A new identifier of the current entry (null when out of memory).
    zip_identifier* identifier() override;
    // The current entry's name (bytes widened one to one); null once failed.
    const char16_t* name() override { return failed() ? nullptr : name_.c_str(); }
    // The uncompressed and the compressed size of the entry.
    uint64_t size() override;
    uint64_t allocated_size() override;
    uint32_t kind() override { return kKindFile; }

    uint32_t position() const { return position_; }
    uint32_t remaining() const { return remaining_; }

private:
    void load_name();
    const zip_file& dir_;
    uint32_t position_;
    uint32_t remaining_;
    std::u16string name_;
};

class zip_file : public si_dir {
public:
    // Reads the end record and the central directory of `source`, which must
    // outlive the directory.  A file that is not a valid archive gives a
    // directory in the error state from which nothing can be opened.
    explicit zip_file(random_input_file* source);
    zip_file(const zip_file& other);
    zip_file& operator=(const zip_file&) = delete;
    ~zip_file() override;

    // Members open as sequential streams; `share` has no meaning here.
    file_in_zip* open_file(const file_identifier* id, bool share) override;
    file_in_zip* open_file(iterator* at, bool share) override;
    file_in_zip* open_file(const char16_t* name, bool share) override;
    // Directories inside the archive are not navigated: not supported.
    zip_file* open_dir(const file_identifier* id) override;
    zip_file* open_dir(iterator* at) override;
    // Only "." is accepted: a copy of this directory.
    zip_file* open_dir(const char16_t* name) override;
    // The directory that holds `path`: a copy of this one (the path is not
    // examined).
    zip_file* open_parent_dir(const char16_t** path) override;
    zip_iterator* iterate_identifier(const file_identifier* id) override;
    // The entry whose name matches (ASCII letters folded, '\' as '/'); null
    // when there is none.
    zip_iterator* iterate_name(const char16_t* name) override;
    zip_iterator* iterate_all() override;
    // Not supported.
    zip_iterator* iterate_self() override;
    // 0 when `other` is this very object, else 2.
    int relation(i_dir* other) override { return other == this ? 0 : 2; }
    // 0 when both identify the same entry, else 1.
    int compare_names(const file_identifier* a, const file_identifier* b) override;
    // Where the archive starts inside its file.
    uint64_t base_offset() const { return base_offset_; }
    uint32_t entry_count() const { return entry_count_; }

    // Name forms for callers holding std::u16string.
    file_in_zip* open_file(const std::u16string& name) { return open_file(name.c_str(), false); }
    zip_iterator* find(const std::u16string& name) { return iterate_name(name.c_str()); }

    // The central directory's bytes (empty when it was not read), and the
    // entry at `position` in it, for the iterators and members (positions
    // have been checked when the directory was read).
    Common::Layout::ByteView directory() const;
    Zip::DirectoryEntry entry(uint32_t position) const;
    random_input_file* source() const { return source_; }
    uint64_t directory_start() const { return directory_start_; }

private:
    bool find_end_record(uint64_t* position);
    void read_directory();
    bool directory_is_sound() const;
    void out_of_memory();
    void not_supported_now();
    file_in_zip* open_entry(uint32_t position);
    zip_file* copy();

    random_input_file* source_;
    uint64_t base_offset_ = 0;
    uint64_t directory_start_ = 0;   // absolute position of the central directory
    uint32_t entry_count_ = 0;
    uint32_t directory_size_ = 0;
    std::unique_ptr<uint8_t[]> directory_;
};

// Name matching of archive members: ASCII letters compare without case and
// '\\' equals '/'.
bool zip_names_match(const std::u16string& asked, const std::u16string& stored);
