// The registry interface under Windows, each effect checked with the
// system's own registry calls.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

#include "processor/registry_interface.h"

using namespace Processor;

namespace {

// Runs the registry interface against a scratch key below HKEY_CURRENT_USER and checks it from the
// other side: what the interface writes is read back with RawValue, and data it would not write
// itself is planted with RawSet. The fixture deletes the key before and after each test, so a test
// starts without values and creates the key by opening it for writing. The raw calls ask for the
// 32-bit registry view, and both sides must look at the same one.
const wchar_t kBase[] = L"Software\\WztFmtRegistryTest";

// The raw data and type of a value, read with the system's call.
bool RawValue(const wchar_t* key, const wchar_t* name, DWORD& type, std::wstring& data) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS) return false;
    // The first query passes no buffer and yields the size in bytes, the second fetches the data.
    DWORD size = 0;
    LONG rc = RegQueryValueExW(h, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        // Rounding up gives room for an odd number of bytes: 5 bytes need three units. The later
        // resize rounds down and drops the half unit.
        data.assign((size + 1) / 2, L'\0');
        rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&data[0]), &size);
        data.resize(size / 2);
    }
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

// Creates the key if it is missing. The size counts bytes, not units. It returns void because a
// failed ASSERT leaves with a plain return, which ends this helper but not the test that called
// it.
void RawSet(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kBase, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(h);
}

// Passing the length keeps NULs inside the text, which the list checks depend on.
String S(const std::u16string& s) { return String(s.data(), int32_t(s.size())); }

class RegistryTest : public ::testing::Test {
protected:
    // The result is ignored because the key is normally absent here; deleting it first also
    // removes what an aborted run left behind.
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kBase); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kBase); }
};

}  // namespace

TEST_F(RegistryTest, OpeningKeys) {
    EXPECT_FALSE(OpenRootRegKey(3));
    AutoRef<RegKey> root = OpenRootRegKey(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->Name(), String());
    // The last argument true means read only, so a missing key gives no object, and the system
    // call below confirms that none was created as a side effect.
    EXPECT_FALSE(OpenRegKey(HKEY_CURRENT_USER, String(kBase), true));
    HKEY h;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, kBase, 0, KEY_READ | KEY_WOW64_32KEY, &h), ERROR_SUCCESS);
    AutoRef<RegKey> created = OpenRegKey(HKEY_CURRENT_USER, String(kBase), false);
    ASSERT_TRUE(created);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kBase, 0, KEY_READ | KEY_WOW64_32KEY, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    // The missing levels a and b are created on the way, and the key's name is its last part and
    // not the whole path.
    AutoRef<RegKey> deep = created->CreateKey(String(u"a\\b\\c"));
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->Name(), String(u"c"));
    EXPECT_TRUE(created->OpenKey(String(u"a\\b")));
    EXPECT_FALSE(created->OpenKey(String(u"nosuch")));
    // The key still contains b and c, so the deletion has to take the whole subtree with it.
    created->DeleteKey(String(u"a"));
    EXPECT_FALSE(created->OpenKey(String(u"a")));
}

TEST_F(RegistryTest, MissingValuesAndDwords) {
    AutoRef<RegKey> key = OpenRegKey(HKEY_CURRENT_USER, String(kBase), false);
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->FindValue(String(u"n")));
    AutoRef<RegValue> value = key->GetValue(String(u"n"));
    // Starts with a number so that the check shows Get clearing the variant for a missing value,
    // not merely leaving it alone.
    Variant v(int32_t(1));
    value->Get(v, false);
    EXPECT_EQ(v.GetType(), Variant::TEmpty);
    // A signed number is stored by its bits: -2 becomes 0xFFFFFFFE and comes back as unsigned.
    EXPECT_TRUE(value->Set(Variant(int32_t(-2))));
    DWORD type = 0;
    std::wstring data;
    ASSERT_TRUE(RawValue(kBase, L"n", type, data));
    EXPECT_EQ(type, DWORD(REG_DWORD));
    ASSERT_TRUE(key->FindValue(String(u"n")));
    key->GetValue(String(u"n"))->Get(v, false);
    EXPECT_EQ(v.GetType(), Variant::TULong);
    EXPECT_EQ(v.GetULong(), 0xFFFFFFFEu);
    // Setting the empty variant deletes the value, also a missing one.
    EXPECT_TRUE(value->Set(Variant()));
    EXPECT_FALSE(RawValue(kBase, L"n", type, data));
    EXPECT_TRUE(value->Set(Variant()));
    // Dates, doubles and errors are not written.
    EXPECT_FALSE(value->Set(Variant(1.5)));
    EXPECT_FALSE(value->Set(Variant(Variant::Date{1000.0})));
    // The value was deleted above, so its absence shows that the refused calls wrote nothing.
    EXPECT_FALSE(RawValue(kBase, L"n", type, data));
}

