// Small doubles of the file interfaces for the tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "file/file_object.h"

namespace Testing {

// A random-access file in memory; `fail_next` makes the next transfer or
// seek record the given code.
class memory_file : public rio_file {
public:
    std::vector<uint8_t> bytes;
    uint64_t position = 0;
    // Fires once: `failing` clears it while recording the code. An object that has already failed
    // does not use it up.
    uint32_t fail_next = 0;
    int calls = 0;

    void read(void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed() || failing()) return;
        ++calls;
        // A position past the end gives 0 instead of a wrapped difference, and the end of the data
        // shows as `*done` 0 with no error.
        uint64_t n = position < bytes.size() ? std::min<uint64_t>(length, bytes.size() - position) : 0;
        if (n) std::memcpy(buffer, bytes.data() + position, size_t(n));
        position += n;
        *done = uint32_t(n);
    }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        if (failed() || failing()) return;
        ++calls;
        // Only grows, so a write inside the data keeps the tail. After a seek past the end the gap
        // becomes zeros: with 3 bytes held, 2 bytes written at position 5 give size 7, with zeros
        // at 3 and 4.
        if (bytes.size() < position + length) bytes.resize(size_t(position + length));
        std::memcpy(bytes.data() + position, buffer, length);
        position += length;
        *done = length;
    }
    uint64_t seek_begin(uint64_t offset) override { return move_to(int64_t(offset)); }
    uint64_t seek_current(int64_t delta) override { return move_to(int64_t(position) + delta); }
    uint64_t seek_end(int64_t delta) override { return move_to(int64_t(bytes.size()) + delta); }
    // Seeks first, so the position ends up at the new size, and a pending `fail_next` stops the
    // call before the resize. The data can shrink or grow; growth adds zeros.
    void set_end(uint64_t size) override {
        if (failed()) return;
        seek_begin(size);
        if (failed()) return;
        bytes.resize(size_t(size));
    }

private:
    bool failing() {
        if (!fail_next) return false;
        record(fail_next);
        fail_next = 0;
        return true;
    }
    // The three seeks end here. A target before the start records an error and leaves the position
    // alone; one past the end is accepted. The 0 returned on failure is also a valid position, so
    // only the error state tells them apart.
    uint64_t move_to(int64_t at) {
        if (failed() || failing()) return 0;
        ++calls;
        if (at < 0) {
            record(Common::kErrorSeekFailed);
            return 0;
        }
        position = uint64_t(at);
        return position;
    }
};

// An iterator over a fixed list of names.
class list_iterator : public i_dir::iterator {
public:
    explicit list_iterator(std::vector<std::u16string> names) : names_(std::move(names)) {
        // An empty list is in the same state as one read past its last name, and the accessors
        // then answer null or 0.
        if (names_.empty()) record(Common::kErrorEndOfFile);
    }
    void next() override {
        if (failed()) return;
        if (++at_ >= names_.size()) record(Common::kErrorEndOfFile);
    }
    file_identifier* identifier() override {
        return failed() ? nullptr : new the_identifier(names_[at_].c_str());
    }
    const char16_t* name() override { return failed() ? nullptr : names_[at_].c_str(); }
    uint64_t size() override { return failed() ? 0 : 7; }
    uint32_t kind() override { return failed() ? 0u : uint32_t(kKindFile); }

private:
    std::vector<std::u16string> names_;
    size_t at_ = 0;
};

// A Windows-style directory that answers nothing of its own but the paths;
// opening a sub-directory gives another one with the full path.
class path_dir : public windows_dir {
public:
    using windows_dir::open_dir;
    using windows_dir::open_file_for_write;
    explicit path_dir(std::u16string path) : windows_dir(std::move(path)) {}

    std::vector<std::u16string> entries;

    i_file* open_file(const file_identifier*, bool) override { return nope<i_file>(); }
    i_file* open_file(iterator*, bool) override { return nope<i_file>(); }
    i_file* open_file(const char16_t*, bool) override { return nope<i_file>(); }
    i_dir* open_dir(iterator*) override { return nope<i_dir>(); }
    // `make_path` builds the full path from the name; nothing here checks that such a directory
    // exists. The new object starts with its own empty `entries`.
    rio_dir* open_dir(const char16_t* name) override {
        std::u16string full;
        if (!make_path(full, name, false)) {
            record(Common::kErrorOpenFailed);
            return nullptr;
        }
        clear_error();
        return new path_dir(full);
    }
    iterator* iterate_identifier(const file_identifier*) override { return nope<iterator>(); }
    iterator* iterate_name(const char16_t*) override { return nope<iterator>(); }
    // Each call hands out a new iterator over a copy of `entries`, so later changes to the list do
    // not reach it.
    iterator* iterate_all() override { return new list_iterator(entries); }
    iterator* iterate_self() override { return nope<iterator>(); }
    int relation(i_dir*) override { return 2; }
    int compare_names(const file_identifier*, const file_identifier*) override { return 0; }
    o_file* open_file_for_write(const char16_t*, bool) override { return nope<o_file>(); }
    void delete_file(const char16_t*) override { unsupported(); }
    void move(const char16_t*, const char16_t*) override { unsupported(); }
    void create_dir(const char16_t*, security_source*) override { unsupported(); }
    void remove_dir(const char16_t*) override { unsupported(); }
    ro_file* open_file_for_write(const file_identifier*, bool) override { return nope<ro_file>(); }
    ro_file* open_file_for_write(iterator*, bool) override { return nope<ro_file>(); }
    rio_file* open_file_for_update(const file_identifier*, bool) override { return nope<rio_file>(); }
    rio_file* open_file_for_update(iterator*, bool) override { return nope<rio_file>(); }
    rio_file* open_file_for_update(const char16_t*, bool) override { return nope<rio_file>(); }
    rio_file* create_file(const char16_t*, bool, security_source*) override { return nope<rio_file>(); }

private:
    // One body serves the different pointer types: it calls `unsupported()` and gives a null
    // pointer of the type asked for, so a caller must check the result.
    template <typename T>
    T* nope() {
        unsupported();
        return nullptr;
    }
};

}  // namespace Testing
