/*
 * Opens, enumerates, reads and prunes registry keys for the cleanup steps, and takes over keys
 * that refuse access. Handles travel as shared holders, and an empty holder is accepted throughout
 * as a key with nothing in it, so a failed open can flow into the next call. Deletions run in two
 * passes: matching names are gathered into a NameSet first and removed afterwards, because
 * enumeration goes by index. Ownership is taken from the top down, since a key must be accessible
 * before its sub-keys can be listed.
 */
#include "tool/registry_records.h"

#include <aclapi.h>
#include <conio.h>

#include <algorithm>

#include "tool/console.h"
#include "winsys/registry_helpers.h"
#include "winsys/security.h"
#include "winsys/wow64.h"

namespace Tool {


namespace {

// Call this with a successfully opened key only: a shared_ptr runs a custom deleter even for a
// null pointer it was given, whereas a default-constructed holder has none to run.
RegistryKeyHolder Hold(HKEY key) {
    return RegistryKeyHolder(key, [](HKEY k) { RegCloseKey(k); });
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

const WText kProductsKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\Products";

}  // namespace

// Full access is requested even for reading, so a key that grants less yields an empty holder;
// pass `error` to learn why. The registry view is chosen at the moment of opening.
RegistryKeyHolder OpenRegistryKey(HKEY parent, const WText& name, LONG* error) {
    HKEY key = nullptr;
    LONG result = RegOpenKeyExW(parent, WinText(name), 0, KEY_ALL_ACCESS | CurrentViewFlags(), &key);
    if (error) *error = result;
    return result == ERROR_SUCCESS ? Hold(key) : RegistryKeyHolder();
}

// An empty parent gives an empty child and ERROR_INVALID_HANDLE, so opens can be chained and
// tested once at the end.
RegistryKeyHolder OpenRegistryKey(const RegistryKeyHolder& parent, const WText& name, LONG* error) {
    if (!parent) {
        if (error) *error = ERROR_INVALID_HANDLE;
        return RegistryKeyHolder();
    }
    return OpenRegistryKey(parent.get(), name, error);
}

// An empty holder leaves `count` untouched, so callers that ignore the result must start it at 0.
bool CountSubKeys(const RegistryKeyHolder& key, DWORD& count) {
    return key && RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool CountValues(const RegistryKeyHolder& key, DWORD& count) {
    return key && RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                                   nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool EnumSubKeyName(const RegistryKeyHolder& key, DWORD index, WText& name) {
    if (!key) return false;
    wchar_t buffer[255];
    DWORD length = 255;
    if (RegEnumKeyExW(key.get(), index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    name.assign(reinterpret_cast<const char16_t*>(buffer), length);
    return true;
}

// Reads in two calls: the first learns the data size, the second fetches name and data. The
// outputs are written only after both succeed, so a value that grows in between normally fails
// with the caller's variables unchanged.
bool EnumValue(const RegistryKeyHolder& key, DWORD index, WText* name, DWORD* type, std::vector<uint8_t>* data) {
    if (!key) return false;
    if (!name && !type && !data) return true;
    std::vector<wchar_t> buffer(2048);
    DWORD length = 2048, size = 0, valueType = 0;
    LONG result = RegEnumValueW(key.get(), index, buffer.data(), &length, nullptr, &valueType, nullptr, &size);
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) return false;
    std::vector<uint8_t> bytes(size);
    // The first call overwrote the length with that of the name, so the full capacity must be
    // given again.
    length = 2048;
    result = RegEnumValueW(key.get(), index, buffer.data(), &length, nullptr, &valueType,
                           bytes.empty() ? nullptr : bytes.data(), &size);
    if (result != ERROR_SUCCESS) return false;
    // The size can differ from the first call's. A value that was empty then and holds 4 bytes now
    // succeeds with a null buffer and size 4; the minimum keeps 0 bytes instead of adding 4
    // invented zeros.
    bytes.resize(std::min<size_t>(size, bytes.size()));
    if (name) name->assign(reinterpret_cast<const char16_t*>(buffer.data()), length);
    if (type) *type = valueType;
    if (data) *data = std::move(bytes);
    return true;
}

// Uses the same size-then-data pair of calls as EnumValue, but finds the value by its name. The
// bytes are returned raw, so text may or may not end in a terminator.
bool QueryValue(const RegistryKeyHolder& key, const WText& name, DWORD* type, std::vector<uint8_t>* data) {
    if (!key) return false;
    if (!type && !data) return true;
    DWORD size = 0, valueType = 0;
    if (RegQueryValueExW(key.get(), WinText(name), nullptr, &valueType, nullptr, &size) != ERROR_SUCCESS)
        return false;
    std::vector<uint8_t> bytes(size);
    if (RegQueryValueExW(key.get(), WinText(name), nullptr, &valueType, bytes.empty() ? nullptr : bytes.data(),
                         &size) != ERROR_SUCCESS)
        return false;
    bytes.resize(std::min<size_t>(size, bytes.size()));
    if (type) *type = valueType;
    if (data) *data = std::move(bytes);
    return true;
}

void DeleteKeyTrees(const RegistryKeyHolder& key, const NameSet& names) {
    if (!key) return;
    DeleteKeyTreeEach action{key.get()};
    for (const auto& name : names) action(name);
}

// One value name that contains a marker, in any letter case, condemns the whole sub-key. Sub-keys
// that cannot be opened are passed over and stay.
void DeleteSubKeysWithValueName(const RegistryKeyHolder& key, const NameSet& markers) {
    if (!key) return;
    NameSet collected;
    DWORD count = 0;
    CountSubKeys(key, count);
    for (DWORD i = 0; i < count; ++i) {
        WText name;
        if (!EnumSubKeyName(key, i, name)) continue;
        RegistryKeyHolder sub = OpenRegistryKey(key, name);
        if (!sub) continue;
        DWORD values = 0;
        CountValues(sub, values);
        for (DWORD v = 0; v < values; ++v) {
            WText valueName;
            if (!EnumValue(sub, v, &valueName, nullptr, nullptr)) continue;
            bool hit = std::any_of(markers.begin(), markers.end(),
                                   [&](const WText& m) { return ContainsIgnoringCase(valueName, m); });
            if (hit) {
                // Only noted here: deleting now would shift the indexes of the remaining sub-keys
                // and make the loop skip some.
                collected.insert(name);
                break;
            }
        }
    }
    DeleteKeyTrees(key, collected);
}

// Adds to `out` without clearing it, so one set can gather names from several keys.
void CollectValueNamesContaining(const RegistryKeyHolder& key, const NameSet& markers, NameSet& out) {
    DWORD count = 0;
    if (!CountValues(key, count)) return;
    for (DWORD v = 0; v < count; ++v) {
        WText name;
        if (!EnumValue(key, v, &name, nullptr, nullptr)) continue;
        for (const auto& marker : markers)
            if (ContainsIgnoringCase(name, marker)) { out.insert(name); break; }
    }
}

// The names are complete before the first deletion, which keeps the value indexes stable while
// they are being read.
void DeleteValuesContaining(const RegistryKeyHolder& key, const NameSet& markers) {
    if (!key) return;
    NameSet names;
    CollectValueNamesContaining(key, markers, names);
    DeleteValueEach action{key.get()};
    for (const auto& name : names) action(name);
}

// Walks the sub-keys of Products, reads four texts from each one's InstallProperties, and adds the
// one that `kind` selects. An unknown kind adds nothing, and results join what `out` already
// holds.
void ReadProductRecords(unsigned kind, NameSet& out) {
    if (kind > kRecordProductCode) return;
    RegistryKeyHolder products = OpenRegistryKey(HKEY_LOCAL_MACHINE, kProductsKey);
    if (!products) return;
    DWORD count = 0;
    CountSubKeys(products, count);
    for (DWORD i = 0; i < count; ++i) {
        WText productName;
        if (!EnumSubKeyName(products, i, productName)) continue;
        RegistryKeyHolder product = OpenRegistryKey(products, productName);
        // `product` may be empty here; the open passes that on, so the single test below covers
        // both keys.
        RegistryKeyHolder properties = OpenRegistryKey(product, u"InstallProperties");
        if (!properties) continue;
        WText publisher, location, package, uninstall;
        DWORD values = 0;
        CountValues(properties, values);
        for (DWORD v = 0; v < values; ++v) {
            WText name, text;
            DWORD type = 0;
            std::vector<uint8_t> data;
            if (!EnumValue(properties, v, &name, &type, &data) || !IsStringType(type)) continue;
            if (!ValueText(data, text)) continue;   // an odd size is not text
            // Registry text usually carries its terminator inside the data; left in, it would
            // count as a character and make the publisher comparison below fail.
            text = UpToNul(text);
            if (name == u"Publisher") publisher = text;
            else if (name == u"InstallLocation") location = text;
            else if (name == u"LocalPackage") package = text;
            else if (name == u"UninstallString") uninstall = text;
        }
        // Tested after the loop because the values come in no guaranteed order. The match is
        // exact, including letter case, unlike the marker searches above.
        if (publisher != u"Corvane") continue;
        WText chosen;
        switch (kind) {
        case kRecordPackedCode: chosen = productName; break;
        case kRecordInstallLocation: chosen = location; break;
        // "C:\Windows\Installer\1a2b.msi" gives "1a2b.msi". A path without a backslash leaves
        // `chosen` empty, and the blank test below drops it.
        case kRecordLocalPackageName: {
            size_t slash = package.rfind(u'\\');
            if (slash != WText::npos) chosen = package.substr(slash + 1);
            break;
        }
        // Cuts from the first opening brace to the last closing one: "MsiExec.exe /X{12-AB} /qn"
        // becomes "{12-AB} /qn" and then "{12-AB}". Text without braces is kept whole.
        case kRecordProductCode: {
            chosen = uninstall;
            size_t open = chosen.find(u'{');
            if (open != WText::npos) chosen = chosen.substr(open);
            size_t close = chosen.rfind(u'}');
            if (close != WText::npos) chosen = chosen.substr(0, close + 1);
            break;
        }
        }
        if (!IsBlank(chosen)) out.insert(chosen);
    }
}

// Sets the owner first and the access list second: the owner of a key may rewrite its access list
// even when the list itself grants nothing. A failure after the first change leaves the new owner
// in place.
bool TakeKeyOwnership(const WText& objectName) {
    auto fail = [&](const char* why) {
        wout << objectName << why << endl;
        return false;
    };
    // Tried once per process; the outcome is remembered, so after a failure each later call stops
    // here too.
    static const bool privilege = SetPrivilege("SeTakeOwnershipPrivilege", nullptr, true);
    if (!privilege) return fail(": cannot enable privilege");

    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &admins))
        return fail(": cannot get admins sid");
    std::wstring object(WinText(objectName));
    DWORD result = SetNamedKeySecurity(object.c_str(), OWNER_SECURITY_INFORMATION, admins, nullptr);
    if (result) {
        FreeSid(admins);
        return fail((": cannot set owner, code " + std::to_string(result)).c_str());
    }
    // The access entry below names the group by text, so the SID is converted before it is freed.
    wchar_t sidText[256];
    if (!SidToText(sidText, admins)) {
        FreeSid(admins);
        return fail(": cannot convert sid to text");
    }
    FreeSid(admins);
    SecurityAttributesHolder fresh;
    // The inheritance flags pass the grant on to sub-keys as well as to the key itself.
    const AccessEntry entry = {sidText, GENERIC_ALL, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE};
    BuildSecurityAttributes(fresh, &entry, 1);
    if (fresh.error) return fail((": cannot create new sd, code " + std::to_string(fresh.error)).c_str());
    SecurityAttributesHolder old;
    void* oldDescriptor = nullptr;
    void* oldDacl = nullptr;
    if (DWORD error = GetNamedKeyDacl(object.c_str(), &oldDescriptor, &oldDacl))
        return fail((": cannot get old sd, code " + std::to_string(error)).c_str());
    old.attributes.lpSecurityDescriptor = oldDescriptor;   // freed with the holder
    old.dacl = static_cast<PACL>(oldDacl);
    // The merged list ends up in `fresh`, whose dacl is written below; writing the new entry alone
    // would replace the entries the key already had.
    if (DWORD merge = MergeExplicitEntries(fresh, old))
        return fail((": cannot merge sds, code " + std::to_string(merge)).c_str());
    if (SetNamedKeySecurity(object.c_str(), DACL_SECURITY_INFORMATION, nullptr, fresh.dacl))
        return fail(": cannot set dacl");
    return true;
}

// Leaves `key` itself alone and works on what lies below it. `objectName` must name the same key
// as the handle, as child names are built from it: "MACHINE\SOFTWARE\X" with sub-key "Y" gives
// "MACHINE\SOFTWARE\X\Y".
void TakeTreeOwnership(const RegistryKeyHolder& key, const WText& objectName, ResistingKey onResisting) {
    if (!key) return;
    DWORD count = 0;
    CountSubKeys(key, count);
    for (DWORD i = 0; i < count; ++i) {
        WText name;
        if (!EnumSubKeyName(key, i, name)) continue;
        WText child = objectName + u"\\" + name;
        // The retry mode repeats after each key press until the key yields; the other mode leaves
        // the loop after one report.
        while (!TakeKeyOwnership(child)) {
            wout << "Cannot take ownership over registry key " << child << endl;
            if (onResisting == ResistingKey::kReportAndGoOn) break;
            wout << "Please try to manually change ownership for this key in Registry Editor and press any key "
                    "when done. Sorry for inconvenience."
                 << endl;
            _getwch();
        }
        // Must follow the ownership change, which is what lets the open succeed. If the key still
        // refuses, the holder is empty and the recursion returns at once.
        TakeTreeOwnership(OpenRegistryKey(key, name), child, onResisting);
    }
}

}  // namespace Tool
