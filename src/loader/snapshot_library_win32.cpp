/*
 * Connects the SnapshotLibrary interface to the functions of the snapshot DLL. Each method passes
 * its arguments straight through and returns the DLL's status unchanged; the unmovable-file code
 * treats zero as success and turns other values into errors. The adapter holds no state of its
 * own, as the DLL tracks open files by handle.
 */
#include "loader/snapshot_library.h"

#include "engine/windows/frzcore_api.h"

namespace LoaderActivator {

namespace {

// The calls go to the delay-loaded library; the program loads it before the
// engine starts.
class FrzcoreSnapshotLibrary : public SnapshotLibrary {
public:
    uint32_t Create(const std::u16string& path, uint32_t mode, uint32_t* handle) override {
        return sbCreateUnmovableFile(path.c_str(), mode, handle);
    }
    uint32_t Read(uint32_t handle, uint64_t position, uint32_t count, void* buffer, uint32_t* done) override {
        return sbReadUnmovableFile(handle, position, count, buffer, done);
    }
    uint32_t Write(uint32_t handle, uint64_t position, uint32_t count, const void* buffer, uint32_t* done) override {
        return sbWriteUnmovableFile(handle, position, count, buffer, done);
    }
    uint32_t Flush(uint32_t handle) override { return sbFlushUnmovableFile(handle); }
    uint32_t SetSize(uint32_t handle, uint64_t size) override { return sbSetSizeUnmovableFile(handle, size); }
    uint32_t GetSector(uint32_t handle, uint64_t position, uint64_t* sector) override {
        return sbGetSectorUnmovableFile(handle, position, sector);
    }
    uint32_t Close(uint32_t handle) override { return sbCloseUnmovableFile(handle); }
    uint32_t Delete(const std::u16string& path) override { return sbDeleteUnmovableFile(path.c_str()); }
};

}  // namespace

// The object is built on the first call and shared by all callers, who must not delete it.
SnapshotLibrary* SystemSnapshotLibrary() {
    static FrzcoreSnapshotLibrary library;
    return &library;
}

}  // namespace LoaderActivator
