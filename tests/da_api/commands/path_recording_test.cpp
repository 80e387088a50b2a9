// Selections by path through the command entry: what the pending-command
// list takes in their place, so that a replay selects the same objects by
// number and id.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "da_api/da_api.h"
#include "da_api/state/da_pending.h"
#include "engine/computer.h"
#include "engine/image_source.h"

namespace DaApi {
namespace {

constexpr int32_t kCmdReadOnly = 190;
constexpr int32_t kCmdComputer = 48;
constexpr int32_t kCmdOpenEmulated = 85;
constexpr int32_t kCmdPathComputer = 95;
constexpr int32_t kQueryError = 163;
constexpr int32_t kQueryComputer = 48;

uint64_t Address(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

class PathRecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        DaApiResetProcessState();
        DaApiInit(kDaOpenNoLocalComputer, 0);
    }
    void TearDown() override {
        DaApiClose();
        DaApiResetProcessState();
    }

    // An emulated computer without disks whose source computer has `name`;
    // returns its number.
    uint64_t OpenComputer(const std::string& name) {
        auto source = std::make_unique<Engine::ImageEmulationSource>();
        source->SetSourceComputerName(name);
        DaApiCommand64(kCmdOpenEmulated, Address(source.release()));
        EXPECT_EQ(DaApiQuery(kQueryError), 0u);
        return DaApiQuery(kQueryComputer);
    }

    static std::vector<std::pair<int32_t, uint64_t>> Recorded() {
        std::vector<std::pair<int32_t, uint64_t>> out;
        for (DaRecordedCommand* c = DaApiFirstRecordedCommand(); c; c = c->next) out.emplace_back(c->code, c->argument);
        return out;
    }
};

TEST_F(PathRecordingTest, AnotherComputerSelectedByPathIsRecordedByNumber) {
    const uint64_t one = OpenComputer("one");
    const uint64_t two = OpenComputer("two");
    ASSERT_NE(one, two);
    DaApiCommand64(kCmdComputer, one);
    DaApiCommand64(kCmdReadOnly, 0);  // recording on
    DaApiClearLists();

    const std::u16string toTwo = u"\\comp_emu(two)";
    DaApiCommand64(kCmdPathComputer, Address(toTwo.c_str()));
    EXPECT_EQ(DaApiQuery(kQueryError), 0u);
    EXPECT_EQ(DaApiQuery(kQueryComputer), two);
    // The same computer again: only its archive point.
    const std::u16string again = u"\\comp_emu(two)";
    DaApiCommand64(kCmdPathComputer, Address(again.c_str()));
    EXPECT_EQ(Recorded(), (std::vector<std::pair<int32_t, uint64_t>>{{48, two}, {45, 0xFFFFFFFFu}}));
}

}  // namespace
}  // namespace DaApi
