// The state script's reader and writer over a recording fake of the
// engine side: the record sequence, every error code from a minimal
// script, the argument table, and write-then-read round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "operations/script_errors.h"
#include "operations/state_script.h"
#include "recording_engine.h"

using namespace Operations;
using OperationsTest::RecordingEngine;

namespace {

// Passes the length explicitly, so an empty string still reaches the reader as a non-null pointer
// with size 0. The Error object is dropped; tests that use this helper judge the returned code and
// what the engine recorded.
int Read(const std::string& text, RecordingEngine& engine) {
    Common::Error error;
    return ReadDaStateScript(text.c_str(), text.size(), engine, error);
}

// One script with a numbered disk, an easy_volumes disk, a trace line and three commands.
// Partition fields run id, type, start, size, letter, access, file system flags, so "219 7 63
// 16002 C 0 3" has access 0 and flags 3. An easy volume gives a 32-letter GUID in place of type,
// start and size.
const char kIllustration[] =
    "[state]\n"
    "version 1\n"
    "id_new 4\n"
    "computer 1\n"
    "disk 1 512 305419896 128 63 254 65535\n"
    "219 7 63 16002 C 0 3\n"
    "221 12 16065 32130 * 0 0\n"
    "easy_volumes 2\n"
    "223 bfkmaaodeiklaaaagaaaaaaaaaaaaaaa * 0 0\n"
    "trace 0 0\n"
    "[commands]\n"
    "id 219\n"
    "lock 1\n"
    "delete\n"
    "commit\n";

TEST(StateScriptReader, IllustrationParses) {
    RecordingEngine engine;
    ASSERT_EQ(Read(kIllustration, engine), kDaScriptOk);
    // The order is the contract: state records come first, then the trace values as commands 191
    // and 192, then complete_ids, and only then lock and reopen. Commands from the script start
    // after finish_reopen, between two 190 calls. id, lock and delete arrive as 74, 164 and 16.
    const std::vector<std::string> expected = {
        "refresh", "prepare", "id_new 4", "computer", "disk 1", "partition 219", "partition 221", "disk 2",
        "partition 223", "command 191", "command 192", "complete_ids", "lock", "reopen", "finish_reopen",
        "command 190", "command 74", "command 164", "command 16", "command 190", "drop_verify"};
    EXPECT_EQ(engine.calls, expected);
    ASSERT_EQ(engine.disksSeen.size(), 2u);
    const DaScriptDiskRecord& disk = engine.disksSeen[0];
    EXPECT_EQ(disk.sectorSize, 512u);
    EXPECT_EQ(disk.mbrCodeChecksum, 305419896u);
    EXPECT_EQ(disk.biosDrive, 128);
    EXPECT_EQ(disk.sectorsPerTrack, 63);
    EXPECT_EQ(disk.lastHead, 254);
    EXPECT_EQ(disk.lastSector, 65535u);
    // easy_volumes is reported through the same disk record as a numbered disk, told apart by this
    // flag.
    EXPECT_TRUE(engine.disksSeen[1].easyVolumes);
    ASSERT_EQ(engine.partitionsSeen.size(), 3u);
    EXPECT_EQ(engine.partitionsSeen[0].type, 7u);
    EXPECT_EQ(engine.partitionsSeen[0].start, 63u);
    EXPECT_EQ(engine.partitionsSeen[0].size, 16002u);
    EXPECT_EQ(engine.partitionsSeen[0].letter, 'C');
    EXPECT_EQ(engine.partitionsSeen[0].fileSystemFlags, 3u);
    EXPECT_EQ(engine.partitionsSeen[1].letter, '*');
    // The letters a to p stand for the digits 0 to 15, high digit first: "bf" is 1 and 5, giving
    // 0x15, and "km" is 10 and 12, giving 0xAC. The array names nine bytes; the remaining seven
    // are zero, matching the trailing a's.
    const uint8_t guid[16] = {0x15, 0xAC, 0x00, 0xE3, 0x48, 0xAB, 0x00, 0x00, 0x60};
    EXPECT_EQ(0, std::memcmp(engine.partitionsSeen[2].volumeGuid, guid, 16));
    // Seven in all: 191 and 192 from the trace line, 190, the three script commands, and 190
    // again. That puts the opening 190 at index 2 and the closing one at index 6.
    ASSERT_EQ(engine.commands.size(), 7u);
    EXPECT_EQ(engine.commands[2].code, 190);
    EXPECT_EQ(engine.commands[2].argument, 0u);   // temporary mode on for the replay
    EXPECT_EQ(engine.commands[3].argument, 219u);
    EXPECT_EQ(engine.commands[6].argument, 0u);   // and back as it was
}

// Line breaks are not needed between records, and "=" separates a name from its value just as a
// space does. Quotes keep "my old pc" together as one field and are not part of the stored name.
TEST(StateScriptReader, EqualsSignAndQuotedName) {
    RecordingEngine engine;
    ASSERT_EQ(Read("[state] version=1 emulated 5 \"my old pc\" [commands] commit", engine), kDaScriptOk);
    ASSERT_EQ(engine.computersSeen.size(), 1u);
    EXPECT_EQ(engine.computersSeen[0], "emulated 5 my old pc");
}

TEST(StateScriptReader, NullTextAndEmptyTemporaryModeRestored) {
    RecordingEngine engine;
    Common::Error error;
    // Null text is refused before the first engine call, so not even refresh is recorded.
    EXPECT_EQ(ReadDaStateScript(nullptr, 0, engine, error), kDaScriptNullText);
    EXPECT_TRUE(engine.calls.empty());

    RecordingEngine recording;
    // The fake answers 1 when asked for the current value of 190. The reader has to put that value
    // back at the end, not a fixed 0; the illustration test alone could not tell the two apart.
    recording.queryAnswers[190] = 1;
    ASSERT_EQ(Read("[state] version 1 [commands] commit", recording), kDaScriptOk);
    EXPECT_EQ(recording.commands.back().code, 190);
    EXPECT_EQ(recording.commands.back().argument, 1u);
}

// One minimal script and the code it must return; name is printed when the expectation fails,
// since all cases share one assertion.
struct ErrorCase {
    const char* name;
    std::string text;
    int expected;
};

TEST(StateScriptReader, EachErrorCode) {
    // Several rows pin down precedence or a boundary. A script without a version reports that even
    // though its lock_mbr also lacks a disk. A partition before any disk record is an error only
    // when its access field is non-zero: "* 1 0" fails, "* 0 0" passes. Sectors per track keeps 8
    // bits, so 256 becomes 0 and is rejected like a literal zero.
    const ErrorCase cases[] = {
        {"no state section", "version 1 [commands] commit", kDaScriptUnexpectedEnd},
        {"empty", "", kDaScriptUnexpectedEnd},
        {"no version", "[state] computer 1 [commands] commit", kDaScriptBadVersion},
        {"version 2", "[state] version 2 [commands] commit", kDaScriptBadVersion},
        {"missing version beats another error", "[state] computer 1 lock_mbr", kDaScriptBadVersion},
        {"lock_mbr without disk", "[state] version 1 computer 1 lock_mbr [commands] commit", kDaScriptDiskNotFound},
        {"locked partition without disk", "[state] version 1 computer 1 5 7 63 100 * 1 0 [commands] commit",
         kDaScriptDiskNotFound},
        {"unlocked partition without disk", "[state] version 1 computer 1 5 7 63 100 * 0 0 [commands] commit",
         kDaScriptOk},
        {"field missing", "[state] version 1 computer", kDaScriptUnexpectedEnd},
        {"no commands section", "[state] version 1 computer 1", kDaScriptUnexpectedEnd},
        {"no commit", "[state] version 1 [commands] id 5", kDaScriptUnexpectedEnd},
        {"argument missing", "[state] version 1 [commands] id", kDaScriptUnexpectedEnd},
        {"disk number 0", "[state] version 1 computer 1 disk 0 512 1 128 63 254 100 [commands] commit",
         kDaScriptCorrupted},
        {"sector size 0", "[state] version 1 computer 1 disk 1 0 1 128 63 254 100 [commands] commit",
         kDaScriptCorrupted},
        {"sectors per track 0 (8 bits kept)",
         "[state] version 1 computer 1 disk 1 512 1 128 256 254 100 [commands] commit", kDaScriptCorrupted},
    };
    for (const ErrorCase& c : cases) {
        // The fake accumulates calls and records, so each case gets its own engine.
        RecordingEngine engine;
        EXPECT_EQ(Read(c.text, engine), c.expected) << c.name;
    }
}

TEST(StateScriptReader, EngineSideErrors) {
    // Partition 5 has access 1, and the id command names it. Each block below changes one answer
    // of a fresh engine, so the result can be put down to that answer alone.
    const std::string oneDisk =
        "[state] version 1 computer 1 disk 1 512 1 128 63 254 100 5 7 63 100 C 1 0 [commands] id 5 commit";
    {
        RecordingEngine engine;
        // A partition the engine cannot match stops the replay before lock, reopen and the first
        // script command.
        engine.partitionMatch = DaScriptMatch::kNoMatch;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptPartitionNotFound);
        EXPECT_EQ(engine.calls.back(), "complete_ids");   // ids completed before the error returns
    }
    {
        RecordingEngine engine;
        engine.diskMatch = DaScriptMatch::kDuplicateNumber;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptCorrupted);
    }
    {
        RecordingEngine engine;
        engine.lockResult.error = kDaScriptNoLock;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptNoLock);
    }
    {
        RecordingEngine engine;
        engine.reopenResult.error = kDaScriptFileSystemError;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptFileSystemError);
    }
    {
        RecordingEngine engine;
        // Cancelling the lock is not a failure: the reader returns OK, but id, which would arrive
        // as 74, must not be the last command issued.
        engine.lockResult.cancelled = true;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptOk);
        EXPECT_TRUE(engine.commands.empty() || engine.commands.back().code != 74);
    }
    {
        RecordingEngine engine;
        // The engine reports a mismatch once 74 has run. The reader gives up with an error and
        // ends on a refresh.
        engine.mismatchAfterCode = 74;
        EXPECT_EQ(Read(oneDisk, engine), kDaScriptInconsistent);
        EXPECT_EQ(engine.calls.back(), "refresh");
    }
    {
        RecordingEngine engine;
        // A cancel after 74 also ends on a refresh, but unlike the mismatch it returns OK.
        engine.cancelAfterCode = 74;
        EXPECT_EQ(Read(oneDisk + "", engine), kDaScriptOk);
        EXPECT_EQ(engine.calls.back(), "refresh");
    }
    {
        // An unmatched partition of an archive computer is ignored.
        RecordingEngine engine;
        engine.partitionMatch = DaScriptMatch::kNoMatch;
        // Archive disks carry only three values, here "1 512 0", with no geometry. The next
        // number, 5, therefore already opens the partition record, and its access value is 3.
        EXPECT_EQ(Read("[state] version 1 archive 2 disk 1 512 0 5 7 63 100 * 3 0 [commands] commit", engine),
                  kDaScriptOk);
        ASSERT_EQ(engine.partitionsSeen.size(), 1u);
        EXPECT_EQ(engine.partitionsSeen[0].access, 3u);
    }
}

