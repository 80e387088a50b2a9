// The collector: cycles, outside references, weak references, pins, node
// caches, the wake-up threshold and a multi-thread run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "processor/collector.h"
#include "processor/collector_testing.h"
#include "processor/sync.h"

using namespace Processor;

namespace {

std::atomic<int> g_nodes{0};

class Node : public RefObject {
public:
    Node() : other(this), weak(this) { ++g_nodes; }
    ~Node() override { --g_nodes; }
    MemberRefPtr<Node, 5> other;
    MemberRefPtr<Node, 7> weak;
};

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        GC::Touch();
        base_ = g_nodes.load();
    }
    int Alive() const { return g_nodes.load() - base_; }
    int base_ = 0;
};

}  // namespace

TEST_F(CollectorTest, TwoObjectCycleIsFreedAfterOnePass) {
    {
        AutoRef<Node> a(new Node), b(new Node);
        a->other = b.Get();
        b->other = a.Get();
    }
    EXPECT_EQ(Alive(), 2);   // only the member references keep them
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, CycleHeldFromOutsideIsNeverTouched) {
    AutoRef<Node> a(new Node);
    {
        AutoRef<Node> b(new Node);
        a->other = b.Get();
        b->other = a.Get();
    }
    GC::Touch();
    GC::Touch();
    ASSERT_EQ(Alive(), 2);
    ASSERT_TRUE(a->other.Get());
    EXPECT_EQ(a->other.Get()->other.RawTarget(), a.Get());
    a.Reset();
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, SelfCycleAndLongerRingAreFreed) {
    {
        AutoRef<Node> s(new Node);
        s->other = s.Get();
        std::vector<AutoRef<Node>> ring;
        for (int i = 0; i < 10; ++i) ring.emplace_back(new Node);
        for (int i = 0; i < 10; ++i) ring[size_t(i)]->other = ring[size_t((i + 1) % 10)].Get();
    }
    EXPECT_EQ(Alive(), 11);
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, ChainHangingOffACycleGoesWithIt) {
    {
        AutoRef<Node> a(new Node), b(new Node), tail(new Node);
        a->other = b.Get();
        b->other = a.Get();
        // The tail has no member references of its own; only the cycle
        // keeps it... through a weak reference, which holds nothing.
        tail->weak = a.Get();
    }
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, WeakReferenceIsClearedWhenItsTargetDies) {
    AutoRef<Node> holder(new Node);
    {
        AutoRef<Node> target(new Node);
        holder->weak = target.Get();
        ASSERT_EQ(holder->weak.Get().Get(), target.Get());
    }
    // The target is gone at once (nothing else held it).
    EXPECT_EQ(Alive(), 1);
    EXPECT_FALSE(holder->weak.Get());
    GC::Touch();
    EXPECT_EQ(holder->weak.RawTarget(), nullptr);
}

namespace {
// Points a weak reference at itself while it is being destroyed.
class Dying : public RefObject {
public:
    explicit Dying(Node* holder) : holder_(holder) {}
    ~Dying() override {
        weakToSelf = new MemberRefPtr<Dying, 7>(holder_, this);
    }
    Node* holder_;
    static MemberRefPtr<Dying, 7>* weakToSelf;
};
MemberRefPtr<Dying, 7>* Dying::weakToSelf = nullptr;
}  // namespace

TEST_F(CollectorTest, WeakReferenceToADyingObjectIsNullAtOnce) {
    AutoRef<Node> holder(new Node);
    {
        AutoRef<Dying> d(new Dying(holder.Get()));
        // Give the object a record so that its death goes through the collector.
        MemberRefPtr<Dying, 5> touch(holder.Get(), d.Get());
    }
    ASSERT_NE(Dying::weakToSelf, nullptr);
    EXPECT_EQ(Dying::weakToSelf->RawTarget(), nullptr);
    EXPECT_FALSE(Dying::weakToSelf->Get());
    delete Dying::weakToSelf;
    Dying::weakToSelf = nullptr;
}

TEST_F(CollectorTest, PinnedObjectSurvivesAPass) {
    Node* raw;
    {
        AutoRef<Node> a(new Node), b(new Node);
        a->other = b.Get();
        b->other = a.Get();
        raw = a.Get();
        GC::Testing::PinObject(raw);
    }
    GC::Touch();
    EXPECT_EQ(Alive(), 2);
    GC::Testing::UnpinObject(raw);
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, CopyOutGivesAStrongReference) {
    AutoRef<Node> keep;
    {
        AutoRef<Node> a(new Node), b(new Node);
        a->other = b.Get();
        b->other = a.Get();
        keep = a->other.Get();   // b, taken out through the member reference
    }
    GC::Touch();
    EXPECT_EQ(Alive(), 2);
    ASSERT_TRUE(keep);
    EXPECT_TRUE(GetRequiredInterface(keep->other));
    keep.Reset();
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, GetRequiredInterfaceOfAnEmptyReferenceRaises) {
    AutoRef<Node> a(new Node);
    EXPECT_THROW(GetRequiredInterface(a->other), Processor::Error);
}

