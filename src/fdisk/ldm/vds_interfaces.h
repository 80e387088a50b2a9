// The Virtual Disk Service's COM interfaces, as its published reference
// declares them (the remote protocol's IDL gives the same method order; its
// "not used on wire" slots are the local methods named here).  The SDK
// headers of the cross compiler carry the records (VDS_*_PROP, VDS_INPUT_DISK,
// VDS_ASYNC_OUTPUT, the enumerations) but not the interfaces, so they are
// declared here.  The order of the methods is the vtable: do not reorder.
// Windows only.
#pragma once

#include <windows.h>
#include <objbase.h>
// The cross compiler's vds.h declares the storage-identifier records of
// vdslun.h itself and then includes vdslun.h, which declares them again;
// vdslun.h is kept out (only its LUN record is named below, by pointer).
#ifndef __vdslun_h__
#define __vdslun_h__
#endif
#include <vds.h>

// Declares the COM interfaces through which the engine reaches the Virtual Disk Service, with the
// ids needed to ask for them. Calls run from the loader to the service, from there to providers,
// and from a software provider to packs, which lead to volumes and disks. Collections come back as
// IEnumVdsObject, whose items are plain IUnknown pointers that must be queried for the wanted
// interface. Long operations hand back an IVdsAsync to wait on. Each interface derives directly
// from IUnknown, so its own first method sits in slot 3, counting from 0.
struct _VDS_LUN_INFORMATION;

// The loader class, started as a local server.
inline constexpr CLSID kClsidVdsLoader = {0x9c38ed61, 0xd565, 0x4728, {0xae, 0xee, 0xc8, 0x09, 0x52, 0xf0, 0xec, 0xde}};

// The interfaces below carry no attached uuid, so QueryInterface callers pass one of these ids by
// hand. The result travels through a void** cast, which hides a mismatch from the compiler: the id
// and the pointer type must name the same interface, or calls land in another interface's vtable.
inline constexpr IID kIidIEnumVdsObject = {0x118610b7, 0x8d94, 0x4030, {0xb5, 0xb8, 0x50, 0x08, 0x89, 0x78, 0x8e, 0x4e}};
inline constexpr IID kIidIVdsAsync = {0xd5d23b6d, 0x5a55, 0x4492, {0x98, 0x89, 0x39, 0x7a, 0x3c, 0x2d, 0x2d, 0xbc}};
inline constexpr IID kIidIVdsServiceLoader = {0xe0393303, 0x90d4, 0x4a97, {0xab, 0x71, 0xe9, 0xb6, 0x71, 0xee, 0x27, 0x29}};
inline constexpr IID kIidIVdsService = {0x0818a8ef, 0x9ba9, 0x40d8, {0xa6, 0xf9, 0xe2, 0x28, 0x33, 0xcc, 0x77, 0x1e}};
inline constexpr IID kIidIVdsProvider = {0x10c5e575, 0x7984, 0x4e81, {0xa5, 0x6b, 0x43, 0x1f, 0x5f, 0x92, 0xae, 0x42}};
inline constexpr IID kIidIVdsSwProvider = {0x9aa58360, 0xce33, 0x4f92, {0xb6, 0x58, 0xed, 0x24, 0xb1, 0x44, 0x25, 0xb8}};
inline constexpr IID kIidIVdsPack = {0x3b69d7f5, 0x9d94, 0x4648, {0x91, 0xca, 0x79, 0x93, 0x9b, 0xa2, 0x63, 0xbf}};
inline constexpr IID kIidIVdsDisk = {0x07e5c822, 0xf00c, 0x47a1, {0x8f, 0xce, 0xb2, 0x44, 0xda, 0x56, 0xfd, 0x06}};
inline constexpr IID kIidIVdsVolume = {0x88306bb2, 0xe71f, 0x478c, {0x86, 0xa2, 0x79, 0xda, 0x20, 0x0a, 0x0f, 0x11}};
inline constexpr IID kIidIVdsVolumeMF = {0xee2d5ded, 0x6236, 0x4169, {0x93, 0x1d, 0xb9, 0x77, 0x8c, 0xe0, 0x3d, 0xc6}};
inline constexpr IID kIidIVdsVolumePlex = {0x4daa0135, 0xe1d1, 0x40f1, {0xaa, 0xa5, 0x3c, 0xc1, 0xe5, 0x32, 0x21, 0xc3}};

// The interfaces refer to one another, for instance the loader to the service and the software
// provider to the pack, before the target is defined. A pointer to an incomplete type is enough
// for these signatures. IVdsAdviseSink stays incomplete in this header and serves only to spell
// the parameter of Advise.
struct IVdsAdviseSink;
struct IVdsPack;
struct IVdsProvider;
struct IVdsService;
struct IVdsVolume;

// Next follows the usual COM contract: S_OK means that all the requested objects were delivered,
// S_FALSE that fewer were left. Each delivered object carries a reference for the caller to
// release. ForEach in vds_com.h asks for one at a time, so there S_FALSE simply means the end.
struct IEnumVdsObject : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** objects, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject** copy) = 0;
};

// Two results must be told apart: the return value of Wait says whether the waiting worked, and
// *result says how the operation itself ended. VdsWait in vds_operations_win32.cpp folds them into
// one HRESULT.
struct IVdsAsync : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    virtual HRESULT STDMETHODCALLTYPE Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* result, ULONG* percentCompleted) = 0;
};

