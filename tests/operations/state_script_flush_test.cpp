// The state script's writer flushes the file systems that opens for writing
// left with pending writes before it describes the disks.  The disks are
// images made by sfdisk and mkfs.fat, served as the drives of the machine
// the engine runs on (the writer flushes only on a real computer, never on
// an emulated one).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_callbacks.h"
#include "da_api/state/da_state.h"
#include "da_api/state/virt_fs.h"
#include "engine/computer.h"
#include "engine/disk.h"
#include "engine/emulated.h"
#include "engine/engine_state.h"
#include "engine/holder.h"
#include "engine/image_source.h"
#include "operations/da_script_engine.h"
#include "operations/state_script.h"
#include "support/catalog_fixture.h"

#ifndef OPERATIONS_SCRIPT_DIR
#error "OPERATIONS_SCRIPT_DIR names the fixture scripts"
#endif

namespace {

using namespace DaApi;

constexpr uint32_t kFlushOpenFlags = 0x881;
constexpr int32_t kCmdSelectId = 74;
constexpr int32_t kCmdCheckFull = 32;
constexpr int32_t kCmdNotifyObject = 174;
constexpr int32_t kFlushQueryError = 163;

std::string CaptureFlush(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        if (pclose(pipe) != 0) out = "FAILED: " + out;
    }
    return out;
}

// The machine's own computer, whose drives are the images of an emulation
// source: the engine takes it for the local computer in all it does.
class ImagedLocalComputer final : public Engine::EmulatedComputer {
public:
    using EmulatedComputer::EmulatedComputer;
    bool IsEmulated() const override { return false; }
    bool IsLocal() const override { return true; }
};

Engine::ImageEmulationSource*& SourceForFactory() {
    static Engine::ImageEmulationSource* source = nullptr;
    return source;
}

Engine::PlainComputer* MakeImagedLocal() {
    std::unique_ptr<Engine::EmulationSource> source(SourceForFactory());
    SourceForFactory() = nullptr;
    auto* computer = new ImagedLocalComputer(std::move(source));
    computer->GetSource()->RegisterRefreshHandler(computer->GetRefreshHandler());
    return computer;
}

struct FlushNotifyCall {
    uint64_t object;
    uint8_t event;
    uint64_t first, second;
    bool operator==(const FlushNotifyCall& o) const {
        return object == o.object && event == o.event && first == o.first && second == o.second;
    }
};
std::vector<FlushNotifyCall>& FlushNotifyCalls() {
    static std::vector<FlushNotifyCall> calls;
    return calls;
}
// Event 0 only: the rescans' own reports (event 1) are not looked at here.
void RecordFlushNotify(uint64_t object, uint8_t event, uint64_t first, uint64_t second) {
    if (event == 0) FlushNotifyCalls().push_back({object, event, first, second});
}
std::ostream& operator<<(std::ostream& out, const FlushNotifyCall& c) {
    return out << "(" << c.object << ", " << int(c.event) << ", " << c.first << ", " << c.second << ")";
}

class StateScriptFlush : public ::testing::Test {
protected:
    // The images are made once; nothing the tests do writes them.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/wzt-script-flush-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        std::istringstream rows(CaptureFlush("bash " OPERATIONS_SCRIPT_DIR "/make_script_disks.sh " + dir_));
        std::string image;
        int number = 0;
        unsigned type = 0;
        unsigned long long start = 0, size = 0;
        while (rows >> image >> number >> type >> start >> size) ++imagedPartitions_;
    }

    static void TearDownTestSuite() {
        if (!dir_.empty()) (void)CaptureFlush("rm -rf " + dir_);
        dir_.clear();
    }

    void SetUp() override {
        Testing::EnsureProductCatalog();
        ASSERT_EQ(imagedPartitions_, 4u);
        Open();
    }

    void TearDown() override { Close(); }

    // The interface opened on the images (nothing the tests do writes them).
    void Open() {
        auto* source = new Engine::ImageEmulationSource();
        ASSERT_TRUE(source->AddImage(dir_ + "/one.img", false).IsEmpty());
        ASSERT_TRUE(source->AddImage(dir_ + "/two.img", false).IsEmpty());
        SourceForFactory() = source;
        Engine::SetLocalComputerFactory(MakeImagedLocal);
        DaApiInit(kFlushOpenFlags, 0);
        DaApiRegisterResizers();
        opened_ = true;
        local_ = Engine::GetPlainComputer();
        ASSERT_NE(local_, nullptr);
        ASSERT_TRUE(Engine::IsLocalComputer(local_));
        for (Engine::Disk* d = local_->disks.First(); d; d = Engine::DiskList::Next(d))
            if (!d->IsEasyVolDisk()) disks_.push_back(d);
        ASSERT_EQ(disks_.size(), 2u);
    }

    void Close() {
        if (opened_) {
            DaApiClose();
            DaApiResetProcessState();
        }
        opened_ = false;
        local_ = nullptr;
        disks_.clear();
        delete SourceForFactory();
        SourceForFactory() = nullptr;
        ResetCallbackSlots();
    }

    Engine::Holder* PartitionAt(size_t disk, uint64_t start) {
        for (Engine::Holder* h = disks_.at(disk)->holders.First(); h; h = Engine::HolderList::Next(h))
            if (h->IsPartition() && h->start == start) return h;
        return nullptr;
    }

    // A lock and a delete, recorded on the emulated state.
    void RecordDelete(Engine::Holder* partition) {
        ASSERT_NE(partition, nullptr);
        DaApiCommand64(190, 0);
        DaApiCommand64(kCmdSelectId, partition->GetId());
        DaApiCommand64(164, 1);
        DaApiCommand64(16, 0);
        ASSERT_EQ(DaApiQuery(kFlushQueryError), 0u);
        DaApiCommand64(190, 1);
    }

    std::string Write() {
        std::string script;
        EXPECT_EQ(Operations::WriteDaCommandScript(script, 0, Operations::CommandInterfaceScriptEngine()), 0);
        return script;
    }

    static std::string dir_;
    static size_t imagedPartitions_;
    bool opened_ = false;
    Engine::PlainComputer* local_ = nullptr;
    std::vector<Engine::Disk*> disks_;
};

