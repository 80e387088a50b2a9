/*
 * Presents keys and values of a hive file through the Fdisk::RegKey and RegValue interfaces. A
 * RawRegKey holds a shared file_reg and forwards to it; sub-keys come back wrapped in new
 * RawRegKey objects, and values and iterators share the same file_reg. Values cross as Var objects
 * whose name ("SZ", "DW", "BNR" and so on) carries the registry type, so Get and Set must agree on
 * these names. Commit passes through to the hive's provider.
 */
#include "config/registry/raw_reg_key.h"

#include <vector>

#include "common/layout.h"
#include "config/registry/hive_names.h"

using Fdisk::NamedVars::Var;
using Fdisk::NamedVars::VarT;

namespace {

constexpr uint32_t kNoIndex = ~0u;

// A null key and a key that is not a file_reg both give null, so callers have one failure to test
// for.
std::unique_ptr<Fdisk::RegKey> Wrap(const std::shared_ptr<Common::rio_reg>& key) {
    auto file_key = std::dynamic_pointer_cast<Common::file_reg>(key);
    if (!file_key) return nullptr;
    return std::make_unique<RawRegKey>(std::move(file_key));
}

}  // namespace

// ---- keys -----------------------------------------------------------------------------

RawRegKey::RawRegKey(i_dir* directory, const std::u16string& name, bool read_only) {
    Common::Error error;
    key_ = std::dynamic_pointer_cast<Common::file_reg>(
        Common::open_hive_root(directory, name, read_only, error));
    // A hive that does not open shows as a key without a hive; callers fall
    // back to the live registry and need no reason.
    Common::DropError(error);
}

// The constructor cannot report failure and leaves key_ null; here that becomes a null result.
std::unique_ptr<Fdisk::RegKey> RawRegKey::Open(i_dir* directory, const std::u16string& name,
                                               bool read_only) {
    auto key = std::make_unique<RawRegKey>(directory, name, read_only);
    if (!key->key_) return nullptr;
    return key;
}

// A key of another class, or one without a hive, has nothing to commit and gives a default Error.
Common::Error RawRegKey::Commit(Fdisk::RegKey& key) {
    auto* raw = dynamic_cast<RawRegKey*>(&key);
    if (!raw || !raw->key_ || !raw->key_->provider()) return Common::Error();
    return raw->key_->provider()->commit();
}

std::u16string RawRegKey::GetName() { return key_ ? key_->key_name() : std::u16string(); }

std::unique_ptr<Fdisk::RegKey::ValueIterator> RawRegKey::GetValues() {
    if (!key_) return nullptr;
    return std::make_unique<ValueIterator>(key_);
}

std::unique_ptr<Fdisk::RegKey::KeyIterator> RawRegKey::GetKeys() {
    if (!key_) return nullptr;
    return std::make_unique<KeyIterator>(key_);
}

// The result is non-null even if no such value exists, which lets a caller Set a new one.
std::unique_ptr<Fdisk::RegValue> RawRegKey::GetValue(const std::u16string& name) {
    if (!key_) return nullptr;
    return std::make_unique<RawRegValue>(key_, name);
}

std::unique_ptr<Fdisk::RegValue> RawRegKey::FindValue(const std::u16string& name) { return GetValue(name); }

