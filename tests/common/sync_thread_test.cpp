// Locks, events and threads: run natively and under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "common/thread.h"

namespace {

using namespace std::chrono_literals;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls until `done` holds; the bound only keeps a broken primitive from
// hanging the test.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        SleepMs(1);
    }
    return true;
}

// ---- RecursiveMutex ----------------------------------------------------------

Common::RecursiveMutex g_StaticMutex;   // zero-initialised storage only

TEST(RecursiveMutex, NestedLocksOfOneThreadLeaveItFree) {
    Common::RecursiveMutex& m = g_StaticMutex;
    m.Lock();
    m.Lock();
    m.Lock();
    EXPECT_EQ(m.LockCount(), 3);
    EXPECT_EQ(m.Owner(), Common::CurrentThreadId());
    m.Unlock();
    m.Unlock();
    m.Unlock();
    EXPECT_EQ(m.LockCount(), 0);
    EXPECT_EQ(m.Owner(), 0u);
    EXPECT_FALSE(m.HasEvent());   // never contended: no event
}

TEST(RecursiveMutex, SecondThreadWaitsForTheLastUnlock) {
    Common::RecursiveMutex m;
    std::atomic<int> stage{0};
    m.Lock();
    m.Lock();
    m.Lock();
    std::thread other([&] {
        stage = 1;
        m.Lock();
        stage = 2;
        m.Unlock();
    });
    // The waiter's Lock call is pending once the count holds it.
    while (m.LockCount() < 4) SleepMs(1);
    m.Unlock();
    m.Unlock();
    // The waiter makes the event on its way to sleep.
    EXPECT_TRUE(WaitUntil([&] { return m.HasEvent(); }));
    // Still ours after two of three unlocks, so the waiter cannot be past
    // its Lock call.
    EXPECT_EQ(m.Owner(), Common::CurrentThreadId());
    EXPECT_EQ(stage.load(), 1);
    m.Unlock();
    other.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_EQ(m.LockCount(), 0);
    m.Close();
    EXPECT_FALSE(m.HasEvent());
}

TEST(RecursiveMutex, MutualExclusionUnderContention) {
    Common::RecursiveMutex m;
    int counter = 0;   // plain int: only the mutex protects it
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Common::RecursiveMutexGuard outer(m);
                Common::RecursiveMutexGuard inner(&m);
                if (inside.fetch_add(1) != 0) overlap = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(m.LockCount(), 0);
    m.Close();
}

TEST(RecursiveMutex, CloseWhileAnotherWaitsLeavesClosingToIt) {
    Common::RecursiveMutex m;
    std::atomic<int> stage{0};
    m.Lock();
    std::thread waiter([&] {
        stage = 1;
        m.Lock();   // acquires after Close's own lock/unlock
        stage = 2;
        m.Unlock();
    });
    // Wait until the waiter is blocked on the lazily created event.
    while (m.LockCount() < 2 || !m.HasEvent()) SleepMs(1);
    m.Close();   // nested in our lock; the waiter is pending, so the event stays
    EXPECT_TRUE(m.HasEvent());
    m.Unlock();
    waiter.join();
    EXPECT_EQ(stage.load(), 2);
    EXPECT_FALSE(m.HasEvent());   // the waiter's lock closed it
}

TEST(RecursiveMutex, ScopedUnlockReleasesAndRetakes) {
    Common::RecursiveMutex m;
    m.Lock();
    {
        Common::RecursiveMutexUnlock unlock(&m);
        EXPECT_EQ(m.LockCount(), 0);
        std::thread([&] {
            Common::RecursiveMutexGuard g(m);
        }).join();
    }
    EXPECT_EQ(m.Owner(), Common::CurrentThreadId());
    m.Unlock();
}

// ---- SharedMutex ------------------------------------------------------------

TEST(SharedMutex, OwnSharedLocksAllowUpgradeAndOthersWait) {
    Common::SharedMutex m;
    m.LockShared();
    m.LockShared();
    m.LockExclusive();   // this thread alone holds shared locks
    m.LockShared();      // shared while exclusive
    m.UnlockShared();
    m.UnlockExclusive();

    std::atomic<bool> got{false};
    std::thread writer([&] {
        m.LockExclusive();
        got = true;
        m.UnlockExclusive();
    });
    SleepMs(80);
    EXPECT_FALSE(got.load());
    m.UnlockShared();
    SleepMs(80);
    EXPECT_FALSE(got.load());   // one shared lock still held
    m.UnlockShared();
    writer.join();
    EXPECT_TRUE(got.load());
}

