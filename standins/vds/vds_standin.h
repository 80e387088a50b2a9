// An in-process stand-in for the Virtual Disk Service, for tests under Wine
// (which has none): the loader, the service, a basic and a dynamic software
// provider, packs with their disks, volumes, plexes and extents, as the
// settings describe them.  Objects carry stable ids (kind and index), every
// call is logged with its arguments, and the objects alive are counted so a
// test can see that the caller released everything it was given.
//
// The model is meant to be used from one thread at a time; the call log
// and the live count may be read from any.
//
// Tests reach it by making CoCreateInstance answer with StandinCoCreate: it
// serves only the loader class, asked for as a local server for the loader
// interface; anything else is refused (REGDB_E_CLASSNOTREG, E_NOINTERFACE,
// or CLASS_E_NOAGGREGATION / E_INVALIDARG for another context).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VdsStandin {

struct Extent {
    uint32_t disk = 0;          // index into Settings::disks
    uint64_t offset = 0;        // bytes
    uint64_t size = 0;          // bytes
};

struct Plex {
    std::vector<Extent> extents;
};

struct Volume {
    std::wstring name;
    uint32_t type = 10;         // VDS_VT_SIMPLE
    std::vector<Plex> plexes;
    std::vector<std::wstring> accessPaths;
};

struct Disk {
    std::wstring name;          // e.g. \\?\PhysicalDrive1
    uint64_t bytes = 0;
};

struct Pack {
    std::wstring name;
    std::vector<uint32_t> disks;   // indexes into Settings::disks
    std::vector<Volume> volumes;
};

struct Settings {
    std::vector<Disk> disks;
    std::vector<Pack> packs;
    bool dynamicProvider = true;   // false: only the basic provider is listed
    // A method refused with `refusal` ("Reenumerate", "AddAccessPath",
    // "CreateVolume", "MigrateDisks", "ProviderGetProperties", ...; empty:
    // none).
    std::string refuse;
    HRESULT refusal = E_FAIL;
    bool rebootNeeded = false;     // MigrateDisks asks for a restart
    // Answers a careless service could give: no names (null texts) and
    // extent lists whose count comes without an array.
    bool hostileAnswers = false;
    // Image files whose LDM groups are the packs (see vds_images.h): when
    // given, disks and packs are read from them, and what the service is
    // asked to do is done on them: new simple, spanned, striped (with the
    // stripe asked for), mirrored and parity volumes, basic disks migrated
    // into a pack (a pack made by CreatePack gets its group with its first
    // disk).
    std::vector<std::string> images;
};

// Stable object ids: kind 1 provider, 2 pack, 3 disk, 4 volume, 5 plex;
// index in the settings' order (volumes and plexes counted within the
// pack, then volume).
GUID ObjectId(uint32_t kind, uint32_t pack, uint32_t index, uint32_t sub = 0);

// Replaces the model and clears the log.  Objects handed out earlier stay
// alive until released but see the new model.  False (with the reason)
// when the images cannot be read.
bool Configure(const Settings& settings, std::string* why = nullptr);
const Settings& Current();
// One line per call: "<Object>.<Method>(<arguments>)".
std::vector<std::string> CallLog();
void ClearLog();
// How many stand-in objects are alive.
long LiveObjects();

HRESULT WINAPI StandinCoCreate(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out);

}  // namespace VdsStandin