// Here line is just one command with its token; the loop wraps it in a state section and a commit.
struct ArgumentCase {
    const char* name;
    std::string line;
    int expected;
};

// Counts and lengths in the argument tokens of 44, 79 and 92 come from
// outside: a count the token cannot hold, or a block length shorter than
// its own length word, is a corrupt script, never an allocation the
// decoding overruns.
TEST(StateScriptReader, CountsAndLengthsMustFitTheToken) {
    // Tokens hold two letters per byte, and counts and lengths are 32-bit words with the lowest
    // byte first. "abaaaaaa" is 01 00 00 00, a count of 1, while "acaaaaaaahaaaaaa" claims 2 words
    // and holds one. Block lengths include their own 4 bytes, so 4 is the smallest non-zero length
    // accepted. "agaaaaaabbcc" claims 6 and holds exactly 6 bytes; "aiaaaaaaaa" claims 8 and holds
    // 5.
    const ArgumentCase cases[] = {
        {"44 count 0: null", "archive_check_pits aaaaaaaa", kDaScriptOk},
        {"44 count 1 with its word", "archive_check_pits abaaaaaaahaaaaaa", kDaScriptOk},
        {"44 count 0xFFFFFFFF wraps N + 1", "archive_check_pits pppppppp", kDaScriptCorrupted},
        {"44 count beyond the token", "archive_check_pits acaaaaaaahaaaaaa", kDaScriptCorrupted},
        {"44 token shorter than its count", "archive_check_pits ab", kDaScriptCorrupted},
        {"79 length 0: null", "merge_params aaaaaaaa", kDaScriptOk},
        {"79 length 4", "merge_params aeaaaaaa", kDaScriptOk},
        {"79 length 1", "merge_params abaaaaaa", kDaScriptCorrupted},
        {"79 length 3", "merge_params adaaaaaa", kDaScriptCorrupted},
        {"92 length 2", "split_params acaaaaaa", kDaScriptCorrupted},
        {"92 length huge", "split_params pppppppp", kDaScriptCorrupted},
        {"92 length beyond the token", "split_params aiaaaaaaaa", kDaScriptCorrupted},
        {"92 length 6 held", "split_params agaaaaaabbcc", kDaScriptOk},
    };
    for (const ArgumentCase& c : cases) {
        RecordingEngine engine;
        EXPECT_EQ(Read("[state] version 1 [commands] " + c.line + " commit", engine), c.expected) << c.name;
    }
}

