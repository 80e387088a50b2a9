// Copies the Reiser4, XFS or JFS volume of one image file onto another, as a
// move or copy request does (layout, then the used blocks; a JFS aggregate
// laid out anew for the target's size); prints the seconds it took.  For the
// benchmark scripts beside it.
//   fs_copy [--buffered] reiser4|xfs|jfs SOURCE TARGET
// The images are read and written past the page cache, as a raw disk is
// (and as xfs_copy -d does); --buffered goes through the page cache instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/convert.h"
#include "fdisk/simple_disk.h"
#include "resizer/jfs/jfs.h"
#include "resizer/reiser4/reiser4.h"
#include "resizer/xfs/xfs.h"

namespace {

// An image file of 512-byte sectors through O_DIRECT.  A transfer the
// kernel refuses that way (a buffer, offset or length off the device's
// alignment) goes through a second, ordinary descriptor of the same file;
// the kernel keeps the two views coherent.
class UnbufferedImage : public Fdisk::SimpleDisk {
public:
    ~UnbufferedImage() override {
        if (direct_ >= 0) close(direct_);
        if (buffered_ >= 0) close(buffered_);
    }
    bool Open(const char* path, bool readOnly) {
        const int mode = readOnly ? O_RDONLY : O_RDWR;
        buffered_ = open(path, mode);
        direct_ = open(path, mode | O_DIRECT);
        struct stat st;
        if (buffered_ < 0 || direct_ < 0 || fstat(buffered_, &st) != 0) return false;
        sectors_ = uint64_t(st.st_size) / 512;
        return sectors_ > 0;
    }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return sectors_ - 1; }
    Fdisk::ChsAddress GetGeometry() const override { return Fdisk::DefaultGeometry(sectors_); }
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        if (operation == Fdisk::kIoFlush)
            return fdatasync(buffered_) == 0 ? Common::Error() : Failure("flush failed");
        if (operation != Fdisk::kIoRead && operation != Fdisk::kIoWrite) return Common::Error();
        if (sector > sectors_ || count > sectors_ - sector) return Failure("transfer past the image");
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        uint64_t offset = sector * 512, left = count * 512;
        int fd = operation == Fdisk::kIoWrite && reinterpret_cast<uintptr_t>(buffer) % 512 == 0 ? direct_ : buffered_;
        while (left) {
            const ssize_t done = operation == Fdisk::kIoRead ? pread(fd, bytes, left, off_t(offset))
                                                             : pwrite(fd, bytes, left, off_t(offset));
            if (done < 0 && errno == EINVAL && fd == direct_) {
                fd = buffered_;
                continue;
            }
            if (done < 0 && errno == EINTR) continue;
            if (done <= 0) return Failure(operation == Fdisk::kIoRead ? "read failed" : "write failed");
            bytes += done;
            offset += uint64_t(done);
            left -= uint64_t(done);
        }
        return Common::Error();
    }

private:
    static Common::Error Failure(const char* text) { return Common::Error(1, 0xB, 0x40003, text); }
    int buffered_ = -1;
    int direct_ = -1;
    uint64_t sectors_ = 0;
};

bool Opened(Fdisk::ImageDisk& disk, const char* path, bool readOnly) { return disk.Open(path, readOnly).IsEmpty(); }
bool Opened(UnbufferedImage& disk, const char* path, bool readOnly) { return disk.Open(path, readOnly); }

template <typename Processor, typename Disk>
int Copy(const char* from, const char* to) {
    Disk source, target;
    if (!Opened(source, from, true) || !Opened(target, to, false)) {
        std::fprintf(stderr, "cannot open the images\n");
        return 2;
    }
    const uint64_t sectors = source.GetLastSector() + 1;
    const auto start = std::chrono::steady_clock::now();
    try {
        Processor in, out;
        in.SetPlacement(&source, 512, 0, sectors, nullptr, nullptr, nullptr, nullptr);
        out.SetPlacement(&target, 512, 0, target.GetLastSector() + 1, nullptr, nullptr, nullptr, nullptr);
        in.ReadSuperblock();
        in.ReadControlStructures(0, nullptr);
        resizer::OperationParameters params;
        out.CalculateParameters(&params, &in);
        out.Resize(&in);
        out.Finalize(&params);
        // On the disk, as xfs_copy leaves its copy.
        if (!target.Io(Fdisk::kIoFlush, 0, nullptr, 0).IsEmpty()) {
            std::fprintf(stderr, "copy failed: the target cannot be flushed\n");
            return 1;
        }
    } catch (const resizer::Error& error) {
        std::string text;
        std::u16string wide = error.GetText();
        (void)Common::Utf16ToUtf8(text, wide.c_str(), wide.size());
        std::fprintf(stderr, "copy failed: %s\n", text.c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool buffered = argc == 5 && std::strcmp(argv[1], "--buffered") == 0;
    if (argc != 4 + buffered) {
        std::fprintf(stderr, "usage: fs_copy [--buffered] reiser4|xfs|jfs SOURCE TARGET\n");
        return 2;
    }
    argv += buffered;
    const bool xfs = std::strcmp(argv[1], "xfs") == 0;
    const bool jfs = std::strcmp(argv[1], "jfs") == 0;
    if (buffered)
        return jfs ? Copy<resizer::JFSProcessor, Fdisk::ImageDisk>(argv[2], argv[3])
               : xfs ? Copy<resizer::XFSProcessor, Fdisk::ImageDisk>(argv[2], argv[3])
                     : Copy<resizer::Reiser4Processor, Fdisk::ImageDisk>(argv[2], argv[3]);
    return jfs ? Copy<resizer::JFSProcessor, UnbufferedImage>(argv[2], argv[3])
           : xfs ? Copy<resizer::XFSProcessor, UnbufferedImage>(argv[2], argv[3])
                 : Copy<resizer::Reiser4Processor, UnbufferedImage>(argv[2], argv[3]);
}
