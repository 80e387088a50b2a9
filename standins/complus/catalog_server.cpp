// A stand-in for the COM+ catalog, for tests.
//
// "COMAdmin.COMAdminCatalog" with one collection, "Applications", whose
// items are held in the registry:
//   HKLM\Software\WztStandins\ComPlus
//     Applications  REG_MULTI_SZ  application names in catalog order
//     LogFile       REG_SZ        file the calls are appended to (UTF-8)
// Log lines: "GetCollection <name>", "Populate", "Remove <index>",
// "SaveChanges <count>".  Removals take effect on SaveChanges.
#include <windows.h>
#include <ole2.h>

#include <string>
#include <vector>

#include "catalog_stubs.h"
#include "com_object.h"

namespace {

// Set in DllMain on process attach. DllRegisterServer needs it to write this module's own path,
// not that of the host process.
HMODULE g_module;
const wchar_t kConfigKey[] = L"Software\\WztStandins\\ComPlus";
// Registration writes this class ID and DllGetClassObject compares against it, so the two must
// keep using the same constant.
const CLSID kClsidCatalog = {0xF618C514, 0xDFB8, 0x11D1, {0xA2, 0xCF, 0x00, 0x80, 0x5F, 0xC7, 0x92, 0x35}};

void Log(const std::wstring& line) { AppendStandinLog(kConfigKey, L"LogFile", line); }

// Asks for the size first, then reads. Any failure gives an empty list, so a missing value looks
// the same as a catalog without applications.
std::vector<std::wstring> ReadApplications() {
    std::vector<std::wstring> names;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, L"Applications", RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return names;
    // Two zeroed characters beyond the data guarantee that the walk below ends. For "A" and "B"
    // the value has 10 bytes, so the buffer holds 5 + 2 = 7 characters, and only the first 5 are
    // offered to the second read.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    size = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kConfigKey, L"Applications", RRF_RT_REG_MULTI_SZ, nullptr, data.data(),
                     &size) != ERROR_SUCCESS)
        return names;
    for (const wchar_t* p = data.data(); *p; p += wcslen(p) + 1)
        names.push_back(p);
    return names;
}

// Joins the names in REG_MULTI_SZ form, each with its own null and one more to close the list: "A"
// and "B" become 5 characters, 10 bytes.
LONG WriteApplications(const std::vector<std::wstring>& names) {
    std::wstring data;
    for (const std::wstring& name : names) {
        data += name;
        data += L'\0';
    }
    data += L'\0';
    HKEY key;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    rc = RegSetValueExW(key, L"Applications", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}

// Keeps its own copy of the name, so an item already handed out stays valid after it is removed
// from the collection or the collection is released.
class CatalogObject : public ComObject<StubICatalogObject> {
public:
    explicit CatalogObject(const std::wstring& name) : ComObject({&__uuidof(ICatalogObject)}), name_(name) {}
    STDMETHOD(get_Name)(VARIANT* out) override {
        // VariantInit does not free earlier content, so the caller must pass an empty VARIANT. The
        // caller owns the BSTR and frees it with VariantClear.
        VariantInit(out);
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocString(name_.c_str());
        return S_OK;
    }
    STDMETHOD(get_Key)(VARIANT* out) override { return get_Name(out); }

private:
    std::wstring name_;
};

// Works on a private copy of the list, which is empty until Populate is called. Removals change
// only that copy until SaveChanges writes it back.
class Applications : public ComObject<StubICatalogCollection> {
public:
    Applications() : ComObject({&__uuidof(ICatalogCollection)}) {}
    STDMETHOD(Populate)() override {
        Log(L"Populate");
        // Reading the registry again discards removals that were not saved.
        items_ = ReadApplications();
        removed_ = 0;
        return S_OK;
    }
    STDMETHOD(get_Count)(LONG* count) override {
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    // Each call makes a new object whose single reference belongs to the caller, so two calls for
    // one index return different pointers.
    STDMETHOD(get_Item)(LONG index, IDispatch** out) override {
        if (index < 0 || static_cast<size_t>(index) >= items_.size())
            return E_INVALIDARG;
        *out = new CatalogObject(items_[index]);
        return S_OK;
    }
    STDMETHOD(Remove)(LONG index) override {
        // Logged before the range check, so a refused index shows up in the log as well.
        Log(L"Remove " + std::to_wstring(index));
        if (index < 0 || static_cast<size_t>(index) >= items_.size())
            return E_INVALIDARG;
        // Later items move down by one: after index 0 of A, B, C is removed, B is at 0. A caller
        // that removes several should go from the highest index down.
        items_.erase(items_.begin() + index);
        ++removed_;
        return S_OK;
    }
    STDMETHOD(SaveChanges)(LONG* changes) override {
        Log(L"SaveChanges " + std::to_wstring(removed_));
        if (changes)
            *changes = removed_;
        // Writes the whole list, not the differences, even when nothing was removed. Populate must
        // have run first, or the empty copy replaces the stored names.
        const LONG rc = WriteApplications(items_);
        removed_ = 0;
        return HRESULT_FROM_WIN32(rc);
    }

private:
    std::vector<std::wstring> items_;
    LONG removed_ = 0;
};

class Catalog : public ComObject<StubICOMAdminCatalog> {
public:
    Catalog() : ComObject({&__uuidof(ICOMAdminCatalog)}) {}
    STDMETHOD(GetCollection)(BSTR name, IDispatch** out) override {
        // A BSTR may be null, and building a wstring from a null pointer is undefined.
        const std::wstring collection = name ? name : L"";
        Log(L"GetCollection " + collection);
        *out = nullptr;
        if (collection != L"Applications")
            return E_INVALIDARG;
        *out = new Applications;
        return S_OK;
    }
};

// The object starts with one reference and QueryInterface adds the caller's. Release drops the
// first, which deletes the object when the interface was refused.
HRESULT CreateCatalog(REFIID iid, void** out) {
    Catalog* object = new Catalog;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// A static object with fixed reference counts, so releasing it never deletes it.
ClassFactory g_factory(&CreateCatalog);

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH)
        g_module = instance;
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (IsEqualCLSID(clsid, kClsidCatalog))
        return g_factory.QueryInterface(iid, out);
    *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// Live objects are not counted, so the module always asks to stay loaded.
STDAPI DllCanUnloadNow() { return S_FALSE; }

STDAPI DllRegisterServer() { return RegisterInprocServer(g_module, kClsidCatalog, L"COMAdmin.COMAdminCatalog"); }

STDAPI DllUnregisterServer() { return UnregisterInprocServer(kClsidCatalog, L"COMAdmin.COMAdminCatalog"); }

}  // extern "C"