TEST_F(RegistryTest, TextsAndLists) {
    AutoRef<RegKey> key = OpenRegKey(HKEY_CURRENT_USER, String(kBase), false);
    // A REG_MULTI_SZ of two texts reads as one string with NULs.
    RawSet(L"multi", REG_MULTI_SZ, L"one\0two\0\0", 18);
    Variant v;
    // 9 is not one of the kinds used here, so the 2 expected below must have been written by
    // GetTyped.
    uint32_t kind = 9;
    AutoRef<TypedRegValue> multi = QueryInterfaceAs<TypedRegValue>(key->GetValue(String(u"multi")).Get());
    ASSERT_TRUE(multi);
    multi->GetTyped(v, kind, false);
    EXPECT_EQ(kind, 2u);
    // The 18 bytes planted are 9 units: two words of 3, the NUL between them and two at the end.
    // All of them are part of the string.
    EXPECT_EQ(v.GetString(), S(std::u16string(u"one\0two\0\0", 9)));
    // Written back with kind 0 it stays a list.
    AutoRef<RegValue> copy = key->GetValue(String(u"copy"));
    EXPECT_TRUE(copy->Set(v));
    DWORD type = 0;
    std::wstring data;
    ASSERT_TRUE(RawValue(kBase, L"copy", type, data));
    EXPECT_EQ(type, DWORD(REG_MULTI_SZ));
    EXPECT_EQ(data, std::wstring(L"one\0two\0\0", 9));
    // A list without its final NULs gets them.
    RawSet(L"short", REG_MULTI_SZ, L"x", 2);
    AutoRef<TypedRegValue> shortList = QueryInterfaceAs<TypedRegValue>(key->GetValue(String(u"short")).Get());
    shortList->GetTyped(v, kind, false);
    // One unit was stored and three are read, since a list ends with the NUL of its last text and
    // one more for itself.
    EXPECT_EQ(v.GetString(), S(std::u16string(u"x\0\0", 3)));
    // A REG_SZ without its terminating NUL reads as its whole data; one
    // with a NUL inside ends there.
    RawSet(L"bare", REG_SZ, L"abc", 6);
    key->GetValue(String(u"bare"))->Get(v, false);
    EXPECT_EQ(v.GetString(), String(u"abc"));
    // Five units are stored, but the reader stops at the NUL after "ab".
    RawSet(L"cut", REG_SZ, L"ab\0cd", 10);
    key->GetValue(String(u"cut"))->Get(v, false);
    EXPECT_EQ(v.GetString(), String(u"ab"));
    // Written texts carry no terminator of their own (Wine's registry adds
    // one to string types itself).
    EXPECT_TRUE(key->GetValue(String(u"plain"))->Set(Variant(u"text")));
    ASSERT_TRUE(RawValue(kBase, L"plain", type, data));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_TRUE(data == L"text" || data == std::wstring(L"text\0", 5));
    // Environment references expand on request.
    SetEnvironmentVariableW(L"WZT_FMT_VAR", L"expanded");
    // 32 bytes are 16 units, the 15 visible ones and the terminator. The variable was set for this
    // process before the value is read.
    RawSet(L"exp", REG_EXPAND_SZ, L"<%WZT_FMT_VAR%>", 32);
    AutoRef<TypedRegValue> exp = QueryInterfaceAs<TypedRegValue>(key->GetValue(String(u"exp")).Get());
    exp->GetTyped(v, kind, true);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(v.GetString(), String(u"<expanded>"));
    exp->GetTyped(v, kind, false);
    EXPECT_EQ(v.GetString(), String(u"<%WZT_FMT_VAR%>"));
    // The kinds seen above go up to 2, and 3 is refused by the return value without an exception.
    EXPECT_FALSE(exp->SetTyped(3, Variant(u"x")));
}

