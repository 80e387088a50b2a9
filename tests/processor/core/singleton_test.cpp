// Singletons and protected objects.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "processor/singleton.h"

using namespace Processor;

namespace {

// Checks that Singleton hands out one shared Service, also when eight threads ask at once. The two
// counters record constructions and destructions. The shutdown list keeps its own reference, so
// the object outlives the callers' references and its value carries over from one test to the
// next.
std::atomic<int> g_built{0};
std::atomic<int> g_gone{0};

class Service : public RefObject, public ProtectedObject {
public:
    Service() { ++g_built; }
    ~Service() override { ++g_gone; }
    int value = 0;
};

}  // namespace

TEST(SingletonTest, EveryCallAnswersTheSameObject) {
    AutoRef<Service> a = Singleton<Service>::GetInstance();
    AutoRef<Service> b = Singleton<Service>::GetInstance();
    EXPECT_EQ(a.Get(), b.Get());
    int built = g_built.load();
    EXPECT_EQ(built, 1);
    // The shutdown list holds one reference of its own.
    EXPECT_EQ(SingletonShutdownBase::ListState(), 0);
    a.Reset();
    b.Reset();
    EXPECT_EQ(g_gone.load(), 0);
    AutoRef<Service> c = Singleton<Service>::GetInstance();
    EXPECT_EQ(g_built.load(), 1);
}

TEST(SingletonTest, ConcurrentCallsShareOneInstance) {
    int before = Singleton<Service>::GetInstance()->value;
    std::vector<std::thread> threads;
    std::vector<Service*> seen(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] {
            for (int k = 0; k < 200; ++k) {
                AutoRef<Service> s = Singleton<Service>::GetInstance();
                // The increment below is on a plain int, so the guard on the shared object is what
                // keeps updates from being lost.
                ProtectedGuard guard(*s);
                ++s->value;
                seen[size_t(i)] = s.Get();
            }
        });
    for (auto& t : threads) t.join();
    for (Service* s : seen) EXPECT_EQ(s, seen[0]);
    // 8 threads times 200 rounds gives 1600, counted from the value found at the start.
    EXPECT_EQ(Singleton<Service>::GetInstance()->value, before + 1600);
}
