// Helpers of the Reiser4 and XFS processor tests: images made at test time
// by the Linux tools (missing tools fail under CI=true and skip otherwise),
// processors opened on them, and the outcome of a call that may raise.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fdisk/simple_disk.h"
#include "resizer/error.h"
#include "resizer/processor.h"
#include "support.h"

namespace resizer_test {

// Empty when every tool is found, else the first missing one.
inline std::string MissingTool(const std::vector<std::string>& tools) {
    for (const std::string& tool : tools)
        if (Shell("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + tool + " >/dev/null 2>&1") != 0) return tool;
    return {};
}

// Setup installs every oracle: under CI a missing one is a broken install.
#define REQUIRE_TOOLS(...)                                                              \
    do {                                                                                \
        const std::string missing_ = resizer_test::MissingTool({__VA_ARGS__});          \
        if (!missing_.empty()) {                                                        \
            const char* ci_ = std::getenv("CI");                                        \
            if (ci_ && std::string(ci_) == "true") FAIL() << "oracle missing: " << missing_; \
            GTEST_SKIP() << "oracle missing: " << missing_;                             \
        }                                                                               \
    } while (0)

// A folder of its own below the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/wzt-resizer-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "/tmp";
    }
    ~TempFolder() { Shell("rm -rf '" + path_ + "'"); }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// "PATH=... " prefix so that the tools in /usr/sbin are found.
inline std::string Tool(const std::string& command) {
    return "PATH=\"$PATH:/usr/sbin:/sbin\" LC_ALL=C " + command;
}

// The outcome of a call: "" when it returned, else the raised kind
// ("invalid", "superblock" or "error"), the code and the text.
template <typename Call>
std::string Outcome(Call call) {
    char code[16];
    try {
        call();
        return "";
    } catch (const resizer::InvalidFileSystem& e) {
        std::snprintf(code, sizeof code, "%X", unsigned(e.GetCode()));
        return "invalid " + std::string(code) + " " + Text(e);
    } catch (const resizer::ErrorInSuperblock& e) {
        std::snprintf(code, sizeof code, "%X", unsigned(e.GetCode()));
        return "superblock " + std::string(code) + " " + Text(e);
    } catch (const resizer::Error& e) {
        std::snprintf(code, sizeof code, "%X", unsigned(e.GetCode()));
        return "error " + std::string(code) + " " + Text(e);
    }
}

// A processor placed on a region of an image file (whole file by default).
template <typename Processor>
struct Placed {
    Fdisk::ImageDisk disk;
    Processor processor;
    bool Open(const std::string& image, bool writable = false, uint64_t start = 0, uint64_t count = 0,
              uint32_t sectorSize = 512) {
        if (!disk.Open(image, !writable, sectorSize).IsEmpty()) return false;
        if (count == 0) count = disk.GetLastSector() + 1 - start;
        processor.SetPlacement(&disk, sectorSize, start, count, nullptr, nullptr, nullptr, nullptr);
        return true;
    }
};

// Bytes [offset, offset + length) of a file.
inline std::vector<uint8_t> FileBytes(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    if (fseeko(f, off_t(offset), SEEK_SET) != 0 || std::fread(bytes.data(), 1, length, f) != length) bytes.clear();
    std::fclose(f);
    return bytes;
}

inline bool PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    bool ok = fseeko(f, off_t(offset), SEEK_SET) == 0 && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Moves or copies the volume at `from` (sectors) of `sectors` to `to` on one
// disk (one disk object: the overlap decides the direction) or onto
// another, as the request driver does: layout, then the block copy. The
// target partition has `targetSectors` (0: as many as the source); the
// new volume's length in sectors goes to `written` when given.
template <typename Processor>
std::string MoveVolume(Fdisk::SimpleDisk& fromDisk, uint64_t from, Fdisk::SimpleDisk& toDisk, uint64_t to,
                       uint64_t sectors, uint64_t targetSectors = 0, uint64_t* written = nullptr) {
    Processor source, target;
    source.SetPlacement(&fromDisk, 512, from, sectors, nullptr, nullptr, nullptr, nullptr);
    target.SetPlacement(&toDisk, 512, to, targetSectors ? targetSectors : sectors, nullptr, nullptr, nullptr, nullptr);
    return Outcome([&] {
        source.ReadSuperblock();
        source.ReadControlStructures(0, nullptr);
        resizer::OperationParameters params;
        target.CalculateParameters(&params, &source);
        target.Resize(&source);
        target.Finalize(&params);
        if (written) *written = target.fsSectors;
    });
}

// Sectors [start, start + count) of an image into a file of their own.
inline bool ExtractRegion(const std::string& image, uint64_t start, uint64_t count, const std::string& out) {
    return Shell("dd if='" + image + "' of='" + out + "' bs=1M iflag=skip_bytes,count_bytes skip=" +
                 std::to_string(start * 512) + " count=" + std::to_string(count * 512) + " conv=sparse status=none") == 0;
}

}  // namespace resizer_test
