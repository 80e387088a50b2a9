// Counted objects, interfaces and meta-classes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "processor/object.h"

using namespace Processor;

namespace {

// Exercises reference counts, interface queries and the per-interface meta-class objects. The
// small interfaces here each carry an id and a list of bases, and Both implements two branches of
// them so that queries can cross from one to the other. A query that succeeds hands out a counted
// reference, which the tests follow through RefCount, while g_deleted shows when an object really
// goes. The last test has threads race to build one meta-class.
class ITestA : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x11110001;
    using Bases = InterfaceBases<Interface>;
    virtual int A() = 0;
};

class ITestA2 : public ITestA {
public:
    static constexpr uint32_t kInterfaceId = 0x11110003;
    using Bases = InterfaceBases<ITestA>;
};

class ITestB : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x11110002;
    using Bases = InterfaceBases<Interface>;
    virtual int B() = 0;
};

// Shared by the destructors of Both and Plain, so a test that reads it sets it to 0 first.
int g_deleted = 0;

// Implements two interfaces that share one count.
class Both : public ITestA2, public ITestB {
public:
    ~Both() override { ++g_deleted; }
    int A() override { return 1; }
    int B() override { return 2; }
    // The ITestA2 branch is tried first and also serves ITestA through the bases. ITestB is tried
    // only if that fails, and an id that neither knows must leave the entry empty, whatever it
    // held before.
    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<ITestA2>(this, id, out) && !AnswerInterface<ITestB>(this, id, out))
            out = InterfaceEntry();
    }
};

class Plain : public RefObject {
public:
    ~Plain() override { ++g_deleted; }
};

}  // namespace

TEST(ObjectTest, CountStartsAtOneAndObjectIsDeletedOnce) {
    g_deleted = 0;
    Plain* p = new Plain;
    EXPECT_EQ(p->RefCount(), 1);
    p->AddRef();
    p->Release();
    // AddRef raised the count to 2, so the first Release only brings it back to 1.
    EXPECT_EQ(g_deleted, 0);
    p->Release();
    EXPECT_EQ(g_deleted, 1);
}

TEST(ObjectTest, TryAddRefRefusesAnObjectWhoseCountIsZero) {
    // An object whose count reached 0 but is not gone yet (its Destroy is
    // kept from deleting it here).
    struct Kept : RefObject {
        // Release calls this when the count reaches 0. Doing nothing here keeps the memory valid
        // for the checks that follow.
        void Destroy() override {}
    };
    Kept* k = new Kept;
    k->Release();
    // Taking a reference now would revive an object already on its way out, so the count must stay
    // at 0.
    EXPECT_FALSE(k->TryAddRef());
    EXPECT_EQ(k->RefCount(), 0);
    // Destroy did not free the object, so the test has to.
    delete k;
}