TEST(SharedMutex, ReadersShareWritersExclude) {
    Common::SharedMutex m;
    std::atomic<int> readers{0}, maxReaders{0};
    std::atomic<bool> writerInside{false}, bad{false};
    int value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                m.LockShared();
                const int r = readers.fetch_add(1) + 1;
                int seen = maxReaders.load();
                while (r > seen && !maxReaders.compare_exchange_weak(seen, r)) {}
                if (writerInside.load()) bad = true;
                readers.fetch_sub(1);
                m.UnlockShared();
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                m.LockExclusive();
                writerInside = true;
                if (readers.load() != 0) bad = true;
                ++value;
                writerInside = false;
                m.UnlockExclusive();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(value, 600);
}

TEST(SharedMutex, UnlockWithoutSharedLockChangesNothing) {
    Common::SharedMutex m;
    m.UnlockShared();
    m.LockExclusive();
    m.UnlockExclusive();
}

// ---- AtomicStack ------------------------------------------------------------

TEST(AtomicStack, DepthAndSequence) {
    Common::AtomicStack s;
    Common::AtomicStackNode a{}, b{};
    auto h = s.Pop();
    EXPECT_EQ(h.first, nullptr);
    EXPECT_EQ(s.Head().depth, 0);
    s.Push(&a);
    h = s.Push(&b);
    EXPECT_EQ(h.first, &a);
    EXPECT_EQ(h.depth, 1);
    EXPECT_EQ(s.Head().depth, 2);
    EXPECT_EQ(s.Head().sequence, 2);
    h = s.Pop();
    EXPECT_EQ(h.first, &b);
    EXPECT_EQ(s.Head().depth, 1);
    EXPECT_EQ(s.Head().sequence, 2);   // pop keeps the sequence
    s.Push(&b);
    h = s.Flush();
    EXPECT_EQ(h.first, &b);
    EXPECT_EQ(h.first->next, &a);
    EXPECT_EQ(s.Head().first, nullptr);
    EXPECT_EQ(s.Head().depth, 0);
    EXPECT_EQ(s.Head().sequence, 3);
    EXPECT_EQ(s.Flush().first, nullptr);
}

TEST(AtomicStack, ConcurrentPushPopLosesNothing) {
    Common::AtomicStack s;
    constexpr int kNodes = 4000;
    std::vector<Common::AtomicStackNode> nodes(kNodes);
    for (auto& n : nodes) s.Push(&n);
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                const auto h = s.Pop();
                if (!h.first) continue;
                if (i % 2) s.Push(h.first);
                else popped.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    int left = 0;
    for (auto* n = s.Flush().first; n; n = n->next) ++left;
    EXPECT_EQ(left + popped.load(), kNodes);
}

TEST(AtomicSet, StoresTheValue) {
    volatile int32_t v = 1;
    Common::AtomicSet(&v, -7);
    EXPECT_EQ(v, -7);
}

// ---- Semaphore and Event ------------------------------------------------------

