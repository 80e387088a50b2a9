/*
 * Helpers that work through the abstract key and value interfaces alone: joining and splitting
 * multi-string text, creating a key path and copying a key with its contents. The copy writes a
 * key's values first and then descends into its sub-keys, making each destination key through the
 * path helper. An error while copying or creating ends the work at once, and what was written
 * before it stays in place.
 */
#include "common/message_catalog.h"
#include "config/registry/reg_key.h"

#define WZT_SOURCE_ID 0x00C04106

namespace Common {

namespace {

constexpr uint32_t kMsgRegistryPathInvalid = 2919;   // "The specified registry subkey path is invalid."
Error CopyTree(RegKey& source, RegKey& destination, bool recursive) {
    if (std::unique_ptr<RegKey::ValueIterator> values = source.GetValues()) {
        for (; values->IsValid(); values->Next()) {
            std::unique_ptr<RegValue> value = values->GetValue();
            if (!value) continue;
            std::u16string name;
            Error e = value->GetName(name);
            if (e.Code()) return e;
            RegValueData data;
            // Read without expansion, so that the destination receives the text as stored and not
            // this machine's values for the variables in it.
            e = value->Get(data, false);
            if (e.Code()) return e;
            std::unique_ptr<RegValue> target;
            e = destination.GetValue(name, target);
            if (e.Code()) return e;
            if (!target) continue;
            e = target->Set(data, false);
            if (e.Code()) return e;
        }
    }
    if (!recursive) return Error();
    if (std::unique_ptr<RegKey::KeyIterator> keys = source.GetKeys()) {
        for (; keys->IsValid(); keys->Next()) {
            std::unique_ptr<RegKey> child = keys->GetKey();
            if (!child) continue;
            std::u16string name;
            Error e = child->GetName(name);
            if (e.Code()) return e;
            std::unique_ptr<RegKey> target;
            // An existing sub-key is opened and a missing one created, so copying into a filled
            // tree merges the two.
            e = RegKey::CreateKeyPath(target, destination, name);
            if (e.Code()) return e;
            if (!target) continue;
            e = CopyTree(*child, *target, true);
            if (e.Code()) return e;
        }
    }
    return Error();
}

}  // namespace

Error RegKey::CopyValueNames(const std::list<std::u16string>& names, std::u16string& out) {
    out.clear();
    for (const std::u16string& name : names) {
        out += name;
        out.push_back(u'\0');
    }
    return Error();
}

Error RegKey::SplitMultiString(const std::u16string& text, std::list<std::u16string>& out) {
    out.clear();
    size_t at = 0;
    // With "a", NUL, "b", NUL, NUL, "c" the position goes 0, 2, 4 and stops at the second NUL in a
    // row, giving "a" and "b". A last entry without a NUL is still taken.
    while (at < text.size() && text[at] != u'\0') {
        size_t end = text.find(u'\0', at);
        if (end == std::u16string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return Error();
}

Error RegKey::CreateKeyPath(std::unique_ptr<RegKey>& out, RegKey& base, const std::u16string& path) {
    std::unique_ptr<RegKey> opened;
    // A failed open is not reported, whatever its code; the path is then built from its first
    // component.
    if (base.OpenKey(path, opened).Code() == 0 && opened) {
        out = std::move(opened);
        return Error();
    }
    std::unique_ptr<RegKey> last;
    size_t at = 0;
    for (;;) {
        size_t end = path.find(u'\\', at);
        std::u16string component = path.substr(at, end == std::u16string::npos ? std::u16string::npos : end - at);
        // A trailing "\" ends the walk with the last key created: "a\b\" gives b. An empty path or
        // a leading "\" gets here before any key exists and is an error.
        if (component.empty()) {
            if (!last) {
                const char16_t* text = MessageText(kMsgRegistryPathInvalid);
                return text ? Error(WZT_SITE(1), kErrorRegistryPathInvalid, text)
                            : Error(WZT_SITE(1), kErrorRegistryPathInvalid);
            }
            break;
        }
        std::unique_ptr<RegKey> created;
        RegKey& parent = last ? *last : base;
        Error e = parent.CreateKey(component, created, 0);
        if (e.Code()) return e;
        last = std::move(created);
        if (end == std::u16string::npos) break;
        at = end + 1;
    }
    // Reached only on success; an error return leaves the caller's `out` as it was.
    out = std::move(last);
    return Error();
}

Error RegKey::CopyKeyTree(RegKey& source, RegKey& destination, bool recursive) {
    return CopyTree(source, destination, recursive);
}

}  // namespace Common