TEST_F(RegistryTest, QwordsAndBinary) {
    AutoRef<RegKey> key = OpenRegKey(HKEY_CURRENT_USER, String(kBase), false);
    EXPECT_TRUE(key->GetValue(String(u"q"))->Set(Variant(uint64_t(0x1122334455667788ull))));
    Variant v;
    key->GetValue(String(u"q"))->Get(v, false);
    ASSERT_EQ(v.GetType(), Variant::TLong64);
    EXPECT_EQ(uint64_t(v.GetLong64()), 0x1122334455667788ull);
    AutoRef<Binary> block = Binary::Create(3);
    block->Data()[0] = 1;
    // The zero in the middle shows that the block is kept by its size and does not end at a NUL as
    // texts do.
    block->Data()[1] = 0;
    block->Data()[2] = 0xFF;
    EXPECT_TRUE(key->GetValue(String(u"b"))->Set(Variant(std::move(block))));
    key->GetValue(String(u"b"))->Get(v, false);
    ASSERT_EQ(v.GetType(), Variant::TBinary);
    AutoRef<Binary> back = v.GetBinary();
    ASSERT_EQ(back->Size(), 3u);
    EXPECT_EQ(back->Data()[2], 0xFF);
}

TEST_F(RegistryTest, Iterators) {
    AutoRef<RegKey> key = OpenRegKey(HKEY_CURRENT_USER, String(kBase), false);
    key->CreateKey(String(u"k1"));
    key->CreateKey(String(u"k2"));
    key->GetValue(String(u"v1"))->Set(Variant(int32_t(1)));
    key->GetValue(String(u"v2"))->Set(Variant(u"x"));
    std::unique_ptr<RegKey::Iterator> values(key->Values());
    int count = 0;
    for (; values->IsValid(); values->Next()) {
        AutoRef<RegValue> v = values->CurrentValue();
        ASSERT_TRUE(v);
        // Either order is accepted for the values, so the loop checks the names and the count.
        EXPECT_TRUE(v->Name() == String(u"v1") || v->Name() == String(u"v2"));
        EXPECT_TRUE(values->Current());
        ++count;
    }
    EXPECT_EQ(count, 2);
    // After the end (index 2) a Prev goes to index 1, whose Next makes item
    // 2 current again: still nothing; a second Prev reaches the last item.
    values->Prev();
    EXPECT_FALSE(values->IsValid());
    values->Next();
    EXPECT_FALSE(values->IsValid());
    // The index goes from 2 to 1 and 0, and Next brings it to 1, the second of the two values.
    values->Prev();
    values->Prev();
    values->Next();
    EXPECT_TRUE(values->IsValid());
    // From index 0 a Prev stays at 0 and Next gives item 1.
    std::unique_ptr<RegKey::Iterator> first(key->Values());
    // The second name is read from another iterator and not written out, so the comparison below
    // does not depend on the order of the values.
    String second = [&] { first->Next(); return first->CurrentValue()->Name(); }();
    std::unique_ptr<RegKey::Iterator> fresh(key->Values());
    fresh->Prev();
    fresh->Next();
    ASSERT_TRUE(fresh->IsValid());
    EXPECT_EQ(fresh->CurrentValue()->Name(), second);
    std::unique_ptr<RegKey::SubkeyIterator> keys(key->Subkeys());
    std::u16string names;
    for (; keys->IsValid(); keys->Next()) names += keys->CurrentKey()->Name().ToU16() + u";";
    EXPECT_EQ(names, u"k1;k2;");
    // A value name of 2,048 units ends the iteration before it.
    std::wstring longName(2048, L'n');
    // The data is the number 1 in little-endian order. The name is what matters here.
    RawSet(longName.c_str(), REG_DWORD, "\1\0\0\0", 4);
    std::unique_ptr<RegKey::Iterator> again(key->Values());
    int seen = 0;
    for (; again->IsValid(); again->Next()) ++seen;
    // The long name may come at any place in the enumeration, so 0, 1 or 2 values can be seen
    // before it; 3 would mean that it was passed over or returned.
    EXPECT_LE(seen, 2);
}
#endif
