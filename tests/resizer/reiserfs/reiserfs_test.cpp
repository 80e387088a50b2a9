/*
 * Checks a ReiserFS processor against volumes built byte by byte in a memory disk. Small builders
 * lay down a superblock, journal transactions, bitmaps and tree nodes straight in the disk's
 * bytes; a new processor then opens the result, and its tables, counts, error texts and recorded
 * transfers are compared with worked-out values. The journal, bitmap, label and tree tests share
 * one small volume fixture. The resize tests use a populated one, move it, reopen the target and
 * follow its tree from the root to compare every data block. The layout tests compute sizes first,
 * then format and read the new volume back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "resizer/reiserfs/reiserfs.h"
#include "resizer/request.h"
#include "../support.h"

using namespace resizer;
using resizer_test::RecordingDisk;
using resizer_test::Text;

namespace reiserfs_tests {

// A 3.6 volume of 2000 blocks of 1024 bytes on 512-byte sectors: the
// superblock at block 64, the journal from 66, its header right after it.
constexpr uint32_t kB = 1024, kBlocks = 2000, kJ = 66, kH = (kB - 24) / 4;

// Only the superblock is written here: the journal header stays zero, and a test that needs
// bitmaps or tree nodes adds them itself. A journal of n blocks covers 66 to 65 + n, its header is
// block 66 + n and the root 67 + n. With n = 20 that is 66 to 85, 86 and 87, the numbers many
// tests below rely on.
struct Volume {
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
        PutLe16(sb + 70, 1);
        PutLe16(sb + 72, 2);
        std::memcpy(sb + 100, "disk", 4);
    }
    // Points into the disk's own memory, so what a test writes through it does not pass through
    // the disk's transfers. That is why the write counts checked below hold only the processor's
    // writes.
    uint8_t* Block(uint32_t b) { return disk.Bytes().data() + size_t(b) * kB; }
    // A committed transaction at journal offset d; logged copy k is filled
    // with (id, k).
    void Transaction(uint32_t d, uint32_t id, uint32_t mount, const std::vector<uint32_t>& real) {
        const uint32_t length = uint32_t(real.size());
        // Copies go in first, the commit block next and the description last. When a transaction
        // is longer than the journal, the positions collide and the later write wins, so the
        // description and the commit block survive whatever copies land on them.
        for (uint32_t k = 0; k < length; ++k) {
            // Offsets count from the journal's first block and wrap at n: with n = 10 and d = 2,
            // copy 7 is at (2 + 1 + 7) % 10 = 0.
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
        // The description has room for the first 250 block numbers and the commit block takes the
        // rest, from entry 250 on. The bound keeps the writes inside the block: at most 254
        // entries fit after its 8 leading bytes, so of 505 numbers the last one is not stored.
        for (uint32_t k = kH; k < length && 8 + 4 * (k - kH) + 4 <= kB; ++k) PutLe32(commit + 8 + 4 * (k - kH), real[k]);
        std::memset(desc, 0, kB);
        PutLe32(desc, id);
        PutLe32(desc + 4, length);
        PutLe32(desc + 8, mount);
        for (uint32_t k = 0; k < length && k < kH; ++k) PutLe32(desc + 12 + 4 * k, real[k]);
        std::memcpy(desc + kB - 12, "ReIsErLB", 8);
    }
    // Sets where replay starts: the id of the last transaction already written home, the journal
    // offset of the next one, and the mount id. A test that never calls this leaves the header
    // zero.
    void Header(uint32_t lastFlushed, uint32_t offset, uint32_t mount) {
        uint8_t* h = Block(kJ + n);
        PutLe32(h, lastFlushed);
        PutLe32(h + 4, offset);
        PutLe32(h + 8, mount);
    }
    // Each call makes a new processor that reads the volume as its bytes are at that moment. It
    // keeps a pointer to the disk, so the Volume must outlive it.
    std::unique_ptr<FSProcessor> Open() {
        std::unique_ptr<FSProcessor> p(new ReiserFSProcessor);
        p->SetPlacement(&disk, 512, 0, kBlocks * 2, nullptr, nullptr, nullptr, nullptr);
        p->ReadSuperblock();
        return p;
    }
    // The remap table's blocks, or the error text.
    std::string Logged(std::vector<uint32_t>* blocks = nullptr) {
        // An error comes back as its text and success as the empty string. Block numbers are
        // appended, so a caller that reuses its vector clears it first, and the label is stored
        // only when the whole read succeeded.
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
    // Opened while the journal is still empty. The transactions come later, so the replay below
    // needs another processor, q.
    auto p = v.Open();
    EXPECT_EQ(v.Logged(), "");
    NumberArray table;
    p->GetRemapTable(&table);
    EXPECT_EQ(table.Count(), 0u);
    EXPECT_EQ(p->CreateReplayDisk(), nullptr);

    // Found by the scan (the header is empty): the later copy of 500 wins.
    v.Transaction(0, 10, 9, {500, 501});
    // The first transaction fills offsets 0 to 3: description, two copies, commit. The next one
    // therefore starts at 4.
    v.Transaction(4, 11, 9, {500});
    std::memset(v.Block(502), 0x77, kB);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(v.Logged(&blocks), "");
    EXPECT_EQ(blocks, (std::vector<uint32_t>{500, 501}));
    auto q = v.Open();
    std::unique_ptr<Fdisk::SimpleDisk> replay(q->CreateReplayDisk());
    ASSERT_NE(replay, nullptr);
    std::vector<uint8_t> data(3 * kB);
    // Sector 1000 is block 500, and six sectors are blocks 500 to 502. One read thus crosses two
    // replayed blocks from different transactions and one block that must come from the disk
    // itself.
    ASSERT_TRUE(replay->Io(Fdisk::kIoRead, 1000, data.data(), 6).IsEmpty());
    EXPECT_EQ(GetLe32(&data[0]), 11u);
    EXPECT_EQ(GetLe32(&data[kB]), 10u);
    EXPECT_EQ(GetLe32(&data[kB + 4]), 1u);
    EXPECT_EQ(data[2 * kB], 0x77);
    EXPECT_EQ(std::memcmp(v.Block(501), std::vector<uint8_t>(kB).data(), kB), 0);   // nothing written back
    EXPECT_EQ(v.disk.Count(Fdisk::kIoWrite), 0u);
}

TEST(ReiserFSJournalTest, TransactionsThatAreNotTaken) {
    // A transaction can be passed over without a word, giving an empty table, or be refused with
    // an error because it names a block that a replay must not overwrite. The two outcomes are
    // told apart by the error text; both leave no logged blocks.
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
        // 600 journal blocks hold even the longest case, 505 copies and two more, without
        // wrapping. The header is then block 666, which is kJ + 600, and the root 667, so blocks
        // 1000 to 1504 and 1700 lie clear of the fixed area.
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
    // Thirteen copies, a description and a commit block need 15 places in a journal of 10. The
    // description is at 2 and the commit block at (2 + 14) % 10 = 6, so the following transaction
    // starts at 7. It overwrites copies only, which does not matter here because just the block
    // numbers are compared.
    wrap.Transaction(2, 5, 9, Range(500, 13));
    wrap.Transaction(7, 6, 9, {700});
    // Id 4 is the last one written home, so the transaction with id 5 at offset 2 is the first to
    // replay.
    wrap.Header(4, 2, 9);
    std::vector<uint32_t> blocks;
    ASSERT_EQ(wrap.Logged(&blocks), "");
    EXPECT_EQ(blocks, Range(500, 13));

    // A second transaction with the same id is not newer.
    Volume same(20);
    // With one logged block a transaction takes three places, 2 to 4, so the second starts at 5.
    // The two volumes differ only in the id of that second transaction.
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
        // Replaces the filler copy with a real superblock, so that the one changed field is all
        // that separates the logged superblock from the one at home.
        std::memcpy(v.Block(kJ + 1), v.Block(64), kB);
        // The label value is stored low byte first as 6E 65 77 00, which reads "new" with its
        // terminator and covers all four letters of the old label. The other two cases overwrite
        // the block count and the root.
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
    // One bit for each block, lowest bit first, with `to` not included: block 87 is bit 7 of byte
    // 10.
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
            // The filler already put id 10 in the first byte, which sets bits 1 and 3. Both fall
            // in the range marked here, so they do not disturb the count.
            markUsed(v.Block(kJ + 1), 0, 88);
            markUsed(v.Block(kJ + 1), 500, 508);
        }
        // The home bitmap never marks 500 to 507. In the logged case a read that ignored the
        // journal would find 2000 - 88 = 1912 free blocks, while the logged copy gives 1904.
        markUsed(v.Block(65), c.usedFrom, 88);
        auto p = v.Open();
        std::string error;
        try {
            // No tree is built here and block 87 stays zero, so this read must succeed on the
            // bitmaps alone. The tree tests pass 0 instead and have their nodes walked.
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
    // Copy 0 of the transaction belongs to block 64. It gets a full superblock with its own label
    // and a free count of 90 against 100 at home, which shows later which of the two the new label
    // was put into.
    std::memcpy(v.Block(kJ + 1), v.Block(64), kB);
    std::memcpy(v.Block(kJ + 1) + 100, "logged", 6);
    PutLe32(v.Block(kJ + 1) + 4, 90);
    auto p = v.Open();
    OperationParameters params;
    params.setVolumeLabel = 1;
    std::memcpy(params.volumeLabel, u"mine", 8);
    p->SetVolumeLabel(&params);
    // The new label is shorter than "logged". The comparison stops at the first zero byte, so it
    // also proves that the tail of the old label is gone.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.Block(64) + 100)), "mine");
    EXPECT_EQ(GetLe32(v.Block(64) + 4), 90u);   // the rest is the logged copy
    EXPECT_EQ(GetLe32(v.Block(500)), 10u);
    EXPECT_EQ(GetLe32(v.Block(500) + 4), 1u);
    const uint8_t* header = v.Block(kJ + 20);
    // After the flush the header names id 10 as written home, offset 4 as the next place
    // (description, two copies and commit took 0 to 3) and a mount id one above the transaction's
    // 9. With these values the old transaction is not replayed again, as the empty table below
    // confirms.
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
    // Clears the block and marks it as level 1, a leaf. Items are then added in order: their heads
    // grow up from byte 24 while their bodies grow down from the end. Nothing checks that the two
    // stay apart, so the caller must keep the items small enough.
    explicit Leaf(uint8_t* block) : b(block) {
        std::memset(b, 0, kB);
        PutLe16(b, 1);
    }
    // type: 0 stat data, 1 indirect (3.6 keys); returns the body.
    uint8_t* Item(uint32_t type, uint32_t length) {
        uint32_t n = GetLe16(b + 2);
        uint8_t* head = b + 24 + 24 * n;
        // The type sits in the top four bits of the key's last word. The other key fields stay
        // zero.
        PutLe32(head + 12, type << 28);
        PutLe16(head + 18, uint16_t(length));
        // Bodies are packed downward without gaps: after a stat item of 44 bytes `low` is 980,
        // after a second 936, and after three pointers 924.
        low -= length;
        PutLe16(head + 20, uint16_t(low));
        PutLe16(head + 22, 1);
        PutLe16(b + 2, uint16_t(n + 1));
        return b + low;
    }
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

// Writes a node with one key fewer than it has children, so `children` must not be empty. The keys
// stay zero; only the child block numbers are filled in.
void Internal(uint8_t* b, uint16_t level, const std::vector<uint32_t>& children) {
    std::memset(b, 0, kB);
    PutLe16(b, level);
    PutLe16(b + 2, uint16_t(children.size() - 1));
    // Child pointers of 8 bytes follow the 16-byte keys. With three children there are two keys,
    // so the pointers are at bytes 56, 64 and 72.
    for (size_t j = 0; j < children.size(); ++j) PutLe32(b + 24 + 16 * (children.size() - 1) + 8 * j, children[j]);
}

// The tree and the bitmap must agree in both directions: a block the tree names has to be marked,
// and a marked block has to be named. The `used` list is given apart from the tree so that a case
// can break either side. A zero pointer, as in the first case, is a hole and names no block.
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
             // Moves the second body from 936 to 984, inside the first one, which occupies 980 to
             // 1023.
             PutLe16(v.Block(87) + 24 + 24 + 20, uint16_t(kB - 40));
         }, {}, "Node corrupted"},
    };
    for (const Case& c : cases) {
        Volume v(20);
        c.build(v);
        // The fixed area and the root are marked for every case, so only the blocks above 87
        // differ.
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
    // The modes decide the kind: 0x41ED is a directory, 0x81A4 a regular file and 0xA1FF a
    // symbolic link. The link adds nothing to the file count or to the bytes, and the file with
    // two links gives the one extra hard link.
    EXPECT_EQ(p->directoriesCount, 1u);
    EXPECT_EQ(p->filesCount, 1u);
    EXPECT_EQ(p->totalFileBytes, 5000u);
    auto* r = static_cast<ReiserFSProcessor*>(p.get());
    EXPECT_EQ(r->statistics[0], 1u);   // one extra hard link
    EXPECT_EQ(r->statistics[1], 1u);   // one symbolic link
    // One past the highest used block, 201.
    EXPECT_EQ(r->usedAreaEnd, 202u);
    // The record carries the counts, and a record-fed read takes them back.
    PartitionInfo record;
    p->GetPartitionInfo(&record);
    EXPECT_EQ(record.kindValues[0], 1u);
    EXPECT_EQ(record.kindValues[1], 1u);
    // The journal size in blocks. The next value is the used end in sectors, 202 blocks of two
    // sectors.
    EXPECT_EQ(record.kindValues[6], 20u);
    EXPECT_EQ(record.kindValues[7], 404u);
    EXPECT_EQ(record.fsOptions, 0u);
    auto q = v.Open();
    q->ReadControlStructures(0, &record);
    auto* s = static_cast<ReiserFSProcessor*>(q.get());
    EXPECT_EQ(q->filesCount, 1u);
    EXPECT_EQ(s->statistics[1], 1u);
    EXPECT_EQ(s->usedAreaEnd, 202u);
}

// ---- relocation, resize and format ----

// A populated 3.6 volume of 1024-byte blocks on 512-byte sectors at
// `start` of a memory disk: a journal of 20 blocks (F = 87), a tree of
// files whose indirect items name the data blocks in order; every data
// block holds a pattern of its place in that order.
struct Populated {
    // One bitmap block covers 8192 blocks. A leaf with 200 pointers takes 24 + 48 + 44 + 800 = 916
    // bytes and a node with 30 children 24 + 464 + 240 = 728, so both fit in 1024. Raising either
    // constant needs this sum again.
    static constexpr uint32_t kF = 87, kQ = 8 * kB, kPerLeaf = 200, kFanOut = 30;
    Populated(RecordingDisk& d, uint64_t first, uint32_t count) : disk(d), start(first), blocks(count) {}
    uint8_t* Block(uint32_t b) { return disk.Bytes().data() + size_t(start) * 512 + size_t(b) * kB; }
    static void Pattern(uint8_t* b, uint32_t i) {
        // The multiplication wraps at 32 bits. The multiplier is odd, so different indexes always
        // give different first words, and a block that ends up in another's place is noticed.
        for (uint32_t k = 0; k < kB; k += 4) PutLe32(b + k, i * 2654435761u + k);
    }
    // Nodes and data at the given blocks: `places` is consumed from the
    // front, leaves first, then the levels above, the data blocks last.
    void Build(uint32_t dataCount, std::vector<uint32_t> places) {
        size_t next = 0;
        // Hands out the next place and throws when the list is too short. The order is part of the
        // contract: 450 data blocks take three leaves, one node above them, then the data.
        // `dataCount` must be at least 1, or there is no leaf to become the root.
        auto take = [&]() { return places.at(next++); };
        std::vector<uint32_t> level;
        const uint32_t leaves = (dataCount + kPerLeaf - 1) / kPerLeaf;
        std::vector<std::vector<uint32_t>> pointers(leaves);
        for (uint32_t l = 0; l < leaves; ++l) level.push_back(take());
        uint16_t height = 1;
        // Groups up to 30 nodes under one parent until a single node is left: 100 leaves give 4
        // nodes, then 1. A lone leaf skips the loop and is itself the root.
        while (level.size() > 1) {
            std::vector<uint32_t> up;
            for (size_t i = 0; i < level.size(); i += kFanOut) {
                const uint32_t at = take();
                Internal(Block(at), uint16_t(height + 1),
                         std::vector<uint32_t>(level.begin() + i, level.begin() + std::min(level.size(), i + kFanOut)));
                up.push_back(at);
            }
            level = up;
            ++height;
        }
        root = level.at(0);
        for (uint32_t i = 0; i < dataCount; ++i) {
            const uint32_t at = take();
            data.push_back(at);
            Pattern(Block(at), i);
            pointers[i / kPerLeaf].push_back(at);
        }
        for (uint32_t l = 0; l < leaves; ++l) {
            // Leaves are written only now because their pointers are known once the data blocks
            // have places. They took the first places, so leaf l is at `places[l]`.
            Leaf leaf(Block(places[l]));
            leaf.Stat(l == 0 ? 0x41ED : 0x81A4, 1, uint64_t(pointers[l].size()) * kB);
            leaf.Indirect(pointers[l]);
        }
        used.assign(blocks, false);
        for (uint32_t b = 0; b < kF; ++b) used[b] = true;
        // Bitmap blocks after the first sit at multiples of 8192 and are marked as used, so
        // `places` has to step over them.
        for (uint32_t b = kQ; b < blocks; b += kQ) used[b] = true;
        for (size_t i = 0; i < next; ++i) used[places[i]] = true;
        const uint32_t bitmaps = (blocks + kQ - 1) / kQ;
        for (uint32_t g = 0; g < bitmaps; ++g) {
            uint8_t* bm = Block(g == 0 ? 65 : g * kQ);
            // Starts with every bit set and clears the free blocks, so the bits past the volume's
            // end stay set. For 10000 blocks these are the bits for 10000 to 16383 in the second
            // bitmap.
            std::memset(bm, 0xFF, kB);
            for (uint32_t b = g * kQ; b < std::min(blocks, g * kQ + kQ); ++b)
                if (!used[b]) bm[(b - g * kQ) / 8] &= uint8_t(~(1u << (b % 8)));
        }
        // Counted from the same flags as the bitmaps, so the two agree: 10000 blocks less 87
        // fixed, one bitmap and 454 placed blocks leave 9458.
        uint32_t free = 0;
        for (bool u : used) free += !u;
        uint8_t* sb = Block(64);
        std::memset(sb, 0, kB);
        PutLe32(sb + 0, blocks);
        PutLe32(sb + 4, free);
        PutLe32(sb + 8, root);
        PutLe32(sb + 12, kJ);
        PutLe32(sb + 20, kF - kJ - 1);
        PutLe16(sb + 44, kB);
        PutLe16(sb + 46, 10);
        PutLe16(sb + 48, 2);
        std::memcpy(sb + 52, "ReIsEr2Fs", 9);
        PutLe16(sb + 70, uint16_t(bitmaps));
        PutLe16(sb + 72, 2);
        std::memcpy(sb + 84, "0123456789abcdef", 16);
        std::memcpy(sb + 100, "populated", 9);
    }
    RecordingDisk& disk;
    uint64_t start;
    uint32_t blocks;
    uint32_t root = 0;
    std::vector<uint32_t> data;
    std::vector<bool> used;
};

std::unique_ptr<ReiserFSProcessor> OpenAt(Fdisk::SimpleDisk* disk, uint64_t start, uint64_t sectors) {
    std::unique_ptr<ReiserFSProcessor> p(new ReiserFSProcessor);
    p->SetPlacement(disk, 512, start, sectors, nullptr, nullptr, nullptr, nullptr);
    p->ReadSuperblock();
    return p;
}

// The data blocks in file order, followed from the root.
void CollectData(ReiserFSProcessor& p, uint32_t block, std::vector<uint32_t>& out) {
    SectorBuffer node(kB, 512);
    p.ReadSectors(uint64_t(block) * 2, 2, node.Data());
    const uint8_t* n = node.Data();
    const uint32_t level = GetLe16(n), items = GetLe16(n + 2);
    // An internal node with `items` keys has one more child than that, hence the inclusive bound.
    // Children are visited left to right, which keeps the data in file order.
    if (level > 1) {
        for (uint32_t j = 0; j <= items; ++j) CollectData(p, GetLe32(n + 24 + 16 * items + 8 * j), out);
        return;
    }
    for (uint32_t i = 0; i < items; ++i) {
        const uint8_t* head = n + 24 + 24 * i;
        // Type 1 items hold block pointers; stat items are skipped. Every pointer is kept as it
        // stands, and the fixture writes no holes.
        if (GetLe32(head + 12) >> 28 != 1) continue;
        for (uint32_t k = 0; k < GetLe16(head + 18); k += 4) out.push_back(GetLe32(n + GetLe16(head + 20) + k));
    }
}

// What a resize from `from` (sectors) to `to` left: the error, or the
// target's check failures (the superblock written last, no sector read
// after this run wrote it, walked clean, free count, label, id, content in
// file order).
std::string Relocate(RecordingDisk& disk, Populated& v, uint64_t sectors, RecordingDisk& onto, uint64_t to,
                     uint64_t toSectors, bool noFit, char* shape = nullptr) {
    std::unique_ptr<ReiserFSProcessor> source;
    try {
        source = OpenAt(&disk, v.start, sectors);
        source->ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
        return "source: " + Text(e);
    }
    std::unique_ptr<ReiserFSProcessor> target(new ReiserFSProcessor);
    target->SetPlacement(&onto, 512, to, toSectors, nullptr, nullptr, nullptr, nullptr);
    OperationParameters params;
    params.disableFitting = noFit ? 1 : 0;
    // Cleared after the source was walked, so those reads do not count. When source and target
    // share a disk, the log then shows only what the target's calculation and resize did.
    disk.log.clear();
    onto.log.clear();
    try {
        target->CalculateParameters(&params, source.get());
        // Must be read after the calculation, which chooses the layout, and the used end is tested
        // before the overlap end.
        if (shape) *shape = target->usedAreaEnd ? 'a' : target->overlapEnd ? 'b' : 'c';
        target->Resize(source.get());
    } catch (const Common::Error& e) {
        return Text(e);
    }
    // The superblock is the last write: until then the old volume stands.
    const resizer_test::Transfer* last = nullptr;
    for (const resizer_test::Transfer& t : onto.log)
        if (t.operation == Fdisk::kIoWrite) last = &t;
    // The superblock is 64 KiB into the volume, 128 sectors of 512 bytes, and its block is two
    // sectors long. Any later write, or none at all, fails the check.
    if (!last || last->sector != target->startSector + 128 || last->count != 2) return "superblock not written last";
    std::vector<bool> written(onto.Bytes().size() / 512);
    for (const resizer_test::Transfer& t : onto.log) {
        for (uint64_t s = t.sector; s < t.sector + t.count; ++s) {
            // Walks the transfers in their order. On a shared disk, reading a sector the run has
            // already written would mean old content was lost before it was copied. On separate
            // disks the check does not apply.
            if (t.operation == Fdisk::kIoWrite) written[s] = true;
            else if (written[s] && &onto == &disk) return "sector " + std::to_string(s) + " read after it was written";
        }
    }
    std::unique_ptr<ReiserFSProcessor> moved;
    try {
        // Uses the target's own start and length, since fitting may have changed the ones asked
        // for.
        moved = OpenAt(&onto, target->startSector, target->fsSectors);
        moved->ReadControlStructures(0, nullptr);
    } catch (const Common::Error& e) {
        return "target: " + Text(e);
    }
    if (moved->freeBlocks != target->freeBlocks) return "free blocks";
    if (std::u16string(moved->volumeLabel) != u"populated") return "label";
    if (std::memcmp(moved->volumeId, "0123456789abcdef", 16) != 0) return "id";
    try {
        std::vector<uint32_t> data;
        CollectData(*moved, moved->rootBlock, data);
        if (data.size() != v.data.size()) return "data block count";
        SectorBuffer expected(kB, 512), actual(kB, 512);
        for (uint32_t i = 0; i < data.size(); ++i) {
            Populated::Pattern(expected.Data(), i);
            moved->ReadSectors(uint64_t(data[i]) * 2, 2, actual.Data());
            if (std::memcmp(expected.Data(), actual.Data(), kB) != 0) return "content of data block " + std::to_string(i);
        }
    } catch (const Common::Error& e) {
        return "content: " + Text(e);
    }
    return "";
}

// Expands (first block, count) pairs into one list and keeps their order, which decides what Build
// puts where.
std::vector<uint32_t> Places(std::initializer_list<std::pair<uint32_t, uint32_t>> runs) {
    std::vector<uint32_t> out;
    for (const auto& run : runs)
        for (uint32_t b = run.first; b < run.first + run.second; ++b) out.push_back(b);
    return out;
}

TEST(ReiserFSResizeTest, MovesKeepTreeAndContent) {
    // 10000 blocks (two bitmap groups); three leaves, one internal node,
    // 450 data blocks spread low, around the bitmap position 8192 and high.
    const std::vector<uint32_t> places =
        Places({{87, 4}, {300, 100}, {8150, 41}, {8193, 60}, {9000, 249}});
    struct Case {
        const char* name;
        uint64_t from, to, toSectors;   // sectors; the source has 20000
        bool other, noFit;
        char shape;                     // a: end only, b: around blocks that stay, c: packed
    } cases[] = {
        {"copy to another disk", 0, 0, 20000, true, false, 'c'},
        {"grown at the end", 0, 0, 24000, false, false, 'a'},
        {"shrunk at the end", 0, 0, 18600, false, false, 'a'},
        {"shrunk below the used end", 0, 0, 17000, false, false, 'b'},
        {"moved up by 10 blocks", 0, 20, 20000, false, false, 'b'},
        {"moved down by 10 blocks onto the bitmap position", 20, 0, 20000, false, false, 'b'},
        {"moved up by 3 sectors", 0, 3, 20000, false, true, 'c'},
        {"moved down by 3 sectors", 3, 0, 20000, false, true, 'c'},
        {"moved up by 3 sectors, fitted", 0, 3, 20000, false, false, 'b'},
    };
    for (const Case& c : cases) {
        // The highest data block is 9248, so the used area ends at sector 18498. A length of 18600
        // sectors still holds it and only the end changes, while 17000 sectors are 8500 blocks and
        // the last run has to move. Three sectors are one and a half blocks, so without fitting no
        // block can stay where it is.
        RecordingDisk disk(26000);
        std::unique_ptr<RecordingDisk> other(c.other ? new RecordingDisk(20000) : nullptr);
        Populated v(disk, c.from, 10000);
        v.Build(450, places);
        char shape = 0;
        EXPECT_EQ(Relocate(disk, v, 20000, other ? *other : disk, c.to, c.toSectors, c.noFit, &shape), "")
            << c.name;
        EXPECT_EQ(shape, c.shape) << c.name;
    }
}

TEST(ReiserFSResizeTest, MovesOfMoreBlocksThanOneBatch) {
    // 20000 data blocks behind 105 nodes: more than one batch of 16 MiB,
    // moved by 3 sectors either way in place; every block is read before
    // anything overwrites it.
    for (uint64_t to : {3u, 0u}) {
        // Goes 3 sectors up from 0, then 3 down from 3. The two directions need opposite copy
        // orders to stay clear of their own writes.
        const uint64_t from = to ? 0 : 3;
        RecordingDisk disk(48100);
        Populated v(disk, from, 24000);
        // The runs leave out 8192 and 16384, the bitmap positions, and add up to the 105 nodes and
        // 20000 data blocks. At 1 KiB each the data alone is about 19.5 MiB.
        v.Build(20000, Places({{87, 8105}, {8193, 8191}, {16385, 3809}}));
        EXPECT_EQ(Relocate(disk, v, 48000, disk, to, 48000, true), "") << "to " << to;
    }
}

TEST(ReiserFSLayoutTest, NewVolumesAndRefusals) {
    // A new volume holds the 64 KiB before the superblock, the superblock, one bitmap, the
    // journal, its header and the root. With 512-byte blocks and a journal of 516 that is 130 +
    // 516 + 1 = 647 blocks before the root, so 648 blocks leave none free. Unless minimized, the
    // expected counts are multiples of 8: 8750 possible blocks become 8744.
    struct Case {
        const char* name;
        uint64_t sectors;
        uint32_t sectorSize, blockSize;
        bool minimize;
        std::string error;
        uint32_t sectorsPerBlock, blocks, journal, first, free;
        uint32_t transaction;  // the journal's longest transaction, as the peer tools write it
    } cases[] = {
        {"600 sectors: no block size leaves room", 600, 512, 0, false, "Format impossible", 0, 0, 0, 0, 0, 0},
        {"650 sectors: 512-byte blocks", 650, 512, 0, false, "", 1, 648, 516, 647, 0, 128},
        {"minimized", 200000, 512, 0, true, "", 1, 644, 512, 643, 0, 128},
        {"1024-byte blocks: the journal ends at the first bitmap position", 20000, 512, 2, false, "", 2, 10000, 8125,
         8192, 10000 - 2 - 8192, 256},
        {"2048-byte blocks, a journal shorter than twice the longest transaction", 4096, 512, 4, false, "", 4, 1024,
         988, 1023, 0, 494},
        {"4096-byte blocks", 70000, 512, 0, false, "", 8, 8744, 8192, 8211, 8744 - 1 - 8211, 1024},
        {"8192-byte blocks: no longer transactions", 140000, 512, 16, false, "", 16, 8744, 8192, 8203, 8744 - 1 - 8203,
         1024},
        {"block size 3 sectors", 100000, 512, 3, false, "Format impossible", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        RecordingDisk disk(c.sectors + 1, c.sectorSize);
        ReiserFSProcessor p;
        p.SetPlacement(&disk, c.sectorSize, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = c.blockSize;
        params.minimizeSize = c.minimize;
        std::string error;
        try {
            p.CalculateParameters(&params, nullptr);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, c.error) << c.name;
        if (!error.empty()) continue;
        EXPECT_EQ(p.sectorsPerBlock, c.sectorsPerBlock) << c.name;
        EXPECT_EQ(p.blockCount, c.blocks) << c.name;
        EXPECT_EQ(p.journalSize, c.journal) << c.name;
        EXPECT_EQ(p.firstAfterJournal, c.first) << c.name;
        EXPECT_EQ(p.freeBlocks, c.free) << c.name;
        // What the format writes is a volume this processor walks clean,
        // with the root right after the journal (one further when that is
        // a bitmap position) and the free count it computed.
        try {
            p.Format();
            auto q = OpenAt(&disk, 0, c.sectors);
            q->ReadControlStructures(0, nullptr);
            EXPECT_EQ(q->freeBlocks, c.free) << c.name;
            EXPECT_EQ(q->directoriesCount, 1u) << c.name;
            // With 1024-byte blocks the journal header is at 66 + 8125 = 8191. Block 8192 is a
            // bitmap position, so the root goes to 8193 and the free count loses one block more.
            EXPECT_EQ(q->rootBlock, c.first % (8 * c.sectorsPerBlock * c.sectorSize) ? c.first : c.first + 1) << c.name;
            EXPECT_EQ(p.writtenSectors, uint64_t(c.blocks - c.free) * c.sectorsPerBlock) << c.name;
            // The superblock and the journal header both carry it.
            const uint8_t* bytes = disk.Bytes().data();
            const size_t blockBytes = size_t(c.sectorsPerBlock) * c.sectorSize;
            // The journal starts two blocks after the one at 64 KiB, past the superblock and the
            // first bitmap, and its header follows the last journal block.
            const size_t header = (65536 / blockBytes + 2 + c.journal) * blockBytes;
            // The parameters have the same layout in both places, starting at byte 12, so one set
            // of offsets serves for both.
            for (const uint8_t* parameters : {bytes + 65536 + 12, bytes + header + 12}) {
                EXPECT_EQ(GetLe32(parameters + 12), c.transaction) << c.name;
                // Integer division rounds down: 128 gives 112, 494 gives 434 and 1024 gives 900.
                EXPECT_EQ(GetLe32(parameters + 20), c.transaction * 900 / 1024) << c.name;  // the batch
                EXPECT_EQ(GetLe32(parameters + 24), 30u) << c.name;                         // the commit age
            }
            EXPECT_EQ(GetLe32(bytes + header + 12), 65536 / blockBytes + 2) << c.name;
        } catch (const Common::Error& e) {
            ADD_FAILURE() << c.name << ": " << Text(e);
        }
    }
}

TEST(ReiserFSLayoutTest, ResizesRefused) {
    // The second disk holds no volume. It only offers sectors of 4096 bytes, which a 1024-byte
    // block cannot fill.
    RecordingDisk disk(26000), large(5001, 4096);
    Populated v(disk, 0, 10000);
    v.Build(450, Places({{87, 4}, {300, 100}, {8150, 41}, {8193, 60}, {9000, 249}}));
    // The source is read completely first, because the refusals depend on its block size and used
    // blocks. The last case offers 1000 sectors, 500 blocks, to a volume that already uses more
    // than 540.
    auto source = OpenAt(&disk, 0, 20000);
    source->ReadControlStructures(0, nullptr);
    resizer_test::ToyProcessor swap(15);
    struct Case {
        const char* name;
        FSProcessor* from;
        Fdisk::SimpleDisk* onto;
        uint32_t sectorSize;
        uint64_t sectors;
        uint32_t blockSize;
    } cases[] = {
        {"another kind", &swap, &disk, 512, 20000, 0},
        {"1024-byte blocks on 4096-byte sectors", source.get(), &large, 4096, 5000, 0},
        {"another block size asked for", source.get(), &disk, 512, 20000, 4},
        {"less room than the used blocks", source.get(), &disk, 512, 1000, 0},
    };
    for (const Case& c : cases) {
        ReiserFSProcessor target;
        target.SetPlacement(c.onto, c.sectorSize, 0, c.sectors, nullptr, nullptr, nullptr, nullptr);
        OperationParameters params;
        params.blockSize = c.blockSize;
        std::string error;
        try {
            // The refusal has to come from the calculation itself; Resize is not called in this
            // test.
            target.CalculateParameters(&params, c.from);
        } catch (const Common::Error& e) {
            error = Text(e);
        }
        EXPECT_EQ(error, "Resize impossible") << c.name;
    }
}

}  // namespace reiserfs_tests
