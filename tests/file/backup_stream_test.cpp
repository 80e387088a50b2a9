// The stored-stream splitter and checker over hand-made WIN32_STREAM_ID
// streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file/backup_stream.h"
#include "file/fakes.h"
#include "support/catalog_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One stream: its header, name and data.
Bytes stream(uint32_t id, const std::u16string& name, const Bytes& data) {
    // The header is reserved first and filled in place, so name and data can simply be appended.
    // `size` counts the data alone, and `name_size` counts bytes, not characters: u":x" gives 4.
    Bytes out(sizeof(backup_stream_header));
    backup_stream_header header{};
    header.stream_id = id;
    header.stream_attributes = 0;
    header.size = data.size();
    header.name_size = uint32_t(name.size() * 2);
    Common::Layout::MutableByteView(out).Write(0, header);
    for (char16_t c : name) {
        // Low byte first, as the name is stored in UTF-16LE.
        out.push_back(uint8_t(c));
        out.push_back(uint8_t(c >> 8));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes without their last `count`.
Bytes cut(Bytes bytes, size_t count) {
    // `count` must not exceed the length, or the subtraction wraps around to a huge size.
    bytes.resize(bytes.size() - count);
    return bytes;
}

// The offset is the first 8 bytes of the stream's data, low byte first, and so is included in the
// header's size: 4 data bytes give a size of 12.
Bytes sparse_block(uint64_t offset, const Bytes& data) {
    Bytes body(8);
    for (int i = 0; i < 8; ++i) body[i] = uint8_t(offset >> (8 * i));
    body.insert(body.end(), data.begin(), data.end());
    return stream(kBackupSparseBlock, u"", body);
}

// A consumer that keeps every block it is given.
class collector : public file_backup_stream {
public:
    void write(const block& data) override {
        // write returns nothing, so a failure is left with record for the splitter to find.
        // Nothing is kept from the refused block.
        if (fail_writes) {
            record(Common::kErrorDiskFull);
            return;
        }
        lengths.push_back(data->length());
        bytes.insert(bytes.end(), data->data(), data->data() + data->length());
    }
    Bytes bytes;
    std::vector<uint32_t> lengths;
    bool fail_writes = false;
};

class stopper : public ChunkNTBackupStreamCallback {
public:
    explicit stopper(uint64_t allowed) : allowed_(allowed) {}
    bool OnChunk(uint64_t count) override {
        // The refused chunk is counted too. With 20 allowed, a header of 20 passes, and 5 data
        // bytes then bring the sum to 25 and stop the copy.
        seen += count;
        return seen <= allowed_;
    }
    uint64_t seen = 0;

private:
    uint64_t allowed_;
};

class BackupStreams : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

const Bytes kData = {'h', 'e', 'l', 'l', 'o'};
const Bytes kAlternate = {'a', 'l', 't'};
const Bytes kSecurity = Bytes(10, 0x5A);

TEST_F(BackupStreams, FlagsRouteDataAndMetadata) {
    const Bytes data = stream(kBackupData, u"", kData);
    const Bytes alternate = stream(kBackupAlternateData, u":one:$DATA", kAlternate);
    const Bytes security = stream(kBackupSecurityData, u"", kSecurity);
    const Bytes sparse = sparse_block(4096, {1, 2, 3, 4});
    const Bytes unknown = stream(0x33, u"", {9, 9});
    const Bytes whole = join({data, security, alternate, sparse, unknown});
    struct Case {
        uint32_t flags;
        Bytes expected;
    } cases[] = {
        {0, whole},
        {kBackupNoDataStreams, join({security, alternate, unknown})},
        {kBackupDataOnly, join({data, sparse})},
        {kBackupNoDataStreams | kBackupDataOnly, {}},
    };
    // Sparse blocks go with the file data, and a stream of unknown id goes with the metadata.
    // Setting both flags leaves nothing to copy, yet the input must still be walked to its end
    // without an error. What is copied keeps its order.
    for (const Case& c : cases) {
        Testing::memory_file input;
        input.bytes = whole;
        collector out;
        stopper chunks(UINT64_MAX);
        Common::Error e = split_backup_streams_by_flags(&out, &input, c.flags, &chunks);
        EXPECT_TRUE(e.IsEmpty()) << std::hex << e.Code() << " flags " << c.flags;
        EXPECT_EQ(out.bytes, c.expected) << "flags " << c.flags;
        // Only copied bytes reach the callback; skipped streams are not reported.
        EXPECT_EQ(chunks.seen, c.expected.size());
        EXPECT_EQ(input.position, whole.size()) << "every stream is passed, copied or skipped";
    }
}

TEST_F(BackupStreams, SkippedSparseBlockReadsItsOffsetAndSeeksTheRest) {
    // The sparse block's data (8-byte offset + 6 bytes) is skipped; the
    // stream after it must still be found.
    const Bytes whole = join({sparse_block(0x10000, {1, 2, 3, 4, 5, 6}),
                              stream(kBackupAlternateData, u":x", kAlternate)});
    Testing::memory_file input;
    input.bytes = whole;
    collector metadata;
    // The null argument is the consumer for file data, so the sparse block has nowhere to go. Its
    // size of 14 already includes the 8 offset bytes: once they are read, only 6 remain to be
    // passed over, and going 14 further would miss the next header.
    Common::Error e = split_backup_streams(&input, nullptr, &metadata, nullptr);
    ASSERT_TRUE(e.IsEmpty()) << std::hex << e.Code();
    EXPECT_EQ(metadata.bytes, stream(kBackupAlternateData, u":x", kAlternate));
}

TEST_F(BackupStreams, EmptyStreamGivesALoneHeaderBlock) {
    Testing::memory_file input;
    input.bytes = stream(kBackupAlternateData, u"", {});
    collector out;
    ASSERT_TRUE(split_backup_streams(&input, nullptr, &out, nullptr).IsEmpty());
    // With no name and no data there is just the 20-byte header, and no block of length 0 follows
    // it.
    EXPECT_EQ(out.lengths, std::vector<uint32_t>{20});
}

TEST_F(BackupStreams, LargeStreamsComeInDefaultBlocks) {
    const Bytes big(40000, 0x11);
    Testing::memory_file input;
    input.bytes = stream(kBackupData, u"", big);
    collector out;
    ASSERT_TRUE(split_backup_streams(&input, &out, nullptr, nullptr).IsEmpty());
    // The header comes as a block of its own. The data follows in pieces of 16384, with 7232 bytes
    // left for the last.
    EXPECT_EQ(out.lengths, (std::vector<uint32_t>{20, 16384, 16384, 40000 - 2 * 16384}));
}

TEST_F(BackupStreams, BrokenInputGivesItsError) {
    // A partial header or a sparse block under 8 bytes is corrupt in itself and has no cause.
    // Where a valid header promises more than the input holds, the read fails with end of file as
    // its cause; this must hold for skipped streams too, where simply seeking ahead could go past
    // the end unnoticed.
    const Bytes good = stream(kBackupData, u"", kData);
    struct Case {
        const char* what;
        Bytes input;
        bool skip;          // no consumer: the stream is skipped
        uint32_t code;
        uint32_t cause;
    } cases[] = {
        {"header cut short", join({good, Bytes(19, 0)}), false, Common::kErrorCorrupted, 0},
        {"data beyond the input (copied)",
         cut(stream(kBackupData, u"", kData), 2),
         false, Common::kErrorReadFailed, Common::kErrorEndOfFile},
        {"name beyond the input (skipped)",
         cut(stream(kBackupData, u"abcdef", {}), 4),
         true, Common::kErrorReadFailed, Common::kErrorEndOfFile},
        {"sparse block without its offset (skipped)", stream(kBackupSparseBlock, u"", {1, 2, 3}),
         true, Common::kErrorCorrupted, 0},
    };
    for (const Case& c : cases) {
        Testing::memory_file input;
        input.bytes = c.input;
        collector out;
        Common::Error e = split_backup_streams(&input, c.skip ? nullptr : &out, nullptr, nullptr);
        EXPECT_EQ(e.Code(), c.code) << c.what;
        EXPECT_EQ(e.GetCause().Code(), c.cause) << c.what;
    }
}

TEST_F(BackupStreams, ConsumerAndCallbackStops) {
    const Bytes whole = stream(kBackupData, u"", kData);
    {
        Testing::memory_file input;
        input.bytes = whole;
        collector out;
        out.fail_writes = true;
        Common::Error e = split_backup_streams(&input, &out, nullptr, nullptr);
        // The consumer's own error becomes the cause, and the outer code tells on which side the
        // copy failed. A failed read is wrapped the same way further down.
        EXPECT_EQ(e.Code(), Common::kErrorWriteFailed);
        EXPECT_EQ(e.GetCause().Code(), Common::kErrorDiskFull);
    }
    {
        Testing::memory_file input;
        input.bytes = whole;
        collector out;
        stopper chunks(20);   // the header passes, the data is refused
        Common::Error e = split_backup_streams(&input, &out, nullptr, &chunks);
        EXPECT_EQ(e.Code(), Common::kErrorCancelled);
    }
    {
        Testing::memory_file input;
        input.bytes = whole;
        // The failure is armed before the first read, so not even a header is obtained.
        input.fail_next = Common::kErrorDriveNotReady;
        collector out;
        Common::Error e = split_backup_streams(&input, &out, nullptr, nullptr);
        EXPECT_EQ(e.Code(), Common::kErrorReadFailed);
        EXPECT_EQ(e.GetCause().Code(), Common::kErrorDriveNotReady);
    }
}

TEST_F(BackupStreams, CheckerRefusesWhatBreaksTheFormat) {
    const Bytes good = join({stream(kBackupData, u"", kData),
                             stream(kBackupAlternateData, u":one:$DATA", kAlternate),
                             sparse_block(8, {7})});
    Bytes odd_name = stream(kBackupAlternateData, u":a", kAlternate);
    // Byte 16 is the low byte of the name size, after the 4-byte id, 4-byte attributes and 8-byte
    // data size. The name ":a" takes 4 bytes, and 3 cannot be a whole number of UTF-16 characters.
    odd_name[16] = 3;
    struct Case {
        const char* what;
        Bytes input;
        bool ok;
    } cases[] = {
        {"well formed", good, true},
        {"empty", {}, true},
        {"unknown stream id", join({good, stream(0x77, u"", {1})}), false},
        {"stream id 0", stream(0, u"", {}), false},
        {"odd name size", odd_name, false},
        {"name longer than a stream name", stream(kBackupAlternateData, std::u16string(600, u'n'), {}), false},
        {"sparse block without its offset", stream(kBackupSparseBlock, u"", {1}), false},
        {"data cut short", Bytes(good.begin(), good.end() - 1), false},
        {"header cut short", join({good, Bytes(7, 1)}), false},
    };
    // The checker is stricter than the splitter, which passes streams of unknown id on as
    // metadata; here they make the input corrupt.
    for (const Case& c : cases) {
        // Whole, and byte by byte: a header split across blocks is judged
        // the same.
        for (bool bytewise : {false, true}) {
            // The checker remembers its place in the stream between calls, so each run needs a new
            // one.
            backup_stream_checker checker;
            Common::Error e;
            if (bytewise) {
                // The loop ends at the first error, so that a later byte cannot replace it.
                for (size_t i = 0; i < c.input.size() && e.IsEmpty(); ++i)
                    e = checker.feed(&c.input[i], 1);
            } else {
                // For the empty case this passes length 0, possibly with a null pointer, and must
                // succeed.
                e = checker.feed(c.input.data(), c.input.size());
            }
            // Data that is cut short looks valid for as long as more could follow, so only finish
            // can tell that the input ended too early. It is not called after an error, which
            // would be overwritten.
            if (e.IsEmpty()) e = checker.finish();
            EXPECT_EQ(e.IsEmpty(), c.ok) << c.what << (bytewise ? " (byte by byte)" : "");
            if (!c.ok) {
                EXPECT_EQ(e.Code(), Common::kErrorCorrupted) << c.what;
            }
        }
    }
}

TEST_F(BackupStreams, ContextCountsAsksAndBuildsErrors) {
    class recorder : public backup_progress {
    public:
        void progress(uint64_t done) override { reports.push_back(done); }
        bool cancelled() override { return stop; }
        uint32_t ask(uint32_t question, const char16_t* path) override {
            asked = question;
            asked_path = path;
            return 2;
        }
        std::vector<uint64_t> reports;
        bool stop = false;
        // Starts at a value other than the expected 0, so the check below proves that ask was
        // really called.
        uint32_t asked = 99;
        std::u16string asked_path;
    } progress;
    BackupContext context(&progress, u"C:\\x", false);
    EXPECT_TRUE(context.AddProcessed(10));
    EXPECT_TRUE(context.AddProcessedHalf(7));   // 3 reported, 4 added silently
    EXPECT_EQ(progress.reports, (std::vector<uint64_t>{10, 13}));
    EXPECT_EQ(context.total(), 17u);
    progress.stop = true;
    // A cancelled call returns false and adds nothing: the total stays at 17 rather than 22.
    EXPECT_FALSE(context.AddProcessed(5));
    EXPECT_EQ(context.total(), 17u);
    EXPECT_EQ(context.AskSecurity(), 2u);
    EXPECT_EQ(progress.asked, 0u);
    EXPECT_EQ(progress.asked_path, u"C:\\x");

    // Without a progress object nothing can cancel and nobody can be asked, so AskSecurity gives
    // 0.
    BackupContext alone(nullptr, u"C:\\y", true);
    EXPECT_TRUE(alone.AddProcessed(1));
    EXPECT_EQ(alone.AskSecurity(), 0u);

    Common::Error cause(1, 2, Common::kErrorDiskFull);
    // The flag given to the constructor picks the outer code: false gives the restore error, true
    // the backup error. The path comes from the context, and the hint is stored as a number beside
    // it.
    Common::Error e = context.MakeErrorWithCause(3, 4, cause, kHintRawEncrypted);
    EXPECT_EQ(e.Code(), Common::kErrorRestoreItemFailed);
    EXPECT_EQ(std::u16string(e.GetTextW("Path")), u"C:\\x");
    EXPECT_EQ(e.GetNumber("Hints"), 3u);
    EXPECT_STREQ(e.ParameterNames(), "Path,Hints");
    EXPECT_EQ(e.GetCause().Code(), Common::kErrorDiskFull);
    EXPECT_EQ(alone.MakeErrorWithCause(5, 6, cause, kHintStream).Code(),
              Common::kErrorBackupItemFailed);
}

}  // namespace
