// A directory of the host system for the hive tests: opens the files of one
// folder as posix files, optionally wrapped so that the n-th change (write,
// flush or size change) fails.
#pragma once

#include <memory>
#include <string>

#include "common/text.h"
#include "file/file_object.h"
#include "file/posix_file.h"

namespace Testing {

// Counts the changes made to the file and fails the one numbered `fail_at`
// (1-based; 0 never fails) and, once failed, every later change.
struct change_counter {
    // Includes the changes that were made to fail, since counting comes before the test.
    int changes = 0;
    int fail_at = 0;
    bool failing = false;
    // Must be called once per change, as the call itself counts. With fail_at 3, the first two
    // calls give false and the third and all later ones true.
    bool next_fails() {
        ++changes;
        if (fail_at && changes >= fail_at) failing = true;
        return failing;
    }
};

// Wraps a posix file, which it owns, and counts changes in a counter it only borrows. The counter
// has to outlive the file, and several files may share one. With a null counter, calls pass
// straight through. Errors of the inner file are carried over to this object, where the caller
// looks for them.
class counted_file : public rio_file {
public:
    counted_file(posix_file* inner, change_counter* counter) : inner_(inner), counter_(counter) {}

    void read(void* buffer, uint32_t length, uint32_t* done) override {
        inner_->read(buffer, length, done);
        pass_error();
    }
    void write(const void* buffer, uint32_t length, uint32_t* done) override {
        *done = 0;
        // After a recorded error the change is neither counted nor passed on.
        if (failed()) return;
        // The simulated failure comes before the inner call, so none of the failed write reaches
        // the disk and the count stays 0.
        if (counter_ && counter_->next_fails()) {
            record(Common::kErrorWriteFailed);
            return;
        }
        inner_->write(buffer, length, done);
        pass_error();
    }
    void flush() override {
        if (failed()) return;
        // A flush counts as a change too, so a test can let the data be written and fail only the
        // step that makes it durable.
        if (counter_ && counter_->next_fails()) {
            record(Common::kErrorWriteFailed);
            return;
        }
        inner_->flush();
        pass_error();
    }
    uint64_t seek_begin(uint64_t offset) override { return pass(inner_->seek_begin(offset)); }
    uint64_t seek_current(int64_t delta) override { return pass(inner_->seek_current(delta)); }
    uint64_t seek_end(int64_t delta) override { return pass(inner_->seek_end(delta)); }
    void set_end(uint64_t size) override {
        if (failed()) return;
        if (counter_ && counter_->next_fails()) {
            record(Common::kErrorWriteFailed);
            return;
        }
        inner_->set_end(size);
        pass_error();
    }

private:
    // The inner seek has already run when this is called, as its result is the argument. A file
    // with an earlier error answers 0 whatever the seek gave.
    uint64_t pass(uint64_t value) {
        if (failed()) return 0;
        pass_error();
        return value;
    }
    void pass_error() {
        if (inner_->failed()) set_error(inner_->take_error());
    }
    std::unique_ptr<posix_file> inner_;
    change_counter* counter_;
};

// Opens files by name in one folder. The calls that only a fuller directory needs record an error
// and give null or do nothing, so a test that reaches one by surprise fails visibly.
class host_dir : public rio_dir {
public:
    using rio_dir::open_dir;
    using rio_dir::open_file;
    using rio_dir::open_file_for_write;

    explicit host_dir(std::string folder, change_counter* counter = nullptr)
        : folder_(std::move(folder)), counter_(counter) {}

    rio_file* open_file_for_update(const char16_t* name, bool) override {
        return open(name, posix_file::kUpdate);
    }
    i_file* open_file(const char16_t* name, bool) override { return open(name, posix_file::kRead); }
    rio_dir* open_dir(const char16_t* name) override {
        // The only directory that can be opened is the folder itself, as a new object with the
        // same counter.
        if (std::u16string(name) != u".") return nope<rio_dir>();
        // A success removes the error of an earlier call, so the caller doesn't take it for the
        // result of this one.
        clear_error();
        return new host_dir(folder_, counter_);
    }

    i_file* open_file(const file_identifier*, bool) override { return nope<i_file>(); }
    i_file* open_file(iterator*, bool) override { return nope<i_file>(); }
    i_dir* open_dir(const file_identifier*) override { return nope<i_dir>(); }
    i_dir* open_dir(iterator*) override { return nope<i_dir>(); }
    rio_dir* open_parent_dir(const char16_t**) override { return nope<rio_dir>(); }
    iterator* iterate_identifier(const file_identifier*) override { return nope<iterator>(); }
    iterator* iterate_name(const char16_t*) override { return nope<iterator>(); }
    iterator* iterate_all() override { return nope<iterator>(); }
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
    rio_file* create_file(const char16_t*, bool, security_source*) override { return nope<rio_file>(); }

private:
    // Joins the folder and the name, converted to UTF-8, and wraps the opened file so that its
    // changes are counted.
    rio_file* open(const char16_t* name, posix_file::open_mode mode) {
        Common::Error error;
        posix_file* file = posix_file::open(folder_ + "/" + Common::Utf16ToUtf8(name), mode, &error);
        if (!file) {
            // If the failed open gave no reason, a general one is recorded, so a null result comes
            // with an error.
            set_error(error.IsEmpty() ? Common::Error(1, 1, Common::kErrorOpenFailed) : error);
            return nullptr;
        }
        clear_error();
        return new counted_file(file, counter_);
    }
    // Shared answer of the unsupported calls: the error is recorded and a null of the wanted type
    // returned.
    template <typename T>
    T* nope() {
        unsupported();
        return nullptr;
    }
    std::string folder_;
    // Borrowed, and may be null; it is handed on to the files and directories opened from here.
    change_counter* counter_;
};

}  // namespace Testing