TEST(StateScriptReader, ArgumentDecoding) {
    RecordingEngine engine;
    ASSERT_EQ(Read("[state] version 1 [commands] label aaebaaec push computer fs fat fs btrfs "
                   "label aaaa no_such_name 12 size 0x100 archive_check_pits abaaaaaaahaaaaaa commit",
                   engine),
              kDaScriptOk);
    // 190 on, then the commands, then 190 back.
    ASSERT_EQ(engine.commands.size(), 10u);
    EXPECT_EQ(engine.commands[1].code, 75);
    // Label text is four letters per UTF-16 unit, high digit first: "aaeb" is 0x0041, 'A', and
    // "aaec" is 0x0042, 'B'. This differs from the count words of 44, which are stored lowest byte
    // first.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(engine.commands[1].argument)), u"AB");
    EXPECT_EQ(engine.commands[2].code, 88);
    EXPECT_EQ(engine.commands[2].argument, 48u);
    EXPECT_EQ(engine.commands[3].argument, 12u);
    // "btrfs" is not a known file system name here; the command is still issued, with all 32 bits
    // set as its argument, and the script does not fail.
    EXPECT_EQ(engine.commands[4].argument, 0xFFFFFFFFu);
    // "aaaa" is a single zero unit, so the label is an empty string and not a null pointer.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(engine.commands[5].argument)), u"");
    EXPECT_EQ(engine.commands[6].code, 0);   // unknown names are issued as code 0 with one argument
    EXPECT_EQ(engine.commands[6].argument, 12u);
    EXPECT_EQ(engine.commands[7].argument, 256u);
    // The argument points to the count followed by that many words, so count 1 and the value 7 sit
    // side by side. The memory is read after the reader has returned, so it has to stay valid
    // beyond the call.
    const uint32_t* words = reinterpret_cast<const uint32_t*>(engine.commands[8].argument);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 7u);
}

