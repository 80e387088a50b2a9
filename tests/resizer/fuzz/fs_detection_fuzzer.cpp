// libFuzzer target: the Reiser4, XFS, JFS and ext2/3/4 detections, the
// Reiser4 bitmaps with their journal counted into the bitmap, the XFS
// free-space walk, the JFS quick read, full check (with its journal
// replayed in memory), used-block bitmap and journal replay onto the disk, and the ext quick
// and full reads, used-block bitmap and journal replay view, over (sector,
// bytes) patch lists laid on a base volume: zeroed, or made by
// mkfs.reiser4, mkfs.xfs, mkfs.jfs or mke2fs (the files named by
// FS_FUZZ_REISER4, FS_FUZZ_XFS, FS_FUZZ_JFS, FS_FUZZ_EXT3 and
// FS_FUZZ_EXT4; FS_FUZZ_JFS_DIRTY a JFS aggregate left mounted with
// records in its journal; FS_FUZZ_JFS_FILLED an aggregate the kernel
// filled, FS_FUZZ_JFS_KERNEL_DIRTY the same after changes the kernel left in
// its journal, FS_FUZZ_XFS_FILES a volume mkfs.xfs filled from a prototype).
// Every failure must be a resizer::Error;
// nothing is written but by the JFS replay, into a copy of the patches.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "fdisk/simple_disk.h"
#include "resizer/ext/ext.h"
#include "resizer/jfs/jfs.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/xfs/xfs.h"

namespace {

struct Base {
    const uint8_t* bytes = nullptr;
    uint64_t sectors = 0;
};

Base MapBase(const char* variable) {
    Base base;
    const char* path = std::getenv(variable);
    if (!path) return base;
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return base;
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return base;
    base.bytes = static_cast<const uint8_t*>(map);
    base.sectors = uint64_t(st.st_size) / 512;
    return base;
}

// The base's sectors (zeros without a base) under the input's patches;
// read-only unless writes are allowed (they then become patches).
class PatchedDisk : public Fdisk::SimpleDisk {
public:
    PatchedDisk(const Base& base, uint64_t sectors) : base_(base), sectors_(sectors) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return {}; }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation != Fdisk::kIoRead && (operation != Fdisk::kIoWrite || !writable_))
            std::abort();   // only the journal replay writes
        if (sector > sectors_ || count > sectors_ - sector) return Common::Error(1, 0xF022, 0x40001, "past the end");
        if (operation == Fdisk::kIoWrite) {
            const uint8_t* in = static_cast<const uint8_t*>(buffer);
            for (uint64_t i = 0; i < count && in; ++i, in += 512) patches_[sector + i].assign(in, in + 512);
            return Common::Error();
        }
        uint8_t* out = static_cast<uint8_t*>(buffer);
        for (uint64_t i = 0; i < count && out; ++i, out += 512) {
            auto it = patches_.find(sector + i);
            if (it != patches_.end())
                std::memcpy(out, it->second.data(), 512);
            else if (base_.bytes && sector + i < base_.sectors)
                std::memcpy(out, base_.bytes + (sector + i) * 512, 512);
            else
                std::memset(out, 0, 512);
        }
        return Common::Error();
    }
    void AllowWrites() { writable_ = true; }
    void Patch(uint64_t sector, uint32_t offset, const uint8_t* data, size_t length) {
        while (length > 0 && sector < sectors_) {
            std::vector<uint8_t>& s = patches_[sector];
            if (s.empty()) {
                s.assign(512, 0);
                if (base_.bytes && sector < base_.sectors) std::memcpy(s.data(), base_.bytes + sector * 512, 512);
            }
            size_t n = std::min<size_t>(length, 512 - offset);
            std::memcpy(s.data() + offset, data, n);
            data += n;
            length -= n;
            offset = 0;
            ++sector;
        }
    }

private:
    const Base& base_;
    uint64_t sectors_;
    bool writable_ = false;
    std::map<uint64_t, std::vector<uint8_t>> patches_;
};

template <typename Processor>
void Probe(PatchedDisk& disk, uint64_t sectors) {
    Processor p;
    try {
        p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        p.ReadSuperblock();
        resizer::Bitmap used;
        p.GetBitmap(&used);
    } catch (const resizer::Error&) {
        // Refusals and damage are expected answers.
    }
}

