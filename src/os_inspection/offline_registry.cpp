/*
 * Opens keys and values of a registry tree, checks a value's kind before handing its content out,
 * and holds multi-strings as editable lists. Reads and writes go through one opener, which takes
 * the value from the key given or from a sub-key; the typed readers add a kind check on top.
 * Failures are traced where they arise and passed up unchanged, and the readers' output arguments
 * are assigned only on success. The list class is separate from the key access: text read as a
 * multi-string is split into it, edited and joined again.
 */
#include "os_inspection/offline_registry.h"

#include <cstdio>
#include <list>

#include "config/registry/reg_key.h"
#include "os_inspection/names.h"
#include "os_inspection/trace.h"

// Goes into each error together with a site number from 1 to 6, so the pair tells which check
// failed even where two sites share a code, as 3 and 5 do.
#define WZT_SOURCE_ID 0x0A115001

namespace qzv {

namespace {

// Indexed by registry_value_type, so the order must follow that enum: kValueDword is 3 and gives
// "DW".
const char* const kTypeTexts[] = {"SZ", "MSZ", "ESZ", "DW", "QW", "BNR"};

Common::Error KeyOpenError(const std::u16string& name, uint32_t site) {
    qzv_trace_printf("Unable to open %s registry key", narrow(name).c_str());
    return Common::Error(site, WZT_SOURCE_ID, kErrorRegistryKeyOpen);
}

Common::Error ValueOpenError(const std::u16string& name, uint32_t site) {
    qzv_trace_printf("Unable to open %s registry value", narrow(name).c_str());
    return Common::Error(site, WZT_SOURCE_ID, kErrorRegistryValueOpen);
}

// The value's content when its kind is `wanted` (a text kind also takes the
// other two text kinds).
Common::Error ReadChecked(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                          const char* wanted, Fdisk::NamedVars::Var& out) {
    opened_value opened;
    const Common::Error error = open_value(key, subkey, name, opened);
    if (!error.IsEmpty()) return error;
    Fdisk::NamedVars::Var value = opened.value->Get(false);
    const std::string& kind = value.Name();
    // A value without a kind counts as one that could not be opened; site 3 tells it from a value
    // that was not found (site 5).
    if (kind.empty()) return ValueOpenError(name, 3);
    const bool text_wanted = kind == "SZ" || kind == "MSZ" || kind == "ESZ";
    // Wanting "SZ" accepts a stored "ESZ", but wanting "DW" rejects a stored "QW": only the text
    // kinds stand in for each other.
    if (kind != wanted && !(std::string(wanted) == "SZ" && text_wanted)) {
        qzv_trace_printf("%s registry value type is not desired", narrow(name).c_str());
        return Common::Error(4, WZT_SOURCE_ID, kErrorRegistryValueType);
    }
    out = value;
    return Common::Error();
}

}  // namespace

const char* value_type_text(int type) {
    return type >= 0 && type < int(sizeof kTypeTexts / sizeof kTypeTexts[0]) ? kTypeTexts[type] : "";
}

Common::Error open_current_control_set(Fdisk::RegKey& system_root, std::unique_ptr<Fdisk::RegKey>& control_set) {
    uint32_t current = 0;
    const Common::Error error = read_dword_value(system_root, u"Select", u"Current", current);
    if (!error.IsEmpty()) return error;
    // Ten letters, at most ten digits and the NUL need 21 bytes. A number of 1 gives
    // "ControlSet001"; the width is a minimum, so 1000 gives "ControlSet1000".
    char name[32];
    std::snprintf(name, sizeof name, "ControlSet%03u", unsigned(current));
    const std::u16string wide(name, name + std::char_traits<char>::length(name));
    std::unique_ptr<Fdisk::RegKey> opened = system_root.OpenKey(wide);
    if (!opened) return KeyOpenError(wide, 1);
    control_set = std::move(opened);
    return Common::Error();
}

Common::Error open_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                         opened_value& out) {
    // Clears what an earlier call left, so after a failure `value` is null.
    out = opened_value();
    out.key = &key;
    if (!subkey.empty()) {
        out.owned_key = key.OpenKey(subkey);
        if (!out.owned_key) return KeyOpenError(subkey, 2);
        out.key = out.owned_key.get();
    }
    out.value = out.key->GetValue(name);
    if (!out.value) return ValueOpenError(name, 5);
    return Common::Error();
}

