// The disk-service stand-in's objects.  Each holds indexes into the model
// (pack, volume, plex), not copies, so a change made through one object is
// seen through every other.
#include "vds_standin.h"

#include "vds_images.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "fdisk/ldm/vds_interfaces.h"

namespace VdsStandin {

namespace {

// The service's answer for an id it does not know.
constexpr HRESULT kObjectNotFound = HRESULT(0x80042405L);

// The basic provider's pack, holding the disks of no dynamic pack.
constexpr uint32_t kBasicPack = 0xFFFF;

// Guards g_log and the replacement of the settings in Configure. The objects read g_settings
// without it, so Configure must not run while another thread is inside one of their calls. It is
// not recursive: code that holds it must not call Log.
std::mutex g_lock;
// The one model behind every object. Pointers into its vectors hold only until the next change,
// which is why the objects keep indexes and look their entry up in each call.
Settings g_settings;
std::vector<std::string> g_log;
volatile LONG g_live = 0;

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

// Only the first two of the last eight bytes are printed, which makes 23 characters. Ids that
// differ in the remaining six look alike in the log.
std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X", static_cast<unsigned long>(g.Data1), g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1]);
    return text;
}

// Methods write their line before they test for a refusal, so a refused call can be seen in the
// log as well.
void Log(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_log.push_back(line);
}

// True (with the setting's status) when `method` is to be refused.
bool Refused(const char* method, HRESULT& hr) {
    // The setting must match the caller's text exactly. That text is mostly the method's name, but
    // the provider's GetProperties asks as "ProviderGetProperties", since other objects have a
    // method of that name. `hr` is left alone when nothing is refused.
    if (g_settings.refuse != method) return false;
    hr = g_settings.refusal;
    return true;
}

// The text comes from the COM task allocator, so the receiver frees it with CoTaskMemFree. With
// hostileAnswers set the result is null while the calling method still returns S_OK, which shows
// how a client copes with a missing name.
LPWSTR Allocated(const std::wstring& text) {
    if (g_settings.hostileAnswers) return nullptr;
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out) std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// Reference counting and the live count; QueryInterface is each class's.
class Counted {
public:
    Counted() { InterlockedIncrement(&g_live); }
    // ReleaseImpl deletes through a Counted pointer, so the destructor must be virtual for the
    // derived ones to run. Enumeration and AsyncObject release the objects they hold there.
    virtual ~Counted() { InterlockedDecrement(&g_live); }

protected:
    ULONG AddRefImpl() { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG ReleaseImpl() {
        // The new count is kept in a local because refs_ is gone once the object has deleted
        // itself.
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return ULONG(left);
    }

private:
    // A new object starts with the reference of its maker. Passing it on therefore needs no
    // AddRef, and a maker that keeps no use for it must call Release.
    LONG refs_ = 1;
};

// Counted is no COM interface, so each class has to route the interface's AddRef and Release to
// it.
#define STANDIN_REFCOUNT                                                   \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }     \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

template <class I>
HRESULT Answer(I* self, void** out) {
    // The pointer is stored with the type it arrives in. A class with two interfaces must cast to
    // the wanted one before the call, because the two have different addresses inside the object.
    self->AddRef();
    *out = self;
    return S_OK;
}

// QueryInterface of an object with one interface besides IUnknown.
template <class I>
HRESULT AnswerOne(I* self, REFIID iid, const IID& own, void** out) {
    // The object's own address is handed out as the interface, so a class that uses this must name
    // its interface first among its bases. `out` is cleared before the test, leaving null behind a
    // refusal.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, own)) return Answer(self, out);
    return E_NOINTERFACE;
}

// The list is fixed when the enumeration is made: a pack or volume added later does not appear in
// it. The listed objects still show later changes, since they look up the model themselves.
class Enumeration : public IEnumVdsObject, public Counted {
public:
    // Takes over one reference of each object.
    explicit Enumeration(std::vector<IUnknown*> objects) : objects_(std::move(objects)) {}
    ~Enumeration() override {
        // Gives back the references taken over at construction. Objects that Next handed out live
        // on through the reference added there.
        for (IUnknown* o : objects_) o->Release();
    }
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIEnumVdsObject, out);
    }
    // S_OK means that all requested objects were delivered. With three objects and requests of
    // two, the calls give two with S_OK, one with S_FALSE, then none with S_FALSE. The caller owns
    // a reference to each object it receives.
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** objects, ULONG* fetched) override {
        ULONG n = 0;
        while (n < celt && next_ < objects_.size()) {
            objects[n] = objects_[next_++];
            objects[n]->AddRef();
            ++n;
        }
        if (fetched) *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    // The position may pass the end: skipping five of three gives S_FALSE, and Next then finds
    // nothing until Reset.
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        next_ += celt;
        return next_ <= objects_.size() ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        next_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject**) override { return E_NOTIMPL; }

