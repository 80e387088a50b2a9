// The registry interface over the Win32 registry, through RegistryLocation.
#include "processor/registry_interface.h"

#include <cstring>
#include <memory>
#include <string>

#include "windows/registry_location.h"
#include "processor/collector.h"
#include "processor/log.h"

namespace Processor {
namespace {

// The buffer is reinterpreted in place, since wchar_t on Windows is a 16-bit unit like char16_t.
// The length is passed explicitly, so embedded nulls survive, which list values depend on. A null
// buffer is replaced by an empty literal so that the constructor gets a real pointer.
std::wstring Wide(const String& s) {
    return std::wstring(reinterpret_cast<const wchar_t*>(s.getBuffer() ? s.getBuffer() : u""),
                        static_cast<size_t>(s.length()));
}

// Takes the size from the wide string rather than looking for a terminator, so "a\0b\0\0" keeps
// its 5 units.
String FromWide(const std::wstring& s) {
    return String(reinterpret_cast<const char16_t*>(s.data()), static_cast<int32_t>(s.size()));
}

class RootKey;

// A key is a path relative to its root plus a reference to that root. Operations on it pass the
// path to the root's RegistryLocation, so a key object can outlive the registry key it names, and
// later calls then have to cope with its absence.
class KeyImpl : public Win32RegKey {
public:
    KeyImpl(RootKey* root, const String& path);

    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<Win32RegKey>(this, id, out)) out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return InterfaceMetaClass<Win32RegKey>::Instance(); }

    Iterator* Values() override;
    SubkeyIterator* Subkeys() override;
    // The last path component: "A\B" gives "B", a path without a backslash is returned whole, and
    // the root's name is empty.
    String Name() override {
        int32_t slash = path_.lastIndexOf(u'\\');
        return slash < 0 ? path_ : String(path_.tempSubString(slash + 1));
    }
    AutoRef<RegValue> GetValue(const String& name) override;
    AutoRef<RegValue> FindValue(const String& name) override;
    void DeleteValue(const String& name) override { Location().DeleteValue(wpath_, Wide(name)); }
    AutoRef<RegKey> CreateKey(const String& path) override;
    AutoRef<RegKey> OpenKey(const String& path) override;
    void DeleteKey(const String& path) override { Location().DeleteKeyTree(Wide(FullPath(path))); }

    AutoRef<RegValue> EnumValue(int32_t index);
    AutoRef<RegKey> EnumSubkey(int32_t index);
    const std::wstring& WidePath() const { return wpath_; }
    Common::RegistryLocation& Location();
    RootKey* Root();

protected:
    // The root's path is empty, so a subkey directly under it gets no leading backslash: "" with
    // "A" gives "A", while "A" with "B" gives "A\B".
    String FullPath(const String& sub) const {
        if (path_.isEmpty()) return sub;
        String full(path_);
        full.append(u'\\');
        full.append(sub);
        return full;
    }

    // The root key object; empty in the root itself, which is its own root.
    MemberRefPtr<RootKey> root_;
    String path_;
    // The wide form of path_, converted once in the constructor. The two must always name the same
    // key.
    std::wstring wpath_;
};

// The root owns the one RegistryLocation that all keys and values derived from it use. The base
// constructor runs before location_ is set, so it must not call Location().
class RootKey final : public KeyImpl {
public:
    explicit RootKey(HKEY handle) : KeyImpl(nullptr, String()), location_(new Common::RegistryLocation(handle)) {}
    ~RootKey() override { delete location_; }
    Common::RegistryLocation* location_;
};

Common::RegistryLocation& KeyImpl::Location() { return *Root()->location_; }

// The root recognises itself by its dynamic type instead of holding a reference to itself. Any
// other key whose root reference has no target throws here, before a location can be dereferenced.
RootKey* KeyImpl::Root() {
    if (RootKey* self = dynamic_cast<RootKey*>(this)) return self;
    RootKey* root = root_.RawTarget();
    if (!root) ThrowNullReference();
    return root;
}

KeyImpl::KeyImpl(RootKey* root, const String& path)
    : root_(static_cast<RefObject*>(this), root), path_(path), wpath_(Wide(path)) {}

// size_ and type_ are a snapshot from when the object was made, refreshed only by this object's
// own successful writes. Reads fetch the data anew but choose how to decode it from the remembered
// type, so a type change made elsewhere goes unnoticed.
class ValueImpl final : public Win32RegValue {
public:
    ValueImpl(KeyImpl* key, const String& name, uint32_t size, uint32_t type)
        : key_(static_cast<RefObject*>(this), key), name_(name), size_(size), type_(type) {}

