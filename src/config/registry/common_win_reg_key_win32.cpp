/*
 * Serves registry keys, values and iterators from the live Windows registry and turns failed calls
 * into Error objects. A key is little more than a root, a path and a RegistryLocation, and the
 * constructor builds a child's path from its parent's. Values and iterators are made by a key and
 * borrow from it, so the key must outlive them. Reading a value first asks for its type and size
 * and then reads by that type, while writing picks the registry type from the alternative held in
 * the variant.
 */
#include "config/registry/common_win_reg_key.h"

#include <vector>

#include "common/message_catalog.h"
#include "config/registry/win_reg_key.h"
#include "config/registry/win_registry_walk.h"

#define WZT_SOURCE_ID 0x4B1E0E01

namespace Common {

namespace {

enum : uint32_t {
    kErrorValueSize = 0xBE0002,
    kErrorReadQword = 0xBE0006,
    kErrorReadBinary = 0xBE0007,
    kErrorWriteString = 0xBE0008,
    kErrorWriteMultiString = 0xBE0009,
    kErrorWriteDword = 0xBE000A,
    kErrorWriteQword = 0xBE000B,
    kErrorWriteBinary = 0xBE000C,
    kErrorDeleteValue = 0xBE000F,
    kErrorOpenSubkey = 0xBE0010,
    kErrorDeleteSubkey = 0xBE0011,
    kErrorForceDelete = 0xBE0012,
};

// Maps an error code to the number of its text in the message catalogue. A code added to the enum
// needs a case here too, or it falls to 0.
uint32_t CatalogEntry(uint32_t code) {
    switch (code) {
    case kErrorValueSize: return 2966;
    case kErrorReadQword: return 2968;
    case kErrorReadBinary: return 2967;
    case kErrorWriteString: return 2974;
    case kErrorWriteMultiString: return 2972;
    case kErrorWriteDword: return 2971;
    case kErrorWriteQword: return 2973;
    case kErrorWriteBinary: return 2970;
    case kErrorDeleteValue: return 2965;
    case kErrorOpenSubkey: return 2961;
    case kErrorDeleteSubkey: return 2963;
    case kErrorForceDelete: return 2964;
    default: return 0;
    }
}

// `site` tells apart the places that raise an error, so each call in this file passes its own
// number. Without a catalogue text the error still carries site and code.
Error RegistryError(uint32_t site, uint32_t code) {
    const char16_t* text = MessageText(CatalogEntry(code));
    return text ? Error(site, WZT_SOURCE_ID, code, text) : Error(site, WZT_SOURCE_ID, code);
}

using WinRegistry::Utf16;
using WinRegistry::Wide;

class WinRegValue : public RegValue {
public:
    WinRegValue(const RegistryLocation& place, std::wstring path, std::u16string name)
        : place_(place), path_(std::move(path)), name_(std::move(name)) {}

    // Two steps: the query gives type and size, then the read that suits the type fills the
    // matching alternative of `data`. When the query fails, `data` is left as it was.
    Error Get(RegValueData& data, bool expand) override {
        const std::wstring name = Wide(name_);
        DWORD size = 0;
        DWORD type = 0;
        if (!place_.QueryValue(path_, name, &size, &type)) return RegistryError(1, kErrorValueSize);
        switch (type) {
        case REG_SZ: {
            std::wstring text = place_.ReadString(path_, name, L"");
            // Drops one terminating NUL if the stored text has it: "ab\0" becomes "ab", and text
            // stored without one stays whole.
            if (!text.empty() && text.back() == L'\0') text.pop_back();
            data = Utf16(text);
            break;
        }
        case REG_EXPAND_SZ:
            // Passed on as read, terminating NUL included.
            data = Utf16(expand ? place_.ReadExpandedString(path_, name, L"") : place_.ReadString(path_, name, L""));
            break;
        case REG_MULTI_SZ: {
            const std::wstring text = place_.ReadString(path_, name, L"");
            std::vector<std::u16string> entries;
            size_t at = 0;
            // An empty entry ends the list. For "a\0bc\0\0" the entries start at 0 and 2, then
            // `at` is 5, where a NUL stops the loop. A last entry without a NUL runs to the end of
            // the text, and `at` then lies past it.
            while (at < text.size() && text[at] != L'\0') {
                const size_t nul = text.find(L'\0', at);
                const size_t end = nul == std::wstring::npos ? text.size() : nul;
                entries.push_back(Utf16(text.substr(at, end - at)));
                at = end + 1;
            }
            data = std::move(entries);
            break;
        }
        case REG_DWORD:
            data = uint32_t(place_.ReadDword(path_, name, 0));
            break;
        case REG_QWORD: {
            uint64_t number = 0;
            // The size from the query must be exactly 8, since the read goes into an 8-byte
            // variable.
            if (size != 8 || !place_.ReadValue(path_, name, &number, 8)) return RegistryError(2, kErrorReadQword);
            data = number;
            break;
        }
        // Other types are handed on as raw bytes, without their type. A read that returns a
        // different count than the query announced is an error, so a half-filled buffer is never
        // passed on.
        default: {
            std::vector<uint8_t> bytes(size);
            if (place_.ReadBinary(path_, name, bytes.data(), size) != size) return RegistryError(3, kErrorReadBinary);
            data = std::move(bytes);
            break;
        }
        }
        return Error();
    }

