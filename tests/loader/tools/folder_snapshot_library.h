// A stand-in for the snapshot library's unmovable files natively: files in
// the mounted volume's folders (the program's own driver keeps them where
// they are while nothing else writes), sectors from the driver's "GSEC"
// answer, turned to count from the data area as the library's do.  Single
// statuses can be made to fail.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "loader/unmovable_file.h"

namespace LoaderTest {

class FolderSnapshotLibrary : public LoaderActivator::SnapshotLibrary {
public:
    static constexpr uint32_t kStatusNotFound = 0xC0000034;   // STATUS_OBJECT_NAME_NOT_FOUND
    static constexpr uint32_t kStatusIoError = 0xC0000185;    // STATUS_IO_DEVICE_ERROR

    // `root` is the volume's root, `data_area` its first data sector
    // (relative to the partition).
    FolderSnapshotLibrary(std::shared_ptr<rio_dir> root, uint64_t data_area) : root_(std::move(root)), data_area_(data_area) {}

    uint32_t Create(const std::u16string& path, uint32_t, uint32_t* handle) override {
        if (fail_create) return kStatusIoError;
        std::unique_ptr<rio_dir> folder;
        const char16_t* last = Parent(path, folder);
        if (!folder) return kStatusNotFound;
        std::shared_ptr<rio_file> file(folder->create_file(last, false, nullptr));
        if (!file) {
            Common::DropError(folder->take_error());   // the status says it
            return kStatusIoError;
        }
        *handle = next_++;
        files_[*handle] = file;
        return 0;
    }
    uint32_t Read(uint32_t handle, uint64_t position, uint32_t count, void* buffer, uint32_t* done) override {
        rio_file* file = Find(handle);
        if (!file) return kStatusNotFound;
        file->seek_begin(position);
        file->read(buffer, count, done);
        return Status(*file);
    }
    uint32_t Write(uint32_t handle, uint64_t position, uint32_t count, const void* buffer, uint32_t* done) override {
        rio_file* file = Find(handle);
        if (!file) return kStatusNotFound;
        file->seek_begin(position);
        file->write(buffer, count, done);
        return Status(*file);
    }
    uint32_t Flush(uint32_t handle) override {
        rio_file* file = Find(handle);
        if (!file) return kStatusNotFound;
        file->flush();
        return Status(*file);
    }
    uint32_t SetSize(uint32_t handle, uint64_t size) override {
        rio_file* file = Find(handle);
        if (!file) return kStatusNotFound;
        file->set_end(size);
        return Status(*file);
    }
    uint32_t GetSector(uint32_t handle, uint64_t position, uint64_t* sector) override {
        rio_file* file = Find(handle);
        if (!file) return kStatusNotFound;
        file->seek_begin(position);
        volume_sector_request request{};
        request.tag = kControlVolumeSector;
        file->control(&request);
        if (file->failed()) return Status(*file);
        *sector = request.found ? request.sector : request.sector - data_area_;
        return 0;
    }
    uint32_t Close(uint32_t handle) override { return files_.erase(handle) ? 0 : kStatusNotFound; }
    uint32_t Delete(const std::u16string& path) override {
        if (fail_delete) return kStatusIoError;
        std::unique_ptr<rio_dir> folder;
        const char16_t* last = Parent(path, folder);
        if (!folder) return kStatusNotFound;
        folder->delete_file(last);
        if (folder->failed()) {
            Common::DropError(folder->take_error());   // the status says it
            return kStatusNotFound;
        }
        return 0;
    }

    bool fail_create = false;
    bool fail_delete = false;

private:
    const char16_t* Parent(const std::u16string& path, std::unique_ptr<rio_dir>& folder) {
        path_ = path;
        const char16_t* last = path_.c_str();
        folder.reset(root_->open_parent_dir(&last));
        if (!folder) Common::DropError(root_->take_error());   // answered by the null folder
        return last;
    }
    rio_file* Find(uint32_t handle) {
        auto found = files_.find(handle);
        return found == files_.end() ? nullptr : found->second.get();
    }
    static uint32_t Status(rio_file& file) {
        if (file.ok()) return 0;
        Common::DropError(file.take_error());   // the status says it
        return kStatusIoError;
    }

    std::shared_ptr<rio_dir> root_;
    uint64_t data_area_;
    std::map<uint32_t, std::shared_ptr<rio_file>> files_;
    uint32_t next_ = 0x100;
    std::u16string path_;
};

}  // namespace LoaderTest