// Builds state and commands by hand, checks the text the writer makes of them, then feeds that
// text to the reader with a second engine. Checking the text as well as the result catches an
// error that writer and reader would share.
TEST(StateScriptWriter, WriteThenReadRestoresStateAndCommands) {
    RecordingEngine source;
    source.state.savedCreatedIdCounter = 6;
    DaScriptComputerRecord computer;
    computer.id = 1;
    DaScriptDiskRecord disk;
    disk.number = 3;
    disk.sectorSize = 512;
    disk.mbrCodeChecksum = 0xDEADBEEF;
    disk.biosDrive = 0x80;
    disk.sectorsPerTrack = 63;
    disk.lastHead = 254;
    // Needs 33 bits, as does the partition size below, so a value cut to 32 bits anywhere on the
    // way would show up.
    disk.lastSector = 0x1FFFFFFFFull;
    disk.lockMainTable = true;
    DaScriptPartitionRecord partition;
    partition.id = 219;
    partition.type = 0xBC;
    partition.start = 2048;
    partition.size = 0x100000000ull;
    partition.letter = 'K';
    partition.access = 3;
    partition.fileSystemFlags = 3;
    disk.partitions.push_back(partition);
    computer.disks.push_back(disk);
    DaScriptDiskRecord easy;
    easy.easyVolumes = true;
    easy.number = 4;
    DaScriptPartitionRecord volume;
    volume.id = 221;
    // Gives 0x00, 0x11 up to 0xFF, so each of the sixteen digit letters is used. Both digits of a
    // byte are equal, so digit order is covered by the illustration test and not by this one.
    for (int i = 0; i < 16; ++i) volume.volumeGuid[i] = uint8_t(i * 17);
    easy.partitions.push_back(volume);
    computer.disks.push_back(easy);
    source.state.computers.push_back(computer);
    DaScriptComputerRecord emulated;
    emulated.kind = DaScriptComputerKind::kEmulated;
    emulated.id = 2;
    emulated.emulatedName = "old pc";
    source.state.computers.push_back(emulated);

    const std::u16string label = u"CORVANE KV";
    // The first word is the count of the words after it: 2, then 10 and 20.
    uint32_t pits[3] = {2, 10, 20};
    // The first four bytes are the length, 8, lowest byte first; it counts itself plus the four
    // payload bytes.
    uint8_t block[8] = {8, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x01};
    // Pointer arguments are stored as integers, so label, pits and block must stay alive until the
    // writer has read them.
    source.recorded = {{74, 219},
                       {164, 1},
                       {16, 0},
                       {75, reinterpret_cast<uintptr_t>(label.c_str())},
                       {44, reinterpret_cast<uintptr_t>(pits)},
                       {92, reinterpret_cast<uintptr_t>(block)},
                       {88, 187},
                       {111, 13},
                       {136, UINT64_MAX}};
    source.queryAnswers[191] = 1;
    source.queryAnswers[192] = 63;
    std::string text;
    ASSERT_EQ(WriteDaCommandScript(text, 1, source), 0);
    EXPECT_EQ(source.calls.back(), "refresh");
    // Numbers are written in decimal: 0xDEADBEEF is 3735928559 and type 0xBC is 188. lock_mbr has
    // to follow its disk line directly, because it applies to the disk read last.
    EXPECT_NE(text.find("disk 3 512 3735928559 128 63 254 8589934591\nlock_mbr\n219 188 2048 4294967296 K 3 3\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("emulated 2 \"old pc\"\n"), std::string::npos);
    // The two trace numbers are the engine's answers to queries 191 and 192.
    EXPECT_NE(text.find("trace 1 63\n[commands]\nid 219\nlock 1\ndelete\nlabel "), std::string::npos);
    // Known argument values are written as names, 187 as stack_mark and 13 as fat32, while the
    // size of 136 stays a full 64-bit decimal.
    EXPECT_NE(text.find("push stack_mark\nformat fat32\nsize 18446744073709551615\ncommit\n"), std::string::npos);

    RecordingEngine target;
    ASSERT_EQ(Read(text, target), kDaScriptOk) << text;
    ASSERT_EQ(target.disksSeen.size(), 2u);
    const DaScriptDiskRecord& readDisk = target.disksSeen[0];
    EXPECT_EQ(readDisk.number, 3u);
    EXPECT_EQ(readDisk.mbrCodeChecksum, 0xDEADBEEFu);
    EXPECT_EQ(readDisk.lastSector, 0x1FFFFFFFFull);
    EXPECT_TRUE(target.disksSeen[1].easyVolumes);
    ASSERT_EQ(target.partitionsSeen.size(), 2u);
    EXPECT_EQ(target.partitionsSeen[0].size, 0x100000000ull);
    EXPECT_EQ(target.partitionsSeen[0].letter, 'K');
    EXPECT_EQ(0, std::memcmp(target.partitionsSeen[1].volumeGuid, volume.volumeGuid, 16));
    EXPECT_EQ(target.computersSeen.back(), "emulated 2 old pc");

    // The replayed commands: 190 on, the nine, 190 back.
    ASSERT_EQ(target.commands.size(), 2u + 2u + 9u);   // two trace commands first
    const auto& replay = target.commands;
    // Skips the two trace commands and the opening 190, so recorded entry i is found at replay
    // index i + 3. The label, entry 3, is therefore replay[6].
    size_t at = 3;   // 191, 192, 190
    for (size_t i = 0; i < source.recorded.size(); ++i, ++at) {
        EXPECT_EQ(replay[at].code, source.recorded[i].code) << i;
    }
    EXPECT_EQ(replay[3].argument, 219u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(replay[6].argument)), label);
    // Compares contents, not addresses: the reader decodes the token into memory of its own, so
    // the pointers of source and target differ.
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(replay[7].argument), pits, sizeof(pits)));
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void*>(replay[8].argument), block, sizeof(block)));
    EXPECT_EQ(replay[9].argument, 187u);
    EXPECT_EQ(replay[10].argument, 13u);
    EXPECT_EQ(replay[11].argument, UINT64_MAX);
}

