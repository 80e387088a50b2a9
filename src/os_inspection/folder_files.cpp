// Whole-file reads from a mounted folder.
#include "os_inspection/folder_files.h"

#include <memory>

#include "file/file_object.h"

namespace qzv {
namespace {

// Zero stands for three cases at once: an object that is no sized_file, a size query that failed,
// and an empty file. Both readers below depend on this folding.
uint64_t SizeOf(i_file& file) {
    auto* sized = dynamic_cast<sized_file*>(&file);
    if (!sized) return 0;
    const uint64_t size = sized->size();
    return file.failed() ? 0 : size;
}

}  // namespace

uint64_t file_size_in_folder(i_dir& folder, const std::u16string& name) {
    std::unique_ptr<i_file> file(folder.open_file(name.c_str(), true));
    if (!file) {
        folder.clear_error();   // a missing file counts as size 0
        return 0;
    }
    return SizeOf(*file);
}

bool read_whole_file(i_dir& folder, const std::u16string& name, std::string& bytes) {
    bytes.clear();
    std::unique_ptr<i_file> file(folder.open_file(name.c_str(), true));
    if (!file) {
        folder.clear_error();
        return false;
    }
    const uint64_t size = SizeOf(*file);
    // The zero test also stops files whose size could not be had, and the limit is checked before
    // the buffer is allocated.
    if (size == 0 || size > kWholeFileLimit) return false;
    if (auto* seekable = dynamic_cast<raccess_file*>(file.get())) seekable->seek_begin(0);
    if (file->failed()) return false;
    // Reading into a separate buffer keeps `bytes` empty when a later read fails.
    std::string buffer(size_t(size), '\0');
    size_t have = 0;
    while (have < buffer.size()) {
        uint32_t got = 0;
        // A read may deliver less than asked, so the loop continues behind what it has.
        file->read(&buffer[have], uint32_t(buffer.size() - have), &got);
        if (file->failed() || got == 0) return false;
        have += got;
    }
    bytes.swap(buffer);
    return true;
}

}  // namespace qzv
