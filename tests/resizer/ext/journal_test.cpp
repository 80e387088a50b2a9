// The journal reader over crafted logs: a log that wraps past its end,
// escaped blocks, revocations, checksums and the refusals; the volume side's
// refusal of layouts whose records straddle a block; the bit helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "fdisk/simple_disk.h"
#include "resizer/bits.h"
#include "resizer/ext/ext3_journal.h"
#include "resizer/helpers.h"
#include "resizer/resizer.h"

using namespace resizer;

namespace {

constexpr uint32_t kBlock = 1024;
constexpr uint32_t kMagic = 0xC03B3998;

void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// A journal of `length` blocks kept in memory; journal block k is volume
// block 1000 + k.
struct Log {
    explicit Log(uint32_t length, uint32_t incompat = 0) : blocks(length, std::vector<uint8_t>(kBlock, 0)) {
        auto& sb = blocks[0];
        PutBe32(sb, 0, kMagic);
        PutBe32(sb, 4, 4);            // superblock version 2
        PutBe32(sb, 12, kBlock);
        PutBe32(sb, 16, length);      // maxlen
        PutBe32(sb, 20, 1);           // first log block
        PutBe32(sb, 40, incompat);
    }
    void Start(uint32_t position, uint32_t sequence) {
        PutBe32(blocks[0], 24, sequence);
        PutBe32(blocks[0], 28, position);
    }
    std::vector<uint8_t>& Header(uint32_t position, uint32_t type, uint32_t sequence) {
        auto& b = blocks[position];
        std::fill(b.begin(), b.end(), 0);
        PutBe32(b, 0, kMagic);
        PutBe32(b, 4, type);
        PutBe32(b, 8, sequence);
        return b;
    }
    // A descriptor at `position` with tags for `targets`; data blocks follow
    // (wrapping), each filled with `fill` + its index.
    uint32_t Transaction(uint32_t position, uint32_t sequence, const std::vector<uint32_t>& targets, uint8_t fill,
                         bool firstDataEscaped = false) {
        auto& d = Header(position, 1, sequence);
        size_t at = 12;
        for (size_t i = 0; i < targets.size(); ++i) {
            PutBe32(d, at, targets[i]);
            uint32_t flags = (i ? 2 : 0) | (i + 1 == targets.size() ? 8 : 0) | (i == 0 && firstDataEscaped ? 1 : 0);
            d[at + 6] = uint8_t(flags >> 8), d[at + 7] = uint8_t(flags);
            at += 8 + (i ? 0 : 16);
        }
        uint32_t p = Next(position);
        for (size_t i = 0; i < targets.size(); ++i) {
            std::fill(blocks[p].begin(), blocks[p].end(), uint8_t(fill + i));
            p = Next(p);
        }
        Header(p, 2, sequence);
        return Next(p);
    }
    uint32_t Next(uint32_t p) const { return p + 1 >= blocks.size() ? 1 : p + 1; }

    JournalReplay Replay(uint64_t volumeBlocks = 5000) {
        std::vector<uint64_t> map;
        for (size_t k = 0; k < blocks.size(); ++k) map.push_back(1000 + k);
        JournalLog log(kBlock, volumeBlocks, map, &Log::Read, this);
        return log.Replay();
    }
    static std::vector<uint8_t> Read(void* context, uint64_t block) {
        return static_cast<Log*>(context)->blocks.at(block - 1000);
    }
    std::vector<std::vector<uint8_t>> blocks;
};

uint32_t ReplayCode(Log& log, uint64_t volumeBlocks = 5000) {
    try {
        (void)log.Replay(volumeBlocks);
    } catch (const Common::Error& error) {
        return error.GetCode();
    }
    return 0;
}

}  // namespace

