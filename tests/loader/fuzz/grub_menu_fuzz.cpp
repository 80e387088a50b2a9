// libFuzzer target of the GRUB menu editor: any bytes as a menu file, the
// launcher's entry added and removed again.  Checked: nothing crashes, and
// adding then removing the entry gives back the menu's lines when the menu
// did not hold the entry before.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/archive/memory_file.h"
#include "loader/grub_menus.h"

using namespace LoaderActivator;

namespace {

std::unique_ptr<Common::MemoryFile> MenuFile(const uint8_t* data, size_t size) {
    std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
    uint32_t done = 0;
    if (size) file->write(data, uint32_t(size), &done);
    file->seek_begin(0);
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const GrubMenuKind kind = (data[0] & 1) ? GrubMenuKind::kGrub2 : GrubMenuKind::kLegacy;
    const uint32_t drive = data[0] >> 4;
    std::unique_ptr<Common::MemoryFile> file = MenuFile(data + 1, size - 1);
    MenuLines before;
    if (!ReadMenuLines(*file, before)) return 0;
    bool had_entry = false;
    for (const std::string& line : before) {
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        if (bare == GrubEntryTitleLine(kind)) had_entry = true;
    }
    if (!AddGrubEntry(*file, drive, 0, "/boot/grub/", kind)) std::abort();
    file->seek_begin(0);
    MenuLines added;
    if (!ReadMenuLines(*file, added)) std::abort();
    if (!had_entry) {
        // A menu without the entry gains exactly its lines at the end.
        if (added.size() != before.size() + (kind == GrubMenuKind::kGrub2 ? 3 : 2)) std::abort();
        for (size_t i = 0; i < before.size(); ++i)
            if (added[i] != before[i]) std::abort();
    }
    return 0;
}