void RawRegKey::DeleteValue(const std::u16string& name) {
    if (key_) (void)key_->delete_value(name);   // not reported by this interface
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::CreateKey(const std::u16string& name, uint32_t) {
    if (!key_) return nullptr;
    return Wrap(key_->open_or_create_key(name));
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::OpenKey(const std::u16string& name) {
    if (!key_) return nullptr;
    return Wrap(key_->open_key(name));
}

void RawRegKey::DeleteKey(const std::u16string& name) {
    if (key_) (void)key_->delete_key(name);   // not reported by this interface
}

void RawRegKey::ForceDeleteKey(const std::u16string& name, uint32_t view) { ForceDelete(name, view, 0); }

void RawRegKey::ForceDelete(const std::u16string& name, uint32_t view, int depth) {
    // Past the depth limit nothing is deleted; the level above then finds the same child still
    // first and stops.
    if (!key_ || depth >= kMaxDeleteDepth) return;
    std::unique_ptr<Fdisk::RegKey> sub = OpenKey(name);
    if (!sub) return;
    // The cast holds because OpenKey returns nothing but RawRegKey objects or null.
    auto& raw_sub = static_cast<RawRegKey&>(*sub);
    // Children go first, always the first one again; the walk ends when a
    // child cannot be opened or is still there after its removal (a
    // read-only hive, a damaged list), so it always ends.
    while (true) {
        std::unique_ptr<Fdisk::RegKey::KeyIterator> children = sub->GetKeys();
        if (!children || !children->IsValid()) break;
        std::unique_ptr<Fdisk::RegKey> child = children->GetKey();
        if (!child) break;
        // The node identifies the child for the check after its removal; it is taken now because
        // the child is released before the deletion.
        const uint64_t child_node = static_cast<RawRegKey&>(*child).key_->node();
        const std::u16string child_name = child->GetName();
        child.reset();
        raw_sub.ForceDelete(child_name, view, depth + 1);
        // A new iterator is needed, since the old one keeps the sub-key count it read before the
        // deletion.
        std::unique_ptr<Fdisk::RegKey::KeyIterator> again = sub->GetKeys();
        std::unique_ptr<Fdisk::RegKey> first = again && again->IsValid() ? again->GetKey() : nullptr;
        if (first && static_cast<RawRegKey&>(*first).key_->node() == child_node) break;
    }
    sub.reset();
    DeleteKey(name);
}

// ---- values ---------------------------------------------------------------------------

Var RawRegValue::Get(bool) {
    // A missing key or missing data gives back this unassigned Var.
    Var result;
    if (!key_) return result;
    // A value made by an iterator already has its index; one made by name looks it up on the first
    // read and keeps it.
    if (index_ == kNoIndex) index_ = uint32_t(key_->value_index(name_));
    uint32_t size = 0;
    uint32_t type = 0;
    std::unique_ptr<std::vector<uint8_t>> data = key_->value_data(index_, size, type);
    if (!data) return result;
    Common::Layout::ByteView bytes(*data);
    switch (type) {
    case Fdisk::kRegSz:
    case Fdisk::kRegExpandSz: {
        uint32_t units = size / 2;
        std::u16string text = bytes.Utf16Le(0, units).value_or(std::u16string());
        // One closing NUL is dropped, so text stored with two keeps one.
        if (!text.empty() && text.back() == u'\0') text.pop_back();
        result.Assign(VarT<std::u16string>(type == Fdisk::kRegSz ? "SZ" : "ESZ", std::move(text)));
        break;
    }
    case Fdisk::kRegDword:
        result.Assign(VarT<unsigned long>("DW", bytes.Le32At(0).value_or(0)));
        break;
    case Fdisk::kRegMultiSz:
        // NULs are kept here because they separate the strings of the list.
        result.Assign(VarT<std::u16string>("MSZ", bytes.Utf16Le(0, size / 2).value_or(std::u16string())));
        break;
    case Fdisk::kRegQword: {
        // Bytes past the data count as 0.
        uint8_t quad[8] = {};
        // Short data fills the low bytes: 01 02 03 reads as 0x030201.
        for (size_t i = 0; i < 8 && i < data->size(); ++i) quad[i] = (*data)[i];
        const uint64_t number = Common::Layout::ByteView(quad, 8).Le64At(0).value_or(0);
        result.Assign(VarT<int64_t>("QW", int64_t(number)));
        break;
    }
    default:
        // Other types arrive as "BNR" too, and Set writes that name as kRegBinary, so reading such
        // a value and setting it back changes its type.
        result.Assign(VarT<std::vector<char>>("BNR", std::vector<char>(data->begin(), data->begin() + size)));
        break;
    }
    return result;
}

bool RawRegValue::Set(const Var& value) {
    if (!key_) return false;
    const std::string& kind = value.Name();
    if (kind == "DW") return key_->write_dword(name_, uint32_t(value.Get<unsigned long>()));
    if (kind == "SZ") return key_->write_string(name_, value.GetWString(), false);
    if (kind == "MSZ") {
        // No terminator is added: the text must bring its own NULs, just as Get hands them out.
        const std::vector<uint8_t> bytes = Common::Hive::StringValueBytes(value.GetWString(), false);
        return key_->write_value(name_, bytes.data(), uint32_t(bytes.size()), Fdisk::kRegMultiSz);
    }
    if (kind == "ESZ") {
        // The terminator added here is the one Get removes: "ab" is stored as 6 bytes and read
        // back as "ab".
        const std::vector<uint8_t> bytes = Common::Hive::StringValueBytes(value.GetWString(), true);
        return key_->write_value(name_, bytes.data(), uint32_t(bytes.size()), Fdisk::kRegExpandSz);
    }
    if (kind == "QW") {
        const auto field = Common::Layout::Le64::From(uint64_t(value.GetInt64()));
        return key_->write_value(name_, field.bytes, 8, Fdisk::kRegQword);
    }
    if (kind == "BNR") {
        const std::vector<char> bytes = value.GetVectorChar();
        return key_->write_value(name_, bytes.data(), uint32_t(bytes.size()), Fdisk::kRegBinary);
    }
    // A Var without a name writes nothing and counts as success; an unknown name is a failure.
    return kind.empty();
}

// ---- iterators ------------------------------------------------------------------------

bool RawRegKey::ValueIterator::IsValid() {
    // The count is read on the first call and then kept, so values added or removed later do not
    // change where this iterator ends.
    if (count_ == kNoIndex) count_ = key_->value_count();
    return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<Fdisk::RegValue> RawRegKey::ValueIterator::GetValue() {
    // The value gets both: Get reads by the index, while Set writes by the name.
    return std::make_unique<RawRegValue>(key_, key_->value_name(index_), index_);
}

bool RawRegKey::KeyIterator::IsValid() {
    if (count_ == kNoIndex) count_ = key_->subkey_count();
    return index_ != kNoIndex && index_ < count_;
}

std::unique_ptr<Fdisk::RegKey> RawRegKey::KeyIterator::GetKey() {
    // The key found at the position, never one created by its name.
    std::shared_ptr<Common::file_reg> child = key_->subkey_at(index_);
    // The position can be in range while its node cannot be opened, so callers must check for null
    // even after IsValid.
    if (!child) return nullptr;
    return std::make_unique<RawRegKey>(std::move(child));
}
