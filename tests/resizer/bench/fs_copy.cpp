// Copies the Reiser4 or XFS volume of one image file onto another, block for
// block, as a move or copy request does (layout, then the used blocks);
// prints the seconds it took.  For the benchmark script beside it.
//   fs_copy reiser4|xfs SOURCE TARGET
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/convert.h"
#include "fdisk/simple_disk.h"
#include "resizer/reiser4.h"
#include "resizer/xfs.h"

namespace {

template <typename Processor>
int Copy(const char* from, const char* to) {
    Fdisk::ImageDisk source, target;
    if (!source.Open(from, true).IsEmpty() || !target.Open(to, false).IsEmpty()) {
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
    if (argc != 4) {
        std::fprintf(stderr, "usage: fs_copy reiser4|xfs SOURCE TARGET\n");
        return 2;
    }
    if (std::strcmp(argv[1], "xfs") == 0) return Copy<resizer::XFSProcessor>(argv[2], argv[3]);
    return Copy<resizer::Reiser4Processor>(argv[2], argv[3]);
}
