// Unit tests of the label step (commands 75 and 26) on the memory model:
// recording, rebuilding with records and direct mode, the checks before
// the change, the system's label call and the resizer's answers (a refused
// write is error word 13, never 8), the fold into a prepared operation,
// and command 165 on the local computer's system volume.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/commands/da_dispatch.h"
#include "da_api/state/da_pending.h"
#include "da_api/state/da_records.h"
#include "da_api/state/da_saved_values.h"
#include "da_api/state/da_state.h"
#include "da_api/seams/label_platform.h"
#include "da_api/seams/resizer_seam.h"
#include "engine/callbacks.h"
#include "engine/locks.h"
#include "engine/vol_handler.h"
#include "../memory_model.h"
#include "../memory_source.h"
#include "resizer/request.h"

namespace {

using namespace DaApi;

// 26 letters and 14 digits and letters make 40; the cut keeps the 26 letters and the six digits 0
// to 5, so 32 characters remain.
constexpr char16_t kLongLabel[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";  // 40 characters
constexpr char16_t kCutLabel[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";           // its first 32
constexpr char16_t kOldLabel[] = u"OLD";

// ---- what the step tells its callers --------------------------------------

std::vector<uint32_t>& LabelSteps() {
    static std::vector<uint32_t> steps;
    return steps;
}
std::vector<uint32_t>& LabelReports() {
    static std::vector<uint32_t> reports;
    return reports;
}
uint64_t RecordLabelStep(uint32_t code) {
    LabelSteps().push_back(code);
    return 0;
}
// Packs both numbers into one value, so that a case can compare a whole list at once: error word
// 13 during operation 75 becomes 13 * 1000 + 75 = 13075. The packing stays readable as long as
// operation codes are below 1000.
void RecordLabelReport(uint32_t errorWord, uint32_t, uint32_t operationCode, const Common::Error&, uint8_t) {
    LabelReports().push_back(errorWord * 1000 + operationCode);
}

// ---- the resizer's label writer and the system's label call ----------------

struct WriterLog {
    // Counts refused calls too, so a case can tell a writer that said no from a writer that was
    // never reached.
    uint32_t calls = 0;
    uint32_t answer = 0;  // 0: written
    std::u16string label;
    uint8_t labelSet = 0;
    uint8_t forceCheck = 0;
};
// SetUp replaces the whole log, the answer included. A test that wants another answer must
// therefore set it after SetUp has run.
WriterLog g_writer;

// Copies the label and the two request flags before it looks at the answer, so the log is filled
// whether the write is accepted or refused. A non-zero answer comes back as the code of the error,
// which is how the "stopped run" case gets kResizerStopped to the step.
Common::Error FakeLabelWriter(const PartitionParameters&, const Resizer::OperationParameters& pending, bool& outFlag) {
    outFlag = false;
    ++g_writer.calls;
    g_writer.label = pending.volumeLabel;
    g_writer.labelSet = pending.setVolumeLabel;
    g_writer.forceCheck = pending.markDirty;
    if (g_writer.answer == 0) return Common::Error();
    return Common::Error(1, 2, g_writer.answer);
}

struct SystemLog {
    uint32_t calls = 0;
    bool accept = true;
    std::u16string root, label;
};
SystemLog g_system;

// Keeps copies of both texts instead of the pointers, because the checks read them only after the
// command has returned. The answer is taken from `accept`, which SetUp puts back to true.
bool FakeSystemLabel(const char16_t* root, const char16_t* label, bool) {
    ++g_system.calls;
    g_system.root = root;
    g_system.label = label;
    return g_system.accept;
}

// A file-system object with a label that counts how often it was told to
// forget what it read.
class LabelledFs : public VolumeFsObject {
public:
    // Copies the characters without their terminator, so the rest of the label array must already
    // be zero.
    LabelledFs(uint32_t kind, const char16_t* label) {
        parameters_.fsKind = kind;
        for (size_t i = 0; label[i]; ++i) parameters_.label[i] = label[i];
    }
    // Succeeds and reports no change, so opening leaves the kind and label from the constructor in
    // place.
    Common::Error Open(uint32_t, bool& changed) override {
        changed = false;
        return Common::Error();
    }
    // A label written by the system goes past this object, so what it holds is stale afterwards.
    // The counter shows that the step told it so exactly once.
    void ForgetVolumeState() override { ++forgotten; }
    void RereadVolumeState() override {}
    int forgotten = 0;
};

// A platform volume: mounted at `path` (none when empty); `refuseLock`
// makes every exclusive lock fail.
class MountedVolume : public Engine::VolHandler {
public:
    MountedVolume(std::u16string path, bool refuseLock) : path_(std::move(path)), refuse_(refuseLock) {}
    // An empty path is handed out as null, the form in which a volume says that it is mounted
    // nowhere. The pointer leads into `path_` and is valid only while this volume lives.
    Common::Error VolGetPath(const char16_t*& path) override {
        path = path_.empty() ? nullptr : path_.c_str();
        return Common::Error();
    }
    // Only the volume that refuses its lock claims a handle; the others answer 0.
    uint64_t GetVolumeHandle() const override { return refuse_ ? 1 : 0; }
    // The lock's own code is not expected to reach the caller: the case with the refused lock
    // wants kDaDirectNotWritable with a last error of 0 and no report.
    Common::Error VolLockFull() override { return refuse_ ? Common::Error(3, 4, 0x100031) : Common::Error(); }
    Common::Error VolUmount() override {
        ++umounts;
        return Common::Error();
    }
    // The value 2 marks the system volume. The test of command 165 switches it on through
    // `system`; the label cases leave it off.
    Common::Error VolGetFlags(uint32_t& flags) override {
        flags = system ? 2u : 0u;
        return Common::Error();
    }
    int umounts = 0;
    bool system = false;

private:
    std::u16string path_;
    bool refuse_;
};

class LabelStepTest : public MemoryModelTest {
protected:
    // Runs once per table row as well as once per test, since the loops below call TearDown and
    // SetUp themselves. Everything a row can change must be put back here.
    void SetUp() override {
        MemoryModelTest::SetUp();
        // The stand-in's refusals are the seam's answers for kinds without a
        // processor: none stays registered from an earlier test.
        resizer::ResetProcessorFactoriesForTesting();
        // Has to follow the reset, which would drop it again. With no other processor registered,
        // a label for kind 12 is answered with kResizerNoProcessor unless a case installs the fake
        // writer.
        Resizer::RegisterNoFSProcessor();
        LabelSteps().clear();
        LabelReports().clear();
        g_writer = WriterLog();
        g_system = SystemLog();
        DaApiCallbacks callbacks;
        callbacks.step = RecordLabelStep;
        callbacks.error = RecordLabelReport;
        DaApiSetCallbacks(callbacks);
        SetVolumeLabelSetter(FakeSystemLabel);
    }
    // Takes the fakes and callbacks out before the model goes, since they are process-wide and
    // would reach into later tests. The loops call it right after SetUp, so it must also work when
    // no command has run.
    void TearDown() override {
        DaApiClearLists();
        ClearOperationRecords();
        Resizer::SetLabelWriterForTesting(nullptr);
        SetVolumeLabelSetter(nullptr);
        Engine::SetMessageCallback(nullptr);
        ResetCallbackSlots();
        MemoryModelTest::TearDown();
    }
};

// kRecorded sets neither `direct` nor `recordOperations`, kRecords sets only the latter and
// kDirect only the former.
enum class Mode { kRecorded, kRecords, kDirect };
// Each value but kVolume takes one thing away: a kind with labels, the block, the block's
// file-system object, the disk's online flag or the selected partition.
enum class Target { kVolume, kNoLabelKind, kNoBlock, kNoFsObject, kDiskNotReady, kNothingSelected };
// A volume that refuses its lock also has no path. kMountedOtherKind changes the partition as
// well: type byte 0x83 and kind 4 instead of 0x06 and 12.
enum class Volume { kNone, kLockRefused, kMountedKnownKind, kMountedOtherKind };
// kStandIn means that no fake writer is installed; the other values are given to the fake as its
// answer. It must therefore stay different from each answer a case wants to use.
enum Writer : uint32_t { kStandIn = 1, kWrites = 0, kStopped = Resizer::kResizerStopped };

// One row holds the setup (code to writer) and then what must be seen after the command.
// `lastError` is not compared for the words kDaNoPartition and kDaNotWritable.
struct LabelCase {
    const char* name;
    int32_t code;
    Mode mode;
    Target target;
    Volume volume;
    uint32_t writer;
    uint32_t word;
    uint32_t lastError;
    std::vector<uint32_t> reports;  // word * 1000 + operation code
    std::vector<uint32_t> steps;
    uint32_t writerCalls;
    uint32_t systemCalls;
    uint32_t records;
    std::u16string shown;           // the label the block shows afterwards
};

TEST_F(LabelStepTest, Cases) {
    const std::u16string cut = kCutLabel, old = kOldLabel;
    const LabelCase cases[] = {
        // Command 75.
        {"recorded: the label waits in the block, cut to 32", 75, Mode::kRecorded, Target::kVolume, Volume::kNone,
         kStandIn, 0, 0, {}, {}, 0, 0, 0, cut},
        {"rebuilt with records: operation 75", 75, Mode::kRecords, Target::kVolume, Volume::kNone, kStandIn, 0, 0, {},
         {}, 0, 0, 1, cut},
        {"direct: the stand-in refuses: 13, reported", 75, Mode::kDirect, Target::kVolume, Volume::kNone, kStandIn,
         kDaStepRefused, Resizer::kResizerNoProcessor, {13075}, {75}, 0, 0, 0, old},
        {"direct: a stopped run is no error, still 13", 75, Mode::kDirect, Target::kVolume, Volume::kNone, kStopped,
         kDaStepRefused, 0, {}, {75}, 1, 0, 0, old},
        {"direct: written through the resizer", 75, Mode::kDirect, Target::kVolume, Volume::kNone, kWrites, 0, 0, {},
         {75}, 1, 0, 0, cut},
        {"direct: no file-system object", 75, Mode::kDirect, Target::kNoFsObject, Volume::kNone, kWrites,
         kDaStepRefused, 0, {}, {75}, 0, 0, 0, old},
        {"direct: a volume that cannot be locked", 75, Mode::kDirect, Target::kVolume, Volume::kLockRefused, kWrites,
         kDaDirectNotWritable, 0, {}, {75}, 0, 0, 0, old},
        {"direct: the system writes a kind it mounts", 75, Mode::kDirect, Target::kVolume, Volume::kMountedKnownKind,
         kWrites, 0, 0, {}, {75}, 0, 1, 0, cut},
        {"direct: a kind the system leaves to us goes to the resizer", 75, Mode::kDirect, Target::kVolume,
         Volume::kMountedOtherKind, kWrites, 0, 0, {}, {75}, 1, 0, 0, cut},
        {"a file system without labels", 75, Mode::kRecorded, Target::kNoLabelKind, Volume::kNone, kStandIn,
         kDaStepRefused, 0, {}, {}, 0, 0, 0, u""},
        {"no parameter block", 75, Mode::kRecorded, Target::kNoBlock, Volume::kNone, kStandIn, kDaStepRefused, 0, {},
         {}, 0, 0, 0, u""},
        {"a disk that is not ready", 75, Mode::kRecorded, Target::kDiskNotReady, Volume::kNone, kStandIn,
         kDaNotWritable, 0, {}, {}, 0, 0, 0, old},
        {"nothing selected", 75, Mode::kRecorded, Target::kNothingSelected, Volume::kNone, kStandIn, kDaNoPartition, 0,
         {}, {}, 0, 0, 0, old},
        // Command 26: the same step without a label.
        {"26 recorded: the check request waits", 26, Mode::kRecorded, Target::kVolume, Volume::kNone, kStandIn, 0, 0,
         {}, {}, 0, 0, 0, old},
        {"26 rebuilt with records: operation 75", 26, Mode::kRecords, Target::kVolume, Volume::kNone, kStandIn, 0, 0,
         {}, {}, 0, 0, 1, old},
        {"26 direct: the stand-in refuses: 13, reported", 26, Mode::kDirect, Target::kVolume, Volume::kNone, kStandIn,
         kDaStepRefused, Resizer::kResizerNoProcessor, {13075}, {75}, 0, 0, 0, old},
        {"26 direct: never the system's call", 26, Mode::kDirect, Target::kVolume, Volume::kMountedKnownKind, kWrites,
         0, 0, {}, {75}, 1, 0, 0, old},
        {"26 on a file system without labels", 26, Mode::kRecorded, Target::kNoLabelKind, Volume::kNone, kStandIn, 0,
         0, {}, {}, 0, 0, 0, u""},
        {"26 without a parameter block", 26, Mode::kRecorded, Target::kNoBlock, Volume::kNone, kStandIn,
         kDaStepRefused, 0, {}, {}, 0, 0, 0, u""},
    };
    for (const LabelCase& c : cases) {
        // gtest has already called SetUp for the first row and will call TearDown after the last,
        // so this order keeps the calls in pairs.
        TearDown();
        SetUp();
        PlainDisk* disk = AddDisk(0x1234);
        const bool knownKind = c.volume != Volume::kMountedOtherKind;
        // Gives 0 for the file system without labels, otherwise 12 for the kind the system mounts
        // and 4 for the one it leaves to the resizer.
        const uint32_t kind = c.target == Target::kNoLabelKind ? 0u : (knownKind ? 12u : 4u);
        // Added with kind 0, as the block is built by hand below; the kNoBlock case just leaves
        // that part out.
        PartitionHolder* holder = AddPartition(disk, 0, 63, knownKind ? 0x06 : 0x83, 0, {});
        std::shared_ptr<LabelledFs> fs;
        VirtFs* block = nullptr;
        if (c.target != Target::kNoBlock) {
            block = new VirtFs();
            block->fsKind = kind;
            // Kind 0 gets no text, which is why its cases expect an empty label afterwards.
            for (size_t i = 0; kind != 0 && kOldLabel[i]; ++i) block->label[i] = kOldLabel[i];
            if (c.target != Target::kNoFsObject) {
                // The test keeps its own reference, so that the count of `forgotten` can be read
                // after the command whatever happens to the block.
                fs = std::make_shared<LabelledFs>(kind, kind != 0 ? kOldLabel : u"");
                block->fsState = fs;
            }
            holder->userData = block;
        }
        MountedVolume* volume = nullptr;
        if (c.volume != Volume::kNone) {
            volume = new MountedVolume(c.volume == Volume::kLockRefused ? u"" : u"E:\\", c.volume == Volume::kLockRefused);
            holder->AttachVolume(volume);
        }
        if (c.target == Target::kDiskNotReady) local_->online = 0;
        if (c.writer != kStandIn) {
            // Must come after SetUp, which resets the log and with it the answer.
            g_writer.answer = c.writer;
            Resizer::SetLabelWriterForTesting(FakeLabelWriter);
        }
        DaOperationContext& context = Context();
        context.readOnly = 0;
        context.direct = c.mode == Mode::kDirect ? 1 : 0;
        context.recordOperations = c.mode == Mode::kRecords ? 1 : 0;
        // Starting from a non-zero cause makes the rows with a last error of 0 meaningful: they
        // pass only if the command has cleared the old one.
        context.lastError = Common::Error(9, 9, 0x123456);  // a previous command's cause
        if (c.target != Target::kNothingSelected) context.SetPartition(holder);
        // Recorded, the pending list owns the text; otherwise the caller
        // keeps it (direct mode and rebuilds replay the list's own text).
        const bool recorded = c.mode == Mode::kRecorded;
        char16_t* owned = recorded && c.code == 75 ? DaApiCopyText(kLongLabel) : nullptr;
        // A writable string that outlives the command, because the argument carries only an
        // address and nobody takes the text over in these modes.
        std::u16string kept = kLongLabel;
        const uint64_t argument = c.code == 75 ? TextArgument(recorded ? owned : &kept[0]) : 0;
        DaApiCommand64(c.code, argument);

        EXPECT_EQ(context.error, c.word) << c.name;
        if (c.word != kDaNoPartition && c.word != kDaNotWritable) {
            // Not compared for the two words left out above, so the table's 0 in those rows says
            // nothing about the cause.
            EXPECT_EQ(context.lastError.GetCode(), c.lastError) << c.name;
        }
        EXPECT_EQ(LabelReports(), c.reports) << c.name;
        EXPECT_EQ(LabelSteps(), c.steps) << c.name;
        EXPECT_EQ(g_writer.calls, c.writerCalls) << c.name;
        EXPECT_EQ(g_system.calls, c.systemCalls) << c.name;
        EXPECT_EQ(OperationRecordCount(), c.records) << c.name;
        if (block) {
            EXPECT_EQ(std::u16string(block->label), c.shown) << c.name;
        }
        // A refused command is recorded all the same; the list owns its text.
        if (recorded) {
            EXPECT_NE(DaApiFirstRecordedCommand(), nullptr) << c.name;
        }
        if (c.writerCalls) {
            // The two requests exclude each other here: command 26 asks for the check and sets no
            // label, command 75 sets the label and asks for no check.
            EXPECT_EQ(g_writer.forceCheck, c.code == 26 ? 1 : 0) << c.name;
            EXPECT_EQ(g_writer.labelSet, c.code == 75 ? 1 : 0) << c.name;
            if (c.code == 75) {
                EXPECT_EQ(g_writer.label, cut) << c.name;
            }
        }
        if (c.systemCalls) {
            // The root is the volume's path as VolGetPath gives it, with its backslash, and the
            // label arrives already cut to 32 characters.
            EXPECT_EQ(g_system.root, u"E:\\") << c.name;
            EXPECT_EQ(g_system.label, cut) << c.name;
            EXPECT_EQ(fs->forgotten, 1) << c.name << ": the volume's label is read again";
        }
        if (volume && c.writerCalls) {
            // When the resizer writes under a mounted volume, the volume has to be unmounted, and
            // once is enough. The system's own call is left out of this check.
            EXPECT_EQ(volume->umounts, 1) << c.name;
        }
        if (c.records) {
            // The record carries a picture from before and one from after the step. For command 75
            // they show OLD and the cut label; for command 26 both show OLD, as only the check was
            // asked for.
            const OperationRecord* record = FirstOperationRecord();
            ASSERT_NE(record, nullptr) << c.name;
            EXPECT_EQ(record->code, 75u) << c.name;
            ASSERT_TRUE(record->before && record->after) << c.name;
            EXPECT_EQ(std::u16string(record->before->parameters.label), old) << c.name;
            EXPECT_EQ(std::u16string(record->after->parameters.label), c.shown) << c.name;
            EXPECT_EQ(record->after->id, holder->GetId()) << c.name;
        }
        if (block && c.word == 0) {
            // The request stays set in the block's pending parameters after success in all three
            // modes, not only while it waits to be carried out.
            EXPECT_EQ(block->pending.setVolumeLabel, c.code == 75 ? 1 : 0) << c.name;
            EXPECT_EQ(block->pending.markDirty, c.code == 26 ? 1 : 0) << c.name;
        }
    }
}

// The system refuses the label: error 13, nothing reported (the system's
// call has no cause to give), the label shown stays.
TEST_F(LabelStepTest, SystemRefusal) {
    PlainDisk* disk = AddDisk(0x1234);
    // With kind 12 the holder comes with a block of its own, whose label is still empty. OLD is
    // given only to the file-system object, so the empty label expected at the end shows that the
    // refused text was not put into the block.
    PartitionHolder* holder = AddPartition(disk, 0, 63, 0x06, 12, {1, 2, 3, 4});
    VirtFs* block = get_virt_fs(holder);
    block->fsState = std::make_shared<LabelledFs>(12u, kOldLabel);
    holder->AttachVolume(new MountedVolume(u"E:\\", false));
    g_system.accept = false;
    DaOperationContext& context = Context();
    context.readOnly = 0;
    context.direct = 1;
    context.SetPartition(holder);
    std::u16string text = u"NEW";
    DaApiCommand64(75, TextArgument(&text[0]));
    EXPECT_EQ(context.error, uint32_t(kDaStepRefused));
    EXPECT_EQ(g_system.calls, 1u);
    EXPECT_TRUE(LabelReports().empty());
    EXPECT_EQ(std::u16string(block->label), u"");
}

// ---- a prepared operation takes both in ------------------------------------------

class PreparedLabelTest : public ::testing::Test {
protected:
    // These tests go through the command interface from opening to closing, so they start from a
    // fresh process state instead of the memory model.
    void SetUp() override { DaApiResetProcessState(); }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
    }
    void Open() {
        auto disk = std::make_shared<Fdisk::MemoryDisk>(32768);
        disk->SetGeometry(Fdisk::DefaultGeometry(32768, 63, 15));
        // The first partition takes sectors 63 to 5039 (63 + 4977 = 5040), which leaves the rest
        // of the 32768 sectors for the new one. The copy of the bytes is made after this entry, so
        // it is the state the disk must still have at the end.
        DaApiTesting::PutEntry(disk->Bytes(), 0, 0, 0x83, 63, 4977, 0x80);
        initial_ = disk->Bytes();
        disk_ = disk;
        DaApiInit(0x881 | kDaOpenNoLocalComputer, 0);
        DaApiRegisterResizers();
        DaApiCommand64(85, uint64_t(reinterpret_cast<uintptr_t>(new DaApiTesting::MemorySource({disk}))));
        // An ASSERT in a helper leaves only the helper; the test itself goes on and checks the
        // error word again after Create.
        ASSERT_EQ(DaApiQuery(163), 0u);
    }
    // A new partition without a file system behind the first one.
    void Create() {
        // No step is checked here. The caller asks for the error word with query 163 once the
        // whole sequence is through.
        DaApiCommand64(61, 1);
        DaApiCommand64(14, 0);
        DaApiCommand64(134, 1);
        DaApiCommand64(120, 0);
        DaApiCommand64(136, 3000);
    }
    std::shared_ptr<Fdisk::MemoryDisk> disk_;
    std::vector<uint8_t> initial_;
};

// Recorded, the new partition is in the model and current; read-only it
// is only placed and nothing is current.  Either way the label and the
// check request go into the prepared operation's parameters, no file
// system is asked and no record of their own is made.
TEST_F(PreparedLabelTest, LabelAndCheckGoIntoThePreparedOperation) {
    for (const uint64_t readOnly : {0u, 1u}) {
        TearDown();
        SetUp();
        Open();
        DaApiCommand64(190, readOnly);
        Create();
        ASSERT_EQ(DaApiQuery(163), 0u) << readOnly;
        EXPECT_EQ(DaApiQuery(74) == 0, readOnly == 1) << readOnly;
        // The text is a copy made by DaApiCopyText because the recorded command list takes it
        // over.
        DaApiCommand64(75, TextArgument(DaApiCopyText(kLongLabel)));
        EXPECT_EQ(DaApiQuery(163), 0u) << readOnly;
        DaApiCommand64(26, 0);
        EXPECT_EQ(DaApiQuery(163), 0u) << readOnly;
        const Resizer::OperationParameters& parameters = Context().parameters;
        EXPECT_EQ(std::u16string(parameters.volumeLabel), kCutLabel) << readOnly;
        // Both flags are set together: the check request of command 26 is added to the label of
        // command 75 and does not replace it.
        EXPECT_EQ(parameters.setVolumeLabel, 1) << readOnly;
        EXPECT_EQ(parameters.markDirty, 1) << readOnly;
        if (readOnly == 0) {
            // Replays the recorded commands, this time making records. The label and the check
            // travel inside the creation, so one record is left and none has code 75.
            DaApiRebuild(1);
            uint32_t labels = 0;
            for (OperationRecord* r = FirstOperationRecord(); r; r = NextOperationRecord(r)) labels += r->code == 75;
            EXPECT_EQ(labels, 0u);
            EXPECT_EQ(OperationRecordCount(), 1u);  // the creation
        }
        // Neither recording nor read-only mode may write, so the disk must be the same byte for
        // byte.
        EXPECT_EQ(disk_->Bytes(), initial_) << readOnly;
    }
}

// ---- command 165 -------------------------------------------------------------

int g_lockAnswer = 1;
// Gives the row's answer to whatever is asked; the answer is a global because the callback has no
// argument to carry it.
int AnswerLockQuestion(uint32_t, uint32_t, const std::vector<std::u16string>&, const Common::Error&) {
    return g_lockAnswer;
}

TEST_F(LabelStepTest, LockForceRebootOnTheSystemVolume) {
    struct Case {
        const char* name;
        bool systemVolume;
        bool refuse;
        int answer;          // the user's answer to a refused lock: 1 fail, 4 count as locked
        uint64_t result;
        uint32_t modeLocked;  // the system volume's mode while locked
        uint32_t forced;      // forced locks counted while locked
    };
    // Success does not always mean that something is locked: without a system volume the command
    // answers 1 and the mode stays 0. A refused lock answers 1 only if the user counts it as
    // locked (answer 4), and then the mode carries the forced bit and the count is 1.
    const Case cases[] = {
        {"granted", true, false, 1, 1, Engine::kAccessWrite, 0},
        {"refused and forced by the user", true, true, 4, 1, Engine::kAccessForced | Engine::kAccessWrite, 1},
        {"refused", true, true, 1, 0, 0, 0},
        {"no system volume: nothing to lock", false, false, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // The count belongs to the process and SetUp does not touch it, so it is put back for each
        // row.
        Engine::ResetForcedLockCounts();
        g_lockAnswer = c.answer;
        // Installed after SetUp, because the TearDown at the top of the loop removes the callback.
        Engine::SetMessageCallback(AnswerLockQuestion);
        PlainDisk* disk = AddDisk(0x1234);
        AddPartition(disk, 0, 63, 0x07, 0, {});
        // The volume hangs on the second partition and the first has none, so the system volume
        // has to be found beyond the first entry.
        PartitionHolder* holder = AddPartition(disk, 1, 2000, 0x07, 0, {});
        auto* volume = new MountedVolume(u"C:\\", c.refuse);
        volume->system = c.systemVolume;
        holder->AttachVolume(volume);
        Context().readOnly = 0;
        // Argument 1 locks and argument 0 releases. The result of the release is 0 in every row,
        // also where nothing had been locked.
        EXPECT_EQ(DaApiCommand64(165, 1), c.result) << c.name;
        EXPECT_EQ(volume->mode, c.modeLocked) << c.name;
        EXPECT_EQ(Engine::GetForcedLockCount(), c.forced) << c.name;
        EXPECT_EQ(DaApiCommand64(165, 0), 0u) << c.name;
        // A forced lock stays marked until the handler's last other bit goes.
        EXPECT_EQ(volume->mode & ~uint32_t(Engine::kAccessForced), 0u) << c.name << ": released";
        // The count drops to 0 even in the row where the lock was forced, although the mode may
        // still show the forced bit.
        EXPECT_EQ(Engine::GetForcedLockCount(), 0u) << c.name << ": released";
        EXPECT_EQ(DaApiFirstRecordedCommand(), nullptr) << c.name << ": never recorded";
    }
}

}  // namespace
