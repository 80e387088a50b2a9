// The NT loader's boot.ini as a Windows boot configuration: its entries in
// section "operating systems", the default entry and the time-out in
// section "boot loader", and their saved copies "corvanedefault" and
// "corvanetimeout".  Every edit is written back to the file at once.
#pragma once

#include <memory>
#include <string>

#include "os_inspection/nt_boot.h"

class rio_dir;

namespace qzv {

// Where the parser's text comes from and goes back to.
class bootini_store {
public:
    virtual ~bootini_store() = default;
    // The whole text; false when it cannot be read.
    virtual bool Read(std::string& text) = 0;
    // Replaces the whole file by `text`; true when it was written.
    virtual bool Write(const std::string& text) = 0;
    // The loader file "ntldr" beside boot.ini, for its version.
    virtual bool ReadLoader(std::string& bytes) = 0;
};

// boot.ini in the root folder of a mounted partition: the folder is reopened
// for the store's lifetime; writing clears the file's attributes for the
// write and sets them back afterwards, also when the write fails.  Null when
// the folder is null or boot.ini does not open for reading in it.
std::unique_ptr<bootini_store> make_folder_bootini_store(rio_dir* root);

// The parser over a partition's root folder; null as for the store.  A file
// that cannot be read (or is larger than 1,000,000 bytes) gives a parser
// without entries.
std::unique_ptr<nt_boot_parser> create_bootini_parser(rio_dir* root);
// The parser over any store (null store: null).
std::unique_ptr<nt_boot_parser> create_bootini_parser(std::unique_ptr<bootini_store> store);

}  // namespace qzv
