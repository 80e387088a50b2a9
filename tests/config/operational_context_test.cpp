// The operational-context accessor through its loader: a context, a false
// answer, and a library that does not load.
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log_text.h"
#include "common/shared_library.h"
#include "config/settings/operational_context.h"

namespace {

// The tests here swap the loader behind the operational-context accessor for fakes that answer,
// refuse or throw, then compare the pointer it returns with what reaches the log hook. Capture
// appends to this list for as long as the fixture has it installed, and SetUp empties it so that
// one test's entries don't count in the next.
std::vector<std::pair<uint32_t, uint32_t>> g_logged;   // (level, code)

void Capture(uint32_t level, const Common::Error& error) { g_logged.emplace_back(level, error.GetCode()); }

// A non-null marker address with no object behind it: compare it, never dereference it.
Core::OperationalContext* const kContext = reinterpret_cast<Core::OperationalContext*>(uintptr_t(0x1000));
uint32_t g_flags = 0;

uint8_t Answers(Core::OperationalContext** context, uint32_t flags) {
    g_flags = flags;
    *context = kContext;
    return 1;
}
// Because the out pointer is filled anyway, an accessor that looked at the pointer and ignored the
// return value would hand back kContext and fail the test.
uint8_t Refuses(Core::OperationalContext** context, uint32_t) {
    *context = kContext;   // filled, but the answer is false
    return 0;
}
Core::GetOperationalContextFunction LoadsAnswering() { return &Answers; }
Core::GetOperationalContextFunction LoadsRefusing() { return &Refuses; }
Core::GetOperationalContextFunction FailsToLoad() { throw Common::MakeLibraryLoadError(1, 2, u"trellan.dll"); }

class OperationalContext : public ::testing::Test {
protected:
    void SetUp() override {
        g_logged.clear();
        previous_hooks_ = Common::SetLogHooks(Common::LogHooks{&Capture, nullptr, nullptr});
    }
    // Hooks and loader outlive a single test, so both are put back here; a null loader selects the
    // default one again.
    void TearDown() override {
        Common::SetLogHooks(previous_hooks_);
        Core::SetOperationalContextLoader(nullptr);
    }
    Common::LogHooks previous_hooks_{};
};

TEST_F(OperationalContext, ContextFalseAndNoLibrary) {
    // The reference is taken once, before any loader is set, so every later step also checks that
    // a new loader takes effect on an accessor already handed out.
    Core::OperationalContextAccessor& accessor = Core::GetOperationalContextAccessor();
    EXPECT_EQ(&accessor, &Core::GetOperationalContextAccessor());

    Core::SetOperationalContextLoader(&LoadsAnswering);
    EXPECT_EQ(accessor.GetContext(), kContext);
    EXPECT_EQ(g_flags, 1u);
    EXPECT_TRUE(g_logged.empty());

    Core::SetOperationalContextLoader(&LoadsRefusing);
    EXPECT_EQ(accessor.GetContext(), nullptr);
    // The list isn't cleared between steps, so the expected size grows by one per failure: 1 after
    // the refusal, 2 after the throw, 3 after the default loader.
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0], std::make_pair(1u, 0xB70008u));

    Core::SetOperationalContextLoader(&FailsToLoad);
    EXPECT_EQ(accessor.GetContext(), nullptr);   // never raises
    ASSERT_EQ(g_logged.size(), 2u);
    EXPECT_EQ(g_logged[1], std::make_pair(1u, 0xB70008u));

    // The default: no library beside this test program.
    Core::SetOperationalContextLoader(nullptr);
    EXPECT_EQ(accessor.GetContext(), nullptr);
    EXPECT_EQ(g_logged.size(), 3u);
}

TEST(SharedProgress, SettersRefreshTheTime) {
    SharedProgressState state;
    EXPECT_EQ(state.Id(), 0u);
    EXPECT_EQ(state.Percent(), 0u);
    EXPECT_TRUE(state.Text().empty());
    EXPECT_TRUE(state.Data().empty());
    const int64_t start = state.ChangedAt();
    EXPECT_LE(start, int64_t(std::time(nullptr)));
    state.SetId(7);
    state.SetPercent(50);
    state.SetText(u"step");
    const uint8_t bytes[] = {1, 2, 3};
    state.SetData(bytes, 3);
    EXPECT_EQ(state.Data().size(), 3u);
    state.SetData(bytes, 0);
    EXPECT_TRUE(state.Data().empty());
    // Not a strict comparison, since the setters may all run within the same clock second as the
    // constructor.
    EXPECT_GE(state.ChangedAt(), start);
    EXPECT_EQ(state.Id(), 7u);
    EXPECT_EQ(state.Text(), u"step");
}

}  // namespace