    // The variant's index decides the registry type, and `expand` matters for text alone. Bytes
    // are stored as REG_BINARY, so a value of some other type that Get returned as bytes changes
    // its type when written back.
    Error Set(const RegValueData& data, bool expand) override {
        const std::wstring name = Wide(name_);
        switch (data.index()) {
        case 0:
            return place_.WriteString(path_, name, Wide(std::get<0>(data)), expand ? REG_EXPAND_SZ : REG_SZ)
                       ? Error()
                       : RegistryError(4, kErrorWriteString);
        case 1: {
            std::wstring joined;
            // Ends each entry with a NUL, the form Get splits again: {"a", "bc"} becomes
            // "a\0bc\0". An empty entry would read back as the end of the list.
            for (const std::u16string& entry : std::get<1>(data)) {
                joined += Wide(entry);
                joined.push_back(L'\0');
            }
            return place_.WriteString(path_, name, joined, REG_MULTI_SZ) ? Error()
                                                                         : RegistryError(5, kErrorWriteMultiString);
        }
        case 2:
            return place_.WriteDword(path_, name, std::get<2>(data)) ? Error() : RegistryError(6, kErrorWriteDword);
        case 3: {
            const uint64_t number = std::get<3>(data);
            return place_.WriteValue(path_, name, &number, 8, REG_QWORD) ? Error() : RegistryError(7, kErrorWriteQword);
        }
        default: {
            const std::vector<uint8_t>& bytes = std::get<4>(data);
            return place_.WriteValue(path_, name, bytes.data(), DWORD(bytes.size()), REG_BINARY)
                       ? Error()
                       : RegistryError(8, kErrorWriteBinary);
        }
        }
    }