    void QueryInterface(InterfaceEntry& out, uint32_t id) override {
        if (!AnswerInterface<Win32RegValue>(this, id, out)) out = InterfaceEntry();
    }
    MetaClass* GetMetaClass() override { return InterfaceMetaClass<Win32RegValue>::Instance(); }

    void Get(Variant& out, bool expand) override {
        uint32_t kind;
        GetTyped(out, kind, expand);
    }
    bool Set(const Variant& value) override { return SetTyped(kRegPlainText, value); }
    String Name() override { return name_; }
    void GetTyped(Variant& out, uint32_t& kind, bool expand) override;
    bool SetTyped(uint32_t kind, const Variant& value) override;

private:
    KeyImpl* Key() {
        KeyImpl* key = key_.RawTarget();
        if (!key) ThrowNullReference();
        return key;
    }

    MemberRefPtr<KeyImpl> key_;
    String name_;
    uint32_t size_;
    uint32_t type_;
};

// Dispatches on the remembered type. The kind is set to plain text first, so it says nothing
// useful about numbers, binary or missing values; callers must look at the variant's type for
// those.
void ValueImpl::GetTyped(Variant& out, uint32_t& kind, bool expand) {
    kind = kRegPlainText;
    KeyImpl* key = Key();
    Common::RegistryLocation& location = key->Location();
    const std::wstring& path = key->WidePath();
    std::wstring name = Wide(name_);
    switch (type_) {
    case REG_EXPAND_SZ:
        kind = kRegExpandText;
        if (expand) {
            std::wstring text = location.ReadExpandedString(path, name, L"");
            size_t n = text.size();
            // Drops a single stored terminator, so "abc\0" becomes "abc", but leaves text that
            // ends in two nulls untouched.
            if (n > 1 && text[n - 1] == 0 && text[n - 2] != 0) text.resize(n - 1);
            out = Variant(FromWide(text));
            return;
        }
        // Without expansion the raw text is read like REG_SZ, but the kind stays kRegExpandText,
        // so a caller can write the text back under the same type.
        [[fallthrough]];
    case REG_SZ: {
        std::wstring text = location.ReadString(path, name, L"");
        // Plain text ends at its first null: "ab\0cd" yields "ab".
        size_t nul = text.find(L'\0');
        if (nul != std::wstring::npos) text.resize(nul);
        out = Variant(FromWide(text));
        return;
    }
    case REG_MULTI_SZ: {
        kind = kRegTextList;
        std::wstring text = location.ReadString(path, name, L"");
        // A list is returned with exactly its closing pair of nulls. "a\0b\0\0x" is cut after the
        // pair at index 3, leaving 5 units; without a pair, nulls are added until there is one, so
        // "a" becomes "a\0\0" and empty text becomes two nulls.
        size_t pair = text.find(std::wstring(2, L'\0'));
        if (pair != std::wstring::npos) {
            text.resize(pair + 2);
        } else {
            while (text.size() < 2 || text[text.size() - 1] != 0 || text[text.size() - 2] != 0) text.push_back(0);
        }
        out = Variant(FromWide(text));
        return;
    }
    case REG_DWORD:
        out = Variant(static_cast<uint32_t>(location.ReadDword(path, name, 0)));
        return;
    case REG_QWORD: {
        int64_t value = 0;
        // A failed read gives an empty variant, so it can be told apart from a stored 0.
        if (location.ReadValue(path, name, &value, 8)) {
            out = Variant(value);
        } else {
            out = Variant();
        }
        return;
    }
    case REG_NONE:
        out = Variant();
        return;
    // Binary and every type not listed above come back as raw bytes, in a block of the remembered
    // size. The block is zeroed before the read and again if the read fails, so a partly filled
    // buffer is never handed out.
    default: {
        AutoRef<Binary> block(new Binary(size_));
        if (block->Data() && size_) {
            std::memset(block->Data(), 0, size_);
            if (!location.ReadValue(path, name, block->Data(), size_)) std::memset(block->Data(), 0, size_);
        }
        out = Variant(std::move(block));
        return;
    }
    }
}

