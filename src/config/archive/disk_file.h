// Files of the running system for the archive layer: a positioned reader and
// a writer over the C runtime, and the few system calls the resource archive
// needs (program path, temporary folder, file deletion).
#pragma once

#include <cstdio>
#include <string>

#include "config/archive/file_streams.h"

class disk_input_file final : public random_input_file {
public:
    // Opens an existing file for reading; null when it cannot be opened.
    static disk_input_file* open(const std::u16string& path);
    ~disk_input_file() override;
    disk_input_file(const disk_input_file&) = delete;
    disk_input_file& operator=(const disk_input_file&) = delete;

    void read(void* buffer, uint32_t length, uint32_t* done) override;
    uint64_t rewind() override { return seek_begin(0); }
    uint64_t size() override;
    uint64_t seek_begin(uint64_t offset) override;
    uint64_t seek_current(int64_t delta) override;
    uint64_t seek_end(int64_t delta) override;

private:
    explicit disk_input_file(std::FILE* f) : file_(f) {}
    uint64_t seek(int64_t offset, int whence);
    std::FILE* file_;
};

class disk_output_file final : public output_file {
public:
    // Creates the file, emptying one that exists; null when it cannot.
    static disk_output_file* create(const std::u16string& path);
    ~disk_output_file() override;
    disk_output_file(const disk_output_file&) = delete;
    disk_output_file& operator=(const disk_output_file&) = delete;

    void write(const void* buffer, uint32_t length, uint32_t* done) override;
    void flush() override;
    // Flushes and closes; false when anything written did not reach the file.
    bool close();

private:
    explicit disk_output_file(std::FILE* f) : file_(f) {}
    std::FILE* file_;
};

namespace cfg {

// The full path of the running program; empty when it cannot be read.
std::u16string module_file_name();
// The temporary folder as the system gives it (with its trailing separator);
// empty when it cannot be read.
std::u16string temp_folder();
// Deletes a file; true when it is gone.
bool delete_file(const std::u16string& path);
// The separator of paths on this system.
constexpr char16_t kPathSeparator =
#ifdef _WIN32
    u'\\';
#else
    u'/';
#endif

}  // namespace cfg
