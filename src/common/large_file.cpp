#include "common/large_file.h"

namespace Common::LargeFile {

int64_t Size(std::FILE* file) {
    const int64_t here = Tell(file);
    if (here < 0) return -1;
    const int64_t end = Seek(file, 0, SEEK_END) ? Tell(file) : -1;
    // Back to where the caller stood, whatever the answer.
    if (!Seek(file, here, SEEK_SET)) return -1;
    return end;
}

}  // namespace Common::LargeFile
