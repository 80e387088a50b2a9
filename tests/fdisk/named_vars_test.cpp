/*
 * Checks a container of named, typed variables, mostly by the error codes its reads and writes
 * give. A value goes in under a key or name together with its type, and a read must ask for just
 * that type. Absent names, wrong types and locked variables each have their own code, and a
 * refused write must leave the old value readable.
 */
#include <gtest/gtest.h>

#include "fdisk/named_vars.h"
#include "fdisk/var_keys.h"
#include "support/catalog_fixture.h"
#include "support/error_expect.h"

using namespace Fdisk;

namespace {

using Testing::CodeOf;

class NamedVarsTest : public ::testing::Test {
protected:
    void SetUp() override { Testing::EnsureProductCatalog(); }
};

TEST_F(NamedVarsTest, ReadsAreExactlyTyped) {
    VarContainer bag;
    bag.Put(Keys::kPortionID, 7ul);
    EXPECT_EQ(bag.Get<unsigned long>("PortionID"), 7ul);
    EXPECT_EQ(CodeOf([&] { bag.Get<unsigned int>("PortionID"); }), 0x100802u);
    EXPECT_EQ(CodeOf([&] { bag.Get<unsigned long long>("PortionID"); }), 0x100802u);
    // The fallback of GetOr covers only an absent name. A variable that exists with another type
    // is still an error, so a wrong type is not hidden behind the default.
    EXPECT_EQ(CodeOf([&] { bag.GetOr<unsigned int>("PortionID", 1u); }), 0x100802u);
    EXPECT_EQ(CodeOf([&] { bag.Get<unsigned long>("Absent"); }), 0x100803u);
    EXPECT_EQ(bag.GetOr<unsigned long>("Absent", 5ul), 5ul);
    EXPECT_FALSE(bag.Contains("Absent"));
}

TEST_F(NamedVarsTest, RequiredReadRaisesTheEngineKind) {
    VarContainer bag;
    try {
        bag.GetRequired<unsigned long long>(Keys::kSize);
        FAIL();
    } catch (const NamedVars::Error&) {
        // Handlers are tried in order; listed first, this one catches the named-variable kind
        // whatever its base class is.
        FAIL() << "must not be the named-variable kind";
    } catch (const Fdisk::Error& e) {
        EXPECT_EQ(e.GetCode(), 0x101C03u);
        EXPECT_EQ(e.GetText(), u"Object 'Variable' cannot be found.");
    }
}

TEST_F(NamedVarsTest, AbsentTextComesFromTheCatalog) {
    VarContainer bag;
    try {
        bag.Get<bool>("x");
        FAIL();
    } catch (const NamedVars::Error& e) {
        EXPECT_EQ(e.GetText(), u"There was an attempt to obtain a non-existent named variable.");
    }
}

TEST_F(NamedVarsTest, SetReplacesTypeAndKeepsName) {
    VarContainer bag;
    bag.Put(Keys::kType, 7ul);
    EXPECT_TRUE(bag.Set(Keys::kType, true).IsEmpty());
    EXPECT_EQ(CodeOf([&] { bag.Get<unsigned long>("Type"); }), 0x100802u);
    EXPECT_TRUE(bag.Get<bool>("Type"));
    EXPECT_EQ(bag.Find("Type")->Name(), "Type");
}

TEST_F(NamedVarsTest, ReadOnlyVariableRefusesChanges) {
    VarContainer bag;
    FdiskNamedVarsVarT<unsigned long> locked("Locked", 1, 3ul);
    bag.Insert("Locked", locked);
    // The 0 in this key does not unlock the variable, which was built with 1. The container
    // returns the refusal as an error, while the calls on the variable itself, Set and assignment,
    // are checked through CodeOf.
    Common::Error e = bag.Set(NamedVars::VarKey("Locked", 0), 4ul);
    EXPECT_EQ(e.GetCode(), 0x100801u);
    EXPECT_EQ(bag.Get<unsigned long>("Locked"), 3ul);
    NamedVars::Var* v = bag.Find("Locked");
    EXPECT_EQ(CodeOf([&] { v->Set(5ul); }), 0x100801u);
    EXPECT_EQ(CodeOf([&] { *v = NamedVars::Var("Other", 1ul); }), 0x100801u);
    EXPECT_EQ(bag.Get<unsigned long>("Locked"), 3ul);
}

TEST_F(NamedVarsTest, CopiesShareNothing) {
    VarContainer bag;
    bag.Put(Keys::kFriendlyName, std::u16string(u"one"));
    VarContainer copy(bag);
    copy.Put(Keys::kFriendlyName, std::u16string(u"two"));
    EXPECT_EQ(bag.Get<std::u16string>("FriendlyName"), u"one");
    EXPECT_EQ(copy.Get<std::u16string>("FriendlyName"), u"two");
}

TEST_F(NamedVarsTest, DefaultVarIsIntZero) {
    NamedVars::Var v;
    EXPECT_EQ(v.Get<int>(), 0);
    EXPECT_EQ(v.Name(), "");
    EXPECT_EQ(CodeOf([&] { v.Get<unsigned int>(); }), 0x100802u);
}

}  // namespace

TEST_F(NamedVarsTest, QuadWordValuesAndAssign) {
    NamedVars::Var quad("QW", int64_t(-5));
    EXPECT_EQ(quad.GetInt64(), -5);
    EXPECT_EQ(CodeOf([&] { quad.Get<unsigned long>(); }), 0x100802u);
    NamedVars::Var text("SZ", std::u16string(u"x"));
    EXPECT_EQ(CodeOf([&] { text.GetInt64(); }), 0x100802u);

    NamedVars::Var target;
    // Assign takes over the name along with type and value, unlike Set on the container, which
    // keeps the name.
    target.Assign(quad.Value());
    EXPECT_EQ(target.Name(), "QW");
    EXPECT_EQ(target.GetInt64(), -5);

    NamedVars::Var locked;
    // A default variable accepts the locked value and is locked from then on, so the second Assign
    // is refused and 3 stays.
    locked.Assign(FdiskNamedVarsVarT<unsigned long>("Locked", 1, 3ul));
    EXPECT_EQ(CodeOf([&] { locked.Assign(quad.Value()); }), 0x100801u);
    EXPECT_EQ(locked.Get<unsigned long>(), 3ul);
}
