#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "resizer/no_resize.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Transfer;
using resizer_test::Text;

namespace no_resize_tests {

// A file system of 4-sector blocks whose used blocks the test sets.
class ToyNoResize : public NoResizeFSProcessor {
public:
    explicit ToyNoResize(uint32_t kind = 9) : kind_(kind) {}
    uint32_t GetKind() const override { return kind_; }
    void ReadSuperblock() override {
        sectorsPerBlock = 4;
        blockCount = uint32_t(fsSectors / 4);
        freeBlocks = 0;
    }
    void ReadControlStructures(uint32_t, const PartitionInfo*) override {}
    void GetBitmap(Bitmap* out) override {
        ++bitmapCalls;
        Bitmap copy;
        copy.Assign(used);
        out->Swap(copy);
    }
    std::vector<uint32_t> CommitBlocks() const override { return commit; }
    Bitmap used;
    std::vector<uint32_t> commit;
    int bitmapCalls = 0;

private:
    uint32_t kind_;
};

std::unique_ptr<ToyNoResize> Open(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t length,
                                  std::initializer_list<uint32_t> used = {}, bool all = false) {
    auto p = std::make_unique<ToyNoResize>();
    p->SetPlacement(disk, 0, start, length, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    p->used.Resize(p->blockCount);
    if (all) p->used.SetRange(0, p->blockCount, true);
    for (uint32_t b : used) p->used.Set(b, true);
    return p;
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Common::Error& e) {
        return Text(e);
    }
    return "";
}

TEST(NoResizeTest, LayoutChecks) {
    RecordingDisk disk(400);
    auto source = Open(&disk, 0, 100);
    OperationParameters params;
    struct Case {
        uint64_t length;
        uint32_t blockSize;
        uint32_t kind;
        bool withSource;
        const char* error;
    } cases[] = {
        {100, 0, 9, true, ""},
        {200, 4, 9, true, ""},
        {99, 0, 9, true, "Resize impossible"},
        {100, 8, 9, true, "Resize impossible"},
        {100, 0, 1, true, "Resize impossible"},
        {100, 0, 9, false, "Format impossible"},
    };
    for (const Case& c : cases) {
        ToyNoResize target(c.kind);
        target.SetPlacement(&disk, 0, 200, c.length, nullptr, nullptr, nullptr, nullptr);
        params.blockSize = c.blockSize;
        EXPECT_EQ(ErrorOf([&] { target.CalculateParameters(&params, c.withSource ? source.get() : nullptr); }), c.error)
            << c.length << " " << c.blockSize << " " << c.kind;
        if (!*c.error) {
            EXPECT_EQ(target.fsSectors, 100u);
        }
    }
    ToyNoResize target;
    EXPECT_EQ(ErrorOf([&] { target.Format(); }), "Format impossible");
}

TEST(NoResizeTest, CopiesUsedBlocksUnchangedInEveryDirection) {
    struct Case {
        const char* name;
        uint64_t sourceStart;
        uint64_t targetStart;
        bool otherDisk;
    } cases[] = {
        {"another disk", 0, 0, true},
        {"one block up, overlapping", 40, 44, false},
        {"below, overlapping", 40, 20, false},
        {"above the used part", 40, 120, false},
    };
    for (const Case& c : cases) {
        RecordingDisk disk(400), other(400);
        disk.Fill(1);
        auto source = Open(&disk, c.sourceStart, 64, {}, true);
        source->used.Set(3, false);
        std::vector<uint8_t> expected(disk.Bytes().begin() + c.sourceStart * 512,
                                      disk.Bytes().begin() + (c.sourceStart + 64) * 512);
        RecordingDisk& targetDisk = c.otherDisk ? other : disk;
        ToyNoResize target;
        target.SetPlacement(&targetDisk, 0, c.targetStart, 64, nullptr, nullptr, nullptr, nullptr);
        target.CalculateParameters(nullptr, source.get());
        target.Resize(source.get());
        EXPECT_EQ(target.writtenSectors, 15u * 4) << c.name;
        const uint8_t* written = targetDisk.Bytes().data() + c.targetStart * 512;
        for (uint32_t b = 0; b < 16; ++b) {
            if (b == 3) continue;
            EXPECT_EQ(std::memcmp(written + b * 2048, expected.data() + b * 2048, 2048), 0) << c.name << " " << b;
        }
    }
}

// The copy's data starts on a page, to another disk and on the same one,
// so that unbuffered transfers of whole blocks map whole pages.
TEST(NoResizeTest, TheCopyBufferStartsOnAPage) {
    for (bool otherDisk : {true, false}) {
        RecordingDisk disk(400), other(400);
        auto source = Open(&disk, 0, 64, {}, true);
        RecordingDisk& targetDisk = otherDisk ? other : disk;
        ToyNoResize target;
        target.SetPlacement(&targetDisk, 0, 200, 64, nullptr, nullptr, nullptr, nullptr);
        target.CalculateParameters(nullptr, source.get());
        disk.log.clear();
        target.Resize(source.get());
        ASSERT_FALSE(disk.log.empty());
        EXPECT_EQ(disk.log.front().operation, Fdisk::kIoRead);
        EXPECT_EQ(disk.log.front().buffer % 4096, 0u) << otherDisk;
        const Transfer* write = nullptr;
        for (const Transfer& t : targetDisk.log)
            if (t.operation == Fdisk::kIoWrite && !write) write = &t;
        ASSERT_NE(write, nullptr);
        EXPECT_EQ(write->buffer, disk.log.front().buffer) << otherDisk;
    }
}

TEST(NoResizeTest, NothingToCopy) {
    RecordingDisk disk(400);
    auto source = Open(&disk, 0, 64);
    ToyNoResize target;
    target.SetPlacement(&disk, 0, 100, 64, nullptr, nullptr, nullptr, nullptr);
    disk.log.clear();
    target.Resize(source.get());
    EXPECT_EQ(target.expectedSectors, 0u);
    EXPECT_TRUE(disk.log.empty());
    ToyNoResize same;
    same.SetPlacement(&disk, 0, 0, 64, nullptr, nullptr, nullptr, nullptr);
    source->used.Set(1, true);
    same.Resize(source.get());
    EXPECT_EQ(source->bitmapCalls, 1);   // only the first resize asked for it
    EXPECT_TRUE(disk.log.empty());
}

// A move that overlaps its source writes first the blocks whose new place
// holds nothing the source uses, so that a failure among them leaves the
// source whole; then the others in the direction that reads each block
// before it is overwritten; the kind's commit blocks last.  Blocks of four
// sectors; the used ones 0, 1, 2, 8, 9 and 14, block 0 the commit point.
TEST(NoResizeTest, AnOverlappingMoveWritesIntoFreeBlocksFirstAndItsCommitBlockLast) {
    struct Case {
        const char* name;
        uint64_t targetStart;
        std::vector<uint32_t> order;  // the first target block of each write
        uint32_t safeWrites;          // the first writes, which touch no used source block
    } cases[] = {
        // Block b lands on source block b + 1: 2, 9 and 14 on free ones;
        // then from the top down (one batch, read whole first), 0 last.
        {"one block up", 44, {2, 9, 14, 1, 8, 0}, 3},
        // Block b lands on source block b - 1: 8 and 14 on free ones; then
        // from the bottom up (1 and 2 in one request), 0 last.
        {"one block down", 36, {8, 14, 1, 9, 0}, 2},
    };
    for (const Case& c : cases) {
        for (uint32_t fail = 0; fail <= c.order.size(); ++fail) {
            RecordingDisk disk(400);
            disk.Fill(7);
            auto source = Open(&disk, 40, 64, {0, 1, 2, 8, 9, 14});
            source->commit = {0};
            const std::vector<uint8_t> before = disk.Bytes();
            ToyNoResize target;
            target.SetPlacement(&disk, 0, c.targetStart, 64, nullptr, nullptr, nullptr, nullptr);
            target.CalculateParameters(nullptr, source.get());
            disk.log.clear();
            disk.failWrite = fail;
            const std::string error = ErrorOf([&] { target.Resize(source.get()); });
            std::vector<uint32_t> writes;
            for (const Transfer& t : disk.log)
                if (t.operation == Fdisk::kIoWrite) writes.push_back(uint32_t((t.sector - c.targetStart) / 4));
            if (fail == 0) {
                EXPECT_EQ(writes, c.order) << c.name;
                EXPECT_EQ(error, "") << c.name;
                for (uint32_t b : {0u, 1u, 2u, 8u, 9u, 14u})
                    EXPECT_EQ(std::memcmp(disk.Bytes().data() + (c.targetStart + 4 * b) * 512,
                                          before.data() + (40 + 4 * b) * 512, 2048),
                              0)
                        << c.name << " block " << b;
                continue;
            }
            EXPECT_NE(error, "") << c.name << " " << fail;
            if (fail > c.safeWrites + 1) continue;
            // Only safe writes were made: nothing the source uses has changed.
            for (uint32_t b : {0u, 1u, 2u, 8u, 9u, 14u})
                EXPECT_EQ(std::memcmp(disk.Bytes().data() + (40 + 4 * b) * 512, before.data() + (40 + 4 * b) * 512,
                                      2048),
                          0)
                    << c.name << " fail " << fail << " block " << b;
        }
    }
}

TEST(NoResizeTest, BatchSize) {
    EXPECT_EQ(NoResizeFSProcessor::BatchBlocks(4096), (16u << 20) / 4100);
    EXPECT_EQ(NoResizeFSProcessor::BatchBlocks(8u << 20), 4u);
}

}  // namespace no_resize_tests
