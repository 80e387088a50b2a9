// A read-only file over the C runtime, for loose files read at start-up
// before anything else of the file library is needed.
#pragma once

#include <cstdio>
#include <string>

#include "file/file_object.h"

class std_file : public i_file {
public:
    // Opens `path` for reading; null when it cannot be opened.
    static std_file* open(const std::u16string& path);
    ~std_file() override;
    void read(void* buffer, uint32_t length, uint32_t* done) override;

private:
    explicit std_file(std::FILE* f) : file_(f) {}
    std::FILE* file_;
};

// The folder that holds the running program, with a trailing separator.
std::u16string program_folder();