// The variant's type decides the registry type; `kind` matters only for text. type_ and size_
// change only after a write has succeeded, so after a failure the object still describes the value
// as it knew it.
bool ValueImpl::SetTyped(uint32_t kind, const Variant& value) {
    KeyImpl* key = Key();
    Common::RegistryLocation& location = key->Location();
    const std::wstring& path = key->WidePath();
    std::wstring name = Wide(name_);
    switch (value.GetType()) {
    case Variant::TLong:
    case Variant::TULong:
    case Variant::TBool: {
        // Booleans are stored as 1 or 0. The signedness and the boolean type are not kept:
        // GetTyped returns any REG_DWORD as a uint32_t.
        DWORD word = value.GetType() == Variant::TBool ? (value.GetBool() ? 1 : 0) : value.ValueWord();
        if (!location.WriteDword(path, name, word)) return false;
        type_ = REG_DWORD;
        size_ = 4;
        return true;
    }
    case Variant::TString:
    case Variant::TIdentifier: {
        std::wstring text = Wide(value.AsString());
        size_t n = text.size();
        // Plain text ending in two nulls is taken for a list, so a list obtained from Get can go
        // back through Set, which always passes kRegPlainText. "a\0\0" is thus written as
        // REG_MULTI_SZ.
        if (kind == kRegPlainText && n > 1 && text[n - 1] == 0 && text[n - 2] == 0) kind = kRegTextList;
        // REG_NONE serves here as the mark of an unknown kind, which is refused before anything is
        // written.
        DWORD type = kind == kRegPlainText ? REG_SZ : kind == kRegExpandText ? REG_EXPAND_SZ
                   : kind == kRegTextList ? REG_MULTI_SZ : REG_NONE;
        if (type == REG_NONE) return false;
        if (!location.WriteString(path, name, text, type)) return false;
        type_ = type;
        // Bytes, at two per unit, without counting a terminator that is not in the text. Only the
        // raw-bytes branch of GetTyped uses size_, so text reads do not depend on it.
        size_ = static_cast<uint32_t>(n * 2);
        return true;
    }
    case Variant::TLong64:
    case Variant::TULong64: {
        // Both signednesses share one 8-byte form, and GetTyped reads it as int64_t: an unsigned
        // value with all bits set comes back as -1.
        uint64_t word = value.GetType() == Variant::TLong64 ? static_cast<uint64_t>(value.GetLong64())
                                                             : value.GetULong64();
        if (!location.WriteValue(path, name, &word, 8, REG_QWORD)) return false;
        type_ = REG_QWORD;
        size_ = 8;
        return true;
    }
    case Variant::TBinary: {
        AutoRef<Binary> block = value.GetBinary();
        // A null block is written as a value of zero bytes, not treated as a deletion.
        uint32_t size = block ? block->Size() : 0;
        if (!location.WriteValue(path, name, block ? block->Data() : nullptr, size, REG_BINARY)) return false;
        type_ = REG_BINARY;
        size_ = size;
        return true;
    }
    // Writing an empty variant deletes the value. DeleteValue reports nothing, so this returns
    // true whatever came of it, and later reads through this object give an empty variant.
    case Variant::TEmpty:
        key->DeleteValue(name_);
        type_ = REG_NONE;
        size_ = 0;
        return true;
    default:
        return false;
    }
}

AutoRef<RegValue> KeyImpl::GetValue(const String& name) {
    DWORD size = 0, type = REG_NONE;
    // A missing value still gets an object, with type REG_NONE: reading it gives an empty variant,
    // and setting it can create the value. The outputs are reset in case the failed query touched
    // them.
    if (!Location().QueryValue(wpath_, Wide(name), &size, &type)) {
        size = 0;
        type = REG_NONE;
    }
    return AutoRef<RegValue>(new ValueImpl(this, name, size, type));
}

AutoRef<RegValue> KeyImpl::FindValue(const String& name) {
    // A read with no buffer serves as the existence test. GetValue then queries again, so a value
    // deleted between the two calls yields a REG_NONE object rather than null.
    if (!Location().ReadValue(wpath_, Wide(name), nullptr, 0)) return AutoRef<RegValue>();
    return GetValue(name);
}

AutoRef<RegKey> KeyImpl::CreateKey(const String& path) {
    String full = FullPath(path);
    if (!Location().CreateKey(Wide(full), 0, nullptr)) return AutoRef<RegKey>();
    // The new key refers to the root, not to this key, so keys never chain through their parents.
    return AutoRef<RegKey>(new KeyImpl(Root(), full));
}

AutoRef<RegKey> KeyImpl::OpenKey(const String& path) {
    String full = FullPath(path);
    if (!Location().KeyExists(Wide(full), 0, true)) return AutoRef<RegKey>();
    return AutoRef<RegKey>(new KeyImpl(Root(), full));
}