TEST_F(CollectorTest, NodeCachesKeepAtMost101Nodes) {
    {
        std::vector<AutoRef<Node>> many;
        for (int i = 0; i < 300; ++i) many.emplace_back(new Node);
    }
    GC::Touch();
    GC::Statistics s = GC::GetStatistics();
    EXPECT_EQ(s.freeRecords, 101u);
    EXPECT_EQ(s.freeEdges, 101u);
    EXPECT_LE(s.freeRequestNodes, 101u);
}

TEST_F(CollectorTest, TheFortySecondNoticeWakesTheThread) {
    // Right after a pass the count starts at 42.  The thread's own one-second
    // wake-up also restarts the count; an attempt that meets it is repeated.
    GC::Start();   // when this test runs alone, nothing has started the thread yet
    ASSERT_TRUE(GC::GetStatistics().running);
    bool checked = false;
    for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
        GC::Touch();
        const int32_t left = GC::Testing::NoticesUntilWake();
        if (left != 42) continue;   // notices from the pass itself, or a wake-up between
        const uint64_t before = GC::GetStatistics().idlePasses;
        EXPECT_EQ(GC::Testing::CountNotices(uint32_t(left - 1)), 0u);   // 41 notices: no wake-up
        if (GC::Testing::CountNotices(1) != 1) continue;                  // restarted meanwhile
        checked = true;
        // The wake-up shows as a finished pass; the bound only guards a hang.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (GC::GetStatistics().idlePasses == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GT(GC::GetStatistics().idlePasses, before);
    }
    EXPECT_TRUE(checked);
}

TEST_F(CollectorTest, TouchReturnsAfterAFullPass) {
    GC::Statistics s = GC::GetStatistics();
    ASSERT_TRUE(s.running);
    EXPECT_NE(GC::CollectorThreadId(), 0u);
    GC::Touch();
    EXPECT_GT(GC::GetStatistics().idlePasses, s.idlePasses);
}

TEST_F(CollectorTest, ManyThreadsEndWithNothingAlive) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::mt19937 rng(uint32_t(1234 + t));
            std::vector<AutoRef<Node>> pool;
            for (int i = 0; i < 3000; ++i) {
                uint32_t op = rng() % 6;
                if (pool.size() < 4 || op == 0) {
                    pool.emplace_back(new Node);
                } else if (op == 1) {
                    pool[rng() % pool.size()]->other = pool[rng() % pool.size()].Get();
                } else if (op == 2) {
                    pool[rng() % pool.size()]->weak = pool[rng() % pool.size()].Get();
                } else if (op == 3) {
                    AutoRef<Node> out = pool[rng() % pool.size()]->other.Get();
                    AutoRef<Node> w = pool[rng() % pool.size()]->weak.Get();
                    if (out) pool.push_back(out);
                } else if (op == 4 || pool.size() > 64) {
                    pool.erase(pool.begin() + long(rng() % pool.size()));
                } else {
                    pool[rng() % pool.size()]->other.Reset();
                }
                if (i % 500 == 0) GC::Touch();
            }
        });
    }
    for (auto& th : threads) th.join();
    GC::Touch();
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
}

TEST_F(CollectorTest, ThreadsWalkingASharedRingKeepItAliveUntilTheyStop) {
    std::vector<AutoRef<Node>> ring;
    for (int i = 0; i < 16; ++i) ring.emplace_back(new Node);
    for (int i = 0; i < 16; ++i) ring[size_t(i)]->other = ring[size_t((i + 1) % 16)].Get();
    std::atomic<bool> stop{false};
    std::atomic<long> steps{0};
    std::vector<std::thread> walkers;
    for (int t = 0; t < 3; ++t) {
        AutoRef<Node> start = ring[size_t(t * 5)];
        walkers.emplace_back([start, &stop, &steps]() mutable {
            AutoRef<Node> cur = start;
            start.Reset();
            while (!stop) {
                AutoRef<Node> next = cur->other.Get();
                if (!next) {
                    ADD_FAILURE() << "a ring member was collected while it was held";
                    return;
                }
                cur = next;
                ++steps;
            }
        });
    }
    ring.clear();   // only the walkers hold the ring now
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; (i < 20 || steps < 20000) && std::chrono::steady_clock::now() < until; ++i) {
        GC::Touch();
        EXPECT_EQ(Alive(), 16);
    }
    stop = true;
    for (auto& w : walkers) w.join();
    GC::Touch();
    EXPECT_EQ(Alive(), 0);
    EXPECT_GT(steps.load(), 0);
}

// Threads that pop nodes, free them and push fresh ones: a pop must never
// read the link of a node another thread has already taken and freed (the
// sanitizers report it when it does).
TEST(CollectorNodeStack, PoppedNodesCanBeFreedWhileOthersPop) {
    struct Node {
        Node* next;
        int value;
    };
    Processor::Sync::AtomicStack<Node> stack;
    for (int i = 0; i < 8; ++i) stack.Push(new Node{nullptr, i});
    std::atomic<int> popped{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                if (Node* n = stack.Pop()) {
                    popped.fetch_add(1);
                    const int v = n->value;
                    delete n;
                    stack.Push(new Node{nullptr, v});
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(popped.load(), 0);
    int left = 0;
    for (Node* n = stack.Flush(); n;) {
        Node* next = n->next;
        delete n;
        n = next;
        ++left;
    }
    EXPECT_EQ(left, 8);
    EXPECT_TRUE(stack.IsEmpty());
}
