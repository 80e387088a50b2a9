// One partition's file system, mounted on first use, and the small path
// vocabulary the mover list and the movers speak: paths are relative to the
// root, components joined by the root's separator, the empty path is the
// root.  Every object handed out belongs to the caller; none means the root
// or a directory on the way is missing or in error.  Nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/file_object.h"

// <windows.h> keeps a 16-bit leftover macro of this name; every file that
// calls the mounter's operation undoes it after its includes too.
#ifdef GetFreeSpace
#undef GetFreeSpace
#endif

namespace parter_operation {

// The command interface's file-system opener of an engine partition, low
// half of the id (partition_root.cpp): the mounter's default.
rio_dir* OpenPartitionRoot(uint64_t partitionId);

class Mounter {
public:
    // Longer paths are refused (none), as the system refuses them.
    static constexpr size_t kMaxPathUnits = 32767;

    explicit Mounter(uint64_t partitionId = 0) : partitionId_(partitionId) {}
    virtual ~Mounter();
    Mounter(const Mounter&) = delete;
    Mounter& operator=(const Mounter&) = delete;

    // Changes the id only: a mounted root stays until Umount.
    virtual void SetPartition(uint64_t partitionId);
    // Whether the root is served by one of the program's own drivers.
    virtual bool IsOurDriver();
    virtual bool Exists(const std::u16string& directory, const std::u16string& name);
    virtual bool Exists(const std::u16string& path);
    // The entry found by name (an iteration of the directory for an empty
    // name).
    virtual std::unique_ptr<i_dir::iterator> Open(const std::u16string& directory, const std::u16string& name);
    virtual std::unique_ptr<i_dir::iterator> Open(const std::u16string& path);
    virtual std::u16string FullPath(const std::u16string& path);
    // The entry's type code, 137 when it does not exist.
    virtual uint32_t Kind(const std::u16string& directory, const std::u16string& name);
    virtual uint32_t Kind(const std::u16string& path);
    // Creates what is missing along the path; the last directory. Does not
    // mount.
    virtual std::unique_ptr<rio_dir> MakeDirs(const std::u16string& path);
    virtual std::unique_ptr<rio_dir> OpenDir(const std::u16string& directory, const std::u16string& name);
    virtual std::unique_ptr<rio_dir> OpenDir(const std::u16string& path);
    // An existing file for reading and writing.
    virtual std::unique_ptr<rio_file> OpenFile(const std::u16string& directory, const std::u16string& name);
    virtual std::unique_ptr<rio_file> OpenFile(const std::u16string& path);
    // Bytes available to the caller.
    virtual uint64_t GetFreeSpace();
    virtual void Umount();

    void Mount();
    bool Mounted() const { return root_ != nullptr; }
    // '\' when the partition cannot be mounted.
    char16_t GetSeparator();
    void AppendSeparator(std::u16string& path);
    void SplitPath(const std::u16string& path, std::u16string& directory, std::u16string& name);

    // The opener of a partition's root (replaceable for tests); by default
    // the command interface's file-system opener, low half of the id.
    using RootOpener = rio_dir* (*)(uint64_t partitionId);
    static void SetRootOpener(RootOpener opener);

private:
    uint64_t partitionId_;
    std::unique_ptr<rio_dir> root_;
};

}  // namespace parter_operation