// The entry point, created with CoCreateInstance from kClsidVdsLoader. A null machineName means
// the local computer. The loader can be released once it has delivered the service, as
// VdsConnection::Open does.
struct IVdsServiceLoader : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE LoadService(LPWSTR machineName, IVdsService** service) = 0;
};

struct IVdsService : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE IsServiceReady() = 0;
    virtual HRESULT STDMETHODCALLTYPE WaitForServiceReady() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_SERVICE_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryProviders(DWORD masks, IEnumVdsObject** providers) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryMaskedDisks(IEnumVdsObject** disks) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryUnallocatedDisks(IEnumVdsObject** disks) = 0;
    // Returns a bare IUnknown whatever the type asked for, so the caller queries it for the
    // matching interface and releases both. The Windows headers may define GetObject as a macro;
    // the declaration and its calls are then renamed alike, and the slot stays the same.
    virtual HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** object) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDriveLetters(WCHAR firstLetter, DWORD count,
                                                        VDS_DRIVE_LETTER_PROP* letters) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFileSystemTypes(VDS_FILE_SYSTEM_TYPE_PROP** types, LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
    virtual HRESULT STDMETHODCALLTYPE CleanupObsoleteMountPoints() = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IVdsAdviseSink* sink, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reboot() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

// Common to the kinds of provider. The flags in the properties tell the dynamic one apart, after
// which it is queried for IVdsSwProvider to reach its packs.
struct IVdsProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* properties) = 0;
};

// A separate interface and not an extension of IVdsProvider: its slot 3 is QueryPacks, where
// IVdsProvider has GetProperties. Casting one pointer to the other would therefore call the wrong
// method; use QueryInterface.
struct IVdsSwProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryPacks(IEnumVdsObject** packs) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreatePack(IVdsPack** pack) = 0;
};

// A pack is the service's counterpart of a dynamic disk group. The slot numbers show how much the
// order matters: with three IUnknown methods and six before it, MigrateDisks is slot 9, and
// removing the seemingly idle GetProvider would turn that call into ReplaceDisk.
struct IVdsPack : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PACK_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider** provider) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVolumes(IEnumVdsObject** volumes) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDisks(IEnumVdsObject** disks) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count,
                                                   ULONG stripeSize, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddDisk(VDS_OBJECT_ID disk, VDS_PARTITION_STYLE style, LONG asHotSpare) = 0;
    // Called on the pack that holds the disks now, with the destination given by id. Both disks
    // and results need room for count elements, as there is one HRESULT per disk. The flags are
    // LONG, which has the width of BOOL on Windows.
    virtual HRESULT STDMETHODCALLTYPE MigrateDisks(VDS_OBJECT_ID* disks, LONG count, VDS_OBJECT_ID targetPack,
                                                   LONG force, LONG queryOnly, HRESULT* results,
                                                   LONG* rebootNeeded) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReplaceDisk(VDS_OBJECT_ID oldDisk, VDS_OBJECT_ID newDisk, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveMissingDisk(VDS_OBJECT_ID disk) = 0;
    virtual HRESULT STDMETHODCALLTYPE Recover(IVdsAsync** async) = 0;
};

// GetPack leads from a disk to the pack it currently belongs to, which is the starting point of a
// migration.
struct IVdsDisk : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_DISK_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** pack) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIdentificationData(_VDS_LUN_INFORMATION* lun) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE ConvertStyle(VDS_PARTITION_STYLE style) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

// Holds the layout side of a volume; formatting and access paths are in IVdsVolumeMF, queried from
// the same object.
struct IVdsVolume : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPack(IVdsPack** pack) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** plexes) = 0;
    virtual HRESULT STDMETHODCALLTYPE Extend(VDS_INPUT_DISK* disks, LONG count, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG bytes, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID volume, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE BreakPlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID plex, IVdsAsync** async) = 0;
    virtual HRESULT STDMETHODCALLTYPE Delete(LONG force) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags, LONG revertOnClose) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) = 0;
};

struct IVdsVolumeMF : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE Format(VDS_FILE_SYSTEM_TYPE type, LPWSTR label, DWORD unitSize, LONG force,
                                             LONG quick, LONG compress, IVdsAsync** async) = 0;
    // The path parameter is not const, so callers pass a writable, terminated buffer instead of a
    // literal.
    virtual HRESULT STDMETHODCALLTYPE AddAccessPath(LPWSTR path) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryAccessPaths(LPWSTR** paths, LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryReparsePoints(VDS_REPARSE_POINT_PROP** points, LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE DeleteAccessPath(LPWSTR path, LONG force) = 0;
    virtual HRESULT STDMETHODCALLTYPE Mount() = 0;
    virtual HRESULT STDMETHODCALLTYPE Dismount(LONG force, LONG permanent) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetFileSystemFlags(ULONG flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearFileSystemFlags(ULONG flags) = 0;
};

// The objects enumerated by IVdsVolume::QueryPlexes are queried for this interface with
// kIidIVdsVolumePlex.
struct IVdsVolumePlex : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_VOLUME_PLEX_PROP* properties) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVolume(IVdsVolume** volume) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Repair(VDS_INPUT_DISK* disks, LONG count, IVdsAsync** async) = 0;
};