TEST(JournalLog, ALogThatWrapsPastItsEndReplaysInOrder) {
    Log log(16);
    log.Start(12, 7);
    // Transaction 7 from block 12: descriptor, data at 13, 14, 15, commit at
    // 1 (wrapped); transaction 8 rewrites block 300 and adds 301.
    uint32_t next = log.Transaction(12, 7, {300, 200, 100}, 0x10, true);
    EXPECT_EQ(next, 2u);
    std::memcpy(log.blocks[13].data(), "\0\0\0\0", 4);   // escaped: the magic was zeroed
    next = log.Transaction(next, 8, {300, 301}, 0x40);
    const JournalReplay replay = log.Replay();
    ASSERT_EQ(replay.images.size(), 4u);
    EXPECT_EQ(replay.images.at(300)[0], 0x40);
    EXPECT_EQ(replay.images.at(200)[5], 0x11);
    EXPECT_EQ(replay.images.at(301)[5], 0x41);
    // The emptied superblock: nothing to replay, sequence past transaction 8.
    const auto& sb = replay.emptiedSuperblock;
    EXPECT_EQ(sb[28] | sb[29] | sb[30] | sb[31], 0);
    EXPECT_EQ(sb[27], 10);
}

TEST(JournalLog, EscapedBlocksGetTheirMagicBack) {
    Log log(16);
    log.Start(1, 3);
    log.Transaction(1, 3, {400}, 0x22, true);
    std::memset(log.blocks[2].data(), 0, 4);
    const JournalReplay replay = log.Replay();
    const auto& image = replay.images.at(400);
    EXPECT_EQ(image[0], 0xC0);
    EXPECT_EQ(image[3], 0x98);
    EXPECT_EQ(image[4], 0x22);
}

TEST(JournalLog, RevokedBlocksAndUncommittedTransactionsStayOut) {
    Log log(32, 0x1);   // revoke feature
    log.Start(1, 5);
    uint32_t next = log.Transaction(1, 5, {500, 501}, 0x10);
    auto& revoke = log.Header(next, 5, 6);
    PutBe32(revoke, 12, 20);
    PutBe32(revoke, 16, 500);
    log.Header(log.Next(next), 2, 6);
    next = log.Next(log.Next(next));
    // Transaction 7 has no commit: it never happened.
    log.Transaction(next, 7, {502}, 0x30);
    std::fill(log.blocks[log.Next(log.Next(next))].begin(), log.blocks[log.Next(log.Next(next))].end(), 0);
    const JournalReplay replay = log.Replay();
    EXPECT_EQ(replay.images.count(500), 0u);
    EXPECT_EQ(replay.images.count(501), 1u);
    EXPECT_EQ(replay.images.count(502), 0u);
}

TEST(JournalLog, RefusesWhatItCannotReplayExactly) {
    {
        Log log(16, 0x20);   // fast commits
        log.Start(1, 1);
        EXPECT_EQ(ReplayCode(log), Common::kErrorCorrupted);
    }
    {
        Log log(16);
        log.Start(1, 1);
        log.Transaction(1, 1, {6000}, 0x10);   // beyond a volume of 5000 blocks
        EXPECT_EQ(ReplayCode(log), Common::kErrorCorrupted);
    }
    {
        // A committed transaction whose revoke block is damaged.
        Log log(16, 0x1);
        log.Start(1, 1);
        auto& revoke = log.Header(1, 5, 1);
        PutBe32(revoke, 12, 2000);   // more bytes than the block holds
        log.Header(2, 2, 1);
        EXPECT_EQ(ReplayCode(log), Common::kErrorCorrupted);
    }
    {
        // A descriptor whose tags never say "last" stops at the block's end;
        // without a commit nothing is replayed.
        Log log(16);
        log.Start(1, 1);
        auto& d = log.Header(1, 1, 1);
        for (size_t at = 12; at + 8 <= kBlock; at += 8) {
            PutBe32(d, at, 10);
            d[at + 7] = 2;
        }
        EXPECT_EQ(ReplayCode(log), 0u);
    }
}