AutoRef<RegValue> KeyImpl::EnumValue(int32_t index) {
    std::wstring name;
    DWORD size = 0, type = 0;
    // The sign is checked before the cast, which would turn -1 into 4294967295. Null tells the
    // walker that no item is left.
    if (index < 0 || !Location().EnumValue(wpath_, static_cast<DWORD>(index), name, &size, &type)) {
        return AutoRef<RegValue>();
    }
    return AutoRef<RegValue>(new ValueImpl(this, FromWide(name), size, type));
}

AutoRef<RegKey> KeyImpl::EnumSubkey(int32_t index) {
    std::wstring name;
    if (index < 0 || !Location().EnumKey(wpath_, static_cast<DWORD>(index), name)) return AutoRef<RegKey>();
    // Enumeration yields a bare name, so the parent path is put in front. The subkey is not tested
    // for access, unlike in OpenKey.
    return AutoRef<RegKey>(new KeyImpl(Root(), FullPath(FromWide(name))));
}

// The walk both iterators share: the key, the current item and its
// enumeration index (-1 before the first).
template <typename Item>
class KeyWalk {
public:
    explicit KeyWalk(KeyImpl* key) { key_.Attach(key); }

    template <typename MakeItem>
    void Next(MakeItem make) {
        // The old item is dropped first, so the walk is invalid if the key is gone or `make`
        // returns null. The index goes from -1 to 0 on the first call.
        current_.Reset();
        if (!key_) return;   // the key is gone: no item
        ++index_;
        current_ = make(key_.Get(), index_);
    }
    void Prev() {
        current_.Reset();
        if (index_ != 0) --index_;
    }
    bool IsValid() const { return static_cast<bool>(current_); }
    const AutoRef<Item>& CurrentItem() const { return current_; }
    AutoRef<Interface> Current() const {
        AutoRef<Interface> out;
        if (current_) out.Attach(AsInterface<Item>(current_.Get()));
        return out;
    }

private:
    AutoRef<KeyImpl> key_;
    AutoRef<Item> current_;
    int32_t index_ = -1;
};

class ValueWalker final : public RegKey::Iterator {
public:
    // Fetches the first item at once, so a key without values gives an iterator that is invalid
    // from the start.
    explicit ValueWalker(KeyImpl* key) : walk_(key) { Next(); }
    bool Prev() override {
        walk_.Prev();
        return true;
    }
    bool Next() override {
        walk_.Next([](KeyImpl* k, int32_t i) { return k->EnumValue(i); });
        return walk_.IsValid();
    }
    bool IsValid() override { return walk_.IsValid(); }
    AutoRef<Interface> Current() override { return walk_.Current(); }
    AutoRef<RegValue> CurrentValue() override { return walk_.CurrentItem(); }

private:
    KeyWalk<RegValue> walk_;
};

class SubkeyWalker final : public RegKey::SubkeyIterator {
public:
    // Like ValueWalker, starts by fetching index 0.
    explicit SubkeyWalker(KeyImpl* key) : walk_(key) { Next(); }
    bool Prev() override {
        walk_.Prev();
        return true;
    }
    bool Next() override {
        walk_.Next([](KeyImpl* k, int32_t i) { return k->EnumSubkey(i); });
        return walk_.IsValid();
    }
    bool IsValid() override { return walk_.IsValid(); }
    AutoRef<Interface> Current() override { return walk_.Current(); }
    AutoRef<RegKey> CurrentKey() override { return walk_.CurrentItem(); }

private:
    KeyWalk<RegKey> walk_;
};

RegKey::Iterator* KeyImpl::Values() { return new ValueWalker(this); }
RegKey::SubkeyIterator* KeyImpl::Subkeys() { return new SubkeyWalker(this); }

}  // namespace

AutoRef<RegKey> OpenRootRegKey(uint32_t root) {
    HKEY handle;
    switch (root) {
    case 0: handle = HKEY_CURRENT_USER; break;
    case 1: handle = HKEY_LOCAL_MACHINE; break;
    case 2: handle = HKEY_CLASSES_ROOT; break;
    default: return AutoRef<RegKey>();
    }
    // A Common::Error raised while the root is being built is logged and turned into null; other
    // exceptions pass through.
    try {
        return AutoRef<RegKey>(new RootKey(handle));
    } catch (const Common::Error& error) {
        LogIfEnabled(4, error);
        return AutoRef<RegKey>();
    }
}

AutoRef<RegKey> OpenRegKey(HKEY root, const String& path, bool openOnly) {
    // The root made here is not returned; the resulting key reaches it through its own root
    // reference. Errors from building it propagate to the caller, unlike in OpenRootRegKey.
    AutoRef<RootKey> key(new RootKey(root));
    return openOnly ? key->OpenKey(path) : key->CreateKey(path);
}

}  // namespace Processor
