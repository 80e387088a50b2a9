// The Windows boot configuration as one interface over its two forms: the
// NT loader's text file boot.ini and the boot manager's boot store.
//
// Getters write an out-parameter and answer whether the value exists;
// setters answer whether it was written.  An operation a form does not
// support answers false and leaves the out-parameter untouched.  Objects are
// made on the heap by the forms' factories and owned by the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace qzv {

// Partition numbering conventions a configuration's partition numbers follow.
enum numbering_convention : int {
    kNumberingNt3 = 1,     // loaders of version 3
    kNumberingNt4 = 2,     // loaders of versions 4 and 5; the boot store
    kNumberingOther = 3,
};

class nt_boot_entry {
public:
    virtual ~nt_boot_entry() = default;
    virtual std::u16string GetDescription() const = 0;
    virtual bool GetOsBiosDisk(uint32_t& out) const = 0;
    virtual bool SetOsBiosDisk(uint32_t value) = 0;
    virtual bool GetLoaderBiosDisk(uint32_t& out) const = 0;
    virtual bool SetLoaderBiosDisk(uint32_t value) = 0;
    virtual bool GetOsDiskSignature(uint32_t& out) const = 0;
    virtual bool SetOsDiskSignature(uint32_t value) = 0;
    virtual bool GetLoaderDiskSignature(uint32_t& out) const = 0;
    virtual bool SetLoaderDiskSignature(uint32_t value) = 0;
    // Starts in 512-byte sectors from the start of the disk.
    virtual bool GetOsPartitionStart(uint64_t& out) const = 0;
    virtual bool SetOsPartitionStart(uint64_t value) = 0;
    virtual bool GetLoaderPartitionStart(uint64_t& out) const = 0;
    virtual bool SetLoaderPartitionStart(uint64_t value) = 0;
    virtual bool GetOsPartitionNumber(uint32_t& out) const = 0;
    virtual bool SetOsPartitionNumber(uint32_t value) = 0;
    virtual bool GetLoaderPartitionNumber(uint32_t& out) const = 0;
    virtual bool SetLoaderPartitionNumber(uint32_t value) = 0;
    // Where the entry boots from, as 8-bit text.
    virtual std::string GetLoaderPath() const = 0;
    // The system folder below the OS device's root, without a leading backslash.
    virtual std::u16string GetSystemRoot() const = 0;
    // The boot-sector file a drive-path entry chains to; empty otherwise.
    virtual std::u16string GetBootSectorFile() const = 0;
    virtual bool IsNtLoaderEntry() const = 0;
    virtual bool IsLegacyLoaderEntry() const = 0;
    virtual bool IsDosPathEntry() const = 0;
};

class nt_boot_iterator {
public:
    virtual ~nt_boot_iterator() = default;
    // Does nothing: an iterator starts on the first entry.
    virtual void Reset() = 0;
    virtual void Next() = 0;
    virtual bool IsValid() const = 0;
    // A new entry for the current position; null when not valid.
    virtual std::unique_ptr<nt_boot_entry> GetEntry() = 0;
};

class nt_boot_parser {
public:
    virtual ~nt_boot_parser() = default;
    virtual std::unique_ptr<nt_boot_entry> GetDefaultEntry() = 0;
    virtual bool SetDefaultEntry(const nt_boot_entry& entry) = 0;
    // Saves the current default where RestoreDefaultEntry finds it first.
    virtual bool SetDefaultEntrySaved(const nt_boot_entry& entry) = 0;
    virtual bool SetBootOnceEntry(const nt_boot_entry& entry) = 0;
    virtual bool RestoreDefaultEntry() = 0;
    virtual bool SetTimeout(uint32_t seconds) = 0;
    virtual bool SetTimeoutSaved(uint32_t seconds) = 0;
    virtual bool RestoreTimeout() = 0;
    virtual std::unique_ptr<nt_boot_iterator> CreateIterator() = 0;
    virtual int GetNumberingConvention() = 0;
    // Writes what the edits left pending (a store kept in a hive file);
    // the first error of the edits' writes.  Stores that write each edit at
    // once have nothing pending.
    virtual Common::Error Commit() { return Common::Error(); }
};

}  // namespace qzv