// Recovery reads a transaction that never committed no further than to
// find its end: whatever its revoke and descriptor blocks hold, the volume
// is replayed from the transactions before it.
TEST(JournalLog, AnUncommittedTransactionIsIgnoredWhateverItHolds) {
    struct Case {
        const char* what;
        uint32_t revokeUsed;
        uint32_t revokedBlock;
        uint32_t descriptorTarget;
    };
    const Case cases[] = {
        {"revoke block claiming more bytes than it holds", 2000, 500, 502},
        {"revoke record beyond the volume", 20, 9000, 502},
        {"tag beyond the volume", 20, 500, 9000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log log(32, 0x1);
        log.Start(1, 5);
        uint32_t next = log.Transaction(1, 5, {500, 501}, 0x10);
        // Transaction 6: a revoke block and a descriptor, then no commit.
        auto& revoke = log.Header(next, 5, 6);
        PutBe32(revoke, 12, c.revokeUsed);
        PutBe32(revoke, 16, c.revokedBlock);
        next = log.Next(next);
        const uint32_t end = log.Transaction(next, 6, {c.descriptorTarget}, 0x30);
        std::fill(log.blocks[end - 1].begin(), log.blocks[end - 1].end(), 0);   // its commit never reached the log
        JournalReplay replay;
        ASSERT_NO_THROW(replay = log.Replay());
        EXPECT_EQ(replay.images.size(), 2u);
        EXPECT_EQ(replay.images.count(500), 1u);
        EXPECT_EQ(replay.images.count(501), 1u);
        // The emptied log numbers its next transaction past the one that
        // never committed, as recovery does.
        EXPECT_EQ(replay.emptiedSuperblock[27], 7);
    }
}

namespace {

// A log with checksums of version 2: the superblock, descriptor tail,
// commit and tag sums filled in as recovery checks them.
struct ChecksummedLog : Log {
    explicit ChecksummedLog(bool wide) : Log(16, 0x8 | (wide ? 0x2 : 0)), wide(wide) {
        for (int k = 0; k < 16; ++k) blocks[0][48 + k] = uint8_t(0x11 * k + 3);   // journal UUID
        seed = Crc32c(~0u, blocks[0].data() + 48, 16);
    }
    // A transaction of one block at `position`: descriptor, data, commit.
    void OneBlock(uint32_t position, uint32_t sequence, uint32_t target, uint8_t fill) {
        auto& d = Header(position, 1, sequence);
        PutBe32(d, 12, target);
        auto& data = blocks[position + 1];
        std::fill(data.begin(), data.end(), fill);
        uint8_t number[4] = {uint8_t(sequence >> 24), uint8_t(sequence >> 16), uint8_t(sequence >> 8), uint8_t(sequence)};
        const uint32_t sum = Crc32c(Crc32c(seed, number, 4), data.data(), kBlock);
        d[12 + 4] = uint8_t(sum >> 8), d[12 + 5] = uint8_t(sum);   // 16 bits, right after the block number
        d[12 + 7] = 8;                                              // last tag; its UUID follows the tag
        if (wide) PutBe32(d, 12 + 8, 0);                           // the block number's high half
        Seal(d, kBlock - 4);
        auto& commit = Header(position + 2, 2, sequence);
        Seal(commit, 16);
    }
    void Seal(std::vector<uint8_t>& block, size_t at) {
        PutBe32(block, at, 0);
        PutBe32(block, at, Crc32c(seed, block.data(), kBlock));
    }
    JournalReplay Checked() {
        PutBe32(blocks[0], 0xFC, 0);
        PutBe32(blocks[0], 0xFC, Crc32c(~0u, blocks[0].data(), 1024));
        return Replay();
    }
    bool wide;
    uint32_t seed = 0;
};

}  // namespace

TEST(JournalLog, ChecksumVersion2TagsAreReplayed) {
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "64-bit tags" : "32-bit tags");
        ChecksummedLog log(wide);
        log.Start(1, 9);
        log.OneBlock(1, 9, 700, 0x5A);
        JournalReplay replay;
        ASSERT_NO_THROW(replay = log.Checked());
        ASSERT_EQ(replay.images.count(700), 1u);
        EXPECT_EQ(replay.images.at(700)[100], 0x5A);
        // A data block whose bytes no longer match its tag's sum is refused.
        log.blocks[2][100] ^= 1;
        EXPECT_EQ(ReplayCode(log), Common::kErrorCorrupted);
    }
}