std::string StateScriptFlush::dir_;
size_t StateScriptFlush::imagedPartitions_ = 0;

TEST_F(StateScriptFlush, OnlyAFileSystemOpenedForWritingIsFlushedAsTheWritersOneStep) {
    struct Case {
        const char* name;
        bool checkedForWriting;
    } cases[] = {{"opened for writing by a full check", true}, {"only read", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!opened_) Open();
        Engine::Holder* gamma = PartitionAt(1, 2048);
        ASSERT_NE(gamma, nullptr);
        const uint32_t gammaId = gamma->GetId();
        VirtFs* block = get_virt_fs(gamma);
        ASSERT_NE(block, nullptr);
        ASSERT_NE(block->fsState, nullptr);
        if (c.checkedForWriting) {
            DaApiCommand64(kCmdSelectId, gammaId);
            DaApiCommand64(kCmdCheckFull, 0);
            ASSERT_EQ(DaApiQuery(kFlushQueryError), 0u);
        }
        EXPECT_EQ(block->NeedsFlush(), c.checkedForWriting);
        RecordDelete(PartitionAt(0, 112640));

        DaApiCallbacks callbacks = DaApiGetCallbacks();
        callbacks.notify = RecordFlushNotify;
        DaApiSetCallbacks(callbacks);
        FlushNotifyCalls().clear();
        const std::string script = Write();
        EXPECT_NE(script.find("\ncomputer " + std::to_string(local_->number) + "\n"), std::string::npos) << script;

        // One step, one flush: announced before it and reported done after.
        std::vector<FlushNotifyCall> steps;
        if (c.checkedForWriting) steps = {{gammaId, 0, 0, 1}, {gammaId, 0, 1, 1}};
        EXPECT_EQ(FlushNotifyCalls(), steps);
        EXPECT_EQ(DaApiRegisteredNotifyObject(), 0u);
        // The engine's rebuilds gave the partition a new block; its file
        // system needs no flush any more.
        gamma = PartitionAt(1, 2048);
        ASSERT_NE(gamma, nullptr);
        ASSERT_NE(get_virt_fs(gamma), nullptr);
        EXPECT_FALSE(get_virt_fs(gamma)->NeedsFlush());

        // Flushed: the next capture has nothing to flush.
        FlushNotifyCalls().clear();
        (void)Write();
        EXPECT_TRUE(FlushNotifyCalls().empty());
        Close();
    }
}

// The client's notification object is released once, after the writer's
// flush steps.
TEST_F(StateScriptFlush, TheClientsObjectIsReleasedAfterTheFlushSteps) {
    Engine::Holder* gamma = PartitionAt(1, 2048);
    ASSERT_NE(gamma, nullptr);
    const uint32_t gammaId = gamma->GetId();
    DaApiCommand64(kCmdSelectId, gammaId);
    DaApiCommand64(kCmdCheckFull, 0);
    ASSERT_TRUE(get_virt_fs(gamma)->NeedsFlush());
    RecordDelete(PartitionAt(0, 112640));

    DaApiCallbacks callbacks = DaApiGetCallbacks();
    callbacks.notify = RecordFlushNotify;
    DaApiSetCallbacks(callbacks);
    constexpr uint64_t kClientObject = 0x5C0B1EC7;
    DaApiCommand64(kCmdNotifyObject, kClientObject);
    FlushNotifyCalls().clear();
    (void)Write();
    const std::vector<FlushNotifyCall> want = {
        {gammaId, 0, 0, 1}, {gammaId, 0, 1, 1}, {0, 0, kClientObject, kClientObject}};
    EXPECT_EQ(FlushNotifyCalls(), want);
    EXPECT_EQ(DaApiRegisteredNotifyObject(), 0u);
}

}  // namespace

namespace {

// Steps counted but never worked on (file systems of another computer than
// the changed one) are reported done when the steps finish.
TEST_F(StateScriptFlush, StepsCountedButNotWorkedOnAreReportedDoneAtTheEnd) {
    DaApiCallbacks callbacks = DaApiGetCallbacks();
    callbacks.notify = RecordFlushNotify;
    DaApiSetCallbacks(callbacks);
    FlushNotifyCalls().clear();
    Operations::FileSystemSteps steps;
    steps.Start(3);
    steps.Begin(221);
    steps.End(221);
    EXPECT_EQ(steps.Total(), 3u);
    steps.Finish();
    const std::vector<FlushNotifyCall> want = {{221, 0, 0, 3}, {0, 0, 3, 3}};
    EXPECT_EQ(FlushNotifyCalls(), want);
    EXPECT_EQ(steps.Total(), 0u);

    // Nothing counted: nothing reported but the release.
    FlushNotifyCalls().clear();
    steps.Start(0);
    steps.Begin(221);
    steps.End(221);
    steps.Finish();
    EXPECT_TRUE(FlushNotifyCalls().empty());
}

}  // namespace
