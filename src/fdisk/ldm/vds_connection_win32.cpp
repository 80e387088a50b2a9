// The connection to the Virtual Disk Service: started in the multithreaded
// apartment, the dynamic-disk software provider chosen by its flag, packs
// and volumes found by their ids.  Every enumerator and interface a search
// meets is released before it returns, except the one it returns.
#define WZT_SOURCE_ID 0x5D1C0330
#include <cstring>

#include "fdisk/ldm/ldm_log.h"
#include "fdisk/ldm/ldm_windows_way.h"
#include "fdisk/ldm/vds_com.h"

namespace Fdisk {

namespace {

VdsConnection* g_connection = nullptr;
using Vds::ReleaseAndClear;

bool SameId(const GUID& id, const VdsConnection::ObjectId& wanted) {
    return std::memcmp(&id, wanted.data(), wanted.size()) == 0;
}

// The next object of an enumeration, or null when it ended (S_FALSE) or
// failed.
IUnknown* NextObject(IEnumVdsObject* objects) {
    IUnknown* object = nullptr;
    ULONG fetched = 0;
    const HRESULT hr = objects->Next(1, &object, &fetched);
    if (hr != S_OK || fetched != 1) {
        if (object && fetched == 1) object->Release();
        return nullptr;
    }
    return object;
}

// One walk over the software providers: the first with the dynamic flag.
IVdsProvider* SearchDynamicProvider(IVdsService* service) {
    IEnumVdsObject* providers = nullptr;
    if (FAILED(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers)) || !providers) return nullptr;
    IVdsProvider* found = nullptr;
    while (!found) {
        IUnknown* object = NextObject(providers);
        if (!object) break;
        IVdsProvider* provider = nullptr;
        if (SUCCEEDED(object->QueryInterface(kIidIVdsProvider, reinterpret_cast<void**>(&provider))) && provider) {
            VDS_PROVIDER_PROP properties;
            std::memset(&properties, 0, sizeof properties);
            if (SUCCEEDED(provider->GetProperties(&properties))) {
                CoTaskMemFree(properties.pwszName);
                CoTaskMemFree(properties.pwszVersion);
                if (properties.ulFlags & VDS_PF_DYNAMIC) found = provider;
            }
            if (!found) provider->Release();
        }
        object->Release();
    }
    providers->Release();
    return found;
}

}  // namespace

VdsConnection* VdsConnection::Instance() {
    if (!g_connection) g_connection = new VdsConnection();
    return g_connection;
}

void VdsConnection::Release() {
    if (!g_connection) return;
    ReleaseAndClear(g_connection->third);
    ReleaseAndClear(g_connection->provider);
    ReleaseAndClear(g_connection->service);
    delete g_connection;
    g_connection = nullptr;
}

int32_t VdsConnection::Open() {
    // Another apartment model chosen earlier on this thread is kept.
    (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IVdsServiceLoader* loader = nullptr;
    HRESULT hr = CoCreateInstance(kClsidVdsLoader, nullptr, CLSCTX_LOCAL_SERVER, kIidIVdsServiceLoader,
                                  reinterpret_cast<void**>(&loader));
    if (FAILED(hr)) return int32_t(hr);
    service = nullptr;
    hr = loader->LoadService(nullptr, &service);
    loader->Release();
    if (FAILED(hr)) {
        service = nullptr;
        return int32_t(hr);
    }
    LdmLog("Wait while VDS Service ready");
    hr = service->WaitForServiceReady();
    if (FAILED(hr)) return int32_t(hr);
    provider = FindDynamicProvider();
    if (!provider) {
        ReleaseAndClear(service);
        return 1;
    }
    return int32_t(hr);
}

IVdsSwProvider* VdsConnection::FindDynamicProvider() {
    if (!service) return nullptr;
    IVdsProvider* found = SearchDynamicProvider(service);
    if (!found) found = SearchDynamicProvider(service);
    if (!found) return nullptr;
    IVdsSwProvider* software = nullptr;
    if (FAILED(found->QueryInterface(kIidIVdsSwProvider, reinterpret_cast<void**>(&software)))) software = nullptr;
    found->Release();
    return software;
}

IVdsPack* VdsConnection::FindPack(const ObjectId& id) {
    if (!provider) return nullptr;
    IEnumVdsObject* packs = nullptr;
    if (FAILED(provider->QueryPacks(&packs)) || !packs) return nullptr;
    IVdsPack* found = nullptr;
    while (!found) {
        IUnknown* object = NextObject(packs);
        if (!object) break;
        VDS_PACK_PROP properties;
        std::memset(&properties, 0, sizeof properties);
        IVdsPack* pack = nullptr;
        if (SUCCEEDED(object->QueryInterface(kIidIVdsPack, reinterpret_cast<void**>(&pack))) && pack) {
            if (SUCCEEDED(pack->GetProperties(&properties))) {
                CoTaskMemFree(properties.pwszName);
                if (SameId(properties.id, id)) found = pack;
            }
            if (!found) pack->Release();
        }
        object->Release();
    }
    packs->Release();
    return found;
}

IVdsVolumeMF* VdsConnection::FindVolume(const ObjectId& id) {
    if (!provider) return nullptr;
    IEnumVdsObject* packs = nullptr;
    if (FAILED(provider->QueryPacks(&packs)) || !packs) return nullptr;
    IVdsVolumeMF* result = nullptr;
    bool matched = false;
    while (!matched) {
        IUnknown* packObject = NextObject(packs);
        if (!packObject) break;
        IVdsPack* pack = nullptr;
        IEnumVdsObject* volumes = nullptr;
        if (SUCCEEDED(packObject->QueryInterface(kIidIVdsPack, reinterpret_cast<void**>(&pack))) && pack &&
            SUCCEEDED(pack->QueryVolumes(&volumes)) && volumes) {
            while (!matched) {
                IUnknown* volumeObject = NextObject(volumes);
                if (!volumeObject) break;
                VDS_VOLUME_PROP properties;
                std::memset(&properties, 0, sizeof properties);
                IVdsVolume* volume = nullptr;
                if (SUCCEEDED(volumeObject->QueryInterface(kIidIVdsVolume, reinterpret_cast<void**>(&volume))) &&
                    volume) {
                    if (SUCCEEDED(volume->GetProperties(&properties))) {
                        CoTaskMemFree(properties.pwszName);
                        if (SameId(properties.id, id)) {
                            matched = true;
                            if (FAILED(volumeObject->QueryInterface(kIidIVdsVolumeMF,
                                                                    reinterpret_cast<void**>(&result))))
                                result = nullptr;
                        }
                    }
                    volume->Release();
                }
                volumeObject->Release();
            }
        }
        if (volumes) volumes->Release();
        if (pack) pack->Release();
        packObject->Release();
    }
    packs->Release();
    return result;
}

}  // namespace Fdisk