Common::Error read_dword_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                               uint32_t& out) {
    Fdisk::NamedVars::Var value;
    const Common::Error error = ReadChecked(key, subkey, name, "DW", value);
    if (error.IsEmpty()) out = uint32_t(value.Get<unsigned long>());
    return error;
}

Common::Error read_string_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                                std::u16string& out) {
    Fdisk::NamedVars::Var value;
    const Common::Error error = ReadChecked(key, subkey, name, "SZ", value);
    if (error.IsEmpty()) out = value.GetWString();
    return error;
}

// Changes an existing value only: when the value cannot be opened, the call fails before anything
// is written.
Common::Error write_string_value(Fdisk::RegKey& key, const std::u16string& subkey, const std::u16string& name,
                                 const std::u16string& text, int type) {
    opened_value opened;
    const Common::Error error = open_value(key, subkey, name, opened);
    if (!error.IsEmpty()) return error;
    const bool text_kind = type == kValueString || type == kValueMultiString || type == kValueExpandString;
    if (!text_kind || !opened.value->Set(Fdisk::NamedVars::Var(value_type_text(type), text))) {
        qzv_trace_printf("Unable to write %s registry value", narrow(name).c_str());
        return Common::Error(6, WZT_SOURCE_ID, kErrorRegistryValueWrite);
    }
    return Common::Error();
}

// ---- multi-string lists ------------------------------------------------------

std::u16string fold_ascii(const std::u16string& text) {
    std::u16string folded(text);
    for (char16_t& c : folded)
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    return folded;
}

multi_string_list::multi_string_list(const std::u16string& text) {
    std::list<std::u16string> entries;
    Common::DropError(Common::RegKey::SplitMultiString(text, entries));   // always succeeds
    for (std::u16string& entry : entries) {
        // The folded copy is taken first, because the next line moves the entry's text away.
        folded_.push_back(fold_ascii(entry));
        entries_.push_back(std::move(entry));
    }
}

// "a" and "bc" give the six units a, NUL, b, c, NUL, NUL; an empty list gives a single NUL.
std::u16string multi_string_list::Join() const {
    std::u16string joined;
    for (const std::u16string& entry : entries_) {
        joined += entry;
        joined.push_back(u'\0');
    }
    joined.push_back(u'\0');
    return joined;
}

int multi_string_list::FindEqual(const std::u16string& text, size_t start) const {
    const std::u16string folded = fold_ascii(text);
    for (size_t i = start; i < folded_.size(); ++i)
        if (folded_[i] == folded) return int(i);
    return -1;
}

int multi_string_list::FindContaining(const std::u16string& text, size_t& offset, size_t start) const {
    const std::u16string folded = fold_ascii(text);
    for (size_t i = start; i < folded_.size(); ++i) {
        if (offset > folded_[i].size()) continue;
        const size_t at = folded_[i].find(folded, offset);
        // With the entries "partmgr" and "volsnap", the text "SNAP" and offset 0, the result is
        // index 1 and `offset` becomes 3. Folding keeps lengths, so the offset also fits the
        // unfolded entry.
        if (at != std::u16string::npos) {
            offset = at;
            return int(i);
        }
    }
    return -1;
}

void multi_string_list::Insert(const std::u16string& text, size_t index) {
    if (index > entries_.size()) index = entries_.size();
    entries_.insert(entries_.begin() + ptrdiff_t(index), text);
    folded_.insert(folded_.begin() + ptrdiff_t(index), fold_ascii(text));
}

void multi_string_list::Erase(size_t index, size_t count) {
    if (count == 0 || index >= entries_.size()) return;
    // Compares with what is left instead of adding first, so a huge `count` cannot overflow: with
    // 5 entries and index 3, any count above 2 ends at 5.
    const size_t end = count > entries_.size() - index ? entries_.size() : index + count;
    entries_.erase(entries_.begin() + ptrdiff_t(index), entries_.begin() + ptrdiff_t(end));
    folded_.erase(folded_.begin() + ptrdiff_t(index), folded_.begin() + ptrdiff_t(end));
}

}  // namespace qzv