    Error GetName(std::u16string& name) override {
        name = name_;
        return Error();
    }

private:
    // Borrowed from the key that made this value, whereas path and name are copies.
    const RegistryLocation& place_;
    std::wstring path_;
    std::u16string name_;
};

class ValueIteratorWin : public RegKey::ValueIterator {
public:
    explicit ValueIteratorWin(WinRegKey& key) : key_(key), names_(key.Root(), key.Path()) {}
    void Next() override { ++index_; }
    bool IsValid() override { return names_.Has(index_); }
    // Returns null when there is no name at the current index, so callers test IsValid or the
    // pointer.
    std::unique_ptr<RegValue> GetValue() override {
        std::u16string name;
        if (!names_.NameAt(index_, name)) return nullptr;
        return std::make_unique<WinRegValue>(key_.Place(), key_.Path(), std::move(name));
    }

private:
    WinRegKey& key_;
    WinRegistry::ValueNames names_;
    DWORD index_ = 0;
};

// Keeps just an index; IsValid and GetKey each look the sub-key up again by the key's path and
// that index.
class KeyIteratorWin : public RegKey::KeyIterator {
public:
    explicit KeyIteratorWin(WinRegKey& key) : key_(key) {}
    void Next() override { ++index_; }
    bool IsValid() override { return WinRegistry::HasSubKey(key_.Root(), key_.Path(), index_); }
    std::unique_ptr<RegKey> GetKey() override {
        std::wstring child;
        if (!WinRegistry::SubKeyNameAt(key_.Root(), key_.Path(), index_, child)) return nullptr;
        // The child name is joined to the path of `key_` by the constructor, which copies it, so
        // the local string may go afterwards.
        return std::make_unique<WinRegKey>(key_.Root(), &child, &key_, false);
    }

private:
    WinRegKey& key_;
    DWORD index_ = 0;
};

}  // namespace

WinRegKey::WinRegKey(HKEY root, const std::wstring* path, WinRegKey* parent, bool read_only, bool* opened)
    : place_(std::make_unique<RegistryLocation>(root)), parent_(parent), root_(root), read_only_(read_only) {
    // The separator is added only below a non-empty parent path: "A" and "B" give "A\B", while a
    // child of the root itself gets "B" without a leading backslash.
    if (parent && !parent->path_.empty()) path_ = parent->path_ + L"\\";
    if (path) path_ += *path;
    bool ok;
    // Read-only keys, and the root itself, are merely tested for existence. Otherwise CreateKey is
    // used on the full path. A constructor cannot return the result, so it goes out through
    // `opened` when the caller passes one.
    if (read_only || !path)
        ok = place_->KeyExists(path_, 0, read_only);
    else
        ok = place_->CreateKey(path_, 0, nullptr);
    if (opened) *opened = ok;
}

Error WinRegKey::GetName(std::u16string& name) {
    name = WinRegistry::KeyName(path_);
    return Error();
}

std::unique_ptr<RegKey::ValueIterator> WinRegKey::GetValues() { return std::make_unique<ValueIteratorWin>(*this); }
std::unique_ptr<RegKey::KeyIterator> WinRegKey::GetKeys() { return std::make_unique<KeyIteratorWin>(*this); }

// Builds the value object without touching the registry. An absent value therefore shows up when
// Get is called, and the same object can be used to Set it.
Error WinRegKey::GetValue(const std::u16string& name, std::unique_ptr<RegValue>& value) {
    value = std::make_unique<WinRegValue>(*place_, path_, name);
    return Error();
}

Error WinRegKey::FindValue(const std::u16string& name, std::unique_ptr<RegValue>& value) { return GetValue(name, value); }

Error WinRegKey::DeleteValue(const std::u16string& name) {
    return place_->DeleteValue(path_, Wide(name)) ? Error() : RegistryError(9, kErrorDeleteValue);
}

Error WinRegKey::CreateKey(const std::u16string& name, std::unique_ptr<RegKey>& key, uint32_t) {
    const std::wstring sub = Wide(name);
    key = std::make_unique<WinRegKey>(root_, &sub, this, false);
    return Error();
}

// Uses the read-only form of the constructor, so looking for a missing sub-key does not create it.
// On failure `key` keeps what it held.
Error WinRegKey::OpenKey(const std::u16string& name, std::unique_ptr<RegKey>& key) {
    const std::wstring sub = Wide(name);
    bool opened = false;
    auto made = std::make_unique<WinRegKey>(root_, &sub, this, true, &opened);
    if (!opened) return RegistryError(10, kErrorOpenSubkey);
    key = std::move(made);
    return Error();
}

std::wstring WinRegKey::SubPath(const std::u16string& name) const { return WinRegistry::SubKeyPath(path_, name); }

Error WinRegKey::DeleteKey(const std::u16string& name) {
    return place_->DeleteKeyTree(SubPath(name)) ? Error() : RegistryError(11, kErrorDeleteSubkey);
}

// Works from the root handle and a full path rather than through `place_`, because the view's
// access bits have to be passed along with the deletion.
Error WinRegKey::ForceDeleteKey(const std::u16string& name, uint32_t view) {
    const std::wstring path = SubPath(name);
    return Fdisk::DeleteRegistryTreeInView(root_, path.c_str(), REGSAM(view)) == ERROR_SUCCESS
               ? Error()
               : RegistryError(12, kErrorForceDelete);
}

// With a null path the key stands for `root` and nothing is created. With a path, `read_only`
// decides between testing for the key and creating it.
Error OpenRegKey(std::unique_ptr<RegKey>& key, HKEY root, const std::u16string* path, bool read_only) {
    if (path) {
        const std::wstring wide = Wide(*path);
        key = std::make_unique<WinRegKey>(root, &wide, nullptr, read_only);
    } else {
        key = std::make_unique<WinRegKey>(root, nullptr, nullptr, read_only);
    }
    return Error();
}

}  // namespace Common
