// Reference counting, class factories and registration for the stand-in
// COM servers.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <initializer_list>
#include <string>

// IUnknown over `Base`: answers IUnknown, IDispatch and the given IIDs.
template <typename Base>
class ComObject : public Base {
public:
    explicit ComObject(std::initializer_list<const IID*> iids) {
        for (const IID* each : iids) {
            if (count_ < 4)
                iids_[count_++] = each;
        }
    }
    virtual ~ComObject() = default;

    STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        bool known = IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch);
        for (size_t i = 0; i < count_; ++i)
            known = known || IsEqualIID(iid, *iids_[i]);
        if (!known)
            return E_NOINTERFACE;
        *out = static_cast<Base*>(this);
        this->AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return InterlockedIncrement(&refs_); }
    STDMETHOD_(ULONG, Release)() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0)
            delete this;
        return left;
    }

private:
    LONG refs_ = 1;
    const IID* iids_[4] = {};
    size_t count_ = 0;
};

// A class factory that makes objects with `Create` (count 1 on return).
class ClassFactory : public IClassFactory {
public:
    using Creator = HRESULT (*)(REFIID iid, void** out);
    explicit ClassFactory(Creator create) : create_(create) {}
    STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return create_(iid, out);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

private:
    Creator create_;
};

// Writes HKCR\CLSID\{clsid}\InprocServer32 (this module, ThreadingModel
// Both) and HKCR\<progId>\CLSID.
HRESULT RegisterInprocServer(HMODULE module, REFCLSID clsid, const wchar_t* progId);
HRESULT UnregisterInprocServer(REFCLSID clsid, const wchar_t* progId);

// Appends one line (UTF-8, CR LF) to the file named by the REG_SZ value
// `valueName` of HKLM\<key>; nothing when the value is missing.
void AppendStandinLog(const wchar_t* key, const wchar_t* valueName, const std::wstring& line);

std::string ToUtf8(const std::wstring& text);
