/*
 * Implements the engine's key, value and iterator interfaces over the live registry. A key object
 * keeps a root, a full path and a RegistryLocation; its values refer to that location and its
 * iterators to the key itself, so the key must outlive both. Values travel as variants whose tag,
 * such as "SZ" or "DW", is set from the registry type on reading and selects the registry type on
 * writing. Forced deletion goes through one deleter shared by the whole process.
 */
#include "config/registry/win_reg_key.h"
#include "config/registry/win_registry_walk.h"

#include <atomic>
#include <vector>

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;

namespace Fdisk {

namespace {

using Common::WinRegistry::Utf16;
using Common::WinRegistry::Wide;

// Stored text may or may not count its terminator in the data, so one final NUL is removed if
// there is one.
std::wstring DropFinalNul(std::wstring text) {
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

// Recursive, and the result is that of removing `path` itself. A sub-key that could not be removed
// still shows in it, because RegDeleteKeyExW refuses a key that has sub-keys. `view` goes into
// both the open and the delete, so that the two act on the same tree.
LONG DeleteTreeInView(HKEY root, const wchar_t* path, REGSAM view) {
    HKEY key;
    LONG rc = RegOpenKeyExW(root, path, 0, KEY_READ | DELETE | view, &key);
    if (rc != ERROR_SUCCESS) return rc;
    // Sub-keys first, from the last index down.
    DWORD count = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    // Deleting a key moves the later ones down by one index. With three sub-keys the order is 2,
    // 1, 0; going upwards, the key that moved into index 0 would be skipped. A count of 0 runs no
    // step.
    for (DWORD i = count; i-- > 0;) {
        // A key name has at most 255 characters, which leaves room for the NUL that the length
        // passed in must count.
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
        const std::wstring sub = std::wstring(path) + L"\\" + name;
        DeleteTreeInView(root, sub.c_str(), view);
    }
    // Closed before the delete, since Windows keeps a deleted key until its last handle is closed.
    RegCloseKey(key);
    return RegDeleteKeyExW(root, path, view, 0);
}

// Atomic because it may be exchanged while another thread deletes. It never holds null: the setter
// puts the built-in deleter in place of one.
std::atomic<RegistryTreeDeleter> g_deleter{&DeleteTreeInView};

// Names a value without holding its data: Get and Set go to the registry on each call, and the
// value need not exist yet. The location is held by reference and belongs to the key.
class WinRegValue : public RegValue {
public:
    WinRegValue(const Common::RegistryLocation& place, std::wstring path, std::u16string name)
        : place_(place), path_(std::move(path)), name_(std::move(name)) {}

    Var Get(bool expand) override {
        Var result;
        const std::wstring name = Wide(name_);
        DWORD size = 0;
        DWORD type = 0;
        // The type and size are asked first, because they decide how the data is read. A value
        // that cannot be queried gives a default-constructed Var.
        if (!place_.QueryValue(path_, name, &size, &type)) return result;
        switch (type) {
        case REG_SZ:
            result.Assign(VarT<std::u16string>("SZ", Utf16(DropFinalNul(place_.ReadString(path_, name, L"")))));
            break;
        case REG_EXPAND_SZ: {
            std::wstring text = expand ? place_.ReadExpandedString(path_, name, L"") : place_.ReadString(path_, name, L"");
            // The tag stays "ESZ" even when the text was expanded, so passing such a result to Set
            // stores the expanded text as REG_EXPAND_SZ.
            result.Assign(VarT<std::u16string>("ESZ", Utf16(DropFinalNul(std::move(text)))));
            break;
        }
        case REG_MULTI_SZ:
            // No NUL is dropped here, because NULs separate and end the entries of a multi-string.
            result.Assign(VarT<std::u16string>("MSZ", Utf16(place_.ReadString(path_, name, L""))));
            break;
        case REG_DWORD:
            result.Assign(VarT<unsigned long>("DW", place_.ReadDword(path_, name, 0)));
            break;
        case REG_QWORD: {
            int64_t number = 0;
            // Data of another size than 8 bytes does not fit the number and leaves the result
            // default-constructed.
            if (size != 8 || !place_.ReadValue(path_, name, &number, 8)) return result;
            result.Assign(VarT<int64_t>("QW", number));
            break;
        }
        default: {
            // Any type not handled above, not just REG_BINARY, arrives as raw bytes tagged "BNR";
            // Set would write them back as REG_BINARY.
            std::vector<char> bytes(size);
            place_.ReadBinary(path_, name, bytes.data(), size);
            result.Assign(VarT<std::vector<char>>("BNR", std::move(bytes)));
            break;
        }
        }
        return result;
    }

    // The tag alone selects the type written, whatever type the value had before. An unknown tag
    // writes nothing and answers false.
    bool Set(const Var& value) override {
        const std::string& kind = value.Name();
        const std::wstring name = Wide(name_);
        if (kind == "DW") return place_.WriteDword(path_, name, DWORD(value.Get<unsigned long>()));
        if (kind == "SZ") return place_.WriteString(path_, name, Wide(value.GetWString()), REG_SZ);
        if (kind == "ESZ") return place_.WriteString(path_, name, Wide(value.GetWString()), REG_EXPAND_SZ);
        if (kind == "MSZ") return place_.WriteString(path_, name, Wide(value.GetWString()), REG_MULTI_SZ);
        if (kind == "QW") {
            const int64_t number = value.GetInt64();
            return place_.WriteValue(path_, name, &number, 8, REG_QWORD);
        }
        if (kind == "BNR") {
            const std::vector<char> bytes = value.GetVectorChar();
            return place_.WriteValue(path_, name, bytes.data(), DWORD(bytes.size()), REG_BINARY);
        }
        return false;
    }

    std::u16string GetName() override { return name_; }

private:
    const Common::RegistryLocation& place_;
    std::wstring path_;
    std::u16string name_;
};

// Walks the value names by index through a handle of its own. Prev at index 0 wraps to the largest
// DWORD, which IsValid rejects because it is not below the count; a Next from there returns to 0.
class WinValueIterator : public RegKey::ValueIterator {
public:
    explicit WinValueIterator(WinRegKey& key) : key_(key), names_(key.Root(), key.Path()) {}
    void Prev() override { --index_; }
    void Next() override { ++index_; }
    bool IsValid() override { return names_.Has(index_); }
    std::unique_ptr<RegValue> GetValue() override {
        std::u16string name;
        if (!names_.NameAt(index_, name)) return nullptr;
        return std::make_unique<WinRegValue>(key_.Place(), key_.Path(), std::move(name));
    }

private:
    WinRegKey& key_;
    Common::WinRegistry::ValueNames names_;
    DWORD index_ = 0;
};

// Keeps only an index, and the key is opened again for each question. If the current sub-key is
// deleted, the following one takes over its index, so a Next after that would pass it by.
class WinKeyIterator : public RegKey::KeyIterator {
public:
    explicit WinKeyIterator(WinRegKey& key) : key_(key) {}
    void Prev() override { --index_; }
    void Next() override { ++index_; }
    bool IsValid() override { return Common::WinRegistry::HasSubKey(key_.Root(), key_.Path(), index_); }
    std::unique_ptr<RegKey> GetKey() override {
        std::wstring child;
        if (!Common::WinRegistry::SubKeyNameAt(key_.Root(), key_.Path(), index_, child)) return nullptr;
        // The sub-key object is writable, whatever this key's own flag.
        return std::make_unique<WinRegKey>(key_.Root(), &child, &key_, false);
    }

private:
    WinRegKey& key_;
    DWORD index_ = 0;
};

}  // namespace

LONG DeleteRegistryTreeInView(HKEY root, const wchar_t* path, REGSAM view) { return g_deleter.load()(root, path, view); }

RegistryTreeDeleter SetRegistryTreeDeleter(RegistryTreeDeleter deleter) {
    // The previous deleter is returned, so a caller can put it back later.
    return g_deleter.exchange(deleter ? deleter : &DeleteTreeInView);
}

// The path is completed once, here: parent "Software\A" with "B" gives "Software\A\B". Later
// operations start from the root with that full path.
WinRegKey::WinRegKey(HKEY root, const std::wstring* path, WinRegKey* parent, bool read_only, bool* opened)
    : place_(std::make_unique<Common::RegistryLocation>(root)), parent_(parent), root_(root), read_only_(read_only) {
    if (parent) path_ = parent->path_ + L"\\";
    if (path) path_ += *path;
    // Read-only merely tests for the key, while writable creates it. The object is built either
    // way, so a caller that passes no `opened` does not learn of a failure.
    const bool ok = read_only ? place_->KeyExists(path_, 0, true) : place_->CreateKey(path_, 0, nullptr);
    if (opened) *opened = ok;
}

std::u16string WinRegKey::GetName() { return Common::WinRegistry::KeyName(path_); }

std::unique_ptr<RegKey::ValueIterator> WinRegKey::GetValues() { return std::make_unique<WinValueIterator>(*this); }
std::unique_ptr<RegKey::KeyIterator> WinRegKey::GetKeys() { return std::make_unique<WinKeyIterator>(*this); }

std::unique_ptr<RegValue> WinRegKey::GetValue(const std::u16string& name) {
    return std::make_unique<WinRegValue>(*place_, path_, name);
}
// The same as GetValue, without a look into the registry: a result that is not null does not mean
// that the value exists.
std::unique_ptr<RegValue> WinRegKey::FindValue(const std::u16string& name) { return GetValue(name); }

void WinRegKey::DeleteValue(const std::u16string& name) {
    (void)place_->DeleteValue(path_, Wide(name));   // not reported by this interface
}

std::unique_ptr<RegKey> WinRegKey::CreateKey(const std::u16string& name, uint32_t) {
    const std::wstring sub = Wide(name);
    return std::make_unique<WinRegKey>(root_, &sub, this, false);
}

std::unique_ptr<RegKey> WinRegKey::OpenKey(const std::u16string& name) {
    const std::wstring sub = Wide(name);
    bool opened = false;
    // Asked for as read-only, because a writable key object would create the missing key instead
    // of reporting it.
    auto key = std::make_unique<WinRegKey>(root_, &sub, this, true, &opened);
    if (!opened) return nullptr;
    return key;
}

std::wstring WinRegKey::SubPath(const std::u16string& name) const {
    return Common::WinRegistry::SubKeyPath(path_, name);
}

void WinRegKey::DeleteKey(const std::u16string& name) {
    (void)place_->DeleteKeyTree(SubPath(name));   // not reported by this interface
}

void WinRegKey::ForceDeleteKey(const std::u16string& name, uint32_t view) {
    // The view comes from the caller and is handed to the installed deleter unchanged.
    const std::wstring path = SubPath(name);
    (void)g_deleter.load()(root_, path.c_str(), REGSAM(view));   // not reported by this interface
}

std::unique_ptr<RegKey> OpenRegKey(HKEY root, const std::u16string& path, bool read_only) {
    const std::wstring wide = Wide(path);
    return std::make_unique<WinRegKey>(root, &wide, nullptr, read_only);
}

}  // namespace Fdisk
