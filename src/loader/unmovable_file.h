// Files that the snapshot library keeps at fixed sectors ("unmovable
// files"): the file object over the library's handle, creation and deletion
// by folder and name.  The library itself sits behind SnapshotLibrary: the
// program's delay-loaded DLL on Windows, a stand-in in tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file_object.h"
#include "loader/activation_context.h"

namespace LoaderActivator {

// The library's eight unmovable-file calls; each returns an NT status, 0
// on success.
class SnapshotLibrary {
public:
    virtual ~SnapshotLibrary();
    virtual uint32_t Create(const std::u16string& path, uint32_t mode, uint32_t* handle) = 0;
    virtual uint32_t Read(uint32_t handle, uint64_t position, uint32_t count, void* buffer, uint32_t* done) = 0;
    virtual uint32_t Write(uint32_t handle, uint64_t position, uint32_t count, const void* buffer,
                           uint32_t* done) = 0;
    virtual uint32_t Flush(uint32_t handle) = 0;
    virtual uint32_t SetSize(uint32_t handle, uint64_t size) = 0;
    // The sector of a byte, counted from the file system's data area.
    virtual uint32_t GetSector(uint32_t handle, uint64_t position, uint64_t* sector) = 0;
    virtual uint32_t Close(uint32_t handle) = 0;
    virtual uint32_t Delete(const std::u16string& path) = 0;
};

// The full path of `name` in `dir`: the folder that holds its last
// component, a "\" unless that folder's path is empty or ends with a
// separator, the last component.  Empty when the folder does not open.
std::u16string UnmovableFilePath(i_dir& dir, const std::u16string& name);

Common::Error CreateUnmovableFile(SnapshotLibrary& library, i_dir& dir, const std::u16string& name,
                                  std::shared_ptr<rio_file>& file);
Common::Error DeleteUnmovableFile(SnapshotLibrary& library, i_dir& dir, const std::u16string& name);

// The recovery launcher's image on the running Windows, removed by its full
// path as the deactivation does it: the file's attributes cleared and the
// file deleted through `folder` (the process's current directory, which
// opens full paths), then deleted as an unmovable file through the library
// (none: that part is left out).  Failures are logged and dropped: the
// clean-up goes on with the next entry.
void DeleteRunningWindowsFile(rio_dir& folder, SnapshotLibrary* library, const std::u16string& path);

// The activation's seam answered by the library.
class SnapshotUnmovableFiles : public UnmovableFiles {
public:
    explicit SnapshotUnmovableFiles(SnapshotLibrary& library) : library_(library) {}
    Common::Error Create(rio_dir& dir, const std::u16string& name, std::shared_ptr<rio_file>& file) override {
        return CreateUnmovableFile(library_, dir, name, file);
    }
    Common::Error Delete(rio_dir& dir, const std::u16string& name) override {
        return DeleteUnmovableFile(library_, dir, name);
    }

private:
    SnapshotLibrary& library_;
};

}  // namespace LoaderActivator
