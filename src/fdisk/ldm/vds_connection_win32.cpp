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

// Keeps one process-wide connection to the Virtual Disk Service and searches the service's objects
// through it. Open goes from the loader to the service, waits until it is ready, then stores the
// dynamic software provider. FindPack and FindVolume start from that provider and return null
// while it is unset, so Open has to come first. A found interface carries a reference that the
// caller must release, while the interfaces stored in the connection are given up by Release.
VdsConnection* g_connection = nullptr;
using Vds::ReleaseAndClear;

// One walk over the software providers: the first with the dynamic flag.
// A provider that does not answer for itself ends the walk.
IVdsProvider* SearchDynamicProvider(IVdsService* service) {
    IEnumVdsObject* providers = nullptr;
    if (FAILED(service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers))) return nullptr;
    IVdsProvider* found = nullptr;
    const auto stop = [] { return false; };
    Vds::ForEach<IVdsProvider>(providers, kIidIVdsProvider, [&](IVdsProvider* provider, IUnknown*) {
        VDS_PROVIDER_PROP properties;
        std::memset(&properties, 0, sizeof properties);
        if (FAILED(provider->GetProperties(&properties))) return false;
        // The strings in the properties belong to the caller. They are freed before the flag is
        // tested, so both outcomes below are covered; CoTaskMemFree accepts null.
        CoTaskMemFree(properties.pwszName);
        CoTaskMemFree(properties.pwszVersion);
        if (!(properties.ulFlags & VDS_PF_DYNAMIC)) return true;
        provider->AddRef();
        found = provider;
        return false;
    }, stop);
    return found;
}

}  // namespace

VdsConnection* VdsConnection::Instance() {
    if (!g_connection) g_connection = new VdsConnection();
    return g_connection;
}

void VdsConnection::Release() {
    if (!g_connection) return;
    // The interfaces obtained through the service go before the service itself. Clearing
    // g_connection at the end lets a later Instance build a fresh, unopened connection.
    ReleaseAndClear(g_connection->third);
    ReleaseAndClear(g_connection->provider);
    ReleaseAndClear(g_connection->service);
    delete g_connection;
    g_connection = nullptr;
}

// Returns a negative HRESULT when a step fails, 1 when the service runs but offers no dynamic
// provider, and otherwise the success code of the wait. As 1 is not negative, a FAILED test alone
// does not notice the missing provider.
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
    // A provider that fails to answer cuts a walk short, so an empty result is tried once more
    // before giving up.
    if (!found) found = SearchDynamicProvider(service);
    if (!found) return nullptr;
    IVdsSwProvider* software = nullptr;
    if (FAILED(found->QueryInterface(kIidIVdsSwProvider, reinterpret_cast<void**>(&software)))) software = nullptr;
    found->Release();
    return software;
}

IVdsPack* VdsConnection::FindPack(const ObjectId& id) {
    IEnumVdsObject* packs = nullptr;
    if (!provider || FAILED(provider->QueryPacks(&packs))) return nullptr;
    IVdsPack* found = nullptr;
    Vds::ForEach<IVdsPack>(packs, kIidIVdsPack, [&](IVdsPack* pack, IUnknown*) {
        VDS_PACK_PROP properties;
        std::memset(&properties, 0, sizeof properties);
        // Unlike the provider search, a pack that does not answer is skipped and the walk goes on.
        if (FAILED(pack->GetProperties(&properties))) return true;
        CoTaskMemFree(properties.pwszName);
        if (Vds::IdOf(properties.id) != id) return true;
        pack->AddRef();
        found = pack;
        return false;
    });
    return found;
}

IVdsVolumeMF* VdsConnection::FindVolume(const ObjectId& id) {
    IEnumVdsObject* packs = nullptr;
    if (!provider || FAILED(provider->QueryPacks(&packs))) return nullptr;
    IVdsVolumeMF* result = nullptr;
    // Kept apart from result: a volume whose id matches but which lacks IVdsVolumeMF still ends
    // both walks, and the caller gets null.
    bool matched = false;
    Vds::ForEach<IVdsPack>(packs, kIidIVdsPack, [&](IVdsPack* pack, IUnknown*) {
        IEnumVdsObject* volumes = nullptr;
        if (FAILED(pack->QueryVolumes(&volumes))) return true;
        Vds::ForEach<IVdsVolume>(volumes, kIidIVdsVolume, [&](IVdsVolume* volume, IUnknown* object) {
            VDS_VOLUME_PROP properties;
            std::memset(&properties, 0, sizeof properties);
            if (FAILED(volume->GetProperties(&properties))) return true;
            CoTaskMemFree(properties.pwszName);
            if (Vds::IdOf(properties.id) != id) return true;
            matched = true;
            if (FAILED(object->QueryInterface(kIidIVdsVolumeMF, reinterpret_cast<void**>(&result)))) result = nullptr;
            return false;
        });
        // Stopping the inner walk does not stop the outer one, so the match is passed on here.
        return !matched;
    });
    return result;
}

}  // namespace Fdisk