// The JFS quick read (the block map alone), then the full check (which
// replays a journal in memory) and its used-block bitmap, then the replay
// onto a copy of the disk.
void ProbeJfs(PatchedDisk& disk, uint64_t sectors) {
    for (uint32_t mode : {1u, 0u}) {
        resizer::JFSProcessor p;
        try {
            p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
            p.ReadSuperblock();
            p.ReadControlStructures(mode, nullptr);
            if (mode == 1) continue;
            resizer::Bitmap used;
            p.GetBitmap(&used);
        } catch (const resizer::Error&) {
            // Refusals and damage are expected answers.
        }
    }
    PatchedDisk copy(disk);
    copy.AllowWrites();
    resizer::JFSProcessor p;
    try {
        p.SetPlacement(&copy, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        p.Finalize(nullptr);
    } catch (const resizer::Error&) {
    }
}

// The ext kinds: the quick read, then a fresh processor's full read, its
// used-block bitmap and a read of every block through the replay view.
template <typename Processor>
void ProbeExt(PatchedDisk& disk, uint64_t sectors) {
    for (uint32_t mode : {1u, 0u}) {
        Processor p;
        try {
            p.SetPlacement(&disk, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
            p.ReadSuperblock();
            p.ReadControlStructures(mode, nullptr);
            if (mode == 1) continue;
            resizer::Bitmap used;
            p.GetBitmap(&used);
            std::unique_ptr<Fdisk::SimpleDisk> replay(p.CreateReplayDisk());
            std::vector<uint8_t> block(p.BlockBytes());
            for (uint32_t b = 0; replay && b < p.blockCount; ++b)
                if (!replay->Io(Fdisk::kIoRead, uint64_t(b) * p.sectorsPerBlock, block.data(), p.sectorsPerBlock)
                         .IsEmpty())
                    break;
        } catch (const resizer::Error&) {
            // Refusals and damage are expected answers.
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Base reiser4 = MapBase("FS_FUZZ_REISER4");
    static const Base xfs = MapBase("FS_FUZZ_XFS");
    static const Base jfs = MapBase("FS_FUZZ_JFS");
    static const Base ext3 = MapBase("FS_FUZZ_EXT3");
    static const Base ext4 = MapBase("FS_FUZZ_EXT4");
    static const Base jfsDirty = MapBase("FS_FUZZ_JFS_DIRTY");
    static const Base jfsFilled = MapBase("FS_FUZZ_JFS_FILLED");
    static const Base jfsKernelDirty = MapBase("FS_FUZZ_JFS_KERNEL_DIRTY");
    static const Base xfsFiles = MapBase("FS_FUZZ_XFS_FILES");
    static const Base zero;
    if (size < 1) return 0;
    static const Base* const bases[10] = {&zero, &reiser4, &xfs, &jfs, &ext3, &ext4, &jfsDirty,
                                          &jfsFilled, &jfsKernelDirty, &xfsFiles};
    const Base& base = *bases[data[0] % 10];
    // Small volumes: the base's size, or 64 MiB over zeros.
    const uint64_t sectors = base.sectors ? base.sectors : (64ull << 11);
    PatchedDisk disk(base, sectors);
    // Patches: sector (4 bytes, taken modulo the first 64 MiB), offset in
    // the sector (2 bytes), length (1 byte), then the bytes.
    size_t at = 1;
    while (at + 7 <= size) {
        uint32_t sector, offset;
        sector = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 | uint32_t(data[at + 3]) << 24;
        offset = (uint32_t(data[at + 4]) | uint32_t(data[at + 5]) << 8) % 512;
        size_t length = data[at + 6];
        at += 7;
        length = std::min(length, size - at);
        disk.Patch(sector % std::min<uint64_t>(sectors, 64ull << 11), offset, data + at, length);
        at += length;
    }
    Probe<resizer::Reiser4Processor>(disk, sectors);
    Probe<resizer::XFSProcessor>(disk, sectors);
    ProbeJfs(disk, sectors);
    ProbeExt<resizer::Ext2fsProcessor>(disk, sectors);
    ProbeExt<resizer::Ext3fsProcessor>(disk, sectors);
    ProbeExt<resizer::Ext4fsProcessor>(disk, sectors);
    return 0;
}