private:
    std::vector<IUnknown*> objects_;
    size_t next_ = 0;
};

class PackObject;
// Disks lead to packs and packs to disks and volumes, so these are declared ahead of the classes
// and defined after the last one. Each returns a new object whose single reference belongs to the
// caller.
IUnknown* MakePack(uint32_t pack);
IUnknown* MakeDisk(uint32_t disk);
IUnknown* MakeVolume(uint32_t pack, uint32_t volume);

// A plex is named by three indexes and checked against the model in every call. Once they no
// longer lead to an entry, the calls that need it answer kObjectNotFound.
class PlexObject : public IVdsVolumePlex, public Counted {
public:
    PlexObject(uint32_t pack, uint32_t volume, uint32_t plex) : pack_(pack), volume_(volume), plex_(plex) {}
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsVolumePlex, out);
    }
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PLEX_PROP* p) override {
        Log("Plex.GetProperties()");
        const Plex* plex = Model();
        if (!plex) return kObjectNotFound;
        // Clearing the record first means that each field not set below reaches the caller as 0.
        std::memset(p, 0, sizeof *p);
        p->id = ObjectId(5, pack_, volume_, plex_);
        p->type = VDS_VPT_SIMPLE;
        p->status = VDS_VPS_ONLINE;
        p->health = VDS_H_HEALTHY;
        // The size is the sum of the extents: two of 1 MiB and 2 MiB give 3 MiB and two members.
        for (const Extent& e : plex->extents) p->ullSize += e.size;
        p->ulNumberOfMembers = ULONG(plex->extents.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetVolume(IVdsVolume**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) override {
        Log("Plex.QueryExtents()");
        const Plex* plex = Model();
        if (!plex) return kObjectNotFound;
        *count = LONG(plex->extents.size());
        // The hostile answer reports success and the true count but no array, so a client that
        // trusts the count alone would read through null.
        if (g_settings.hostileAnswers) {
            *extents = nullptr;
            return S_OK;
        }
        *extents = static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(sizeof(VDS_DISK_EXTENT) * (plex->extents.size() + 1)));
        // The block has room for one extent more than the plex holds, so a plex without extents
        // also gets a real allocation.
        if (!*extents) return E_OUTOFMEMORY;
        for (size_t i = 0; i < plex->extents.size(); ++i) {
            VDS_DISK_EXTENT& e = (*extents)[i];
            std::memset(&e, 0, sizeof e);
            // Disks are numbered across all packs, so the pack part of a disk id is 0. It must be
            // built just as in DiskObject and DiskIndexOf, or a client could not match an extent
            // to its disk.
            e.diskId = ObjectId(3, 0, plex->extents[i].disk);
            e.type = VDS_DET_DATA;
            e.ullOffset = plex->extents[i].offset;
            e.ullSize = plex->extents[i].size;
            e.volumeId = ObjectId(4, pack_, volume_);
            e.plexId = ObjectId(5, pack_, volume_, plex_);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Repair(VDS_INPUT_DISK*, LONG, IVdsAsync**) override { return E_NOTIMPL; }

private:
    // The checks go from pack to volume to plex, because each index is only meaningful inside the
    // one before. The result points into g_settings and is not to be kept beyond the call.
    const Plex* Model() const {
        if (pack_ >= g_settings.packs.size() || volume_ >= g_settings.packs[pack_].volumes.size()) return nullptr;
        const Volume& v = g_settings.packs[pack_].volumes[volume_];
        return plex_ < v.plexes.size() ? &v.plexes[plex_] : nullptr;
    }
    uint32_t pack_, volume_, plex_;
};

// One object and one reference count serve both interfaces, so a volume lives until the last
// pointer of either kind is released.
class VolumeObject : public IVdsVolume, public IVdsVolumeMF, public Counted {
public:
    VolumeObject(uint32_t pack, uint32_t volume) : pack_(pack), volume_(volume) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // IUnknown is answered with the IVdsVolume side whichever interface is asked, as COM
        // requires one fixed IUnknown address for each object.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidIVdsVolume))
            return Answer(static_cast<IVdsVolume*>(this), out);
        if (IsEqualIID(iid, kIidIVdsVolumeMF)) return Answer(static_cast<IVdsVolumeMF*>(this), out);
        return E_NOINTERFACE;
    }
    // IVdsVolume
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* p) override {
        Log("Volume.GetProperties()");
        Volume* v = Model();
        if (!v) return kObjectNotFound;
        std::memset(p, 0, sizeof *p);
        p->id = ObjectId(4, pack_, volume_);
        // The model already stores the service's own type numbers, 10 to 14 for the known layouts,
        // so a cast is enough.
        p->type = VDS_VOLUME_TYPE(v->type);
        p->status = VDS_VS_ONLINE;
        p->health = VDS_H_HEALTHY;
        // Only the first plex counts, since the plexes of a mirror hold the same data: two of 10
        // MiB make a volume of 10 MiB. A volume without a plex has size 0.
        if (!v->plexes.empty())
            for (const Extent& e : v->plexes[0].extents) p->ullSize += e.size;
        p->pwszName = Allocated(v->name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPack(IVdsPack**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** plexes) override {
        Log("Volume.QueryPlexes()");
        Volume* v = Model();
        if (!v) return kObjectNotFound;
        std::vector<IUnknown*> list;
        // The first reference of each new plex passes to the Enumeration, so there is no Release
        // here.
        for (uint32_t i = 0; i < v->plexes.size(); ++i) list.push_back(new PlexObject(pack_, volume_, i));
        *plexes = new Enumeration(std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK*, LONG, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Delete(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFlags(ULONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }
    // IVdsVolumeMF
    HRESULT STDMETHODCALLTYPE GetFileSystemProperties(VDS_FILE_SYSTEM_PROP*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Format(VDS_FILE_SYSTEM_TYPE, LPWSTR, DWORD, LONG, LONG, LONG, IVdsAsync**) override {
        return E_NOTIMPL;
    }
    // The text must contain ":\" and must not contain "::". "E:\" and "C:\mnt\data" are stored,
    // while "E:" and "E::\" give E_INVALIDARG. A null path is treated as an empty one, and the
    // path is logged before any test.
    HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) override {
        const std::wstring text = path ? path : L"";
        Log("VolumeMF.AddAccessPath(" + Narrow(text) + ")");
        HRESULT hr = S_OK;
        if (Refused("AddAccessPath", hr)) return hr;
        Volume* v = Model();
        if (!v) return kObjectNotFound;
        // A drive letter is "X:\"; a folder path holds ":\" too.
        if (text.find(L":\\") == std::wstring::npos || text.find(L"::") != std::wstring::npos)
            return E_INVALIDARG;
        v->accessPaths.push_back(text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR**, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryReparsePoints(VDS_REPARSE_POINT_PROP**, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DeleteAccessPath(LPWSTR, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Mount() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Dismount(LONG, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFileSystemFlags(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearFileSystemFlags(ULONG) override { return E_NOTIMPL; }

private:
    // The result is writable because AddAccessPath changes the volume in the model itself. Other
    // objects for the same volume see the added path.
    Volume* Model() const {
        if (pack_ >= g_settings.packs.size() || volume_ >= g_settings.packs[pack_].volumes.size()) return nullptr;
        return &g_settings.packs[pack_].volumes[volume_];
    }
    uint32_t pack_, volume_;
};

// The work is finished before this object is made, so it only carries the outcome and nothing ever
// waits.
class AsyncObject : public IVdsAsync, public Counted {
public:
    // Takes over the reference of `volume` (may be null).
    AsyncObject(HRESULT result, IUnknown* volume) : result_(result), volume_(volume) {}
    ~AsyncObject() override {
        // Reached with a volume only if nobody called Wait, which otherwise passes the reference
        // on.
        if (volume_) volume_->Release();
    }
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsAsync, out);
    }
    HRESULT STDMETHODCALLTYPE Cancel() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) override {
        Log("Async.Wait()");
        *result = result_;
        std::memset(output, 0, sizeof *output);
        output->type = VDS_ASYNCOUT_CREATEVOLUME;
        // The volume is given out once. A second Wait returns the same result with a null volume,
        // because the single reference has already gone to the first caller.
        if (volume_) {
            // The waiter owns the volume handed out.
            output->cv.pVolumeUnk = volume_;
            volume_ = nullptr;
        }
        return S_OK;
    }
    // Reports completion from the start, so a client that polls instead of waiting ends its loop
    // at the first call.
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* result, ULONG* percent) override {
        *result = result_;
        *percent = 100;
        return S_OK;
    }

private:
    HRESULT result_;
    IUnknown* volume_;
};

// Holds the disk's position in the settings, which does not depend on its pack: migrating a disk
// leaves existing objects and ids valid.
class DiskObject : public IVdsDisk, public Counted {
public:
    explicit DiskObject(uint32_t disk) : disk_(disk) {}
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsDisk, out);
    }
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* p) override {
        Log("Disk.GetProperties()");
        if (disk_ >= g_settings.disks.size()) return kObjectNotFound;
        std::memset(p, 0, sizeof *p);
        p->id = ObjectId(3, 0, disk_);
        p->status = VDS_DS_ONLINE;
        p->health = VDS_H_HEALTHY;
        // For disks from images the size is known only for members of a dynamic group; a basic
        // disk reports 0.
        p->ullSize = g_settings.disks[disk_].bytes;
        p->ulBytesPerSector = 512;
        p->PartitionStyle = VDS_PST_MBR;
        p->pwszName = Allocated(g_settings.disks[disk_].name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** pack) override {
        Log("Disk.GetPack()");
        for (uint32_t i = 0; i < g_settings.packs.size(); ++i)
            for (uint32_t d : g_settings.packs[i].disks)
                if (d == disk_) {
                    // MakePack returns one reference and QueryInterface adds another. Releasing
                    // the first leaves the caller with exactly one, and frees the object if the
                    // query failed.
                    IUnknown* object = MakePack(i);
                    const HRESULT hr = object->QueryInterface(kIidIVdsPack, reinterpret_cast<void**>(pack));
                    object->Release();
                    return hr;
                }
        // A disk of no dynamic pack is in the basic provider's pack, which
        // the stand-in does not list but lets disks migrate from.
        IUnknown* basic = MakePack(kBasicPack);
        const HRESULT hr = basic->QueryInterface(kIidIVdsPack, reinterpret_cast<void**>(pack));
        basic->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetIdentificationData(_VDS_LUN_INFORMATION*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT**, LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }

private:
    uint32_t disk_;
};

// The settings list dynamic packs only. The basic provider's pack has no entry, so a disk found in
// none of them is a basic one.
bool InDynamicPack(uint32_t disk) {
    for (const Pack& p : g_settings.packs)
        if (std::find(p.disks.begin(), p.disks.end(), disk) != p.disks.end()) return true;
    return false;
}

// Turns an id back into an index by building the id of every pack and comparing. The basic
// provider's pack is not in the list, so its id gives -1 and cannot be the target of a migration.
int32_t PackIndexOf(const GUID& id) {
    for (uint32_t i = 0; i < g_settings.packs.size(); ++i)
        if (IsEqualGUID(ObjectId(2, i, 0), id)) return int32_t(i);
    return -1;
}

// Gives -1 for an unknown id. The log lines print that number too, so a call with a foreign disk
// id can be recognized there.
int32_t DiskIndexOf(const GUID& id) {
    for (uint32_t i = 0; i < g_settings.disks.size(); ++i)
        if (IsEqualGUID(ObjectId(3, 0, i), id)) return int32_t(i);
    return -1;
}

// kBasicPack lies outside the list of packs. QueryDisks treats it specially and MigrateDisks does
// not look at its own pack, while GetProperties, QueryVolumes and CreateVolume refuse it through
// their range checks.
class PackObject : public IVdsPack, public Counted {
public:
    explicit PackObject(uint32_t pack) : pack_(pack) {}
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsPack, out);
    }
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP* p) override {
        Log("Pack.GetProperties()");
        if (pack_ >= g_settings.packs.size()) return kObjectNotFound;
        std::memset(p, 0, sizeof *p);
        p->id = ObjectId(2, pack_, 0);
        p->pwszName = Allocated(g_settings.packs[pack_].name);
        p->status = VDS_PS_ONLINE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) override {
        Log("Pack.QueryVolumes()");
        if (pack_ >= g_settings.packs.size()) return kObjectNotFound;
        std::vector<IUnknown*> list;
        // The volumes get their position in the pack as index, so the ids a client sees follow the
        // order of the model.
        for (uint32_t i = 0; i < g_settings.packs[pack_].volumes.size(); ++i) list.push_back(MakeVolume(pack_, i));
        *volumes = new Enumeration(std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) override {
        Log("Pack.QueryDisks()");
        std::vector<IUnknown*> list;
        if (pack_ == kBasicPack) {
            // The basic provider's pack: every disk of no dynamic pack.
            for (uint32_t d = 0; d < g_settings.disks.size(); ++d)
                if (!InDynamicPack(d)) list.push_back(MakeDisk(d));
            *disks = new Enumeration(std::move(list));
            return S_OK;
        }
        if (pack_ >= g_settings.packs.size()) return kObjectNotFound;
        for (uint32_t d : g_settings.packs[pack_].disks) list.push_back(MakeDisk(d));
        *disks = new Enumeration(std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe,
                                           IVdsAsync** async) override {
        // The line names disks by index with the bytes wanted, for example
        // "Pack.CreateVolume(type=11 stripe=0 disks=0:1048576,1:2097152)". The loop tests `disks`
        // because the arguments are only checked after logging.
        std::string line = "Pack.CreateVolume(type=" + std::to_string(int(type)) + " stripe=" +
                           std::to_string(stripe) + " disks=";
        for (LONG i = 0; disks && i < count; ++i)
            line += (i ? "," : "") + std::to_string(DiskIndexOf(disks[i].diskId)) + ":" +
                    std::to_string(disks[i].ullSize);
        Log(line + ")");
        HRESULT hr = S_OK;
        if (Refused("CreateVolume", hr)) return hr;
        if (pack_ >= g_settings.packs.size() || !disks || count <= 0) return E_INVALIDARG;
        if (!g_settings.images.empty()) {
            std::vector<std::pair<uint32_t, uint64_t>> wanted;
            for (LONG i = 0; i < count; ++i) {
                const int32_t d = DiskIndexOf(disks[i].diskId);
                // The ids are all translated before the engine is asked, so an unknown disk ends
                // the call with the images unchanged.
                if (d < 0) return kObjectNotFound;
                wanted.push_back({uint32_t(d), disks[i].ullSize});
            }
            uint32_t made = 0;
            // On success this has rebuilt the disks and packs of g_settings, so references into
            // them from before the call are no longer good. `made` is the volume's index in the
            // new list.
            hr = CreateOnImages(pack_, uint32_t(type), wanted, stripe, g_settings, made);
            // A failure is returned by the call itself and leaves no async object, so the result
            // carried by an AsyncObject from here is S_OK.
            if (FAILED(hr)) return hr;
            *async = new AsyncObject(S_OK, MakeVolume(pack_, made));
            return S_OK;
        }
        // The new volume takes its bytes after everything already on each disk.
        Volume volume;
        volume.type = uint32_t(type);
        // Numbered by the volumes the pack holds: with two of them the next is "Volume3".
        volume.name = L"Volume" + std::to_wstring(g_settings.packs[pack_].volumes.size() + 1);
        Plex plex;
        for (LONG i = 0; i < count; ++i) {
            const int32_t d = DiskIndexOf(disks[i].diskId);
            if (d < 0) return kObjectNotFound;
            // An empty disk is used from 1 MiB on. Otherwise the highest end of any extent on it
            // counts, whichever pack the extent belongs to: one at 1048576 with 2097152 bytes puts
            // the new extent at 3145728.
            uint64_t end = 1 << 20;
            for (const Pack& p : g_settings.packs)
                for (const Volume& v : p.volumes)
                    for (const Plex& x : v.plexes)
                        for (const Extent& e : x.extents)
                            if (e.disk == uint32_t(d) && e.offset + e.size > end) end = e.offset + e.size;
            plex.extents.push_back({uint32_t(d), end, disks[i].ullSize});
        }
        volume.plexes.push_back(plex);
        // The volume joins the pack only after every disk id was found, so an unknown disk leaves
        // the model as it was. Being added last, it has the index size - 1.
        g_settings.packs[pack_].volumes.push_back(volume);
        *async = new AsyncObject(S_OK, MakeVolume(pack_, uint32_t(g_settings.packs[pack_].volumes.size() - 1)));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID, VDS_PARTITION_STYLE, LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID* disks, LONG count, VDS_OBJECT_ID target, LONG force,
                                           LONG queryOnly, HRESULT* results, LONG* reboot) override {
        // The target is looked up before logging so that the line can show its index, or -1 for an
        // unknown pack.
        const int32_t to = PackIndexOf(target);
        std::string line = "Pack.MigrateDisks(disks=";
        for (LONG i = 0; disks && i < count; ++i) line += (i ? "," : "") + std::to_string(DiskIndexOf(disks[i]));
        Log(line + " target=" + std::to_string(to) + " force=" + std::to_string(force) +
            " query=" + std::to_string(queryOnly) + ")");
        HRESULT hr = S_OK;
        if (Refused("MigrateDisks", hr)) return hr;
        if (to < 0 || !disks) return kObjectNotFound;
        if (ImagesLoaded()) {
            // On images each disk is made a dynamic member of the pack.
            HRESULT all = S_OK;
            // A failing disk does not stop the ones behind it. Each disk's status goes to
            // `results` if the caller gave an array, and the first failure becomes the status of
            // the whole call.
            for (LONG i = 0; i < count; ++i) {
                const int32_t d = DiskIndexOf(disks[i]);
                const HRESULT one = d < 0 ? kObjectNotFound : MigrateOnImages(uint32_t(d), uint32_t(to), g_settings);
                if (results) results[i] = one;
                if (FAILED(one) && SUCCEEDED(all)) all = one;
            }
            // The answer comes from the settings and not from the work done, so a client's
            // handling of a needed restart can be tried at will.
            if (reboot) *reboot = g_settings.rebootNeeded ? TRUE : FALSE;
            return all;
        }
        for (LONG i = 0; i < count; ++i) {
            const int32_t d = DiskIndexOf(disks[i]);
            // Without images an unknown disk shows only in `results`: it is skipped, the others
            // move, and the call still returns S_OK.
            if (results) results[i] = d < 0 ? kObjectNotFound : S_OK;
            if (d < 0) continue;
            // The disk leaves every pack before it joins the target, so it is listed once even if
            // it was there already. After an erase the next entry slides into place k, so k steps
            // back to look at it; at 0 it wraps, and the loop's increment brings it to 0 again.
            for (Pack& p : g_settings.packs)
                for (size_t k = 0; k < p.disks.size(); ++k)
                    if (p.disks[k] == uint32_t(d)) p.disks.erase(p.disks.begin() + long(k--));
            g_settings.packs[size_t(to)].disks.push_back(uint32_t(d));
        }
        if (reboot) *reboot = g_settings.rebootNeeded ? TRUE : FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID, VDS_OBJECT_ID, IVdsAsync**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Recover(IVdsAsync**) override { return E_NOTIMPL; }

private:
    uint32_t pack_;
};

// One class plays both providers. `dynamic_` decides the id, the name, the flag and the packs
// listed, and whether packs can be created.
class ProviderObject : public IVdsProvider, public IVdsSwProvider, public Counted {
public:
    explicit ProviderObject(bool dynamic) : dynamic_(dynamic) {}
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIidIVdsProvider))
            return Answer(static_cast<IVdsProvider*>(this), out);
        if (IsEqualIID(iid, kIidIVdsSwProvider)) return Answer(static_cast<IVdsSwProvider*>(this), out);
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* p) override {
        Log(std::string("Provider.GetProperties(") + (dynamic_ ? "dynamic" : "basic") + ")");
        HRESULT hr = S_OK;
        if (Refused("ProviderGetProperties", hr)) return hr;
        std::memset(p, 0, sizeof *p);
        p->id = ObjectId(1, dynamic_ ? 1 : 0, 0);
        p->pwszName = Allocated(dynamic_ ? L"Dynamic Disk Provider" : L"Basic Disk Provider");
        p->pwszVersion = Allocated(L"1.0");
        p->type = VDS_PT_SOFTWARE;
        // The flag is how a client tells the two providers apart without relying on their names.
        p->ulFlags = dynamic_ ? ULONG(VDS_PF_DYNAMIC) : 0u;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) override {
        Log(std::string("Provider.QueryPacks(") + (dynamic_ ? "dynamic" : "basic") + ")");
        std::vector<IUnknown*> list;
        // Without images the basic provider returns an empty enumeration, although
        // DiskObject::GetPack still leads to its pack.
        if (dynamic_)
            for (uint32_t i = 0; i < g_settings.packs.size(); ++i) list.push_back(MakePack(i));
        // On images the basic disks are listed as Windows lists them: in
        // the basic provider's pack.
        else if (ImagesLoaded())
            list.push_back(MakePack(kBasicPack));
        *packs = new Enumeration(std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack** pack) override {
        Log("Provider.CreatePack()");
        HRESULT hr = S_OK;
        // The refusal comes before the test of the provider's kind, so the configured status is
        // returned by the basic provider as well.
        if (Refused("CreatePack", hr)) return hr;
        if (!dynamic_) return E_NOTIMPL;
        // Numbered by the packs present: with two of them the next is "Pack3". MigrateOnImages
        // later uses this name for the new group.
        const std::wstring name = L"Pack" + std::to_wstring(g_settings.packs.size() + 1);
        // An image cannot hold a group without a disk, so there the pack waits as pending. Both
        // branches add it at the end of g_settings.packs, and the index taken below depends on
        // that.
        if (ImagesLoaded()) {
            AddPendingPack(name, g_settings);
        } else {
            Pack made;
            made.name = name;
            g_settings.packs.push_back(made);
        }
        *pack = new PackObject(uint32_t(g_settings.packs.size() - 1));
        return S_OK;
    }

private:
    bool dynamic_;
};

class ServiceObject : public IVdsService, public Counted {
public:
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsService, out);
    }
    // Answers without logging and without a refusal; only WaitForServiceReady can be made to fail.
    HRESULT STDMETHODCALLTYPE IsServiceReady() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE WaitForServiceReady() override {
        Log("Service.WaitForServiceReady()");
        HRESULT hr = S_OK;
        return Refused("WaitForServiceReady", hr) ? hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** providers) override {
        Log("Service.QueryProviders(" + std::to_string(masks) + ")");
        HRESULT hr = S_OK;
        if (Refused("QueryProviders", hr)) return hr;
        std::vector<IUnknown*> list;
        // Only the software provider bit has an effect. A mask without it gives S_OK and an empty
        // enumeration, not an error.
        if (masks & VDS_QUERY_SOFTWARE_PROVIDERS) {
            // A ProviderObject contains IUnknown twice, once through each interface, so the
            // conversion for the list is ambiguous without the cast.
            list.push_back(static_cast<IVdsProvider*>(new ProviderObject(false)));
            // With the setting off the service has the basic provider alone, as on a machine
            // without dynamic disk support.
            if (g_settings.dynamicProvider) list.push_back(static_cast<IVdsProvider*>(new ProviderObject(true)));
        }
        *providers = new Enumeration(std::move(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** object) override {
        // The id is looked up before anything is tested so that the log can show an index, -1 if
        // it is no disk. Ids of packs, volumes and plexes give -1 as well, since their kind
        // differs.
        const int32_t disk = DiskIndexOf(id);
        Log("Service.GetObject(" + std::to_string(disk) + "," + std::to_string(int(type)) + ")");
        HRESULT hr = S_OK;
        if (Refused("GetObject", hr)) return hr;
        if (type != VDS_OT_DISK || disk < 0) return kObjectNotFound;
        *object = MakeDisk(uint32_t(disk));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR, DWORD, VDS_DRIVE_LETTER_PROP*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP**, LONG*) override { return E_NOTIMPL; }
    // Nothing is scanned. The call is logged so that its place among the others can be checked,
    // and the model stays as it is.
    HRESULT STDMETHODCALLTYPE Reenumerate() override {
        Log("Service.Reenumerate()");
        HRESULT hr = S_OK;
        return Refused("Reenumerate", hr) ? hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Refresh() override {
        Log("Service.Refresh()");
        HRESULT hr = S_OK;
        return Refused("Refresh", hr) ? hr : S_OK;
    }
    HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reboot() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetFlags(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClearFlags(ULONG) override { return E_NOTIMPL; }
};

// The first object a client gets, from StandinCoCreate. From here the way leads to the service,
// its providers, their packs, and then to the disks and volumes.
class LoaderObject : public IVdsServiceLoader, public Counted {
public:
    STANDIN_REFCOUNT
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        return AnswerOne(this, iid, kIidIVdsServiceLoader, out);
    }
    // The machine name is only logged, with "null" for a null pointer; whatever is asked for, the
    // service returned works on the same model.
    HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machine, IVdsService** service) override {
        Log(std::string("Loader.LoadService(") + (machine ? Narrow(machine) : "null") + ")");
        HRESULT hr = S_OK;
        if (Refused("LoadService", hr)) return hr;
        *service = new ServiceObject();
        return S_OK;
    }
};

IUnknown* MakePack(uint32_t pack) { return new PackObject(pack); }
IUnknown* MakeDisk(uint32_t disk) { return new DiskObject(disk); }
IUnknown* MakeVolume(uint32_t pack, uint32_t volume) {
    // VolumeObject also contains IUnknown twice. The cast picks the IVdsVolume side, the same one
    // its QueryInterface gives for IUnknown.
    return static_cast<IVdsVolume*>(new VolumeObject(pack, volume));
}

}  // namespace

// Ids are computed and never stored, so two objects for one entry report the same id. Kinds are 1
// provider, 2 pack, 3 disk, 4 volume and 5 plex. The pack and the index keep 16 bits and `sub` 8,
// so ids are distinct only below those limits. Plex 0 of volume 2 in pack 1 has Data1 0x5A0D0005,
// Data2 1, Data3 2 and Data4[0] 0.
GUID ObjectId(uint32_t kind, uint32_t pack, uint32_t index, uint32_t sub) {
    GUID id{};
    id.Data1 = 0x5A0D0000u | kind;
    id.Data2 = uint16_t(pack);
    id.Data3 = uint16_t(index);
    id.Data4[0] = uint8_t(sub);
    id.Data4[7] = 0x5D;
    return id;
}

bool Configure(const Settings& settings, std::string* why) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The settings are copied first because LoadImages then replaces the disks and packs in the
    // copy. The caller's own object is not changed.
    g_settings = settings;
    g_log.clear();
    // Runs for every configuration, so images of the previous one are closed even if the new one
    // has none.
    CloseImages();
    if (settings.images.empty()) return true;
    std::string reason;
    const bool read = LoadImages(settings.images, g_settings, reason);
    // `why` may be null. It receives an empty text when the images were read.
    if (why) *why = reason;
    return read;
}

// A reference to the live model, not a copy: what it shows changes with later calls on the
// objects.
const Settings& Current() { return g_settings; }

// Returns a copy made under the lock, so the caller can go through it while further calls are
// logged.
std::vector<std::string> CallLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_log;
}

void ClearLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_log.clear();
}

// Comparing with 0 and storing 0 changes nothing and serves as an atomic read. A result of 0 after
// a client is done means that it released every object.
long LiveObjects() { return InterlockedCompareExchange(&g_live, 0, 0); }

// Takes the arguments of CoCreateInstance. The call is logged before the checks, except when `out`
// is null. The context must be CLSCTX_LOCAL_SERVER exactly, with no other bit set, and only the
// loader's own interface is served: asking for IUnknown gives E_NOINTERFACE. The new loader's
// first reference goes to the caller.
HRESULT WINAPI StandinCoCreate(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID iid, LPVOID* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    Log("CoCreateInstance(" + GuidText(clsid) + "," + std::to_string(context) + "," + GuidText(iid) + ")");
    if (!IsEqualCLSID(clsid, kClsidVdsLoader)) return REGDB_E_CLASSNOTREG;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (context != CLSCTX_LOCAL_SERVER) return E_INVALIDARG;
    if (!IsEqualIID(iid, kIidIVdsServiceLoader)) return E_NOINTERFACE;
    *out = static_cast<IVdsServiceLoader*>(new LoaderObject());
    return S_OK;
}

}  // namespace VdsStandin
