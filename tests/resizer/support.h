// Test helpers of the resizer tests: a memory disk that records its
// transfers and fails on request, a toy processor whose superblock answer
// is chosen by the test, the text of an error, and (natively) shell
// commands for the tests that judge volumes by outside tools.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "common/convert.h"
#include "fdisk/simple_disk.h"
#include "fdisk/snapshot_volume.h"
#include "resizer/error.h"
#include "resizer/processor.h"

namespace resizer_test {

#ifndef _WIN32
// The exit status of a shell command (-1 when it could not be run).
inline int Shell(const std::string& command) {
    int status = std::system(command.c_str());
    return status == -1 ? -1 : WEXITSTATUS(status);
}

// What a shell command writes to its standard output.
inline std::string Capture(const std::string& command) {
    std::string out;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> chunk;
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), got);
    pclose(pipe);
    return out;
}
#endif

inline std::string Text(const Common::Error& error) {
    std::string out;
    std::u16string wide = error.GetText();
    (void)Common::Utf16ToUtf8(out, wide.c_str(), wide.size());
    return out;
}

// The text of the error `f` raises; "" when it raises none.
template <typename F>
std::string ErrorTextOf(F&& f) {
    try {
        f();
    } catch (const Common::Error& error) {
        return Text(error);
    }
    return "";
}

struct Transfer {
    uint32_t operation;
    uint64_t sector;
    uint64_t count;
    uintptr_t buffer = 0;
};

// A memory disk that logs every transfer; the n-th write, read or flush
// (each counted from 1) fails.
class RecordingDisk : public Fdisk::MemoryDisk {
public:
    RecordingDisk(uint64_t sectors, uint32_t sectorSize = 512) : MemoryDisk(sectors, sectorSize) {}
    Common::Error Io(uint32_t operation, uint64_t sector, void* buffer, uint64_t count) override {
        log.push_back({operation, sector, count, reinterpret_cast<uintptr_t>(buffer)});
        if (operation == Fdisk::kIoWrite && failWrite && ++writes == failWrite)
            return Common::Error(1, 0x7E57, 0x40003, "injected write failure");
        if (operation == Fdisk::kIoRead && failRead && ++reads == failRead)
            return Common::Error(2, 0x7E57, 0x40001, "injected read failure");
        if (operation == Fdisk::kIoFlush && failFlush && ++flushes == failFlush)
            return Common::Error(3, 0x7E57, 0x40003, "injected flush failure");
        return MemoryDisk::Io(operation, sector, buffer, count);
    }
    uint32_t Count(uint32_t operation) const {
        uint32_t n = 0;
        for (const Transfer& t : log) n += t.operation == operation;
        return n;
    }
    void Fill(uint32_t seed) {
        uint32_t x = seed;
        for (auto& b : Bytes()) {
            x = x * 1103515245u + 12345u;
            b = uint8_t(x >> 16);
        }
    }
    std::vector<Transfer> log;
    // The write, read and flush that fail, each counted from 1 (0: none).
    uint32_t failWrite = 0;
    uint32_t failRead = 0;
    uint32_t failFlush = 0;
    uint32_t writes = 0;
    uint32_t reads = 0;
    uint32_t flushes = 0;
};

// A processor of a chosen kind whose superblock answer the test picks.
class ToyProcessor : public resizer::FSProcessor {
public:
    enum Answer { kAccept, kInvalid, kDamaged };
    explicit ToyProcessor(uint32_t kind, Answer answer = kAccept) : kind_(kind), answer_(answer) {}
    uint32_t GetKind() const override { return kind_; }
    void ReadSuperblock() override {
        ++superblockReads;
        static Common::ErrorRecord invalid =
            resizer::MakeStaticErrorRecord(1, 0x7E57, resizer::kErrInvalidFormat, "Invalid format");
        static Common::ErrorRecord damaged =
            resizer::MakeStaticErrorRecord(2, 0x7E57, resizer::kErrFileRecordCorrupted, "File record corrupted");
        if (answer_ == kInvalid) throw resizer::InvalidFileSystem(&invalid);
        if (answer_ == kDamaged) throw resizer::ErrorInSuperblock(&damaged);
        blockCount = uint32_t(fsSectors);
        freeBlocks = 1;
    }
    void ReadControlStructures(uint32_t, const resizer::PartitionInfo*) override { ++controlReads; }
    void CalculateParameters(const resizer::OperationParameters*, resizer::FSProcessor*) override {}
    void Resize(resizer::FSProcessor*) override {}
    void Format() override {}
    void GetBitmap(resizer::Bitmap* out) override { out->Resize(blockCount); }

    static inline int superblockReads = 0;
    static inline int controlReads = 0;

private:
    uint32_t kind_;
    Answer answer_;
};

// A snapshot disk that records what the processor asked for.
class FakeSnapshot : public Fdisk::SnapshotVolume {
public:
    FakeSnapshot() : memory(64) {}
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetLastSector() const override { return 63; }
    Fdisk::ChsAddress GetGeometry() const override { return {63, 15, 0}; }
    Common::Error Io(uint32_t op, uint64_t sector, void* buffer, uint64_t count) override {
        return memory.Io(op, sector, buffer, count);
    }
    Common::Error Prepare(uint32_t flags) override {
        prepared = flags;
        return fail;
    }
    Common::Error SetBitmap(uint64_t first, uint32_t spb, uint64_t count, const uint8_t* bits) override {
        bitmapArgs[0] = first;
        bitmapArgs[1] = spb;
        bitmapArgs[2] = count;
        withBits = bits != nullptr;
        return fail;
    }
    Common::Error GetReadInfo(SnapshotVolume*& volume, uint64_t& sector) override {
        volume = owner;
        sector = 17;
        return Common::Error();
    }
    Common::Error GetVolumeStat(uint64_t& counter) override {
        counter = 99;
        return Common::Error();
    }
    bool IsDirectKind() const override { return direct; }
    bool IsSnapshotKind() const override { return true; }
    uint32_t GetBlockSectors() const override { return 1; }
    int32_t GetUnusedAnswer() const override { return 0; }
    Common::Error AllocateMemory(size_t, void*&) override { return Common::Error(); }
    Common::Error GetOpenedFileIds(std::vector<uint64_t>& ids) override {
        ids = {3, 1, 2};
        return Common::Error();
    }

    Fdisk::MemoryDisk memory;
    uint32_t prepared = 0;
    uint64_t bitmapArgs[3] = {};
    bool withBits = false;
    bool direct = true;
    SnapshotVolume* owner = nullptr;
    Common::Error fail;
};

}  // namespace resizer_test