// The journal's inode (or its group's descriptor) read from a volume whose
// inode (descriptor) size does not divide the block size, and so lies across
// the end of the block read: refused as damaged, never read past the block.
TEST(JournalVolume, RecordSizesThatDoNotDivideTheBlockAreRefused) {
    struct Case {
        const char* name;
        uint16_t inodeSize, descriptorSize;
        uint32_t journalInode;
    } const cases[] = {
        {"inode of 1000 bytes", 1000, 0, 2},          // inode 2 at byte 1000 of its block
        {"descriptor of 1000 bytes", 256, 1000, 9},   // group 1's descriptor at byte 1000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fdisk::MemoryDisk disk(128);   // 64 blocks of 1 KiB
        auto& bytes = disk.Bytes();
        auto put16 = [&](size_t at, uint16_t v) { PutLe16(&bytes[at], v); };
        auto put32 = [&](size_t at, uint32_t v) { PutLe32(&bytes[at], v); };
        put32(1024 + 0, 16);                  // inodes
        put32(1024 + 4, 64);                  // blocks
        put32(1024 + 20, 1);                  // first data block
        put32(1024 + 40, 8);                  // inodes per group
        put16(1024 + 56, 0xEF53);
        put32(1024 + 76, 1);                  // dynamic revision
        put16(1024 + 88, c.inodeSize);
        put32(1024 + 92, 0x4);                // has a journal
        put32(1024 + 224, c.journalInode);
        if (c.descriptorSize != 0) {
            put32(1024 + 96, 0x80);           // 64-bit descriptors
            put16(1024 + 254, c.descriptorSize);
        }
        // Every descriptor names block 5 as its group's inode table.
        for (size_t at = 2 * 1024 + 8; at + 4 <= 3 * 1024; at += 4) put32(at, 5);
        EXPECT_THROW(ReadJournal(disk, 0, 128), Common::Error);
    }
}

TEST(JournalChecksums, KnownValues) {
    EXPECT_EQ(Crc32c(~0u, "123456789", 9) ^ ~0u, 0xE3069283u);
    EXPECT_EQ(Crc32Be(~0u, "123456789", 9) ^ ~0u, 0xFC891918u);
}

TEST(Bits, HelpersAndBitmap) {
    uint8_t bytes[4] = {0x0F, 0x00, 0xF0, 0xFF};
    EXPECT_EQ(CountBits(bytes, 0, 32), 16u);
    EXPECT_EQ(CountBits(bytes, 4, 4), 0u);
    EXPECT_EQ(FindNthClearBit(bytes, 0, 32, 0), 4u);
    EXPECT_EQ(FindNthClearBit(bytes, 0, 32, 12), 16u);
    EXPECT_EQ(FindNthClearBit(bytes, 0, 32, 16), 32u);
    EXPECT_EQ(FindNthSetBit(bytes, 4, 32, 0), 20u);
    EXPECT_EQ(FindNthSetBit(bytes, 4, 20, 0), kNone32);
    ClearBits(bytes, 0, 2);
    EXPECT_EQ(bytes[0], 0x0C);
    Bitmap bitmap;
    bitmap.Resize(40);
    bitmap.Set(33, true);
    EXPECT_TRUE(bitmap.Test(33));
    EXPECT_FALSE(bitmap.Test(32));
    EXPECT_FALSE(bitmap.Test(40));
    EXPECT_ANY_THROW(bitmap.Get(40));
}