TEST(Semaphore, CountsAndTimesOut) {
    Common::Semaphore s(1);
    ASSERT_TRUE(s.IsValid());
    EXPECT_TRUE(s.TimedWait(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.TimedWait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_TRUE(s.Release(2));
    EXPECT_TRUE(s.TimedWait(0));
    EXPECT_TRUE(s.TimedWait(0));
    EXPECT_FALSE(s.TimedWait(0));
    std::thread t([&] {
        SleepMs(50);
        s.ReleaseOne();
    });
    EXPECT_TRUE(s.Wait());
    t.join();
    // The maximum count is 0x7FFFFFFF.
    EXPECT_TRUE(s.Release(0x7FFFFFFF));
    EXPECT_FALSE(s.ReleaseOne());
}

TEST(Event, AutoAndManualReset) {
    Common::Event e;
    ASSERT_TRUE(e.Create(false, false));
    EXPECT_FALSE(e.TimedWait(0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.TimedWait(100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    e.Set();
    EXPECT_TRUE(e.TimedWait(0));
    EXPECT_FALSE(e.TimedWait(0));   // auto-reset

    Common::Event m;
    ASSERT_TRUE(m.Create(true, true));
    EXPECT_TRUE(m.TimedWait(0));
    EXPECT_TRUE(m.TimedWait(0));    // stays signalled
    m.Reset();
    EXPECT_FALSE(m.TimedWait(0));
    std::thread t([&] {
        SleepMs(50);
        m.Set();
    });
    EXPECT_TRUE(m.Wait());
    t.join();
    m.Close();
    EXPECT_FALSE(m.TimedWait(0));   // closed: the wait fails
}

// ---- Thread --------------------------------------------------------------------

uint32_t ReturnArgument(void* arg) { return uint32_t(reinterpret_cast<uintptr_t>(arg)); }

uint32_t WaitForEvent(void* arg) {
    static_cast<Common::Event*>(arg)->Wait();
    return 77;
}

TEST(Thread, WaitAndExitCode) {
    Common::Event go;
    ASSERT_TRUE(go.Create(true, false));
    Common::Thread t(WaitForEvent, &go);
    EXPECT_NE(t.GetId(), 0u);
    EXPECT_FALSE(t.Wait(0));
    EXPECT_FALSE(t.Wait(50));
    EXPECT_EQ(t.GetExitCode(), -1);
    go.Set();
    EXPECT_TRUE(t.Wait(30000));   // a guard: the thread ends as soon as it runs
    EXPECT_EQ(t.GetExitCode(), 77);
    EXPECT_TRUE(t.Wait(0));

    Common::Thread u(ReturnArgument, reinterpret_cast<void*>(uintptr_t(0xFFFFFFFE)));
    u.Join();
    EXPECT_EQ(u.GetExitCode(), -2);
}

uint32_t ReportId(void* arg) {
    *static_cast<std::atomic<uint32_t>*>(arg) = Common::CurrentThreadId();
    return 0;
}

TEST(Thread, IdIsTheThreadsOwn) {
    std::atomic<uint32_t> seen{0};
    Common::Thread t(ReportId, &seen);
    t.Join();
    EXPECT_EQ(seen.load(), t.GetId());
    EXPECT_NE(t.GetId(), Common::CurrentThreadId());
}

struct Shared {
    Common::Event go;
    std::atomic<bool> ran{false};
};

uint32_t RunLate(void* arg) {
    auto* s = static_cast<Shared*>(arg);
    s->go.Wait();
    s->ran = true;
    return 5;
}

TEST(Thread, ObjectMayDieBeforeTheThread) {
    Shared s;
    ASSERT_TRUE(s.go.Create(true, false));
    { Common::Thread t(RunLate, &s); }
    s.go.Set();
    EXPECT_TRUE(WaitUntil([&] { return s.ran.load(); }));
    SleepMs(20);   // let the thread drop the record (checked by the sanitizers)
}

// ---- thread-local slots ------------------------------------------------------------

std::atomic<int> g_Cleaned{0};
void CountCleanup(void* value) { g_Cleaned += int(reinterpret_cast<uintptr_t>(value)); }

uint32_t SetSlot(void* arg) {
    const uint32_t slot = uint32_t(reinterpret_cast<uintptr_t>(arg));
    EXPECT_EQ(Common::TlsSlotGet(slot), nullptr);   // every thread starts empty
    Common::TlsSlotSet(slot, reinterpret_cast<void*>(uintptr_t(3)));
    return 0;
}

TEST(TlsSlots, PerThreadValuesAndCleanupAtThreadEnd) {
    const uint32_t slot = Common::TlsSlotAlloc(CountCleanup);
    ASSERT_NE(slot, Common::kTlsOutOfIndexes);
    EXPECT_TRUE(Common::TlsSlotSet(slot, reinterpret_cast<void*>(uintptr_t(100))));
    g_Cleaned = 0;
    {
        Common::Thread t(SetSlot, reinterpret_cast<void*>(uintptr_t(slot)));
        t.Join();
    }
    // The clean-up runs on the thread's way out, which may end after Join
    // has returned: wait for it (the bound only guards a hang).
    EXPECT_TRUE(WaitUntil([] { return g_Cleaned.load() != 0; }));
    EXPECT_EQ(g_Cleaned.load(), 3);
    EXPECT_EQ(Common::TlsSlotGet(slot), reinterpret_cast<void*>(uintptr_t(100)));
    EXPECT_TRUE(Common::TlsSlotSet(slot, nullptr));
    EXPECT_TRUE(Common::TlsSlotFree(slot));

    // A slot without clean-up function: nothing is called.
    const uint32_t plain = Common::TlsSlotAlloc(nullptr);
    g_Cleaned = 0;
    {
        Common::Thread t(SetSlot, reinterpret_cast<void*>(uintptr_t(plain)));
        t.Join();
    }
    // Nothing may be called: a call would come within moments of the end
    // (the pause cannot make this check fail, only miss a late call).
    SleepMs(20);
    EXPECT_EQ(g_Cleaned.load(), 0);
    EXPECT_TRUE(Common::TlsSlotFree(plain));
}

}  // namespace
