// The image emulation source: its trace of transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/image_source.h"
#include "fdisk/simple_disk.h"

namespace {

using namespace Engine;

// A resize reads its source on one thread while its writers write on others:
// every transfer of every thread reaches its own sector with its own bytes,
// and every one is in the trace.
TEST(ImageSourceTest, TransfersFromSeveralThreadsAreAllTraced) {
    constexpr int kThreads = 4;
    constexpr int kTransfers = 3000;
    const std::string path = testing::TempDir() + "image_source_trace.img";
    {
        std::ofstream image(path, std::ios::binary | std::ios::trunc);
        for (int s = 0; s < 64; ++s) image << std::string(512, char(s < kThreads ? 0x40 + s : 0));
    }
    ImageEmulationSource source;
    ASSERT_TRUE(source.AddImage(path, false).IsEmpty());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&source, t] {
            std::shared_ptr<Fdisk::SimpleDisk> disk = source.OpenDisk(1);
            ASSERT_NE(disk, nullptr);
            for (int i = 0; i < kTransfers; ++i) {
                // Even threads read their sector, odd ones rewrite theirs
                // with the bytes it already holds.
                std::vector<uint8_t> sector(512, (t % 2) ? uint8_t(0x40 + t) : 0);
                const uint32_t operation = (t % 2) ? Fdisk::kIoWrite : Fdisk::kIoRead;
                ASSERT_TRUE(disk->Io(operation, uint64_t(t), sector.data(), 1).IsEmpty()) << "thread " << t;
                ASSERT_EQ(sector, std::vector<uint8_t>(512, uint8_t(0x40 + t))) << "thread " << t << ", transfer " << i;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const std::vector<TraceRecord> trace = source.Trace();
    ASSERT_EQ(trace.size(), size_t(kThreads) * kTransfers);
    size_t perThread[kThreads] = {};
    for (const TraceRecord& record : trace) {
        ASSERT_LT(record.sector, uint64_t(kThreads));
        EXPECT_EQ(record.operation, (record.sector % 2) ? Fdisk::kIoWrite : Fdisk::kIoRead);
        ++perThread[record.sector];
    }
    for (size_t count : perThread) EXPECT_EQ(count, size_t(kTransfers));
    source.ClearTrace();
    EXPECT_TRUE(source.Trace().empty());
    std::ifstream image(path, std::ios::binary);
    for (int s = 0; s < 64; ++s) {
        std::string bytes(512, '\0');
        image.read(&bytes[0], 512);
        EXPECT_EQ(bytes, std::string(512, char(s < kThreads ? 0x40 + s : 0))) << "sector " << s;
    }
    image.close();
    std::remove(path.c_str());
}

}  // namespace
