// The shutdown list: singletons go in reverse order of creation, and after
// the list has run a singleton lives only as long as its references.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "processor/collector.h"
#include "processor/singleton.h"

using namespace Processor;

namespace {

std::string g_order;

// At the very end of the process every framework object must be gone.
const bool g_exitCheckInstalled = (Processor::GC::SetExitCheck([](int32_t live) {
                                       if (live != 0) {
                                           std::fprintf(stderr, "framework objects alive at exit: %d\n", int(live));
                                           std::_Exit(3);
                                       }
                                   }),
                                   true);

template <char Name>
class Service : public RefObject {
public:
    Service() { ++built; }
    ~Service() override { g_order.push_back(Name); }
    static int built;
};
template <char Name>
int Service<Name>::built = 0;

}  // namespace

TEST(SingletonExitTest, CreatedInOrder) {
    Singleton<Service<'A'>>::GetInstance();
    Singleton<Service<'B'>>::GetInstance();
    Singleton<Service<'C'>>::GetInstance();
    EXPECT_EQ(g_order, "");   // the list keeps them
}

TEST(SingletonExitTest, ListReleasesNewestFirst) {
    AutoRef<Service<'B'>> held = Singleton<Service<'B'>>::GetInstance();
    SingletonShutdownBase::RunList();
    EXPECT_EQ(SingletonShutdownBase::ListState(), 1);
    EXPECT_EQ(g_order, "CA");   // B is still held
    held.Reset();
    EXPECT_EQ(g_order, "CAB");
}

TEST(SingletonExitTest, AfterTheListRanInstancesLiveByTheirReferences) {
    g_order.clear();
    {
        AutoRef<Service<'D'>> a = Singleton<Service<'D'>>::GetInstance();
        AutoRef<Service<'D'>> b = Singleton<Service<'D'>>::GetInstance();
        EXPECT_EQ(a.Get(), b.Get());
    }
    EXPECT_EQ(g_order, "D");
    AutoRef<Service<'D'>> again = Singleton<Service<'D'>>::GetInstance();
    EXPECT_EQ(Service<'D'>::built, 2);
}