TEST(ObjectTest, QueryThroughTheMetaClass) {
    g_deleted = 0;
    {
        // The reference takes over the count of one that new leaves, without adding its own; the
        // counts of 2 and 1 below depend on this.
        AutoRef<Both> both(new Both);
        ITestA2* a2 = both.Get();
        auto* meta = InterfaceMetaClass<ITestA2>::Instance();
        InterfaceEntry e;
        // A null object is a valid argument and gives an empty entry.
        meta->Query(e, ITestA2::kInterfaceId, nullptr);
        EXPECT_TRUE(e.IsEmpty());

        meta->Query(e, ITestA2::kInterfaceId, AsInterface<ITestA2>(a2));
        EXPECT_EQ(e.Pointer(), AsInterface<ITestA2>(a2));
        EXPECT_EQ(e.Meta(), meta);
        // One reference belongs to both and one to the entry; Clear gives the second back.
        EXPECT_EQ(both->RefCount(), 2);
        e.Clear();
        EXPECT_EQ(both->RefCount(), 1);

        meta->Query(e, 0x99999999, AsInterface<ITestA2>(a2));
        EXPECT_TRUE(e.IsEmpty());
        EXPECT_EQ(both->RefCount(), 1);

        // The other interface of the same object, and a base interface.
        AutoRef<ITestB> b = QueryInterfaceAs<ITestB>(a2);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->B(), 2);
        // Starts from the ITestB side, so the object has to find ITestA in its other branch.
        AutoRef<ITestA> a = QueryInterfaceAs<ITestA>(b);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->A(), 1);
        // Held by both, b and a, one each.
        EXPECT_EQ(both->RefCount(), 3);

        // Make answers its own id only and never asks the object.
        meta->Make(e, ITestB::kInterfaceId, AsInterface<ITestA2>(a2));
        // The object does implement ITestB, yet the entry is empty because the id is not that of
        // ITestA2.
        EXPECT_TRUE(e.IsEmpty());
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST(ObjectTest, InterfaceAnswersIdZeroAndWalksItsBases) {
    EXPECT_EQ(InterfaceMetaClass<Interface>::Instance()->GetInterfaceId(), 0u);
    EXPECT_EQ(InterfaceMetaClass<ITestA2>::Instance()->GetName(), "");
    std::vector<uint32_t> seen;
    auto visit = [](void* ctx, Interface*, MetaClass* meta) {
        static_cast<std::vector<uint32_t>*>(ctx)->push_back(meta->GetInterfaceId());
        // False lets the walk go on to the next base, and ForEachBase then answers false as well.
        return false;
    };
    EXPECT_FALSE(InterfaceMetaClass<ITestA2>::Instance()->ForEachBase(nullptr, visit, &seen));
    // The nearest base comes first and the root, id 0, last; the interface's own id is not
    // visited.
    EXPECT_EQ(seen, (std::vector<uint32_t>{ITestA::kInterfaceId, 0u}));
    EXPECT_FALSE(InterfaceMetaClass<Interface>::Instance()->ForEachBase(nullptr, visit, &seen));
}

TEST(ObjectTest, NullReferenceRaisesTheFrameworkError) {
    AutoRef<Plain> none;
    try {
        // The error is raised on the access through the empty reference, before RefCount could run
        // on a null object.
        none->RefCount();
        FAIL() << "no error raised";
    } catch (const Processor::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x00010001u);
        EXPECT_EQ(e.GetText(), u"Attempt to use null reference.");
        EXPECT_EQ(e.Position(), (uint64_t(0xA05C4C82) << 32) | 0x7FD2D90B);
    }
}

TEST(ObjectTest, EmptyBinaryHasNoBlock) {
    AutoRef<Binary> b = Binary::Create(0);
    EXPECT_EQ(b->Size(), 0u);
    EXPECT_EQ(b->Data(), nullptr);
    AutoRef<Binary> c = Binary::Create(5);
    EXPECT_EQ(c->Size(), 5u);
    EXPECT_NE(c->Data(), nullptr);
}

namespace {
// Used by no other test here, so that the threads below make its first use.
class ITestRace : public Interface {
public:
    static constexpr uint32_t kInterfaceId = 0x11110009;
    using Bases = InterfaceBases<Interface>;
};
}  // namespace

TEST(ObjectTest, ConcurrentFirstUseBuildsOneMetaClass) {
    // Each thread writes only its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<MetaClass*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&got, i] { got[size_t(i)] = InterfaceMetaClass<ITestRace>::Instance(); });
    for (auto& t : threads) t.join();
    for (MetaClass* m : got) EXPECT_EQ(m, got[0]);
    // Equal pointers alone would not show a second meta-class that was built and linked but not
    // returned, so the list is counted too.
    int linked = 0;
    for (MetaClass* m = MetaClassListHead(); m; m = m->Next())
        if (m->GetInterfaceId() == ITestRace::kInterfaceId) ++linked;
    EXPECT_EQ(linked, 1);
}
