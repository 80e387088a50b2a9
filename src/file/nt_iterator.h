// The iterators of the NT directory: the find iterator over
// FindFirstFileW / FindNextFileW with the NT extras, and the single-entry
// iterators for a network share, a volume addressed by its volume name and
// the root of all drives.
#pragma once

#include <windows.h>

#include <string>

#include "file/nt_dir.h"

// The "GRSQ" request of a find iterator: the entry's serialised security
// blocks (see file_security_blocks), in a new buffer that the caller frees
// with delete[].
struct security_blocks_request {
    uint32_t tag;    // kControlSecurityBlocks
    uint8_t* block;  // out
    uint32_t size;   // out, bytes
};

class winnt_dir::iterator : public win32_dir::iterator {
public:
    // Opens the search on `pattern` (a long path, with or without "*");
    // `dir` is asked whether it admits the pattern.  The outcome is the
    // iterator's last error.
    iterator(winnt_dir& dir, const std::u16string& pattern);

    void next() override;
    file_identifier* identifier() override;
    uint64_t allocated_size() override;
    uint32_t kind() override;
    const char16_t* owner() override;
    uint32_t link_count() override;
    uint64_t file_index() override;
    const char16_t* link_target() override;
    void control(void* request) override;

    // The long path of the current entry.
    std::u16string entry_path() const;

private:
    void load_file_information();

    std::u16string prefix_;         // the pattern up to its last backslash
    std::u16string owner_;          // caches of the current entry
    std::u16string link_target_;
    uint32_t link_count_ = 1;
    uint64_t file_index_ = 0;
    bool information_loaded_ = false;
};

// A network share as one entry (kind 142); `next` is not supported.
class winnt_dir::share_iterator : public i_dir::iterator {
public:
    explicit share_iterator(const std::u16string& share_path);

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override;
    uint64_t size() override { return 0; }
    uint32_t kind() override { return kKindNetworkShare; }
    uint32_t entry_class() override { return 2; }

private:
    std::u16string name_;
};

// A volume addressed by its volume name (\\?\Volume{GUID}\) as one entry.
class winnt_dir::volume_self_iterator : public i_dir::iterator {
public:
    volume_self_iterator(std::u16string name, uint32_t kind)
        : name_(std::move(name)), kind_(kind) {}

    void next() override;
    file_identifier* identifier() override;
    const char16_t* name() override { return failed() ? nullptr : name_.c_str(); }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return failed() ? 0 : kind_; }
    uint32_t entry_class() override { return 2; }

private:
    std::u16string name_;
    uint32_t kind_;
};

// The root of all drives as one entry: empty name, no identifier, kind 138.
class winnt_dir::root_iterator : public i_dir::iterator {
public:
    void next() override;
    file_identifier* identifier() override { return nullptr; }
    const char16_t* name() override { return failed() ? nullptr : u""; }
    uint64_t size() override { return 0; }
    uint32_t kind() override { return failed() ? 0u : uint32_t(kKindAllDrives); }
};
