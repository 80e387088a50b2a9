// Small helpers shared by the code that talks to the disk service: ids
// between the model's bytes and the service's GUIDs, releasing interfaces,
// and errors carrying a failing call's HRESULT.  Windows only.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "fdisk/fdisk_error.h"
#include "fdisk/ldm/vds_interfaces.h"

namespace Fdisk {
namespace Vds {

using ObjectId = std::array<uint8_t, 16>;

inline bool IsZero(const ObjectId& id) {
    for (uint8_t b : id)
        if (b) return false;
    return true;
}

inline GUID GuidOf(const ObjectId& id) {
    GUID guid;
    std::memcpy(&guid, id.data(), sizeof guid);
    return guid;
}

inline ObjectId IdOf(const GUID& guid) {
    ObjectId id{};
    std::memcpy(id.data(), &guid, id.size());
    return id;
}

template <class T>
void ReleaseAndClear(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// An engine error with its catalog text; with `hr`, the HRESULT as cause.
inline Common::Error Failure(uint32_t site, uint32_t source, uint32_t code, const char16_t* text) {
    return Ldm::Error(site, source, code, text);
}
inline Common::Error Failure(uint32_t site, uint32_t source, uint32_t code, const char16_t* text, HRESULT hr) {
    Ldm::Error error(site, source, code, text);
    error.AddHResultCause(uint32_t(hr));
    return error;
}

// Calls `visit` with each object of an enumeration (taken one at a time;
// S_FALSE or a failure ends it), queried for T, and the object itself; an
// object without T calls `missing` instead.  The enumeration, each object
// and each T are released.  `visit` and `missing` return false to stop;
// `visit` AddRefs what it keeps.
inline bool GoOn() { return true; }

template <class T, class Visit, class Missing = bool (*)()>
void ForEach(IEnumVdsObject* objects, const IID& iid, Visit visit, Missing missing = GoOn) {
    if (!objects) return;
    for (;;) {
        IUnknown* object = nullptr;
        ULONG fetched = 0;
        const HRESULT hr = objects->Next(1, &object, &fetched);
        if (hr != S_OK || fetched != 1 || !object) {
            if (fetched == 1 && object) object->Release();
            break;
        }
        T* typed = nullptr;
        bool more = true;
        if (SUCCEEDED(object->QueryInterface(iid, reinterpret_cast<void**>(&typed))) && typed) {
            more = visit(typed, object);
            typed->Release();
        } else {
            more = missing();
        }
        object->Release();
        if (!more) break;
    }
    objects->Release();
}

}  // namespace Vds
}  // namespace Fdisk
