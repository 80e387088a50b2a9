// Framework threads and bound calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "processor/sync.h"
#include "processor/thread.h"

#ifdef _WIN32
#include <windows.h>
#endif

using namespace Processor;

namespace {

class Worker : public RefObject {
public:
    void Run(uint8_t data) {
        seen = data;
        ran = true;
    }
    std::atomic<int> seen{0};
    std::atomic<bool> ran{false};
};

std::atomic<bool> g_release{false};
std::atomic<int> g_released{0};   // threads that saw the release and returned

uint32_t WaitForRelease(void*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++g_released;
    return 5;
}

// For a thread that is killed: it says when its routine runs, so it is never
// killed while starting up (the loader's lock and the heap's are taken then,
// and a thread killed holding one leaves every later thread waiting), and it
// waits without a lock or an allocation.
std::atomic<bool> g_running{false};
uint32_t SpinUntilRelease(void*) {
    g_running = true;
    while (!g_release.load()) std::this_thread::yield();
    ++g_released;
    return 5;
}

// Deletes its own thread object from the thread itself.
struct SelfDeleting {
    std::unique_ptr<ThreadImpl> thread;
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    static uint32_t Run(void* arg) {
        auto* self = static_cast<SelfDeleting*>(arg);
        while (!self->go) std::this_thread::yield();   // Start has returned
        self->thread.reset();
        self->done = true;
        return 0;
    }
};

}  // namespace

TEST(ThreadTest, BoundCallKeepsItsObjectAlive) {
    auto thread = ThreadImpl::Create(false);
    Worker* raw;
    {
        AutoRef<Worker> w(new Worker);
        raw = w.Get();
        raw->AddRef();   // observe after the thread is gone
        ASSERT_TRUE(StartBoundCall<Worker>(thread.get(), w.Get(), &Worker::Run, 9));
    }
    EXPECT_EQ(thread->Join(), 0u);
    EXPECT_TRUE(raw->ran.load());
    EXPECT_EQ(raw->seen.load(), 9);
    EXPECT_EQ(raw->RefCount(), 1);   // the call's reference is gone
    raw->Release();
    EXPECT_THROW(StartBoundCall<Worker>(nullptr, nullptr, &Worker::Run, 0), Processor::Error);
}

TEST(ThreadTest, JoinAnswersTheResultAndPriorityMaps) {
    g_release = false;
    auto thread = ThreadImpl::Create(false);
    EXPECT_EQ(thread->Join(), 0u);   // no thread yet
    EXPECT_EQ(thread->GetId(), 0u);
    ASSERT_TRUE(thread->Start(&WaitForRelease, nullptr));
    EXPECT_NE(thread->GetId(), 0u);
    EXPECT_NE(thread->GetId(), Sync::CurrentThreadId());
    const int levels[][2] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {7, 2}, {-1, 2}};
    for (const auto& l : levels) {
        thread->SetPriority(l[0]);
        EXPECT_EQ(thread->LastPriority(), l[1]) << l[0];
    }
    g_release = true;
    EXPECT_EQ(thread->Join(), 5u);
}

TEST(ThreadTest, DestroyingTheThreadObjectOnItsOwnThreadDoesNotWait) {
    SelfDeleting s;
    s.thread = ThreadImpl::Create(false);
    ASSERT_TRUE(s.thread->Start(&SelfDeleting::Run, &s));
    s.go = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!s.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(s.done.load());
}

TEST(ThreadTest, StopWithTerminateFlagReturnsAtOnce) {
    g_release = false;
    auto thread = ThreadImpl::Create(true);
    EXPECT_FALSE(thread->Stop(0));   // no thread
    g_running = false;
    ASSERT_TRUE(thread->Start(&SpinUntilRelease, nullptr));
    const int releasedBefore = g_released.load();
    auto running = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!g_running && std::chrono::steady_clock::now() < running) std::this_thread::yield();
    if (!g_running) {
        g_release = true;
        FAIL() << "the thread's routine did not start within a minute";
    }
    // Without the flag Stop would wait the whole minute for the thread; the
    // bound is far from both ends.
    auto start = std::chrono::steady_clock::now();
    const bool ended = thread->Stop(60000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    g_release = true;   // a thread that could not be ended finishes now
    thread.reset();
    if (!ended) {
        // Wait until it has returned; the bound only guards a hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (g_released.load() == releasedBefore && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(g_released.load(), releasedBefore);
    }
}

TEST(ThreadTest, ARoutineThatThrowsEndsItsThreadWithMinusOne) {
    auto thread = ThreadImpl::Create(false);
    ASSERT_TRUE(thread->Start([](void*) -> uint32_t { throw 1; }, nullptr));
    EXPECT_EQ(thread->Join(), uint32_t(-1));
}

#ifdef _WIN32
namespace {

// 0: no thread token; 1: an impersonation token; anything else: a failure.
uint32_t ThreadTokenKind(void*) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
        return GetLastError() == ERROR_NO_TOKEN ? 0 : 2;
    TOKEN_TYPE type = TokenPrimary;
    DWORD size = 0;
    const bool ok = GetTokenInformation(token, TokenType, &type, sizeof type, &size);
    CloseHandle(token);
    return ok && type == TokenImpersonation ? 1 : 3;
}

}  // namespace

TEST(ThreadTest, AThreadStartedWhileItsCreatorImpersonatesRunsWithAThreadToken) {
    auto plain = ThreadImpl::Create(false);
    ASSERT_TRUE(plain->Start(&ThreadTokenKind, nullptr));
    EXPECT_EQ(plain->Join(), 0u);

    ASSERT_TRUE(ImpersonateSelf(SecurityImpersonation)) << GetLastError();
    auto thread = ThreadImpl::Create(false);
    const bool started = thread->Start(&ThreadTokenKind, nullptr);
    // The creator still impersonates after the start.
    const uint32_t creator = ThreadTokenKind(nullptr);
    RevertToSelf();
    ASSERT_TRUE(started);
    EXPECT_EQ(creator, 1u);
    EXPECT_EQ(thread->Join(), 1u);
    EXPECT_EQ(ThreadTokenKind(nullptr), 0u);
}
#endif
