// The engine's registry model over an offline hive.
#include "hive_test_support.h"

#include "config/registry/raw_reg_key.h"

using namespace Testing;
using Fdisk::NamedVars::Var;

namespace {

// Each test works on its own copies of generated hives, edits them through the Fdisk::RegKey
// interface, and in two cases checks the written file with the hivexregedit oracle. The hive goes
// to disk when its last key object is released, so those tests keep their keys in an inner block
// and call the oracle after it closes.
class RawKeys : public ::testing::Test {
protected:
    void SetUp() override {
        dir = WorkDir(std::string("raw-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        MakeHive("crafted", dir + "/h.hive", "--minor 5");
        // This copies a set of files into the folder, and h.hive from the line above stays beside
        // them; cycle.hive and slash-name.hive are opened from here.
        MakeHive("damaged", dir);
    }
    // The folder object ends with this call while the returned key lives on, so the tests rely on
    // the hive not needing it later, not even for the write-back.
    std::unique_ptr<Fdisk::RegKey> Open(const char* name = "h.hive", bool read_only = false) {
        host_dir folder(dir);
        return RawRegKey::Open(&folder, Common::Utf8ToUtf16(name), read_only);
    }
    // Passes no buffer, so the query reports just size and type. The cast is unchecked: hand in
    // only keys that come from RawRegKey.
    uint32_t StoredSize(Fdisk::RegKey& key, const std::u16string& name, uint32_t* type = nullptr) {
        auto& hive_key = *static_cast<RawRegKey&>(key).hive_key();
        uint32_t size = 0, t = 0;
        hive_key.query_value(name, nullptr, size, t);
        if (type) *type = t;
        return size;
    }
    std::string dir;
};

TEST_F(RawKeys, OpenGivesNoneForWhatIsNoHive) {
    // A file that exists but holds 8192 zero bytes, as opposed to the missing one below; both must
    // give a null key.
    Shell("head -c 8192 /dev/zero > '" + dir + "/zero.hive'");
    EXPECT_FALSE(Open("zero.hive"));
    EXPECT_FALSE(Open("missing.hive"));
    EXPECT_TRUE(Open());
}

TEST_F(RawKeys, ValuesReadAndWritten) {
    {
        auto root = Open();
        ASSERT_TRUE(root);
        auto key = root->CreateKey(u"T\\U\\V", 0);
        ASSERT_TRUE(key);
        EXPECT_TRUE(root->OpenKey(u"T\\U"));
        // A value object is given even for a name that doesn't exist yet. Reading it yields a Var
        // with an empty name, and Set through the same object creates the value.
        auto missing = key->GetValue(u"x");
        Var empty = missing->Get(false);
        EXPECT_EQ(empty.Name(), "");
        EXPECT_EQ(empty.Get<int>(), 0);
        EXPECT_TRUE(missing->Set(Var("SZ", std::u16string(u"abc"))));
        Var text = missing->Get(false);
        EXPECT_EQ(text.Name(), "SZ");
        EXPECT_EQ(text.GetWString(), u"abc");
        // Three characters and the NUL make 4 UTF-16 units, 8 bytes.
        EXPECT_EQ(StoredSize(*key, u"x"), 8u);   // with one NUL

        auto& hive_key = *static_cast<RawRegKey&>(*key).hive_key();
        ASSERT_TRUE(hive_key.write_value(u"raw", u"abc", 6, Fdisk::kRegSz));   // no NUL stored
        EXPECT_EQ(key->GetValue(u"raw")->Get(false).GetWString(), u"abc");
        ASSERT_TRUE(hive_key.write_value(u"none", u"", 0, Fdisk::kRegSz));
        EXPECT_EQ(key->GetValue(u"none")->Get(false).GetWString(), u"");
        // Two bytes for a four-byte type: the missing high bytes read as zero, so 05 01 gives 0x05
        // + 0x01 * 256 = 0x105.
        ASSERT_TRUE(hive_key.write_value(u"short", "\x05\x01", 2, Fdisk::kRegDword));
        EXPECT_EQ(key->GetValue(u"short")->Get(false).Get<unsigned long>(), 0x105ul);

        // The explicit length keeps the embedded NULs, which would otherwise end the string after
        // "a". Five units are stored as 10 bytes, with no terminator added.
        const std::u16string multi(u"a\0b\0\0", 5);
        EXPECT_TRUE(key->GetValue(u"m")->Set(Var("MSZ", multi)));
        EXPECT_EQ(StoredSize(*key, u"m"), 10u);
        EXPECT_EQ(key->GetValue(u"m")->Get(false).GetWString(), multi);
        EXPECT_TRUE(key->GetValue(u"e")->Set(Var("ESZ", std::u16string(u"%X%"))));
        Var expand = key->GetValue(u"e")->Get(true);
        EXPECT_EQ(expand.Name(), "ESZ");
        EXPECT_EQ(expand.GetWString(), u"%X%");   // never expanded offline
        EXPECT_TRUE(key->GetValue(u"q")->Set(Var("QW", int64_t(-2))));
        EXPECT_EQ(key->GetValue(u"q")->Get(false).GetInt64(), -2);
        EXPECT_TRUE(key->GetValue(u"d")->Set(Var("DW", 7ul)));
        uint32_t type = 0;
        StoredSize(*key, u"d", &type);
        EXPECT_EQ(type, uint32_t(Fdisk::kRegDword));
        // Writing over an existing DWORD replaces its type along with its data.
        EXPECT_TRUE(key->GetValue(u"d")->Set(Var("BNR", std::vector<char>{1, 2, 3})));
        StoredSize(*key, u"d", &type);
        EXPECT_EQ(type, uint32_t(Fdisk::kRegBinary));
        EXPECT_EQ(key->GetValue(u"d")->Get(false).GetVectorChar(), (std::vector<char>{1, 2, 3}));
        EXPECT_TRUE(key->GetValue(u"n")->Set(Var()));           // the empty name: nothing written
        // All bits set is the index for "not found"; Set returned true although it wrote nothing.
        EXPECT_EQ(hive_key.value_index(u"n"), ~uint64_t(0));
        Var odd("XX", 1ul);
        // An unknown type name is refused with false, while a known type with unfitting content,
        // as below, raises an error.
        EXPECT_FALSE(key->GetValue(u"n")->Set(odd));
        bool raised = false;
        try {
            key->GetValue(u"n")->Set(Var("DW", std::u16string(u"no number")));
        } catch (const Common::Error& e) {
            raised = e.GetCode() == 0x100802;
        }
        EXPECT_TRUE(raised);
        key->DeleteValue(u"raw");
        EXPECT_EQ(key->GetValue(u"raw")->Get(false).Name(), "");

        // Value iteration remembers positions.
        auto values = key->GetValues();
        int count = 0;
        for (; values->IsValid(); values->Next()) {
            auto value = values->GetValue();
            EXPECT_NE(value->Get(false).Name(), "") << Common::Utf16ToUtf8(value->GetName());
            ++count;
        }
        // Left are x, none, short, m, e, q and d; raw was deleted and n was never written.
        EXPECT_EQ(count, 7);
    }   // the last holder of the hive goes: it is written back
    const auto oracle = OracleLines(dir + "/h.hive");
    // Type 11 is a QWORD, and -2 in little-endian order is fe followed by seven ff bytes.
    EXPECT_TRUE(std::find(oracle.begin(), oracle.end(), "V T\\U\\V\tq\t11\tfeffffffffffffff") != oracle.end());
    EXPECT_TRUE(std::find(oracle.begin(), oracle.end(), "V T\\U\\V\td\t3\t010203") != oracle.end());
}

TEST_F(RawKeys, KeyIterationAndDeletion) {
    {
        auto root = Open();
        auto hashed = root->OpenKey(u"Hashed");
        ASSERT_TRUE(hashed);
        auto keys = hashed->GetKeys();
        std::vector<std::u16string> names;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(keys->IsValid()) << i;
            names.push_back(keys->GetKey()->GetName());
            keys->Next();
        }
        EXPECT_FALSE(keys->IsValid());
        EXPECT_EQ(names, (std::vector<std::u16string>{u"one", u"three", u"two"}));
        auto back = hashed->GetKeys();
        // Stepping back from the first key makes the iterator invalid; it doesn't wrap or stay in
        // place.
        back->Prev();
        EXPECT_FALSE(back->IsValid());

        ASSERT_TRUE(root->CreateKey(u"Tree\\A\\B\\C", 0));
        ASSERT_TRUE(root->CreateKey(u"Tree\\A\\D", 0));
        ASSERT_TRUE(root->CreateKey(u"Tree\\E", 0));
        // A plain delete leaves a key that still has sub-keys; ForceDeleteKey takes the whole
        // tree.
        root->DeleteKey(u"Tree");
        EXPECT_TRUE(root->OpenKey(u"Tree"));
        root->ForceDeleteKey(u"Tree", 0x100);
        EXPECT_FALSE(root->OpenKey(u"Tree"));
        root->ForceDeleteKey(u"Rooted", 0);   // a tree under an "ri" list
        EXPECT_FALSE(root->OpenKey(u"Rooted"));
    }
    const auto oracle = OracleLines(dir + "/h.hive");
    for (const std::string& line : oracle) {
        EXPECT_EQ(line.find("Tree"), std::string::npos);
        EXPECT_EQ(line.find("Rooted"), std::string::npos);
    }
}

// The sub-key's own name contains a backslash. Opening it by path would split "a\b" into a and b,
// and creating it that way would add a second sub-key, so the count must stay 1 and "a" must not
// exist.
TEST_F(RawKeys, IterationNeverCreatesKeys) {
    auto root = Open("slash-name.hive");
    ASSERT_TRUE(root);
    auto parent = root->OpenKey(u"Parent");
    auto keys = parent->GetKeys();
    ASSERT_TRUE(keys->IsValid());
    auto child = keys->GetKey();
    ASSERT_TRUE(child);
    EXPECT_EQ(child->GetName(), u"a\\b");
    EXPECT_EQ(static_cast<RawRegKey&>(*parent).hive_key()->subkey_count(), 1u);
    EXPECT_FALSE(parent->OpenKey(u"a"));
}

TEST_F(RawKeys, ForceDeleteEndsOnEveryHive) {
    {
        auto root = Open("cycle.hive");   // Sub lists itself as its sub-key
        ASSERT_TRUE(root);
        // The deletion has to end by itself rather than descend from Sub into Sub without limit,
        // and the key is still there afterwards.
        root->ForceDeleteKey(u"Sub", 0);
        EXPECT_TRUE(root->OpenKey(u"Sub"));
    }
    // On a read-only hive, deletion leaves the tree as it was and creation gives a null key.
    auto reader = Open("h.hive", true);
    ASSERT_TRUE(reader);
    reader->ForceDeleteKey(u"Control", 0);
    EXPECT_TRUE(reader->OpenKey(u"Control\\Alpha"));
    EXPECT_FALSE(reader->CreateKey(u"New", 0));
}

}  // namespace
