/*
 * Builds small ReiserFS volumes byte by byte in memory and checks what ReiserFSProcessor makes of
 * their journal, bitmap, tree and label. Volume writes the superblock, transactions and journal
 * header straight into the disk's bytes; Leaf and Internal do the same for tree nodes. A test
 * shapes the image, opens a processor on it, and compares the remap table, counts or error text
 * with what was planted. The fixtures bypass the disk's Io, so its write count covers just what
 * the processor wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resizer/reiserfs.h"
#include "resizer/request.h"
#include "support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;

namespace reiserfs_tests {

// A 3.6 volume of 2000 blocks of 1024 bytes on 512-byte sectors: the
// superblock at block 64, the journal from 66, its header right after it.
constexpr uint32_t kB = 1024, kBlocks = 2000, kJ = 66, kH = (kB - 24) / 4;

// Owns the disk image that the processors from Open are pointed at, so a Volume has to outlive
// them. The tests declare it first, and locals are destroyed in reverse order.
struct Volume {
    // The disk is sized in sectors, two for each block. The layout follows from journalSize: with
    // 20, the journal fills blocks 66 to 85, its header is 86 and the root 87. The bitmap in block
    // 65 is left unmarked, so a test that reads it must set the bits first.
    explicit Volume(uint32_t journalSize) : disk(kBlocks * 2), n(journalSize) {
        uint8_t* sb = Block(64);
        PutLe32(sb + 0, kBlocks);
        PutLe32(sb + 4, 100);
        PutLe32(sb + 8, kJ + n + 1);   // the root: the first block after the journal
        PutLe32(sb + 12, kJ);
        PutLe32(sb + 20, n);
        PutLe16(sb + 44, kB);
        PutLe16(sb + 46, 10);
        PutLe16(sb + 48, 2);
        std::memcpy(sb + 52, "ReIsEr2Fs", 9);
        // One bitmap block is enough: 1024 bytes hold 8192 bits, and the volume has 2000 blocks.
        PutLe16(sb + 70, 1);
        PutLe16(sb + 72, 2);
        std::memcpy(sb + 100, "disk", 4);
    }
    // A pointer into the live image with no range check: b must be below kBlocks.
    uint8_t* Block(uint32_t b) { return disk.Bytes().data() + size_t(b) * kB; }
    // A committed transaction at journal offset d; logged copy k is filled
    // with (id, k).
    void Transaction(uint32_t d, uint32_t id, uint32_t mount, const std::vector<uint32_t>& real) {
        // The slots are a descriptor at d, then length copies, then the commit block. Copies and
        // commit wrap modulo n, but d is used as it stands and must be below n.
        const uint32_t length = uint32_t(real.size());
        for (uint32_t k = 0; k < length; ++k) {
            uint8_t* copy = Block(kJ + (d + 1 + k) % n);
            std::memset(copy, 0, kB);
            PutLe32(copy, id);
            PutLe32(copy + 4, k);
        }
        uint8_t* desc = Block(kJ + d);
        uint8_t* commit = Block(kJ + (d + length + 1) % n);
        std::memset(commit, 0, kB);
        PutLe32(commit, id);
        PutLe32(commit + 4, length);
        // The descriptor has room for 250 block numbers; the rest continue here from byte 8. The
        // bound stops at the block's end: of 505 numbers, 254 go here and the last is dropped.
        for (uint32_t k = kH; k < length && 8 + 4 * (k - kH) + 4 <= kB; ++k) PutLe32(commit + 8 + 4 * (k - kH), real[k]);
        // The descriptor is written last because a transaction longer than the ring runs over its
        // slot. With n = 10, d = 2 and 13 blocks, copy 9 falls at (3 + 9) % 10 = 2, and the commit
        // at 16 % 10 = 6, over copy 3.
        std::memset(desc, 0, kB);
        PutLe32(desc, id);
        PutLe32(desc + 4, length);
        PutLe32(desc + 8, mount);
        // kH keeps the list clear of the magic: 12 + 4 * 250 = 1012, which is where the magic
        // starts.
        for (uint32_t k = 0; k < length && k < kH; ++k) PutLe32(desc + 12 + 4 * k, real[k]);
        std::memcpy(desc + kB - 12, "ReIsErLB", 8);
    }
    void Header(uint32_t lastFlushed, uint32_t offset, uint32_t mount) {
        uint8_t* h = Block(kJ + n);
        PutLe32(h, lastFlushed);
        PutLe32(h + 4, offset);
        PutLe32(h + 8, mount);
    }
    std::unique_ptr<FSProcessor> Open() {
        std::unique_ptr<FSProcessor> p(new ReiserFSProcessor);
        p->SetPlacement(&disk, 512, 0, kBlocks * 2, nullptr, nullptr, nullptr, nullptr);
        p->ReadSuperblock();
        return p;
    }
    // The remap table's blocks, or the error text.
    std::string Logged(std::vector<uint32_t>* blocks = nullptr) {
        // Each call opens a fresh processor, so the result reflects the image as it stands now.
        // Block numbers are appended, so callers clear a reused vector. After an error, label
        // keeps its earlier value.
        try {
            auto p = Open();
            NumberArray table;
            p->GetRemapTable(&table);
            if (blocks)
                for (uint32_t i = 0; i < table.Count(); ++i) blocks->push_back(table.Get(i));
            label = std::u16string(p->volumeLabel);
            return "";
        } catch (const Common::Error& e) {
            return Text(e);
        }
    }
    RecordingDisk disk;
    uint32_t n;
    std::u16string label;
};

std::vector<uint32_t> Range(uint32_t from, uint32_t count) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(from + i);
    return out;
}

TEST(ReiserFSJournalTest, ReplayOrderAndTheReplayDisk) {
    Volume v(20);
    auto p = v.Open();
    EXPECT_EQ(v.Logged(), "");
    NumberArray table;
    p->GetRemapTable(&table);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(p->CreateReplayDisk(), nullptr);

    // Found by the scan (the header is empty): the later copy of 500 wins.
    v.Transaction(0, 10, 9, {500, 501});
    // The first transaction takes journal offsets 0 to 3, so this one starts at 4. Both log block
    // 500, and the id at the front of the copy tells them apart.
    v.Transaction(4, 11, 9, {500});
    // Block 502 is not logged, so the replay disk has to pass its contents through from the
    // volume.
    std::memset(v.Block(502), 0x77, kB);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(v.Logged(&blocks), "");
    EXPECT_EQ(blocks, (std::vector<uint32_t>{500, 501}));
    auto q = v.Open();
    std::unique_ptr<Fdisk::SimpleDisk> replay(q->CreateReplayDisk());
    ASSERT_NE(replay, nullptr);
    std::vector<uint8_t> data(3 * kB);
    // Sector 1000 is the start of block 500; six sectors cover blocks 500 to 502.
    ASSERT_TRUE(replay->Io(Fdisk::kIoRead, 1000, data.data(), 6).IsEmpty());
    EXPECT_EQ(GetLe32(&data[0]), 11u);
    EXPECT_EQ(GetLe32(&data[kB]), 10u);
    EXPECT_EQ(GetLe32(&data[kB + 4]), 1u);
    EXPECT_EQ(data[2 * kB], 0x77);
    EXPECT_EQ(std::memcmp(v.Block(501), std::vector<uint8_t>(kB).data(), kB), 0);   // nothing written back
    EXPECT_EQ(v.disk.Count(Fdisk::kIoWrite), 0u);
}

// A transaction that is too old or too long gives an empty table and no error, while one that
// names a block it may not replace raises an error.
TEST(ReiserFSJournalTest, TransactionsThatAreNotTaken) {
    struct Case {
        const char* name;
        uint32_t mount;
        std::vector<uint32_t> real;
        std::string error;
        size_t logged;
    } cases[] = {
        {"mount id 9", 9, {1700}, "", 1},
        {"mount id below 9", 8, {1700}, "", 0},
        {"logs the journal header", 9, {kJ + 600}, "Journal contains unfinished transactions", 0},
        {"logs a journal block", 9, {kJ}, "Journal contains unfinished transactions", 0},
        {"logs past the volume", 9, {kBlocks}, "Journal contains unfinished transactions", 0},
        // A description and a commit block name at most 2H blocks.
        {"2H blocks", 9, Range(1000, 2 * kH), "", 2 * kH},
        {"2H + 5 blocks", 9, Range(1000, 2 * kH + 5), "", 0},
    };
    for (const Case& c : cases) {
        // With 600 journal blocks the header is block 666, which is what kJ + 600 names, and even
        // 505 copies fit without wrapping.
        Volume v(600);
        v.Transaction(0, 10, c.mount, c.real);
        std::vector<uint32_t> blocks;
        EXPECT_EQ(v.Logged(&blocks), c.error) << c.name;
        EXPECT_EQ(blocks.size(), c.logged) << c.name;
    }
}

TEST(ReiserFSJournalTest, ReplayGoesRoundTheJournalOnceWithRisingIds) {
    // From the header's offset 2: a transaction of 13 blocks wraps past
    // the start of a 10-block journal; the one after it is not replayed.
    Volume wrap(10);
    wrap.Transaction(2, 5, 9, Range(500, 13));
    // The first transaction's commit is at offset 6, so this one starts right behind it and has
    // the next id. It is still left out, since the first has already used 15 slots of a ring of
    // 10.
    wrap.Transaction(7, 6, 9, {700});
    wrap.Header(4, 2, 9);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(wrap.Logged(&blocks), "");
    EXPECT_EQ(blocks, Range(500, 13));

    // A second transaction with the same id is not newer.
    Volume same(20);
    // One logged block takes offsets 2 to 4, so the second transaction starts at 5. The two
    // volumes differ just in its id.
    same.Transaction(2, 5, 9, {500});
    same.Transaction(5, 5, 9, {501});
    same.Header(4, 2, 9);
    blocks.clear();
    ASSERT_EQ(same.Logged(&blocks), "");
    EXPECT_EQ(blocks, (std::vector<uint32_t>{500}));
    Volume next(20);
    next.Transaction(2, 5, 9, {500});
    next.Transaction(5, 6, 9, {501});
    next.Header(4, 2, 9);
    blocks.clear();
    ASSERT_EQ(next.Logged(&blocks), "");
    EXPECT_EQ(blocks, (std::vector<uint32_t>{500, 501}));
}

TEST(ReiserFSJournalTest, ALoggedSuperblockMustDescribeTheVolume) {
    struct Case {
        const char* name;
        uint32_t offset, value;
        std::string error;
    } cases[] = {
        {"new label", 100, 0x77656E, "", },
        {"other block count", 0, kBlocks + 8, "Journal contains unfinished transactions"},
        {"root in the journal", 8, kJ, "Journal contains unfinished transactions"},
    };
    for (const Case& c : cases) {
        Volume v(20);
        v.Transaction(0, 10, 9, {64});
        // Transaction fills the copy with its id and index, so the real superblock has to be put
        // over it afterwards.
        std::memcpy(v.Block(kJ + 1), v.Block(64), kB);
        // The label value is stored low byte first as 6E 65 77 00, which is "new" with its
        // terminator.
        PutLe32(v.Block(kJ + 1) + c.offset, c.value);
        EXPECT_EQ(v.Logged(), c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(v.label, u"new") << c.name;
        }
    }
}

// The bitmaps are read through the journal: a logged bitmap block is the
// one counted.
TEST(ReiserFSBitmapTest, ReadThroughTheJournal) {
    // Sets the bits from "from" up to but not including "to", lowest bit of a byte first: block
    // 500 is bit 4 of byte 62.
    auto markUsed = [](uint8_t* bitmap, uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i) bitmap[i / 8] |= uint8_t(1u << (i % 8));
    };
    struct Case {
        const char* name;
        bool logged;
        uint32_t usedFrom;   // the fixed area and the root from here are marked
        std::string error;
        uint32_t free;
    } cases[] = {
        {"on disk", false, 0, "", kBlocks - 88},
        {"logged copy", true, 0, "", kBlocks - 96},
        {"fixed area not used", false, 1, "Block bitmap corrupted", 0},
    };
    for (const Case& c : cases) {
        Volume v(20);   // F = root = 87
        if (c.logged) {
            v.Transaction(0, 10, 9, {65});
            markUsed(v.Block(kJ + 1), 0, 88);
            // Eight blocks more than the on-disk bitmap marks, so 2000 - 96 free blocks can come
            // just from the logged copy.
            markUsed(v.Block(kJ + 1), 500, 508);
        }
        markUsed(v.Block(65), c.usedFrom, 88);
        auto p = v.Open();
        std::string error;
        try {
            // The root block is left zeroed here and the call with 1 accepts that; the tests that
            // build a tree pass 0.
            p->ReadControlStructures(1, nullptr);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error.empty()) continue;
        EXPECT_EQ(p->freeBlocks, c.free) << c.name;
        Bitmap used;
        p->GetBitmap(&used);
        EXPECT_EQ(used.Bits(), kBlocks);
        EXPECT_EQ(CountBits(used.Data(), 0, kBlocks), kBlocks - c.free) << c.name;
        EXPECT_EQ(used.Test(500), c.logged) << c.name;
    }
}

// A new label with a superblock still in the journal: the journal goes
// home first, so reopening (or mounting) reads the new label.
TEST(ReiserFSLabelTest, FlushesTheJournalFirst) {
    Volume v(20);
    v.Transaction(0, 10, 9, {64, 500});
    std::memcpy(v.Block(kJ + 1), v.Block(64), kB);
    std::memcpy(v.Block(kJ + 1) + 100, "logged", 6);
    // Differs from the 100 in the on-disk superblock, so the check below can tell which of the two
    // was kept.
    PutLe32(v.Block(kJ + 1) + 4, 90);
    auto p = v.Open();
    OperationParameters params;
    params.setVolumeLabel = 1;
    std::memcpy(params.volumeLabel, u"mine", 8);
    p->SetVolumeLabel(&params);
    // The logged label was longer, so leftover bytes would make this read "mineed".
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Block(64) + 100)), "mine");
    EXPECT_EQ(GetLe32(v.Block(64) + 4), 90u);   // the rest is the logged copy
    EXPECT_EQ(GetLe32(v.Block(500)), 10u);
    EXPECT_EQ(GetLe32(v.Block(500) + 4), 1u);
    // The header now names 10 as the last flushed id and offset 4 as the next start, past the
    // descriptor, two copies and the commit. The mount id is one above the transaction's 9.
    const uint8_t* header = v.Block(kJ + 20);
    EXPECT_EQ(GetLe32(header), 10u);
    EXPECT_EQ(GetLe32(header + 4), 4u);
    EXPECT_EQ(GetLe32(header + 8), 10u);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(v.Logged(&blocks), "");
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(v.label, u"mine");

    // An empty journal: only the superblock is written.
    Volume quiet(20);
    auto q = quiet.Open();
    q->SetVolumeLabel(&params);
    EXPECT_EQ(quiet.disk.Count(Fdisk::kIoWrite), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(quiet.Block(64) + 100)), "mine");
}

// Tree nodes for the walk: items of a leaf laid from the block's end.
struct Leaf {
    // Clears the block, so anything patched by hand must come later. Only a pointer into the image
    // is kept, which is why a temporary Leaf can add an item that lasts.
    explicit Leaf(uint8_t* block) : b(block) {
        std::memset(b, 0, kB);
        PutLe16(b, 1);
    }
    // type: 0 stat data, 1 indirect (3.6 keys); returns the body.
    uint8_t* Item(uint32_t type, uint32_t length) {
        // Heads grow up from byte 24 while bodies grow down from the end: two 44-byte bodies land
        // at 980 and 936. Nothing checks that the two areas stay apart.
        uint32_t n = GetLe16(b + 2);
        uint8_t* head = b + 24 + 24 * n;
        PutLe32(head + 12, type << 28);
        PutLe16(head + 18, uint16_t(length));
        low -= length;
        PutLe16(head + 20, uint16_t(low));
        PutLe16(head + 22, 1);
        PutLe16(b + 2, uint16_t(n + 1));
        return b + low;
    }
    // The top hex digit of mode gives the kind: 4 for a directory, 8 for a regular file, A for a
    // symbolic link.
    uint8_t* Stat(uint16_t mode, uint32_t links, uint64_t size) {
        uint8_t* body = Item(0, 44);
        PutLe16(body, mode);
        PutLe32(body + 4, links);
        PutLe64(body + 8, size);
        return body;
    }
    void Indirect(const std::vector<uint32_t>& pointers) {
        uint8_t* body = Item(1, uint32_t(4 * pointers.size()));
        for (size_t i = 0; i < pointers.size(); ++i) PutLe32(body + 4 * i, pointers[i]);
    }
    uint8_t* b;
    uint32_t low = kB;
};

// There is one key fewer than children, and the pointers follow the 16-byte keys: two children
// give a key at 24 and pointers at 40 and 48. The keys stay zero. children must not be empty, or
// size() - 1 wraps.
void Internal(uint8_t* b, uint16_t level, const std::vector<uint32_t>& children) {
    std::memset(b, 0, kB);
    PutLe16(b, level);
    PutLe16(b + 2, uint16_t(children.size() - 1));
    for (size_t j = 0; j < children.size(); ++j) PutLe32(b + 24 + 16 * (children.size() - 1) + 8 * j, children[j]);
}

// Bitmap and tree have to agree both ways: a marked block must be named and a named block marked.
// Block 70 is marked, being below 88, so that row needs a range check and not just the bitmap.
TEST(ReiserFSTreeTest, WalkChecksAndCounts) {
    struct Case {
        const char* name;
        std::function<void(Volume&)> build;   // the root is block 87
        std::vector<uint32_t> used;            // used blocks besides 0 to 87
        std::string error;
    } cases[] = {
        {"leaf root", [](Volume& v) {
             Leaf leaf(v.Block(87));
             leaf.Stat(0x41ED, 3, 48);
             leaf.Stat(0x81A4, 2, 5000);
             leaf.Indirect({200, 0, 201});
             leaf.Stat(0xA1FF, 1, 4);
         }, {200, 201}, ""},
        {"two levels", [](Volume& v) {
             Internal(v.Block(87), 2, {90, 91});
             Leaf(v.Block(90)).Stat(0x41ED, 2, 0);
             Leaf l(v.Block(91));
             l.Stat(0x81A4, 1, 10);
             l.Indirect({300});
         }, {90, 91, 300}, ""},
        {"a used block nobody names", [](Volume& v) { Leaf(v.Block(87)).Stat(0x41ED, 2, 0); }, {300},
         "Block bitmap corrupted"},
        {"a pointer to a free block", [](Volume& v) { Leaf(v.Block(87)).Indirect({300}); }, {},
         "Block bitmap corrupted"},
        {"a pointer into the journal", [](Volume& v) { Leaf(v.Block(87)).Indirect({70}); }, {}, "Node corrupted"},
        {"a data block that is also a node", [](Volume& v) {
             Internal(v.Block(87), 2, {90, 91});
             Leaf(v.Block(90)).Stat(0x41ED, 2, 0);
             Leaf(v.Block(91)).Indirect({90});
         }, {90, 91}, "Node corrupted"},
        {"level 6", [](Volume& v) { Internal(v.Block(87), 6, {90}); }, {90}, "Node corrupted"},
        {"overlapping bodies", [](Volume& v) {
             Leaf leaf(v.Block(87));
             leaf.Stat(0x41ED, 2, 0);
             leaf.Stat(0x41ED, 2, 0);
             // Moves the second body from 936 to 984, where it overlaps the first, at 980 to 1023,
             // and runs four bytes past the block.
             PutLe16(v.Block(87) + 24 + 24 + 20, uint16_t(kB - 40));
         }, {}, "Node corrupted"},
    };
    for (const Case& c : cases) {
        Volume v(20);
        c.build(v);
        for (uint32_t i = 0; i < 88; ++i) v.Block(65)[i / 8] |= uint8_t(1u << (i % 8));
        for (uint32_t b : c.used) v.Block(65)[b / 8] |= uint8_t(1u << (b % 8));
        auto p = v.Open();
        std::string error;
        try {
            p->ReadControlStructures(0, nullptr);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
    Volume v(20);
    cases[0].build(v);
    for (uint32_t i = 0; i < 88; ++i) v.Block(65)[i / 8] |= uint8_t(1u << (i % 8));
    v.Block(65)[200 / 8] |= 3;   // 200, 201
    auto p = v.Open();
    p->ReadControlStructures(0, nullptr);
    EXPECT_EQ(p->directoriesCount, 1u);
    EXPECT_EQ(p->filesCount, 1u);
    // Just the regular file's size is counted, not the directory's 48 or the link's 4.
    EXPECT_EQ(p->totalFileBytes, 5000u);
    auto* r = static_cast<ReiserFSProcessor*>(p.get());
    // The file has two links, hence one extra; the directory's three do not count.
    EXPECT_EQ(r->statistics[0], 1u);   // one extra hard link
    EXPECT_EQ(r->statistics[1], 1u);   // one symbolic link
    // One past the highest used block, 201.
    EXPECT_EQ(r->usedAreaEnd, 202u);
    // The record carries the counts, and a record-fed read takes them back.
    PartitionInfo record;
    p->GetPartitionInfo(&record);
    EXPECT_EQ(record.kindValues[0], 1u);
    EXPECT_EQ(record.kindValues[1], 1u);
    EXPECT_EQ(record.kindValues[6], 20u);
    // 404 is 202 blocks in 512-byte sectors.
    EXPECT_EQ(record.kindValues[7], 404u);
    EXPECT_EQ(record.fsOptions, 0u);
    auto q = v.Open();
    q->ReadControlStructures(0, &record);
    auto* s = static_cast<ReiserFSProcessor*>(q.get());
    EXPECT_EQ(q->filesCount, 1u);
    EXPECT_EQ(s->statistics[1], 1u);
    EXPECT_EQ(s->usedAreaEnd, 202u);
}

}  // namespace reiserfs_tests
