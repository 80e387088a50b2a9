// Shared pieces of the ADO connection and recordset (Windows only).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "common/error.h"
#include "tool/sql/ado_interfaces.h"

namespace ZRBDB {
namespace AdoDetail {

// A counted COM reference.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComRef& operator=(const ComRef& o) { ComRef copy(o); std::swap(p_, copy.p_); return *this; }
    ~ComRef() { Reset(); }
    void Reset() { if (p_) { T* p = p_; p_ = nullptr; p->Release(); } }
    T** Out() { Reset(); return &p_; }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A BSTR owned for one call.
class Bstr {
public:
    explicit Bstr(const std::u16string& text)
        : b_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()))) {}
    Bstr() = default;
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR Get() const { return b_; }
    BSTR* Out() { SysFreeString(b_); b_ = nullptr; return &b_; }
    std::u16string Text() const {
        return b_ ? std::u16string(reinterpret_cast<const char16_t*>(b_), SysStringLen(b_)) : std::u16string();
    }

private:
    BSTR b_ = nullptr;
};

// A VARIANT cleared when it goes.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Creates an ADO object by ProgID ("{...}" is taken as a CLSID text).
HRESULT CreateAdoObject(const wchar_t* progId, REFIID iid, void** out);

// The part shared by connection and recordset: a lock for lazily built
// caches and the check that turns a failed ADO call into a Common::Error.
class ObjectBase {
public:
    // Non-negative results pass.  A failure raises the errors of the
    // connection's Errors collection, the last one outermost; with none,
    // code 0x7F0000 and the HRESULT as cause.
    static void Check(uint32_t site1, uint32_t site2, HRESULT result, Ado::Connection* connection);

protected:
    std::recursive_mutex lock_;
};

}  // namespace AdoDetail
}  // namespace ZRBDB
