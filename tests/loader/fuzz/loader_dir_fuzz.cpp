// libFuzzer target of the loader directory: the fuzzed bytes are the
// partition that the loader record of sector 0 points into (its first
// sector is the loader boot sector).  Listing, reading, writing in place,
// the saved-MBR choice and the deactivation must end in results or errors,
// never in a crash, a hang or a huge allocation.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/simple_disk.h"
#include "loader/loader_deactivation.h"
#include "loader/loader_dir.h"
#include "loader/loader_probes.h"

namespace {

constexpr uint32_t kPartitionStart = 8;
constexpr uint32_t kMaxSectors = 4096;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

std::shared_ptr<Fdisk::MemoryDisk> MakeDisk(const uint8_t* data, size_t size) {
    const uint32_t partition = uint32_t(std::min<size_t>((size + 511) / 512 + 1, kMaxSectors));
    auto disk = std::make_shared<Fdisk::MemoryDisk>(kPartitionStart + partition);
    std::vector<uint8_t>& bytes = disk->Bytes();
    bytes[446 + 4] = 0x0C;
    Put32(bytes, 446 + 8, kPartitionStart);
    Put32(bytes, 446 + 12, partition);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    Put32(bytes, 0x1AA, kPartitionStart);
    bytes[0x1B2] = 0x80;
    bytes[0x1B6] = 14;
    uint8_t sum = 0;
    for (size_t i = 0x1AA; i < 0x1B8; ++i) sum = uint8_t(sum + bytes[i]);
    bytes[0x1B5] = uint8_t(0x100 - sum);
    std::memcpy(bytes.data() + kPartitionStart * 512, data, std::min<size_t>(size, size_t(partition) * 512));
    return disk;
}

void ReadSome(i_file& file) {
    std::vector<uint8_t> chunk(3000);
    uint32_t total = 0;
    while (total < 64 * 1024) {
        uint32_t got = 0;
        file.read(chunk.data(), uint32_t(chunk.size()), &got);
        if (got == 0 || file.failed()) break;
        total += got;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto disk = MakeDisk(data, size);
    LoaderActivator::DiskListMachine machine({disk});
    std::unique_ptr<LoaderActivator::LoaderDir> dir(LoaderActivator::CreateLoaderDir(machine));
    std::unique_ptr<i_dir::iterator> it(dir->iterate_all());
    int files = 0;
    for (; it && it->ok() && files < 64; it->next(), ++files) {
        std::unique_ptr<i_file> file(dir->open_file(it.get(), false));
        if (file) ReadSome(*file);
        (void)it->size();
        std::unique_ptr<file_identifier> id(it->identifier());
        std::unique_ptr<i_dir::iterator> again(dir->iterate_identifier(id.get()));
    }
    Common::DropError(dir->take_error());   // fuzzed areas are mostly refused
    if (it && files > 0) {
        std::unique_ptr<rio_file> file(dir->open_file_for_update(u"readme", false));
        if (!file) {
            std::unique_ptr<i_dir::iterator> first(dir->iterate_all());
            if (first) file.reset(dir->open_file_for_update(first.get(), false));
        }
        if (file) {
            uint32_t done = 0;
            file->seek_begin(size % 2000);
            file->write(data, uint32_t(std::min<size_t>(size, 1500)), &done);
            file->set_end(size);
        }
    }
    std::unique_ptr<i_dir::iterator> saved(dir->FindSavedMbrFile());
    (void)LoaderActivator::HasLoaderFiles(machine, 1);
    Common::DropError(LoaderActivator::DeactivateLoaderOnMachine(machine));   // any outcome is fine here
    return 0;
}