TEST(StateScriptWriter, ResultsAndUnnamedCodes) {
    RecordingEngine several;
    several.collectResult = kDaScriptMultipleComputers;
    std::string text;
    // A failure while collecting the state is returned unchanged, and nothing is written to the
    // text.
    EXPECT_EQ(WriteDaCommandScript(text, 1, several), kDaScriptMultipleComputers);
    EXPECT_TRUE(text.empty());

    RecordingEngine unnamed;
    // Code 27 has no script name, so the writer cannot express it and reports an inconsistency.
    unnamed.recorded = {{27, 0}};
    text = "kept";
    EXPECT_EQ(WriteDaCommandScript(text, 1, unnamed), kDaScriptInconsistent);
    // No part of a script that cannot be finished stays behind.
    EXPECT_EQ(text, "kept");
}

}  // namespace

#include "operations/native_batch.h"
#include "processor/log.h"
#include "support/catalog_fixture.h"

namespace {

// Collects the lines passed to KeepLine, which has no other place to put them. It outlives a
// single test, so a user must clear it first.
std::vector<std::string> g_logLines;
void KeepLine(const char* line) { g_logLines.push_back(line); }

TEST(NativeBatch, EmptyCaptureGetAndExecute) {
    RecordingEngine engine;
    DaNativeBatch batch(engine);
    EXPECT_TRUE(batch.Execute(nullptr));   // empty: the engine is not touched
    EXPECT_TRUE(engine.calls.empty());

    std::string fresh = "stale";
    EXPECT_TRUE(batch.GetScript(fresh));
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // It also shows that "stale" was replaced, not appended to.
    EXPECT_EQ(fresh.rfind("[state]\nversion 1\n", 0), 0u);
    EXPECT_TRUE(batch.Execute(nullptr));   // still empty: GetScript does not fill the batch

    engine.recorded = {{74, 219}, {16, 0}};
    // Capturing stores the script in the batch, which is what GetScript then hands out; before
    // this point it produced a fresh one each time without keeping it.
    ASSERT_TRUE(batch.CaptureScript());
    std::string captured;
    ASSERT_TRUE(batch.GetScript(captured));
    EXPECT_NE(captured.find("[commands]\nid 219\ndelete\ncommit\n"), std::string::npos);

    RecordingEngine replay;
    DaNativeBatch second(replay);
    // The text moves to a batch with another engine, so the commands counted below can only come
    // from the replay.
    second.SetScript(captured);
    EXPECT_TRUE(second.Execute(nullptr));
    ASSERT_EQ(replay.commands.size(), 6u);   // trace 191, 192; 190; 74; 16; 190
    EXPECT_EQ(replay.commands[3].code, 74);
    EXPECT_EQ(replay.commands[4].code, 16);

    engine.collectResult = kDaScriptMultipleComputers;
    // The collection error that the writer returns as a code comes out of the batch as plain
    // false.
    EXPECT_FALSE(batch.CaptureScript());
}

TEST(NativeBatch, FailureIsLoggedNotThrown) {
    Testing::EnsureProductCatalog();
    Processor::SetLogOutputHook(&KeepLine);
    g_logLines.clear();
    RecordingEngine engine;
    DaNativeBatch batch(engine);
    batch.SetScript("[state] version 2 [commands] commit");
    EXPECT_FALSE(batch.Execute(nullptr));
    // Removed before the checks, so later logging no longer lands in g_logLines.
    Processor::SetLogOutputHook(nullptr);
    bool found = false;
    for (const std::string& line : g_logLines) {
        found = found || line.find("Error code: 5 'Internal error: incorrect version.'") != std::string::npos;
    }
    // Shows the last captured line on failure; the empty test is needed because back() on an empty
    // vector is undefined.
    EXPECT_TRUE(found) << (g_logLines.empty() ? std::string("no line") : g_logLines.back());
}

}  // namespace
